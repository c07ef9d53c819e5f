/* Schema definition queries and the SQL fragments built from them. */
#include "common/tav_parse_defin_query.h"

#include <string.h>

#include "common/tav_parse_defin_fk.h"
#include "common/tav_parse_defin_types.h"
#include "common/tav_sql_quote.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"

/* ---- Counts and positions ---- */

void tav_defin__count_tables(QK_context *ctx, tav_defin *psk, QK_uint32 *pCount) {
  QK_vhash *pTbls = NULL;
  QK_ARG_NOT_NULL(ctx, psk);
  QK_ARG_NOT_NULL(ctx, pCount);
  *pCount = 0;
  // A schema without "tbls" counts as zero tables.
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, psk->schema, "tbls", &pTbls));
  if (pTbls != NULL) QK_TRY(ctx, QK_vhash__count(ctx, pTbls, pCount));
done:;
}

void tav_defin__get_table_id_at(QK_context *ctx, tav_defin *psk, int index, const char **ppsz_tbl_id) {
  QK_vhash *pTbls = NULL;
  QK_ARG_NOT_NULL(ctx, psk);
  // Uses ensure__vhash for "tbls" where the counting functions use check__vhash. The index is cast
  // to QK_uint32, so a negative index becomes a very large one.
  QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, psk->schema, "tbls", &pTbls));
  QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pTbls, (QK_uint32)index, ppsz_tbl_id, NULL));
done:;
}

void tav_defin__count_columns(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_uint32 *pCount) {
  QK_vhash *pCols = NULL;
  // The column hash comes from tav_defin__get_table_cols. Only prepared columns are counted; the
  // "unprep-cols" host entries are not.
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__count(ctx, pCols, pCount));
done:;
}

void tav_defin__get_column_id_at(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, int index,
                                 const char **ppsz_col_id) {
  QK_vhash *pCols = NULL;
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pCols, (QK_uint32)index, ppsz_col_id, NULL));
done:;
}

/* The per-table object of a host-internals map under the table id as passed, or NULL;
 * nothing is created. */
static void check_host_entry(QK_context *ctx, tav_defin *psk, const char *psz_map, const char *psz_tbl_id,
                             QK_vhash **ppEntry) {
  // Returns NULL without error when psk has no host internals, when the named map is absent, or
  // when the table id is absent. The table id is used as passed, not lower-cased as in has_lower.
  QK_vhash *pMap = NULL;
  QK_ARG_NOT_NULL(ctx, psk);
  QK_ARG_NOT_NULL(ctx, psz_tbl_id);
  *ppEntry = NULL;
  if (psk->host_internals == NULL) goto done;
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, psk->host_internals, psz_map, &pMap));
  if (pMap != NULL) QK_TRY(ctx, QK_vhash__check__vhash(ctx, pMap, psz_tbl_id, ppEntry));
done:;
}

void tav_defin__count_unprep_columns(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_uint32 *pCount) {
  QK_vhash *pEntry = NULL;
  QK_ARG_NOT_NULL(ctx, pCount);
  *pCount = 0;
  // Zero unless the table has an "unprep-cols" entry; the count is the number of column ids stored
  // in it.
  QK_TRY(ctx, check_host_entry(ctx, psk, "unprep-cols", psz_tbl_id, &pEntry));
  if (pEntry != NULL) QK_TRY(ctx, QK_vhash__count(ctx, pEntry, pCount));
done:;
}

void tav_defin__get_unprep_column_at(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, int index,
                                     const char **ppsz_col_id) {
  QK_vhash *pMap = NULL;
  QK_vhash *pEntry = NULL;
  QK_ARG_NOT_NULL(ctx, psk);
  QK_ARG_NOT_NULL(ctx, psz_tbl_id);
  // Unlike the counting and testing functions, this one allocates host_internals when it is
  // absent. It also uses ensure__vhash, not check__vhash, for the map and the table entry.
  if (psk->host_internals == NULL) QK_TRY(ctx, QK_vhash__alloc(ctx, &psk->host_internals));
  QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, psk->host_internals, "unprep-cols", &pMap));
  QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, pMap, psz_tbl_id, &pEntry));
  QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pEntry, (QK_uint32)index, ppsz_col_id, NULL));
done:;
}

/* The "cols" of the table's "pk", or NULL without "pk" (an empty key). */
static void check_pk_cols(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_vhash **ppCols) {
  QK_vhash *pPk = NULL;
  *ppCols = NULL;
  // A pk without "cols" also gives NULL, which callers treat as an empty key.
  QK_TRY(ctx, tav_defin__check_table_pk(ctx, psk, psz_tbl_id, &pPk));
  if (pPk != NULL) QK_TRY(ctx, QK_vhash__check__vhash(ctx, pPk, "cols", ppCols));
done:;
}

// An identity column makes the key exactly that one column, whatever "pk" holds: a table with an
// identity column and a two-column pk counts 1. Without one, the count is that of the pk's "cols",
// or 0 when there is no pk.
void tav_defin__count_key_columns(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_uint32 *pCount) {
  const char *pszRowid = NULL;
  QK_vhash *pPkCols = NULL;
  QK_ARG_NOT_NULL(ctx, pCount);
  *pCount = 0;
  QK_TRY(ctx, tav_defin__get_rowid_column(ctx, psk, psz_tbl_id, &pszRowid));
  if (pszRowid != NULL) {
    *pCount = 1;
    goto done;
  }
  QK_TRY(ctx, check_pk_cols(ctx, psk, psz_tbl_id, &pPkCols));
  if (pPkCols != NULL) QK_TRY(ctx, QK_vhash__count(ctx, pPkCols, pCount));
done:;
}

// Follows tav_defin__count_key_columns: with an identity column, index 0 returns it. Every other
// case reads the pk's "cols" at index, and here the pk and its "cols" must exist (get, not check).
// The name is looked up only when asked for and may come back NULL, which build_key_list turns
// into an error.
void tav_defin__get_key_column_at(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, int index,
                                  const char **ppsz_col_id, const char **ppsz_col_name) {
  const char *pszColId = NULL;
  QK_TRY(ctx, tav_defin__get_rowid_column(ctx, psk, psz_tbl_id, &pszColId));
  if (pszColId == NULL || index != 0) {
    QK_vhash *pPk = NULL;
    QK_vhash *pPkCols = NULL;
    QK_TRY(ctx, tav_defin__get_table_pk(ctx, psk, psz_tbl_id, &pPk));
    QK_TRY(ctx, QK_vhash__get__vhash(ctx, pPk, "cols", &pPkCols));
    QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pPkCols, (QK_uint32)index, &pszColId, NULL));
  }
  if (ppsz_col_name != NULL) QK_TRY(ctx, tav_defin__get_column_name(ctx, psk, psz_tbl_id, pszColId, ppsz_col_name));
  if (ppsz_col_id != NULL) *ppsz_col_id = pszColId;
done:;
}

/* ---- Names and ids ---- */

void tav_defin__get_table_name(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char **ppsz_name) {
  QK_vhash *pTable = NULL;
  // The table record must exist; a record without "name" raises no error.
  QK_TRY(ctx, tav_defin__get_table_record(ctx, psk, psz_tbl_id, &pTable));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pTable, "name", ppsz_name));
done:;
}

void tav_defin__get_table_txid(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_int64 *pTxid) {
  QK_vhash *pTable = NULL;
  QK_int64 txid = 0;
  QK_ARG_NOT_NULL(ctx, pTxid);
  QK_TRY(ctx, tav_defin__get_table_record(ctx, psk, psz_tbl_id, &pTable));
  // A table record without "txid" yields 0.
  QK_TRY(ctx, QK_vhash__check__int64(ctx, pTable, "txid", &txid));
  *pTxid = txid;
done:;
}

void tav_defin__get_column_name(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                const char **ppsz_name) {
  QK_vhash *pRecord = NULL;
  // The column record must exist; its "name" is optional.
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pRecord, "name", ppsz_name));
done:;
}

/* The id of the first record of cols whose "name" equals the name, or NULL. */
static void find_name(QK_context *ctx, QK_vhash *pCols, const char *psz_col_name, const char **ppsz_col_id) {
  // A linear scan in hash order where the first match wins, compared exactly and case-sensitively;
  // records without "name" are passed over. With no match *ppsz_col_id is left as it was, so
  // callers set it to NULL first.
  QK_uint32 count = 0;
  QK_TRY(ctx, QK_vhash__count(ctx, pCols, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszId = NULL;
    const char *pszName = NULL;
    QK_vhash *pRecord = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__vhash(ctx, pCols, i, &pszId, &pRecord));
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pRecord, "name", &pszName));
    if (pszName != NULL && strcmp(pszName, psz_col_name) == 0) {
      *ppsz_col_id = pszId;
      break;
    }
  }
done:;
}

// Prepared columns are searched before the "unprep-cols" entry, so a name found in both resolves
// to the prepared id. A name found in neither yields NULL, which require_column_id turns into an
// error.
void tav_defin__get_column_id(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_name,
                              const char **ppsz_col_id) {
  QK_vhash *pCols = NULL;
  QK_vhash *pUnprep = NULL;
  const char *pszId = NULL;
  QK_ARG_NOT_NULL(ctx, psz_col_name);
  QK_ARG_NOT_NULL(ctx, ppsz_col_id);
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, find_name(ctx, pCols, psz_col_name, &pszId));
  if (pszId == NULL) QK_TRY(ctx, check_host_entry(ctx, psk, "unprep-cols", psz_tbl_id, &pUnprep));
  if (pUnprep != NULL) QK_TRY(ctx, find_name(ctx, pUnprep, psz_col_name, &pszId));
  *ppsz_col_id = pszId;
done:;
}

/* The record's "type"/"name", or NULL when the record has no type. */
static void check_type_name(QK_context *ctx, QK_vhash *pRecord, const char **ppsz_type) {
  QK_vhash *pType = NULL;
  *ppsz_type = NULL;
  // A record without "type", or a type without "name", gives NULL.
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, pRecord, "type", &pType));
  if (pType != NULL) QK_TRY(ctx, QK_vhash__check__sz(ctx, pType, "name", ppsz_type));
done:;
}

// Finds the first column, in hash order, whose type name is "identity", or NULL when there is
// none. Key counting, key lookup and the key-column test all let this column take the place of the
// pk.
void tav_defin__get_rowid_column(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char **ppsz_col_id) {
  QK_vhash *pCols = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, ppsz_col_id);
  *ppsz_col_id = NULL;
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__count(ctx, pCols, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszId = NULL;
    const char *pszType = NULL;
    QK_vhash *pRecord = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__vhash(ctx, pCols, i, &pszId, &pRecord));
    QK_TRY(ctx, check_type_name(ctx, pRecord, &pszType));
    if (pszType != NULL && strcmp(pszType, "identity") == 0) {
      *ppsz_col_id = pszId;
      break;
    }
  }
done:;
}

void tav_defin__get_identity_info(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                  int *pbIsIdentity, const char **ppsz_constraint_name) {
  QK_vhash *pRecord = NULL;
  QK_vhash *pType = NULL;
  const char *pszType = NULL;
  const char *pszConstraint = NULL;
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, check_type_name(ctx, pRecord, &pszType));
  // The type hash is fetched only for an identity column, so *pbIsIdentity is 1 exactly then. The
  // constraint name is optional and stays NULL otherwise; either out pointer may be NULL.
  if (pszType != NULL && strcmp(pszType, "identity") == 0) {
    QK_TRY(ctx, QK_vhash__get__vhash(ctx, pRecord, "type", &pType));
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pType, "constraint_name", &pszConstraint));
  }
  if (pbIsIdentity != NULL) *pbIsIdentity = pType != NULL;
  if (ppsz_constraint_name != NULL) *ppsz_constraint_name = pszConstraint;
done:;
}

/* ---- Column attributes ---- */

static void get_type_record(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                            QK_vhash **ppType) {
  QK_vhash *pRecord = NULL;
  // Both the column record and its "type" must exist. Every type-attribute getter below goes
  // through here, so a column without "type" makes all of them fail.
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pRecord, "type", ppType));
done:;
}

void tav_defin__get_column_type(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                const char **ppsz_type, const char **ppsz_decl_type) {
  QK_vhash *pType = NULL;
  const char *pszName = NULL;
  QK_TRY(ctx, get_type_record(ctx, psk, psz_tbl_id, psz_col_id, &pType));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pType, "name", &pszName));
  if (ppsz_type != NULL) *ppsz_type = pszName;
  // The declared type is derived from the type name by tav_defin__sqlite_decl_type, and is NULL
  // when the type has no name; either out pointer may be NULL.
  if (ppsz_decl_type != NULL) *ppsz_decl_type = pszName ? tav_defin__sqlite_decl_type(pszName) : NULL;
done:;
}

/* A boolean attribute of the type: whether it is present and its value. */
static void get_type_flag(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                          const char *psz_key, int *pbPresent, int *pbValue) {
  QK_vhash *pType = NULL;
  QK_variant *pv = NULL;
  int value = 0;
  // pbPresent tells an absent flag apart from one set to false; value stays 0 when the flag is
  // absent, and either out pointer may be NULL.
  QK_TRY(ctx, get_type_record(ctx, psk, psz_tbl_id, psz_col_id, &pType));
  QK_TRY(ctx, QK_vhash__check__variant(ctx, pType, psz_key, &pv));
  if (pv != NULL) QK_TRY(ctx, QK_variant__get__bool(ctx, pv, &value));
  if (pbPresent != NULL) *pbPresent = pv != NULL;
  if (pbValue != NULL) *pbValue = value;
done:;
}

void tav_defin__get_fixed_width(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                int *pbPresent, int *pbValue) {
  QK_TRY(ctx, get_type_flag(ctx, psk, psz_tbl_id, psz_col_id, "fixed_width", pbPresent, pbValue));
done:;
}

void tav_defin__get_unicode(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                            int *pbPresent, int *pbValue) {
  QK_TRY(ctx, get_type_flag(ctx, psk, psz_tbl_id, psz_col_id, "unicode", pbPresent, pbValue));
done:;
}

/* An integer attribute of the type, -1 when absent. */
static void get_type_int(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                         const char *psz_key, QK_int32 *pValue) {
  QK_vhash *pType = NULL;
  // -1 lets callers tell an absent attribute from zero: tav_defin__tsql_comparison_type treats
  // width 0 as a max-length text, while width -1 gives no type.
  QK_int32 value = -1;
  QK_ARG_NOT_NULL(ctx, pValue);
  QK_TRY(ctx, get_type_record(ctx, psk, psz_tbl_id, psz_col_id, &pType));
  QK_TRY(ctx, QK_vhash__check__int32(ctx, pType, psz_key, &value));
  *pValue = value;
done:;
}

void tav_defin__get_precision(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                              QK_int32 *pValue) {
  QK_TRY(ctx, get_type_int(ctx, psk, psz_tbl_id, psz_col_id, "precision", pValue));
done:;
}

void tav_defin__get_scale(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                          QK_int32 *pValue) {
  QK_TRY(ctx, get_type_int(ctx, psk, psz_tbl_id, psz_col_id, "scale", pValue));
done:;
}

void tav_defin__get_width(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                          QK_int32 *pValue) {
  QK_TRY(ctx, get_type_int(ctx, psk, psz_tbl_id, psz_col_id, "width", pValue));
done:;
}

void tav_defin__get_host_type(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                              const char **ppsz_host_type) {
  QK_vhash *pType = NULL;
  QK_TRY(ctx, get_type_record(ctx, psk, psz_tbl_id, psz_col_id, &pType));
  // "host_type" is optional inside the type, though the type itself must exist.
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pType, "host_type", ppsz_host_type));
done:;
}

void tav_defin__get_column_defval(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                  int *pbPresent, const char **ppsz_name, const char **ppsz_expr) {
  QK_vhash *pRecord = NULL;
  QK_vhash *pDefval = NULL;
  const char *pszName = NULL;
  const char *pszExpr = NULL;
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, pRecord, "defval", &pDefval));
  // When "defval" exists, its "expr" is required and its "name" optional. Without "defval",
  // *pbPresent is 0 and both texts are NULL; every out pointer may be NULL.
  if (pDefval != NULL) {
    QK_TRY(ctx, QK_vhash__get__sz(ctx, pDefval, "expr", &pszExpr));
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pDefval, "name", &pszName));
  }
  if (pbPresent != NULL) *pbPresent = pDefval != NULL;
  if (ppsz_name != NULL) *ppsz_name = pszName;
  if (ppsz_expr != NULL) *ppsz_expr = pszExpr;
done:;
}

void tav_defin__get_column_fk(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                              int *pbHasFk, const char **ppsz_name, const char **ppsz_ref_tbl_id,
                              const char **ppsz_ref_col_id, const char **ppsz_on_delete,
                              const char **ppsz_on_update) {
  // keys and outs are parallel: keys[i] fills outs[i], and the loop bound of 5 matches both
  // arrays.
  static const char *const keys[] = {"name", "ref_tbl_id", "ref_col_id", "on_delete", "on_update"};
  const char **outs[] = {ppsz_name, ppsz_ref_tbl_id, ppsz_ref_col_id, ppsz_on_delete, ppsz_on_update};
  QK_vhash *pRecord = NULL;
  QK_vhash *pFk = NULL;
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, pRecord, "fk", &pFk));
  for (int i = 0; i < 5; i++) {
    // A NULL out is skipped, so callers ask only for the parts they need. Each requested part is
    // cleared first, so a missing "fk" or key leaves it NULL.
    if (outs[i] == NULL) continue;
    *outs[i] = NULL;
    if (pFk != NULL) QK_TRY(ctx, QK_vhash__check__sz(ctx, pFk, keys[i], outs[i]));
  }
  if (pbHasFk != NULL) *pbHasFk = pFk != NULL;
done:;
}

void tav_defin__get_mssql_col_data_type(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id,
                                        const char *psz_col_id, const char **ppsz_type) {
  QK_vhash *pRecord = NULL;
  QK_ARG_NOT_NULL(ctx, psk);
  QK_ARG_NOT_NULL(ctx, psz_tbl_id);
  QK_ARG_NOT_NULL(ctx, psz_col_id);
  // Returns early, reading nothing, when ppsz_type is NULL; otherwise the record must have
  // "mssql_col_data_type".
  if (ppsz_type == NULL) goto done;
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__get__sz(ctx, pRecord, "mssql_col_data_type", ppsz_type));
done:;
}

/* ---- Host internals ---- */

static void get_host_int(QK_context *ctx, tav_defin *psk, const char *psz_map, const char *psz_tbl_id,
                         const char *psz_col_id, QK_int64 *pValue) {
  // Defaults to 0 when the map, the table entry or the column key is absent; the column id is used
  // as passed, not lower-cased.
  QK_vhash *pEntry = NULL;
  QK_int64 value = 0;
  QK_ARG_NOT_NULL(ctx, psz_col_id);
  QK_ARG_NOT_NULL(ctx, pValue);
  QK_TRY(ctx, check_host_entry(ctx, psk, psz_map, psz_tbl_id, &pEntry));
  if (pEntry != NULL) QK_TRY(ctx, QK_vhash__check__int64(ctx, pEntry, psz_col_id, &value));
  *pValue = value;
done:;
}

static void get_host_text(QK_context *ctx, tav_defin *psk, const char *psz_map, const char *psz_tbl_id,
                          const char *psz_col_id, const char **ppsz_value) {
  // The same lookup path as get_host_int, for text values, defaulting to NULL.
  QK_vhash *pEntry = NULL;
  QK_ARG_NOT_NULL(ctx, psz_col_id);
  QK_ARG_NOT_NULL(ctx, ppsz_value);
  *ppsz_value = NULL;
  QK_TRY(ctx, check_host_entry(ctx, psk, psz_map, psz_tbl_id, &pEntry));
  if (pEntry != NULL) QK_TRY(ctx, QK_vhash__check__sz(ctx, pEntry, psz_col_id, ppsz_value));
done:;
}

void tav_defin__get_col_dump_txid(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                  QK_int64 *pTxid) {
  // Read from the "col-dump-txids" host map; 0 when nothing is recorded for the column.
  QK_TRY(ctx, get_host_int(ctx, psk, "col-dump-txids", psz_tbl_id, psz_col_id, pTxid));
done:;
}

void tav_defin__get_col_dump_gen(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                 QK_int64 *pGen) {
  // Read from the "col-dump-gen" host map; 0 when nothing is recorded for the column.
  QK_TRY(ctx, get_host_int(ctx, psk, "col-dump-gen", psz_tbl_id, psz_col_id, pGen));
done:;
}

void tav_defin__get_fk_rules(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_vhash **ppRules) {
  QK_ARG_NOT_NULL(ctx, ppRules);
  // The result is the table's own entry inside host internals, borrowed from psk, or NULL when
  // there is none.
  QK_TRY(ctx, check_host_entry(ctx, psk, "fk-rules", psz_tbl_id, ppRules));
done:;
}

void tav_defin__get_collation(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                              const char **ppsz_collation) {
  QK_TRY(ctx, get_host_text(ctx, psk, "collations", psz_tbl_id, psz_col_id, ppsz_collation));
done:;
}

void tav_defin__get_host_defval(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                const char **ppsz_defval) {
  // The host-side default text under "defvals", or NULL; this is separate from the schema's
  // "defval" read by tav_defin__get_column_defval.
  QK_TRY(ctx, get_host_text(ctx, psk, "defvals", psz_tbl_id, psz_col_id, ppsz_defval));
done:;
}

/* ---- Existence tests ---- */

/* Whether pvh holds the lower-cased id. */
static void has_lower(QK_context *ctx, QK_vhash *pvh, const char *psz_id, int *pbHas) {
  char *pszLower = NULL;
  // The lowered copy from tav_defin__lower_id is freed at done on every path, so only the
  // membership flag leaves this function.
  QK_TRY(ctx, tav_defin__lower_id(ctx, psz_id, &pszLower));
  QK_TRY(ctx, QK_vhash__has(ctx, pvh, pszLower, pbHas));
done:
  QK_free(ctx, pszLower);
}

void tav_defin__has_table(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, int *pbHas) {
  QK_vhash *pTbls = NULL;
  QK_ARG_NOT_NULL(ctx, psk);
  QK_ARG_NOT_NULL(ctx, pbHas);
  *pbHas = 0;
  // The table id is lower-cased before the lookup, so it matches only keys stored in that lowered
  // form. A schema without "tbls" answers 0.
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, psk->schema, "tbls", &pTbls));
  if (pTbls != NULL) QK_TRY(ctx, has_lower(ctx, pTbls, psz_tbl_id, pbHas));
done:;
}

void tav_defin__has_column(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                           int *pbHas) {
  QK_vhash *pCols = NULL;
  // The table must exist (tav_defin__get_table_cols fails otherwise), and the column id is
  // lower-cased just as in tav_defin__has_table.
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, has_lower(ctx, pCols, psz_col_id, pbHas));
done:;
}

void tav_defin__is_key_column(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                              int *pbIsKey) {
  const char *pszRowid = NULL;
  QK_vhash *pPkCols = NULL;
  QK_ARG_NOT_NULL(ctx, psz_col_id);
  QK_ARG_NOT_NULL(ctx, pbIsKey);
  *pbIsKey = 0;
  // With an identity column, only that column is a key, compared by exact strcmp. Otherwise the
  // answer is membership in the pk's "cols" by the id as passed, and 0 without a pk.
  QK_TRY(ctx, tav_defin__get_rowid_column(ctx, psk, psz_tbl_id, &pszRowid));
  if (pszRowid != NULL) {
    *pbIsKey = strcmp(pszRowid, psz_col_id) == 0;
    goto done;
  }
  QK_TRY(ctx, check_pk_cols(ctx, psk, psz_tbl_id, &pPkCols));
  if (pPkCols != NULL) QK_TRY(ctx, QK_vhash__has(ctx, pPkCols, psz_col_id, pbIsKey));
done:;
}

void tav_defin__is_unprep_column(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                 int *pbIsUnprep) {
  QK_vhash *pEntry = NULL;
  QK_ARG_NOT_NULL(ctx, pbIsUnprep);
  *pbIsUnprep = 0;
  // The column id is lower-cased and looked up in the table's "unprep-cols" entry; 0 when host
  // internals have no such entry.
  QK_TRY(ctx, check_host_entry(ctx, psk, "unprep-cols", psz_tbl_id, &pEntry));
  if (pEntry != NULL) QK_TRY(ctx, has_lower(ctx, pEntry, psz_col_id, pbIsUnprep));
done:;
}

int tav_defin__is_spatial_host_type(const char *psz_type) {
  // NULL gives 0. The comparison ignores case, so "Geography" counts.
  // tav_defin__tsql_comparison_type tests only the first two names on its own.
  return psz_type != NULL && (QK_stricmp(psz_type, "geography") == 0 || QK_stricmp(psz_type, "geometry") == 0 ||
                              QK_stricmp(psz_type, "hierarchyid") == 0);
}

/* ---- Column lists and SQL fragments ---- */

/* Whether a column record is a blob that is not declared fixed-width: such values are
 * selected as VARBINARY(MAX). */
static void is_variable_blob(QK_context *ctx, QK_vhash *pRecord, int *pbVariable) {
  QK_vhash *pType = NULL;
  const char *pszType = NULL;
  int bFixed = 0;
  *pbVariable = 0;
  QK_TRY(ctx, check_type_name(ctx, pRecord, &pszType));
  // Only the type name "blob" qualifies; a blob whose type has no "fixed_width" counts as
  // variable.
  if (pszType == NULL || strcmp(pszType, "blob") != 0) goto done;
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pRecord, "type", &pType));
  QK_TRY(ctx, QK_vhash__check__bool(ctx, pType, "fixed_width", &bFixed));
  *pbVariable = !bFixed;
done:;
}

/* Adds every column of cols to the list under its name; 46 on a repeated name. */
static void add_columns_by_name(QK_context *ctx, QK_vhash *pCols, int bWithTypes, QK_vhash *pList) {
  // Without types, each value is the column id, which makes a name-to-id map. With types, the
  // value is "VARBINARY(MAX)" for a variable blob and null otherwise; with use_list_types,
  // tav_defin__tsql_select_list uses that string as the cast. Every record must have "name".
  QK_uint32 count = 0;
  QK_TRY(ctx, QK_vhash__count(ctx, pCols, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszId = NULL;
    const char *pszName = NULL;
    QK_vhash *pRecord = NULL;
    int bVariableBlob = 0;
    QK_TRY(ctx, QK_vhash__get_nth_pair__vhash(ctx, pCols, i, &pszId, &pRecord));
    QK_TRY(ctx, QK_vhash__get__sz(ctx, pRecord, "name", &pszName));
    if (!bWithTypes) {
      QK_TRY(ctx, QK_vhash__add__string(ctx, pList, pszName, pszId));
      continue;
    }
    QK_TRY(ctx, is_variable_blob(ctx, pRecord, &bVariableBlob));
    if (bVariableBlob)
      QK_TRY(ctx, QK_vhash__add__string(ctx, pList, pszName, "VARBINARY(MAX)"));
    else
      QK_TRY(ctx, QK_vhash__add__null(ctx, pList, pszName));
  }
done:;
}

// The caller owns the returned map, which is freed at done on failure. Only prepared columns are
// mapped.
void tav_defin__map_column_names(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_vhash **ppMap) {
  QK_vhash *pCols = NULL;
  QK_vhash *pMap = NULL;
  QK_ARG_NOT_NULL(ctx, ppMap);
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__alloc(ctx, &pMap));
  QK_TRY(ctx, add_columns_by_name(ctx, pCols, 0, pMap));
  *ppMap = pMap;
  pMap = NULL;
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pMap));
}

// Prepared columns come first, then, with bWithUnprepared, the table's unprepared ones, both keyed
// by name with type values. A name found in both makes the add fail, and the list is freed at
// done.
void tav_defin__list_columns(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, int bWithUnprepared,
                             QK_vhash **ppList) {
  QK_vhash *pCols = NULL;
  QK_vhash *pUnprep = NULL;
  QK_vhash *pList = NULL;
  QK_ARG_NOT_NULL(ctx, ppList);
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__alloc(ctx, &pList));
  QK_TRY(ctx, add_columns_by_name(ctx, pCols, 1, pList));
  if (bWithUnprepared) QK_TRY(ctx, check_host_entry(ctx, psk, "unprep-cols", psz_tbl_id, &pUnprep));
  if (pUnprep != NULL) QK_TRY(ctx, add_columns_by_name(ctx, pUnprep, 1, pList));
  *ppList = pList;
  pList = NULL;
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pList));
}

/* "q"."c" (or "c" without qualifier). */
static void append_quoted_column(QK_context *ctx, QK_string *s, const char *psz_qualifier, const char *psz_name) {
  // Both parts are quoted by tav_sql__append_quoted_name: qualifier t and column c give quoted t,
  // then ".", then quoted c.
  if (psz_qualifier != NULL) {
    QK_TRY(ctx, tav_sql__append_quoted_name(ctx, s, psz_qualifier));
    QK_TRY(ctx, QK_string__append__sz(ctx, s, "."));
  }
  QK_TRY(ctx, tav_sql__append_quoted_name(ctx, s, psz_name));
done:;
}

/* Builds a list over the key columns, each element made by the callback. */
typedef void (*key_element_fn)(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                               const char *psz_col_name, const void *pArgs, QK_string *s);

// The separator goes only between elements: key columns a and b with " AND " give element(a) + "
// AND " + element(b). A table with no key yields an allocated empty string. Any key column without
// a name throws QK_ERR_VHASH_KEY_NOT_FOUND, and the partial output is freed at done.
static void build_key_list(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_separator,
                           key_element_fn fn, const void *pArgs, QK_string **ppOut) {
  QK_string *pOut = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, ppOut);
  QK_TRY(ctx, tav_defin__count_key_columns(ctx, psk, psz_tbl_id, &count));
  QK_TRY(ctx, QK_string__alloc(ctx, &pOut));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszId = NULL;
    const char *pszName = NULL;
    QK_TRY(ctx, tav_defin__get_key_column_at(ctx, psk, psz_tbl_id, (int)i, &pszId, &pszName));
    if (pszName == NULL)
      QK_THROW_FMT(ctx, QK_ERR_VHASH_KEY_NOT_FOUND, "col id '%s' in tbl id '%s' has no name", pszId, psz_tbl_id);
    if (i > 0) QK_TRY(ctx, QK_string__append__sz(ctx, pOut, psz_separator));
    QK_TRY(ctx, fn(ctx, psk, psz_tbl_id, pszId, pszName, pArgs, pOut));
  }
  *ppOut = pOut;
  pOut = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pOut));
}

// Lists every prepared column in hash order, comma-separated and quoted; unprepared columns are
// left out, and every record must have "name".
void tav_defin__quoted_column_names(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, QK_string **ppOut) {
  QK_vhash *pCols = NULL;
  QK_string *pOut = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, ppOut);
  QK_TRY(ctx, tav_defin__get_table_cols(ctx, psk, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__count(ctx, pCols, &count));
  QK_TRY(ctx, QK_string__alloc(ctx, &pOut));
  for (QK_uint32 i = 0; i < count; i++) {
    QK_vhash *pRecord = NULL;
    const char *pszName = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__vhash(ctx, pCols, i, NULL, &pRecord));
    QK_TRY(ctx, QK_vhash__get__sz(ctx, pRecord, "name", &pszName));
    if (i > 0) QK_TRY(ctx, QK_string__append__sz(ctx, pOut, ","));
    QK_TRY(ctx, tav_sql__append_quoted_name(ctx, pOut, pszName));
  }
  *ppOut = pOut;
  pOut = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pOut));
}

static void quoted_name_element(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                const char *psz_col_name, const void *pArgs, QK_string *s) {
  (void)psk, (void)psz_tbl_id, (void)psz_col_id, (void)pArgs;
  // The callback shape brings in parameters this element does not need; only the column name is
  // used.
  QK_TRY(ctx, tav_sql__append_quoted_name(ctx, s, psz_col_name));
done:;
}

void tav_defin__quoted_key_column_names(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id,
                                        QK_string **ppOut) {
  // Key columns only, in key order, comma-separated, with no qualifier.
  QK_TRY(ctx, build_key_list(ctx, psk, psz_tbl_id, ",", quoted_name_element, NULL, ppOut));
done:;
}

/* The id of a column named by the caller; error 1 when the table has no such column. */
static void require_column_id(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_name,
                              const char **ppsz_col_id) {
  // Searches prepared and then unprepared columns through tav_defin__get_column_id.
  QK_TRY(ctx, tav_defin__get_column_id(ctx, psk, psz_tbl_id, psz_col_name, ppsz_col_id));
  if (*ppsz_col_id == NULL)
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "col name '%s' not found in tbl id '%s' in schema", psz_col_name,
                 psz_tbl_id);
done:;
}

/* One select expression: the quoted column, cast to VARBINARY(MAX) for a variable blob. */
static void append_select_column(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                 const char *psz_col_name, const void *pArgs, QK_string *s) {
  // pArgs carries the qualifier string, or NULL, through the untyped argument of build_key_list. A
  // variable blob is wrapped as CAST(column AS VARBINARY(MAX)).
  QK_vhash *pRecord = NULL;
  int bVariableBlob = 0;
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, is_variable_blob(ctx, pRecord, &bVariableBlob));
  if (bVariableBlob) QK_TRY(ctx, QK_string__append__sz(ctx, s, "CAST("));
  QK_TRY(ctx, append_quoted_column(ctx, s, (const char *)pArgs, psz_col_name));
  if (bVariableBlob) QK_TRY(ctx, QK_string__append__sz(ctx, s, " AS VARBINARY(MAX))"));
done:;
}

void tav_defin__tsql_select_column(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id,
                                   const char *psz_col_name, const char *psz_qualifier, QK_string **ppOut) {
  QK_string *pOut = NULL;
  const char *pszId = NULL;
  QK_ARG_NOT_NULL(ctx, ppOut);
  // The name is resolved to an id first, so an unknown name throws before any output is built; the
  // caller owns *ppOut.
  QK_TRY(ctx, require_column_id(ctx, psk, psz_tbl_id, psz_col_name, &pszId));
  QK_TRY(ctx, QK_string__alloc(ctx, &pOut));
  QK_TRY(ctx, append_select_column(ctx, psk, psz_tbl_id, pszId, psz_col_name, psz_qualifier, pOut));
  *ppOut = pOut;
  pOut = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pOut));
}

void tav_defin__tsql_select_key_columns(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id,
                                        const char *psz_qualifier, QK_string **ppOut) {
  // Each key column as a select expression, comma-separated, all with the same qualifier.
  QK_TRY(ctx, build_key_list(ctx, psk, psz_tbl_id, ",", append_select_column, psz_qualifier, ppOut));
done:;
}

/* One side of a key comparison or a select-list element: the quoted column, or, for a
 * column that carries identity values, the identity key text read as a number (mode 1) or a
 * number decorated as a server identity key text (mode 2). */
static void append_identity_side(QK_context *ctx, QK_string *s, int mode, int bResolved, const char *psz_qualifier,
                                 const char *psz_col_name) {
  // A cast happens only for a resolved identity column in mode 1 or 2. Mode 2 turns column c into
  // ('S:' + CAST(c AS varchar(25))). Mode 1 reads that form back: SUBSTRING from position 3 drops
  // the two-character prefix, so 'S:42' becomes the bigint 42. Any other mode gives the plain
  // column.
  int bCast = bResolved && (mode == 1 || mode == 2);
  if (bCast) QK_TRY(ctx, QK_string__append__sz(ctx, s, mode == 1 ? "(CAST(SUBSTRING(" : "('S:' + CAST("));
  QK_TRY(ctx, append_quoted_column(ctx, s, psz_qualifier, psz_col_name));
  if (bCast) QK_TRY(ctx, QK_string__append__sz(ctx, s, mode == 1 ? ",3,25) AS bigint))" : " AS varchar(25)))"));
done:;
}

/* Whether the column is, or ultimately references, an identity column. */
static void resolves_to_identity(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                 int *pbResolved) {
  const char *pszTbl = NULL;
  // Only whether tav_defin__resolve_identity_column finds a table matters; the resolved column is
  // not asked for.
  QK_TRY(ctx, tav_defin__resolve_identity_column(ctx, psk, psz_tbl_id, psz_col_id, &pszTbl, NULL));
  *pbResolved = pszTbl != NULL;
done:;
}

// The qualifier and identity mode for each side of one equality, passed to append_key_equality
// through the untyped argument of build_key_list.
typedef struct {
  const char *psz_left;
  const char *psz_right;
  int left_mode;
  int right_mode;
} key_compare_args;

static void append_key_equality(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                const char *psz_col_name, const void *pArgs, QK_string *s) {
  const key_compare_args *a = (const key_compare_args *)pArgs;
  int bResolved = 0;
  // The identity lookup is skipped when both modes are 0, since neither side could be cast; one
  // result serves both sides.
  if (a->left_mode != 0 || a->right_mode != 0)
    QK_TRY(ctx, resolves_to_identity(ctx, psk, psz_tbl_id, psz_col_id, &bResolved));
  QK_TRY(ctx, append_identity_side(ctx, s, a->left_mode, bResolved, a->psz_left, psz_col_name));
  QK_TRY(ctx, QK_string__append__sz(ctx, s, "="));
  QK_TRY(ctx, append_identity_side(ctx, s, a->right_mode, bResolved, a->psz_right, psz_col_name));
done:;
}

// Picks the type a column is compared as. "varbinary(max)" when the server type is geography or
// geometry, ignoring case. For a "text" column of width 0, "nvarchar(max)" or "varchar(max)" by
// its unicode flag, where an absent flag counts as false. NULL for everything else, including text
// whose width is absent (-1).
void tav_defin__tsql_comparison_type(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_id,
                                     const char **ppsz_type) {
  QK_vhash *pRecord = NULL;
  const char *pszType = NULL, *pszMssqlType = NULL;
  QK_int32 width = -1;
  int bUnicodePresent = 0, bUnicode = 0;
  QK_ARG_NOT_NULL(ctx, ppsz_type);
  *ppsz_type = NULL;
  QK_TRY(ctx, tav_defin__get_column_record(ctx, psk, psz_tbl_id, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pRecord, "mssql_col_data_type", &pszMssqlType));
  if (pszMssqlType != NULL && (QK_stricmp(pszMssqlType, "geography") == 0 || QK_stricmp(pszMssqlType, "geometry") == 0)) {
    *ppsz_type = "varbinary(max)";
    goto done;
  }
  QK_TRY(ctx, tav_defin__get_column_type(ctx, psk, psz_tbl_id, psz_col_id, &pszType, NULL));
  if (pszType == NULL || strcmp(pszType, "text") != 0) goto done;
  QK_TRY(ctx, tav_defin__get_width(ctx, psk, psz_tbl_id, psz_col_id, &width));
  if (width != 0) goto done;
  QK_TRY(ctx, tav_defin__get_unicode(ctx, psk, psz_tbl_id, psz_col_id, &bUnicodePresent, &bUnicode));
  *ppsz_type = bUnicode ? "nvarchar(max)" : "varchar(max)";
done:;
}

void tav_defin__tsql_key_compare(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_left,
                                 const char *psz_right, int left_mode, int right_mode, QK_string **ppOut) {
  key_compare_args args = {psz_left, psz_right, left_mode, right_mode};
  QK_TRY(ctx, build_key_list(ctx, psk, psz_tbl_id, " AND ", append_key_equality, &args, ppOut));
done:;
}

/* The cast type of a select-list column: the list's own text with use_list_types, else
 * VARBINARY(n or MAX) for a spatial SQL Server type (known only with cast_spatial), else NULL. */
static void select_list_cast_type(QK_context *ctx, tav_defin *psk, const char *psz_tbl_id, const char *psz_col_name,
                                  QK_variant *pListValue, int use_list_types, int cast_spatial, char *szBuf,
                                  QK_uint32 lenBuf, const char **ppsz_cast) {
  const char *pszMssqlType = NULL;
  *ppsz_cast = NULL;
  // pszMssqlType stays NULL unless cast_spatial is set, so without it only the list's own text can
  // give a cast.
  if (cast_spatial) {
    const char *pszId = NULL;
    // With cast_spatial the name must exist in the schema, so an unknown list name throws even
    // when use_list_types would have supplied the cast.
    QK_TRY(ctx, require_column_id(ctx, psk, psz_tbl_id, psz_col_name, &pszId));
    QK_TRY(ctx, tav_defin__get_mssql_col_data_type(ctx, psk, psz_tbl_id, pszId, &pszMssqlType));
    if (tav_defin__is_spatial_host_type(pszMssqlType)) {
      int bFixedPresent = 0;
      QK_int32 width = -1;
      QK_TRY(ctx, tav_defin__get_fixed_width(ctx, psk, psz_tbl_id, pszId, &bFixedPresent, NULL));
      QK_TRY(ctx, tav_defin__get_width(ctx, psk, psz_tbl_id, pszId, &width));
      // A present "fixed_width" flag, whatever its value, together with a positive width gives
      // VARBINARY(width): width 100 gives VARBINARY(100). Otherwise VARBINARY(MAX). Even the
      // longest int fits the 32-byte buffer together with "VARBINARY()".
      if (bFixedPresent && width > 0)
        QK_TRY(ctx, QK_sprintf_buf(ctx, szBuf, lenBuf, "VARBINARY(%d)", (int)width));
      else
        QK_TRY(ctx, QK_strcpy(ctx, szBuf, lenBuf, "VARBINARY(MAX)"));
    }
  }
  // The list's text takes priority over the spatial cast. The pointer returned points into
  // pListValue or into szBuf, so it stays valid only as long as they do.
  if (use_list_types && pListValue != NULL && pListValue->type == QK_VARIANT_TYPE_SZ)
    *ppsz_cast = pListValue->u.psz;
  else if (tav_defin__is_spatial_host_type(pszMssqlType))
    *ppsz_cast = szBuf;
done:;
}

// Emits one select expression per entry of pColumns, in hash order, leaving out psz_skip_name. In
// identity modes 1 and 2, a column that resolves to an identity column gets the
// append_identity_side form and no other cast. Every other column gets CAST(column AS type) when
// select_list_cast_type finds a type, or else the bare quoted column. The caller owns the string.
void tav_defin__tsql_select_list(QK_context *ctx, int identity_mode, tav_defin *psk, const char *psz_tbl_id,
                                 QK_vhash *pColumns, const char *psz_skip_name, const char *psz_qualifier,
                                 int use_list_types, int cast_spatial, QK_string **ppOut) {
  QK_string *pOut = NULL;
  QK_uint32 count = 0;
  int bFirst = 1;
  QK_ARG_NOT_NULL(ctx, pColumns);
  QK_ARG_NOT_NULL(ctx, ppOut);
  QK_TRY(ctx, QK_vhash__count(ctx, pColumns, &count));
  QK_TRY(ctx, QK_string__alloc(ctx, &pOut));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszName = NULL;
    QK_variant *pValue = NULL;
    const char *pszCast = NULL;
    // Per-iteration buffer; pszCast may point into it, and it is used before the next entry
    // overwrites it.
    char szCast[32];
    int bResolved = 0;
    QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pColumns, i, &pszName, &pValue));
    // The skip name is compared exactly, case included.
    if (psz_skip_name != NULL && strcmp(pszName, psz_skip_name) == 0) continue;
    // bFirst, not i > 0, decides the comma, because a skipped first entry would otherwise leave a
    // leading comma.
    if (!bFirst) QK_TRY(ctx, QK_string__append__sz(ctx, pOut, ","));
    bFirst = 0;
    if (identity_mode == 1 || identity_mode == 2) {
      const char *pszId = NULL;
      // A name not in the schema is simply left unresolved here and falls through to the plain
      // path.
      QK_TRY(ctx, tav_defin__get_column_id(ctx, psk, psz_tbl_id, pszName, &pszId));
      if (pszId != NULL) QK_TRY(ctx, resolves_to_identity(ctx, psk, psz_tbl_id, pszId, &bResolved));
    }
    if (bResolved) {
      QK_TRY(ctx, append_identity_side(ctx, pOut, identity_mode, 1, psz_qualifier, pszName));
      continue;
    }
    QK_TRY(ctx, select_list_cast_type(ctx, psk, psz_tbl_id, pszName, pValue, use_list_types, cast_spatial, szCast,
                                      sizeof szCast, &pszCast));
    if (pszCast != NULL) QK_TRY(ctx, QK_string__append__sz(ctx, pOut, "CAST("));
    QK_TRY(ctx, append_quoted_column(ctx, pOut, psz_qualifier, pszName));
    if (pszCast != NULL) QK_TRY(ctx, QK_string__append__format(ctx, pOut, " AS %s)", pszCast));
  }
  *ppOut = pOut;
  pOut = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pOut));
}

/* ---- Plain schema documents ---- */

static void schema_table(QK_context *ctx, QK_vhash *pSchema, const char *psz_tbl_id, QK_vhash **ppTable) {
  // These helpers read a bare schema hash, with no host internals and no lower-casing. "tbls" and
  // the table must both exist, unlike the check-based tav_defin lookups that return NULL.
  QK_vhash *pTbls = NULL;
  QK_ARG_NOT_NULL(ctx, pSchema);
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pSchema, "tbls", &pTbls));
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pTbls, psz_tbl_id, ppTable));
done:;
}

static void schema_cols(QK_context *ctx, QK_vhash *pSchema, const char *psz_tbl_id, QK_vhash **ppCols) {
  QK_vhash *pTable = NULL;
  QK_TRY(ctx, schema_table(ctx, pSchema, psz_tbl_id, &pTable));
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pTable, "cols", ppCols));
done:;
}

void tav_schema__count_tables(QK_context *ctx, QK_vhash *pSchema, QK_uint32 *pCount) {
  QK_vhash *pTbls = NULL;
  QK_ARG_NOT_NULL(ctx, pSchema);
  // A schema without "tbls" fails here, where tav_defin__count_tables answers 0.
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pSchema, "tbls", &pTbls));
  QK_TRY(ctx, QK_vhash__count(ctx, pTbls, pCount));
done:;
}

void tav_schema__get_table_id_at(QK_context *ctx, QK_vhash *pSchema, int index, const char **ppsz_tbl_id) {
  QK_vhash *pTbls = NULL;
  QK_ARG_NOT_NULL(ctx, pSchema);
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pSchema, "tbls", &pTbls));
  // The index is cast to QK_uint32 as in tav_defin__get_table_id_at, but a missing "tbls" is an
  // error here.
  QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pTbls, (QK_uint32)index, ppsz_tbl_id, NULL));
done:;
}

void tav_schema__get_table_txid(QK_context *ctx, QK_vhash *pSchema, const char *psz_tbl_id, QK_int64 *pTxid) {
  QK_vhash *pTable = NULL;
  QK_TRY(ctx, schema_table(ctx, pSchema, psz_tbl_id, &pTable));
  // "txid" is required here, while tav_defin__get_table_txid defaults it to 0.
  QK_TRY(ctx, QK_vhash__get__int64(ctx, pTable, "txid", pTxid));
done:;
}

void tav_schema__count_columns(QK_context *ctx, QK_vhash *pSchema, const char *psz_tbl_id, QK_uint32 *pCount) {
  QK_vhash *pCols = NULL;
  QK_TRY(ctx, schema_cols(ctx, pSchema, psz_tbl_id, &pCols));
  // The table and its "cols" must exist, or the lookup fails.
  QK_TRY(ctx, QK_vhash__count(ctx, pCols, pCount));
done:;
}

void tav_schema__get_column_id_at(QK_context *ctx, QK_vhash *pSchema, const char *psz_tbl_id, int index,
                                  const char **ppsz_col_id) {
  QK_vhash *pCols = NULL;
  QK_TRY(ctx, schema_cols(ctx, pSchema, psz_tbl_id, &pCols));
  QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pCols, (QK_uint32)index, ppsz_col_id, NULL));
done:;
}

void tav_schema__get_column_name(QK_context *ctx, QK_vhash *pSchema, const char *psz_tbl_id,
                                 const char *psz_col_id, const char **ppsz_name) {
  QK_vhash *pCols = NULL;
  QK_vhash *pRecord = NULL;
  QK_TRY(ctx, schema_cols(ctx, pSchema, psz_tbl_id, &pCols));
  // The column record and its "name" must both exist, unlike in tav_defin__get_column_name, where
  // a missing name raises no error.
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, pCols, psz_col_id, &pRecord));
  QK_TRY(ctx, QK_vhash__get__sz(ctx, pRecord, "name", ppsz_name));
done:;
}
