/* Identity-key mapping of a pushed package. */
#include "server/tav_handle_conflicts_identity.h"

#include "common/tav_parse_defin_fk.h"
#include "common/tav_parse_defin_query.h"
#include "common/tav_sql_quote.h"
#include "qk/qk_string.h"
#include "qk/qk_vhash.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_handle_conflicts.h"

static const char HAS_CLIENT_MAP_SQL[] =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name='p$ipk')";
static const char HAS_ROWS_SQL[] = "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name = 'p$u$%s')";
static const char HAS_MAP_SQL[] = "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name = 'p$ipk$%s')";
// Each identity table gets one map from the naked integer key to its decorated text; DECORATE_SQL
// reads the map of the table a column refers to, not of the column's own table.
static const char CREATE_MAP_SQL[] = "CREATE TABLE \"p$ipk$%s\" (z$$naked INTEGER PRIMARY KEY, z$$decorated TEXT)";
/* Column names go in quoted by quoted_column; table ids are digits. */
static const char UNDECORATE_CLIENT_SQL[] =
    "UPDATE \"p$u$%s\" SET %s = CAST(SUBSTR(%s,3) AS INTEGER) WHERE SUBSTR(%s,1,2) = 'C:';";
// For every version other than 6, this tells whether the package carries the client's own identity
// map p$ipk, which then becomes the lookup source in place of the package rows.
static const char SOURCE_CLIENT_MAP_SQL[] = "SELECT rid, ipk FROM p$ipk WHERE tbl = '%s' ORDER BY ipk ASC";
static const char SOURCE_ROWS_SQL[] = "SELECT z_rid, %s FROM \"p$u$%s\" ORDER BY %s ASC";
// An empty two-column result keeps the lookup call the same when there is neither a client map nor
// a row table.
static const char SOURCE_NONE_SQL[] = "SELECT NULL, NULL WHERE 0";
// Version 6 reads only integer values, so values that are already text stay out of the map.
static const char SOURCE_GEN_ROWS_SQL[] =
    "SELECT z_rid, %s FROM \"p$u$%s\" WHERE typeof(%s) = 'integer' ORDER BY %s ASC";
static const char INSERT_MAP_SQL[] = "INSERT OR REPLACE INTO \"p$ipk$%s\" (z$$naked, z$$decorated) VALUES (?, ?)";
// The mapped text wins. Otherwise an unmapped integer gets the 'S:' prefix (7 becomes 'S:7') and a
// text value is left as it is.
static const char DECORATE_SQL[] =
    "UPDATE \"p$u$%s\" SET %s = COALESCE(\n"
    "  (SELECT ipk.z$$decorated FROM \"p$ipk$%s\" AS ipk WHERE (ipk.z$$naked = \"p$u$%s\".%s)),\n"
    "  CASE WHEN typeof(\"p$u$%s\".%s) = 'integer' THEN ('S:' || \"p$u$%s\".%s) ELSE \"p$u$%s\".%s END\n"
    ");";

/* The column's name quoted for SQLite, as a new string. */
static void quoted_column(QK_context *ctx, tav_defin *defin, const char *tbl_id, const char *col_id,
                          QK_string **ppQuoted) {
  const char *col = NULL;
  QK_TRY(ctx, tav_defin__get_column_name(ctx, defin, tbl_id, col_id, &col));
  // The caller owns the new string and must free it.
  QK_TRY(ctx, QK_string__alloc(ctx, ppQuoted));
  QK_TRY(ctx, tav_sql__append_quoted_name(ctx, *ppQuoted, col));
done:;
}

/* Fills the identity table's map: client value -> decorated text. */
static void map_identity_table(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, tav_defin *defin,
                               QK_int64 fid, sqlite3 *db, int pv, int bClientMap, const char *tbl_id) {
  const char *col_id = NULL, *col = NULL;
  QK_string *pCol = NULL;
  sqlite3_stmt *pSource = NULL;
  sqlite3_stmt *pInsert = NULL;
  int bRows = 0, bMapExists = 0;
  QK_TRY(ctx, tav_defin__get_rowid_column(ctx, defin, tbl_id, &col_id));
  // A table without a rowid column has no identity key, so it gets no map and no lookup.
  if (col_id == NULL) goto done;
  QK_TRY(ctx, quoted_column(ctx, defin, tbl_id, col_id, &pCol));
  col = QK_string__sz(pCol);
  QK_TRY(ctx, QK_sqlite__one_bool(ctx, db, &bRows, HAS_ROWS_SQL, tbl_id));
  QK_TRY(ctx, QK_sqlite__one_bool(ctx, db, &bMapExists, HAS_MAP_SQL, tbl_id));
  // A missing map is created empty. An existing one means the rows may already carry decorations,
  // so each 'C:<n>' value is turned back into the integer n ('C:42' becomes 42) before the lookup
  // reads them.
  if (!bMapExists)
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, CREATE_MAP_SQL, tbl_id));
  else if (bRows)
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, UNDECORATE_CLIENT_SQL, tbl_id, col, col, col));

  // Version 6 takes its source only from the package rows, and a table without rows gets no lookup
  // at all.
  if (pv == 6) {
    if (!bRows) goto done;
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pSource, SOURCE_GEN_ROWS_SQL, col, tbl_id, col, col));
  } else if (bClientMap) {
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pSource, SOURCE_CLIENT_MAP_SQL, tbl_id));
  } else if (bRows) {
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pSource, SOURCE_ROWS_SQL, col, tbl_id, col));
  } else {
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pSource, "%s", SOURCE_NONE_SQL));
  }
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pInsert, INSERT_MAP_SQL, tbl_id));
  // The fid is passed only when the source is the package rows. With the client map, and so always
  // under version 6 where bClientMap stays 1, 0 is passed instead.
  QK_TRY(ctx, ops->lookup_identity_pk(ctx, h, defin, bClientMap ? 0 : fid, tbl_id, pSource, pInsert));
done:
  // Both statements and the column string are released on every path, including errors.
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pSource));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pInsert));
  QK_RELEASE(ctx, QK_string__free(ctx, pCol));
}

/* Rewrites the table's identity columns and the columns referring to one. */
static void decorate_table(QK_context *ctx, tav_defin *defin, sqlite3 *db, const char *tbl_id, int bSecondPass) {
  QK_vhash *pPkgColumns = NULL;
  QK_string *pCol = NULL;
  QK_uint32 count = 0;
  QK_TRY(ctx, tav_pkg__get_table_columns(ctx, db, tbl_id, &pPkgColumns));
  QK_TRY(ctx, tav_defin__count_columns(ctx, defin, tbl_id, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *col_id = NULL;
    const char *col = NULL, *quoted = NULL;
    const char *identity_tbl = NULL;
    int bHas = 0;
    QK_TRY(ctx, tav_defin__get_column_id_at(ctx, defin, tbl_id, (int)i, &col_id));
    // Only columns that resolve to an identity table are rewritten: the identity column itself or
    // one that refers to it.
    QK_TRY(ctx, tav_defin__resolve_identity_column(ctx, defin, tbl_id, col_id, &identity_tbl, NULL));
    if (identity_tbl == NULL) continue;
    QK_TRY(ctx, tav_defin__get_column_name(ctx, defin, tbl_id, col_id, &col));
    QK_TRY(ctx, QK_vhash__has(ctx, pPkgColumns, col, &bHas));
    // The defin may name columns the package's row table lacks; those are skipped.
    if (!bHas) continue;
    // The previous column's string is freed before the next one is built, and the pointer is reset
    // so the cleanup at done does not free it again.
    QK_RELEASE(ctx, QK_string__free(ctx, pCol));
    pCol = NULL;
    QK_TRY(ctx, quoted_column(ctx, defin, tbl_id, col_id, &pCol));
    quoted = QK_string__sz(pCol);
    // On the second pass (the caller gave no pbRefused), 'C:' values are first turned back into
    // integers, so DECORATE_SQL maps them again.
    if (bSecondPass)
      QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, UNDECORATE_CLIENT_SQL, tbl_id, quoted, quoted, quoted));
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, DECORATE_SQL, tbl_id, quoted, identity_tbl, tbl_id, quoted, tbl_id,
                                       quoted, tbl_id, quoted, tbl_id, quoted));
  }
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pPkgColumns));
  QK_RELEASE(ctx, QK_string__free(ctx, pCol));
}

void tav_push__map_identity_keys(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, tav_defin *defin,
                                 QK_int64 fid, sqlite3 *db, int pv, int *pbRefused) {
  QK_uint32 count = 0;
  int bClientMap = 1;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, defin);
  QK_ARG_NOT_NULL(ctx, db);
  // Version 6 skips the client-map check, so bClientMap keeps its initial 1.
  if (pv != 6) {
    QK_TRY(ctx, QK_sqlite__one_bool(ctx, db, &bClientMap, "%s", HAS_CLIENT_MAP_SQL));
    // Refusal happens only when the caller asks for it and the rule's action is 6. The package is
    // left untouched then.
    if (!bClientMap && pbRefused != NULL) {
      int action = 0;
      QK_TRY(ctx, ops->get_dbfile_rule(ctx, h, TAV_DBFILE_SITUATION_NO_IDENTITY_MAP, &action, NULL));
      if (action == 6) {
        *pbRefused = 1;
        goto done;
      }
    }
  }
  QK_TRY(ctx, tav_defin__count_tables(ctx, defin, &count));
  // Every map is filled before any table is decorated, because a referring column in one table
  // reads the map of another.
  for (QK_uint32 i = 0; i < count; i++) {
    const char *tbl_id = NULL;
    QK_TRY(ctx, tav_defin__get_table_id_at(ctx, defin, (int)i, &tbl_id));
    QK_TRY(ctx, map_identity_table(ctx, ops, h, defin, fid, db, pv, bClientMap, tbl_id));
  }
  for (QK_uint32 i = 0; i < count; i++) {
    const char *tbl_id = NULL;
    int bRows = 0;
    QK_TRY(ctx, tav_defin__get_table_id_at(ctx, defin, (int)i, &tbl_id));
    QK_TRY(ctx, QK_sqlite__one_bool(ctx, db, &bRows, HAS_ROWS_SQL, tbl_id));
    // Only tables with a row table are decorated. A NULL pbRefused marks the second pass.
    if (bRows) QK_TRY(ctx, decorate_table(ctx, defin, db, tbl_id, pbRefused == NULL));
  }
done:;
}
