/* The push request: reading its query, the push core and the answer it sends. */
#include "server/tav_respond_push.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/tav_utils.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_handle_conflicts_download.h"
#include "server/tav_respond.h"
#include "server/tav_respond_pull.h"
#include "server/tav_respond_query.h"

static const char TEXT_OLD_FORMAT[] =
    "The DBFile '%s' is in an old format. Please use the latest QVS Manager to upgrade the DBFile.";
static const char TEXT_NEWER_FORMAT[] =
    "The DBFile '%s' is in a format that is newer than this version of Tavrin Server supports.\nThe Tavrin Server "
    "must be upgraded.";
static const char CLEAR_GENERATIONS_SQL[] = "DELETE FROM p$gen WHERE generation > 0";
static const char TEXT_UNREADABLE_PACKAGE[] = "Invalid package. Reading it failed";
/* Retries of the status answer's store reads. */
#define STATUS_MAX_RETRIES 10
/* Seconds a push refused for want of room in the temporary directory is asked to wait. */
#define NO_ROOM_RETRY_AFTER "60"
/* The txid the last push of an old client names when it knows no better. */
#define BASELINE_TXID_UNKNOWN (-1)

/* A package SQLite cannot read the way the server reads it (damaged, no database, lacking the
 * tables or columns it names, values its tables cannot hold) is the client's fault: refused as
 * a malformed package. Conditions of the server (I/O, disk, memory, locks) stay errors. */
static void refuse_unreadable_package(QK_context *ctx) {
  QK_error err = QK_OK;
  QK_context__get_error(ctx, &err);
  if (QK_ERROR_DOMAIN(err) != QK_ERR_DOMAIN_SQLITE) return;
  switch (QK_ERROR_CODE(err) & 0xFF) {
    case SQLITE_ERROR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_RANGE:
    case SQLITE_FORMAT:
      break;
    default:
      return;
  }
  QK_context__replace_error(ctx, TAV_ERR_MALFORMED_PACKAGE, __FILE__, __LINE__);
  tav_err__prefix_message(ctx, TEXT_UNREADABLE_PACKAGE);
}

/* src with every from replaced by to, into out (cut at its size). */
static void replace_all(const char *src, const char *from, const char *to, char *out, size_t size) {
  size_t used = 0, fromLen = strlen(from);
  out[0] = '\0';
  while (used < size - 1) {
    const char *hit = fromLen != 0 ? strstr(src, from) : NULL;
    size_t keep = hit != NULL ? (size_t)(hit - src) : strlen(src);
    int n = snprintf(out + used, size - used, "%.*s%s", (int)keep, src, hit != NULL ? to : "");
    if (n < 0 || hit == NULL) break;
    used += (size_t)n;
    src = hit + fromLen;
  }
}

/* A failure's message names the client's package as "the pushed package", never the server's
 * path of its work file in the temporary directory. */
static void name_the_package(QK_context *ctx, const char *pszPath) {
  static const struct {
    const char *before, *after, *name;
  } forms[] = {{"Database '", "'", "The pushed package"}, {"'", "'", "the pushed package"}, {"", "", "the pushed package"}};
  const char *pszMessage = NULL;
  char szFrom[QK_CONTEXT_MESSAGE_SIZE], szIn[QK_CONTEXT_MESSAGE_SIZE], szOut[QK_CONTEXT_MESSAGE_SIZE];
  if (pszPath == NULL || !QK_context__has_error(ctx)) return;
  QK_context__get_message(ctx, &pszMessage);
  if (pszMessage == NULL || strstr(pszMessage, pszPath) == NULL) return;
  snprintf(szIn, sizeof szIn, "%s", pszMessage);
  for (size_t i = 0; i < sizeof forms / sizeof forms[0]; i++) {
    snprintf(szFrom, sizeof szFrom, "%s%s%s", forms[i].before, pszPath, forms[i].after);
    replace_all(szIn, szFrom, forms[i].name, szOut, sizeof szOut);
    memcpy(szIn, szOut, sizeof szIn);
  }
  QK_context__set_message(ctx, "%s", szIn);
}

/* The cancel check may end the request from here on: reading and applying ran without it. */
static void enable_cancel(QK_context *ctx) {
  void *pUserData = NULL;
  QK_context__get_user_data(ctx, &pUserData);
  tav_request_handle_head *p_request_handle = (tav_request_handle_head *)pUserData;
  QK_VERIFY(ctx, p_request_handle != NULL);
  p_request_handle->cancel_enabled = 1;
  QK_TRY(ctx, QK_context__check_cancel(ctx));
done:;
}

/* Reopens a finished follow-up package for more rows. */
static void reopen_package(QK_context *ctx, tav_pkg *pkg) {
  if (pkg->db != NULL) return;
  QK_TRY(ctx, QK_sqlite__open_with_key(ctx, pkg->path, NULL, SQLITE_OPEN_READWRITE, &pkg->db));
  QK_TRY(ctx, QK_sqlite__exec(ctx, pkg->db, "BEGIN TRANSACTION"));
done:;
}

/* One try of the status answer's package. */
static void build_status_package(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                                 int bBaselineMissing, int bSucceeded, QK_int64 lastGeneration,
                                 const char *pszTempDir, QK_vhash **ppStatusDoc, tav_pkg *pFollowUp) {
  QK_uint8 zero[16] = {0};
  if (pv < 4) {
    QK_vhash__free(ctx, *ppStatusDoc);
    *ppStatusDoc = NULL;
    QK_TRY(ctx, tav_pkg__close(ctx, pFollowUp));
    QK_TRY(ctx, tav_export__rstamp_package(ctx, ops, h, pv, 0, zero, 0, NULL, pszTempDir, pFollowUp));
    goto done;
  }
  if (*ppStatusDoc == NULL) QK_TRY(ctx, QK_vhash__alloc(ctx, ppStatusDoc));
  if (bBaselineMissing) {
    int bHas = 0;
    QK_TRY(ctx, QK_vhash__has(ctx, *ppStatusDoc, "first-rstamp", &bHas));
    if (!bHas) {
      QK_uint8 rstamp[16];
      QK_int64 txid = 0, rebaseid = 0;
      QK_TRY(ctx, ops->get_tx_info(ctx, h, 1, *ppStatusDoc, &txid, rstamp, &rebaseid));
    }
    if (pv >= 6) {
      QK_int64 cutoff = 0;
      if (pFollowUp->path == NULL)
        QK_TRY(ctx, tav_pkg__create(ctx, pszTempDir, pv, pFollowUp));
      else
        QK_TRY(ctx, reopen_package(ctx, pFollowUp));
      QK_TRY(ctx, QK_sqlite__exec(ctx, pFollowUp->db, CLEAR_GENERATIONS_SQL));
      QK_TRY(ctx, ops->export_generations(ctx, h, 1, lastGeneration, pFollowUp->db, &cutoff));
    }
  }
  QK_TRY(ctx, QK_vhash__update__bool(ctx, *ppStatusDoc, "push-succeeded", bSucceeded));
  if (pFollowUp->path != NULL) QK_TRY(ctx, reopen_package(ctx, pFollowUp));
  QK_TRY(ctx, tav_respond__write_status_json(ctx, pszTempDir, pv, *ppStatusDoc, pFollowUp));
done:;
}

/* The status answer: 244 (245 or 246 for versions 4 and 5 with the builder's document), a
 * compressed package with the status document; bSucceeded whether the push was applied. */
static void status_answer(QK_context *ctx, const tav_backend_ops *ops, tav_db_handle *h, int pv,
                          int bBaselineMissing, int bSucceeded, QK_int64 lastGeneration, const char *pszTempDir,
                          QK_vhash **ppStatusDoc, tav_pkg *pFollowUp, tav_pkg *pResponse, int *pStatus,
                          int *pProtocolCode, QK_string **ppMessage) {
  int retries = 0;
  *pStatus = 244;
  if ((pv == 4 || pv == 5) && *ppStatusDoc != NULL) {
    QK_int64 missing = 0;
    QK_TRY(ctx, QK_vhash__check__int64(ctx, *ppStatusDoc, "missing-tx-count", &missing));
    *pStatus = missing >= 1 ? 245 : 246;
  }
  for (;;) {
    build_status_package(ctx, ops, h, pv, bBaselineMissing, bSucceeded, lastGeneration, pszTempDir, ppStatusDoc,
                         pFollowUp);
    if (!QK_context__has_error(ctx)) break;
    if (!QK_context__error_equals(ctx, QK_ERR_DEADLOCK_VICTIM) && !QK_context__error_equals(ctx, QK_ERR_BUSY_RETRY))
      QK_CHECK(ctx);
    if (++retries > STATUS_MAX_RETRIES) {
      tav_respond__take_error_text(ctx, NULL, ppMessage);
      QK_context__reset_error(ctx);
      *pProtocolCode = TAV_PROTO_BUSY;
      goto done;
    }
    QK_context__reset_error(ctx);
    tav_respond__retry_pause(NULL, retries);
  }
  if (pFollowUp->db != NULL) {
    QK_TRY(ctx, QK_sqlite__exec(ctx, pFollowUp->db, "COMMIT TRANSACTION"));
    QK_TRY(ctx, QK_sqlite__close(ctx, &pFollowUp->db));
  }
  QK_TRY(ctx, tav_respond__compress_response(ctx, pszTempDir, pFollowUp->path, pResponse));
  QK_TRY(ctx, tav_pkg__close(ctx, pFollowUp));
done:;
}

/* The follow-up the builder left, or an empty package of the version when it left none. */
static void ensure_follow_up(QK_context *ctx, const char *pszTempDir, int pv, tav_pkg *pFollowUp) {
  if (pFollowUp->path != NULL) {
    if (pFollowUp->db != NULL) {
      QK_TRY(ctx, QK_sqlite__exec(ctx, pFollowUp->db, "COMMIT TRANSACTION"));
      QK_TRY(ctx, QK_sqlite__close(ctx, &pFollowUp->db));
    }
    goto done;
  }
  QK_TRY(ctx, tav_pkg__create(ctx, pszTempDir, pv, pFollowUp));
  QK_TRY(ctx, QK_sqlite__exec(ctx, pFollowUp->db, "COMMIT TRANSACTION"));
  QK_TRY(ctx, QK_sqlite__close(ctx, &pFollowUp->db));
done:;
}

static const char TEXT_FOLLOW_UP_FAILED[] =
    "The push was applied, but its follow-up package could not be built; the client was answered with the "
    "deletions of the rows it inserted, or the status of its push, and a pull brings it the rest.\n\n%s";

/* The push is applied (committed now, or found applied before): whatever its follow-up does, the
 * answer says so. A follow-up that failed (an error or a protocol code) leaves the answer that a
 * push without follow-up gets (the deletions of its inserted rows, or "push-succeeded", or the
 * stamps for versions below 4), which the client completes with a pull; the failure goes to the
 * administrator. */
static void follow_up_failed(QK_context *ctx, int *pProtocolCode, QK_string **ppMessage, tav_pkg *pFollowUp,
                             QK_vhash **ppStatusDoc) {
  QK_string *pText = NULL;
  if (QK_context__has_error(ctx)) {
    QK_context__error_to_string(ctx, 1, &pText);
    QK_context__reset_error(ctx);
  } else if (ppMessage != NULL && *ppMessage != NULL) {
    QK_TRY(ctx, QK_string__alloc__format(ctx, &pText, "Protocol code %d: %s", *pProtocolCode,
                                         QK_string__sz(*ppMessage)));
  } else {
    QK_TRY(ctx, QK_string__alloc__format(ctx, &pText, "Protocol code %d.", *pProtocolCode));
  }
  *pProtocolCode = 0;
  if (ppMessage != NULL) {
    QK_string__free(ctx, *ppMessage);
    *ppMessage = NULL;
    QK_TRY(ctx, QK_string__alloc__format(ctx, ppMessage, TEXT_FOLLOW_UP_FAILED,
                                         pText != NULL ? QK_string__sz(pText) : "-"));
  }
  QK_vhash__free(ctx, *ppStatusDoc);
  *ppStatusDoc = NULL;
  QK_TRY(ctx, tav_pkg__close(ctx, pFollowUp));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pText));
}

/* The answer of a push with its follow-up: the delta that turns the exact bytes the client
 * holds (the upload, inflated again) into the follow-up. */
static void write_follow_up_delta(QK_context *ctx, const char *pszTempDir, const char *pszBodyPath,
                                  QK_uint64 maxPackageBytes, int pv, tav_pkg *pWork, tav_pkg *pFollowUp,
                                  tav_pkg *pResponse) {
  QK_TRY(ctx, ensure_follow_up(ctx, pszTempDir, pv, pFollowUp));
  QK_TRY(ctx, tav_respond__unpack_upload(ctx, pszTempDir, pszBodyPath, maxPackageBytes, pWork));
  QK_TRY(ctx, tav_respond__write_delta_response(ctx, pszTempDir, pWork->path, pFollowUp->path, pResponse));
  QK_TRY(ctx, tav_pkg__close(ctx, pWork));
  QK_TRY(ctx, tav_pkg__close(ctx, pFollowUp));
done:;
}

static const char TEXT_INSERTS_NOT_DELETED[] =
    "The push was applied without its follow-up package, and the deletions of the rows it inserted (which the "
    "client may hold outside its filter, or the server may not have kept) could not be sent either: a pull does "
    "not take them off the client.\n\n%s";

/* The answer of an applied push whose follow-up is not sent (the client asked for none, or it
 * failed): when the push inserted rows, the delta to the package that deletes them, which the
 * client's next pull completes; the client could otherwise keep rows the server does not give
 * it. *pbAnswered is 0 when the push inserted nothing or that answer could not be made (its
 * failure goes to the message): the status answer follows. */
static void pushed_inserts_answer(QK_context *ctx, const char *pszTempDir, const char *pszBodyPath,
                                  QK_uint64 maxPackageBytes, int pv, QK_int64 txid, tav_pkg *pWork,
                                  tav_pkg *pResponse, QK_string **ppMessage, int *pbAnswered) {
  tav_pkg deletions = {};
  QK_string *pText = NULL;
  int bAny = 0;
  *pbAnswered = 0;
  if (pWork->path == NULL)
    QK_TRY(ctx, tav_respond__unpack_upload(ctx, pszTempDir, pszBodyPath, maxPackageBytes, pWork));
  QK_TRY(ctx, tav_export__pushed_inserts_package(ctx, pszTempDir, pv, txid > 0 ? txid : 1, pWork->path, &deletions,
                                                 &bAny));
  QK_TRY(ctx, tav_pkg__close(ctx, pWork));
  if (!bAny) goto done;
  QK_TRY(ctx, write_follow_up_delta(ctx, pszTempDir, pszBodyPath, maxPackageBytes, pv, pWork, &deletions, pResponse));
  *pbAnswered = 1;
done:
  if (QK_context__has_error(ctx) && !QK_context__error_equals(ctx, QK_ERR_CANCELLED)) {
    QK_context__error_to_string(ctx, 1, &pText);
    QK_context__reset_error(ctx);
    if (ppMessage != NULL && pText != NULL) {
      QK_string__free(ctx, *ppMessage);
      *ppMessage = NULL;
      QK_RELEASE(ctx, QK_string__alloc__format(ctx, ppMessage, TEXT_INSERTS_NOT_DELETED, QK_string__sz(pText)));
    }
  }
  QK_RELEASE(ctx, QK_string__free(ctx, pText));
  QK_RELEASE(ctx, tav_pkg__close(ctx, &deletions));
  QK_RELEASE(ctx, tav_pkg__close(ctx, pWork));
}

/* Turns the errors that have a protocol code into that code, repeatedly. A NULL that a NOT NULL
 * column refuses is a constraint of the table like the others: the client's row, not the
 * server, is at fault. */
static void translate_errors(QK_context *ctx, int *pProtocolCode, QK_string **ppMessage, char **ppszProtocolMessage) {
  static const struct {
    QK_error err;
    int code;
  } codes[] = {{QK_ERR_MSSQL_DUPLICATE_KEY, TAV_PROTO_UNIQUE_KEY},
               {QK_ERR_MSSQL_CHECK_CONSTRAINT, TAV_PROTO_CHECK_CONSTRAINT},
               {QK_ERR_MSSQL_CONSTRAINT, TAV_PROTO_CONSTRAINT},
               {QK_ERR_MSSQL_FOREIGN_KEY, TAV_PROTO_FOREIGN_KEY},
               {QK_ERR_MSSQL_NULL_NOT_ALLOWED, TAV_PROTO_CONSTRAINT},
               {QK_ERR_SERVER_ROLLED_BACK, TAV_PROTO_SERVER_ROLLED_BACK}};
  for (int bApplied = 1; bApplied;) {
    bApplied = 0;
    if (QK_context__error_equals(ctx, QK_ERR_SERVER_MISCONFIGURATION)) {
      tav_respond__take_error_text(ctx, TAV_PROTO_TEXT_MISCONFIGURATION_HINT, ppMessage);
      QK_context__reset_error(ctx);
      *pProtocolCode = TAV_PROTO_CONFIGURATION;
      bApplied = 1;
      continue;
    }
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
      const char *pszMessage = NULL;
      if (!QK_context__error_equals(ctx, codes[i].err)) continue;
      QK_context__get_message(ctx, &pszMessage);
      if (pszMessage != NULL && pszMessage[0] != '\0') {
        QK_free(ctx, *ppszProtocolMessage);
        *ppszProtocolMessage = NULL;
        QK_RELEASE(ctx, QK_strdup(ctx, pszMessage, ppszProtocolMessage));
      }
      QK_context__reset_error(ctx);
      *pProtocolCode = codes[i].code;
      bApplied = 1;
      break;
    }
  }
}

/* Closes the work package; with support mode "*" its file stays for the administrators. */
static void release_work_package(QK_context *ctx, const char *pszSupportMode, tav_pkg *pWork) {
  if (pszSupportMode != NULL && strcmp(pszSupportMode, "*") == 0 && pWork->path != NULL) {
    if (pWork->db != NULL) {
      QK_RELEASE(ctx, QK_sqlite__exec(ctx, pWork->db, "ROLLBACK TRANSACTION"));
      QK_RELEASE(ctx, QK_sqlite__close(ctx, &pWork->db));
    }
    QK_free(ctx, pWork->path);
    pWork->path = NULL;
  }
  QK_RELEASE(ctx, tav_pkg__close(ctx, pWork));
}

void tav_respond__push(QK_context *ctx, const tav_backend_ops *ops, const char *pszSupportMode, void *pReserved,
                       QK_mssql_connection *pConfigConn, QK_mssql_connection *pDbConn, const QK_int32 *pDbfileVersion,
                       QK_int64 fid, const tav_user_identity *pIdentity, const char *pszDbfile, const char *pszFilter,
                       const QK_vhash *pFilterBase, const char *pszBodyPath, const char *pszHash,
                       tav_baseline *pBaseline, int bNrp, const char *pszTempDir, QK_uint64 maxPackageBytes,
                       tav_pkg *pResponse, int *pStatus, int *pProtocolCode, QK_string **ppMessage,
                       char **ppszProtocolMessage, int *pPv, QK_int64 *pTxid, QK_int64 *pTxidR) {
  tav_pkg work = {}, followUp = {};
  tav_db_handle *h = NULL;
  QK_varray *pAcl = NULL;
  QK_vhash *pStatusDoc = NULL;
  char szSha1[41];
  QK_uint8 zeroRstamp[16] = {0};
  QK_int32 version = 0;
  QK_int64 baselinePosition = 0, txid = 0;
  int bFound = 0, bAllowed = 0, outcome = 0, bBaselineMissing = 0, bSucceeded = 0, bFollowUpFailed = 0;
  int bStrayRows = 0, bAnswered = 0;
  (void)pReserved;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pBaseline);
  QK_ARG_NOT_NULL(ctx, pResponse);
  QK_ARG_NOT_NULL(ctx, pStatus);
  QK_ARG_NOT_NULL(ctx, pProtocolCode);
  QK_ARG_NOT_NULL(ctx, ppszProtocolMessage);
  QK_ARG_NOT_NULL(ctx, pPv);
  QK_ARG_NOT_NULL(ctx, pszHash);
  if (pDbConn == NULL) pDbConn = pConfigConn;
  QK_TRY(ctx, tav_dbfile__validate_name(ctx, pszDbfile));
  QK_TRY(ctx, tav_respond__dbfile_version(ctx, ops, pConfigConn, pszDbfile, pDbfileVersion, &bFound, &version));
  if (bFound && version != TAV_DBFILE_FORMAT_VERSION) {
    if (ppMessage != NULL) {
      QK_string__free(ctx, *ppMessage);
      *ppMessage = NULL;
      QK_TRY(ctx, QK_string__alloc__format(ctx, ppMessage,
                                           version < TAV_DBFILE_FORMAT_VERSION ? TEXT_OLD_FORMAT : TEXT_NEWER_FORMAT,
                                           pszDbfile));
    }
    *pProtocolCode = TAV_PROTO_CONFIGURATION;
    goto done;
  }
  *pStatus = 200;
  if (!bFound) {
    *pProtocolCode = TAV_PROTO_NO_PERMISSION;
    goto done;
  }

  /* Who may push is known before the upload is read: a refused client costs no inflation, and
   * learns nothing a pull would not tell it. */
  QK_TRY(ctx, tav_respond__get_acl(ctx, ops, pDbConn, pszDbfile, &pAcl));
  QK_TRY(ctx, tav_respond__check_dbfile_permission(ctx, "pull", pAcl, pIdentity, &bAllowed));
  if (!bAllowed) {
    *pProtocolCode = TAV_PROTO_NO_PERMISSION;
    goto done;
  }
  QK_TRY(ctx, tav_respond__unpack_upload(ctx, pszTempDir, pszBodyPath, maxPackageBytes, &work));
  QK_TRY(ctx, tav_sha1__file(ctx, work.path, szSha1));
  if (strcmp(szSha1, pszHash) != 0) QK_THROW_MSG(ctx, TAV_ERR_BAD_REQUEST, "hash doesn't match");

  QK_TRY(ctx, ops->handle_alloc(ctx, pDbConn, pszDbfile, &h));
  /* Audit rows belong in the configuration database, wherever the dbfile's tables live. */
  if (pConfigConn != pDbConn) h->config_conn = pConfigConn;
  if (pBaseline->txid > 0) QK_TRY(ctx, ops->purge_ipklog(ctx, h, pBaseline->txid, fid));

  tav_respond__read_pushed_package_paced(ctx, ops, h, pAcl, pIdentity, fid, &work, &outcome, pProtocolCode, pPv,
                                         &bBaselineMissing, &baselinePosition, &txid, pTxidR, &bStrayRows, ppMessage,
                                         NULL);
  if (pTxid != NULL) *pTxid = txid;
  refuse_unreadable_package(ctx);
  QK_CHECK(ctx);
  if (*pProtocolCode != 0) goto done;
  /* A push the client must follow with a pull is answered as not applied, without a follow-up.
   * A follow-up reads the upload (its rows as the client holds them: the reading and applying
   * rolled back what they did to it): it names every insert of it that the server did not keep. */
  bSucceeded = !bBaselineMissing && outcome != TAV_PUSH_OUTCOME_PULL_FIRST;
  if (!bSucceeded) QK_TRY(ctx, tav_pkg__close(ctx, &work));
  QK_TRY(ctx, enable_cancel(ctx));

  if (bSucceeded && !bNrp) {
    if (pBaseline->txid == BASELINE_TXID_UNKNOWN) pBaseline->txid = baselinePosition;
    pBaseline->pushed_txid = txid;
    pBaseline->pushed_package = work.path;
    tav_respond__run_with_retry(ctx, ops, h, *pPv, 1, pIdentity, pszFilter, pFilterBase,
                                outcome == TAV_PUSH_OUTCOME_RECOVERED, pBaseline, zeroRstamp, pszTempDir, &followUp,
                                &pStatusDoc, pProtocolCode, ppMessage);
    pBaseline->pushed_package = NULL;
    QK_RELEASE(ctx, tav_pkg__close(ctx, &work));
    if (QK_context__error_equals(ctx, QK_ERR_CANCELLED)) QK_CHECK(ctx);
    bFollowUpFailed = QK_context__has_error(ctx) || *pProtocolCode != 0;
    if (bFollowUpFailed) QK_TRY(ctx, follow_up_failed(ctx, pProtocolCode, ppMessage, &followUp, &pStatusDoc));
    if (pStatusDoc == NULL && !bFollowUpFailed) {
      write_follow_up_delta(ctx, pszTempDir, pszBodyPath, maxPackageBytes, *pPv, &work, &followUp, pResponse);
      if (QK_context__error_equals(ctx, QK_ERR_CANCELLED)) QK_CHECK(ctx);
      if (!QK_context__has_error(ctx)) {
        *pStatus = 200;
        goto done;
      }
      /* The push stands whatever the delta does (the upload inflated again may find the
       * temporary directory full now). */
      QK_TRY(ctx, follow_up_failed(ctx, pProtocolCode, ppMessage, &followUp, &pStatusDoc));
      bFollowUpFailed = 1;
    }
  }
  /* Applied without its follow-up (none asked for, or it failed, whose text the message keeps). */
  if (bSucceeded && (bNrp || bFollowUpFailed) && bStrayRows) {
    QK_TRY(ctx, pushed_inserts_answer(ctx, pszTempDir, pszBodyPath, maxPackageBytes, *pPv, txid, &work, pResponse,
                                      bNrp ? ppMessage : NULL, &bAnswered));
    if (bAnswered) {
      *pStatus = 200;
      goto done;
    }
  }
  if (bNrp) QK_TRY(ctx, tav_pkg__close(ctx, &work));
  if (bSucceeded && bNrp && *pPv < 4) {
    QK_TRY(ctx, tav_respond__write_rebased_response(ctx, pszTempDir, pResponse));
    *pStatus = 200;
    goto done;
  }
  QK_TRY(ctx, status_answer(ctx, ops, h, *pPv, bBaselineMissing, bSucceeded,
                            pBaseline->generation > baselinePosition ? pBaseline->generation : baselinePosition,
                            pszTempDir, &pStatusDoc, &followUp, pResponse, pStatus, pProtocolCode, ppMessage));
done:
  if (h != NULL) QK_RELEASE(ctx, ops->handle_free(ctx, &h));
  translate_errors(ctx, pProtocolCode, ppMessage, ppszProtocolMessage);
  name_the_package(ctx, work.path);
  release_work_package(ctx, pszSupportMode, &work);
  QK_RELEASE(ctx, tav_pkg__close(ctx, &followUp));
  QK_RELEASE(ctx, QK_varray__free(ctx, pAcl));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pStatusDoc));
}

/* ---- Reading the query ---- */

static void bad_request(QK_context *ctx, const char *pszText, int *pStatus, char **ppszBody) {
  *pStatus = 400;
  QK_TRY(ctx, QK_strdup(ctx, pszText, ppszBody));
done:;
}

/* The pending error as the answer: 400 for qklib 400 (bad client input), 413 for a package
 * larger than the site takes, 503 with Retry-After for a temporary directory without room (the
 * push was not applied; it may be sent again later), else 500, with the detailed error string
 * as body; the error is cleared. */
static void answer_error(QK_context *ctx, int *pStatus, QK_vhash **ppHeaders, char **ppszBody) {
  QK_string *pText = NULL;
  int bNoRoom = QK_context__error_equals(ctx, QK_ERROR_FROM_ERRNO(ENOSPC));
  *pStatus = QK_context__error_equals(ctx, TAV_ERR_BAD_REQUEST)          ? 400
             : QK_context__error_equals(ctx, TAV_ERR_PACKAGE_TOO_LARGE) ? 413
             : bNoRoom                                                  ? 503
                                                                        : 500;
  QK_context__error_to_string(ctx, 1, &pText);
  QK_context__reset_error(ctx);
  if (pText != NULL) {
    QK_uint32 len = 0;
    QK_TRY(ctx, QK_string__free_keep_sz(ctx, &pText, ppszBody, &len));
  }
  if (bNoRoom) {
    if (*ppHeaders == NULL) QK_TRY(ctx, QK_vhash__alloc(ctx, ppHeaders));
    QK_TRY(ctx, QK_vhash__add__string(ctx, *ppHeaders, "Retry-After", NO_ROOM_RETRY_AFTER));
  }
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pText));
}

void tav_respond__push_request(QK_context *ctx, const tav_backend_ops *ops, const char *pszSupportMode, void *pReserved,
                               QK_mssql_connection *pConfigConn, QK_mssql_connection *pDbConn,
                               const QK_int32 *pDbfileVersion, const char *pszTempDir, QK_uint64 maxPackageBytes,
                               const QK_vhash *pQuery, const QK_vhash *pFilterBase, const char *pszBodyPath,
                               const tav_user_identity *pIdentity, QK_int64 *pTxid, QK_int64 *pTxidR, int *pStatus,
                               tav_pkg *pResponse, char **ppszBody, QK_vhash **ppHeaders, QK_string **ppMessage) {
  tav_baseline baseline = {};
  const char *pszDb = NULL, *pszHash = NULL, *pszFrom = NULL, *pszX = NULL, *pszFilter = NULL, *pszBad = NULL;
  char *pszProtocolMessage = NULL;
  QK_int64 fid = 0;
  int bNrp = 0, protocolCode = 0, pv = 0;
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
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "h", &pszHash));
  if (pszHash == NULL) {
    QK_TRY(ctx, bad_request(ctx, TAV_PROTO_TEXT_NO_H, pStatus, ppszBody));
    goto done;
  }
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "from", &pszFrom));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "x", &pszX));
  if (pszFrom != NULL) {
    tav_respond__parse_baseline(ctx, pszFrom, &baseline);
    if (QK_context__error_equals(ctx, TAV_ERR_NUMBER_OUT_OF_RANGE)) {
      QK_context__reset_error(ctx);
      pszBad = TAV_PROTO_TEXT_FROM_OUT_OF_RANGE;
    } else if (QK_context__error_equals(ctx, TAV_ERR_INVALID_BASELINE)) {
      /* A malformed baseline is bad input like every qklib 400 of the push. */
      QK_TRY(ctx, answer_error(ctx, pStatus, ppHeaders, ppszBody));
      goto done;
    }
    QK_CHECK(ctx);
  } else if (pszX != NULL) {
    QK_TRY(ctx, tav_respond__read_push_x(ctx, pszX, &baseline, &pszBad));
  }
  if (pszBad == NULL) QK_TRY(ctx, tav_respond__read_filter_base(ctx, pFilterBase, &pszBad));
  if (pszBad != NULL) {
    QK_TRY(ctx, bad_request(ctx, pszBad, pStatus, ppszBody));
    goto done;
  }
  QK_TRY(ctx, tav_query__get_int64(ctx, pQuery, "fid", &fid));
  QK_TRY(ctx, QK_vhash__has(ctx, pQuery, "nrp", &bNrp));
  /* Checked here: the follow-up reads it as a number only after the push is applied. */
  QK_TRY(ctx, tav_query__check_int64(ctx, pQuery, "filter", NULL, NULL));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "filter", &pszFilter));

  *pStatus = 200;
  tav_respond__push(ctx, ops, pszSupportMode, pReserved, pConfigConn, pDbConn, pDbfileVersion, fid, pIdentity, pszDb,
                    pszFilter, pFilterBase, pszBodyPath, pszHash, &baseline, bNrp, pszTempDir, maxPackageBytes,
                    pResponse, pStatus, &protocolCode, ppMessage, &pszProtocolMessage, &pv, pTxid, pTxidR);
  if (QK_context__error_equals(ctx, QK_ERR_CANCELLED)) QK_CHECK(ctx);
  if (QK_context__has_error(ctx)) {
    QK_RELEASE(ctx, tav_pkg__close(ctx, pResponse));
    QK_TRY(ctx, answer_error(ctx, pStatus, ppHeaders, ppszBody));
    goto done;
  }
  if (protocolCode != 0) {
    QK_TRY(ctx, tav_pkg__close(ctx, pResponse));
    QK_TRY(ctx, tav_respond__answer_protocol_code(ctx, 1, protocolCode, pv, pszDb, pszProtocolMessage, pStatus,
                                                  ppHeaders, ppszBody));
  }
done:
  QK_free(ctx, pszProtocolMessage);
  QK_RELEASE(ctx, tav_baseline__free_collections(ctx, &baseline));
}
