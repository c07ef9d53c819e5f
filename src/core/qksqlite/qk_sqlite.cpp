/* The SQLite wrapper: connections, statements, binding and reading in the error-context
 * conventions of the base library. */
#include "qksqlite/qk_sqlite.h"

#include <string.h>

#include "qk/qk_fsobj.h"
#include "qk/qk_hex.h"
#include "qk/qk_malloc.h"
#include "qk/qk_misc_utils.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_string.h"

#define SQLITE_ERROR_VALUE(rc) QK_ERROR_MAKE(QK_ERR_DOMAIN_SQLITE, (rc))

/* Preparing retries a busy database every 100 ms until more than this was waited. */
#define QK_SQLITE_BUSY_LIMIT_MS 30000
#define QK_SQLITE_BUSY_STEP_MS 100

/* No statement of the server attaches a database: one that tries was made of foreign text. */
static int refuse_attach(void *pUserData, int action, const char *p1, const char *p2, const char *p3,
                         const char *p4) {
  (void)pUserData, (void)p1, (void)p2, (void)p3, (void)p4;
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

/* Opens a connection with the hardening every connection of the server gets: pushed files are
 * untrusted, so their schema may not reach functions or virtual tables with side effects
 * (trusted_schema off) nor corrupt the file through writable_schema tricks (defensive), and no
 * statement may reach another database file (no ATTACH, and no room to attach one, which
 * VACUUM INTO needs too). SQLite hands out a handle even when the open fails; it is closed
 * here. */
static void open_connection(QK_context *ctx, const char *path, int open_flags, sqlite3 **ppDb) {
  sqlite3 *db = NULL;
  int rc = sqlite3_open_v2(path, &db, open_flags, NULL);
  // A failed open may still leave a handle in db; the throw reaches done, which closes it, so no
  // half-opened connection is left behind.
  if (rc != SQLITE_OK) QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "Cannot open/create database '%s'.", path);
  // Each hardening step runs only if the one before succeeded, and the first failing code is
  // reported with the connection's message.
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, (int *)NULL);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, (int *)NULL);
  if (rc == SQLITE_OK) rc = sqlite3_set_authorizer(db, refuse_attach, NULL);
  if (rc != SQLITE_OK) QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(db));
  // A limit of zero attached databases makes any ATTACH fail even apart from the authorizer; this
  // call returns the old limit, not a status, so there is nothing to check.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  *ppDb = db;
  // Clearing db hands the handle to the caller; sqlite3_close on NULL does nothing.
  db = NULL;
done:
  sqlite3_close(db);
}

/* A text holds one statement: whatever follows it must be blanks or comments, as SQLite reads
 * them. Every statement the server runs is one text, so a second one was made of foreign
 * text and never runs. */
static void refuse_tail(QK_context *ctx, sqlite3 *db, const char *sql, const char *tail) {
  sqlite3_stmt *pNext = NULL;
  int rc;
  // No tail, or an empty one, means the text held exactly one statement.
  if (tail == NULL || *tail == '\0') return;
  // SQLite prepares a text of only blanks and comments to a NULL statement with SQLITE_OK: "SELECT
  // 1; -- note" passes, while "SELECT 1; DELETE FROM t" yields a statement and is refused.
  rc = sqlite3_prepare_v2(db, tail, -1, &pNext, NULL);
  // The statement is only a probe: it is finalized at once (NULL is allowed), and only rc and
  // whether a pointer came back are used afterwards.
  sqlite3_finalize(pNext);
  // A tail that fails to prepare is refused too, since it cannot be shown to hold only blanks and
  // comments.
  if (rc != SQLITE_OK || pNext != NULL)
    QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(SQLITE_ERROR), "More than one statement in one text:\n%s", sql);
done:;
}

/* With bSqlInMessage a failure's message is SQLite's, a line break and the text (exec's form). */
static void prepare_one(QK_context *ctx, sqlite3 *db, const char *sql, int bSqlInMessage, sqlite3_stmt **ppStmt) {
  const char *tail = NULL;
  int waited_ms = 0;
  // The loop repeats only while the database answers SQLITE_BUSY; each pass prepares the whole
  // text again.
  for (;;) {
    int rc = sqlite3_prepare_v2(db, sql, -1, ppStmt, &tail);
    if (rc == SQLITE_OK) break;
    // Other failures throw at once; without bSqlInMessage the two extra arguments are empty
    // strings, leaving SQLite's message alone.
    if (rc != SQLITE_BUSY)
      QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s%s%s", sqlite3_errmsg(db), bSqlInMessage ? "\n" : "",
                   bSqlInMessage ? sql : "");
    // The wait is checked before sleeping: after 300 sleeps waited_ms is 30000, not yet over the
    // limit, so a 301st sleep runs and only the next busy answer throws, about 30.1 s in all.
    if (waited_ms > QK_SQLITE_BUSY_LIMIT_MS) QK_THROW(ctx, SQLITE_ERROR_VALUE(SQLITE_BUSY));
    QK_sleep_ms(QK_SQLITE_BUSY_STEP_MS);
    waited_ms += QK_SQLITE_BUSY_STEP_MS;
  }
  // The tail is checked only after a successful prepare, so every statement handed out has passed
  // this check.
  refuse_tail(ctx, db, sql, tail);
  // On a refused tail the statement prepared for the first part is finalized and *ppStmt cleared,
  // so the caller never receives it.
  if (QK_context__has_error(ctx)) {
    sqlite3_finalize(*ppStmt);
    *ppStmt = NULL;
    QK_context__add_frame(ctx, __FILE__, __LINE__);
  }
done:;
}

// The same preparation with SQLite's message alone, for statement texts that need not appear in
// errors.
static void prepare_retrying_busy(QK_context *ctx, sqlite3 *db, const char *sql, sqlite3_stmt **ppStmt) {
  QK_TRY(ctx, prepare_one(ctx, db, sql, 0, ppStmt));
done:;
}

/* Skips blanks and SQL comments the way SQLite's parser does. */
static const char *skip_blanks_and_comments(const char *p) {
  for (;;) {
    // Each pass removes one of the five ASCII blanks or one whole comment; a line comment stops
    // before its newline, which the next pass removes.
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f') {
      p++;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') p++;
    } else if (p[0] == '/' && p[1] == '*') {
      // An unclosed block comment runs to the end of the text, so the end is returned.
      const char *end = strstr(p + 2, "*/");
      if (end == NULL) return p + strlen(p);
      p = end + 2;
    } else {
      // Anything else, the terminating NUL included, is where the next token begins.
      return p;
    }
  }
}

/* Consumes one keyword (ASCII case ignored) that must not run on into a name. */
static int take_keyword(const char **pp, const char *keyword) {
  const char *p = skip_blanks_and_comments(*pp);
  size_t n = strlen(keyword);
  unsigned char next = (unsigned char)p[n];
  // The comparison ignores ASCII case, so "create table" matches as well as "CREATE TABLE".
  if (QK_strnicmp(p, keyword, n) != 0) return 0;
  // A following letter, digit, '_', '$' or byte of 0x80 and above would continue a name, so
  // "CREATE TABLEX" gives 0 for "TABLE", as does "CREATE TEMP TABLE".
  if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
      next == '_' || next == '$' || next >= 0x80)
    return 0;
  *pp = p + n;
  // *pp moves only on a match, so a failed optional keyword leaves the position for the next one.
  return 1;
}

/* What SQLite makes of a schema row is decided by its statement text, not by its type column,
 * so the text itself must be CREATE TABLE or CREATE [UNIQUE] INDEX (autoindexes have none). */
static int is_plain_table_or_index_sql(const char *type, const char *sql) {
  const char *p = sql;
  // Only an index row may lack text, since SQLite's automatic indexes have none; a table or other
  // row without text is refused.
  if (sql == NULL) return type != NULL && strcmp(type, "index") == 0;
  if (!take_keyword(&p, "CREATE")) return 0;
  // CREATE must be followed directly by TABLE, which excludes CREATE VIRTUAL TABLE and CREATE TEMP
  // TABLE.
  if (type != NULL && strcmp(type, "table") == 0) return take_keyword(&p, "TABLE");
  if (type != NULL && strcmp(type, "index") == 0) {
    // UNIQUE is optional: "CREATE UNIQUE INDEX i ON t(a)" consumes it and then matches INDEX;
    // without it the position stays put.
    take_keyword(&p, "UNIQUE");
    return take_keyword(&p, "INDEX");
  }
  // Views, triggers and any other type are refused.
  return 0;
}

static int is_virtual_table_sql(const char *sql) {
  const char *p = sql;
  // Used only to name the refused object in the message.
  return sql != NULL && take_keyword(&p, "CREATE") && take_keyword(&p, "VIRTUAL");
}

static const char PLAIN_SCHEMA_OBJECTS_SQL[] =
    "SELECT type, name, sql, type = 'table' AND EXISTS (SELECT 1 FROM pragma_foreign_key_list(name)) "
    "FROM sqlite_master";

/* Refuses a database that holds anything but ordinary tables without foreign-key clauses and
 * indexes: triggers, views, virtual tables and foreign-key actions would run their own SQL on
 * the server while it works on the file. */
static void check_plain_schema(QK_context *ctx, sqlite3 *db, const char *path) {
  sqlite3_stmt *pStmt = NULL;
  int rc;
  // This runs before foreign_keys is switched on and before the handle reaches any caller.
  QK_TRY(ctx, prepare_retrying_busy(ctx, db, PLAIN_SCHEMA_OBJECTS_SQL, &pStmt));
  // The scan stops at the first refused row; otherwise every schema row is checked.
  while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
    const char *type = (const char *)sqlite3_column_text(pStmt, 0);
    const char *name = (const char *)sqlite3_column_text(pStmt, 1);
    const char *sql = (const char *)sqlite3_column_text(pStmt, 2);
    // The message names a virtual table by its text, otherwise by the type column, with "(null)"
    // for a missing type or name.
    if (!is_plain_table_or_index_sql(type, sql))
      QK_THROW_FMT(ctx, QK_ERR_SQLITE_UNTRUSTED_SCHEMA,
                   "Database '%s' refused: it may hold only tables and indexes, but holds the %s \"%s\".",
                   path, is_virtual_table_sql(sql) ? "virtual table" : type ? type : "(null)",
                   name ? name : "(null)");
    if (sqlite3_column_int(pStmt, 3))
      QK_THROW_FMT(ctx, QK_ERR_SQLITE_UNTRUSTED_SCHEMA,
                   "Database '%s' refused: table \"%s\" has a foreign-key clause.", path, name ? name : "(null)");
  }
  // A scan that ends in anything but SQLITE_DONE, such as a damaged file, is an error with the
  // connection's message.
  if (rc != SQLITE_DONE) QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(db));
done:
  sqlite3_finalize(pStmt);
}

void QK_sqlite__create_new_db(QK_context *ctx, const char *pPathnameDb, int open_flags, sqlite3 **ppDb) {
  sqlite3 *db = NULL;
  int bExists = 0;
  QK_ARG_NOT_NULL(ctx, pPathnameDb);
  QK_ARG_NOT_NULL(ctx, ppDb);
  // The existence check comes before the open, so an existing file is refused rather than opened
  // and treated as new; a new file has no schema to check.
  QK_TRY(ctx, QK_fsobj__exists(ctx, pPathnameDb, &bExists, NULL, NULL));
  if (bExists) QK_THROW_MSG(ctx, QK_ERR_FILE_ALREADY_EXISTS, pPathnameDb);
  QK_TRY(ctx, open_connection(ctx, pPathnameDb, open_flags, &db));
  QK_TRY(ctx, QK_sqlite__exec(ctx, db, "PRAGMA foreign_keys=ON"));
  *ppDb = db;
  // On any failure above db still holds the handle and the close at done releases it; after the
  // handover it is NULL and the close does nothing.
  db = NULL;
done:
  QK_RELEASE(ctx, QK_sqlite__close(ctx, &db));
}

void QK_sqlite__open_with_key(QK_context *ctx, const char *pPathnameDb, const char *key, int open_flags,
                              sqlite3 **ppDb) {
  sqlite3 *db = NULL;
  (void)key;
  QK_ARG_NOT_NULL(ctx, pPathnameDb);
  QK_ARG_NOT_NULL(ctx, ppDb);
  QK_TRY(ctx, open_connection(ctx, pPathnameDb, open_flags, &db));
  QK_TRY(ctx, check_plain_schema(ctx, db, pPathnameDb));
  QK_TRY(ctx, QK_sqlite__exec(ctx, db, "PRAGMA foreign_keys=ON"));
  *ppDb = db;
  db = NULL;
done:
  QK_RELEASE(ctx, QK_sqlite__close(ctx, &db));
}

void QK_sqlite__close(QK_context *ctx, sqlite3 **ppDb) {
  int rc;
  // Nothing to close is not an error.
  if (ppDb == NULL || *ppDb == NULL) return;
  // sqlite3_close answers SQLITE_BUSY while statements of the connection are not finalized; the
  // throw then leaves *ppDb set, so the caller can finalize them and close again.
  rc = sqlite3_close(*ppDb);
  if (rc != SQLITE_OK) QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(*ppDb));
  *ppDb = NULL;
done:;
}

void QK_sqlite__exec(QK_context *ctx, sqlite3 *db, const char *sql) {
  sqlite3_stmt *pStmt = NULL;
  // rc starts at SQLITE_DONE because a text of only blanks or comments prepares to no statement
  // and must count as success.
  int rc = SQLITE_DONE;
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, sql);
  QK_TRY(ctx, prepare_one(ctx, db, sql, 1, &pStmt));
  // Rows the statement returns are stepped through and dropped; only how the stepping ends counts.
  if (pStmt != NULL)
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
    }
  if (rc != SQLITE_DONE) QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s\n%s", sqlite3_errmsg(db), sql);
done:
  sqlite3_finalize(pStmt);
}

void QK_sqlite__exec_printf(QK_context *ctx, sqlite3 *db, const char *szFormat, ...) {
  QK_string *pSql = NULL;
  va_list args;
  va_start(args, szFormat);
  QK_string__alloc__vformat(ctx, &pSql, szFormat, args);
  va_end(args);
  // The formatting result is checked only after va_end, so the argument list is always ended even
  // when formatting fails.
  QK_CHECK(ctx);
  QK_TRY(ctx, QK_sqlite__exec(ctx, db, QK_string__sz(pSql)));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

// The caller starts and ends args; this consumes it once.
static void vprepare(QK_context *ctx, sqlite3 *db, sqlite3_stmt **ppStmt, const char *szFormat, va_list args) {
  QK_string *pSql = NULL;
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, ppStmt);
  QK_TRY(ctx, QK_string__alloc__vformat(ctx, &pSql, szFormat, args));
  QK_TRY(ctx, prepare_retrying_busy(ctx, db, QK_string__sz(pSql), ppStmt));
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

void QK_sqlite__prepare_printf(QK_context *ctx, sqlite3 *db, sqlite3_stmt **ppStmt, const char *szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  vprepare(ctx, db, ppStmt, szFormat, args);
  va_end(args);
  // The frame is added after va_end for the same reason as in exec_printf.
  if (QK_context__has_error(ctx)) QK_context__add_frame(ctx, __FILE__, __LINE__);
}

/* More distinct texts than this are prepared each time they run. */
#define QK_SQLITE_CACHE_SIZE 16

// A fixed table of up to 16 prepared statements keyed by exact text, filled in order and never
// emptied until freed; each slot owns its text copy and its statement.
struct QK_sqlite_cache {
  sqlite3 *db;
  QK_uint32 count;
  struct {
    char *sql;
    sqlite3_stmt *stmt;
    // Set while a caller holds the statement, so a second request for the same text gets a
    // statement of its own.
    int in_use;
  } entries[QK_SQLITE_CACHE_SIZE];
};

void QK_sqlite_cache__alloc(QK_context *ctx, sqlite3 *db, QK_sqlite_cache **ppCache) {
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, ppCache);
  *ppCache = NULL;
  QK_TRY(ctx, QK_alloc(ctx, 1, sizeof(QK_sqlite_cache), ppCache));
  (*ppCache)->db = db;
done:;
}

// Statements still held by callers are finalized too; none of them may be used afterwards.
void QK_sqlite_cache__free(QK_context *ctx, QK_sqlite_cache *pCache) {
  if (pCache == NULL) return;
  for (QK_uint32 i = 0; i < pCache->count; i++) {
    sqlite3_finalize(pCache->entries[i].stmt);
    QK_free(ctx, pCache->entries[i].sql);
  }
  QK_free(ctx, pCache);
}

void QK_sqlite__prepare_cached(QK_context *ctx, QK_sqlite_cache *pCache, sqlite3 *db, sqlite3_stmt **ppStmt,
                               const char *szFormat, ...) {
  QK_string *pSql = NULL;
  sqlite3_stmt *pStmt = NULL;
  va_list args;
  QK_ARG_NOT_NULL(ctx, db);
  QK_ARG_NOT_NULL(ctx, ppStmt);
  // A cache serves one connection only, so a statement of another connection is never handed out.
  if (pCache != NULL && pCache->db != db) QK_THROW(ctx, QK_ERR_INVALID_ARGUMENT);
  va_start(args, szFormat);
  QK_string__alloc__vformat(ctx, &pSql, szFormat, args);
  va_end(args);
  QK_CHECK(ctx);
  if (pCache != NULL) {
    // The search compares whole texts; a matching slot in use is passed over.
    for (QK_uint32 i = 0; i < pCache->count; i++) {
      if (pCache->entries[i].in_use || strcmp(pCache->entries[i].sql, QK_string__sz(pSql)) != 0) continue;
      // A reused statement was reset and had its bindings cleared when it was released, so it
      // starts fresh.
      pCache->entries[i].in_use = 1;
      *ppStmt = pCache->entries[i].stmt;
      goto done;
    }
  }
  QK_TRY(ctx, prepare_retrying_busy(ctx, db, QK_string__sz(pSql), &pStmt));
  // When the text is new or every matching slot is busy, the new statement takes a free slot, even
  // as a second copy of a text; with all 16 slots used it is handed out uncached and release
  // finalizes it.
  if (pCache != NULL && pCache->count < QK_SQLITE_CACHE_SIZE) {
    QK_uint32 i = pCache->count;
    // If copying the text fails, the slot is not counted and the statement, still in pStmt, is
    // finalized at done.
    QK_TRY(ctx, QK_strdup(ctx, QK_string__sz(pSql), &pCache->entries[i].sql));
    pCache->entries[i].stmt = pStmt;
    pCache->entries[i].in_use = 1;
    pCache->count++;
  }
  *ppStmt = pStmt;
  // Cleared so done does not finalize the statement handed out.
  pStmt = NULL;
done:
  sqlite3_finalize(pStmt);
  QK_RELEASE(ctx, QK_string__free(ctx, pSql));
}

void QK_sqlite__release_cached(QK_context *ctx, QK_sqlite_cache *pCache, sqlite3_stmt **ppStmt) {
  if (ppStmt == NULL || *ppStmt == NULL) return;
  // With no cache, or a statement not in it, the loop finds nothing and the statement is finalized
  // below.
  for (QK_uint32 i = 0; pCache != NULL && i < pCache->count; i++) {
    if (pCache->entries[i].stmt != *ppStmt) continue;
    /* The result of the last step was reported where it ran. */
    sqlite3_reset(*ppStmt);
    // Bindings are cleared so the next user does not inherit this user's values.
    sqlite3_clear_bindings(*ppStmt);
    pCache->entries[i].in_use = 0;
    *ppStmt = NULL;
    return;
  }
  // Uncached statements end here: finalized, with *ppStmt cleared.
  QK_sqlite__finalize(ctx, ppStmt);
}

/* The first column of the statement's only row. */
static void one_int64(QK_context *ctx, sqlite3 *db, QK_int64 *pValue, const char *szFormat, va_list args) {
  sqlite3_stmt *pStmt = NULL;
  QK_int64 value;
  int rc;
  QK_ARG_NOT_NULL(ctx, pValue);
  QK_TRY(ctx, vprepare(ctx, db, &pStmt, szFormat, args));
  // The first step must give a row; no row gives the SQLITE_DONE code as the error.
  rc = sqlite3_step(pStmt);
  if (rc != SQLITE_ROW) QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(db));
  value = sqlite3_column_int64(pStmt, 0);
  // A second step must end the statement, so a query yielding two rows is an error.
  QK_TRY(ctx, QK_sqlite__step_expect(ctx, pStmt, SQLITE_DONE));
  *pValue = value;
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
}

/* The bool and int forms: column 0 read as sqlite3_column_int does (the low 32 bits). */
static void one_int32(QK_context *ctx, sqlite3 *db, int bBool, int *pValue, const char *szFormat, va_list args) {
  QK_int64 value = 0;
  QK_ARG_NOT_NULL(ctx, pValue);
  QK_TRY(ctx, one_int64(ctx, db, &value, szFormat, args));
  *pValue = (int)(QK_uint32)(QK_uint64)value;
  if (bBool) *pValue = *pValue != 0;
done:;
}

// The frame is added after va_end so the argument list is always ended; the same holds for the two
// functions below.
void QK_sqlite__one_bool(QK_context *ctx, sqlite3 *db, int *pValue, const char *szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  one_int32(ctx, db, 1, pValue, szFormat, args);
  va_end(args);
  if (QK_context__has_error(ctx)) QK_context__add_frame(ctx, __FILE__, __LINE__);
}

void QK_sqlite__one_int(QK_context *ctx, sqlite3 *db, int *pValue, const char *szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  one_int32(ctx, db, 0, pValue, szFormat, args);
  va_end(args);
  if (QK_context__has_error(ctx)) QK_context__add_frame(ctx, __FILE__, __LINE__);
}

void QK_sqlite__one_int64(QK_context *ctx, sqlite3 *db, QK_int64 *pValue, const char *szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  one_int64(ctx, db, pValue, szFormat, args);
  va_end(args);
  if (QK_context__has_error(ctx)) QK_context__add_frame(ctx, __FILE__, __LINE__);
}

void QK_sqlite__step_expect(QK_context *ctx, sqlite3_stmt *pStmt, int expected) {
  int rc;
  QK_ARG_NOT_NULL(ctx, pStmt);
  rc = sqlite3_step(pStmt);
  // Any other code, SQLITE_ROW where SQLITE_DONE was expected included, is an error with the
  // connection's message.
  if (rc != expected)
    QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(sqlite3_db_handle(pStmt)));
done:;
}

void QK_sqlite__step_row(QK_context *ctx, sqlite3_stmt *pStmt, int *pbRow) {
  int rc;
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_ARG_NOT_NULL(ctx, pbRow);
  rc = sqlite3_step(pStmt);
  // Only ROW and DONE are normal ends of a step; on other codes *pbRow is left as it was.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(sqlite3_db_handle(pStmt)));
  *pbRow = rc == SQLITE_ROW;
done:;
}

void QK_sqlite__reset(QK_context *ctx, sqlite3_stmt *pStmt) {
  int rc;
  QK_ARG_NOT_NULL(ctx, pStmt);
  // sqlite3_reset answers with the error of the statement's last step, so resetting after a failed
  // step reports that failure again.
  rc = sqlite3_reset(pStmt);
  if (rc != SQLITE_OK) QK_THROW(ctx, SQLITE_ERROR_VALUE(rc));
done:;
}

void QK_sqlite__clear_bindings(QK_context *ctx, sqlite3_stmt *pStmt) {
  int rc;
  QK_ARG_NOT_NULL(ctx, pStmt);
  rc = sqlite3_clear_bindings(pStmt);
  if (rc != SQLITE_OK) QK_THROW(ctx, SQLITE_ERROR_VALUE(rc));
done:;
}

void QK_sqlite__finalize(QK_context *ctx, sqlite3_stmt **ppStmt) {
  (void)ctx;
  if (ppStmt == NULL) return;
  sqlite3_finalize(*ppStmt);
  *ppStmt = NULL;
}

/* A failed bind: the result code, without message. */
#define QK_SQLITE_BIND(ctx, call)                      \
  do {                                                 \
    int rc_ = (call);                                  \
    if (rc_ != SQLITE_OK) QK_THROW(ctx, SQLITE_ERROR_VALUE(rc_)); \
  } while (0)

void QK_sqlite__bind_int64(QK_context *ctx, sqlite3_stmt *pStmt, int index, QK_int64 value) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_SQLITE_BIND(ctx, sqlite3_bind_int64(pStmt, index, value));
done:;
}

void QK_sqlite__bind_double(QK_context *ctx, sqlite3_stmt *pStmt, int index, double value) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_SQLITE_BIND(ctx, sqlite3_bind_double(pStmt, index, value));
done:;
}

void QK_sqlite__bind_null(QK_context *ctx, sqlite3_stmt *pStmt, int index) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_SQLITE_BIND(ctx, sqlite3_bind_null(pStmt, index));
done:;
}

void QK_sqlite__bind_text(QK_context *ctx, sqlite3_stmt *pStmt, int index, const char *text) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  // SQLITE_STATIC: the text is not copied and must stay valid while the binding lasts; a NULL text
  // binds SQL NULL.
  QK_SQLITE_BIND(ctx, sqlite3_bind_text(pStmt, index, text, -1, SQLITE_STATIC));
done:;
}

void QK_sqlite__bind_text__buflen(QK_context *ctx, sqlite3_stmt *pStmt, int index, const char *text, QK_uint32 len) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  // SQLite takes the length as an int, so longer texts are refused rather than turned into a
  // negative length, which SQLite reads as "up to the first NUL".
  QK_ARG_VALID(ctx, len, len <= INT32_MAX);
  // Unlike bind_text, a NULL text binds an empty text rather than SQL NULL, and the bytes are
  // copied (SQLITE_TRANSIENT).
  if (text == NULL) text = "";
  QK_SQLITE_BIND(ctx, sqlite3_bind_text(pStmt, index, text, (int)len, SQLITE_TRANSIENT));
done:;
}

void QK_sqlite__bind_guid(QK_context *ctx, sqlite3_stmt *pStmt, int index, const QK_uint8 *pGuid) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_ARG_NOT_NULL(ctx, pGuid);
  // The 16 bytes are copied, so pGuid need not outlive the call.
  QK_SQLITE_BIND(ctx, sqlite3_bind_blob(pStmt, index, pGuid, 16, SQLITE_TRANSIENT));
done:;
}

void QK_sqlite__bind_value(QK_context *ctx, sqlite3_stmt *pStmt, int index, sqlite3_value *pValue) {
  int rc;
  QK_ARG_NOT_NULL(ctx, pStmt);
  rc = sqlite3_bind_value(pStmt, index, pValue);
  // Unlike the other binds, a failure here carries the connection's message.
  if (rc != SQLITE_OK)
    QK_THROW_FMT(ctx, SQLITE_ERROR_VALUE(rc), "%s", sqlite3_errmsg(sqlite3_db_handle(pStmt)));
done:;
}

void QK_sqlite__bind_variant(QK_context *ctx, sqlite3_stmt *pStmt, int index, const QK_variant *pv) {
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_ARG_NOT_NULL(ctx, pv);
  switch (pv->type) {
    case QK_VARIANT_TYPE_NULL:
      QK_TRY(ctx, QK_sqlite__bind_null(ctx, pStmt, index));
      break;
    case QK_VARIANT_TYPE_INT64:
      QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, index, pv->u.i64));
      break;
    case QK_VARIANT_TYPE_DOUBLE:
      QK_TRY(ctx, QK_sqlite__bind_double(ctx, pStmt, index, pv->u.dbl));
      break;
    case QK_VARIANT_TYPE_BOOL:
      // A bool is stored as the integer 0 or 1.
      QK_TRY(ctx, QK_sqlite__bind_int64(ctx, pStmt, index, pv->u.b ? 1 : 0));
      break;
    case QK_VARIANT_TYPE_SZ:
      /* Not copied, as bind_text; all the text's bytes, NULs included. */
      QK_VERIFY(ctx, pv->len <= INT32_MAX);
      QK_SQLITE_BIND(ctx, sqlite3_bind_text(pStmt, index, pv->u.psz, (int)pv->len, SQLITE_STATIC));
      break;
    case QK_VARIANT_TYPE_VHASH:
      QK_TRY(ctx, QK_sqlite__bind_hex_object(ctx, pStmt, index, pv->u.pvh));
      break;
    case QK_VARIANT_TYPE_VARRAY:
      // Arrays have no SQLite form; the throw ends the case, so nothing falls through.
      QK_THROW_MSG(ctx, QK_ERR_VARIANT_INVALID_TYPE, "cannot convert array to sqlite data type");
    default:
      QK_THROW(ctx, QK_ERR_VARIANT_INVALID_TYPE);
  }
done:;
}

void QK_sqlite__bind_hex_object(QK_context *ctx, sqlite3_stmt *pStmt, int index, const QK_vhash *pObject) {
  const char *hex = NULL;
  // A negative len, the starting -1 included, takes every whole byte of the hex text below.
  QK_int64 len = -1;
  QK_uint32 hex_bytes, n, decoded = 0;
  QK_uint8 *pBlob = NULL;
  int rc;
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_ARG_NOT_NULL(ctx, pObject);
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pObject, "hex", &hex));
  QK_TRY(ctx, QK_vhash__check__int64(ctx, pObject, "len", &len));
  // A length of zero or an empty hex text binds an empty blob, not NULL.
  if (len == 0 || (hex != NULL && hex[0] == '\0')) {
    QK_SQLITE_BIND(ctx, sqlite3_bind_zeroblob(pStmt, index, 0));
    goto done;
  }
  if (hex == NULL)
    QK_THROW_MSG(ctx, QK_ERR_VHASH_KEY_NOT_FOUND,
                 "A JavaScript object must contain a 'hex' member of type String in order to be bound as a "
                 "sqlite blob value.");
  // An odd number of digits drops the last one: "abc" gives 1 byte.
  hex_bytes = (QK_uint32)(strlen(hex) / 2);
  // len only shortens: hex "a1b2c3" with len 2 binds a1 b2, and with len 10 all 3 bytes.
  n = len >= 0 && len < (QK_int64)hex_bytes ? (QK_uint32)len : hex_bytes;
  if (n == 0) {
    QK_SQLITE_BIND(ctx, sqlite3_bind_zeroblob(pStmt, index, 0));
    goto done;
  }
  // Allocated with sqlite3_malloc so that sqlite3_free can be given to SQLite as the buffer's
  // destructor.
  pBlob = (QK_uint8 *)sqlite3_malloc((int)n);
  if (pBlob == NULL) QK_THROW(ctx, QK_ERR_MALLOC_FAILED);
  // Exactly 2*n digits are decoded into n bytes; a decoding failure reaches done, which frees the
  // buffer.
  QK_TRY(ctx, QK_hex__decode(ctx, hex, 2 * n, pBlob, n, &decoded));
  /* From here on the buffer is SQLite's, whether the bind succeeds or not. */
  rc = sqlite3_bind_blob(pStmt, index, pBlob, (int)n, sqlite3_free);
  // Cleared before the result is checked, since SQLite now owns the buffer either way.
  pBlob = NULL;
  if (rc != SQLITE_OK) QK_THROW(ctx, SQLITE_ERROR_VALUE(rc));
done:
  sqlite3_free(pBlob);
}

void QK_sqlite__column_guid(QK_context *ctx, sqlite3_stmt *pStmt, int column, QK_uint8 *pGuid) {
  const void *pBlob;
  int len;
  QK_ARG_NOT_NULL(ctx, pStmt);
  QK_ARG_NOT_NULL(ctx, pGuid);
  // The blob is fetched before its size, the order SQLite asks for, because the byte count refers
  // to the value in the form last requested.
  pBlob = sqlite3_column_blob(pStmt, column);
  len = sqlite3_column_bytes(pStmt, column);
  // A NULL or empty value gives the all-zero GUID; any size other than 16 is an error.
  if (len == 0) {
    memset(pGuid, 0, 16);
  } else if (len == 16) {
    memcpy(pGuid, pBlob, 16);
  } else {
    QK_THROW_FMT(ctx, QK_ERR_NOT_IMPLEMENTED, "guid/int128/uuid blob must be 16 bytes: %d", len);
  }
done:;
}

void QK_sqlite__table_has_column(QK_context *ctx, sqlite3 *db, const char *table, const char *column,
                                 int *pbHas) {
  sqlite3_stmt *pStmt = NULL;
  char *sql = NULL;
  int bRow = 0;
  // Without an output there is nothing to report; otherwise *pbHas starts at 0 and stays so on bad
  // arguments and on errors.
  if (pbHas == NULL) return;
  *pbHas = 0;
  // Missing or empty arguments answer 0 without an error.
  if (db == NULL || table == NULL || column == NULL || *table == '\0' || *column == '\0') return;
  /* %w doubles the double quotes of the name, so any table name stays one identifier. */
  sql = sqlite3_mprintf("PRAGMA table_info(\"%w\");", table);
  // sqlite3_mprintf returns NULL only when memory runs out.
  if (sql == NULL) QK_THROW(ctx, QK_ERR_MALLOC_FAILED);
  QK_TRY(ctx, prepare_retrying_busy(ctx, db, sql, &pStmt));
  for (;;) {
    const char *name;
    QK_TRY(ctx, QK_sqlite__step_row(ctx, pStmt, &bRow));
    if (!bRow) break;
    // Column 1 of table_info is the column name; an unknown table gives no rows and so 0.
    name = (const char *)sqlite3_column_text(pStmt, 1);
    // Names compare ignoring ASCII case, as SQLite's identifiers do.
    if (name != NULL && QK_stricmp(name, column) == 0) {
      *pbHas = 1;
      break;
    }
  }
done:
  QK_RELEASE(ctx, QK_sqlite__finalize(ctx, &pStmt));
  // The text came from sqlite3_mprintf and goes back with sqlite3_free, which accepts NULL.
  sqlite3_free(sql);
}

void QK_sqlite__random_name(char *out, int len) {
  QK_uint8 bytes[50];
  // len must be 9 to 102; otherwise out is left untouched.
  if (out == NULL || len <= 8 || len > 102) return;
  // sqlite3_randomness may run before any connection exists, so the library is initialized first.
  sqlite3_initialize();
  sqlite3_randomness((int)sizeof bytes, bytes);
  out[0] = 't';
  // (len - 2) / 2 bytes become twice as many hex digits after the 't': len 33 uses 15 bytes for 30
  // digits, and len 102 uses all 50 bytes for 100 digits.
  QK_hex__encode_buflen(out + 1, bytes, (QK_uint32)(len - 2) / 2);
}
