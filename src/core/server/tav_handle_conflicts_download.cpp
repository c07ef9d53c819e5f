/* Download packages of the transaction-id scheme, the per-table export state both schemes
 * share, and the package statements the builders prepare for the store. */
#include "server/tav_handle_conflicts_download.h"

#include <stdio.h>
#include <string.h>

#include "common/tav_parse_defin_fk.h"
#include "common/tav_parse_defin_query.h"
#include "common/tav_sql_quote.h"
#include "common/tav_utils.h"
#include "qk/qk_hex.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qksqlite/qk_sqlite.h"

/* ---- Helpers ---- */

static int rstamp_is_zero(const QK_uint8 *rstamp) { return rstamp == NULL || QK_guid__is_zero(rstamp); }

// Allocates the status hash only on first need, so several steps can add keys to one status. Any
// non-NULL status later makes both package builders return before building a data package.
static void ensure_status(QK_context *ctx, QK_vhash **ppStatus) {
  if (*ppStatus == NULL) QK_TRY(ctx, QK_vhash__alloc(ctx, ppStatus));
done:;
}

/* Whether the client sent a filter base that names anything: a package that answers it must
 * carry the base the client holds now, even an empty one, or the client keeps set digests of
 * rows it no longer holds as a filter had them. */
static void holds_filter_base(QK_context *ctx, const QK_vhash *filter_base, int *pbHolds) {
  // The count stays 0 when no base was sent, so a NULL base and an empty one both give false.
  QK_uint32 count = 0;
  *pbHolds = 0;
  if (filter_base != NULL) QK_TRY(ctx, QK_vhash__count(ctx, filter_base, &count));
  *pbHolds = count > 0;
done:;
}

// The new filter base is allocated on its first key only. A pull that records no digest and no
// time of sync leaves it NULL, and write_filter_base then writes nothing.
static void set_filter_hash(QK_context *ctx, QK_vhash **ppBase, const char *key, const char *hash) {
  if (*ppBase == NULL) QK_TRY(ctx, QK_vhash__alloc(ctx, ppBase));
  QK_TRY(ctx, QK_vhash__update__string(ctx, *ppBase, key, hash));
done:;
}

// The flag is cleared before the lookup, so callers read 0 for any key the state does not answer
// with a value.
static void state_flag(QK_context *ctx, const QK_vhash *state, const char *key, int *pbValue) {
  *pbValue = 0;
  QK_TRY(ctx, QK_vhash__check__bool(ctx, state, key, pbValue));
done:;
}

// A state without a "needs-column-dump" entry gives 0. tav_export__find_column_dumps makes that
// entry only when tav_export__table_state calls it, so many states lack it.
static void dump_count(QK_context *ctx, const QK_vhash *state, QK_uint32 *pCount) {
  QK_vhash *pDump = NULL;
  *pCount = 0;
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, state, "needs-column-dump", &pDump));
  if (pDump != NULL) QK_TRY(ctx, QK_vhash__count(ctx, pDump, pCount));
done:;
}

// Every statement run here must finish without yielding a row; a statement that returns a row
// fails through the expectation of SQLITE_DONE.
static void run_statement(QK_context *ctx, sqlite3_stmt *stmt) {
  QK_TRY(ctx, QK_sqlite__step_expect(ctx, stmt, SQLITE_DONE));
done:;
}

/* One "column-dump: <name>" marker row; the name is bound, never part of the statement. */
static void add_column_dump_marker(QK_context *ctx, sqlite3 *db, const char *marker_sql, const char *tbl_id,
                                   const char *pszName) {
  // A fresh statement is prepared for each marker, with tbl_id printed into the table name. The
  // txid form puts the marker in rid with txid -1; the generation form puts it in z_rid with both
  // generations -1.
  QK_string *pMarker = NULL;
  sqlite3_stmt *pStmt = NULL;
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pMarker, "column-dump: %s", pszName));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, marker_sql, tbl_id));
  QK_TRY(ctx, QK_sqlite__bind_text(ctx, pStmt, 1, QK_string__sz(pMarker)));
  QK_TRY(ctx, run_statement(ctx, pStmt));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_string__free(ctx, pMarker));
}

/* "column-dump: <name>" markers, then the dumped values keyed by the key columns. */
static void column_dump(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, sqlite3 *db,
                             tav_defin *defin, const char *tbl_id, tav_export_state *state, tav_export_range *range,
                             const char *marker_sql) {
  // Builds two parallel lists that both start with the table's key columns: the quoted target
  // names and the select expressions over "rec". It then appends each dumped column in the dump
  // hash's own order. The insert from tav_export__build_dump_insert walks the same order, so
  // ops->export_column_dump can fill the placeholders position by position.
  QK_vhash *pDump = NULL;
  QK_string *pTargets = NULL, *pSelect = NULL, *pColumn = NULL, *pInsert = NULL;
  sqlite3_stmt *pStmt = NULL;
  QK_uint32 count = 0;
  // A get rather than a check: both callers reach this only after dump_count found entries, so the
  // hash exists.
  QK_TRY(ctx, QK_vhash__get__vhash(ctx, state, "needs-column-dump", &pDump));
  QK_TRY(ctx, QK_vhash__count(ctx, pDump, &count));
  QK_TRY(ctx, tav_defin__quoted_key_column_names(ctx, defin, tbl_id, &pTargets));
  QK_TRY(ctx, tav_defin__tsql_select_key_columns(ctx, defin, tbl_id, "rec", &pSelect));
  // Each dumped column writes its marker row before any dumped values are inserted, so the markers
  // precede the data in the delta table.
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszName = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__sz(ctx, pDump, i, NULL, &pszName));
    QK_TRY(ctx, add_column_dump_marker(ctx, db, marker_sql, tbl_id, pszName));
    QK_TRY(ctx, QK_string__append__sz(ctx, pTargets, ", "));
    QK_TRY(ctx, tav_sql__append_quoted_name(ctx, pTargets, pszName));
    QK_TRY(ctx, tav_defin__tsql_select_column(ctx, defin, tbl_id, pszName, "rec", &pColumn));
    QK_TRY(ctx, QK_string__append__format(ctx, pSelect, ", %s", QK_string__sz(pColumn)));
    // The column expression is freed and cleared on every pass, so the cleanup at done frees only
    // one left over by a failed pass.
    QK_RELEASE(ctx, QK_string__free(ctx, pColumn));
    pColumn = NULL;
  }
  // The insert names the key columns and then the dumped columns in the dump hash's order. It
  // therefore has exactly as many placeholders as pSelect has expressions.
  QK_TRY(ctx, tav_export__build_dump_insert(ctx, defin, tbl_id, pDump, &pInsert));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", QK_string__sz(pInsert)));
  QK_TRY(ctx, ops->export_column_dump(ctx, h, defin, state, tbl_id, range, QK_string__sz(pTargets),
                                      QK_string__sz(pSelect), pStmt));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_string__free(ctx, pTargets));
  QK_RELEASE(ctx, QK_string__free(ctx, pSelect));
  QK_RELEASE(ctx, QK_string__free(ctx, pColumn));
  QK_RELEASE(ctx, QK_string__free(ctx, pInsert));
}

/* Names the table a failed export worked on in the pending error's message. */
static void add_table_context(QK_context *ctx, tav_defin *defin, const char *tbl_id, const char *verb) {
  // Returns at once when no error is pending or no table is known. Callers can therefore run it at
  // every done label, on success as well as on failure.
  const char *pszName = NULL;
  if (!QK_context__has_error(ctx) || tbl_id == NULL) return;
  // The name lookup runs in its own context level, kept apart from the pending error it annotates.
  // pszName stays NULL when the lookup yields nothing.
  QK_context__push_level(ctx);
  tav_defin__get_table_name(ctx, defin, tbl_id, &pszName);
  QK_context__pop_level(ctx);
  tav_err__add_context(ctx, tbl_id, verb, pszName);
}

/* Compact JSON of a document into a new string. */
static void to_json(QK_context *ctx, const QK_vhash *pvh, QK_string **ppJson) {
  // Ownership passes to *ppJson only on success. On failure the partial string is freed and
  // *ppJson is left as it was.
  QK_string *pJson = NULL;
  QK_TRY(ctx, QK_string__alloc(ctx, &pJson));
  QK_TRY(ctx, QK_vhash__to_json(ctx, pvh, pJson));
  *ppJson = pJson;
  pJson = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
}

/* Commits a finished package and closes its connection; the file stays for the caller. */
static void finish_package(QK_context *ctx, tav_pkg *pkg) {
  // Commits before closing, so the package's writes are in the file when the connection goes away.
  QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, "COMMIT TRANSACTION"));
  QK_TRY(ctx, QK_sqlite__close(ctx, &pkg->db));
done:;
}

/* ---- Range test, statements, schema ---- */

void tav_export__txid_in_range(QK_context *ctx, QK_int64 txid, QK_int64 first, QK_int64 last, const QK_varray *txids,
                               int *pbInRange) {
  // Three outcomes. A txid above last throws busy-retry, because history moved on during the
  // export. A txid from first through last is in range. A lower txid is in range only when it
  // appears among the listed txids. Example with first 11, last 20 and txids [7, 9]: 15 is in, 9
  // is in, 8 is out, and 25 throws.
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, pbInRange);
  *pbInRange = 0;
  // The upper bound is tested before the lower one, so a txid past last throws even when the
  // listed txids hold it.
  if (txid > last) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "schema change during package export");
  if (txid >= first) {
    *pbInRange = 1;
    goto done;
  }
  // With no listed txids the count stays 0 and any txid below first is out of range.
  if (txids != NULL) QK_TRY(ctx, QK_varray__count(ctx, txids, &count));
  for (QK_uint32 i = 0; i < count && !*pbInRange; i++) {
    QK_int64 t = 0;
    QK_TRY(ctx, QK_varray__get__int64(ctx, txids, i, &t));
    *pbInRange = t == txid;
  }
done:;
}

// Package version 4 and later keeps the schema JSON in p$tx under txid -1. Earlier versions use a
// separate p$s table keyed by the schema's txid.
static const char s_schema_row_sql[] = "INSERT INTO p$tx (txid, scheme) VALUES (-1,?)";
static const char s_schema_table_row_sql[] = "INSERT INTO p$s (txid,json) VALUES (?,?)";

// Serialises the definition once, then either binds it into the p$tx row or creates p$s and binds
// the schema txid with it.
void tav_export__write_schema(QK_context *ctx, sqlite3 *db, int pv, QK_int64 schema_txid, tav_defin *defin) {
  QK_string *pJson = NULL;
  sqlite3_stmt *pStmt = NULL;
  QK_ARG_NOT_NULL(ctx, db);
  QK_TRY(ctx, tav_defin__to_json(ctx, defin, &pJson));
  if (pv >= 4) {
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", s_schema_row_sql));
    QK_TRY(ctx, QK_sqlite__bind_text(ctx, pStmt, 1, QK_string__sz(pJson)));
  } else {
    // Only packages before version 4 need the p$s table, so it is created here rather than with
    // the package.
    QK_TRY(ctx, QK_sqlite__exec(ctx, db, TAV_PKG_SCHEMA_TABLE_SQL));
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", s_schema_table_row_sql));
    QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 1, schema_txid));
    QK_TRY(ctx, QK_sqlite__bind_text(ctx, pStmt, 2, QK_string__sz(pJson)));
  }
  QK_TRY(ctx, run_statement(ctx, pStmt));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
}

// Builds the insert for a table's p$u$ rows. Example, table "7" with columns a and b: before
// version 6 it gives INSERT INTO "p$u$7" (z_rid,z_txid,a,b) VALUES (?,?,?,?), with the names
// quoted. Version 6 names z_gen_del,z_gen_add instead of z_txid and has five placeholders.
void tav_export__build_row_insert(QK_context *ctx, int pv, tav_defin *defin, const char *tbl_id, QK_string **ppSql) {
  QK_string *pNames = NULL, *pSql = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, ppSql);
  *ppSql = NULL;
  QK_TRY(ctx, tav_defin__quoted_column_names(ctx, defin, tbl_id, &pNames));
  QK_TRY(ctx, tav_defin__count_columns(ctx, defin, tbl_id, &count));
  // tbl_id is printed straight into the table name, and the column names come pre-quoted from the
  // definition.
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pSql, "INSERT INTO \"p$u$%s\" (z_rid,%s,%s) VALUES (?,%s", tbl_id,
                                       pv < 6 ? "z_txid" : "z_gen_del,z_gen_add", QK_string__sz(pNames),
                                       pv < 6 ? "?" : "?,?"));
  // One placeholder per column, counted from the same definition that produced the name list, so
  // names and placeholders match.
  for (QK_uint32 i = 0; i < count; i++) QK_TRY(ctx, QK_string__append__sz(ctx, pSql, ",?"));
  QK_TRY(ctx, QK_string__append__sz(ctx, pSql, ")"));
  *ppSql = pSql;
  pSql = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pNames));
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

// Builds the insert for dumped values, which carry only key and dumped columns and no z_ columns.
// Example: key column id with the dump {c3: "x"} gives INSERT INTO "p$u$7" (id, x) VALUES (?,?),
// with the names quoted. The dumped names are the hash's values, not its keys.
void tav_export__build_dump_insert(QK_context *ctx, tav_defin *defin, const char *tbl_id, const QK_vhash *dump,
                                   QK_string **ppSql) {
  QK_string *pNames = NULL, *pSql = NULL;
  QK_uint32 keys = 0, dumped = 0;
  QK_ARG_NOT_NULL(ctx, dump);
  QK_ARG_NOT_NULL(ctx, ppSql);
  *ppSql = NULL;
  QK_TRY(ctx, tav_defin__quoted_key_column_names(ctx, defin, tbl_id, &pNames));
  QK_TRY(ctx, tav_defin__count_key_columns(ctx, defin, tbl_id, &keys));
  QK_TRY(ctx, QK_vhash__count(ctx, dump, &dumped));
  for (QK_uint32 i = 0; i < dumped; i++) {
    const char *pszName = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__sz(ctx, dump, i, NULL, &pszName));
    QK_TRY(ctx, QK_string__append__sz(ctx, pNames, ", "));
    QK_TRY(ctx, tav_sql__append_quoted_name(ctx, pNames, pszName));
  }
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pSql, "INSERT INTO \"p$u$%s\" (%s) VALUES (", tbl_id,
                                       QK_string__sz(pNames)));
  // The first placeholder has no leading comma, so the list is correct even for a single column.
  for (QK_uint32 i = 0; i < keys + dumped; i++) QK_TRY(ctx, QK_string__append__sz(ctx, pSql, i ? ",?" : "?"));
  QK_TRY(ctx, QK_string__append__sz(ctx, pSql, ")"));
  *ppSql = pSql;
  pSql = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pNames));
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

/* ---- Per-table export state ---- */

void tav_export__find_column_dumps(QK_context *ctx, int schema_changed, const tav_export_range *range,
                                   const char *tbl_id, tav_defin *defin, tav_filter *prev_filter,
                                   tav_export_state *state) {
  // Decides, column by column, which columns the client needs in full. A column qualifies when the
  // previous filter excluded it, or, after a schema change, when the column's dump txid or
  // generation falls inside the export range. The result maps each such column id to its column
  // name.
  QK_vhash *pDump = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, range);
  QK_ARG_NOT_NULL(ctx, state);
  // The dump entry exists after this call even when no column qualifies, so dump_count then reads
  // 0.
  QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, state, "needs-column-dump", &pDump));
  QK_TRY(ctx, tav_defin__count_columns(ctx, defin, tbl_id, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *pszCol = NULL, *pszName = NULL, *pszDefval = NULL;
    int bDump = 0;
    QK_TRY(ctx, tav_defin__get_column_id_at(ctx, defin, tbl_id, (int)i, &pszCol));
    // Only the exclusion flag is used here; the excluded column's default value is fetched but not
    // read.
    if (prev_filter != NULL)
      QK_TRY(ctx, tav_filter__get_column_exclusion(ctx, prev_filter, tbl_id, pszCol, &bDump, &pszDefval));
    if (!bDump && schema_changed) {
      // A BY_TXID range bounds txids by last. The mixed spec keeps a generation in last, so its
      // txid bound is last_txid. A dump txid past that bound throws busy-retry inside
      // tav_export__txid_in_range.
      if (range->spec_type != BY_GENERATION) {
        QK_int64 dumpTxid = 0;
        QK_TRY(ctx, tav_defin__get_col_dump_txid(ctx, defin, tbl_id, pszCol, &dumpTxid));
        QK_TRY(ctx, tav_export__txid_in_range(ctx, dumpTxid, range->first,
                                              range->spec_type == BY_TXID ? range->last : range->last_txid,
                                              range->txids, &bDump));
      } else {
        // The generation form has no listed txids: a dump generation from first through last
        // qualifies, and a later one throws busy-retry.
        QK_int64 dumpGen = 0;
        QK_TRY(ctx, tav_defin__get_col_dump_gen(ctx, defin, tbl_id, pszCol, &dumpGen));
        if (dumpGen > range->last) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "this should probably never happen");
        bDump = dumpGen >= range->first;
      }
    }
    if (!bDump) continue;
    QK_TRY(ctx, tav_defin__get_column_name(ctx, defin, tbl_id, pszCol, &pszName));
    // An update keyed by column id, so a column that qualifies for both reasons is listed once.
    QK_TRY(ctx, QK_vhash__update__string(ctx, pDump, pszCol, pszName));
  }
done:;
}

/* Whether the table's foreign-key list changed inside the range, hiding history the client's
 * filtered baseline depends on. */
static void fk_list_changed_in_range(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h,
                                     const tav_export_range *range, const char *tbl_id, int *pbChanged) {
  QK_int64 txid = 0, generation = 0;
  *pbChanged = 0;
  // The backend gives the foreign-key list's last change as both a txid and a generation; the
  // range's spec type decides which one is compared.
  QK_TRY(ctx, ops->get_fk_constraint_list_txid(ctx, h, tbl_id, &txid, &generation));
  if (range->spec_type == BY_GENERATION) {
    // A generation below 1, or one beyond the range, throws busy-retry rather than answering.
    if (generation < 1 || generation > range->last)
      QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "schema change came in that obscured relevant history");
    *pbChanged = generation >= range->first;
  } else {
    // The same choice of txid bound as in tav_export__find_column_dumps: last for BY_TXID,
    // last_txid for the mixed spec.
    QK_TRY(ctx, tav_export__txid_in_range(ctx, txid, range->first,
                                          range->spec_type == BY_TXID ? range->last : range->last_txid, range->txids,
                                          pbChanged));
  }
done:;
}

/* Takes the table's foreign keys into the state: self references apart, keys to parents that
 * are filtered in any way, whose filtering (and fresh rows) carry over to this table. */
static void take_parent_filtering(QK_context *ctx, tav_defin *defin, const char *tbl_id, QK_vhash *states,
                                  tav_export_state *state, int *pbFilteredNow, int *pbFilteredPrev, int *pbRefilter) {
  // Reads parent states from states, which the callers fill in foreign-key order, so a parent is
  // normally handled before its children. Each parent's flags are OR-ed into the caller's, so one
  // filtered parent is enough to mark the child.
  QK_varray *pFks = NULL, *pTarget = NULL;
  QK_uint32 count = 0;
  QK_TRY(ctx, tav_defin__list_fk_actions(ctx, defin, tbl_id, NULL, 0, &pFks, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    QK_vhash *pFk = NULL, *pParent = NULL;
    const char *pszParent = NULL;
    int bFlag = 0;
    QK_TRY(ctx, QK_varray__get__vhash(ctx, pFks, i, &pFk));
    QK_TRY(ctx, QK_vhash__get__sz(ctx, pFk, "tbl", &pszParent));
    // A self reference is kept apart under "same-table-ref-constraints"; its filtering is this
    // table's own.
    if (strcmp(pszParent, tbl_id) == 0) {
      QK_TRY(ctx, QK_vhash__ensure__varray(ctx, state, "same-table-ref-constraints", &pTarget));
      QK_TRY(ctx, QK_varray__appendcopy__vhash(ctx, pTarget, pFk, NULL));
      continue;
    }
    // A parent with no state yet contributes nothing.
    QK_TRY(ctx, QK_vhash__check__vhash(ctx, states, pszParent, &pParent));
    if (pParent == NULL) continue;
    // A parent that is neither filtered now nor was before passes on no filtering.
    QK_TRY(ctx, state_flag(ctx, pParent, "unfiltered", &bFlag));
    if (bFlag) continue;
    QK_TRY(ctx, QK_vhash__ensure__varray(ctx, state, "filtered-parents", &pTarget));
    QK_TRY(ctx, QK_varray__appendcopy__vhash(ctx, pTarget, pFk, NULL));
    QK_TRY(ctx, state_flag(ctx, pParent, "filtered-now", &bFlag));
    *pbFilteredNow |= bFlag;
    QK_TRY(ctx, state_flag(ctx, pParent, "filtered-previously", &bFlag));
    *pbFilteredPrev |= bFlag;
    // A parent that put deltas into this package forces the child to be refiltered, because rows
    // the child references may have entered or left the parent's filter.
    QK_TRY(ctx, state_flag(ctx, pParent, "had-export-deltas", &bFlag));
    *pbRefilter |= bFlag;
  }
done:
  QK_RELEASE(ctx, QK_varray__free(ctx, pFks));
}

// Builds a table's export state in states and returns it. The state records the current and
// previous filter clauses, column dumps and parent filtering. It then derives these flags:
// unfiltered, filtered-now, filtered-previously, assume-stable-baseline and needs-refiltered. The
// table builders and the store read those flags afterwards.
void tav_export__table_state(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, tav_defin *defin, int pv,
                             int write_blocking_only, tav_filter *filter, const char *time_of_sync,
                             tav_filter *prev_filter, const char *prev_time_of_sync, int schema_changed,
                             const tav_export_range *range, const char *tbl_id, const char *prev_set_hash,
                             QK_vhash *states, tav_export_state **ppState) {
  tav_export_state *pState = NULL;
  char *pszRaw = NULL, *pszWhere = NULL, *pszRawPrev = NULL, *pszWherePrev = NULL;
  int bFilteredNow = 0, bFilteredPrev = 0, bRefilter = 0, bAssumeStable = 0, bPrevUnknown = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, range);
  QK_ARG_NOT_NULL(ctx, tbl_id);
  QK_ARG_NOT_NULL(ctx, states);
  QK_ARG_NOT_NULL(ctx, ppState);
  *ppState = NULL;
  // The state lives in states under tbl_id, where later tables find it as a parent. *ppState
  // points into that hash and is owned by it, not by the caller.
  QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, states, tbl_id, &pState));
  // A range that starts at 1 re-sends the whole table, so nothing needs a column dump. Filters are
  // compared as pointers. The previous filter is passed on only when it differs, so an unchanged
  // filter adds no exclusion-based dumps.
  if (range->first > 1 && (prev_filter != filter || schema_changed))
    QK_TRY(ctx, tav_export__find_column_dumps(ctx, schema_changed, range, tbl_id, defin,
                                              prev_filter != filter ? prev_filter : NULL, pState));
  // get_where gives both the raw clause and its expanded form. Only the expanded form is stored,
  // and only its presence marks the table as filtered now.
  if (filter != NULL)
    QK_TRY(ctx, tav_filter__get_where(ctx, filter, write_blocking_only, tbl_id, time_of_sync, &pszRaw, &pszWhere));
  if (pszWhere != NULL) {
    QK_TRY(ctx, QK_vhash__update__string(ctx, pState, "where", pszWhere));
    bFilteredNow = 1;
  }
  if (prev_filter != NULL)
    QK_TRY(ctx, tav_filter__get_where(ctx, prev_filter, write_blocking_only, tbl_id, prev_time_of_sync, &pszRawPrev,
                                      &pszWherePrev));
  /* A previous clause of the time of sync that the client's filter base does not hold (the
   * header is the client's to send) names no set: the client's one cannot be rebuilt, and the
   * table is sent again whole, as when the previous clause no longer fits the schema. */
  bPrevUnknown = prev_time_of_sync == NULL && pszRawPrev != NULL &&
                 strstr(pszRawPrev, TAV_FILTER_MACRO_TIME_OF_SYNC) != NULL;
  if (bPrevUnknown) QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "prev-where-invalid", 1));
  // A previous clause counts as previous filtering even when it is not stored because its time of
  // sync is unknown.
  if (pszWherePrev != NULL) {
    if (!bPrevUnknown) QK_TRY(ctx, QK_vhash__update__string(ctx, pState, "where-prev", pszWherePrev));
    bFilteredPrev = 1;
  }
  // A set digest the client sent for this table also counts as previous filtering, with or without
  // a previous clause.
  if (prev_set_hash != NULL) bFilteredPrev = 1;
  // The expanded clauses differ when one is missing or their text differs. The flag is set only
  // when the raw clauses differ as well. Example: an unchanged raw clause whose time-of-sync
  // expansion moved differs only when expanded, and sets nothing.
  if ((pszWhere == NULL) != (pszWherePrev == NULL) ||
      (pszWhere != NULL && pszWherePrev != NULL && strcmp(pszWhere, pszWherePrev) != 0)) {
    if (pszRawPrev != NULL && (pszRaw == NULL || strcmp(pszRaw, pszRawPrev) != 0))
      QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "prev-where-maybe-invalid", 1));
  }
  QK_TRY(ctx, take_parent_filtering(ctx, defin, tbl_id, states, pState, &bFilteredNow, &bFilteredPrev, &bRefilter));
  // Refiltering is needed when the table is filtered now or had a previous clause, in addition to
  // any filtered parent with deltas.
  bRefilter |= pszWherePrev != NULL || bFilteredNow;
  // Protocol versions 1 to 3 always assume a stable baseline. Any other version does so only when
  // the table was never filtered before.
  bAssumeStable = (pv >= 1 && pv <= 3) || !bFilteredPrev;
  // The foreign-key list is checked only when it could change the outcome. That means the table is
  // not already refiltered against an unstable baseline, the export is incremental, the schema
  // changed, and a filter is involved. A change makes the table count as previously filtered and
  // refiltered, with no stable baseline.
  if (!(!bAssumeStable && bRefilter) && range->first > 1 && schema_changed &&
      (filter != NULL || prev_filter != NULL)) {
    int bChanged = 0;
    QK_TRY(ctx, fk_list_changed_in_range(ctx, ops, h, range, tbl_id, &bChanged));
    if (bChanged) {
      bAssumeStable = 0;
      bRefilter = 1;
      bFilteredPrev = 1;
    }
  }
  // "unfiltered" is the flag that child tables test in take_parent_filtering to skip this table as
  // a parent.
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "unfiltered", !bFilteredNow && !bFilteredPrev));
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "filtered-now", bFilteredNow));
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "filtered-previously", bFilteredPrev));
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "assume-stable-baseline", bAssumeStable));
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "needs-refiltered", bRefilter));
  *ppState = pState;
done:
  // The four clause strings from get_where are freed on every path; the state holds copies of
  // them.
  QK_free(ctx, pszRaw);
  QK_free(ctx, pszWhere);
  QK_free(ctx, pszRawPrev);
  QK_free(ctx, pszWherePrev);
}

/* ---- The transaction-id builder ---- */

static const char s_tx_rows_columns[] = "\"txid\",\"rstamp\",\"rebaseid\"";
// Marks the client's baseline row, exported again beside the new rows, as the last synchronised
// transaction.
static const char s_last_sync_sql[] = "UPDATE p$tx SET scheme='last_sync_txid' WHERE txid=?";
// A client with no baseline gets the server's first transaction stamp in a row whose txid is the
// text 'first'.
static const char s_first_row_sql[] = "INSERT INTO p$tx (txid,rstamp) VALUES('first',?)";
static const char s_baseline_text_sql[] =
    "UPDATE p$tx SET rstamp=(? || ',' || hex(?) || ',' || ? || ',' || ? || ',' || ?) WHERE txid=0";
// Used when a listing stopped at its limit: the count at the oldest listed txid goes into that
// row's rstamp column.
static const char s_count_in_rstamp_sql[] = "UPDATE p$tx SET rstamp = ? WHERE txid = ?";
// Used when a listing finished: the limit passed to the listing goes into the rebaseid of the
// maxTxid row.
static const char s_listing_complete_sql[] = "UPDATE p$tx SET rebaseid = ? WHERE txid = ?";
// Each txid the client reported missing gets a bare row.
static const char s_missing_row_sql[] = "INSERT INTO p$tx (txid) VALUES(?)";
static const char s_filter_base_sql[] = "UPDATE p$tx SET rebaseid=? WHERE txid=0";
static const char s_row_deltas_insert_sql[] =
    "INSERT INTO \"p$rd$%s\" (rid,txid_rec_add,txid_rec_del,txid) VALUES (?,?,?,?)";
static const char s_column_dump_marker_sql[] =
    "INSERT INTO \"p$rd$%s\" (rid,txid_rec_add,txid_rec_del,txid)\n    VALUES (?, NULL, NULL, -1)";
// The discard marker row for package versions 3 and later.
static const char s_filter_discard_marker_sql[] =
    "INSERT INTO \"p$rd$%s\" (rid,txid_rec_add,txid_rec_del,txid) VALUES ('filter-discard', NULL, NULL, -1)";
// Picks one row whose change has the smallest txid in the table's deltas.
static const char s_oldest_change_sql[] =
    "SELECT rid, txid FROM \"p$rd$%s\" WHERE txid = (SELECT min(txid) FROM \"p$rd$%s\") LIMIT 1";
static const char s_fake_delete_sql[] = "UPDATE \"p$rd$%s\" SET txid_rec_del=1 WHERE rid=?";
// The fake insert delta and row both sit at txid 1, under the oldest change's rid.
static const char s_fake_insert_delta_sql[] =
    "INSERT INTO \"p$rd$%s\" (rid,txid_rec_add,txid_rec_del,txid)  VALUES(?,1,NULL,1)";
static const char s_fake_insert_row_sql[] = "INSERT INTO \"p$u$%s\" (z_rid,z_txid)  VALUES(?,1)";
// Version 6 upgrade: row 0's rstamp becomes the upgrade marker, and p$gen is created to take the
// generations.
static const char s_upgrading_sql[] = "UPDATE p$tx SET rstamp='*UPGRADING*' WHERE txid=0";
static const char s_upgrade_gen_table_sql[] = "CREATE TABLE p$gen(generation INTEGER PRIMARY KEY, id INTEGER)";

/* One statement with one int64 (or two) bound, run to its end. */
static void run_int64s(QK_context *ctx, sqlite3 *db, const char *sql, int n, QK_int64 a, QK_int64 b) {
  sqlite3_stmt *pStmt = NULL;
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", sql));
  QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 1, a));
  if (n > 1) QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 2, b));
  QK_TRY(ctx, run_statement(ctx, pStmt));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
}

/* Row 0's rstamp: the baseline text "txid,RSTAMP,rebaseid,count,schema_txid". */
static void write_baseline_text(QK_context *ctx, sqlite3 *db, QK_int64 txid, const QK_uint8 *rstamp,
                                QK_int64 rebaseid, QK_int64 count, QK_int64 schema_txid) {
  // The five parts are joined in SQL, where hex() renders the bound stamp as hex text between the
  // numbers.
  sqlite3_stmt *pStmt = NULL;
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", s_baseline_text_sql));
  QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 1, txid));
  QK_TRY(ctx, QK_sqlite__bind_guid(ctx, pStmt, 2, rstamp));
  QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 3, rebaseid));
  QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 4, count));
  QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, 5, schema_txid));
  QK_TRY(ctx, run_statement(ctx, pStmt));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
}

/* A filter base, when there is one, as compact JSON into row 0's rebaseid. */
static void write_filter_base(QK_context *ctx, sqlite3 *db, const QK_vhash *pBase) {
  QK_string *pJson = NULL;
  sqlite3_stmt *pStmt = NULL;
  // Without a base, row 0's rebaseid is left as written before.
  if (pBase == NULL) goto done;
  QK_TRY(ctx, to_json(ctx, pBase, &pJson));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", s_filter_base_sql));
  QK_TRY(ctx, QK_sqlite__bind_text(ctx, pStmt, 1, QK_string__sz(pJson)));
  QK_TRY(ctx, run_statement(ctx, pStmt));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
}

// A NULL array counts as empty, as the optional missing-txid lists may be NULL.
static void varray_count(QK_context *ctx, const QK_varray *pva, QK_uint32 *pCount) {
  *pCount = 0;
  if (pva != NULL) QK_TRY(ctx, QK_varray__count(ctx, pva, pCount));
done:;
}

/* Version 2 knows no discard marker: the table's oldest change is turned into a deletion
 * plus a fresh insert at txid 1, which makes the client drop what it holds. */
static void announce_discard_v2(QK_context *ctx, sqlite3 *db, const char *tbl_id) {
  // Reads the oldest change and keeps that statement open while three writes reuse its rid:
  // marking the row deleted, adding an insert delta at txid 1, and adding a row at txid 1. Nothing
  // is written when the table has no deltas or its oldest change is already at txid 1 or below.
  sqlite3_stmt *pOldest = NULL, *pStmt = NULL;
  int bRow = 0;
  QK_int64 txid = 0;
  const char *templates[] = {s_fake_delete_sql, s_fake_insert_delta_sql, s_fake_insert_row_sql};
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pOldest, s_oldest_change_sql, tbl_id, tbl_id));
  QK_TRY(ctx, QK_sqlite__step_row(ctx, pOldest, &bRow));
  if (!bRow) goto done;
  txid = sqlite3_column_int64(pOldest, 1);
  if (txid <= 1) goto done;
  for (const char *pszTemplate : templates) {
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, pszTemplate, tbl_id));
    QK_TRY(ctx, QK_sqlite__bind_value(ctx, pStmt, 1, sqlite3_column_value(pOldest, 0)));
    QK_TRY(ctx, run_statement(ctx, pStmt));
    // Each write statement is finalised inside the loop, so pStmt is free for the next template.
    QK_TRY(ctx, QK_sqlite__finalize(ctx, &pStmt));
  }
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pOldest));
}

/* The table goes from scratch: the client discards what it holds of it and gets the whole set. */
static void resend_from_scratch(QK_context *ctx, tav_export_state *pState, tav_export_range *pRange) {
  // Starting at 1 with no listed txids exports the table's whole set. Both flags make the store
  // refilter every row and make the builder add a discard marker.
  pRange->first = 1;
  pRange->txids = NULL;
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "needs-refiltered", 1));
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "needs-discard", 1));
done:;
}

/* What the client holds besides its baseline, in a table's state: the rows of its own push that
 * the package follows up (pushed_txid), or of a push it sent but saw no answer to, which the
 * server applied (pushed_rstamp, opt). The store sends deletions of the rows that push wrote
 * outside the table's filter. */
static void mark_client_pushes(QK_context *ctx, QK_int64 pushed_txid, const QK_uint8 *pushed_rstamp,
                               tav_export_state *pState) {
  char szRstamp[QK_GUID_SZ_SIZE];
  // A known pushed txid wins; the pushed stamp is recorded only when no positive txid was given.
  if (pushed_txid > 0) QK_TRY(ctx, QK_vhash__update__int64(ctx, pState, "pushed-txid", pushed_txid));
  if (pushed_txid <= 0 && pushed_rstamp != NULL)
    QK_TRY(ctx, QK_vhash__update__string(ctx, pState, "pushed-rstamp", QK_guid__to_sz(pushed_rstamp, szRstamp)));
done:;
}

/* ---- Inserts of the client's push the server did not keep ---- */

/* A pushed insert the server dropped (a primary-key collision or foreign-key rule, a conflict
 * rule that took the server's row, perhaps under its own row id) or that another transaction
 * deleted before this follow-up is in no export of the follow-up: the client would keep it for
 * good. Every insert the server kept is exported, as a row or as a deletion (the push's txid
 * lies in the follow-up's range, and export_pushed_outside names the kept rows outside a
 * filter), so an insert of the push that the follow-up does not name goes to the client as a
 * deletion: no version of it is live on the server. A table the client discards needs none. */
static const char s_pushed_inserts_txid_sql[] =
    "SELECT rid FROM \"p$rd$%s\" WHERE txid_rec_add IS NOT NULL AND (txid_rec_del IS NULL OR txid_rec_del < 0) AND "
    "typeof(rid) = 'blob' AND length(rid) = 16";
/* This push's rows that replace no server version (none, or one of the client's own earlier
 * pushes). */
static const char s_pushed_inserts_gen_sql[] =
    "SELECT z_rid FROM \"p$u$%s\" WHERE z_gen_add = %lld AND (z_gen_del IS NULL OR z_gen_del < %lld) AND "
    "typeof(z_rid) = 'blob' AND length(z_rid) = 16";
static const char s_unkept_table_sql[] = "CREATE TEMP TABLE IF NOT EXISTS pushed_inserts (rid BLOB PRIMARY KEY)";
static const char s_unkept_insert_sql[] = "INSERT OR IGNORE INTO temp.pushed_inserts (rid) VALUES (?)";
static const char s_unkept_clear_sql[] = "DELETE FROM temp.pushed_inserts";
/* The version a deletion replaces: the push's own in the transaction form (as for the rows a
 * push wrote outside a filter), none in the generation form (the server never had one). */
static const char s_unkept_deletions_txid_sql[] =
    "INSERT INTO \"p$rd$%s\" (rid, txid_rec_add, txid_rec_del, txid) SELECT rid, NULL, %lld, %lld FROM "
    "temp.pushed_inserts WHERE rid NOT IN (SELECT rid FROM \"p$rd$%s\")";
static const char s_unkept_deletions_gen_sql[] =
    "INSERT INTO \"p$u$%s\" (z_rid, z_gen_del, z_gen_add) SELECT rid, NULL, 0 FROM temp.pushed_inserts WHERE rid "
    "NOT IN (SELECT z_rid FROM \"p$u$%s\" WHERE z_rid IS NOT NULL)";

/* Copies the pushed inserts of one table into temp.pushed_inserts; *pCount how many. */
static void read_pushed_inserts(QK_context *ctx, sqlite3 *pushed, int bPushedGenerations, sqlite3_stmt *pExists,
                                const char *tbl_id, sqlite3_stmt *pInsert, QK_int64 *pCount) {
  sqlite3_stmt *pRids = NULL;
  int bExists = 0, bRow = 0;
  *pCount = 0;
  QK_TRY(ctx, tav_pkg__table_exists(ctx, pExists, bPushedGenerations ? TAV_PKG_ROWS_PREFIX : TAV_PKG_ROW_DELTAS_PREFIX,
                                    tbl_id, &bExists));
  // A table the pushed package lacks has no pushed inserts: the count stays 0.
  if (!bExists) goto done;
  if (bPushedGenerations)
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pushed, &pRids, s_pushed_inserts_gen_sql, tbl_id,
                                          (long long)TAV_PKG_GEN_PUSH, (long long)TAV_PKG_GEN_MARKER));
  else
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pushed, &pRids, s_pushed_inserts_txid_sql, tbl_id));
  for (;;) {
    QK_TRY(ctx, QK_sqlite__step_row(ctx, pRids, &bRow));
    if (!bRow) break;
    // pInsert is shared across tables and rows, so it is reset before each bind.
    QK_TRY(ctx, QK_sqlite__reset(ctx, pInsert));
    QK_TRY(ctx, QK_sqlite__bind_value(ctx, pInsert, 1, sqlite3_column_value(pRids, 0)));
    QK_TRY(ctx, run_statement(ctx, pInsert));
    (*pCount)++;
  }
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pRids));
}

/* Adds to the package (open on db, of the version: 6 is the generation form) a deletion of every
 * row of temp.pushed_inserts that the package names nowhere, making the table's row tables when
 * it has none: with the columns named by pNames, or without them the definition's. txid_del and
 * txid: the transaction form's versions of such a deletion. */
static void add_unkept_deletions(QK_context *ctx, sqlite3 *db, tav_defin *defin, const QK_vhash *pNames,
                                 const char *tbl_id, int version, QK_int64 txid_del, QK_int64 txid) {
  int bHasTable = 0;
  QK_TRY(ctx, tav_pkg__has_table(ctx, db, version == 6 ? TAV_PKG_ROWS_PREFIX : TAV_PKG_ROW_DELTAS_PREFIX, tbl_id,
                                 &bHasTable));
  if (!bHasTable) {
    // The generation form keeps deletions in p$u$ alone, so only the txid form gets a delta table
    // here.
    if (version != 6) QK_TRY(ctx, tav_pkg__create_row_deltas_table(ctx, db, tbl_id));
    if (pNames != NULL)
      QK_TRY(ctx, tav_pkg__create_rows_table_named(ctx, db, pNames, tbl_id, version));
    else
      QK_TRY(ctx, tav_pkg__create_rows_table(ctx, db, defin, tbl_id, version));
  }
  // In the generation form a deletion is a row with z_gen_del NULL and z_gen_add 0; row ids
  // already in p$u$ are skipped.
  if (version == 6)
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, s_unkept_deletions_gen_sql, tbl_id, tbl_id));
  else
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, db, s_unkept_deletions_txid_sql, tbl_id, (long long)txid_del,
                                       (long long)txid, tbl_id));
done:;
}

/* The pushed package (its path) opened as the push read it (read-write, so that a package in WAL
 * mode leaves no files behind), only to be read; *pbGenerations whether it is of the
 * generation form, and the table-existence statement on it. */
static void open_pushed(QK_context *ctx, const char *pushed_path, sqlite3 **ppPushed, sqlite3_stmt **ppExists,
                        int *pbGenerations) {
  QK_TRY(ctx, QK_sqlite__open_with_key(ctx, pushed_path, NULL, SQLITE_OPEN_READWRITE, ppPushed));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, *ppPushed, ppExists, "%s", TAV_PKG_TABLE_EXISTS_SQL));
  // Whether the pushed package is of the generation form is read from whether it has a p$gen
  // table.
  QK_TRY(ctx, tav_pkg__table_exists(ctx, *ppExists, "p$gen", "", pbGenerations));
done:;
}

/* Adds to the follow-up (open on db, of the version) a deletion of every insert of the pushed
 * package (its path) that the follow-up names nowhere. */
static void delete_unkept_inserts(QK_context *ctx, const char *pushed_path, tav_defin *defin, const QK_vhash *states,
                                  const QK_varray *order, sqlite3 *db, int version, QK_int64 txid_del, QK_int64 txid) {
  // Opens the pushed package beside the follow-up. A temp table on the follow-up's connection
  // collects one table's pushed row ids at a time, and values are copied between the connections
  // through bound values. Tables marked needs-discard are skipped, since the client drops them
  // anyway.
  sqlite3 *pPushed = NULL;
  sqlite3_stmt *pExists = NULL, *pInsert = NULL;
  QK_uint32 tables = 0;
  int bPushedGenerations = 0;
  QK_TRY(ctx, open_pushed(ctx, pushed_path, &pPushed, &pExists, &bPushedGenerations));
  QK_TRY(ctx, QK_sqlite__exec(ctx, db, s_unkept_table_sql));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pInsert, "%s", s_unkept_insert_sql));
  QK_TRY(ctx, QK_varray__count(ctx, order, &tables));
  for (QK_uint32 i = 0; i < tables; i++) {
    const char *pszTbl = NULL;
    QK_vhash *pState = NULL;
    QK_int64 count = 0;
    int bDiscard = 0;
    QK_TRY(ctx, QK_varray__get__sz(ctx, order, i, &pszTbl));
    QK_TRY(ctx, QK_vhash__check__vhash(ctx, states, pszTbl, &pState));
    if (pState != NULL) QK_TRY(ctx, state_flag(ctx, pState, "needs-discard", &bDiscard));
    if (bDiscard) continue;
    // Clearing before each table keeps row ids of earlier tables out of this table's deletions.
    QK_TRY(ctx, QK_sqlite__exec(ctx, db, s_unkept_clear_sql));
    QK_TRY(ctx, read_pushed_inserts(ctx, pPushed, bPushedGenerations, pExists, pszTbl, pInsert, &count));
    // Tables with no pushed inserts get no row tables and no deletions.
    if (count > 0) QK_TRY(ctx, add_unkept_deletions(ctx, db, defin, NULL, pszTbl, version, txid_del, txid));
  }
  // The insert statement is finalised, and pInsert cleared, before its temp table is dropped; the
  // cleanup finalise then has nothing left.
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pInsert));
  QK_TRY(ctx, QK_sqlite__exec(ctx, db, "DROP TABLE temp.pushed_inserts"));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pInsert));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pExists));
  QK_RELEASE(ctx, QK_sqlite__close(ctx, &pPushed));
}

/* ---- The follow-up of a push answered without its export ---- */

/* The pushed package's tables of the form's prefix whose table id is a number (as every table
 * id is), with the id. */
static const char s_pushed_tables_sql[] =
    "SELECT substr(name, %d) FROM sqlite_master WHERE type = 'table' AND substr(name, 1, %d) = '%s' AND "
    "substr(name, %d) <> '' AND substr(name, %d) NOT GLOB '*[^0-9]*' ORDER BY name";

// Builds a package that holds only deletions of the pushed package's inserts. Its form follows the
// pushed package. It walks the pushed package's tables with numeric ids, collects their inserts,
// and creates each table's row tables from the pushed package's own columns. *pbAny tells whether
// any table got deletions; the package is committed and closed either way.
void tav_export__pushed_inserts_package(QK_context *ctx, const char *dir, int pv, QK_int64 pushed_txid,
                                        const char *pushed_package, tav_pkg *pkg, int *pbAny) {
  sqlite3 *pPushed = NULL;
  sqlite3_stmt *pExists = NULL, *pInsert = NULL, *pTables = NULL;
  QK_vhash *pNames = NULL;
  const char *pszPrefix = NULL;
  int bPushedGenerations = 0, version = 0, bRow = 0, start = 0;
  QK_ARG_NOT_NULL(ctx, pushed_package);
  QK_ARG_NOT_NULL(ctx, pkg);
  QK_ARG_NOT_NULL(ctx, pbAny);
  *pbAny = 0;
  QK_TRY(ctx, open_pushed(ctx, pushed_package, &pPushed, &pExists, &bPushedGenerations));
  // Example: a pushed package of the generation form gives 6. Otherwise pv 3 gives 3 and pv 6
  // gives 5.
  version = bPushedGenerations ? 6 : pv < 5 ? pv : 5;
  QK_TRY(ctx, tav_pkg__create(ctx, dir, version, pkg));
  QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, s_unkept_table_sql));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pkg->db, &pInsert, "%s", s_unkept_insert_sql));
  pszPrefix = bPushedGenerations ? TAV_PKG_ROWS_PREFIX : TAV_PKG_ROW_DELTAS_PREFIX;
  // substr counts from 1, so start is the first position after the prefix. The prefix is printed
  // in quotes into the statement, and the placeholders take start, start - 1, the prefix, start
  // and start.
  start = (int)strlen(pszPrefix) + 1;
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pPushed, &pTables, s_pushed_tables_sql, start, start - 1, pszPrefix,
                                        start, start));
  for (;;) {
    const char *pszTbl = NULL;
    QK_int64 count = 0;
    QK_TRY(ctx, QK_sqlite__step_row(ctx, pTables, &bRow));
    if (!bRow) break;
    // The column text is used before the next step, which would invalidate it.
    pszTbl = (const char *)sqlite3_column_text(pTables, 0);
    QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, s_unkept_clear_sql));
    QK_TRY(ctx, read_pushed_inserts(ctx, pPushed, bPushedGenerations, pExists, pszTbl, pInsert, &count));
    if (count == 0) continue;
    /* The client's own columns: the package changes nothing else of its schema. */
    QK_TRY(ctx, tav_pkg__get_table_columns(ctx, pPushed, pszTbl, &pNames));
    // With no definition, the pushed package's own column names shape the rows tables; pushed_txid
    // serves as both versions of each deletion.
    QK_TRY(ctx, add_unkept_deletions(ctx, pkg->db, NULL, pNames, pszTbl, version, pushed_txid, pushed_txid));
    // pNames is freed after each table and cleared, so the cleanup frees only one left by a
    // failure.
    QK_TRY(ctx, QK_vhash__free(ctx, pNames));
    pNames = NULL;
    *pbAny = 1;
  }
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pInsert));
  QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, "DROP TABLE temp.pushed_inserts"));
  QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, "COMMIT TRANSACTION"));
  QK_TRY(ctx, QK_sqlite__close(ctx, &pkg->db));
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pNames));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pTables));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pInsert));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pExists));
  QK_RELEASE(ctx, QK_sqlite__close(ctx, &pPushed));
}

/* What one txid export shares across its tables. */
typedef struct txid_export {
  const tav_backend_ops *ops;
  tav_db_handle *h;
  tav_pkg *pkg;
  int version;       /* of the package: min(pv, 5) */
  tav_defin *defin;
  // Every table's state, filled in table order and read by later tables as parent states.
  QK_vhash *states;
  tav_filter *filter, *prev_filter;
  const char *time_of_sync, *prev_time_of_sync;
  int schema_changed;
  const QK_vhash *filter_base; /* the client's */
  // The filter base written to row 0 at the end; NULL until a digest or the time of sync is first
  // recorded.
  QK_vhash *new_filter_base;
  // Tables the client asked to discard; each listed table restarts its range at 1.
  const QK_nullhash *discard_tables;
  int full_resend; /* every table from scratch */
  QK_int64 pushed_txid;
  const QK_uint8 *pushed_rstamp; /* a push the client saw no answer to, applied (NULL: none) */
  // Starts true in push mode. The schema, transaction rows or any table with rows set it. When it
  // is still false at the end, the package is closed without committing.
  int has_content;
} txid_export;

/* Exports one table's changes (or nothing when it has none) into p$rd$ and p$u$. The table
 * works on a copy of the pull's range; the store's table of the listed txids, once made for
 * one table, goes back into the pull's range so that the later tables read it too. */
static void export_txid_table(QK_context *ctx, txid_export *x, const char *tbl_id, tav_export_range *pPullRange) {
  // The table works on a copy, so its range changes stay out of the pull's range for later tables.
  tav_export_range range = *pPullRange;
  tav_export_state *pState = NULL;
  const char *pszPrevHash = NULL;
  char *pszDigest = NULL;
  QK_string *pInsert = NULL;
  sqlite3_stmt *pRows = NULL, *pDeltas = NULL;
  int bExcluded = 0, bDiscard = 0, bRefilter = 0, bFilteredNow = 0, bDumped = 0;
  QK_uint32 dumps = 0;
  QK_int64 rows = 0;
  // A table the previous filter excluded is one the client holds nothing of, so its range restarts
  // at 1.
  if (x->prev_filter != NULL) QK_TRY(ctx, tav_filter__is_table_excluded(ctx, x->prev_filter, tbl_id, &bExcluded));
  if (bExcluded || x->full_resend) {
    range.first = 1;
    range.txids = NULL;
  }
  // The digest the client holds for this table, if any, goes to the store and decides whether a
  // state counts as previously filtered.
  if (x->filter_base != NULL) QK_TRY(ctx, QK_vhash__check__sz(ctx, x->filter_base, tbl_id, &pszPrevHash));
  QK_TRY(ctx, tav_export__table_state(ctx, x->ops, x->h, x->defin, x->version, 0, x->filter, x->time_of_sync,
                                      x->prev_filter, x->prev_time_of_sync, x->schema_changed, &range, tbl_id,
                                      pszPrevHash, x->states, &pState));
  QK_TRY(ctx, mark_client_pushes(ctx, x->pushed_txid, x->pushed_rstamp, pState));
  if (x->full_resend) QK_TRY(ctx, resend_from_scratch(ctx, pState, &range));
  QK_TRY(ctx, dump_count(ctx, pState, &dumps));
  if (dumps > 0 && x->version < 4) {
    /* Clients before version 4 take no column dump: they drop the table and get all of it
     * again, so the export must be a full one too. */
    QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "needs-discard", 1));
    range.first = 1;
    range.txids = NULL;
  }
  if (x->discard_tables != NULL) {
    int bListed = 0;
    QK_TRY(ctx, QK_nullhash__has(ctx, x->discard_tables, tbl_id, &bListed));
    if (bListed) {
      QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "needs-discard", 1));
      range.first = 1;
    }
  }
  // The flags are read once the discard list and version rules have had their say.
  QK_TRY(ctx, state_flag(ctx, pState, "needs-discard", &bDiscard));
  QK_TRY(ctx, state_flag(ctx, pState, "needs-refiltered", &bRefilter));
  QK_TRY(ctx, state_flag(ctx, pState, "filtered-now", &bFilteredNow));
  // A table with no forced work and no changes in range gets no tables in the package. When it is
  // filtered and the client sent a digest, the old digest goes into the new base so the client
  // keeps its set.
  if (!bDiscard && !bRefilter && dumps == 0) {
    int bChanged = 0;
    QK_TRY(ctx, x->ops->table_has_changes(ctx, x->h, tbl_id, &range, &bChanged));
    if (!bChanged) {
      if (bFilteredNow && pszPrevHash != NULL)
        QK_TRY(ctx, set_filter_hash(ctx, &x->new_filter_base, tbl_id, pszPrevHash));
      goto done;
    }
  }
  // Both row tables are created before export_table runs; it fills them through pRows and pDeltas.
  // A digest is asked for only for tables filtered now and packages of version 4 or later.
  QK_TRY(ctx, tav_pkg__create_row_deltas_table(ctx, x->pkg->db, tbl_id));
  QK_TRY(ctx, tav_pkg__create_rows_table(ctx, x->pkg->db, x->defin, tbl_id, x->version));
  QK_TRY(ctx, tav_export__build_row_insert(ctx, x->version, x->defin, tbl_id, &pInsert));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, x->pkg->db, &pRows, "%s", QK_string__sz(pInsert)));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, x->pkg->db, &pDeltas, s_row_deltas_insert_sql, tbl_id));
  QK_TRY(ctx, x->ops->export_table(ctx, x->h, x->version, x->defin, x->states, tbl_id, &range, pszPrevHash,
                                   bFilteredNow && x->version >= 4 ? &pszDigest : NULL, pRows, pDeltas));
  if (pszDigest != NULL) QK_TRY(ctx, set_filter_hash(ctx, &x->new_filter_base, tbl_id, pszDigest));
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pRows));
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pDeltas));
  /* The store may have found the client's baseline unusable and asked for a discard. */
  QK_TRY(ctx, state_flag(ctx, pState, "needs-discard", &bDiscard));
  // Column dumps fill in values only for an incremental export; a discarded or full table already
  // sends whole rows.
  if (dumps > 0 && !bDiscard && range.first > 1) {
    QK_TRY(ctx, column_dump(ctx, x->ops, x->h, x->pkg->db, x->defin, tbl_id, pState, &range,
                                        s_column_dump_marker_sql));
    bDumped = 1;
  }
  // A table with no delta rows, no discard and no dump has nothing to send, so both its tables are
  // dropped and the package stays unchanged.
  QK_TRY(ctx, QK_sqlite__one_int64(ctx, x->pkg->db, &rows, "SELECT count(1) FROM \"p$rd$%s\"", tbl_id));
  if (rows == 0 && !bDiscard && !bDumped) {
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, x->pkg->db, "DROP TABLE \"p$u$%s\"", tbl_id));
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, x->pkg->db, "DROP TABLE \"p$rd$%s\"", tbl_id));
    goto done;
  }
  // had-export-deltas marks the table for child tables, which then refilter in
  // take_parent_filtering.
  QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "had-export-deltas", 1));
  x->has_content = 1;
  // Version 3 and later get a discard marker row. Version 2 gets the faked deletion and insert,
  // and only when the table has delta rows.
  if (bDiscard && x->version >= 3) QK_TRY(ctx, QK_sqlite__exec_printf(ctx, x->pkg->db, s_filter_discard_marker_sql, tbl_id));
  if (bDiscard && x->version == 2 && rows > 0) QK_TRY(ctx, announce_discard_v2(ctx, x->pkg->db, tbl_id));
done:
  // Run on every path, failure included. The first table whose range names a listed table passes
  // that name back, so later tables' copies of the pull range carry it.
  if (pPullRange->listed_table[0] == '\0' && range.listed_table[0] != '\0')
    memcpy(pPullRange->listed_table, range.listed_table, sizeof pPullRange->listed_table);
  add_table_context(ctx, x->defin, tbl_id, "exporting changes from");
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pRows));
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pDeltas));
  QK_RELEASE(ctx, QK_string__free(ctx, pInsert));
  QK_free(ctx, pszDigest);
}

/* The client's baseline against the server's history. May hand out a status (and begin a
 * package: the older-checkpoint listing, the "245" package) or add the schema-change txid
 * the client lacks to its missing txids. */
static void check_baseline(QK_context *ctx, const char *dir, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                           tav_baseline *b, tav_filter *filter, tav_filter *prev_filter, QK_int64 schema_txid,
                           tav_pkg *pkg, QK_vhash **ppStatus) {
  // Matches the client's baseline stamp against the server's history. A purged baseline throws. An
  // unknown stamp yields a status with the first transaction's details. A count that agrees
  // returns quietly. A count one short may add the schema txid to the client's missing list.
  // Otherwise it begins either an older-checkpoint listing or a "245" package, and returns a
  // status.
  QK_int64 generation = 0, serverCount = 0, purged = 0, olderCount = 0, firstTxid = 0, rebaseid = 0;
  QK_uint8 firstRstamp[16] = {0};
  QK_uint32 missing = 0;
  int bMatch = 0, bListed = 0;
  QK_TRY(ctx, ops->find_tx_by_rstamp(ctx, h, b->rstamp, b->rebaseid, b->txid, &bMatch, &generation, &serverCount, NULL));
  QK_TRY(ctx, ops->get_history_purge_generation(ctx, h, &purged));
  // generation is the baseline's generation from the lookup; a purge at or beyond it leaves
  // nothing to compare with.
  if (purged >= generation)
    QK_THROW_MSG(ctx, TAV_ERR_BASELINE_PURGED, "Older client version can't recover if the baseline has been purged.");
  if (!bMatch) {
    QK_TRY(ctx, ensure_status(ctx, ppStatus));
    // The first transaction's details are written into the status, which the caller returns
    // instead of a package.
    QK_TRY(ctx, ops->get_tx_info(ctx, h, 1, *ppStatus, &firstTxid, firstRstamp, &rebaseid));
    goto done;
  }
  QK_TRY(ctx, varray_count(ctx, b->missing_txids, &missing));
  // Example: tx_count 40 with 2 missing against a server count of 42 agrees, and nothing more
  // happens. A tx_count below 1 also returns here.
  if (b->tx_count < 1 || b->tx_count + (QK_int64)missing == serverCount) goto done;
  // Example: server count 43, tx_count 40 and 2 missing leave one transaction unaccounted for. If
  // the schema txid differs from the client's, lies below its baseline txid and is at least 1,
  // that txid is appended to the missing list unless already there, and no status is made.
  if (schema_txid != b->schema_txid && schema_txid < b->txid && serverCount - (QK_int64)missing - b->tx_count == 1 &&
      schema_txid >= 1) {
    /* The one transaction the client lacks is taken to be the schema change. */
    for (QK_uint32 i = 0; i < missing && !bListed; i++) {
      QK_int64 t = 0;
      QK_TRY(ctx, QK_varray__get__int64(ctx, b->missing_txids, i, &t));
      bListed = t == schema_txid;
    }
    if (!bListed) {
      if (b->missing_txids == NULL) QK_TRY(ctx, QK_varray__alloc(ctx, &b->missing_txids));
      QK_TRY(ctx, QK_varray__append__int64(ctx, b->missing_txids, schema_txid));
      goto done;
    }
  }
  // When the count at the client's older checkpoint still matches, a package listing txids from
  // that checkpoint to the baseline goes with a status.
  if (b->older_txid >= 1) QK_TRY(ctx, ops->count_txids(ctx, h, b->older_txid, &olderCount));
  if (b->older_txid >= 1 && olderCount == b->older_count) {
    QK_TRY(ctx, tav_pkg__create(ctx, dir, pv < 5 ? pv : 5, pkg));
    QK_TRY(ctx, ops->export_meta_table(ctx, h, "tx", NULL, "\"txid\"", b->older_txid, b->txid, NULL, pkg->db));
    QK_TRY(ctx, ensure_status(ctx, ppStatus));
    goto done;
  }
  // Otherwise the status gives how many transactions the client lacks, and a "245" package is
  // built.
  QK_TRY(ctx, ensure_status(ctx, ppStatus));
  QK_TRY(ctx, QK_vhash__update__int64(ctx, *ppStatus, "missing-tx-count", serverCount - b->tx_count));
  QK_TRY(ctx, tav_export__rebase_package(ctx, ops, h, pv < 5 ? pv : 5, prev_filter, b, serverCount, filter, dir, pkg));
done:;
}

/* The transaction rows of the header by version (the upgrade path last). */
static void write_tx_rows(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv, sqlite3 *db,
                          const tav_baseline *b, QK_int64 first, QK_int64 maxTxid, QK_int64 maxCount,
                          QK_int64 schema_txid, QK_int64 export_generation, int *pbContent, QK_int64 *pCutoff) {
  // Version 3 and earlier get plain transaction rows. Later versions get the baseline text in row
  // 0 and, for a client with no baseline, the 'first' row. Version 5 gets a txid listing, and
  // version 6 the upgrade to generations.
  int version = pv < 5 ? pv : 5, bLimit = 0;
  QK_int64 txid = 0, rebaseid = 0, oldest = 0, count = 0;
  QK_uint8 rstamp[16] = {0};
  QK_uint32 missing = 0;
  sqlite3_stmt *pStmt = NULL;
  char szCondition[64];
  if (version <= 3) {
    // Nothing new is exported when maxTxid is below first.
    if (maxTxid >= first)
      QK_TRY(ctx, ops->export_meta_table(ctx, h, "tx", NULL, s_tx_rows_columns, first, maxTxid, NULL, db));
    if (first > 1) {
      QK_TRY(ctx, ops->export_meta_table(ctx, h, "tx", NULL, s_tx_rows_columns, b->txid, b->txid, NULL, db));
      QK_TRY(ctx, run_int64s(ctx, db, s_last_sync_sql, 1, b->txid, 0));
    }
    goto done;
  }
  // A baseline txid of 0 means the client has no baseline, so it gets the server's first stamp.
  if (b->txid == 0) {
    QK_TRY(ctx, ops->get_tx_info(ctx, h, 1, NULL, &txid, rstamp, &rebaseid));
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, db, &pStmt, "%s", s_first_row_sql));
    QK_TRY(ctx, QK_sqlite__bind_guid(ctx, pStmt, 1, rstamp));
    QK_TRY(ctx, run_statement(ctx, pStmt));
    QK_TRY(ctx, QK_sqlite__finalize(ctx, &pStmt));
  }
  // The output slots are cleared before the second lookup reuses them.
  txid = 0;
  rebaseid = 0;
  QK_TRY(ctx, ops->get_tx_info(ctx, h, maxTxid, NULL, &txid, rstamp, &rebaseid));
  // Row 0 describes maxTxid, the baseline the client will hold after this package.
  QK_TRY(ctx, write_baseline_text(ctx, db, maxTxid, rstamp, rebaseid, maxCount, schema_txid));
  // With an older checkpoint, txids first..maxTxid are listed up to the limit passed to
  // export_txids. A listing that hit the limit records the count at its oldest txid. A complete
  // one is marked, and only then are the missing txids added in reverse order.
  if (pv == 5 && b->older_txid != 0) {
    if (maxTxid >= first) {
      QK_TRY(ctx, ops->export_txids(ctx, h, first, maxTxid, 100, db, &oldest, &bLimit));
      if (bLimit) {
        QK_TRY(ctx, ops->count_txids(ctx, h, oldest, &count));
        QK_TRY(ctx, run_int64s(ctx, db, s_count_in_rstamp_sql, 2, count, oldest));
      } else {
        QK_TRY(ctx, run_int64s(ctx, db, s_listing_complete_sql, 2, 100, maxTxid));
      }
    }
    if (!bLimit) {
      QK_TRY(ctx, varray_count(ctx, b->missing_txids, &missing));
      for (QK_uint32 i = missing; i > 0; i--) {
        QK_TRY(ctx, QK_varray__get__int64(ctx, b->missing_txids, i - 1, &txid));
        QK_TRY(ctx, run_int64s(ctx, db, s_missing_row_sql, 1, txid, 0));
      }
    }
  } else if (pv == 5) {
    // Without an older checkpoint the listing starts at 0; when it reaches back (oldest above 0),
    // the count at the oldest is stored and the package has content.
    QK_TRY(ctx, ops->export_txids(ctx, h, 0, maxTxid, 100, db, &oldest, &bLimit));
    if (oldest > 0) {
      QK_TRY(ctx, ops->count_txids(ctx, h, oldest, &count));
      QK_TRY(ctx, run_int64s(ctx, db, s_count_in_rstamp_sql, 2, count, oldest));
      *pbContent = 1;
    }
  }
  // Version 6 on this path moves the client to generations. Row 0 is marked as upgrading, p$gen
  // gets generations 1..export_generation and the cutoff, and the transaction rows are rebuilt
  // with a generation column limited to generations 2 and above.
  if (pv >= 6) {
    *pbContent = 1;
    QK_TRY(ctx, QK_sqlite__exec(ctx, db, s_upgrading_sql));
    QK_TRY(ctx, QK_sqlite__exec(ctx, db, s_upgrade_gen_table_sql));
    QK_TRY(ctx, ops->export_generations(ctx, h, 1, export_generation, db, pCutoff));
    QK_TRY(ctx, QK_sqlite__exec(ctx, db, "DELETE FROM p$tx WHERE txid > 0"));
    QK_TRY(ctx, QK_sqlite__exec(ctx, db, TAV_PKG_TX_ADD_GENERATION_SQL));
    // The fixed text and a 64-bit decimal take under 64 bytes, so the condition is never cut
    // short.
    snprintf(szCondition, sizeof szCondition, " AND (generation BETWEEN 2 AND %lld)", (long long)export_generation);
    // The largest int64 as upper txid leaves the generation condition as the only limit.
    QK_TRY(ctx, ops->export_meta_table(ctx, h, "tx", NULL, "\"txid\",\"generation\"", 1, 9223372036854775807LL,
                                       szCondition, db));
  }
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
}

// Builds the txid-form package. It checks the baseline and any pending push, and stops on a
// status. It writes the schema when needed, the transaction rows, and every table in foreign-key
// order. It deletes unkept pushed inserts, checks that no transaction arrived late, then writes
// the filter base and commits. A pull with nothing to send leaves pkg untouched and no status.
void tav_export__txid_package(QK_context *ctx, const char *dir, const tav_backend_ops *ops, tav_db_handle *h,
                              int pv, int push_mode, int full_resend, tav_baseline *baseline,
                              const QK_uint8 *pending_rstamp, tav_filter *filter, tav_filter *prev_filter,
                              const QK_vhash *filter_base, QK_int64 filter_txid, QK_int64 export_generation,
                              tav_pkg *pkg, QK_vhash **ppStatus) {
  // Zero-initialised, so every unset pointer is NULL and every flag 0.
  txid_export x = {};
  tav_export_range range = {};
  QK_int64 maxTxid = 0, maxCount = 0, schemaTxid = 0, first = 0, cutoff = 0, countNow = 0;
  QK_varray *pOrder = NULL;
  char *pszTimeOfSync = NULL;
  QK_uint32 missing = 0, tables = 0;
  int bHasTimeOfSync = 0, bInRange = 0, bClientBase = 0, bTablesGone = h != NULL && h->tables_gone > 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, baseline);
  QK_ARG_NOT_NULL(ctx, pkg);
  QK_ARG_NOT_NULL(ctx, ppStatus);
  // Only protocol versions 2 to 6 are accepted here.
  QK_ARG_VALID(ctx, pv, pv >= 2 && pv <= 6);
  x.ops = ops;
  x.h = h;
  x.pkg = pkg;
  x.version = pv < 5 ? pv : 5;
  x.filter = filter;
  x.prev_filter = prev_filter;
  x.filter_base = filter_base;
  x.discard_tables = baseline->discard_tables;
  x.full_resend = full_resend != 0;
  x.pushed_txid = baseline->pushed_txid;
  x.has_content = push_mode != 0;

  QK_TRY(ctx, ops->get_max_txid(ctx, h, export_generation, &maxTxid, &maxCount));
  QK_TRY(ctx, ops->fetch_schema(ctx, h, filter, &schemaTxid, NULL, &x.defin));
  // filter_txid is the schema txid seen when the filter was looked up; a differing schema now
  // means a retry.
  if (filter_txid > 0 && filter_txid != schemaTxid)
    QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "schema change inbetween filter lookup and package export");
  if (!rstamp_is_zero(baseline->rstamp))
    QK_TRY(ctx, check_baseline(ctx, dir, ops, h, pv, baseline, filter, prev_filter, schemaTxid, pkg, ppStatus));
  // A found pending push on a client with a baseline is recorded as the client's push and flagged
  // in any status. Otherwise a status carries whether it was found.
  if (!rstamp_is_zero(pending_rstamp)) {
    int bFound = 0;
    QK_int64 g = 0, c = 0;
    QK_TRY(ctx, ops->find_tx_by_rstamp(ctx, h, pending_rstamp, 0, 0, &bFound, &g, &c, NULL));
    if (bFound && baseline->txid != 0) {
      if (*ppStatus != NULL) QK_TRY(ctx, QK_vhash__update__bool(ctx, *ppStatus, "push-succeeded", 1));
      x.pushed_rstamp = pending_rstamp;
    } else {
      QK_TRY(ctx, ensure_status(ctx, ppStatus));
      QK_TRY(ctx, QK_vhash__update__bool(ctx, *ppStatus, "push-succeeded", bFound));
    }
  }
  // Any status is the whole answer; a package begun by check_baseline goes with it.
  if (*ppStatus != NULL) goto done;

  first = baseline->txid + 1;
  // The client's previous time of sync comes from its filter base.
  if (filter_base != NULL) QK_TRY(ctx, tav_filter__get_time_of_sync(ctx, filter_base, &x.prev_time_of_sync));
  if (filter != NULL) QK_TRY(ctx, tav_filter__has_time_of_sync(ctx, filter, 0, &bHasTimeOfSync));
  if (bHasTimeOfSync) {
    QK_TRY(ctx, ops->get_utc_date(ctx, h, &pszTimeOfSync));
    // The empty key holds the time of sync in a filter base; table ids hold digests.
    QK_TRY(ctx, set_filter_hash(ctx, &x.new_filter_base, "", pszTimeOfSync));
    x.time_of_sync = pszTimeOfSync;
  }
  QK_TRY(ctx, varray_count(ctx, baseline->missing_txids, &missing));
  /* A push is always answered with a package, even one without changes; so is a pull while a
   * synchronised table is gone from SQL Server: the schema, which leaves it out, goes with every
   * package until the table is out of synchronisation, and the clients drop the table. */
  if (maxTxid < first && missing == 0 && filter == NULL && prev_filter == NULL && !push_mode && !full_resend &&
      !bTablesGone)
    goto done;

  QK_TRY(ctx, tav_pkg__create(ctx, dir, x.version, pkg));
  // The schema changed when its txid is in the range or among the missing txids. A schema txid
  // beyond maxTxid throws busy-retry.
  QK_TRY(ctx, tav_export__txid_in_range(ctx, schemaTxid, first, maxTxid, baseline->missing_txids, &bInRange));
  x.schema_changed = bInRange || (baseline->schema_txid >= 1 && baseline->schema_txid != schemaTxid);
  // Filters are compared as pointers; any change of filter, schema, full resend or gone table
  // sends the schema.
  if (x.schema_changed || filter != prev_filter || full_resend || bTablesGone) {
    QK_TRY(ctx, tav_export__write_schema(ctx, pkg->db, x.version, schemaTxid, x.defin));
    x.has_content = 1;
  }
  QK_TRY(ctx, write_tx_rows(ctx, ops, h, pv, pkg->db, baseline, first, maxTxid, maxCount, schemaTxid,
                            export_generation, &x.has_content, &cutoff));

  QK_TRY(ctx, QK_vhash__alloc(ctx, &x.states));
  QK_TRY(ctx, tav_defin__order_tables_by_fk(ctx, x.defin, &pOrder));
  QK_TRY(ctx, QK_varray__count(ctx, pOrder, &tables));
  /* One range for the whole pull: the store makes its table of the listed txids once. */
  range.spec_type = pv >= 6 ? FIRST_BY_TXID__LAST_BY_GENERATION : BY_TXID;
  range.first = first;
  range.last = pv >= 6 ? export_generation : maxTxid;
  range.cutoff_generation = pv >= 6 ? cutoff : 0;
  range.txids = baseline->missing_txids;
  range.last_txid = pv >= 6 ? maxTxid : 0;
  // Foreign-key order puts parents first, so each table finds its parents' states.
  for (QK_uint32 i = 0; i < tables; i++) {
    const char *pszTbl = NULL;
    QK_TRY(ctx, QK_varray__get__sz(ctx, pOrder, i, &pszTbl));
    QK_TRY(ctx, export_txid_table(ctx, &x, pszTbl, &range));
  }
  // Deletions take the pushed txid as the version they replace when known, maxTxid otherwise.
  if (baseline->pushed_package != NULL)
    QK_TRY(ctx, delete_unkept_inserts(ctx, baseline->pushed_package, x.defin, x.states, pOrder, pkg->db, x.version,
                                      x.pushed_txid > 0 ? x.pushed_txid : maxTxid, maxTxid));

  // tav_pkg__close ends a package that got no content, in place of a commit.
  if (!x.has_content) {
    QK_TRY(ctx, tav_pkg__close(ctx, pkg));
    goto done;
  }
  // A transaction that landed at or below maxTxid during the export changes the count, and the
  // whole export is retried.
  QK_TRY(ctx, ops->count_txids(ctx, h, maxTxid, &countNow));
  if (countNow != maxCount) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "late arrival of txid during pkg export");
  QK_TRY(ctx, holds_filter_base(ctx, filter_base, &bClientBase));
  // A client that sent a non-empty base gets a base back even when nothing was recorded, as the
  // comment on holds_filter_base requires.
  if (x.new_filter_base == NULL && bClientBase) QK_TRY(ctx, QK_vhash__alloc(ctx, &x.new_filter_base));
  QK_TRY(ctx, write_filter_base(ctx, pkg->db, x.new_filter_base));
  QK_TRY(ctx, finish_package(ctx, pkg));
done:
  QK_RELEASE(ctx, QK_varray__free(ctx, pOrder));
  QK_RELEASE(ctx, QK_vhash__free(ctx, x.states));
  QK_RELEASE(ctx, QK_vhash__free(ctx, x.new_filter_base));
  QK_RELEASE(ctx, tav_defin__free(ctx, &x.defin));
  QK_free(ctx, pszTimeOfSync);
}

/* ---- The "245" package ---- */

static const char s_row_versions_insert_sql[] = "INSERT INTO \"p$rv$%s\" (rid, txid) VALUES (?, ?)";
// Each table ends with a row whose rid is the empty blob and whose txid is a brace-wrapped text:
// "safe":true or nothing.
static const char s_row_versions_end_sql[] = "INSERT INTO \"p$rv$%s\" (rid, txid) VALUES (X'', '{%s}')";

// Builds a "245" package. Row 0 gets the client's baseline text with the server's count. Each
// table then gets a p$rv$ list of its rows up to the baseline txid, ended by a marker row.
// Filtered tables add their digests to the filter base. A late transaction throws busy-retry.
void tav_export__rebase_package(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                                tav_filter *prev_filter, const tav_baseline *baseline, QK_int64 server_count,
                                tav_filter *filter, const char *dir, tav_pkg *pkg) {
  tav_defin *pDefin = NULL;
  QK_vhash *pStates = NULL, *pBase = NULL;
  QK_varray *pOrder = NULL;
  sqlite3_stmt *pRows = NULL;
  char *pszTimeOfSync = NULL, *pszDigest = NULL;
  QK_int64 schemaTxid = 0, countNow = 0;
  QK_uint32 tables = 0;
  int bHasTimeOfSync = 0;
  const char *pszTbl = NULL;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, baseline);
  QK_ARG_NOT_NULL(ctx, pkg);
  if (filter != NULL) QK_TRY(ctx, tav_filter__has_time_of_sync(ctx, filter, 0, &bHasTimeOfSync));
  if (bHasTimeOfSync) {
    QK_TRY(ctx, ops->get_utc_date(ctx, h, &pszTimeOfSync));
    QK_TRY(ctx, set_filter_hash(ctx, &pBase, "", pszTimeOfSync));
  }
  QK_TRY(ctx, tav_pkg__create(ctx, dir, pv, pkg));
  QK_TRY(ctx, ops->fetch_schema(ctx, h, filter, &schemaTxid, NULL, &pDefin));
  QK_TRY(ctx, write_baseline_text(ctx, pkg->db, baseline->txid, baseline->rstamp, baseline->rebaseid, server_count,
                                  baseline->schema_txid));
  QK_TRY(ctx, QK_vhash__alloc(ctx, &pStates));
  QK_TRY(ctx, tav_defin__order_tables_by_fk(ctx, pDefin, &pOrder));
  QK_TRY(ctx, QK_varray__count(ctx, pOrder, &tables));
  for (QK_uint32 i = 0; i < tables; i++) {
    tav_export_range range = {};
    tav_export_state *pState = NULL;
    int bUnfiltered = 0, bFilteredNow = 0;
    QK_TRY(ctx, QK_varray__get__sz(ctx, pOrder, i, &pszTbl));
    range.spec_type = BY_TXID;
    range.first = 1;
    // The range is the whole history up to the client's baseline, so the listing holds every row
    // the client should have.
    range.last = baseline->txid;
    // With range.first at 1 and schema_changed 0, no column dumps are sought; protocol version 0
    // makes assume-stable depend on previous filtering alone.
    QK_TRY(ctx, tav_export__table_state(ctx, ops, h, pDefin, 0, 0, filter, pszTimeOfSync, NULL, NULL, 0, &range,
                                        pszTbl, NULL, pStates, &pState));
    QK_TRY(ctx, state_flag(ctx, pState, "unfiltered", &bUnfiltered));
    QK_TRY(ctx, state_flag(ctx, pState, "filtered-now", &bFilteredNow));
    QK_TRY(ctx, tav_pkg__create_row_versions_table(ctx, pkg->db, pszTbl));
    QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pkg->db, &pRows, s_row_versions_insert_sql, pszTbl));
    // Only row versions are written here, so no delta statement is passed.
    QK_TRY(ctx, ops->export_table(ctx, h, pv, pDefin, pStates, pszTbl, &range, NULL,
                                  bFilteredNow ? &pszDigest : NULL, pRows, NULL));
    QK_TRY(ctx, QK_sqlite__finalize(ctx, &pRows));
    if (pszDigest != NULL) {
      QK_TRY(ctx, set_filter_hash(ctx, &pBase, pszTbl, pszDigest));
      QK_free(ctx, pszDigest);
      pszDigest = NULL;
    }
    /* The client may keep its rows of a safe table as they are. */
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, pkg->db, s_row_versions_end_sql, pszTbl,
                                       prev_filter == filter && baseline->schema_txid == schemaTxid && bUnfiltered
                                           ? "\"safe\":true"
                                           : ""));
    // Cleared after each finished table, so the cleanup names a table only when the failure
    // happened inside the loop.
    pszTbl = NULL;
  }
  QK_TRY(ctx, write_filter_base(ctx, pkg->db, pBase));
  QK_TRY(ctx, ops->count_txids(ctx, h, baseline->txid, &countNow));
  // The count taken by check_baseline must still hold, or the listing may miss a transaction.
  if (countNow != server_count) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "late arrival of txid during 245 pkg export");
done:
  add_table_context(ctx, pDefin, pszTbl, "exporting changes from");
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pRows));
  QK_RELEASE(ctx, QK_varray__free(ctx, pOrder));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pStates));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pBase));
  QK_RELEASE(ctx, tav_defin__free(ctx, &pDefin));
  QK_free(ctx, pszTimeOfSync);
  QK_free(ctx, pszDigest);
}

/* ---- The generation builder ---- */

static const char s_gen_discard_marker_sql[] =
    "INSERT INTO \"p$u$%s\" (z_rid, z_gen_del, z_gen_add) VALUES ('filter-discard', -1, -1)";
static const char s_gen_column_dump_marker_sql[] =
    "INSERT INTO \"p$u$%s\" (z_rid, z_gen_del, z_gen_add) VALUES (?, -1, -1)";
// The generation form's header JSON goes into the id column of p$gen's generation 0 row.
static const char s_gen_header_sql[] = "UPDATE p$gen SET id = ? WHERE generation = 0";

/* What one generation export shares across its tables. */
typedef struct generation_export {
  const tav_backend_ops *ops;
  tav_db_handle *h;
  tav_pkg *pkg;
  tav_defin *defin;
  QK_vhash *states;
  tav_filter *filter, *prev_filter;
  const char *time_of_sync, *prev_time_of_sync;
  int schema_changed;
  // Set from a full resend, or from a baseline at or below the purge.
  int from_scratch; /* purged baseline or full resend: every table again */
  // The client's baseline generation; a table whose purge lies beyond it is sent from scratch.
  QK_int64 client_generation;
  QK_int64 pushed_txid;
  const QK_uint8 *pushed_rstamp; /* a push the client saw no answer to, applied (NULL: none) */
  const QK_vhash *filter_base;
  // Header JSON: pv, first-rstamp, the schema, g0 and filter-base, written to p$gen at the end.
  QK_vhash *header;
  int has_content;
} generation_export;

// Exports one table into p$u$ alone: state, per-table purge test, a changes test, export_table,
// discard marker, column dump. An empty result drops the table. The range arrives by value, so its
// changes stay local.
static void export_generation_table(QK_context *ctx, generation_export *x, const char *tbl_id,
                                    tav_export_range range) {
  tav_export_state *pState = NULL;
  QK_vhash *pHeaderBase = NULL;
  const char *pszPrevHash = NULL;
  char *pszDigest = NULL;
  QK_string *pInsert = NULL;
  sqlite3_stmt *pRows = NULL;
  int bExcluded = 0, bDiscard = 0, bRefilter = 0, bFilteredNow = 0, bEmpty = 0;
  QK_uint32 dumps = 0;
  QK_int64 purged = 0;
  if (x->prev_filter != NULL) QK_TRY(ctx, tav_filter__is_table_excluded(ctx, x->prev_filter, tbl_id, &bExcluded));
  // A table the previous filter excluded is sent from generation 1.
  if (bExcluded) range.first = 1;
  if (x->filter_base != NULL) QK_TRY(ctx, QK_vhash__check__sz(ctx, x->filter_base, tbl_id, &pszPrevHash));
  QK_TRY(ctx, tav_export__table_state(ctx, x->ops, x->h, x->defin, 6, 0, x->filter, x->time_of_sync, x->prev_filter,
                                      x->prev_time_of_sync, x->schema_changed, &range, tbl_id, pszPrevHash, x->states,
                                      &pState));
  QK_TRY(ctx, mark_client_pushes(ctx, x->pushed_txid, x->pushed_rstamp, pState));
  // The purge is read only when the export is not already from scratch, which needs none.
  if (!x->from_scratch) QK_TRY(ctx, x->ops->get_table_purged(ctx, x->h, tbl_id, &purged));
  if (x->from_scratch || x->client_generation < purged) QK_TRY(ctx, resend_from_scratch(ctx, pState, &range));
  QK_TRY(ctx, dump_count(ctx, pState, &dumps));
  QK_TRY(ctx, state_flag(ctx, pState, "needs-refiltered", &bRefilter));
  QK_TRY(ctx, state_flag(ctx, pState, "filtered-now", &bFilteredNow));
  // Refiltering or dumps force the export; otherwise a table without changes is skipped.
  if (!bRefilter && dumps == 0) {
    int bChanged = 0;
    QK_TRY(ctx, x->ops->table_has_changes(ctx, x->h, tbl_id, &range, &bChanged));
    if (!bChanged) {
      // An unchanged, filtered table keeps the client's digest in the header's filter base.
      if (bFilteredNow && pszPrevHash != NULL) {
        QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, x->header, "filter-base", &pHeaderBase));
        QK_TRY(ctx, QK_vhash__update__string(ctx, pHeaderBase, tbl_id, pszPrevHash));
      }
      goto done;
    }
  }
  QK_TRY(ctx, tav_pkg__create_rows_table(ctx, x->pkg->db, x->defin, tbl_id, 6));
  QK_TRY(ctx, tav_export__build_row_insert(ctx, 6, x->defin, tbl_id, &pInsert));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, x->pkg->db, &pRows, "%s", QK_string__sz(pInsert)));
  QK_TRY(ctx, x->ops->export_table(ctx, x->h, 6, x->defin, x->states, tbl_id, &range, pszPrevHash,
                                   bFilteredNow ? &pszDigest : NULL, pRows, NULL));
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pRows));
  if (pszDigest != NULL) {
    QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, x->header, "filter-base", &pHeaderBase));
    QK_TRY(ctx, QK_vhash__update__string(ctx, pHeaderBase, tbl_id, pszDigest));
  }
  QK_TRY(ctx, state_flag(ctx, pState, "needs-discard", &bDiscard));
  // The discard marker is a p$u$ row, so a discarded table never counts as empty below.
  if (bDiscard) QK_TRY(ctx, QK_sqlite__exec_printf(ctx, x->pkg->db, s_gen_discard_marker_sql, tbl_id));
  // Column dumps are written only for incremental exports without a discard.
  if (dumps > 0 && !bDiscard && range.first >= 2)
    QK_TRY(ctx, column_dump(ctx, x->ops, x->h, x->pkg->db, x->defin, tbl_id, pState, &range,
                            s_gen_column_dump_marker_sql));
  // 1 - EXISTS is 1 exactly when the table has no rows.
  QK_TRY(ctx, QK_sqlite__one_bool(ctx, x->pkg->db, &bEmpty, "SELECT 1 - EXISTS (SELECT 1 FROM \"p$u$%s\")", tbl_id));
  if (bEmpty) {
    QK_TRY(ctx, QK_sqlite__exec_printf(ctx, x->pkg->db, "DROP TABLE \"p$u$%s\"", tbl_id));
  } else {
    QK_TRY(ctx, QK_vhash__update__bool(ctx, pState, "had-export-deltas", 1));
    x->has_content = 1;
  }
done:
  add_table_context(ctx, x->defin, tbl_id, "exporting changes from");
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pRows));
  QK_RELEASE(ctx, QK_string__free(ctx, pInsert));
  QK_free(ctx, pszDigest);
}

// Builds the generation-form package. It checks the baseline generation and any pending push, and
// stops on a status. It gathers a JSON header, exports generations past the client's and every
// table in foreign-key order, and deletes unkept pushed inserts. The header goes into p$gen and
// the package is committed, or closed without content.
void tav_export__generation_package(QK_context *ctx, const char *dir, const tav_backend_ops *ops, tav_db_handle *h,
                                    int pv, int push_mode, QK_int64 pushed_txid, const char *pushed_package,
                                    QK_int64 generation, QK_int64 generation_id, int full_resend,
                                    QK_int64 export_generation, const QK_uint8 *pending_rstamp, tav_filter *filter,
                                    tav_filter *prev_filter, const QK_vhash *filter_base, QK_int64 filter_txid,
                                    tav_pkg *pkg, QK_vhash **ppStatus) {
  generation_export x = {};
  QK_varray *pOrder = NULL;
  QK_vhash *pHeaderBase = NULL;
  QK_string *pJson = NULL;
  sqlite3_stmt *pStmt = NULL;
  char *pszTimeOfSync = NULL;
  char szHex[33];
  QK_uint8 rstamp[16] = {0};
  QK_int64 purged = 0, schemaTxid = 0, schemaGeneration = 0, cutoff = 0, txid = 0, rebaseid = 0;
  QK_uint32 tables = 0;
  int bHasTimeOfSync = 0, bClientBase = 0, bTablesGone = h != NULL && h->tables_gone > 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pkg);
  QK_ARG_NOT_NULL(ctx, ppStatus);
  /* A client on a transaction baseline without a txid has no baseline at all. */
  if (generation < 0) generation = 0;
  x.ops = ops;
  x.h = h;
  x.pkg = pkg;
  x.filter = filter;
  x.prev_filter = prev_filter;
  x.filter_base = filter_base;
  x.client_generation = generation;
  x.pushed_txid = pushed_txid;
  x.from_scratch = full_resend != 0;
  x.has_content = push_mode != 0;

  // One backend read gives both whether the baseline exists and the purge generation. A purged
  // baseline is sent from scratch. An unknown one gets a status and a package of generations
  // 1..generation.
  if (generation > 0) {
    int bExists = 0;
    /* One read for both: whether the baseline generation exists counts only below the purge. */
    QK_TRY(ctx, ops->generation_exists(ctx, h, generation, generation_id, &bExists, &purged, NULL, NULL));
    if (purged >= generation) {
      x.from_scratch = 1;
    } else if (!bExists) {
      QK_TRY(ctx, ensure_status(ctx, ppStatus));
      QK_TRY(ctx, ops->get_tx_info(ctx, h, 1, *ppStatus, &txid, rstamp, &rebaseid));
      QK_TRY(ctx, tav_pkg__create(ctx, dir, 6, pkg));
      QK_TRY(ctx, ops->export_generations(ctx, h, 1, generation, pkg->db, NULL));
    }
  }
  // The pending push is checked unless the client has a baseline that is sent from scratch, by
  // purge or full resend.
  if (!(generation > 0 && x.from_scratch) && !rstamp_is_zero(pending_rstamp)) {
    int bFound = 0;
    QK_int64 g = 0, c = 0;
    QK_TRY(ctx, ops->find_tx_by_rstamp(ctx, h, pending_rstamp, 0, 0, &bFound, &g, &c, NULL));
    // Without a baseline or without the push found, a status carries the answer and ends the
    // export.
    if (!bFound || generation == 0) {
      QK_TRY(ctx, ensure_status(ctx, ppStatus));
      QK_TRY(ctx, QK_vhash__update__bool(ctx, *ppStatus, "push-succeeded", bFound));
    } else {
      if (*ppStatus != NULL) QK_TRY(ctx, QK_vhash__update__bool(ctx, *ppStatus, "push-succeeded", 1));
      x.pushed_rstamp = pending_rstamp;
    }
  }
  if (*ppStatus != NULL) goto done;
  /* A push is always answered with a package, even one without changes; so is a pull while a
   * synchronised table is gone (the schema goes with it, as below). */
  if (generation == export_generation && filter == NULL && prev_filter == NULL && !full_resend && !push_mode &&
      !bTablesGone)
    goto done;

  QK_TRY(ctx, QK_vhash__alloc(ctx, &x.header));
  QK_TRY(ctx, QK_vhash__add__int64(ctx, x.header, "pv", pv));
  QK_TRY(ctx, holds_filter_base(ctx, filter_base, &bClientBase));
  // A non-empty base from the client always gets a filter-base in the header, even an empty one.
  if (bClientBase) QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, x.header, "filter-base", &pHeaderBase));
  if (filter_base != NULL) QK_TRY(ctx, tav_filter__get_time_of_sync(ctx, filter_base, &x.prev_time_of_sync));
  if (filter != NULL) QK_TRY(ctx, tav_filter__has_time_of_sync(ctx, filter, 0, &bHasTimeOfSync));
  if (bHasTimeOfSync) {
    QK_TRY(ctx, ops->get_utc_date(ctx, h, &pszTimeOfSync));
    QK_TRY(ctx, QK_vhash__ensure__vhash(ctx, x.header, "filter-base", &pHeaderBase));
    QK_TRY(ctx, QK_vhash__update__string(ctx, pHeaderBase, "", pszTimeOfSync));
    x.time_of_sync = pszTimeOfSync;
  }
  QK_TRY(ctx, tav_pkg__create(ctx, dir, 6, pkg));
  // A client with no baseline gets the first stamp as 32 hex digits, which fits szHex with its
  // terminator.
  if (generation == 0) {
    QK_TRY(ctx, ops->get_tx_info(ctx, h, 1, NULL, &txid, rstamp, &rebaseid));
    QK_hex__encode_buflen(szHex, rstamp, 16);
    QK_TRY(ctx, QK_vhash__add__string(ctx, x.header, "first-rstamp", szHex));
    x.has_content = 1;
  }
  QK_TRY(ctx, ops->fetch_schema(ctx, h, filter, &schemaTxid, &schemaGeneration, &x.defin));
  // A schema generation of 0 means the schema moved after the export generation was fixed.
  if (schemaGeneration == 0) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "schema change after setting export generation");
  if (filter_txid > 0 && filter_txid != schemaTxid)
    QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "schema change inbetween filter lookup and package export");
  QK_VERIFY(ctx, schemaGeneration >= 1);
  QK_VERIFY(ctx, schemaGeneration <= export_generation);
  // The schema changed when the client's generation lies before the schema's generation.
  x.schema_changed = generation < schemaGeneration;
  /* A schema that left out a table gone from SQL Server goes with every package until the table
   * is out of synchronisation: the clients drop the table. */
  if (filter != prev_filter || x.schema_changed || full_resend || bTablesGone) {
    QK_TRY(ctx, tav_defin__put_into_vhash(ctx, x.defin, x.header, 0));
    x.has_content = 1;
  }
  // Only generations after the client's are listed; a cutoff above 1 goes into the header as g0.
  QK_TRY(ctx, ops->export_generations(ctx, h, generation + 1, export_generation, pkg->db, &cutoff));
  if (cutoff > 1) QK_TRY(ctx, QK_vhash__add__int64(ctx, x.header, "g0", cutoff));
  if (generation < export_generation) x.has_content = 1;

  QK_TRY(ctx, QK_vhash__alloc(ctx, &x.states));
  QK_TRY(ctx, tav_defin__order_tables_by_fk(ctx, x.defin, &pOrder));
  QK_TRY(ctx, QK_varray__count(ctx, pOrder, &tables));
  for (QK_uint32 i = 0; i < tables; i++) {
    const char *pszTbl = NULL;
    // Each table gets a fresh range from generation + 1 to the export generation.
    tav_export_range range = {};
    QK_TRY(ctx, QK_varray__get__sz(ctx, pOrder, i, &pszTbl));
    range.spec_type = BY_GENERATION;
    range.first = generation + 1;
    range.last = export_generation;
    range.cutoff_generation = cutoff;
    QK_TRY(ctx, export_generation_table(ctx, &x, pszTbl, range));
  }
  if (pushed_package != NULL)
    QK_TRY(ctx, delete_unkept_inserts(ctx, pushed_package, x.defin, x.states, pOrder, pkg->db, 6, 0, 0));

  if (!x.has_content) {
    QK_TRY(ctx, tav_pkg__close(ctx, pkg));
    goto done;
  }
  // The header is written last, so it holds every table's digest.
  QK_TRY(ctx, to_json(ctx, x.header, &pJson));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pkg->db, &pStmt, "%s", s_gen_header_sql));
  QK_TRY(ctx, QK_sqlite__bind_text(ctx, pStmt, 1, QK_string__sz(pJson)));
  QK_TRY(ctx, run_statement(ctx, pStmt));
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_TRY(ctx, finish_package(ctx, pkg));
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
  QK_RELEASE(ctx, QK_varray__free(ctx, pOrder));
  QK_RELEASE(ctx, QK_vhash__free(ctx, x.states));
  QK_RELEASE(ctx, QK_vhash__free(ctx, x.header));
  QK_RELEASE(ctx, tav_defin__free(ctx, &x.defin));
  QK_free(ctx, pszTimeOfSync);
}

/* ---- Entry ---- */

void tav_export__package(QK_context *ctx, const char *dir, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                         int push_mode, int full_resend, tav_baseline *baseline, QK_int64 export_generation,
                         const QK_uint8 *pending_rstamp, tav_filter *filter, tav_filter *prev_filter,
                         const QK_vhash *filter_base, QK_int64 filter_txid, tav_pkg *pkg, QK_vhash **ppStatus) {
  QK_ARG_NOT_NULL(ctx, baseline);
  // Protocol versions before 6, and any client with a txid baseline, go to the txid form. Others
  // go to the generation form.
  if (pv < 6 || baseline->txid > 0)
    QK_TRY(ctx, tav_export__txid_package(ctx, dir, ops, h, pv, push_mode, full_resend, baseline, pending_rstamp,
                                         filter, prev_filter, filter_base, filter_txid, export_generation, pkg,
                                         ppStatus));
  else
    QK_TRY(ctx, tav_export__generation_package(ctx, dir, ops, h, pv, push_mode, baseline->pushed_txid,
                                               baseline->pushed_package, baseline->generation,
                                               baseline->generation_id, full_resend, export_generation, pending_rstamp,
                                               filter, prev_filter, filter_base, filter_txid, pkg, ppStatus));
done:;
}

/* ---- Stamp-only and empty packages ---- */

void tav_export__rstamp_rows(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv, QK_int64 txid,
                             const QK_uint8 *rstamp, QK_int64 rebaseid, int *pbNotClone, const char *dir,
                             tav_pkg *pkg) {
  // Exports transaction rows from txid + 1 to the server's maximum. When the client's stamp at
  // txid does not match the server's, the client is flagged as not a clone and gets every row from
  // 1. *pbNotClone is written only on success.
  QK_int64 maxTxid = 0, maxCount = 0, first = txid + 1, countNow = 0;
  int bNotClone = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pkg);
  QK_TRY(ctx, ops->get_max_txid(ctx, h, 0, &maxTxid, &maxCount));
  if (txid > 0 && !rstamp_is_zero(rstamp)) {
    int bMatch = 0;
    QK_int64 g = 0, c = 0;
    QK_TRY(ctx, ops->find_tx_by_rstamp(ctx, h, rstamp, rebaseid, txid, &bMatch, &g, &c, NULL));
    if (!bMatch) {
      bNotClone = 1;
      first = 1;
    }
  }
  /* Stamp rows are transaction rows: a version-6 client gets them in the transaction form. */
  QK_TRY(ctx, tav_pkg__create(ctx, dir, pv < 5 ? pv : 5, pkg));
  QK_TRY(ctx, ops->export_meta_table(ctx, h, "tx", NULL, s_tx_rows_columns, first, maxTxid, NULL, pkg->db));
  if (first > 1) {
    // The row just below first is the client's baseline, marked as the last sync.
    QK_TRY(ctx, ops->export_meta_table(ctx, h, "tx", NULL, s_tx_rows_columns, first - 1, first - 1, NULL, pkg->db));
    QK_TRY(ctx, run_int64s(ctx, pkg->db, s_last_sync_sql, 1, first - 1, 0));
  }
  QK_TRY(ctx, ops->count_txids(ctx, h, maxTxid, &countNow));
  // A transaction arriving during the export changes the count, which makes the caller retry.
  if (countNow != maxCount) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, "late arrival of txid during rstamp pkg export");
  QK_TRY(ctx, finish_package(ctx, pkg));
  if (pbNotClone != NULL) *pbNotClone = bNotClone;
done:;
}

void tav_export__rstamp_package(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv, QK_int64 txid,
                                const QK_uint8 *rstamp, QK_int64 rebaseid, int *pbNotClone, const char *dir,
                                tav_pkg *pkg) {
  QK_ARG_NOT_NULL(ctx, pkg);
  // Without a database handle, an empty package of version pv is made, and only a txid above 0
  // marks the client as not a clone.
  if (h != NULL) {
    QK_TRY(ctx, tav_export__rstamp_rows(ctx, ops, h, pv, txid, rstamp, rebaseid, pbNotClone, dir, pkg));
    goto done;
  }
  QK_TRY(ctx, tav_pkg__create(ctx, dir, pv, pkg));
  QK_TRY(ctx, finish_package(ctx, pkg));
  if (pbNotClone != NULL) *pbNotClone = txid > 0;
done:;
}

/* ---- Write-blocking filters ---- */

void tav_export__write_block_violated(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h,
                                      tav_filter *filter, QK_int64 txid, int *pbViolated) {
  // Tests one transaction against the write-blocking filter, table by table in foreign-key order.
  // For each table filtered now with changes in that transaction, it asks the backend whether the
  // transaction wrote outside the filter. It stops at the first table that did.
  tav_defin *pDefin = NULL;
  QK_vhash *pStates = NULL;
  QK_varray *pOrder = NULL;
  char *pszTimeOfSync = NULL;
  const char *pszTbl = NULL;
  QK_int64 schemaTxid = 0;
  QK_uint32 tables = 0;
  int bHasTimeOfSync = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pbViolated);
  // Write-blocking clauses are asked for here and in tav_export__table_state below, through the
  // flag 1.
  if (filter != NULL) QK_TRY(ctx, tav_filter__has_time_of_sync(ctx, filter, 1, &bHasTimeOfSync));
  if (bHasTimeOfSync) QK_TRY(ctx, ops->get_utc_date(ctx, h, &pszTimeOfSync));
  QK_TRY(ctx, ops->fetch_schema(ctx, h, filter, &schemaTxid, NULL, &pDefin));
  QK_TRY(ctx, QK_vhash__alloc(ctx, &pStates));
  QK_TRY(ctx, tav_defin__order_tables_by_fk(ctx, pDefin, &pOrder));
  QK_TRY(ctx, QK_varray__count(ctx, pOrder, &tables));
  for (QK_uint32 i = 0; i < tables; i++) {
    tav_export_range range = {};
    tav_export_state *pState = NULL;
    int bFilteredNow = 0, bChanged = 0, bOutside = 0;
    QK_TRY(ctx, QK_varray__get__sz(ctx, pOrder, i, &pszTbl));
    range.spec_type = BY_TXID;
    // A range of exactly one transaction.
    range.first = txid;
    range.last = txid;
    // The same filter and time of sync serve as current and previous, so the clauses never differ
    // and no dumps are sought.
    QK_TRY(ctx, tav_export__table_state(ctx, ops, h, pDefin, 0, 1, filter, pszTimeOfSync, filter, pszTimeOfSync, 0,
                                        &range, pszTbl, NULL, pStates, &pState));
    QK_TRY(ctx, state_flag(ctx, pState, "filtered-now", &bFilteredNow));
    if (bFilteredNow) QK_TRY(ctx, ops->table_has_changes(ctx, h, pszTbl, &range, &bChanged));
    if (bFilteredNow && bChanged) {
      QK_TRY(ctx, ops->txid_outside_filter(ctx, h, pStates, pszTbl, txid, &bOutside));
      *pbViolated = bOutside;
      if (bOutside) break;
    }
    // Cleared after each table, so the cleanup names a table only on a failure inside the loop.
    pszTbl = NULL;
  }
done:
  add_table_context(ctx, pDefin, pszTbl, "testing for write-block filter violations in");
  QK_RELEASE(ctx, QK_varray__free(ctx, pOrder));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pStates));
  QK_RELEASE(ctx, tav_defin__free(ctx, &pDefin));
  QK_free(ctx, pszTimeOfSync);
}
