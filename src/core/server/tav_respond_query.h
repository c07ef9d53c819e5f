/* tav_respond query: the client's query keys, read. Every fault of them (a query that does not
 * split into pairs, a name given twice, text that is not UTF-8, a missing or malformed key) is
 * the client's: TAV_ERR_BAD_REQUEST, which the module and the engine answer 400 with the
 * detailed error text. */
#ifndef TAV_RESPOND_QUERY_H
#define TAV_RESPOND_QUERY_H

#include "qk/qk_context.h"
#include "qk/qk_vhash.h"
#include "server/tav_respond_protocol.h"

/* The query of a URL or request path (from its first "?") as a new vhash of name to URL-decoded
 * value (the caller frees it); NULL without a "?". */
void tav_query__parse(QK_context *ctx, const char *pszUrl, QK_vhash **ppQuery);
/* Key "db": NULL when absent; a name no dbfile can have is a bad request. */
void tav_query__check_dbfile(QK_context *ctx, const QK_vhash *pQuery, const char **ppszDbfile);
/* A required key holding a decimal integer (64-bit). */
void tav_query__get_int64(QK_context *ctx, const QK_vhash *pQuery, const char *pszKey, QK_int64 *pValue);
/* An optional one: *pbPresent (opt) whether it is given; *pValue (opt) untouched when not. */
void tav_query__check_int64(QK_context *ctx, const QK_vhash *pQuery, const char *pszKey, int *pbPresent,
                            QK_int64 *pValue);
/* The decimal integer text of a key, or of a part of its value; pszFault is the message of the
 * bad request when it is none. */
void tav_query__parse_int64(QK_context *ctx, const char *pszText, const char *pszFault, QK_int64 *pValue);

#endif
