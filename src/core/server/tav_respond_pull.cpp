/* The pull: reading its query, the pull core, the retried transaction and the status
 * document written into response packages. */
#include "server/tav_respond_pull.h"

#include <stdint.h>
#include <string.h>

#include <sqlite3.h>

#include "common/tav_filter.h"
#include "common/tav_utils.h"
#include "qk/qk_hex.h"
#include "qk/qk_malloc.h"
#include "qk/qk_misc_utils.h"
#include "qk/qk_str_utils.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_handle_conflicts_download.h"
#include "server/tav_respond.h"
#include "server/tav_respond_query.h"

/* ---- Status document ---- */

static const char s_status_row_sql[] = "INSERT INTO p$tx (scheme, txid) VALUES ('HTTP 244', ?)";
// The version-6 form of the status row: the JSON text becomes the id of the p$gen row of
// generation 0, where the statement above adds it as a p$tx row instead.
static const char s_status_header_sql[] = "UPDATE p$gen SET id = ? WHERE generation = 0";
// True when the package already holds a p$tx table, which marks a package written in the
// transaction form.
static const char s_tx_table_exists_sql[] =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' and tbl_name='p$tx')";

// Writes the status document as JSON into the package's database and ends there: it creates the
// package when it has no path yet, then issues COMMIT and closes pkg->db. Afterwards only
// pkg->path is left, ready for tav_respond__compress_response. Because it ends with COMMIT, a
// transaction must be open on pkg->db. Clients below version 6 always get the transaction form; a
// version-6 client gets it only when the package already has p$tx.
void tav_respond__write_status_json(QK_context *ctx, const char *pszTempDir, int pv, QK_vhash *pStatusDoc,
                                    tav_pkg *pkg) {
  QK_string *pJson = NULL;
  sqlite3_stmt *pStmt = NULL;
  // Version 5, for example, writes a p$tx row without looking; version 6 starts false and asks the
  // package.
  int bTxForm = pv < 6;
  QK_ARG_NOT_NULL(ctx, pStatusDoc);
  QK_ARG_NOT_NULL(ctx, pkg);
  // A pull that exported nothing has no package yet, so one is created here to carry the lone
  // status document.
  if (pkg->path == NULL) QK_TRY(ctx, tav_pkg__create(ctx, pszTempDir, pv, pkg));
  QK_ARG_NOT_NULL(ctx, pkg->db);
  /* A version-6 client whose baseline is still a txid is answered in the transaction form
   * (the "245" package, for one): the status row goes where that form keeps it. */
  if (!bTxForm) QK_TRY(ctx, QK_sqlite__one_bool(ctx, pkg->db, &bTxForm, "%s", s_tx_table_exists_sql));
  // Only the header form records pv, and it does so before serializing so that the JSON carries
  // it.
  if (!bTxForm) QK_TRY(ctx, QK_vhash__update__int64(ctx, pStatusDoc, "pv", pv));
  QK_TRY(ctx, QK_sqlite__prepare_printf(ctx, pkg->db, &pStmt, "%s", bTxForm ? s_status_row_sql : s_status_header_sql));
  QK_TRY(ctx, QK_string__alloc(ctx, &pJson));
  QK_TRY(ctx, QK_vhash__to_json(ctx, pStatusDoc, pJson));
  // The JSON is parameter 1 of either statement: the txid of the p$tx row, or the id of generation
  // 0.
  QK_TRY(ctx, QK_sqlite__bind_text(ctx, pStmt, 1, QK_string__sz(pJson)));
  // Neither statement returns rows, so any step result other than DONE is an error.
  QK_TRY(ctx, QK_sqlite__step_expect(ctx, pStmt, SQLITE_DONE));
  QK_TRY(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, "COMMIT TRANSACTION"));
  QK_TRY(ctx, QK_sqlite__close(ctx, &pkg->db));
done:
  // Runs on every exit; it matters when a step failed before the finalize above.
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
}

/* ---- The retried transaction ---- */

static int default_random_byte(void *pData) {
  // One byte from SQLite's PRNG, 0 to 255: the random factor of a retry pause.
  unsigned char b = 0;
  (void)pData;
  sqlite3_randomness(1, &b);
  return b;
}

static void default_sleep_ms(void *pData, QK_uint32 ms) {
  (void)pData;
  QK_sleep_ms((int)ms);
}

// The pacing used when a caller passes NULL: SQLite randomness and a real sleep, with no data.
static const tav_retry_pacing s_default_pacing = {default_random_byte, default_sleep_ms, NULL};

// Sleeps attempt × random byte × 4 ms. Attempt 1 waits 0 to 1020 ms and attempt 3 waits 0 to 3060
// ms, so pauses grow with each attempt and are spread at random. A random byte of 0 means no
// pause.
void tav_respond__retry_pause(const tav_retry_pacing *pPacing, int attempt) {
  if (pPacing == NULL) pPacing = &s_default_pacing;
  pPacing->sleep_ms(pPacing->pData, (QK_uint32)attempt * (QK_uint32)pPacing->random_byte(pPacing->pData) * 4u);
}

/* SQL Server's error for a name that no longer stands for an object. */
#define MSSQL_INVALID_OBJECT_NAME 208

// Decides from the pending error whether an attempt is retried. A deadlock victim or a busy error
// is retried every time. A dropped table, or SQL Server's error 208, is retried only once per run:
// *pbDropRetried records that once, and a later drop error then returns with *pbRetry 0.
void tav_respond__should_retry(QK_context *ctx, int *pbDropRetried, int *pbRetry) {
  *pbRetry = QK_context__error_equals(ctx, QK_ERR_DEADLOCK_VICTIM) || QK_context__error_equals(ctx, QK_ERR_BUSY_RETRY);
  if (*pbRetry || *pbDropRetried) return;
  *pbRetry = QK_context__error_equals(ctx, TAV_ERR_TABLE_DROPPED);
  if (!*pbRetry) QK_mssql__error_has_native(ctx, MSSQL_INVALID_OBJECT_NAME, pbRetry);
  *pbDropRetried = *pbRetry;
}

// Runs the export inside a backend transaction and retries it on the errors should_retry accepts.
// After TAV_RETRY_MAX_ATTEMPTS failed attempts it gives code 4808 with the error text. Each
// attempt reloads the current filter and the filter the client's data was built with, rebuilds the
// package and status document from nothing, and commits. *pProtocolCode becomes 0 only on a
// commit.
void tav_respond__run_with_retry_paced(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                                       int push_mode, const tav_user_identity *pIdentity, const char *pszFilter,
                                       const QK_vhash *pFilterBase, int full_resend, tav_baseline *pBaseline,
                                       const QK_uint8 *pPendingRstamp, const char *pszTempDir, tav_pkg *pkg,
                                       QK_vhash **ppStatusDoc, int *pProtocolCode, QK_string **ppMessage,
                                       const tav_retry_pacing *pPacing) {
  tav_filter *pFilter = NULL, *pPrevFilter = NULL;
  QK_int64 clientFilterId = 0, filterTxid = 0, exportGeneration = 0;
  int attempt = 0, bOpen = 0, bUnknownPrev = 0, bDropRetried = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pkg);
  QK_ARG_NOT_NULL(ctx, ppStatusDoc);
  QK_ARG_NOT_NULL(ctx, pProtocolCode);
  // No filter in the query reads as id 0, the same value used below for "no current filter".
  if (pszFilter != NULL) QK_TRY(ctx, QK_int64__parse(ctx, &clientFilterId, pszFilter));
  for (;;) {
    int bDeadlock = 0, bRetry = 0;
    // Zeroed before each begin; begin_tx fills it with the generation this attempt exports.
    exportGeneration = 0;
    ops->begin_tx(ctx, h, &exportGeneration);
    // A failed begin leaves bOpen 0, so no rollback is tried for it.
    if (QK_context__has_error(ctx)) goto attempt_failed;
    /* Begun: whatever fails from here leaves a transaction to end. */
    bOpen = 1;
    // The two filters of the last attempt may be one object, so the previous one is freed only
    // when it is distinct; this avoids freeing it twice.
    if (pPrevFilter != pFilter) tav_filter__free(ctx, &pPrevFilter);
    pPrevFilter = NULL;
    tav_filter__free(ctx, &pFilter);
    // The filter is read inside the transaction, so it matches the data exported under it.
    tav_respond__get_filter(ctx, ops, h, pIdentity, &pFilter, &filterTxid);
    if (QK_context__has_error(ctx)) goto attempt_failed;
    bUnknownPrev = 0;
    // Client id 7 with current filter 9 loads filter 7 by id and user name. Client id 9 with
    // current filter 9 shares one object through both pointers.
    if (clientFilterId != (pFilter != NULL ? pFilter->filter_id : 0)) {
      ops->get_filter(ctx, h, clientFilterId, pIdentity != NULL ? pIdentity->name : NULL, &pPrevFilter);
      if (QK_context__has_error(ctx)) goto attempt_failed;
      /* A filter deleted since the client's data was built with it tells nothing of which
       * tables, columns and rows the client holds: it gets everything again. */
      bUnknownPrev = clientFilterId != 0 && pPrevFilter == NULL;
    } else {
      pPrevFilter = pFilter;
    }
    // The package and document of a failed attempt are dropped, so each attempt starts empty. A
    // close failure jumps to done and is not retried.
    QK_TRY(ctx, tav_pkg__close(ctx, pkg));
    QK_vhash__free(ctx, *ppStatusDoc);
    *ppStatusDoc = NULL;
    // A full resend or an unknown previous filter makes the export send everything again.
    tav_export__package(ctx, pszTempDir, ops, h, pv, push_mode, full_resend || bUnknownPrev, pBaseline,
                        exportGeneration, pPendingRstamp, pFilter, pPrevFilter, pFilterBase, filterTxid, pkg,
                        ppStatusDoc);
    if (QK_context__has_error(ctx)) goto attempt_failed;
    // A failed commit goes to done with bOpen still 1, so done rolls the transaction back instead
    // of retrying.
    QK_TRY(ctx, ops->commit_tx(ctx, h));
    bOpen = 0;
    *pProtocolCode = 0;
    goto done;
  attempt_failed:
    QK_context__add_frame(ctx, __FILE__, __LINE__);
    // Read before the error is reset, because it decides below whether to roll back.
    bDeadlock = QK_context__error_equals(ctx, QK_ERR_DEADLOCK_VICTIM);
    tav_respond__should_retry(ctx, &bDropRetried, &bRetry);
    if (!bRetry) goto done;
    attempt++;
    // With the limit reached, the error text moves to *ppMessage and the error is cleared, so the
    // caller sees code 4808 and no error.
    if (attempt >= TAV_RETRY_MAX_ATTEMPTS) {
      tav_respond__take_error_text(ctx, NULL, ppMessage);
      QK_context__reset_error(ctx);
      *pProtocolCode = TAV_PROTO_BUSY;
      goto done;
    }
    QK_context__reset_error(ctx);
    /* SQL Server has already rolled back the transaction of a deadlock victim. */
    if (bOpen && !bDeadlock) QK_TRY(ctx, ops->rollback_tx(ctx, h));
    bOpen = 0;
    // The pause comes after the rollback, so this attempt holds no transaction while it waits.
    tav_respond__retry_pause(pPacing, attempt);
  }
done:
  // A misconfiguration becomes code 5576 with its text and the hint, and a purged baseline becomes
  // 5832 with no message. Any other error stays pending for the caller.
  if (QK_context__error_equals(ctx, QK_ERR_SERVER_MISCONFIGURATION)) {
    tav_respond__take_error_text(ctx, TAV_PROTO_TEXT_MISCONFIGURATION_HINT, ppMessage);
    QK_context__reset_error(ctx);
    *pProtocolCode = TAV_PROTO_CONFIGURATION;
  } else if (QK_context__error_equals(ctx, TAV_ERR_BASELINE_PURGED)) {
    QK_context__reset_error(ctx);
    *pProtocolCode = TAV_PROTO_PURGED;
  }
  // Ends a transaction still open, for example after a failed commit or an error that is not
  // retried.
  if (bOpen) QK_RELEASE(ctx, ops->rollback_tx(ctx, h));
  // The same aliasing rule as at the top of the loop.
  if (pPrevFilter != pFilter) QK_RELEASE(ctx, tav_filter__free(ctx, &pPrevFilter));
  QK_RELEASE(ctx, tav_filter__free(ctx, &pFilter));
}

// The paced form with NULL pacing: SQLite randomness and real sleeps.
void tav_respond__run_with_retry(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                                 int push_mode, const tav_user_identity *pIdentity, const char *pszFilter,
                                 const QK_vhash *pFilterBase, int full_resend, tav_baseline *pBaseline,
                                 const QK_uint8 *pPendingRstamp, const char *pszTempDir, tav_pkg *pkg,
                                 QK_vhash **ppStatusDoc, int *pProtocolCode, QK_string **ppMessage) {
  QK_TRY(ctx, tav_respond__run_with_retry_paced(ctx, ops, h, pv, push_mode, pIdentity, pszFilter, pFilterBase,
                                                full_resend, pBaseline, pPendingRstamp, pszTempDir, pkg, ppStatusDoc,
                                                pProtocolCode, ppMessage, NULL));
done:;
}

/* ---- The pull core ---- */

/* A stamp-only package in a transaction of its own, without retry. */
static void stamp_package_in_tx(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                                QK_int64 txid, const QK_uint8 *rstamp, QK_int64 rebaseid, int *pbNotClone,
                                const char *pszTempDir, tav_pkg *pkg, int *pbOpen) {
  // No generation is wanted, so NULL is passed. *pbOpen is set as soon as the transaction begins,
  // so the caller's cleanup rolls it back if the export or the commit fails.
  QK_TRY(ctx, ops->begin_tx(ctx, h, NULL));
  *pbOpen = 1;
  QK_TRY(ctx, tav_export__rstamp_package(ctx, ops, h, pv, txid, rstamp, rebaseid, pbNotClone, pszTempDir, pkg));
  QK_TRY(ctx, ops->commit_tx(ctx, h));
  *pbOpen = 0;
done:;
}

// The pull core. It checks the dbfile's format version, then either answers a dbfile gone from the
// registry or checks the ACL and runs the export with retry. The export is skipped when stamps are
// asked for, and a stamp package is added where needed. Finally it chooses the status and
// compresses the package into pResponse. Problems the protocol answers set *pProtocolCode and
// return with no error.
void tav_respond__pull(QK_context *ctx, const tav_backend_ops *ops, QK_mssql_connection *pConfigConn,
                       QK_mssql_connection *pDbConn, const QK_int32 *pDbfileVersion, int pv,
                       const tav_user_identity *pIdentity, QK_int64 fid, const char *pszDbfile, const char *pszFilter,
                       const QK_vhash *pFilterBase, int bRstamps, tav_baseline *pBaseline,
                       const QK_uint8 *pPendingRstamp, const char *pszTempDir, int *pStatus, tav_pkg *pResponse,
                       int *pProtocolCode, QK_string **ppMessage) {
  tav_pkg pkg = {};
  tav_db_handle *h = NULL;
  QK_varray *pAcl = NULL;
  QK_vhash *pStatusDoc = NULL;
  QK_int32 version = 0;
  QK_uint8 zeroRstamp[16] = {0};
  int bFound = 0, bAllowed = 0, bOpen = 0, bHasBaseline = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pBaseline);
  QK_ARG_NOT_NULL(ctx, pStatus);
  QK_ARG_NOT_NULL(ctx, pResponse);
  QK_ARG_NOT_NULL(ctx, pProtocolCode);
  // Without a separate data connection, the configuration connection serves both.
  if (pDbConn == NULL) pDbConn = pConfigConn;
  QK_TRY(ctx, tav_dbfile__validate_name(ctx, pszDbfile));
  QK_TRY(ctx, tav_respond__dbfile_version(ctx, ops, pConfigConn, pszDbfile, pDbfileVersion, &bFound, &version));
  // A dbfile of another format is a configuration error. A newer format asks for a server upgrade
  // and an older one for a dbfile upgrade. The text is made only when the caller takes a message.
  if (bFound && version != TAV_DBFILE_FORMAT_VERSION) {
    if (ppMessage != NULL) {
      QK_string__free(ctx, *ppMessage);
      *ppMessage = NULL;
      QK_TRY(ctx, QK_string__alloc__format(
                      ctx, ppMessage,
                      version > TAV_DBFILE_FORMAT_VERSION
                          ? "The DBFile '%s' is in a format that is newer than this version of Tavrin Server "
                            "supports.\nThe Tavrin Server must be upgraded."
                          : "The DBFile '%s' is in an old format. Please use the latest QVS Manager to upgrade the "
                            "DBFile.",
                      pszDbfile));
    }
    *pProtocolCode = TAV_PROTO_CONFIGURATION;
    goto done;
  }
  *pStatus = 200;
  // Either baseline form counts. A zeroed baseline, or txid 0 with the transaction form's
  // generation of -1, counts as none.
  bHasBaseline = pBaseline->generation > 0 || pBaseline->txid > 0;
  if (!bFound) {
    /* The dbfile left the registry after the host looked it up. */
    if (bHasBaseline && !bRstamps && pv >= 4) {
      QK_TRY(ctx, QK_vhash__alloc(ctx, &pStatusDoc));
      QK_TRY(ctx, QK_vhash__add__string(ctx, pStatusDoc, "first-rstamp", "00000000000000000000000000000000"));
    } else if (!bHasBaseline && !bRstamps) {
      *pProtocolCode = TAV_PROTO_DBFILE_NOT_FOUND;
      goto done;
    } else {
      // Status 244 only when the client claimed a stamp or a txid; an empty client gets the stamp
      // package with 200.
      if (!QK_guid__is_zero(pBaseline->rstamp) || pBaseline->txid > 0) *pStatus = 244;
      QK_TRY(ctx, tav_export__rstamp_package(ctx, ops, NULL, pv, 0, zeroRstamp, 0, NULL, pszTempDir, &pkg));
    }
  } else {
    QK_TRY(ctx, tav_respond__get_acl(ctx, ops, pDbConn, pszDbfile, &pAcl));
    QK_TRY(ctx, tav_respond__check_dbfile_permission(ctx, "pull", pAcl, pIdentity, &bAllowed));
    // A denied pull becomes code 968, answered 403 alone.
    if (!bAllowed) {
      *pProtocolCode = TAV_PROTO_NO_PERMISSION;
      goto done;
    }
    QK_TRY(ctx, ops->handle_alloc(ctx, pDbConn, pszDbfile, &h));
    // Runs only for a transaction-form baseline, with its txid and the query's fid.
    if (pBaseline->txid > 0) QK_TRY(ctx, ops->purge_ipklog(ctx, h, pBaseline->txid, fid));
    // When stamps are asked for, the export is skipped and only the stamp package below is
    // written.
    if (!bRstamps) {
      QK_TRY(ctx, tav_respond__run_with_retry(ctx, ops, h, pv, 0, pIdentity, pszFilter, pFilterBase, 0, pBaseline,
                                              pPendingRstamp, pszTempDir, &pkg, &pStatusDoc, pProtocolCode,
                                              ppMessage));
      // A code from the export (busy, misconfiguration, purged) ends the pull, and done frees the
      // handle and the package.
      if (*pProtocolCode != 0) goto done;
    }
    // For clients below version 4, the exported package is closed and replaced by a stamp package
    // written in its own transaction.
    if (pStatusDoc != NULL && pv < 4) {
      /* Old clients read no status document: a stamp package tells them to start over. */
      *pStatus = 244;
      QK_vhash__free(ctx, pStatusDoc);
      pStatusDoc = NULL;
      QK_TRY(ctx, tav_pkg__close(ctx, &pkg));
      QK_TRY(ctx, stamp_package_in_tx(ctx, ops, h, pv, 0, zeroRstamp, 0, NULL, pszTempDir, &pkg, &bOpen));
    } else if (bRstamps) {
      int bNotClone = 0;
      QK_TRY(ctx, stamp_package_in_tx(ctx, ops, h, pv, pBaseline->txid, pBaseline->rstamp, pBaseline->rebaseid,
                                      &bNotClone, pszTempDir, &pkg, &bOpen));
      // The stamp export reports bNotClone, which chooses 244 over 200.
      if (bNotClone) *pStatus = 244;
    }
    QK_TRY(ctx, ops->handle_free(ctx, &h));
  }
  // A status document alone gives 244. With a package as well, a missing-tx-count of 3 gives 245
  // and 0 gives 246.
  if (pStatusDoc != NULL) {
    *pStatus = 244;
    if (pkg.path != NULL) {
      QK_int64 missing = 0;
      QK_TRY(ctx, QK_vhash__check__int64(ctx, pStatusDoc, "missing-tx-count", &missing));
      *pStatus = missing >= 1 ? 245 : 246;
    }
    QK_TRY(ctx, tav_respond__write_status_json(ctx, pszTempDir, pv, pStatusDoc, &pkg));
  }
  // The compressed copy goes to pResponse and the working package is closed. Without a package,
  // pResponse stays empty, which the caller answers 304.
  if (pkg.path != NULL) {
    QK_TRY(ctx, tav_respond__compress_response(ctx, pszTempDir, pkg.path, pResponse));
    QK_TRY(ctx, tav_pkg__close(ctx, &pkg));
  }
done:
  // A failed stamp transaction leaves bOpen set; it is rolled back only while a handle exists.
  if (bOpen && h != NULL) QK_RELEASE(ctx, ops->rollback_tx(ctx, h));
  // ops is NULL only when the argument check failed, and then there is nothing to free.
  if (ops != NULL) QK_RELEASE(ctx, ops->handle_free(ctx, &h));
  QK_RELEASE(ctx, QK_varray__free(ctx, pAcl));
  QK_RELEASE(ctx, tav_pkg__close(ctx, &pkg));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pStatusDoc));
}

/* ---- Reading the query ---- */

/* A 400 answer with its text; not an error. */
static void bad_request(QK_context *ctx, const char *pszText, int *pStatus, char **ppszBody) {
  *pStatus = 400;
  // Status 400 is set even when copying the text fails; the body is the caller's to free.
  QK_TRY(ctx, QK_strdup(ctx, pszText, ppszBody));
done:;
}

// Reads a pull's query and answers it. A missing query or db, or a bad baseline, pending value,
// filter base or pv gets a 400 with its text before any database work. Only one baseline form is
// read, in the order from, x, first. *pStatus starts at 500, so an error exit reports a server
// fault.
void tav_respond__pull_request(QK_context *ctx, const tav_backend_ops *ops, QK_mssql_connection *pConfigConn,
                               QK_mssql_connection *pDbConn, const QK_int32 *pDbfileVersion, const char *pszTempDir,
                               const QK_vhash *pQuery, const QK_vhash *pFilterBase, const tav_user_identity *pIdentity,
                               int *pStatus, tav_pkg *pResponse, char **ppszBody, QK_vhash **ppHeaders,
                               QK_string **ppMessage) {
  tav_baseline baseline = {};
  QK_uint8 pending[16] = {0};
  const char *pszDb = NULL, *pszFrom = NULL, *pszX = NULL, *pszFirst = NULL, *pszPending = NULL;
  const char *pszFilter = NULL, *pszPv = NULL, *pszBad = NULL;
  QK_int64 fid = 0;
  int bRstamps = 0, protocolCode = 0, pv = TAV_PROTO_DEFAULT_PV;
  QK_ARG_NOT_NULL(ctx, pStatus);
  QK_ARG_NOT_NULL(ctx, pResponse);
  QK_ARG_NOT_NULL(ctx, ppszBody);
  QK_ARG_NOT_NULL(ctx, ppHeaders);
  *pStatus = 500;
  *ppszBody = NULL;
  *ppHeaders = NULL;
  if (pQuery == NULL) {
    QK_TRY(ctx, bad_request(ctx, TAV_PROTO_TEXT_NO_QUERY, pStatus, ppszBody));
    goto done;
  }
  QK_TRY(ctx, tav_query__check_dbfile(ctx, pQuery, &pszDb));
  if (pszDb == NULL) {
    QK_TRY(ctx, bad_request(ctx, TAV_PROTO_TEXT_NO_DB, pStatus, ppszBody));
    goto done;
  }
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "from", &pszFrom));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "x", &pszX));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "first", &pszFirst));
  if (pszFrom != NULL) {
    // An out-of-range number becomes its 400 text. Any other parse error stays pending, and
    // QK_CHECK ends the request with it.
    tav_respond__parse_baseline(ctx, pszFrom, &baseline);
    /* A malformed string stays an error; a number no server could have is refused. */
    if (QK_context__error_equals(ctx, TAV_ERR_NUMBER_OUT_OF_RANGE)) {
      QK_context__reset_error(ctx);
      pszBad = TAV_PROTO_TEXT_FROM_OUT_OF_RANGE;
    }
    QK_CHECK(ctx);
  } else if (pszX != NULL) {
    QK_TRY(ctx, tav_respond__read_pull_x(ctx, pszX, &baseline, &pszBad));
  } else if (pszFirst != NULL) {
    QK_TRY(ctx, tav_respond__read_pull_first(ctx, pszFirst, &baseline, &pszBad));
  }
  // Each later check runs only while no text is set, so the first problem found is the one
  // answered.
  if (pszBad == NULL) {
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "pending", &pszPending));
    if (pszPending != NULL) QK_TRY(ctx, tav_respond__read_pending(ctx, pszPending, pending, &pszBad));
  }
  if (pszBad == NULL) QK_TRY(ctx, tav_respond__read_filter_base(ctx, pFilterBase, &pszBad));
  if (pszBad != NULL) {
    QK_TRY(ctx, bad_request(ctx, pszBad, pStatus, ppszBody));
    goto done;
  }
  QK_TRY(ctx, tav_query__get_int64(ctx, pQuery, "fid", &fid));
  // rstamps is a flag: its presence alone counts, whatever its value.
  QK_TRY(ctx, QK_vhash__has(ctx, pQuery, "rstamps", &bRstamps));
  /* Checked here: the export reads it as a number inside its transaction. */
  QK_TRY(ctx, tav_query__check_int64(ctx, pQuery, "filter", NULL, NULL));
  // Kept as text; the retried run parses it into a filter id.
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "filter", &pszFilter));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "pv", &pszPv));
  QK_TRY(ctx, tav_respond__read_pv(ctx, pszPv, &pv, &pszBad));
  if (pszBad != NULL) {
    QK_TRY(ctx, bad_request(ctx, pszBad, pStatus, ppszBody));
    goto done;
  }

  *pStatus = 200;
  QK_TRY(ctx, tav_respond__pull(ctx, ops, pConfigConn, pDbConn, pDbfileVersion, pv, pIdentity, fid, pszDb, pszFilter,
                                pFilterBase, bRstamps, &baseline, pending, pszTempDir, pStatus, pResponse,
                                &protocolCode, ppMessage));
  // A protocol code discards any response package. The answer is built from the code and the
  // dbfile name alone; *ppMessage is left to the caller.
  if (protocolCode != 0) {
    QK_TRY(ctx, tav_pkg__close(ctx, pResponse));
    QK_TRY(ctx, tav_respond__answer_protocol_code(ctx, 0, protocolCode, pv, pszDb, NULL, pStatus, ppHeaders,
                                                  ppszBody));
  } else if (pResponse->path == NULL) {
    *pStatus = 304;
  } else {
    // With a package the answer is the file, so no text body may have been set.
    QK_VERIFY(ctx, *ppszBody == NULL);
  }
done:
  // Runs on every exit, including after a parse error or a 400.
  QK_RELEASE(ctx, tav_baseline__free_collections(ctx, &baseline));
}
