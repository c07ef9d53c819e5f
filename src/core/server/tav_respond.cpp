/* The sync engine's request entry: connections of a request, dispatch by path, error mapping
 * and the request-log row. */
#include "server/tav_respond.h"

#include <string.h>

#include "common/tav_utils.h"
#include "qk/qk_file.h"
#include "qk/qk_fsobj.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_string.h"
#include "qk/qk_sys.h"
#include "qk/qk_utf8.h"
#include "qk/qk_varray.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_db_mssql.h"
#include "server/tav_handle_conflicts.h"
#include "server/tav_respond_access.h"
#include "server/tav_respond_protocol.h"
#include "server/tav_respond_pull.h"
#include "server/tav_respond_push.h"
#include "server/tav_respond_query.h"

/* The registry's odbc value: "qvsdb:<database>" means the site's own connection string on
 * another database; anything else is a connection string of its own. */
static void open_registered_connection(QK_context *ctx, const tav_backend_ops *ops, const char *pszOdbcConnectionString,
                                       const char *pszOdbc, QK_mssql_connection **ppConn) {
  if (QK_strnicmp(pszOdbc, "qvsdb:", 6) == 0)
    QK_TRY(ctx, ops->open(ctx, pszOdbcConnectionString, pszOdbc + 6, ppConn));
  else
    QK_TRY(ctx, ops->open(ctx, pszOdbc, NULL, ppConn));
done:;
}

// Validates the name, opens the configuration connection and looks the dbfile up in the registry.
// On success both connections and the scheme go to the caller, who must close and free them. When
// the registry row has no odbc value, *ppDbfileConn is NULL. A not-found dbfile is no error:
// *pbFound is 0 and the configuration connection is still handed out.
void tav_respond__open_backend(QK_context *ctx, const tav_backend_ops *ops, const char *pszOdbcConnectionString,
                               const char *pszDbfile, int *pbFound, QK_int32 *pVersion,
                               QK_mssql_connection **ppConfigConn, QK_mssql_connection **ppDbfileConn,
                               char **ppszScheme) {
  QK_mssql_connection *pConfigConn = NULL, *pDbfileConn = NULL;
  char *pszOdbc = NULL, *pszScheme = NULL;
  QK_int32 version = 0;
  int bFound = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pbFound);
  QK_ARG_NOT_NULL(ctx, pVersion);
  QK_ARG_NOT_NULL(ctx, ppConfigConn);
  QK_ARG_NOT_NULL(ctx, ppDbfileConn);
  QK_ARG_NOT_NULL(ctx, ppszScheme);
  // The name is checked before any connection is opened, so a bad name costs no round trip.
  QK_TRY(ctx, tav_dbfile__validate_name(ctx, pszDbfile));
  QK_TRY(ctx, ops->open(ctx, pszOdbcConnectionString, NULL, &pConfigConn));
  QK_TRY(ctx, ops->lookup_dbfile(ctx, pConfigConn, pszDbfile, &bFound, &version, &pszOdbc, &pszScheme));
  if (pszOdbc != NULL)
    QK_TRY(ctx, open_registered_connection(ctx, ops, pszOdbcConnectionString, pszOdbc, &pDbfileConn));
  *pbFound = bFound;
  *pVersion = version;
  *ppConfigConn = pConfigConn;
  *ppDbfileConn = pDbfileConn;
  *ppszScheme = pszScheme;
  // Clearing the locals passes ownership to the caller. The frees and closes under done then touch
  // only what a failing path left behind, and the outputs are never set on failure.
  pConfigConn = pDbfileConn = NULL;
  pszScheme = NULL;
done:
  QK_RELEASE(ctx, QK_free(ctx, pszOdbc));
  QK_RELEASE(ctx, QK_free(ctx, pszScheme));
  // ops can be NULL here when its own argument check failed, and then there is nothing to close.
  if (ops != NULL) {
    // The dbfile connection is closed before the configuration connection it may have been derived
    // from.
    QK_RELEASE(ctx, ops->close(ctx, &pDbfileConn));
    QK_RELEASE(ctx, ops->close(ctx, &pConfigConn));
  }
}

// A version the caller already knows wins and skips the registry query; pConfigConn is then not
// used. Otherwise only found and version are asked of the lookup, not the odbc value or the
// scheme.
void tav_respond__dbfile_version(QK_context *ctx, const tav_backend_ops *ops, QK_mssql_connection *pConfigConn,
                                 const char *pszDbfile, const QK_int32 *pKnownVersion, int *pbFound,
                                 QK_int32 *pVersion) {
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pbFound);
  QK_ARG_NOT_NULL(ctx, pVersion);
  if (pKnownVersion != NULL) {
    *pbFound = 1;
    *pVersion = *pKnownVersion;
    goto done;
  }
  QK_TRY(ctx, ops->lookup_dbfile(ctx, pConfigConn, pszDbfile, pbFound, pVersion, NULL, NULL));
done:;
}

void tav_respond__open_dbfile_backend(QK_context *ctx, const tav_backend_ops *ops, const char *pszOdbcConnectionString,
                                      QK_mssql_connection *pConfigConn, const char *pszDbfile,
                                      QK_mssql_connection **ppConn) {
  char *pszOdbc = NULL;
  int bFound = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  // Cleared first, so a registry row without an odbc value, or a dbfile that is not found, leaves
  // the caller with NULL and no error.
  QK_ARG_NOT_NULL(ctx, ppConn);
  *ppConn = NULL;
  QK_TRY(ctx, ops->lookup_dbfile(ctx, pConfigConn, pszDbfile, &bFound, NULL, &pszOdbc, NULL));
  // bFound is not consulted: the only thing that decides whether a connection is opened is whether
  // an odbc value came back.
  if (pszOdbc != NULL) QK_TRY(ctx, open_registered_connection(ctx, ops, pszOdbcConnectionString, pszOdbc, ppConn));
done:
  // pszOdbc is freed on success and on failure alike.
  QK_RELEASE(ctx, QK_free(ctx, pszOdbc));
}

/* The two roads; each hands its event-log message out as a plain text. */
static void run_pull(QK_context *ctx, QK_mssql_connection *pConfigConn, QK_mssql_connection *pDbfileConn,
                     const QK_int32 *pDbfileVersion, const char *pszTempDir, const QK_vhash *pQuery,
                     const QK_vhash *pFilterBase, const tav_user_identity *pIdentity, int *pStatus, tav_pkg *pResponse,
                     char **ppszBody, QK_vhash **ppHeaders, char **ppszMessage) {
  QK_string *pMessage = NULL;
  QK_TRY(ctx,
         tav_respond__pull_request(ctx, &g_mssql_backend_ops, pConfigConn, pDbfileConn, pDbfileVersion, pszTempDir,
                                   pQuery, pFilterBase, pIdentity, pStatus, pResponse, ppszBody, ppHeaders, &pMessage));
  // The message's text moves to *ppszMessage. The release under done only covers a path where that
  // handoff did not take place.
  if (pMessage != NULL) QK_TRY(ctx, QK_string__free_keep_sz(ctx, &pMessage, ppszMessage, NULL));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pMessage));
}

static void run_push(QK_context *ctx, const char *pszSupportMode, QK_mssql_connection *pConfigConn,
                     QK_mssql_connection *pDbfileConn, const QK_int32 *pDbfileVersion, const char *pszTempDir,
                     QK_uint64 maxPackageBytes, const QK_vhash *pQuery, const QK_vhash *pFilterBase,
                     const char *pszIncomingPath, const tav_user_identity *pIdentity, QK_int64 *pTxid, QK_int64 *pTxidR,
                     int *pStatus, tav_pkg *pResponse, char **ppszBody, QK_vhash **ppHeaders, char **ppszMessage) {
  QK_string *pMessage = NULL;
  QK_TRY(ctx,
         tav_respond__push_request(ctx, &g_mssql_backend_ops, pszSupportMode, NULL, pConfigConn, pDbfileConn,
                                   pDbfileVersion, pszTempDir, maxPackageBytes, pQuery, pFilterBase, pszIncomingPath,
                                   pIdentity, pTxid, pTxidR, pStatus, pResponse, ppszBody, ppHeaders, &pMessage));
  if (pMessage != NULL) QK_TRY(ctx, QK_string__free_keep_sz(ctx, &pMessage, ppszMessage, NULL));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pMessage));
}

/* A handler's error becomes the answer: 499 without body when the client went away, else
 * the detailed error text with 400 for what the client sent wrong, 500 for anything else.
 * Whatever the handler produced for the body is dropped. */
static void map_error(QK_context *ctx, tav_pkg *pResponse, char **ppszBody, int *pStatus, int *pBodyKind) {
  QK_string *pText = NULL;
  // Whether the client went away is read before the cleanup calls below run.
  int bCancelled = QK_context__error_equals(ctx, QK_ERR_CANCELLED);
  // The package and any body text are dropped first, so a partial answer never leaves, neither for
  // 499 nor for 400/500.
  QK_RELEASE(ctx, tav_pkg__close(ctx, pResponse));
  QK_RELEASE(ctx, QK_free(ctx, *ppszBody));
  *ppszBody = NULL;
  *pBodyKind = TAV_BODY_NONE;
  if (bCancelled) {
    *pStatus = 499;
    QK_context__reset_error(ctx);
    return;
  }
  *pStatus = QK_context__error_equals(ctx, TAV_ERR_BAD_REQUEST) ? 400 : 500;
  // If no error text can be had, pText stays NULL: the status is still 400 or 500, but there is no
  // body.
  QK_context__error_to_string(ctx, 1, &pText);
  QK_context__reset_error(ctx);
  if (pText != NULL) {
    QK_string__free_keep_sz(ctx, &pText, ppszBody, NULL);
    *pBodyKind = TAV_BODY_TEXT;
  }
}

/* The answer's body: a text wins over a package; a package leaves as the path of its
 * closed file. */
static void choose_body(QK_context *ctx, tav_pkg *pResponse, char **ppszBody, int *pBodyKind) {
  // A text body, such as the refused filter-base header, leaves any package that was started
  // unused.
  if (*ppszBody != NULL) {
    QK_RELEASE(ctx, tav_pkg__close(ctx, pResponse));
    *pBodyKind = TAV_BODY_TEXT;
    return;
  }
  // No path means no package was ever created, so there is nothing to send.
  if (pResponse->path == NULL) {
    *pBodyKind = TAV_BODY_NONE;
    return;
  }
  // A transaction still open on the package database is rolled back; a failure to do so is
  // ignored. The database and file are then closed so that the file is complete on disk before its
  // path is handed out.
  if (pResponse->db != NULL) QK_RELEASE(ctx, QK_sqlite__exec(ctx, pResponse->db, "ROLLBACK TRANSACTION"));
  QK_TRY(ctx, QK_sqlite__close(ctx, &pResponse->db));
  QK_TRY(ctx, QK_file__close(ctx, &pResponse->file));
  *ppszBody = pResponse->path;
  // The path's ownership moves to the body, so the package no longer holds it.
  pResponse->path = NULL;
  *pBodyKind = TAV_BODY_FILE;
done:;
}

static const char TEXT_FILTER_BASE_NOT_AN_OBJECT[] = "invalid header 'x-tavrin-filter-base' (not a JSON object)";

// Parses the query and the filter-base header, picks pull or push by the path's last five
// characters and turns the outcome into status, body kind and body. Handler failures do not
// propagate: map_error clears the error and expresses it as a status.
void tav_respond__dispatch(QK_context *ctx, const char *pszSupportMode, QK_mssql_connection *pConfigConn,
                           QK_mssql_connection *pDbfileConn, const QK_int32 *pDbfileVersion, const char *pszTempDir,
                           QK_uint64 maxPackageBytes, const char *pszRequestPath, const tav_user_identity *pIdentity,
                           const char *pszFilterBaseHeader, const char *pszIncomingPath, QK_int64 *pTxid,
                           QK_int64 *pTxidR, int *pStatus, int *pBodyKind, char **ppszBody, QK_vhash **ppHeaders,
                           char **ppszMessage) {
  char *pszPath = NULL, *pszBody = NULL;
  QK_vhash *pQuery = NULL, *pFilterBase = NULL;
  tav_pkg response = {NULL, NULL, NULL};
  int status = 500, bodyKind = TAV_BODY_NONE, bBadFilterBase = 0;
  size_t pathLength;
  *pTxid = 0;
  *pTxidR = 0;
  *ppHeaders = NULL;
  *ppszMessage = NULL;
  // A query that does not parse goes straight to map_error, to be answered 400 or 500 by its
  // error.
  QK_TRY(ctx, tav_query__parse(ctx, pszRequestPath, &pQuery));
  /* The header is the client's: one that is no JSON object (UTF-8 text) is refused by the pull
   * or push it came with, as any malformed key of theirs. */
  if (pszFilterBaseHeader != NULL) {
    // UTF-8 is checked before the JSON parse, so the parser only ever sees well-formed text.
    if (QK_utf8__is_well_formed(pszFilterBaseHeader, (QK_uint32)strlen(pszFilterBaseHeader)))
      QK_vhash__alloc__from_json(ctx, &pFilterBase, pszFilterBaseHeader);
    else
      bBadFilterBase = 1;
    // The parse error is cleared so it does not become a 500. Only the flag remembers it, for the
    // pull or push branch to answer.
    if (QK_context__has_error(ctx)) {
      QK_context__reset_error(ctx);
      bBadFilterBase = 1;
    }
  }
  QK_TRY(ctx, tav_url__get_path(ctx, pszRequestPath, &pszPath));
  pathLength = strlen(pszPath);
  // A path of fewer than five characters can end in neither suffix, and this also keeps the memcmp
  // calls below from reading before the string's start. For example "/pul", of length 4, is
  // answered 404.
  if (pathLength < 5) {
    status = 404;
  } else if (bBadFilterBase && (memcmp(pszPath + pathLength - 5, "/pull", 5) == 0 ||
                                memcmp(pszPath + pathLength - 5, "/push", 5) == 0)) {
    status = 400;
    QK_TRY(ctx, QK_strdup(ctx, TEXT_FILTER_BASE_NOT_AN_OBJECT, &pszBody));
  } else if (memcmp(pszPath + pathLength - 5, "/pull", 5) == 0) {
    void *pUserData = NULL;
    QK_context__get_user_data(ctx, &pUserData);
    tav_request_handle_head *p_request_handle = (tav_request_handle_head *)pUserData;
    // A pull needs the request handle kept as the context's user data; without it, the request
    // fails here.
    QK_VERIFY(ctx, p_request_handle != NULL);
    // Cancellation is turned on before it is checked, so a cancellation already pending stops the
    // request before any pull work is done. In this function, the push never turns it on.
    p_request_handle->cancel_enabled = 1;
    QK_TRY(ctx, QK_context__check_cancel(ctx));
    QK_TRY(ctx, run_pull(ctx, pConfigConn, pDbfileConn, pDbfileVersion, pszTempDir, pQuery, pFilterBase, pIdentity,
                         &status, &response, &pszBody, ppHeaders, ppszMessage));
  } else if (memcmp(pszPath + pathLength - 5, "/push", 5) == 0) {
    QK_TRY(ctx, run_push(ctx, pszSupportMode, pConfigConn, pDbfileConn, pDbfileVersion, pszTempDir, maxPackageBytes,
                         pQuery, pFilterBase, pszIncomingPath, pIdentity, pTxid, pTxidR, &status, &response, &pszBody,
                         ppHeaders, ppszMessage));
  } else {
    status = 404;
  }
  // This is reached only without an error; on the error path map_error decides the body.
  QK_TRY(ctx, choose_body(ctx, &response, &pszBody, &bodyKind));
done:
  if (QK_context__has_error(ctx)) map_error(ctx, &response, &pszBody, &status, &bodyKind);
  *pStatus = status;
  *pBodyKind = bodyKind;
  *ppszBody = pszBody;
  // The path, query and filter base are freed in every case; the body and headers belong to the
  // caller.
  QK_RELEASE(ctx, QK_free(ctx, pszPath));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pQuery));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pFilterBase));
}

/* Bytes of a work file, 0 for none. */
static void file_size(QK_context *ctx, const char *pszPath, QK_int64 *pSize) {
  QK_uint64 size = 0;
  *pSize = 0;
  // A NULL or empty path, such as a request without an uploaded file, gives 0 without touching the
  // file system.
  if (pszPath == NULL || pszPath[0] == '\0') goto done;
  QK_TRY(ctx, QK_fsobj__length(ctx, pszPath, &size, NULL));
  *pSize = (QK_int64)size;
done:;
}

/* The request-log row, under the retry rule of the pull's and push's transactions: a push
 * committed before it must not be answered 500 for a deadlock on the log table alone. */
static void log_request_retried(QK_context *ctx, QK_mssql_connection *pConfigConn, const char *pszRequestPath,
                                QK_int64 unixTime, const char *pszClientAddress, QK_int64 requestSize,
                                QK_int64 responseSize, int status, QK_int64 elapsedMs, QK_int64 txid, QK_int64 txidR,
                                const tav_retry_pacing *pPacing) {
  // Only deadlock and busy errors are tried again; any other error, or success, ends the loop at
  // once. With TAV_RETRY_MAX_ATTEMPTS at 3, there are at most three writes and two pauses, and
  // none after the last.
  for (int attempt = 1;; attempt++) {
    g_mssql_backend_ops.log_request(ctx, pConfigConn, pszRequestPath, unixTime, pszClientAddress, requestSize,
                                    responseSize, status, elapsedMs, txid, txidR);
    if (!QK_context__error_equals(ctx, QK_ERR_DEADLOCK_VICTIM) && !QK_context__error_equals(ctx, QK_ERR_BUSY_RETRY))
      break;
    if (attempt >= TAV_RETRY_MAX_ATTEMPTS) break;
    QK_context__reset_error(ctx);
    tav_respond__retry_pause(pPacing, attempt);
  }
  // The last attempt's error stays in the context for the caller to judge.
  QK_CHECK(ctx);
done:;
}

// The placeholders, in order: status, url, time, client, request bytes, response bytes, elapsed
// ms, txid, txid_r, then the log error's text.
static const char TEXT_LOG_ROW_LOST[] =
    "The push was applied and answered %d, but its row in the request log could not be written: url %s, time "
    "%lld, client %s, request %lld bytes, response %lld bytes, elapsed %lld ms, txid %lld, txid_r %lld.\n\n%s";

/* Once a push committed (txid or txid_r handed out) and was answered with anything but a
 * failure, the log row is bookkeeping: its failure goes to the administrator with the row it
 * was to be, in the request's message, and the answer stands. A client told of a failure would
 * send its applied changes again under a new stamp. */
static void keep_committed_answer(QK_context *ctx, const char *pszRequestPath, QK_int64 unixTime,
                                  const char *pszClientAddress, QK_int64 requestSize, QK_int64 responseSize,
                                  int status, QK_int64 elapsedMs, QK_int64 txid, QK_int64 txidR,
                                  char **ppszMessage) {
  QK_string *pError = NULL, *pText = NULL;
  // The log error is read and cleared before formatting, so the formatting runs on a clean
  // context. Without any text, "-" stands in its place.
  QK_context__error_to_string(ctx, 1, &pError);
  QK_context__reset_error(ctx);
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pText, TEXT_LOG_ROW_LOST, status, pszRequestPath, (long long)unixTime,
                                       pszClientAddress ? pszClientAddress : "", (long long)requestSize,
                                       (long long)responseSize, (long long)elapsedMs, (long long)txid,
                                       (long long)txidR, pError != NULL ? QK_string__sz(pError) : "-"));
  // The handler's own message follows the log-loss text after a blank line.
  if (*ppszMessage != NULL) QK_TRY(ctx, QK_string__append__format(ctx, pText, "\n\n%s", *ppszMessage));
  // The old message is freed only once the new text is fully built; a formatting failure above
  // leaves it in place.
  QK_free(ctx, *ppszMessage);
  *ppszMessage = NULL;
  QK_TRY(ctx, QK_string__free_keep_sz(ctx, &pText, ppszMessage, NULL));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pError));
  QK_RELEASE(ctx, QK_string__free(ctx, pText));
}

// Times the dispatch, measures the request and answer sizes, then writes the log row with retries.
// Outputs are handed out only when no error remains after the log step.
void tav_respond__handle_request_paced(QK_context *ctx, const char *pszSupportMode, QK_mssql_connection *pConfigConn,
                                       QK_mssql_connection *pDbfileConn, const QK_int32 *pDbfileVersion,
                                       const char *pszTempDir, QK_uint64 maxPackageBytes, const char *pszClientAddress,
                                       const char *pszRequestPath, const tav_user_identity *pIdentity,
                                       const char *pszFilterBaseHeader, const char *pszIncomingPath, int *pStatus,
                                       int *pBodyKind, char **ppszBody, QK_vhash **ppHeaders, char **ppszMessage,
                                       const tav_retry_pacing *pPacing) {
  QK_int64 startMs = 0, endMs = 0, txid = 0, txidR = 0, requestSize = 0, responseSize = 0;
  int status = 0, bodyKind = TAV_BODY_NONE;
  char *pszBody = NULL, *pszMessage = NULL;
  QK_vhash *pHeaders = NULL;
  QK_ARG_NOT_NULL(ctx, pStatus);
  QK_ARG_NOT_NULL(ctx, pBodyKind);
  QK_ARG_NOT_NULL(ctx, ppszBody);
  QK_ARG_NOT_NULL(ctx, ppHeaders);
  QK_ARG_NOT_NULL(ctx, ppszMessage);
  QK_TRY(ctx, QK_time__now_ms(ctx, &startMs));
  tav_respond__dispatch(ctx, pszSupportMode, pConfigConn, pDbfileConn, pDbfileVersion, pszTempDir, maxPackageBytes,
                        pszRequestPath, pIdentity, pszFilterBaseHeader, pszIncomingPath, &txid, &txidR, &status,
                        &bodyKind, &pszBody, &pHeaders, &pszMessage);
  // The elapsed time covers the dispatch only, not the writing of the log row.
  QK_TRY(ctx, QK_time__now_ms(ctx, &endMs));
  QK_TRY(ctx, file_size(ctx, pszIncomingPath, &requestSize));
  if (bodyKind == TAV_BODY_TEXT)
    responseSize = (QK_int64)strlen(pszBody);
  else if (bodyKind == TAV_BODY_FILE)
    QK_TRY(ctx, file_size(ctx, pszBody, &responseSize));
  // The log gets the end time in whole seconds, for example 5123 ms gives 5, and the elapsed time
  // in milliseconds.
  log_request_retried(ctx, pConfigConn, pszRequestPath, endMs / 1000, pszClientAddress, requestSize, responseSize,
                      status, endMs - startMs, txid, txidR, pPacing);
  // A log failure is absorbed only for a committed push (txid or txid_r nonzero) that was not
  // answered 500 and whose log error is not a cancellation. Anything else, such as a pull whose
  // row could not be written, fails the whole call: the body and message are discarded under done.
  if (QK_context__has_error(ctx) && !QK_context__error_equals(ctx, QK_ERR_CANCELLED) && (txid != 0 || txidR != 0) &&
      status != 500)
    QK_TRY(ctx, keep_committed_answer(ctx, pszRequestPath, endMs / 1000, pszClientAddress, requestSize, responseSize,
                                      status, endMs - startMs, txid, txidR, &pszMessage));
  QK_CHECK(ctx);
  *pStatus = status;
  *pBodyKind = bodyKind;
  *ppszBody = pszBody;
  *ppHeaders = pHeaders;
  *ppszMessage = pszMessage;
  // Ownership has passed to the caller, so the cleanup under done frees nothing on success.
  pszBody = pszMessage = NULL;
  pHeaders = NULL;
done:
  /* A file body that is not handed out would stay in the temporary directory. */
  if (pszBody != NULL && bodyKind == TAV_BODY_FILE) QK_RELEASE(ctx, QK_fsobj__remove_file(ctx, pszBody));
  QK_RELEASE(ctx, QK_free(ctx, pszBody));
  QK_RELEASE(ctx, QK_free(ctx, pszMessage));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pHeaders));
}

// Handles a request the same way as tav_respond__handle_request_paced, passing NULL as the retry
// pacing.
void tav_respond__handle_request(QK_context *ctx, const char *pszSupportMode, QK_mssql_connection *pConfigConn,
                                 QK_mssql_connection *pDbfileConn, const QK_int32 *pDbfileVersion,
                                 const char *pszTempDir, QK_uint64 maxPackageBytes, const char *pszClientAddress,
                                 const char *pszRequestPath, const tav_user_identity *pIdentity,
                                 const char *pszFilterBaseHeader, const char *pszIncomingPath, int *pStatus,
                                 int *pBodyKind, char **ppszBody, QK_vhash **ppHeaders, char **ppszMessage) {
  QK_TRY(ctx, tav_respond__handle_request_paced(ctx, pszSupportMode, pConfigConn, pDbfileConn, pDbfileVersion,
                                                pszTempDir, maxPackageBytes, pszClientAddress, pszRequestPath,
                                                pIdentity, pszFilterBaseHeader, pszIncomingPath, pStatus, pBodyKind,
                                                ppszBody, ppHeaders, ppszMessage, NULL));
done:;
}
