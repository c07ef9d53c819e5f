/* The module host's authentication: the scheme dispatcher, the users-table logons' gate and the
 * Windows logon. */
#include "servers/iis/main_auth.h"

#include <string.h>

#include "common/tav_utils.h"
#include "qk/qk_malloc.h"
#include "qk/qk_string.h"
#include "qk/qk_vhash.h"
#include "server/tav_db_mssql.h"
#include "server/tav_respond.h"
#include "server/tav_respond_protocol.h"
#include "servers/iis/main_logon.h"
#include "servers/iis/main_logon_gate.h"

/* What a scheme document names: its type and the members the type needs. */
typedef struct auth_scheme {
  const char *type, *table, *dbfile, *domain;
} auth_scheme;

/* Reads the members of a scheme document of type "table", "table2" or "windows". */
static void read_scheme_members(QK_context *ctx, const QK_vhash *pDoc, auth_scheme *pScheme) {
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pDoc, "scheme_type", &pScheme->type));
  if (pScheme->type == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "'scheme_type' is required in auth scheme string");
  if (strcmp(pScheme->type, "table2") == 0) {
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pDoc, "table", &pScheme->table));
    if (pScheme->table == NULL)
      QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "'table' is required in auth scheme string for scheme_type 'table2'");
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pDoc, "dbfile", &pScheme->dbfile));
  } else if (strcmp(pScheme->type, "table") == 0) {
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pDoc, "table", &pScheme->table));
    if (pScheme->table == NULL)
      QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "'table' is required in auth scheme string for scheme_type 'table'");
  } else if (strcmp(pScheme->type, "windows") == 0) {
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pDoc, "domain", &pScheme->domain));
    if (pScheme->domain == NULL)
      QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "'domain' is required in auth scheme string for scheme_type 'windows'");
  } else {
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "unknown auth scheme_type: %s", pScheme->type);
  }
done:;
}

/* The client's scheme cannot be applied: a bad request whose message says why, the reader's
 * error text when it gave none of its own (JSON syntax, a member that is no text). Memory that
 * ran out is the server's. */
static void client_scheme_fault(QK_context *ctx) {
  QK_error err = QK_OK;
  const char *pszMessage = NULL;
  char szText[256];
  QK_context__get_error(ctx, &err);
  if (err == QK_ERR_MALLOC_FAILED) return;
  QK_context__get_message(ctx, &pszMessage);
  QK_context__replace_error(ctx, TAV_ERR_BAD_REQUEST, __FILE__, __LINE__);
  if (pszMessage != NULL && pszMessage[0] != '\0') return;
  QK_error__to_text(err, 1, szText, sizeof szText);
  QK_context__set_message(ctx, "invalid auth scheme string (%s)", szText);
}

/* The scheme to apply: the client's, or for "default" the dbfile's stored one (applied once; a
 * stored "default" is an unknown type), and its text. What is wrong with the client's document
 * (no JSON object, a member missing or of the wrong type, an unknown type, "default" where the
 * dbfile stores none) is a bad request; what is wrong with the stored one is the server's. */
static void read_applied_scheme(QK_context *ctx, const char *pszScheme, const char *pszStoredScheme,
                                QK_vhash **ppRequested, QK_vhash **ppStored, auth_scheme *pScheme,
                                const char **ppszAppliedText) {
  const char *pszType = NULL;
  int bStored = 0;
  QK_TRY(ctx, QK_vhash__alloc__from_json(ctx, ppRequested, pszScheme));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, *ppRequested, "scheme_type", &pszType));
  if (pszType == NULL || strcmp(pszType, "default") != 0) {
    QK_TRY(ctx, read_scheme_members(ctx, *ppRequested, pScheme));
    *ppszAppliedText = pszScheme;
    goto done;
  }
  if (pszStoredScheme == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "No default scheme is defined for this dbfile");
  bStored = 1;
  QK_TRY(ctx, QK_vhash__alloc__from_json(ctx, ppStored, pszStoredScheme));
  QK_TRY(ctx, read_scheme_members(ctx, *ppStored, pScheme));
  *ppszAppliedText = pszStoredScheme;
done:
  if (QK_context__has_error(ctx) && !bStored) client_scheme_fault(ctx);
}

/* "table2": the users table of the configuration database, or of the named dbfile's. */
static void check_table2(QK_context *ctx, const tav_backend_ops *ops, const char *pszOdbcConnectionString,
                         QK_mssql_connection *pConfigConn, const auth_scheme *pScheme, const char *pszUser,
                         const char *pszPassword, int *pbOk, tav_user_identity **ppIdentity) {
  QK_mssql_connection *pOpened = NULL;
  if (pScheme->dbfile != NULL)
    QK_TRY(ctx, tav_respond__open_dbfile_backend(ctx, ops, pszOdbcConnectionString, pConfigConn, pScheme->dbfile,
                                                 &pOpened));
  QK_TRY(ctx, tav_respond__check_users_table_password(ctx, ops, pOpened != NULL ? pOpened : pConfigConn,
                                                      pScheme->table, pszUser, pszPassword, pbOk, ppIdentity));
done:
  QK_RELEASE(ctx, ops->close(ctx, &pOpened));
}

/* Admits a users-table logon at the process's gate: *ppLogon NULL when it is backed off. The
 * account is named by the user and the scheme applied. */
static void admit_table_logon(QK_context *ctx, const char *pszClientAddress, const char *pszUser,
                              const char *pszAppliedText, tav_iis_logon **ppLogon) {
  QK_string *pAccount = NULL;
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pAccount, "%s in %s", pszUser, pszAppliedText));
  QK_TRY(ctx, tav_iis__admit_logon(ctx, pszClientAddress, QK_string__sz(pAccount), tav_iis__logon_clock_ms(),
                                   ppLogon));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pAccount));
}

void tav_iis__authenticate(QK_context *ctx, const tav_backend_ops *ops, const char *pszOdbcConnectionString,
                           QK_mssql_connection *pConfigConn, QK_mssql_connection *pDbfileConn, const char *pszScheme,
                           const char *pszStoredScheme, const char *pszClientAddress, const char *pszUser,
                           const char *pszPassword, int *pbOk, tav_user_identity **ppIdentity) {
  QK_vhash *pRequested = NULL, *pStored = NULL;
  auth_scheme scheme = {NULL, NULL, NULL, NULL};
  const char *pszAppliedText = NULL;
  tav_user_identity *pIdentity = NULL;
  tav_iis_logon *pLogon = NULL;
  int bOk = 0;
  QK_ARG_NOT_NULL(ctx, ops);
  QK_ARG_NOT_NULL(ctx, pszScheme);
  QK_ARG_NOT_NULL(ctx, pszClientAddress);
  QK_ARG_NOT_NULL(ctx, pszUser);
  QK_ARG_NOT_NULL(ctx, pszPassword);
  QK_ARG_NOT_NULL(ctx, pbOk);
  *pbOk = 0;
  if (ppIdentity != NULL) *ppIdentity = NULL;
  QK_TRY(ctx, read_applied_scheme(ctx, pszScheme, pszStoredScheme, &pRequested, &pStored, &scheme, &pszAppliedText));
  if (strcmp(scheme.type, "table2") == 0) {
    QK_TRY(ctx, admit_table_logon(ctx, pszClientAddress, pszUser, pszAppliedText, &pLogon));
    if (pLogon == NULL) goto answer;
    QK_TRY(ctx, check_table2(ctx, ops, pszOdbcConnectionString, pConfigConn, &scheme, pszUser, pszPassword, &bOk,
                             &pIdentity));
  } else if (strcmp(scheme.type, "table") == 0) {
    QK_TRY(ctx, admit_table_logon(ctx, pszClientAddress, pszUser, pszAppliedText, &pLogon));
    if (pLogon == NULL) goto answer;
    QK_TRY(ctx, tav_respond__check_users_table_password(ctx, ops, pDbfileConn != NULL ? pDbfileConn : pConfigConn,
                                                        scheme.table, pszUser, pszPassword, &bOk, &pIdentity));
  } else {
    QK_TRY(ctx, WindowsLogon(ctx, scheme.domain, pszUser, pszPassword, &bOk, &pIdentity));
  }
  if (pLogon != NULL) tav_iis__finish_logon(ctx, &pLogon, bOk ? TAV_LOGON_SUCCEEDED : TAV_LOGON_FAILED,
                                            tav_iis__logon_clock_ms());
  /* Access lists and filter assignments name the scheme by this text. */
  if (pIdentity != NULL) QK_TRY(ctx, tav_json__canonicalize(ctx, pszAppliedText, &pIdentity->scheme));
answer:
  *pbOk = bOk;
  if (ppIdentity != NULL) {
    *ppIdentity = pIdentity;
    pIdentity = NULL;
  }
done:
  /* A check that failed itself decides nothing about the password. */
  QK_RELEASE(ctx, tav_iis__finish_logon(ctx, &pLogon, TAV_LOGON_UNDECIDED, tav_iis__logon_clock_ms()));
  QK_RELEASE(ctx, tav_user_identity__free(ctx, &pIdentity));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pRequested));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pStored));
}
