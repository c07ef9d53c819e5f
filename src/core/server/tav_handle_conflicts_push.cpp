/* Applying a pushed package: schema adjustment, settling, import and audit. */
#include "server/tav_handle_conflicts_push.h"

#include <stdio.h>
#include <string.h>

#include "common/tav_parse_defin_query.h"
#include "common/tav_sql_quote.h"
#include "common/tav_utils.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_string.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_handle_conflicts.h"
#include "server/tav_handle_conflicts_download.h"
#include "server/tav_handle_conflicts_resolve.h"

static const char RENAME_ROWS_SQL[] = "ALTER TABLE %s RENAME TO %s";
static const char REBUILD_ROWS_SQL[] = "CREATE TABLE %s AS SELECT %s%s FROM %s u";
static const char DROP_OLD_ROWS_SQL[] = "DROP TABLE %s";
static const char SET_AUDIT_TXID_SQL[] = "UPDATE p$audit SET txid=?";

static const char TEXT_UNKNOWN_CLIENT_COLUMN[] =
    "Invalid package. The client's schema names the column \"%s\" (id '%s') of table id '%s', which the "
    "package's table \"p$u$%s\" does not have.";

/* Internal columns a rebuilt row table keeps, when the old one has them. */
static const char *const KEPT_INTERNAL_COLUMNS[] = {"z_rid", "z_txid", "z_gen_del", "z_gen_add"};

/* ---- Schema changes ---- */

/* Whether the package has the table prefix + id. The package's row tables were found named by
 * digits before, so an id of anything else (a client's schema may say anything) names none. */
static void package_has(QK_context *ctx, sqlite3_stmt *pExists, const char *prefix, const char *tbl_id,
                        int *pbHas) {
  size_t n = strlen(tbl_id);
  *pbHas = 0;
  if (n == 0 || n > 20 || strspn(tbl_id, "0123456789") != n) return;
  QK_TRY(ctx, tav_pkg__table_exists(ctx, pExists, prefix, tbl_id, pbHas));
done:;
}

/* Whether the package holds changes of the table: rows or row deltas. */
static void has_changes(QK_context *ctx, sqlite3_stmt *pExists, const char *tbl_id, int *pbChanges) {
  int bDeltas = 0;
  QK_TRY(ctx, package_has(ctx, pExists, TAV_PKG_ROWS_PREFIX, tbl_id, pbChanges));
  if (!*pbChanges) QK_TRY(ctx, package_has(ctx, pExists, TAV_PKG_ROW_DELTAS_PREFIX, tbl_id, &bDeltas));
  *pbChanges |= bDeltas;
done:;
}

/* The package's own name of the row table's column that the client's schema calls name,
 * matched as SQLite matches names (ASCII case aside), or NULL when the table has none. */
static void package_column(QK_context *ctx, const QK_vhash *pColumns, const char *name, const char **ppszColumn) {
  QK_uint32 count = 0;
  *ppszColumn = NULL;
  QK_TRY(ctx, QK_vhash__count(ctx, pColumns, &count));
  for (QK_uint32 i = 0; i < count && *ppszColumn == NULL; i++) {
    const char *pszColumn = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair(ctx, pColumns, i, &pszColumn, NULL));
    if (QK_stricmp(pszColumn, name) == 0) *ppszColumn = pszColumn;
  }
done:;
}

/* The client's columns of the table that the server still has, selected from the package's
 * columns under the server's names; *pbSame when every client column is still there under the
 * same name (the list is not used then). A client name that the package's row table lacks is
 * the package's fault when the table is to be rebuilt: only names the package has ever reach
 * a statement. */
static void build_select_list(QK_context *ctx, tav_defin *defin, QK_vhash *client_schema, const char *tbl_id,
                              const QK_vhash *pColumns, QK_string *pList, int *pbSame) {
  const char *missing_name = NULL, *missing_id = NULL;
  QK_uint32 count = 0;
  int n = 0;
  *pbSame = 1;
  QK_TRY(ctx, tav_schema__count_columns(ctx, client_schema, tbl_id, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *col_id = NULL;
    const char *client_name = NULL;
    const char *package_name = NULL;
    const char *server_name = NULL;
    int bHas = 0;
    QK_TRY(ctx, tav_schema__get_column_id_at(ctx, client_schema, tbl_id, (int)i, &col_id));
    QK_TRY(ctx, tav_schema__get_column_name(ctx, client_schema, tbl_id, col_id, &client_name));
    QK_TRY(ctx, tav_defin__has_column(ctx, defin, tbl_id, col_id, &bHas));
    if (!bHas) {
      *pbSame = 0;
      continue;
    }
    QK_TRY(ctx, tav_defin__get_column_name(ctx, defin, tbl_id, col_id, &server_name));
    if (strcmp(client_name, server_name) != 0) *pbSame = 0;
    QK_TRY(ctx, package_column(ctx, pColumns, client_name, &package_name));
    if (package_name == NULL) {
      if (missing_name == NULL) missing_name = client_name, missing_id = col_id;
      continue;
    }
    QK_TRY(ctx, QK_string__append__sz(ctx, pList, n++ ? ",u." : "u."));
    QK_TRY(ctx, tav_sql__append_quoted_name(ctx, pList, package_name));
    QK_TRY(ctx, QK_string__append__sz(ctx, pList, " "));
    QK_TRY(ctx, tav_sql__append_quoted_name(ctx, pList, server_name));
  }
  if (!*pbSame && missing_name != NULL)
    QK_THROW_FMT(ctx, TAV_ERR_MALFORMED_PACKAGE, TEXT_UNKNOWN_CLIENT_COLUMN, missing_name, missing_id, tbl_id,
                 tbl_id);
done:;
}

/* "p$u$<id>" and "old_p$u$<id>", quoted. */
static void rows_table_names(QK_context *ctx, const char *tbl_id, QK_string **ppRows, QK_string **ppOld) {
  QK_string *pName = NULL;
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pName, "%s%s", TAV_PKG_ROWS_PREFIX, tbl_id));
  QK_TRY(ctx, QK_string__alloc(ctx, ppRows));
  QK_TRY(ctx, tav_sql__append_quoted_name(ctx, *ppRows, QK_string__sz(pName)));
  QK_TRY(ctx, QK_string__alloc__sz(ctx, ppOld, "\"old_"));
  QK_TRY(ctx, QK_string__append__sz(ctx, *ppOld, QK_string__sz(*ppRows) + 1));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pName));
}

static void rebuild_rows_table(QK_context *ctx, sqlite3 *db, const char *tbl_id, const char *pszList) {
  QK_string *pInternal = NULL, *pRows = NULL, *pOld = NULL;
  char old_name[64];
  QK_TRY(ctx, rows_table_names(ctx, tbl_id, &pRows, &pOld));
  QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, RENAME_ROWS_SQL, QK_string__sz(pRows), QK_string__sz(pOld)));
  QK_TRY(ctx, QK_string__alloc(ctx, &pInternal));
  QK_TRY(ctx, QK_sprintf_buf(ctx, old_name, sizeof old_name, "old_%s%s", TAV_PKG_ROWS_PREFIX, tbl_id));
  /* A generation package keeps its generation columns: the recovery and the fold read them. */
  for (size_t i = 0; i < sizeof KEPT_INTERNAL_COLUMNS / sizeof KEPT_INTERNAL_COLUMNS[0]; i++) {
    int bHas = 0;
    QK_TRY(ctx, QK_sqlite__table_has_column(ctx, db, old_name, KEPT_INTERNAL_COLUMNS[i], &bHas));
    if (bHas) QK_TRY(ctx, QK_string__append__format(ctx, pInternal, "u.%s, ", KEPT_INTERNAL_COLUMNS[i]));
  }
  QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, REBUILD_ROWS_SQL, QK_string__sz(pRows), QK_string__sz(pInternal),
                                     pszList, QK_string__sz(pOld)));
  QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, DROP_OLD_ROWS_SQL, QK_string__sz(pOld)));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pInternal));
  QK_RELEASE(ctx, QK_string__free(ctx, pRows));
  QK_RELEASE(ctx, QK_string__free(ctx, pOld));
}

void tav_push__plan_schema_changes(QK_context *ctx, sqlite3 *db, tav_defin *defin, QK_vhash *client_schema,
                                   QK_vhash **ppPlan, int *pbOutdated) {
  sqlite3_stmt *pExists = NULL;
  QK_string *pList = NULL;
  QK_vhash *pPlan = NULL, *pColumns = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, defin);
  QK_ARG_NOT_NULL(ctx, client_schema);
  QK_ARG_NOT_NULL(ctx, ppPlan);
  QK_ARG_NOT_NULL(ctx, pbOutdated);
  *ppPlan = NULL;
  *pbOutdated = 0;
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pExists, "%s", TAV_PKG_TABLE_EXISTS_SQL));
  QK_TRY(ctx, QK_string__alloc(ctx, &pList));
  QK_TRY(ctx, QK_vhash__alloc(ctx, &pPlan));
  QK_TRY(ctx, tav_schema__count_tables(ctx, client_schema, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *tbl_id = NULL;
    int bHasTable = 0, bSame = 0, bChanges = 0;
    QK_TRY(ctx, tav_schema__get_table_id_at(ctx, client_schema, (int)i, &tbl_id));
    QK_TRY(ctx, tav_defin__has_table(ctx, defin, tbl_id, &bHasTable));
    /* A client schema lists every table; only the changed ones have package tables. A
     * changed table txid alone (a column taken into sync, say) changes no column both have. */
    if (!bHasTable) {
      QK_TRY(ctx, has_changes(ctx, pExists, tbl_id, &bChanges));
      *pbOutdated = bChanges;
      if (bChanges) goto handed_out;
      continue;
    }
    QK_TRY(ctx, package_has(ctx, pExists, TAV_PKG_ROWS_PREFIX, tbl_id, &bChanges));
    if (!bChanges) continue;
    QK_TRY(ctx, QK_vhash__free(ctx, pColumns));
    pColumns = NULL;
    QK_TRY(ctx, tav_pkg__get_table_columns(ctx, db, tbl_id, &pColumns));
    QK_TRY(ctx, QK_string__clear(ctx, pList));
    QK_TRY(ctx, build_select_list(ctx, defin, client_schema, tbl_id, pColumns, pList, &bSame));
    if (bSame) continue;
    if (QK_string__length_in_bytes(pList) == 0) {
      *pbOutdated = 1;
      goto handed_out;
    }
    QK_TRY(ctx, QK_vhash__update__string(ctx, pPlan, tbl_id, QK_string__sz(pList)));
  }
handed_out:
  *ppPlan = pPlan;
  pPlan = NULL;
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pPlan));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pColumns));
  QK_RELEASE(ctx, QK_string__free(ctx, pList));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pExists));
}

void tav_push__apply_schema_changes(QK_context *ctx, sqlite3 *db, const QK_vhash *pPlan) {
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, pPlan);
  QK_TRY(ctx, QK_vhash__count(ctx, pPlan, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *tbl_id = NULL, *pszList = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__sz(ctx, pPlan, i, &tbl_id, &pszList));
    QK_TRY(ctx, rebuild_rows_table(ctx, db, tbl_id, pszList));
  }
done:;
}

void tav_push__resolve_schema_changes(QK_context *ctx, sqlite3 *db, tav_defin *defin, QK_vhash *client_schema,
                                      int *pbOutdated) {
  QK_vhash *pPlan = NULL;
  QK_TRY(ctx, tav_push__plan_schema_changes(ctx, db, defin, client_schema, &pPlan, pbOutdated));
  if (!*pbOutdated) QK_TRY(ctx, tav_push__apply_schema_changes(ctx, db, pPlan));
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pPlan));
}

/* ---- Applying ---- */

void tav_push__import_audit_rows(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, sqlite3 *db,
                              QK_int64 txid) {
  sqlite3_stmt *pStmt = NULL;
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", SET_AUDIT_TXID_SQL));
  QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 1, txid));
  QK_TRY(ctx, QK_sqlite__step_expect(ctx, pStmt, SQLITE_DONE));
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_TRY(ctx, ops->import_audit(ctx, h, db));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
}

void tav_push__apply_package(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, tav_defin *defin,
                             tav_filter *filter, const QK_uint8 *rstamp, sqlite3 *db, QK_int64 fid,
                             int *pbRejected, int *pbPurged, int *pbWriteBlockViolated, QK_int64 *pTxid) {
  sqlite3_stmt *pExists = NULL;
  QK_int64 txid = 0;
  int bAudit = 0, bWriteBlocking = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, rstamp);
  QK_ARG_NOT_NULL(ctx, pbRejected);
  QK_ARG_NOT_NULL(ctx, pbPurged);
  QK_ARG_NOT_NULL(ctx, pbWriteBlockViolated);
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pExists, "%s", TAV_PKG_TABLE_EXISTS_SQL));
  QK_TRY(ctx, tav_conflict__resolve_package(ctx, ops, h, defin, db, pbRejected, pbPurged));
  if (*pbRejected || *pbPurged) goto done;
  QK_TRY(ctx, ops->import_push(ctx, h, defin, filter, rstamp, db, fid, &txid));
  if (filter != NULL) QK_TRY(ctx, tav_filter__has_write_blocking(ctx, filter, &bWriteBlocking));
  if (bWriteBlocking) {
    QK_TRY(ctx, tav_export__write_block_violated(ctx, ops, h, filter, txid, pbWriteBlockViolated));
    if (*pbWriteBlockViolated) goto done;
  }
  QK_TRY(ctx, tav_pkg__table_exists(ctx, pExists, "p$", "audit", &bAudit));
  if (bAudit) QK_TRY(ctx, tav_push__import_audit_rows(ctx, ops, h, db, txid));
  if (pTxid != NULL) *pTxid = txid;
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pExists));
}
