/* The ODBC wrapper: connections, direct and prepared execution, diagnostics as JSON error
 * messages with the SQL Server errors the store reacts to mapped to library codes, parameter
 * binding and column reading. Every ODBC call goes through one table of entry points. */
#include "qk/qk_mssql.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qk/qk_jsonwriter.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_string.h"
#include "qk/qk_utf8.h"
#include "qk/qk_varray.h"
#include "qk/qk_vhash.h"

/* ---- The entry-point table ---- */

static const QK_mssql_odbc_api s_driver_manager = {
    SQLAllocHandle, SQLFreeHandle,  SQLSetEnvAttr,    SQLSetConnectAttr, SQLDriverConnect,
    SQLDisconnect,  SQLExecDirectW, SQLPrepareW,      SQLExecute,        SQLFetch,
    SQLGetData,     SQLGetDiagField, SQLNumResultCols, SQLDescribeCol,   SQLCloseCursor,
    SQLBindParameter, SQLParamData, SQLPutData,       SQLMoreResults,
};

// Every ODBC call in this file goes through this table. It starts at the driver manager's own
// entry points, and QK_mssql__set_odbc can point it at another table with the same layout.
static const QK_mssql_odbc_api *s_api = &s_driver_manager;

const QK_mssql_odbc_api *QK_mssql__odbc(void) { return s_api; }

// Installs api and returns the table that was in use before, so a caller can put the earlier one
// back by passing that return value in again. NULL restores the driver manager's table.
const QK_mssql_odbc_api *QK_mssql__set_odbc(const QK_mssql_odbc_api *api) {
  const QK_mssql_odbc_api *previous = s_api;
  s_api = api ? api : &s_driver_manager;
  return previous;
}

/* SQL_SUCCESS or SQL_SUCCESS_WITH_INFO: no bit set but bit 0. */
static int succeeded(SQLRETURN rc) { return (rc & ~1) == 0; }

/* The return code sign-extended to 32 bits, so SQL_ERROR is code -1. */
static QK_error odbc_error(SQLRETURN rc) { return QK_ERROR_MAKE(QK_ERR_DOMAIN_MSSQL, (QK_int32)rc); }

/* ---- Diagnostics ---- */

/* Preset into integer fields: drivers and the driver manager may answer success for a field
 * they do not know without writing the buffer. */
#define DIAG_NOT_DELIVERED ((SQLINTEGER)0x80000000)
// The first read of a text field uses this many bytes. A field whose reported length is 1,024 or
// more does not fit with its NUL, so it is read a second time into a heap buffer of the exact
// size.
#define DIAG_TEXT_BUFFER 1024
/* Message texts are kept whole for the duplicate-key parse but cut to this in the document. */
#define DIAG_DOC_TEXT_MAX (DIAG_TEXT_BUFFER - 1)

// These member names are shared by the document, its JSON text and QK_mssql__error_has_native.
// That function searches the message for the text "SQL_DIAG_NATIVE":<number>, so the JSON must
// keep this spelling and the compact form.
#define KEY_DIAG "diag"
#define KEY_SQLRETURN "SQLRETURN"
#define KEY_MESSAGE "SQL_DIAG_MESSAGE_TEXT"
#define KEY_NATIVE "SQL_DIAG_NATIVE"

/* Narrow diagnostic texts come in the driver's encoding: a round trip through UTF-16 turns
 * every ill-formed sequence into U+FFFD, so the JSON built from them stays valid. */
static void valid_utf8_copy(QK_context *ctx, const char *sz, char **ppsz) {
  // The wide copy is freed on every path. Only *ppsz, which holds the cleaned UTF-8, passes to the
  // caller.
  char16_t *w = NULL;
  QK_TRY(ctx, QK_utf8__to_wide(ctx, sz, &w, NULL));
  QK_TRY(ctx, QK_utf8__from_wide(ctx, w, ppsz, NULL));
done:
  QK_free(ctx, w);
}

/* One text field of one record into pvhRec under key; left out when not delivered. */
static void QK_mssql__diag_get_string(QK_context *ctx, SQLSMALLINT handleType, SQLHANDLE h, SQLSMALLINT rec,
                                      SQLSMALLINT field, QK_vhash *pvhRec, const char *key) {
  char buf[DIAG_TEXT_BUFFER];
  char *pLong = NULL;
  char *szValid = NULL;
  SQLSMALLINT len = 0;
  SQLRETURN rc;
  // The buffer is zeroed first. A driver that reports success without writing then leaves an empty
  // text rather than whatever was on the stack.
  memset(buf, 0, sizeof buf);
  // len receives the field's full length in bytes even when buf was too small. That truncated
  // answer is SQL_SUCCESS_WITH_INFO, which succeeded() accepts.
  rc = s_api->GetDiagField(handleType, h, rec, field, buf, sizeof buf, &len);
  if (!succeeded(rc)) goto done;
  // The length argument is 16-bit, so the second buffer is capped at 0x7FFF bytes. For example, a
  // reported len of 1,500 gives a buffer of 1,501 bytes, while a longer text is cut at the cap.
  if (len >= DIAG_TEXT_BUFFER) {
    /* Longer server messages are read whole: a duplicate key is parsed from the text's end. */
    SQLSMALLINT size = len < 0x7FFF ? (SQLSMALLINT)(len + 1) : 0x7FFF;
    QK_TRY(ctx, QK_alloc(ctx, 1, (QK_uint32)size, &pLong));
    rc = s_api->GetDiagField(handleType, h, rec, field, pLong, size, &len);
    if (!succeeded(rc)) goto done;
  }
  // Whichever read delivered the text is converted. pLong is set only when the second read ran.
  QK_TRY(ctx, valid_utf8_copy(ctx, pLong ? pLong : buf, &szValid));
  QK_TRY(ctx, QK_vhash__add__string(ctx, pvhRec, key, szValid));
done:
  QK_free(ctx, pLong);
  QK_free(ctx, szValid);
}

/* One 32-bit field of one record into pvhRec under key; left out when not delivered. */
static void QK_mssql__diag_get_int(QK_context *ctx, SQLSMALLINT handleType, SQLHANDLE h, SQLSMALLINT rec,
                                   SQLSMALLINT field, QK_vhash *pvhRec, const char *key) {
  // A 32-bit field comes with no length pointer: SQL_IS_INTEGER tells the call the buffer is one
  // SQLINTEGER. A genuine value equal to the preset is also left out.
  SQLINTEGER v = DIAG_NOT_DELIVERED;
  SQLRETURN rc = s_api->GetDiagField(handleType, h, rec, field, &v, SQL_IS_INTEGER, NULL);
  if (succeeded(rc) && v != DIAG_NOT_DELIVERED) QK_TRY(ctx, QK_vhash__add__int64(ctx, pvhRec, key, v));
done:;
}

/* The records of a handle as {"diag":[...]}; *ppvhDiag stays NULL when there are none. */
static void QK_mssql__get_diag(QK_context *ctx, SQLSMALLINT handleType, SQLHANDLE h, QK_vhash **ppvhDiag) {
  SQLINTEGER count = 0;
  QK_vhash *pvhDiag = NULL;
  QK_varray *pvaRecords = NULL;
  SQLRETURN rc;
  SQLSMALLINT rec;
  // Record 0 is the header, and its SQL_DIAG_NUMBER field is the count of status records.
  rc = s_api->GetDiagField(handleType, h, 0, SQL_DIAG_NUMBER, &count, SQL_IS_INTEGER, NULL);
  if (!succeeded(rc)) {
    // Reading the count failed, so no document is returned. throw_odbc_error then builds one that
    // holds only the SQLRETURN member.
    fprintf(stderr, "SQL_DIAG_NUMBER get returned rc %d\n", (int)rc);
    goto done;
  }
  if (count <= 0) goto done;
  // Records past number 32,767 cannot be addressed and are not read.
  if (count > 0x7FFF) count = 0x7FFF; /* record numbers are 16-bit */
  QK_TRY(ctx, QK_vhash__alloc(ctx, &pvhDiag));
  QK_TRY(ctx, QK_vhash__addnew__varray(ctx, pvhDiag, KEY_DIAG, &pvaRecords));
  // Records are numbered from 1. Each one becomes a hash appended in order, and a field the driver
  // does not deliver is simply absent from that hash.
  for (rec = 1; rec <= count; rec++) {
    QK_vhash *pvhRec = NULL;
    QK_TRY(ctx, QK_varray__appendnew__vhash(ctx, pvaRecords, &pvhRec));
    QK_TRY(ctx, QK_mssql__diag_get_string(ctx, handleType, h, rec, SQL_DIAG_MESSAGE_TEXT, pvhRec, KEY_MESSAGE));
    QK_TRY(ctx, QK_mssql__diag_get_int(ctx, handleType, h, rec, SQL_DIAG_NATIVE, pvhRec, KEY_NATIVE));
    QK_TRY(ctx, QK_mssql__diag_get_string(ctx, handleType, h, rec, SQL_DIAG_SQLSTATE, pvhRec, "SQL_DIAG_SQLSTATE"));
    // The two server-specific integer fields are read the same way as SQL_DIAG_NATIVE and left out
    // when not delivered.
    QK_TRY(ctx, QK_mssql__diag_get_int(ctx, handleType, h, rec, QK_MSSQL_DIAG_SS_MSGSTATE, pvhRec,
                                       "SQL_DIAG_SS_MSGSTATE"));
    QK_TRY(ctx, QK_mssql__diag_get_int(ctx, handleType, h, rec, QK_MSSQL_DIAG_SS_SEVERITY, pvhRec,
                                       "SQL_DIAG_SS_SEVERITY"));
  }
  *ppvhDiag = pvhDiag;
  // Ownership has passed to the caller. Clearing the local keeps the cleanup from freeing it,
  // while a failure partway frees the partial document and leaves *ppvhDiag untouched.
  pvhDiag = NULL;
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pvhDiag));
}

/* The records of a document in order (none when "diag" is absent). */
static void diag_records(QK_context *ctx, const QK_vhash *pvhDiag, QK_varray **ppva, QK_uint32 *pCount) {
  *ppva = NULL;
  *pCount = 0;
  // When "diag" is absent, *ppva stays NULL and the count 0, so the loops over records do nothing.
  QK_TRY(ctx, QK_vhash__check__varray(ctx, pvhDiag, KEY_DIAG, ppva));
  if (*ppva != NULL) *pCount = QK_varray__count_noctx(*ppva);
done:;
}

/* A record's native error number; *pbHas is 0 for records without one (driver or driver-manager
 * records), which can decide nothing. */
static void diag_native(QK_context *ctx, const QK_vhash *pvhRec, int *pbHas, QK_int64 *pNative) {
  // The number is read only after a presence test, so records without it never raise a
  // missing-member error.
  QK_TRY(ctx, QK_vhash__has(ctx, pvhRec, KEY_NATIVE, pbHas));
  if (*pbHas) QK_TRY(ctx, QK_vhash__get__int64(ctx, pvhRec, KEY_NATIVE, pNative));
done:;
}

/* Adds the bytes between two pointers as a text member. */
static void add_span(QK_context *ctx, QK_vhash *pvh, const char *key, const char *pBegin, const char *pEnd) {
  // An empty span goes through the NUL-terminated form, so the length-taking call is never made
  // with zero bytes.
  if (pEnd == pBegin)
    QK_TRY(ctx, QK_vhash__add__string(ctx, pvh, key, ""));
  else
    QK_TRY(ctx, QK_vhash__add__string__buflen(ctx, pvh, key, pBegin, (QK_uint32)(pEnd - pBegin)));
done:;
}

/* "dbfile" and "table" from the backing object's name 'tavrin.<dbfile>$<table>' that follows
 * szPrefix and ends at szEnd; "constraint" between szConstraintStart and szConstraintEnd. */
static void parse_duplicate_key(QK_context *ctx, QK_vhash *pvhRec, const char *msg, const char *szPrefix,
                                const char *szEnd, const char *szConstraintStart, const char *szConstraintEnd) {
  const char *pObject, *pEnd, *pDollar, *pConstraint, *pConstraintEnd;
  fprintf(stderr, "psz_msg: %s\n", msg);
  // For 2627, a message "... Cannot insert duplicate key in object 'tavrin.F1$T1'. The duplicate
  // key value is (7)." first sets pObject at "F1$T1'...". Then pDollar lands on "$" and pEnd on
  // the following "'", which gives dbfile "F1" and table "T1".
  pObject = strstr(msg, szPrefix);
  if (pObject != NULL) {
    fprintf(stderr, "at %s:%d\n", QK_sz__trim_source_path(__FILE__), __LINE__);
    pObject += strlen(szPrefix);
    pEnd = strstr(pObject, szEnd);
    pDollar = strchr(pObject, '$');
    // The "$" has to lie inside the object name; a "$" found only later in the message adds
    // nothing. The first "$" splits the name, so 'tavrin.a$b$c' gives dbfile "a" and table "b$c".
    if (pEnd != NULL && pDollar != NULL && pDollar < pEnd) {
      QK_TRY(ctx, add_span(ctx, pvhRec, "dbfile", pObject, pDollar));
      QK_TRY(ctx, add_span(ctx, pvhRec, "table", pDollar + 1, pEnd));
    }
  }
  fprintf(stderr, "at %s:%d\n", QK_sz__trim_source_path(__FILE__), __LINE__);
  // The constraint is searched from the start of the message, independently of the object name. A
  // 2627 text "Violation of PRIMARY KEY constraint 'PK1'. Cannot insert ..." gives "PK1", and a
  // 2601 text "... with unique index 'IX1'. The ..." gives "IX1".
  pConstraint = strstr(msg, szConstraintStart);
  if (pConstraint != NULL) {
    pConstraint += strlen(szConstraintStart);
    pConstraintEnd = strstr(pConstraint, szConstraintEnd);
    if (pConstraintEnd != NULL) QK_TRY(ctx, add_span(ctx, pvhRec, "constraint", pConstraint, pConstraintEnd));
  }
done:;
}

// These are the server's native error numbers that classification reacts to. Any other number
// leaves the error as the ODBC code of the return value.
#define NATIVE_NULL_NOT_ALLOWED 515
#define NATIVE_CONSTRAINT 547
#define NATIVE_DEADLOCK_VICTIM 1205
#define NATIVE_DUPLICATE_KEY_INDEX 2601
#define NATIVE_DUPLICATE_KEY 2627

// A 547 error is told apart only by its message wording. A missing text, or wording that matches
// none of these phrases, gives the general constraint code.
static QK_error classify_constraint(const char *szMessage) {
  if (szMessage == NULL) return QK_ERR_MSSQL_CONSTRAINT;
  if (strstr(szMessage, "conflicted with the CHECK constraint")) return QK_ERR_MSSQL_CHECK_CONSTRAINT;
  if (strstr(szMessage, "conflicted with the FOREIGN KEY constraint") ||
      strstr(szMessage, "conflicted with the SAME TABLE REFERENCE constraint") ||
      strstr(szMessage, "conflicted with the FOREIGN KEY SAME TABLE constraint"))
    return QK_ERR_MSSQL_FOREIGN_KEY;
  return QK_ERR_MSSQL_CONSTRAINT;
}

/* A duplicate key: 2627 names the violated constraint, 2601 the unique index. */
static void parse_duplicate_record(QK_context *ctx, QK_vhash *pvhRec, QK_int64 native) {
  const char *szMessage = NULL;
  char *szCopy = NULL;
  // Without a delivered message text nothing is parsed or added, and the error stays a duplicate
  // key with no names.
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pvhRec, KEY_MESSAGE, &szMessage));
  if (szMessage == NULL) goto done;
  /* The members are added to the same vhash: parse a copy, not the pooled text. */
  QK_TRY(ctx, QK_strdup(ctx, szMessage, &szCopy));
  // Each number gets its own pair of markers, because a 2627 message names the constraint while a
  // 2601 message names the unique index after the object.
  if (native == NATIVE_DUPLICATE_KEY)
    QK_TRY(ctx, parse_duplicate_key(ctx, pvhRec, szCopy, "Cannot insert duplicate key in object 'tavrin.",
                                    "'. The duplicate key value is", "constraint '", "'. Cannot insert"));
  else
    QK_TRY(ctx, parse_duplicate_key(ctx, pvhRec, szCopy, "Cannot insert duplicate key row in object 'tavrin.",
                                    "' with unique index '", "with unique index '", "'. "));
done:
  QK_free(ctx, szCopy);
}

/* Decides by the first record that matches. */
static void QK_mssql__classify_diag(QK_context *ctx, int bConstraint, int bDuplicateKey, int bNotNull,
                                    QK_vhash *pvhDiag, QK_error *pErr) {
  QK_varray *pvaRecords = NULL;
  QK_uint32 count = 0, i;
  QK_TRY(ctx, diag_records(ctx, pvhDiag, &pvaRecords, &count));
  // The first record that has a listed native number decides, in the order the driver gave. For
  // example, records [1205, 2627] map to a deadlock, and [5701, 2627] to a duplicate key, because
  // 5701 is not listed.
  for (i = 0; i < count; i++) {
    QK_vhash *pvhRec = NULL;
    const char *szMessage = NULL;
    int bHas = 0;
    QK_int64 native = 0;
    QK_TRY(ctx, QK_varray__get__vhash(ctx, pvaRecords, i, &pvhRec));
    QK_TRY(ctx, diag_native(ctx, pvhRec, &bHas, &native));
    // Records without a native number come from the driver or the driver manager and are passed
    // over.
    if (!bHas) continue;
    switch (native) {
      case NATIVE_NULL_NOT_ALLOWED:
        // A 515 record decides only when the caller asked for it. Otherwise the scan goes on to
        // later records.
        if (!bNotNull) continue;
        *pErr = QK_ERR_MSSQL_NULL_NOT_ALLOWED;
        goto done;
      case NATIVE_CONSTRAINT:
        QK_TRY(ctx, QK_vhash__check__sz(ctx, pvhRec, KEY_MESSAGE, &szMessage));
        // A 547 record ends the scan even when bConstraint is 0, and in that case *pErr keeps the
        // ODBC error it came in with.
        if (bConstraint) *pErr = classify_constraint(szMessage);
        goto done;
      case NATIVE_DUPLICATE_KEY:
      case NATIVE_DUPLICATE_KEY_INDEX:
        if (!bDuplicateKey) goto done;
        *pErr = QK_ERR_MSSQL_DUPLICATE_KEY;
        // The parse adds "dbfile", "table" and "constraint" members to this record, so they appear
        // in the JSON message.
        QK_TRY(ctx, parse_duplicate_record(ctx, pvhRec, native));
        goto done;
      // A deadlock is mapped whatever the flags are.
      case NATIVE_DEADLOCK_VICTIM:
        *pErr = QK_ERR_DEADLOCK_VICTIM;
        goto done;
      default:
        continue;
    }
  }
done:;
}

/* The deadlock scan of unclassified failures: a duplicate key or constraint record ahead of a
 * deadlock record means the statement failed for that reason instead. */
static void scan_deadlock(QK_context *ctx, const QK_vhash *pvhDiag, QK_error *pErr) {
  QK_varray *pvaRecords = NULL;
  QK_uint32 count = 0, i;
  QK_TRY(ctx, diag_records(ctx, pvhDiag, &pvaRecords, &count));
  for (i = 0; i < count; i++) {
    QK_vhash *pvhRec = NULL;
    int bHas = 0;
    QK_int64 native = 0;
    QK_TRY(ctx, QK_varray__get__vhash(ctx, pvaRecords, i, &pvhRec));
    QK_TRY(ctx, diag_native(ctx, pvhRec, &bHas, &native));
    if (!bHas) continue;
    // The first listed record wins. [1205, 2627] gives the deadlock code, while [2627, 1205] stops
    // at the 2627 and leaves *pErr as the ODBC error.
    if (native == NATIVE_DEADLOCK_VICTIM) *pErr = QK_ERR_DEADLOCK_VICTIM;
    if (native == NATIVE_DEADLOCK_VICTIM || native == NATIVE_CONSTRAINT || native == NATIVE_DUPLICATE_KEY ||
        native == NATIVE_DUPLICATE_KEY_INDEX)
      goto done;
  }
done:;
}

/* The longest prefix of sz of at most max bytes that ends on a character boundary. */
static QK_uint32 utf8_prefix_length(const char *sz, QK_uint32 max) {
  // The byte at max is the first one left out. While it is a continuation byte (10xxxxxx), its
  // character began inside the prefix, so the cut moves back. Example: max 1,023 with a 3-byte
  // character at bytes 1,022 to 1,024 steps back once, and the prefix is 1,022 bytes.
  QK_uint32 len = (QK_uint32)strlen(sz);
  if (len <= max) return len;
  len = max;
  while (len > 0 && ((unsigned char)sz[len] & 0xC0) == 0x80) len--;
  return len;
}

/* Cuts every message text of the document to what its 1,024-byte field holds. */
static void cut_message_texts(QK_context *ctx, QK_vhash *pvhDiag) {
  QK_varray *pvaRecords = NULL;
  QK_uint32 count = 0, i;
  char *szCut = NULL;
  QK_TRY(ctx, diag_records(ctx, pvhDiag, &pvaRecords, &count));
  for (i = 0; i < count; i++) {
    QK_vhash *pvhRec = NULL;
    const char *szMessage = NULL;
    QK_uint32 len;
    QK_TRY(ctx, QK_varray__get__vhash(ctx, pvaRecords, i, &pvhRec));
    QK_TRY(ctx, QK_vhash__check__sz(ctx, pvhRec, KEY_MESSAGE, &szMessage));
    if (szMessage == NULL) continue;
    len = utf8_prefix_length(szMessage, DIAG_DOC_TEXT_MAX);
    // A text that already fits is left as it is.
    if (szMessage[len] == '\0') continue;
    QK_TRY(ctx, QK_alloc(ctx, 1, len + 1, &szCut));
    memcpy(szCut, szMessage, len);
    // The full texts stay in place until this point, because classification parses duplicate-key
    // names from the end of long messages. That is why throw_odbc_error cuts only after it
    // classifies.
    QK_TRY(ctx, QK_vhash__update__string(ctx, pvhRec, KEY_MESSAGE, szCut));
    QK_free(ctx, szCut);
    szCut = NULL;
  }
done:
  QK_free(ctx, szCut);
}

/* Room kept for the closing "]," and the "SQLRETURN" member. */
#define DIAG_JSON_TAIL_RESERVE 32

/* The document as compact JSON. The text becomes the error message and is parsed back by other
 * code, so it must fit the context's message whole: records that would overflow it are left
 * out from the end. */
static void diag_to_json(QK_context *ctx, const QK_vhash *pvhDiag, QK_string **ppJson) {
  QK_string *pJson = NULL;
  QK_string *pRecord = NULL;
  QK_jsonwriter *pjson = NULL;
  QK_varray *pvaRecords = NULL;
  QK_uint32 count = 0, i;
  QK_int64 rc = 0;
  QK_TRY(ctx, QK_string__alloc(ctx, &pJson));
  QK_TRY(ctx, QK_string__alloc(ctx, &pRecord));
  QK_TRY(ctx, QK_jsonwriter__alloc(ctx, &pjson, pJson));
  QK_TRY(ctx, diag_records(ctx, pvhDiag, &pvaRecords, &count));
  QK_TRY(ctx, QK_vhash__get__int64(ctx, pvhDiag, KEY_SQLRETURN, &rc));
  QK_TRY(ctx, QK_jsonwriter__start_object(ctx, pjson));
  if (pvaRecords != NULL) {
    QK_TRY(ctx, QK_jsonwriter__write_pair_name(ctx, pjson, KEY_DIAG));
    QK_TRY(ctx, QK_jsonwriter__start_array(ctx, pjson));
    for (i = 0; i < count; i++) {
      QK_vhash *pvhRec = NULL;
      QK_TRY(ctx, QK_varray__get__vhash(ctx, pvaRecords, i, &pvhRec));
      QK_TRY(ctx, QK_string__clear(ctx, pRecord));
      QK_TRY(ctx, QK_vhash__to_json(ctx, pvhRec, pRecord));
      // The record is serialized on its own only so it can be measured. It is kept only when the
      // JSON so far, a comma, the record and the 32-byte tail reserve fit in the message with its
      // NUL. The first record that does not fit ends the loop, so the kept records are always the
      // leading ones, in order.
      if (QK_string__length_in_bytes(pJson) + 1 + QK_string__length_in_bytes(pRecord) + DIAG_JSON_TAIL_RESERVE >
          QK_CONTEXT_MESSAGE_SIZE - 1)
        break;
      QK_TRY(ctx, QK_jsonwriter__begin_element(ctx, pjson));
      QK_TRY(ctx, QK_vhash__write_json(ctx, pvhRec, pjson));
    }
    QK_TRY(ctx, QK_jsonwriter__end_array(ctx, pjson));
  }
  // SQLRETURN is always written last, so a document with no records still carries the return code.
  QK_TRY(ctx, QK_jsonwriter__write_pair__int64(ctx, pjson, KEY_SQLRETURN, rc));
  QK_TRY(ctx, QK_jsonwriter__end_object(ctx, pjson));
  *ppJson = pJson;
  pJson = NULL;
done:
  QK_RELEASE(ctx, QK_jsonwriter__free(ctx, pjson));
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
  QK_RELEASE(ctx, QK_string__free(ctx, pRecord));
}

// These values select how a failing return code becomes a library code. MAP_NONE keeps the ODBC
// code and MAP_DEADLOCK runs only scan_deadlock. MAP_CLASSIFIED runs the full classification with
// 515 ignored, and MAP_CLASSIFIED_NULL runs it with 515 mapped as well.
enum diag_mapping { MAP_NONE, MAP_DEADLOCK, MAP_CLASSIFIED, MAP_CLASSIFIED_NULL };

/* Records the ODBC error of rc with the handle's diagnostics document as message. */
static void throw_odbc_error(QK_context *ctx, SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE h,
                             enum diag_mapping mapping) {
  QK_vhash *pvhDiag = NULL;
  QK_string *pJson = NULL;
  // The default error is the ODBC code of rc. SQL_ERROR gives code -1 in the MSSQL domain and
  // stays that way unless the mapping changes it.
  QK_error err = odbc_error(rc);
  // Diagnostics are read before any other call on h, because a later ODBC call on the same handle
  // replaces its records.
  QK_TRY(ctx, QK_mssql__get_diag(ctx, handleType, h, &pvhDiag));
  if (pvhDiag == NULL) QK_TRY(ctx, QK_vhash__alloc(ctx, &pvhDiag));
  // The member is added before anything else reads the document, because diag_to_json fetches it
  // with a call that fails when it is absent.
  QK_TRY(ctx, QK_vhash__add__int64(ctx, pvhDiag, KEY_SQLRETURN, rc));
  if (mapping == MAP_DEADLOCK) QK_TRY(ctx, scan_deadlock(ctx, pvhDiag, &err));
  if (mapping == MAP_CLASSIFIED || mapping == MAP_CLASSIFIED_NULL)
    QK_TRY(ctx, QK_mssql__classify_diag(ctx, 1, 1, mapping == MAP_CLASSIFIED_NULL, pvhDiag, &err));
  QK_TRY(ctx, cut_message_texts(ctx, pvhDiag));
  QK_TRY(ctx, diag_to_json(ctx, pvhDiag, &pJson));
  QK_context__throw(ctx, err, __FILE__, __LINE__);
  // The JSON goes through "%s" so that a "%" in a driver's message text is never taken as a format
  // directive.
  QK_context__set_message(ctx, "%s", QK_string__sz(pJson));
done:
  QK_RELEASE(ctx, QK_vhash__free(ctx, pvhDiag));
  QK_RELEASE(ctx, QK_string__free(ctx, pJson));
}

// Statement failures are mapped only by the deadlock scan.
void QK_mssql__throw_stmt_error(QK_context *ctx, SQLRETURN rc, SQLHSTMT hStmt) {
  throw_odbc_error(ctx, rc, SQL_HANDLE_STMT, hStmt, MAP_DEADLOCK);
}

// Connection failures keep their ODBC code, with the diagnostics document as message.
void QK_mssql__throw_dbc_error(QK_context *ctx, SQLRETURN rc, SQLHDBC hDbc) {
  throw_odbc_error(ctx, rc, SQL_HANDLE_DBC, hDbc, MAP_NONE);
}

// bNotNull also lets a 515 record decide the error.
void QK_mssql__throw_stmt_error_classified(QK_context *ctx, SQLRETURN rc, SQLHSTMT hStmt, int bNotNull) {
  throw_odbc_error(ctx, rc, SQL_HANDLE_STMT, hStmt, bNotNull ? MAP_CLASSIFIED_NULL : MAP_CLASSIFIED);
}

// The current error counts only when it is in the MSSQL domain. Its message is then searched for
// "SQL_DIAG_NATIVE":<native> followed by a character that is not a digit, so 2627 matches
// ...:2627} but not ...:26270.
void QK_mssql__error_has_native(QK_context *ctx, QK_int64 native, int *pbHas) {
  QK_error err = QK_OK;
  const char *pszMessage = NULL, *pHit = NULL;
  char szKey[48];
  // The key text is at most 18 characters plus 20 for a 64-bit number, which fits 48 bytes. len is
  // its length, used to step past each hit and to look at the character after it.
  int len = snprintf(szKey, sizeof szKey, "\"%s\":%lld", KEY_NATIVE, (long long)native);
  *pbHas = 0;
  QK_context__get_error(ctx, &err);
  if (QK_ERROR_DOMAIN(err) != QK_ERR_DOMAIN_MSSQL) return;
  QK_context__get_message(ctx, &pszMessage);
  // A NULL message ends the loop at once. After a hit that is followed by a digit, the search
  // resumes len bytes further on.
  for (pHit = pszMessage; pHit != NULL && (pHit = strstr(pHit, szKey)) != NULL; pHit += len)
    if (pHit[len] < '0' || pHit[len] > '9') {
      *pbHas = 1;
      return;
    }
}

/* ---- Connections ---- */

void QK_mssql__connect(QK_context *ctx, const char *pszConnStr, QK_mssql_connection **ppsql) {
  SQLHENV hEnv = SQL_NULL_HENV;
  SQLHDBC hDbc = SQL_NULL_HDBC;
  int bConnected = 0;
  QK_mssql_connection *pNew = NULL;
  SQLRETURN rc;
  if (ppsql == NULL) QK_THROW_MSG(ctx, QK_ERR_INVALID_ARGUMENT, "psql is null");
  *ppsql = NULL;
  QK_ARG_NOT_NULL(ctx, pszConnStr);
  // hEnv is cleared on failure so the cleanup frees nothing. Failures before DriverConnect carry
  // only the return code, with no diagnostics message.
  rc = s_api->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv);
  if (!succeeded(rc)) {
    hEnv = SQL_NULL_HENV;
    QK_THROW(ctx, odbc_error(rc));
  }
  // ODBC 3 behaviour has to be set on the environment before a connection handle is allocated from
  // it.
  rc = s_api->SetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, SQL_IS_INTEGER);
  if (!succeeded(rc)) QK_THROW(ctx, odbc_error(rc));
  rc = s_api->AllocHandle(SQL_HANDLE_DBC, hEnv, &hDbc);
  if (!succeeded(rc)) {
    hDbc = SQL_NULL_HDBC;
    QK_THROW(ctx, odbc_error(rc));
  }
  /* Every connection starts at read committed. */
  rc = s_api->SetConnectAttr(hDbc, QK_MSSQL_ATTR_TXN_ISOLATION, (SQLPOINTER)SQL_TXN_READ_COMMITTED, SQL_IS_INTEGER);
  // The isolation level is set before connecting, so the session starts with it.
  if (!succeeded(rc)) QK_THROW(ctx, odbc_error(rc));
  // With SQL_DRIVER_NOPROMPT no dialog is ever shown, so a connection string that lacks
  // information fails. The failure carries the connection's diagnostics, without mapping.
  rc = s_api->DriverConnect(hDbc, NULL, (SQLCHAR *)pszConnStr, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_dbc_error(ctx, rc, hDbc));
  // This tells the cleanup to disconnect before it frees the connection handle.
  bConnected = 1;
  QK_TRY(ctx, QK_alloc(ctx, 1, sizeof(QK_mssql_connection), &pNew));
  pNew->hEnv = hEnv;
  pNew->hDbc = hDbc;
  *ppsql = pNew;
  // The handles now belong to the connection record. Clearing the locals keeps the cleanup, which
  // frees the connection handle before the environment, from releasing them.
  hEnv = SQL_NULL_HENV;
  hDbc = SQL_NULL_HDBC;
done:
  if (hDbc != SQL_NULL_HDBC) {
    if (bConnected) s_api->Disconnect(hDbc);
    s_api->FreeHandle(SQL_HANDLE_DBC, hDbc);
  }
  if (hEnv != SQL_NULL_HENV) s_api->FreeHandle(SQL_HANDLE_ENV, hEnv);
}

void QK_mssql__disconnect(QK_context *ctx, QK_mssql_connection **ppsql) {
  QK_mssql_connection *psql;
  // A NULL pointer or a record already freed is accepted and changes nothing.
  if (ppsql == NULL || *ppsql == NULL) return;
  psql = *ppsql;
  if (psql->hDbc != SQL_NULL_HDBC) {
    // Return codes are ignored here. The connection handle is freed before the environment it came
    // from, and *ppsql ends NULL.
    s_api->Disconnect(psql->hDbc);
    s_api->FreeHandle(SQL_HANDLE_DBC, psql->hDbc);
  }
  if (psql->hEnv != SQL_NULL_HENV) s_api->FreeHandle(SQL_HANDLE_ENV, psql->hEnv);
  QK_free(ctx, psql);
  *ppsql = NULL;
}

/* ---- Direct execution ---- */

static void alloc_stmt(QK_context *ctx, QK_mssql_connection *psql, SQLHSTMT *phStmt) {
  // On failure *phStmt is set to the null handle, so a caller's free_stmt does nothing.
  SQLRETURN rc = s_api->AllocHandle(SQL_HANDLE_STMT, psql->hDbc, phStmt);
  if (!succeeded(rc)) {
    *phStmt = SQL_NULL_HSTMT;
    QK_THROW(ctx, odbc_error(rc));
  }
done:;
}

/* QK_mssql__exec_direct without the test for a cancelled request. */
static void exec_direct(QK_context *ctx, QK_mssql_connection *psql, const char *pszSql, SQLHSTMT *phStmt,
                        SQLRETURN *pRc) {
  QK_string *pText = NULL;
  char16_t *wszSql = NULL;
  QK_ARG_NOT_NULL(ctx, phStmt);
  *phStmt = SQL_NULL_HSTMT;
  QK_ARG_NOT_NULL(ctx, psql);
  QK_ARG_NOT_NULL(ctx, pszSql);
  QK_ARG_NOT_NULL(ctx, pRc);
  *pRc = SQL_ERROR;
  // Pending settings go on lines in front of the batch. With szDeferred "SET X ON" and pszSql
  // "SELECT 1", the text sent is "SET X ON\nSELECT 1".
  if (psql->szDeferred[0] != '\0') {
    QK_TRY(ctx, QK_string__alloc__format(ctx, &pText, "%s\n%s", psql->szDeferred, pszSql));
    pszSql = QK_string__sz(pText);
  }
  QK_TRY(ctx, QK_utf8__to_wide(ctx, pszSql, &wszSql, NULL));
  QK_TRY(ctx, alloc_stmt(ctx, psql, phStmt));
  *pRc = s_api->ExecDirectW(*phStmt, (SQLWCHAR *)wszSql, SQL_NTS);
  // The queue is emptied only when the batch ran, whether with success, with info or with no data.
  // After a failure the settings stay and are sent in front of the next batch again.
  if (succeeded(*pRc) || *pRc == SQL_NO_DATA) psql->szDeferred[0] = '\0';
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pText));
  QK_free(ctx, wszSql);
}

// A failing rc is not raised here. It is returned with the statement handle, which the caller
// examines and frees with QK_mssql__free_stmt.
void QK_mssql__exec_direct(QK_context *ctx, QK_mssql_connection *psql, const char *pszSql, SQLHSTMT *phStmt,
                           SQLRETURN *pRc) {
  QK_TRY(ctx, QK_context__check_cancel(ctx));
  QK_TRY(ctx, exec_direct(ctx, psql, pszSql, phStmt, pRc));
done:;
}

/* Runs a batch that returns nothing the caller reads; SQL_NO_DATA is success. */
static void run_text(QK_context *ctx, QK_mssql_connection *psql, const char *pszSql, enum diag_mapping mapping) {
  SQLHSTMT hStmt = SQL_NULL_HSTMT;
  SQLRETURN rc;
  QK_TRY(ctx, exec_direct(ctx, psql, pszSql, &hStmt, &rc));
  // A failing code becomes an error through the caller's mapping. SQL_NO_DATA, which a batch that
  // changes no rows can return, passes.
  if (!succeeded(rc) && rc != SQL_NO_DATA) QK_TRY(ctx, throw_odbc_error(ctx, rc, SQL_HANDLE_STMT, hStmt, mapping));
done:
  // The statement is freed on every path. A null handle from an early failure is ignored.
  QK_RELEASE(ctx, QK_mssql__free_stmt(ctx, hStmt));
}

static void exec_text(QK_context *ctx, QK_mssql_connection *psql, const char *pszSql, enum diag_mapping mapping) {
  QK_TRY(ctx, QK_context__check_cancel(ctx));
  QK_TRY(ctx, run_text(ctx, psql, pszSql, mapping));
done:;
}

/* Sends the deferred settings alone, ahead of a statement that cannot carry them: an empty
 * batch, which exec_direct puts them in front of. */
static void send_deferred(QK_context *ctx, QK_mssql_connection *psql) {
  // With nothing pending there is no batch to send.
  if (psql->szDeferred[0] == '\0') return;
  QK_TRY(ctx, run_text(ctx, psql, "", MAP_DEADLOCK));
done:;
}

// A setting that cannot fit even alone, with room for its newline and NUL, runs at once, and
// exec_direct still puts any pending settings in front of it. Otherwise the queue is flushed first
// when the setting would overflow it. For example, with a 256-byte queue holding 200 bytes, a
// 60-byte setting needs 262 bytes and flushes first.
void QK_mssql__defer_setting(QK_context *ctx, QK_mssql_connection *psql, const char *pszSet) {
  size_t used, len;
  QK_ARG_NOT_NULL(ctx, psql);
  QK_ARG_NOT_NULL(ctx, pszSet);
  used = strlen(psql->szDeferred);
  len = strlen(pszSet);
  if (len + 2 > sizeof psql->szDeferred) {
    QK_TRY(ctx, exec_text(ctx, psql, pszSet, MAP_DEADLOCK));
    goto done;
  }
  if (used + len + 2 > sizeof psql->szDeferred) {
    QK_TRY(ctx, send_deferred(ctx, psql));
    used = 0;
  }
  // Settings are separated by newlines. The copy includes the NUL, so the queue is always a
  // terminated string.
  if (used > 0) psql->szDeferred[used++] = '\n';
  memcpy(psql->szDeferred + used, pszSet, len + 1);
done:;
}

static void exec_vformat(QK_context *ctx, QK_mssql_connection *psql, enum diag_mapping mapping, const char *fmt,
                         va_list args) {
  QK_string *pSql = NULL;
  // The va_list is used once, by the formatting only.
  QK_TRY(ctx, QK_string__alloc__vformat(ctx, &pSql, fmt, args));
  QK_TRY(ctx, exec_text(ctx, psql, QK_string__sz(pSql), mapping));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

// Plain execution maps failures only by the deadlock scan.
void QK_mssql__exec(QK_context *ctx, QK_mssql_connection *psql, const char *pszSql) {
  QK_TRY(ctx, exec_text(ctx, psql, pszSql, MAP_DEADLOCK));
done:;
}

void QK_mssql__exec__format(QK_context *ctx, QK_mssql_connection *psql, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // exec_vformat is called bare, so va_end runs on every path. The QK_CHECK after it then carries
  // any error it recorded into this function.
  exec_vformat(ctx, psql, MAP_DEADLOCK, fmt, args);
  va_end(args);
  QK_CHECK(ctx);
done:;
}

// A failure is mapped to constraint or duplicate-key codes where a record says so, with 515
// records ignored.
void QK_mssql__exec__format_classified(QK_context *ctx, QK_mssql_connection *psql, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  exec_vformat(ctx, psql, MAP_CLASSIFIED, fmt, args);
  va_end(args);
  QK_CHECK(ctx);
done:;
}

// As the classified form, except that a 515 record maps to the null-not-allowed code.
void QK_mssql__exec__format_classified_null(QK_context *ctx, QK_mssql_connection *psql, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  exec_vformat(ctx, psql, MAP_CLASSIFIED_NULL, fmt, args);
  va_end(args);
  QK_CHECK(ctx);
done:;
}

/* Runs the text and reads column 1 of row 1 without an indicator, so a NULL is an error. */
static void query_value(QK_context *ctx, QK_mssql_connection *psql, const char *pszSql, SQLSMALLINT cType,
                        void *pValue, SQLLEN lenValue) {
  SQLHSTMT hStmt = SQL_NULL_HSTMT;
  SQLRETURN rc;
  QK_TRY(ctx, exec_direct(ctx, psql, pszSql, &hStmt, &rc));
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
  // Only the first row is read. An empty result makes Fetch return SQL_NO_DATA, which is raised as
  // a statement error carrying that code.
  rc = s_api->Fetch(hStmt);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
  rc = s_api->GetData(hStmt, 1, cType, pValue, lenValue, NULL);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:
  // The statement is freed whether or not the value was read.
  QK_RELEASE(ctx, QK_mssql__free_stmt(ctx, hStmt));
}

// Unlike the int64 form, this query runs without first testing for a cancelled request. SQL_C_BIT
// arrives as one byte, and any nonzero byte is 1.
void QK_mssql__query_bool__format(QK_context *ctx, QK_mssql_connection *psql, int *pbResult, const char *fmt, ...) {
  QK_string *pSql = NULL;
  unsigned char bit = 0;
  va_list args;
  QK_ARG_NOT_NULL(ctx, pbResult);
  va_start(args, fmt);
  QK_string__alloc__vformat(ctx, &pSql, fmt, args);
  va_end(args);
  QK_CHECK(ctx);
  QK_TRY(ctx, query_value(ctx, psql, QK_string__sz(pSql), SQL_C_BIT, &bit, 1));
  *pbResult = bit != 0;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

void QK_mssql__query_int64__format(QK_context *ctx, QK_mssql_connection *psql, QK_int64 *pResult, const char *fmt,
                                   ...) {
  QK_string *pSql = NULL;
  QK_int64 value = 0;
  va_list args;
  QK_ARG_NOT_NULL(ctx, pResult);
  QK_TRY(ctx, QK_context__check_cancel(ctx));
  va_start(args, fmt);
  QK_string__alloc__vformat(ctx, &pSql, fmt, args);
  va_end(args);
  QK_CHECK(ctx);
  QK_TRY(ctx, query_value(ctx, psql, QK_string__sz(pSql), SQL_C_SBIGINT, &value, sizeof value));
  *pResult = value;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

void QK_mssql__rowcount(QK_context *ctx, QK_mssql_connection *psql, QK_int64 *pCount) {
  QK_int64 value = 0;
  QK_ARG_NOT_NULL(ctx, pCount);
  // This runs as its own batch on the same connection and reads the count the server keeps for the
  // connection's previous statement.
  QK_TRY(ctx, query_value(ctx, psql, "SELECT @@ROWCOUNT", SQL_C_SBIGINT, &value, sizeof value));
  *pCount = value;
done:;
}

/* ---- Prepared statements ---- */

void QK_mssql__prepare(QK_context *ctx, QK_mssql_connection *psql, SQLHSTMT *phStmt, const char *pszSql) {
  char16_t *wszSql = NULL;
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, phStmt);
  *phStmt = SQL_NULL_HSTMT;
  QK_ARG_NOT_NULL(ctx, psql);
  QK_ARG_NOT_NULL(ctx, pszSql);
  // A prepared statement cannot carry the pending settings, so they are sent first as a batch of
  // their own.
  QK_TRY(ctx, send_deferred(ctx, psql));
  QK_TRY(ctx, alloc_stmt(ctx, psql, phStmt));
  QK_TRY(ctx, QK_utf8__to_wide(ctx, pszSql, &wszSql, NULL));
  rc = s_api->PrepareW(*phStmt, (SQLWCHAR *)wszSql, SQL_NTS);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, *phStmt));
done:
  // On failure a statement that was already allocated is freed and the handle is cleared. phStmt
  // is tested because a NULL argument also ends up here.
  if (QK_context__has_error(ctx) && phStmt != NULL && *phStmt != SQL_NULL_HSTMT) {
    QK_RELEASE(ctx, QK_mssql__free_stmt(ctx, *phStmt));
    *phStmt = SQL_NULL_HSTMT;
  }
  QK_free(ctx, wszSql);
}

void QK_mssql__prepare__format(QK_context *ctx, QK_mssql_connection *psql, SQLHSTMT *phStmt, const char *fmt, ...) {
  QK_string *pSql = NULL;
  va_list args;
  QK_ARG_NOT_NULL(ctx, phStmt);
  *phStmt = SQL_NULL_HSTMT;
  va_start(args, fmt);
  QK_string__alloc__vformat(ctx, &pSql, fmt, args);
  va_end(args);
  QK_CHECK(ctx);
  QK_TRY(ctx, QK_mssql__prepare(ctx, psql, phStmt, QK_string__sz(pSql)));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

void QK_mssql__execute(QK_context *ctx, SQLHSTMT hStmt) {
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, hStmt);
  QK_TRY(ctx, QK_context__check_cancel(ctx));
  // SQL_NO_DATA, which a searched update or delete that touches no rows returns, counts as
  // success.
  rc = s_api->Execute(hStmt);
  if (!succeeded(rc) && rc != SQL_NO_DATA) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__execute__need_data(QK_context *ctx, SQLHSTMT hStmt) {
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, hStmt);
  QK_TRY(ctx, QK_context__check_cancel(ctx));
  rc = s_api->Execute(hStmt);
  // The expected outcome is SQL_NEED_DATA, which a data-at-execution parameter bound by
  // QK_mssql__bind__blob produces. Both no data and success raise QK_ERR_UNSUPPORTED_SQL_RESULT,
  // and a failing code carries diagnostics.
  if (rc == SQL_NEED_DATA) goto done;
  if (rc == SQL_NO_DATA)
    QK_THROW_MSG(ctx, QK_ERR_UNSUPPORTED_SQL_RESULT, "Expected SQL_NEED_DATA but got SQL_NO_DATA");
  if (succeeded(rc))
    QK_THROW_FMT(ctx, QK_ERR_UNSUPPORTED_SQL_RESULT, "Expected SQL_NEED_DATA but got SQL_SUCCEEDED(rc=%d)", (int)rc);
  QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__fetch(QK_context *ctx, SQLHSTMT hStmt, int *pbGotRow) {
  // pbGotRow is optional. SQL_NO_DATA sets it to 0 and is not an error.
  SQLRETURN rc = s_api->Fetch(hStmt);
  if (rc == SQL_NO_DATA) {
    if (pbGotRow) *pbGotRow = 0;
  } else if (succeeded(rc)) {
    if (pbGotRow) *pbGotRow = 1;
  } else {
    QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
  }
done:;
}

void QK_mssql__free_stmt(QK_context *ctx, SQLHSTMT hStmt) {
  (void)ctx;
  // ctx is unused, a null handle is ignored, and the FreeHandle result is not checked.
  if (hStmt != SQL_NULL_HSTMT) s_api->FreeHandle(SQL_HANDLE_STMT, hStmt);
}

/* ---- Text conversion ---- */

void QK_mssql__utf8_to_wide(QK_context *ctx, const char *psz_utf8, char16_t **ppBufResult, int *pCount) {
  QK_uint32 units = 0;
  /* Cleared before any check, so a caller that frees the result after a failure frees nothing. */
  if (ppBufResult) *ppBufResult = NULL;
  QK_ARG_NOT_NULL(ctx, psz_utf8);
  QK_ARG_NOT_NULL(ctx, ppBufResult);
  QK_TRY(ctx, QK_utf8__to_wide(ctx, psz_utf8, ppBufResult, &units));
  if (pCount) *pCount = (int)units;
done:;
}

void QK_mssql__wide_to_utf8(QK_context *ctx, const char16_t *pBufUnicode, char **pszUtf8Result) {
  QK_ARG_NOT_NULL(ctx, pBufUnicode);
  QK_ARG_NOT_NULL(ctx, pszUtf8Result);
  QK_TRY(ctx, QK_utf8__from_wide(ctx, pBufUnicode, pszUtf8Result, NULL));
done:;
}

void QK_mssql__wide_buf_to_utf8(QK_context *ctx, const void *pBuf, QK_uint64 bytes, char **ppsz, QK_uint32 *pLen) {
  char16_t *pUnits = NULL;
  QK_ARG_NOT_NULL(ctx, pBuf);
  QK_ARG_NOT_NULL(ctx, ppsz);
  // The byte count must be even, and the unit count must stay below 0xFFFFFFFF so the extra unit
  // below cannot wrap.
  QK_ARG_VALID(ctx, bytes, bytes % 2 == 0 && bytes / 2 < 0xFFFFFFFFull);
  /* Copied: the driver's buffer need not be aligned for UTF-16 units. */
  QK_TRY(ctx, QK_alloc(ctx, (QK_uint32)(bytes / 2) + 1, sizeof(char16_t), &pUnits));
  // For example, 10 bytes are copied into 6 units: 5 of text and 1 spare.
  memcpy(pUnits, pBuf, (size_t)bytes);
  QK_TRY(ctx, QK_utf8__from_wide__buflen(ctx, pUnits, (QK_uint32)(bytes / 2), ppsz, pLen));
done:
  QK_free(ctx, pUnits);
}

/* ---- Parameter binding ---- */

static void bind_parameter(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, SQLSMALLINT ioType, SQLSMALLINT cType,
                           SQLSMALLINT sqlType, SQLULEN colSize, SQLSMALLINT digits, const void *pValue,
                           SQLLEN lenValue, SQLLEN *pInd) {
  // ODBC reads a bound value and its indicator at execution, not here. So p, piLen and any
  // returned buffer must stay valid until the statement has run.
  SQLRETURN rc = s_api->BindParameter(hStmt, ipar, ioType, cType, sqlType, colSize, digits, (SQLPOINTER)pValue,
                                      lenValue, pInd);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__bind__int32(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const QK_int32 *p) {
  QK_ARG_NOT_NULL(ctx, p);
  // A fixed-length input with no indicator is never sent as NULL.
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, p, 0, NULL));
done:;
}

void QK_mssql__bind__int64(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const QK_int64 *p) {
  QK_ARG_NOT_NULL(ctx, p);
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, p, 0, NULL));
done:;
}

void QK_mssql__bind_out__int64(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, QK_int64 *p, SQLLEN *pInd) {
  QK_ARG_NOT_NULL(ctx, p);
  QK_ARG_NOT_NULL(ctx, pInd);
  *pInd = sizeof(QK_int64);
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_OUTPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, p,
                             sizeof(QK_int64), pInd));
done:;
}

void QK_mssql__bind__double(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const double *p) {
  QK_ARG_NOT_NULL(ctx, p);
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 0, 0, p, 0, NULL));
done:;
}

void QK_mssql__bind__date(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const SQL_DATE_STRUCT *p) {
  QK_ARG_NOT_NULL(ctx, p);
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 0, 0, p, 0, NULL));
done:;
}

void QK_mssql__bind__datetime(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const SQL_TIMESTAMP_STRUCT *p,
                              SQLLEN *piLen) {
  QK_ARG_NOT_NULL(ctx, piLen);
  QK_ARG_NOT_NULL(ctx, p);
  *piLen = sizeof(SQL_TIMESTAMP_STRUCT);
  // The column size and decimal digits are fixed here rather than taken from the caller. *piLen
  // carries the structure's size.
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, p,
                             sizeof(SQL_TIMESTAMP_STRUCT), piLen));
done:;
}

void QK_mssql__bind__time(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const void *pTime, SQLLEN *piLen) {
  QK_ARG_NOT_NULL(ctx, piLen);
  QK_ARG_NOT_NULL(ctx, pTime);
  *piLen = sizeof(QK_mssql_time2);
  // The time value travels as raw bytes of QK_mssql_time2 into a driver-specific server time type.
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_BINARY, QK_MSSQL_SQL_SS_TIME2, 16, 7, pTime,
                             sizeof(QK_mssql_time2), piLen));
done:;
}

void QK_mssql__bind__null(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, SQLSMALLINT valueType,
                          SQLSMALLINT sqlType, SQLLEN *piLen) {
  QK_ARG_NOT_NULL(ctx, piLen);
  *piLen = SQL_NULL_DATA;
  // *piLen holds SQL_NULL_DATA, so the driver sends NULL and never reads a value buffer.
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, valueType, sqlType, 1, 0, NULL, 0, piLen));
done:;
}

void QK_mssql__bind__guid_text(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const char *psz36, SQLLEN *piLen) {
  QK_ARG_NOT_NULL(ctx, piLen);
  // A NULL text binds an SQL NULL of the character type.
  if (psz36 == NULL) {
    QK_TRY(ctx, QK_mssql__bind__null(ctx, hStmt, ipar, SQL_C_CHAR, SQL_CHAR, piLen));
    goto done;
  }
  /* The driver reads 36 bytes at execution, whatever the text's length. */
  QK_ARG_VALID(ctx, psz36, strnlen(psz36, 37) == 36);
  *piLen = 36;
  // 36 bytes are bound with length 36, so nothing past them is read. The text must outlive
  // execution.
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 36, 0, psz36, 36, piLen));
done:;
}

/* A UTF-16 copy of the len bytes bound as sqlType with their length in bytes (NUL characters
 * included); the column size is the length in units when declared, else 0 (max). */
static void bind_wide_text(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const char *p, QK_uint32 len,
                           SQLSMALLINT sqlType, int bDeclaredLength, SQLLEN *piLen, char16_t **ppwszBuf) {
  char16_t *wsz = NULL;
  QK_uint32 units = 0;
  QK_ARG_NOT_NULL(ctx, ppwszBuf);
  QK_TRY(ctx, QK_utf8__to_wide__buflen(ctx, p, len, &wsz, &units));
  // The conversion's count includes one terminating unit, which is not sent. For example, "é"
  // gives 2 units, then 1 unit, and *piLen is 2 bytes.
  units -= 1;
  *piLen = (SQLLEN)units * 2;
  // A declared length passes the unit count as column size. The max form passes 0.
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, bDeclaredLength ? units : 0, 0,
                             wsz, (SQLLEN)units * 2, piLen));
  *ppwszBuf = wsz;
  // The UTF-16 copy now belongs to the caller, who keeps it until execution and then frees it. On
  // failure it is freed here.
  wsz = NULL;
done:
  QK_free(ctx, wsz);
}

void QK_mssql__bind__nstring__buflen(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const char *p, QK_uint32 len,
                                     SQLSMALLINT sqlType, SQLLEN *piLen, char16_t **ppwszBuf) {
  QK_ARG_NOT_NULL(ctx, piLen);
  // A NULL p binds an SQL NULL of sqlType.
  if (p == NULL)
    QK_TRY(ctx, QK_mssql__bind__null(ctx, hStmt, ipar, SQL_C_CHAR, sqlType, piLen));
  else
    QK_TRY(ctx, bind_wide_text(ctx, hStmt, ipar, p, len, sqlType, 1, piLen, ppwszBuf));
done:;
}

void QK_mssql__bind__nstring_max__buflen(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const char *p,
                                         QK_uint32 len, SQLLEN *piLen, char16_t **ppwszBuf) {
  QK_ARG_NOT_NULL(ctx, piLen);
  if (p == NULL)
    QK_TRY(ctx, QK_mssql__bind__null(ctx, hStmt, ipar, SQL_C_CHAR, SQL_CHAR, piLen));
  else
    QK_TRY(ctx, bind_wide_text(ctx, hStmt, ipar, p, len, SQL_WVARCHAR, 0, piLen, ppwszBuf));
done:;
}

void QK_mssql__bind__nstring(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const char *psz, SQLSMALLINT sqlType,
                             SQLLEN *piLen, char16_t **ppwszBuf) {
  // strlen stops at the first NUL. The buflen form sends embedded NUL characters too.
  QK_TRY(ctx, QK_mssql__bind__nstring__buflen(ctx, hStmt, ipar, psz, psz != NULL ? (QK_uint32)strlen(psz) : 0,
                                              sqlType, piLen, ppwszBuf));
done:;
}

void QK_mssql__bind__nstring_max(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, const char *psz, SQLLEN *piLen,
                                 char16_t **ppwszBuf) {
  QK_TRY(ctx, QK_mssql__bind__nstring_max__buflen(ctx, hStmt, ipar, psz, psz != NULL ? (QK_uint32)strlen(psz) : 0,
                                                  piLen, ppwszBuf));
done:;
}

/* Read by the driver at execution only; ODBC never writes an input parameter's indicator. */
static const char s_empty_value[1] = "";
// Both objects are static, so they outlive any execution that reads them.
static const SQLLEN s_zero_length = 0;

void QK_mssql__bind__blob(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 ipar, QK_uint64 len, QK_mssql_put_data **ppBlob) {
  QK_mssql_put_data *pHolder = NULL;
  if (len == 0) {
    /* An empty value is sent directly with length 0: without an indicator a binary buffer
     * would be taken as NUL-terminated, which is no length for bytes. */
    QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 1, 0,
                               s_empty_value, 1, (SQLLEN *)&s_zero_length));
    goto done;
  }
  QK_ARG_NOT_NULL(ctx, ppBlob);
  // Lengths above 32 bits are refused, matching lenBuf in the holder.
  QK_ARG_VALID(ctx, len, len <= 0xFFFFFFFFull);
  QK_TRY(ctx, QK_alloc(ctx, 1, sizeof(QK_mssql_put_data), &pHolder));
  pHolder->ipar = ipar;
  // SQL_LEN_DATA_AT_EXEC makes Execute answer SQL_NEED_DATA. The bound value pointer is the holder
  // itself, which SQLParamData hands back to identify the parameter.
  pHolder->lenInd = SQL_LEN_DATA_AT_EXEC((SQLLEN)len);
  QK_TRY(ctx, bind_parameter(ctx, hStmt, ipar, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, (SQLULEN)len, 0,
                             pHolder, 4, &pHolder->lenInd));
  *ppBlob = pHolder;
  pHolder = NULL;
done:
  // The holder is freed here only on failure, because success cleared the local.
  QK_free(ctx, pHolder);
}

void QK_mssql__put_data_holder__set(QK_context *ctx, QK_mssql_put_data *pbh, const void *p, QK_uint32 len) {
  QK_uint8 *pCopy = NULL;
  QK_ARG_NOT_NULL(ctx, pbh);
  // The data is copied first. The old buffer is freed only after the copy succeeds, so a failed
  // allocation leaves the holder as it was. A len of 0 leaves pBuf NULL.
  if (len > 0) {
    QK_ARG_NOT_NULL(ctx, p);
    QK_TRY(ctx, QK_malloc(ctx, len, &pCopy));
    memcpy(pCopy, p, len);
  }
  QK_free(ctx, pbh->pBuf);
  pbh->pBuf = pCopy;
  pbh->lenBuf = len;
done:;
}

void QK_mssql__put_data(QK_context *ctx, SQLHSTMT hStmt, const QK_mssql_put_data *pbh) {
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, pbh);
  // The whole held buffer is sent in one call, with lenBuf as its length.
  rc = s_api->PutData(hStmt, pbh->pBuf, (SQLLEN)pbh->lenBuf);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__free_put_data(QK_context *ctx, QK_mssql_put_data **pp) {
  if (pp == NULL || *pp == NULL) return;
  // The copied data and the holder are both freed, and *pp ends NULL. NULL and *NULL are accepted.
  QK_free(ctx, (*pp)->pBuf);
  QK_free(ctx, *pp);
  *pp = NULL;
}

/* ---- Result description and column reading ---- */

void QK_mssql__num_result_cols(QK_context *ctx, SQLHSTMT hStmt, QK_int16 *pCount) {
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, pCount);
  // The count is written straight into the caller's 16-bit field.
  rc = s_api->NumResultCols(hStmt, pCount);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__describe_col(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, char *pName, QK_int16 nameMax,
                            QK_int16 *pNameLen, QK_int16 *pDataType, SQLULEN *pColSize, QK_int16 *pDecimalDigits,
                            QK_int16 *pNullable) {
  // The column name is read as narrow characters into pName, up to nameMax bytes.
  SQLRETURN rc = s_api->DescribeCol(hStmt, col, (SQLCHAR *)pName, nameMax, pNameLen, pDataType, pColSize,
                                    pDecimalDigits, pNullable);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__close_cursor(QK_context *ctx, SQLHSTMT hStmt) {
  SQLRETURN rc = s_api->CloseCursor(hStmt);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

static void get_data(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, SQLSMALLINT cType, void *p, SQLLEN len,
                     SQLLEN *pInd) {
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, p);
  // pInd passes through as given, so the caller's indicator says whether the column was NULL.
  rc = s_api->GetData(hStmt, col, cType, p, len, pInd);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
done:;
}

void QK_mssql__get__bit(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, void *p4) {
  /* A bit arrives as one byte: widen it here so the caller's int never keeps stale bytes. */
  unsigned char bit = 0;
  SQLLEN ind = 0;
  QK_int32 value;
  QK_ARG_NOT_NULL(ctx, p4);
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_BIT, &bit, 1, &ind));
  // A NULL value leaves the caller's four bytes untouched and is not reported.
  if (ind == SQL_NULL_DATA) goto done;
  value = bit != 0;
  // memcpy writes the widened value, so p4 need not be aligned for an int.
  memcpy(p4, &value, sizeof value);
done:;
}

void QK_mssql__get__int32(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, QK_int32 *p, SQLLEN *pInd) {
  // The buffer length is fixed at 4 for the 32-bit integer type.
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_SLONG, p, 4, pInd));
done:;
}

void QK_mssql__get__int64(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, QK_int64 *p, SQLLEN *pInd) {
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_SBIGINT, p, 8, pInd));
done:;
}

void QK_mssql__get__double(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, double *p, SQLLEN *pInd) {
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_DOUBLE, p, 8, pInd));
done:;
}

void QK_mssql__get__date(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, SQL_DATE_STRUCT *p, SQLLEN *pInd) {
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_TYPE_DATE, p, sizeof(SQL_DATE_STRUCT), pInd));
done:;
}

void QK_mssql__get__timestamp(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, SQL_TIMESTAMP_STRUCT *p,
                              SQLLEN *pInd) {
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_TYPE_TIMESTAMP, p, sizeof(SQL_TIMESTAMP_STRUCT), pInd));
done:;
}

void QK_mssql__get__time(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, void *pTime, SQLLEN *pInd) {
  // Time comes back as the raw QK_mssql_time2 bytes, the same layout QK_mssql__bind__time sends.
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_BINARY, pTime, sizeof(QK_mssql_time2), pInd));
done:;
}

void QK_mssql__get__guid(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, QK_uint8 *p16, SQLLEN *pInd) {
  // A GUID arrives as its 16 binary bytes.
  QK_TRY(ctx, get_data(ctx, hStmt, col, SQL_C_BINARY, p16, 16, pInd));
done:;
}

// This is the size of the stack buffer for the first piece. A value whose bytes plus a 2-byte NUL
// fit here needs no heap buffer.
#define NSTRING_FIRST_READ 2048
/* Working buffers stay well inside the 32-bit sizes of the allocator. */
#define NSTRING_MAX_BUFFER 0x7FFFFFF0u

/* Reads a text column piece by piece: the first piece into 2,048 bytes; a known total makes the
 * buffer exactly fit, SQL_NO_TOTAL doubles it. Each further piece is written over the previous
 * piece's terminating NUL. The driver's lengths are exact, so every unit of the value is
 * converted, NUL characters too. */
void QK_mssql__get__nstring__buflen(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, char **ppsz, QK_uint32 *pLen) {
  char first[NSTRING_FIRST_READ];
  char *pBuf = NULL;
  QK_uint64 size = NSTRING_FIRST_READ; /* bytes of the working buffer */
  QK_uint64 offset = 0;                /* where the last piece was written */
  QK_uint64 newSize;
  SQLLEN ind = 0;
  SQLRETURN rc;
  QK_ARG_NOT_NULL(ctx, ppsz);
  *ppsz = NULL;
  // *ppsz and *pLen are cleared first, so an SQL NULL leaves *ppsz NULL.
  if (pLen != NULL) *pLen = 0;
  rc = s_api->GetData(hStmt, col, SQL_C_WCHAR, first, NSTRING_FIRST_READ, &ind);
  if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
  if (ind == SQL_NULL_DATA) goto done;
  // An empty value yields a one-byte allocation rather than NULL, so the caller can tell it apart
  // from SQL NULL.
  if (ind == 0) {
    QK_TRY(ctx, QK_alloc(ctx, 1, 1, ppsz));
    goto done;
  }
  // The only negative indicators accepted are SQL_NULL_DATA and SQL_NO_TOTAL.
  if (ind < 0 && ind != SQL_NO_TOTAL)
    QK_THROW_FMT(ctx, QK_ERR_UNSUPPORTED_SQL_RESULT, "Unexpected length/indicator from SQLGetData: %d", (int)ind);
  // The whole value fit. For example, ind 100 converts 100 bytes, which is 50 units, and the "&
  // ~1" drops an odd trailing byte.
  if (ind > 0 && (QK_uint64)ind + 2 <= NSTRING_FIRST_READ) {
    QK_TRY(ctx, QK_mssql__wide_buf_to_utf8(ctx, first, (QK_uint64)ind & ~1ull, ppsz, pLen));
    goto done;
  }
  for (;;) {
    // Trace with a known total, ind 5,000. The buffer grows to 5,002 bytes, offset becomes 2,046,
    // and the next read returns ind 2,954. Since 2,046 + 2,954 + 2 is not more than 5,002, the
    // loop ends with 5,000 bytes to convert. With SQL_NO_TOTAL the size doubles: 4,096, then
    // 8,192.
    if (ind == SQL_NO_TOTAL)
      newSize = size * 2;
    else if (ind >= 0 && offset + (QK_uint64)ind + 2 > size)
      newSize = offset + (QK_uint64)ind + 2;
    else if (ind >= 0)
      break;
    else
      QK_THROW_FMT(ctx, QK_ERR_UNSUPPORTED_SQL_RESULT, "Unexpected length/indicator from SQLGetData: %d", (int)ind);
    // The limit keeps the 32-bit casts in the allocations below from wrapping.
    if (newSize > NSTRING_MAX_BUFFER) QK_THROW(ctx, QK_ERR_INTEGER_OVERFLOW);
    if (pBuf == NULL) {
      QK_TRY(ctx, QK_malloc(ctx, (QK_uint32)newSize, &pBuf));
      memcpy(pBuf, first, NSTRING_FIRST_READ);
    } else {
      char *pGrown = NULL;
      QK_TRY(ctx, QK_malloc(ctx, (QK_uint32)newSize, &pGrown));
      // The whole old buffer is copied, including the piece just read. Its NUL sits in the last 2
      // bytes.
      memcpy(pGrown, pBuf, (size_t)size);
      QK_free(ctx, pBuf);
      pBuf = pGrown;
    }
    // A truncated piece fills the buffer up to its final 2-byte NUL. The next piece is written
    // over that NUL, so the units stay contiguous.
    offset = size - 2;
    size = newSize;
    rc = s_api->GetData(hStmt, col, SQL_C_WCHAR, pBuf + offset, (SQLLEN)(size - offset), &ind);
    if (!succeeded(rc)) QK_TRY(ctx, QK_mssql__throw_stmt_error(ctx, rc, hStmt));
  }
  // The total is the bytes before the last piece plus that piece's length, rounded down to whole
  // units.
  QK_TRY(ctx, QK_mssql__wide_buf_to_utf8(ctx, pBuf, (offset + (QK_uint64)ind) & ~1ull, ppsz, pLen));
done:
  QK_free(ctx, pBuf);
}

void QK_mssql__get__nstring(QK_context *ctx, SQLHSTMT hStmt, QK_uint16 col, char **ppsz) {
  // No length is returned, so a value with embedded NUL characters looks cut at the first one.
  QK_TRY(ctx, QK_mssql__get__nstring__buflen(ctx, hStmt, col, ppsz, NULL));
done:;
}
