/* The client's query keys, read; their faults made bad requests in one place. */
#include "server/tav_respond_query.h"

#include <stdio.h>
#include <string.h>

#include "common/tav_utils.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_utf8.h"
#include "qk/qk_varray.h"

// Messages of the bad requests raised below; where a %s appears it takes the key's name.
static const char TEXT_REQUIRED[] = "parameter '%s' in query string is required";
static const char TEXT_NOT_AN_INTEGER[] = "parameter '%s' in query string must be an integer";
static const char TEXT_TWICE[] = "parameter '%s' is given twice in the query string";
static const char TEXT_NAME_NOT_UTF8[] = "a name in the query string is not UTF-8 text";
static const char TEXT_VALUE_NOT_UTF8[] = "parameter '%s' in query string is not UTF-8 text";

/* A reader's error that is the client's fault (readerError) becomes a bad request, its trace
 * kept, with pszMessage (NULL: its own message stays). Any other error (memory, ...) stays. */
static void make_bad_request(QK_context *ctx, QK_error readerError, const char *pszMessage) {
  // Only the one expected reader error is rewritten; no error, or any other error, passes through
  // untouched for the caller's QK_CHECK to see.
  if (!QK_context__error_equals(ctx, readerError)) return;
  QK_context__replace_error(ctx, TAV_ERR_BAD_REQUEST, __FILE__, __LINE__);
  if (pszMessage != NULL) QK_context__set_message(ctx, "%s", pszMessage);
}

// A NULL text counts as UTF-8, so a pair without a value passes; the length is cast to 32 bits for
// the checker.
static int is_utf8(const char *psz) { return psz == NULL || QK_utf8__is_well_formed(psz, (QK_uint32)strlen(psz)); }

/* Names and values go on as C texts into SQL parameters, JSON and logons: only UTF-8 is taken. */
static void check_pairs_are_utf8(QK_context *ctx, const QK_varray *pPairs) {
  QK_uint32 count = 0;
  QK_TRY(ctx, QK_varray__count(ctx, pPairs, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    QK_vhash *pEntry = NULL;
    const char *pszName = NULL, *pszValue = NULL;
    QK_TRY(ctx, QK_varray__get__vhash(ctx, pPairs, i, &pEntry));
    // Every pair must carry its name "n", while its value "v" may be absent and then stays NULL.
    QK_TRY(ctx, QK_vhash__get__sz(ctx, pEntry, "n", &pszName));
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pEntry, "v", &pszValue));
    if (!is_utf8(pszName)) QK_THROW_MSG(ctx, TAV_ERR_BAD_REQUEST, TEXT_NAME_NOT_UTF8);
    // The name was checked on the line before, so it is UTF-8 by now and fit to go into the
    // message.
    if (!is_utf8(pszValue)) QK_THROW_FMT(ctx, TAV_ERR_BAD_REQUEST, TEXT_VALUE_NOT_UTF8, pszName);
  }
done:;
}

void tav_query__parse(QK_context *ctx, const char *pszUrl, QK_vhash **ppQuery) {
  char *pszQuery = NULL;
  QK_varray *pPairs = NULL;
  QK_ARG_NOT_NULL(ctx, ppQuery);
  *ppQuery = NULL;
  QK_TRY(ctx, tav_url__get_query(ctx, pszUrl, &pszQuery));
  // Without a query *ppQuery stays NULL and no error is raised.
  if (pszQuery == NULL) goto done;
  tav_url__parse_query(ctx, pszQuery, &pPairs);
  /* An empty name or a "%00": its message names the part of the query that broke it. */
  make_bad_request(ctx, QK_ERR_UNSPECIFIED, NULL);
  QK_CHECK(ctx);
  // Every text is checked before the vhash is built, so no non-UTF-8 name or value reaches it.
  QK_TRY(ctx, check_pairs_are_utf8(ctx, pPairs));
  tav_url__pairs_to_vhash(ctx, pPairs, ppQuery);
  // A name repeated, as in "db=a&db=b", makes the vhash fail with this error.
  if (QK_context__error_equals(ctx, QK_ERR_VHASH_DUPLICATE_KEY)) {
    /* The message is the name. */
    const char *pszName = NULL;
    // The name is formatted into a local buffer before the error is replaced, because it is read
    // from the context's message, which make_bad_request then overwrites; a long name is cut at
    // the message size.
    char szText[QK_CONTEXT_MESSAGE_SIZE];
    QK_context__get_message(ctx, &pszName);
    snprintf(szText, sizeof szText, TEXT_TWICE, pszName != NULL ? pszName : "");
    make_bad_request(ctx, QK_ERR_VHASH_DUPLICATE_KEY, szText);
  }
  QK_CHECK(ctx);
done:
  QK_free(ctx, pszQuery);
  // Reached on every path, errors included, so the query text and the pairs are freed either way;
  // the caller owns only *ppQuery.
  QK_RELEASE(ctx, QK_varray__free(ctx, pPairs));
}

void tav_query__check_dbfile(QK_context *ctx, const QK_vhash *pQuery, const char **ppszDbfile) {
  const char *pszDbfile = NULL;
  QK_ARG_NOT_NULL(ctx, pQuery);
  QK_ARG_NOT_NULL(ctx, ppszDbfile);
  *ppszDbfile = NULL;
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "db", &pszDbfile));
  if (pszDbfile == NULL) goto done;
  tav_dbfile__validate_name(ctx, pszDbfile);
  make_bad_request(ctx, TAV_ERR_INVALID_DBFILE_NAME, NULL);
  QK_CHECK(ctx);
  *ppszDbfile = pszDbfile;
done:;
}

void tav_query__parse_int64(QK_context *ctx, const char *pszText, const char *pszFault, QK_int64 *pValue) {
  QK_int64 value = 0;
  QK_ARG_NOT_NULL(ctx, pszFault);
  QK_int64__parse(ctx, &value, pszText);
  // Only an integer parse error becomes a bad request, with pszFault as its whole message.
  make_bad_request(ctx, QK_ERR_INT_PARSE, pszFault);
  QK_CHECK(ctx);
  // pValue may be NULL, to check the text alone; it is written only on success.
  if (pValue != NULL) *pValue = value;
done:;
}

/* Reads the key's integer when it is given. */
static void read_int64(QK_context *ctx, const QK_vhash *pQuery, const char *pszKey, int *pbPresent,
                       QK_int64 *pValue) {
  const char *pszText = NULL;
  char szFault[QK_CONTEXT_MESSAGE_SIZE];
  QK_ARG_NOT_NULL(ctx, pQuery);
  QK_ARG_NOT_NULL(ctx, pszKey);
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, pszKey, &pszText));
  *pbPresent = pszText != NULL;
  if (pszText == NULL) goto done;
  // For key "limit" the message reads "parameter 'limit' in query string must be an integer".
  snprintf(szFault, sizeof szFault, TEXT_NOT_AN_INTEGER, pszKey);
  QK_TRY(ctx, tav_query__parse_int64(ctx, pszText, szFault, pValue));
done:;
}

void tav_query__get_int64(QK_context *ctx, const QK_vhash *pQuery, const char *pszKey, QK_int64 *pValue) {
  int bPresent = 0;
  QK_TRY(ctx, read_int64(ctx, pQuery, pszKey, &bPresent, pValue));
  // A present but malformed key already failed inside read_int64; here only absence is left to
  // refuse.
  if (!bPresent) QK_THROW_FMT(ctx, TAV_ERR_BAD_REQUEST, TEXT_REQUIRED, pszKey);
done:;
}

void tav_query__check_int64(QK_context *ctx, const QK_vhash *pQuery, const char *pszKey, int *pbPresent,
                            QK_int64 *pValue) {
  int bPresent = 0;
  QK_TRY(ctx, read_int64(ctx, pQuery, pszKey, &bPresent, pValue));
  if (pbPresent != NULL) *pbPresent = bPresent;
done:;
}
