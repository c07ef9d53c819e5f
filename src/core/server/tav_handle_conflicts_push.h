/* Applying a pushed package: adapting it to schema changes the server made since the client's
 * schema, settling its conflicts, having the store import what remains under a new
 * transaction, checking write-blocking filters and handing the audit rows to the store. All of
 * it runs inside the push's SQL Server transaction and the package's SQLite transaction; the
 * caller commits or rolls back. */
#ifndef TAV_HANDLE_CONFLICTS_PUSH_H
#define TAV_HANDLE_CONFLICTS_PUSH_H

#include <sqlite3.h>

#include "common/tav_filter.h"
#include "common/tav_parse_defin.h"
#include "qk/qk_context.h"
#include "qk/qk_vhash.h"
#include "server/tav_db_mssql.h"

/* Adjusts p$u$/p$rd$ of each table of the client's schema document ("tbls": id -> {"txid",
 * "cols": {col id -> {"name"}}}) to the server's schema: the values of the columns both
 * schemas have are kept (a renamed column's under its new name), those of columns the server
 * no longer synchronises are dropped; a table whose definition changed otherwise (its txid)
 * keeps its changes. *pbOutdated is set to 1, and the package left as it is, when it holds
 * changes the server's schema cannot take: changes of a table the server no longer
 * synchronises, or rows none of whose columns it still has. Such a push must not be applied:
 * the client is to pull the server's schema first. The plan and its application below, in
 * one. */
void tav_push__resolve_schema_changes(QK_context *ctx, sqlite3 *db, tav_defin *defin, QK_vhash *client_schema,
                                      int *pbOutdated);
/* What the adjustment takes, found without changing the package: *ppPlan (the caller frees it;
 * table id -> the columns its row table is rebuilt from) and *pbOutdated. The client's names
 * are data: a table to rebuild whose client columns the package's row table does not all have
 * is a malformed package (qklib 400), found before anything of the package is rebuilt. */
void tav_push__plan_schema_changes(QK_context *ctx, sqlite3 *db, tav_defin *defin, QK_vhash *client_schema,
                                   QK_vhash **ppPlan, int *pbOutdated);
/* Rebuilds the row tables of the plan. */
void tav_push__apply_schema_changes(QK_context *ctx, sqlite3 *db, const QK_vhash *pPlan);

/* Settles, imports and audits the package. The flags are only ever set to 1; txid (opt) gets
 * the transaction the push was imported under. */
void tav_push__apply_package(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, tav_defin *defin,
                             tav_filter *filter, const QK_uint8 *rstamp, sqlite3 *db, QK_int64 fid,
                             int *pbRejected, int *pbPurged, int *pbWriteBlockViolated, QK_int64 *pTxid);

/* Stamps the package's audit rows (p$audit must exist) with txid and has the store copy them. */
void tav_push__import_audit_rows(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, sqlite3 *db,
                                 QK_int64 txid);

#endif
