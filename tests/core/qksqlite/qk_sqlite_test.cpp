/*
 * Tests the QK SQLite wrapper: creating and opening databases, binding and reading values,
 * single-value queries, the statement cache, waiting on a busy file, and the checks made when a
 * file is opened. Each test gets a fresh temporary directory from the Sqlite fixture, which
 * removes it afterward. As with the file wrappers, calls report failure only through the context.
 * Results are read with take_error() or with take_sqlite_error(), which adds the error's domain in
 * front of the code. Where a file's final contents matter, a separate Python sqlite3 process reads
 * them back as rows of text.
 */
#include "qksqlite/qk_sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "context_fixture.h"
#include "python_oracle.h"

namespace {

// The fixture gives each test its own mkdtemp directory, plus helpers for paths, errors and file
// bytes, and a Python runner that reads databases outside this process.
struct Sqlite : ContextTest {
  std::string dir;
  void SetUp() override {
    ContextTest::SetUp();
    char tmpl[] = "/tmp/qk_sqlite_XXXXXX";
    // mkdtemp fills in the XXXXXX in place. The ASSERT keeps a test from running without a
    // directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    // TearDown checks the exit status, so a directory that cannot be removed fails the test.
    EXPECT_EQ(system(command.c_str()), 0);
    ContextTest::TearDown();
  }
  std::string path(const std::string &name) { return dir + "/" + name; }

  // "domain/code:message" of the pending error, or "ok"; resets it.
  std::string take_sqlite_error() {
    QK_error err;
    QK_context__get_error(ctx, &err);
    // err is filled first but used only when an error is pending.
    if (!QK_context__has_error(ctx)) return "ok";
    // Domain and code are split out, as in "8/19" for a SQLite UNIQUE failure or "1/2" for a null
    // argument.
    std::string r = std::to_string(QK_ERROR_DOMAIN(err)) + "/" + std::to_string(QK_ERROR_CODE(err)) + ":" + message();
    QK_context__reset_error(ctx);
    return r;
  }
  static std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs python with the sqlite3 module on the test directory (bound as D).
  std::vector<std::vector<std::string>> python(const std::string &body) {
    // The directory is spliced into the script as a single-quoted Python literal; the mkdtemp
    // template here produces no quote characters.
    return python_oracle_rows("import sqlite3, os\nD = '" + dir + "'\n" + body);
  }
};

// Creates a database and checks the settings create_new_db applies. It then writes one fully bound
// row and one with its bindings cleared, and reads both back here and through Python.
TEST_F(Sqlite, CreateBindStepAndReadBackThroughPython) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  const QK_uint8 guid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
  std::string text = "it's \xc3\xa9";
  QK_sqlite__create_new_db(ctx, path("a.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  ASSERT_EQ(take_error(), "ok");
  // trusted starts at 1 so that reading back 0 shows the option was turned off. Passing -1 to
  // sqlite3_db_config only queries each option.
  int fk = 0, defensive = 0, trusted = 1;
  QK_sqlite__one_int(ctx, db, &fk, "PRAGMA foreign_keys");
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);

  // The table name contains "$" and is double-quoted, so %s must be substituted exactly as given.
  QK_sqlite__exec_printf(ctx, db, "CREATE TABLE \"%s\" (i, d, n, t, g)", "p$u$1");
  QK_sqlite__prepare_printf(ctx, db, &st, "INSERT INTO \"p$u$1\" VALUES (?, ?, ?, ?, ?)");
  // INT64_MIN and 0.1 are values that a lossy round trip would change.
  QK_sqlite__bind_int64(ctx, st, 1, INT64_MIN);
  QK_sqlite__bind_double(ctx, st, 2, 0.1);
  QK_sqlite__bind_null(ctx, st, 3);
  QK_sqlite__bind_text(ctx, st, 4, text.c_str());
  QK_sqlite__bind_guid(ctx, st, 5, guid);
  QK_sqlite__step_expect(ctx, st, SQLITE_DONE);
  // After reset and clear_bindings, the second step inserts a row where every column is NULL.
  QK_sqlite__reset(ctx, st);
  QK_sqlite__clear_bindings(ctx, st);
  QK_sqlite__step_expect(ctx, st, SQLITE_DONE);
  QK_sqlite__finalize(ctx, &st);
  EXPECT_EQ(st, nullptr);
  ASSERT_EQ(take_error(), "ok");

  QK_int64 count = 0;
  // The count confirms that INT64_MIN survived both storage and formatting with %lld.
  QK_sqlite__one_int64(ctx, db, &count, "SELECT count(*) FROM \"p$u$1\" WHERE i = %lld", (long long)INT64_MIN);
  EXPECT_EQ(count, 1);
  QK_sqlite__prepare_printf(ctx, db, &st, "SELECT g, i FROM \"p$u$1\" ORDER BY rowid");
  int row = 0;
  QK_uint8 read[16];
  QK_sqlite__step_row(ctx, st, &row);
  ASSERT_EQ(row, 1);
  QK_sqlite__column_guid(ctx, st, 0, read);
  EXPECT_EQ(memcmp(read, guid, 16), 0);
  QK_sqlite__step_row(ctx, st, &row);
  ASSERT_EQ(row, 1);
  QK_sqlite__column_guid(ctx, st, 0, read);  // the cleared row holds NULL
  EXPECT_EQ(memcmp(read, std::string(16, '\0').data(), 16), 0);
  QK_sqlite__step_row(ctx, st, &row);
  EXPECT_EQ(row, 0);
  QK_sqlite__finalize(ctx, &st);
  QK_sqlite__close(ctx, &db);
  EXPECT_EQ(db, nullptr);
  ASSERT_EQ(take_error(), "ok");

  // Python reads the first row on its own. hex(t) shows the UTF-8 bytes and hex(g) the 16 guid
  // bytes exactly as bound.
  auto rows = python(R"(
c = sqlite3.connect(os.path.join(D, 'a.db'))
for r in c.execute('SELECT i, typeof(d), d, typeof(n), hex(t), hex(g) FROM "p$u$1" ORDER BY rowid LIMIT 1'):
    print(*r)
)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"-9223372036854775808", "real", "0.1", "null",
                                               "6974277320C3A9", "000102030405060708090A0B0C0D0EFF"}));
}

// create_new_db must not overwrite an existing path: the file keeps its content and db stays null.
TEST_F(Sqlite, OpeningRefusesExistingPathsAndMissingArguments) {
  sqlite3 *db = nullptr;
  std::string existing = path("existing");
  std::ofstream(existing) << "not a database";
  QK_sqlite__create_new_db(ctx, existing.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  // Domain 1 holds the wrapper's own errors, here 278 for an existing path and 2 for a null
  // argument. Domain 8 holds SQLite's result code and message.
  EXPECT_EQ(take_sqlite_error(), "1/278:" + existing);
  EXPECT_EQ(read_file(existing), "not a database");
  EXPECT_EQ(db, nullptr);

  QK_sqlite__create_new_db(ctx, nullptr, SQLITE_OPEN_READWRITE, &db);
  EXPECT_EQ(take_sqlite_error(), "1/2:pPathnameDb is null");
  QK_sqlite__open_with_key(ctx, existing.c_str(), nullptr, SQLITE_OPEN_READWRITE, nullptr);
  EXPECT_EQ(take_sqlite_error(), "1/2:ppDb is null");

  // A failed open: the handle SQLite hands back is closed (the sanitizer build sees a leak otherwise).
  std::string missing = path("missing.db");
  QK_sqlite__open_with_key(ctx, missing.c_str(), nullptr, SQLITE_OPEN_READWRITE, &db);
  // 14 is SQLITE_CANTOPEN: without SQLITE_OPEN_CREATE, a missing file cannot be opened.
  EXPECT_EQ(take_sqlite_error(), "8/14:Cannot open/create database '" + missing + "'.");
  EXPECT_EQ(db, nullptr);
  // Not a database at all.
  QK_sqlite__open_with_key(ctx, existing.c_str(), nullptr, SQLITE_OPEN_READWRITE, &db);
  // 26 is SQLITE_NOTADB. The failure surfaces inside open_with_key, not at some later statement,
  // and db stays null.
  EXPECT_EQ(take_sqlite_error(), "8/26:file is not a database");
  EXPECT_EQ(db, nullptr);
}

TEST_F(Sqlite, StatementErrorsCarryResultCodeAndMessage) {
  sqlite3 *db = nullptr;
  QK_sqlite__create_new_db(ctx, path("b.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  QK_sqlite__exec(ctx, db, "CREATE TABLE t (a INTEGER PRIMARY KEY)");
  QK_sqlite__exec(ctx, db, "INSERT INTO t VALUES (1), (2)");
  ASSERT_EQ(take_error(), "ok");
  int value = 7;
  // one_int needs exactly one row. No rows gives SQLITE_DONE (101) and two rows give SQLITE_ROW
  // (100); in both cases value keeps its 7.
  QK_sqlite__one_int(ctx, db, &value, "SELECT a FROM t WHERE a > %d", 5);
  EXPECT_EQ(take_sqlite_error(), "8/101:no more rows available");
  QK_sqlite__one_int(ctx, db, &value, "SELECT a FROM t");
  EXPECT_EQ(take_sqlite_error(), "8/100:another row available");
  EXPECT_EQ(value, 7);
  // one_bool turns any non-zero value into 1: 3 - 1 = 2 reads back as 1.
  QK_sqlite__one_bool(ctx, db, &value, "SELECT 3 - a FROM t WHERE a = 1");
  EXPECT_EQ(value, 1);
  QK_sqlite__one_bool(ctx, db, &value, "SELECT 0");
  EXPECT_EQ(value, 0);
  QK_int64 big = 0;
  // 5000000000 does not fit in 32 bits, so it needs one_int64.
  QK_sqlite__one_int64(ctx, db, &big, "SELECT %lld", 5000000000LL);
  EXPECT_EQ(big, 5000000000LL);
  EXPECT_EQ(take_error(), "ok");

  QK_sqlite__exec(ctx, db, "INSERT INTO t VALUES (1)");
  // exec appends the failing statement's text to SQLite's message, after a newline.
  EXPECT_EQ(take_sqlite_error(), "8/19:UNIQUE constraint failed: t.a\nINSERT INTO t VALUES (1)");
  sqlite3_stmt *st = nullptr;
  QK_sqlite__prepare_printf(ctx, db, &st, "SELECT nope FROM t");
  EXPECT_EQ(take_sqlite_error(), "8/1:no such column: nope");
  EXPECT_EQ(st, nullptr);
  QK_sqlite__prepare_printf(ctx, db, &st, "INSERT INTO t VALUES (?)");
  // A one-parameter statement has no parameter 2, so the bind fails with SQLITE_RANGE (25) and an
  // empty message.
  QK_sqlite__bind_int64(ctx, st, 2, 1);
  EXPECT_EQ(take_sqlite_error(), "8/25:");
  QK_sqlite__bind_int64(ctx, st, 1, 2);
  // Value 2 is already in the table, so the step fails the primary key. step_expect reports this
  // without the SQL text.
  QK_sqlite__step_expect(ctx, st, SQLITE_DONE);
  EXPECT_EQ(take_sqlite_error(), "8/19:UNIQUE constraint failed: t.a");

  // An open statement keeps the connection from closing; the pointer stays set.
  QK_sqlite__close(ctx, &db);
  EXPECT_EQ(take_sqlite_error(), "8/5:unable to close due to unfinalized statements or unfinished backups");
  EXPECT_NE(db, nullptr);
  // Once the statement is finalized, close succeeds. Closing again or with a null pointer sets no
  // error.
  QK_sqlite__finalize(ctx, &st);
  QK_sqlite__finalize(ctx, nullptr);
  QK_sqlite__close(ctx, &db);
  QK_sqlite__close(ctx, &db);
  QK_sqlite__close(ctx, nullptr);
  EXPECT_EQ(take_error(), "ok");
}

// Document values bound by type; blobs come as {"hex", "len"} objects.
TEST_F(Sqlite, BindVariantsAndHexObjects) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  QK_vhash *doc = nullptr;
  QK_sqlite__create_new_db(ctx, path("v.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  // "int" holds the string "5000000000", so it binds as text, not as an integer.
  QK_vhash__alloc__from_json(ctx, &doc,
                             "{\"null\":null,\"int\":\"5000000000\",\"double\":1.5,\"true\":true,\"false\":false,"
                             "\"text\":\"it's\",\"object\":{\"hex\":\"0A0b0c\",\"len\":2},\"array\":[1],"
                             "\"len0\":{\"hex\":\"0a\",\"len\":0},\"short\":{\"hex\":\"0a0b\",\"len\":5},"
                             "\"nolen\":{\"hex\":\"0a0b\"},\"empty\":{\"hex\":\"\"},\"odd\":{\"hex\":\"0a0\"},"
                             "\"nohex\":{\"len\":3},\"none\":{},\"badhex\":{\"hex\":\"0g\"}}");
  ASSERT_EQ(take_error(), "ok");
  // ?1 appears twice but is one parameter. typeof and quote show exactly how the variant was
  // bound.
  QK_sqlite__prepare_printf(ctx, db, &st, "SELECT typeof(?1) || ':' || quote(?1)");
  struct Case {
    const char *key, *result;
  } cases[] = {
      {"null", "null:NULL"},
      {"int", "text:'5000000000'"},
      {"double", "real:1.5"},
      {"true", "integer:1"},
      {"false", "integer:0"},
      {"text", "text:'it''s'"},
      {"object", "blob:X'0A0B'"},
      {"array", "48:cannot convert array to sqlite data type"},
      {"len0", "blob:X''"},
      {"short", "blob:X'0A0B'"},
      {"nolen", "blob:X'0A0B'"},
      {"empty", "blob:X''"},
      {"odd", "blob:X'0A'"},
      {"nohex", "47:A JavaScript object must contain a 'hex' member of type String in order to be bound as a sqlite blob value."},
      {"none", "47:A JavaScript object must contain a 'hex' member of type String in order to be bound as a sqlite blob value."},
      {"badhex", "error"},
  };
  // For hex objects, len cuts the decoded bytes: "0A0b0c" with len 2 binds X'0A0B', and len 0
  // binds an empty blob. A len past the data, or no len, binds every decoded byte, and an odd
  // digit count drops the trailing nibble.
  for (const Case &c : cases) {
    QK_variant *value = nullptr;
    QK_vhash__get__variant(ctx, doc, c.key, &value);
    // Reset and clear before each bind so the previous case's value and row cannot carry into this
    // one.
    QK_sqlite__reset(ctx, st);
    QK_sqlite__clear_bindings(ctx, st);
    ASSERT_EQ(take_error(), "ok");
    QK_sqlite__bind_variant(ctx, st, 1, value);
    std::string error = take_error();
    if (error != "ok") {
      // A case expecting "error" accepts any failure without checking its text.
      if (std::string(c.result) == "error") continue;
      EXPECT_EQ(error, c.result) << c.key;
      continue;
    }
    int row = 0;
    QK_sqlite__step_row(ctx, st, &row);
    ASSERT_EQ(row, 1);
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), c.result) << c.key;
  }
  QK_sqlite__bind_variant(ctx, st, 1, nullptr);
  EXPECT_EQ(take_error(), "2:pv is null");
  // A text binds with all its bytes, NUL characters included.
  QK_variant *text = nullptr;
  // The length of 4 is passed explicitly, so the embedded NULs are part of the text.
  QK_vhash__add__text(ctx, doc, "nul", "a\0b\0", 4);
  QK_vhash__get__variant(ctx, doc, "nul", &text);
  QK_sqlite__finalize(ctx, &st);
  QK_sqlite__prepare_printf(ctx, db, &st, "SELECT typeof(?1) || ':' || hex(?1)");
  QK_sqlite__bind_variant(ctx, st, 1, text);
  int row = 0;
  QK_sqlite__step_row(ctx, st, &row);
  ASSERT_EQ(take_error(), "ok");
  // 61006200 shows that all four bytes, NULs included, reached SQLite.
  EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), "text:61006200");
  QK_sqlite__finalize(ctx, &st);
  QK_vhash__free(ctx, doc);
  QK_sqlite__close(ctx, &db);
}

// column_guid accepts NULL, an empty blob or exactly 16 bytes, and fills the output with zeros for
// the first two. Any other length fails, with that length in the message.
TEST_F(Sqlite, GuidColumnsMustHoldSixteenBytesOrNone) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  QK_sqlite__create_new_db(ctx, path("g.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  QK_sqlite__prepare_printf(ctx, db, &st, "SELECT NULL, X'', zeroblob(16), X'0102030405060708', 'short', randomblob(17)");
  int row = 0;
  QK_sqlite__step_row(ctx, st, &row);
  ASSERT_EQ(take_error(), "ok");
  const char *expected[] = {"ok", "ok", "ok", "3:guid/int128/uuid blob must be 16 bytes: 8",
                            "3:guid/int128/uuid blob must be 16 bytes: 5", "3:guid/int128/uuid blob must be 16 bytes: 17"};
  for (int col = 0; col < 6; col++) {
    QK_uint8 guid[16];
    // The 0xAA fill shows whether column_guid wrote all 16 bytes.
    memset(guid, 0xAA, sizeof guid);
    QK_sqlite__column_guid(ctx, st, col, guid);
    EXPECT_EQ(take_error(), expected[col]) << col;
    // Zeros are checked only for the three accepted columns; after a refused length the buffer is
    // not examined.
    if (col < 3) {
      EXPECT_EQ(std::string((char *)guid, 16), std::string(16, '\0')) << col;
    }
  }
  QK_sqlite__finalize(ctx, &st);
  QK_sqlite__close(ctx, &db);
}

// Column names match regardless of case, and the table name is quoted so its embedded double quote
// works. Empty, null or missing names give 0 with no error.
TEST_F(Sqlite, TableHasColumnIgnoresCaseAndQuotesTheName) {
  sqlite3 *db = nullptr;
  QK_sqlite__create_new_db(ctx, path("c.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  // In SQL, "we""ird" names the table we"ird, with one embedded quote.
  QK_sqlite__exec(ctx, db, "CREATE TABLE \"we\"\"ird\" (Name, z_rid)");
  ASSERT_EQ(take_error(), "ok");
  struct Case {
    const char *table, *column;
    int has;
  } cases[] = {{"we\"ird", "NAME", 1}, {"we\"ird", "z_rid", 1}, {"we\"ird", "z_txid", 0}, {"missing", "Name", 0},
               {"we\"ird", "", 0},     {"", "Name", 0},         {nullptr, "Name", 0},      {"we\"ird", nullptr, 0}};
  for (const Case &c : cases) {
    int has = 7;
    QK_sqlite__table_has_column(ctx, db, c.table, c.column, &has);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_EQ(has, c.has) << (c.table ? c.table : "NULL") << "." << (c.column ? c.column : "NULL");
  }
  int has = 7;
  // Even with a null db, has is set to 0.
  QK_sqlite__table_has_column(ctx, nullptr, "t", "c", &has);
  EXPECT_EQ(has, 0);
  QK_sqlite__table_has_column(ctx, db, "t", "c", nullptr);
  EXPECT_EQ(take_error(), "ok");
  QK_sqlite__close(ctx, &db);
}

// A name is "t" followed by lowercase hex, two digits per random byte, filling the buffer less the
// "t" and the terminator and rounded down to even. For size 9, 9 - 2 = 7 rounds down to 6 digits;
// for size 102 it gives 100.
TEST_F(Sqlite, RandomNamesAreTAndLowercaseHex) {
  std::set<std::string> names;
  for (int i = 0; i < 20; i++) {
    char name[QK_SQLITE_RANDOM_NAME_SIZE];
    memset(name, 'X', sizeof name);
    QK_sqlite__random_name(name, sizeof name);
    EXPECT_TRUE(std::regex_match(name, std::regex("t[0-9a-f]{32}"))) << name;
    names.insert(name);
  }
  // 20 distinct names show that each call draws fresh random bytes.
  EXPECT_EQ(names.size(), 20u);
  char shortName[9];
  QK_sqlite__random_name(shortName, sizeof shortName);
  EXPECT_TRUE(std::regex_match(shortName, std::regex("t[0-9a-f]{6}"))) << shortName;
  char longName[102];
  QK_sqlite__random_name(longName, sizeof longName);
  EXPECT_TRUE(std::regex_match(longName, std::regex("t[0-9a-f]{100}"))) << longName;
}

// A kept statement comes back reset and unbound, sees the schema as it is now, and is never
// handed out twice at once; without a cache, or past its size, statements are finalized.
TEST_F(Sqlite, CachedStatementsAreReusedResetAndUnbound) {
  sqlite3 *db = nullptr, *other = nullptr;
  sqlite3_stmt *st = nullptr, *again = nullptr, *nested = nullptr;
  QK_sqlite_cache *cache = nullptr;
  QK_sqlite__create_new_db(ctx, path("k.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  QK_sqlite__exec(ctx, db, "CREATE TABLE t (a)");
  QK_sqlite__exec(ctx, db, "INSERT INTO t VALUES (1), (2)");
  QK_sqlite_cache__alloc(ctx, db, &cache);
  ASSERT_EQ(take_error(), "ok");

  // The text formatted from %s and "t" equals the nested request's text. Because st is still
  // checked out, the nested request must get a separate statement.
  QK_sqlite__prepare_cached(ctx, cache, db, &st, "SELECT a, ?1 FROM %s ORDER BY a", "t");
  QK_sqlite__bind_int64(ctx, st, 1, 7);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 1), 7);
  QK_sqlite__prepare_cached(ctx, cache, db, &nested, "SELECT a, ?1 FROM t ORDER BY a");
  EXPECT_NE(nested, st);
  QK_sqlite__release_cached(ctx, cache, &nested);
  // Release nulls the caller's pointer and hands the statement back to the cache.
  QK_sqlite__release_cached(ctx, cache, &st);
  EXPECT_EQ(st, nullptr);
  // Adding a column changes the schema, so SELECT * must now return three columns: a, b and ?1.
  QK_sqlite__exec(ctx, db, "ALTER TABLE t ADD COLUMN b DEFAULT 'b'");
  QK_sqlite__prepare_cached(ctx, cache, db, &again, "SELECT *, ?1 FROM t ORDER BY a");
  QK_sqlite__release_cached(ctx, cache, &again);
  // The reused statement comes back reset and with ?1 unbound, so its first row restarts at a = 1
  // and column 1 is NULL.
  QK_sqlite__prepare_cached(ctx, cache, db, &st, "SELECT a, ?1 FROM t ORDER BY a");
  ASSERT_EQ(take_error(), "ok");
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  EXPECT_EQ(sqlite3_column_type(st, 1), SQLITE_NULL);
  QK_sqlite__release_cached(ctx, cache, &st);
  QK_sqlite__prepare_cached(ctx, cache, db, &again, "SELECT *, ?1 FROM t ORDER BY a");
  ASSERT_EQ(sqlite3_step(again), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_count(again), 3);
  QK_sqlite__release_cached(ctx, cache, &again);

  // Many texts: those past the cache's size are prepared anew and finalized.
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 40; i++) {
      // Forty distinct texts, run twice, must each give the right value whether the statement was
      // kept or prepared anew.
      QK_sqlite__prepare_cached(ctx, cache, db, &st, "SELECT %d", i);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(st, 0), i);
      QK_sqlite__release_cached(ctx, cache, &st);
    }
  // A null cache, a null pointer and an already-null statement are each accepted without error.
  QK_sqlite__prepare_cached(ctx, nullptr, db, &st, "SELECT 1");
  QK_sqlite__release_cached(ctx, nullptr, &st);
  QK_sqlite__release_cached(ctx, cache, nullptr);
  QK_sqlite__release_cached(ctx, cache, &st);
  ASSERT_EQ(take_error(), "ok");

  QK_sqlite__create_new_db(ctx, path("other.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &other);
  // A cache belongs to one connection. Asking it for a statement on another connection is an
  // argument error, and st stays null.
  QK_sqlite__prepare_cached(ctx, cache, other, &st, "SELECT 1");
  EXPECT_EQ(take_sqlite_error().substr(0, 4), "1/2:");
  EXPECT_EQ(st, nullptr);
  // A failed prepare leaves st null and reports SQLite's own message.
  QK_sqlite__prepare_cached(ctx, cache, db, &st, "SELECT x FROM nowhere");
  EXPECT_EQ(take_sqlite_error(), "8/1:no such table: nowhere");
  EXPECT_EQ(st, nullptr);

  QK_sqlite_cache__free(ctx, cache);
  QK_sqlite_cache__free(ctx, nullptr);
  // Freeing the cache finalizes every statement it held, so the connection has none left and
  // closes cleanly.
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  QK_sqlite__close(ctx, &db);
  QK_sqlite__close(ctx, &other);
  EXPECT_EQ(take_error(), "ok");
}

// Another connection holds the file locked while the schema must be read: preparing and
// opening wait until it lets go.
TEST_F(Sqlite, PrepareAndOpenWaitForABusyDatabase) {
  sqlite3 *owner = nullptr, *reader = nullptr, *opened = nullptr;
  sqlite3_stmt *st = nullptr;
  std::string file = path("busy.db");
  QK_sqlite__create_new_db(ctx, file.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &owner);
  QK_sqlite__exec(ctx, owner, "CREATE TABLE t (a)");
  // reader is a second, plain SQLite connection on the same file.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  for (int round = 0; round < 2; round++) {
    // BEGIN EXCLUSIVE followed by the writes keeps the file locked by owner until the releaser
    // thread commits 250 ms later.
    for (const char *sql : {"BEGIN EXCLUSIVE", "CREATE TABLE IF NOT EXISTS t2 (b)", "INSERT INTO t2 VALUES (1)"})
      QK_sqlite__exec(ctx, owner, sql);
    ASSERT_EQ(take_error(), "ok");
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      sqlite3_exec(owner, "COMMIT", nullptr, nullptr, nullptr);
    });
    // Round 0 prepares on reader; round 1 opens a new connection through the wrapper. Both must
    // return without error, so each call has to wait out the 250 ms instead of failing as busy.
    if (round == 0) {
      QK_sqlite__prepare_printf(ctx, reader, &st, "SELECT count(*) FROM t2");
    } else {
      QK_sqlite__open_with_key(ctx, file.c_str(), nullptr, SQLITE_OPEN_READWRITE, &opened);
    }
    releaser.join();
    EXPECT_EQ(take_error(), "ok") << round;
  }
  // The waits produced a usable statement and a usable connection.
  EXPECT_NE(st, nullptr);
  EXPECT_NE(opened, nullptr);
  QK_sqlite__finalize(ctx, &st);
  QK_sqlite__close(ctx, &opened);
  QK_sqlite__close(ctx, &owner);
  sqlite3_close(reader);
}

// Pushed packages come from clients: anything that could run SQL of its own on the server
// is refused before a statement touches the file.
TEST_F(Sqlite, OpenRefusesFilesHoldingMoreThanPlainTablesAndIndexes) {
  auto made = python(R"(
base = 'CREATE TABLE "p$tx" (txid INTEGER NOT NULL, scheme VARCHAR NULL); CREATE TABLE log (x); '
files = {
  'plain': base + 'CREATE TABLE k (id TEXT PRIMARY KEY, v UNIQUE); CREATE UNIQUE INDEX "i x" ON k (v, id);'
           'CREATE INDEX /* c */ j ON k (lower(v)) WHERE v > 0; CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT)',
  'trigger': base + 'CREATE TRIGGER tr AFTER UPDATE ON "p$tx" BEGIN INSERT INTO log VALUES (1); END',
  'view': base + 'CREATE VIEW v AS SELECT * FROM log',
  'virtual': base + 'CREATE VIRTUAL TABLE f USING fts4(body)',
  'fk': base + 'CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid REFERENCES p (id) ON DELETE CASCADE)',
  'disguised': base + 'CREATE TRIGGER tr AFTER UPDATE ON "p$tx" BEGIN INSERT INTO log VALUES (1); END',
}
for name, sql in files.items():
    c = sqlite3.connect(os.path.join(D, name))
    c.executescript(sql)
    if name == 'disguised':
        c.execute('PRAGMA writable_schema=ON')
        c.execute("UPDATE sqlite_master SET type='table' WHERE type='trigger'")
        c.commit()
    c.close()
    print(name)
)");
  // The script prints one name per file written, so 6 means every file was made.
  ASSERT_EQ(made.size(), 6u);
  struct Case {
    const char *file, *error;
  } cases[] = {
      {"plain", "ok"},
      {"trigger", "1/400:Database '%s' refused: it may hold only tables and indexes, but holds the trigger \"tr\"."},
      {"view", "1/400:Database '%s' refused: it may hold only tables and indexes, but holds the view \"v\"."},
      {"virtual", "1/400:Database '%s' refused: it may hold only tables and indexes, but holds the virtual table \"f\"."},
      {"fk", "1/400:Database '%s' refused: table \"c\" has a foreign-key clause."},
      // A schema row whose type hides what its text creates: SQLite itself finds it corrupt.
      {"disguised", "8/11:malformed database schema (tr)"},
  };
  // "plain" holds a quoted unique index, a partial expression index, a comment inside the SQL and
  // an AUTOINCREMENT table, all of which open without error.
  for (const Case &c : cases) {
    std::string file = path(c.file), before = read_file(file);
    // Each %s in the expected text is replaced with the file's path.
    std::string expected = std::regex_replace(c.error, std::regex("%s"), file);
    sqlite3 *db = nullptr;
    // Each file is tried read-write and read-only; the outcome must be the same for both modes.
    for (int flags : {SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY}) {
      QK_sqlite__open_with_key(ctx, file.c_str(), nullptr, flags, &db);
      EXPECT_EQ(take_sqlite_error(), expected);
      // A handle comes back only when the open is accepted; otherwise db stays null.
      EXPECT_EQ(db != nullptr, expected == "ok") << c.file;
      QK_sqlite__close(ctx, &db);
    }
    // Comparing the bytes before and after shows that no open, refused or accepted, wrote to the
    // file.
    EXPECT_EQ(read_file(file), before) << c.file;
  }
}

}  // namespace

// Text that reaches a statement may have been made of foreign text: one text runs one
// statement, and no connection reaches another database file.
TEST_F(Sqlite, OneStatementATextAndNoOtherDatabaseFile) {
  sqlite3 *made = nullptr, *opened = nullptr;
  sqlite3_stmt *st = nullptr;
  // made comes from create_new_db and opened from open_with_key; both must enforce the same rules.
  QK_sqlite__create_new_db(ctx, path("made.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &made);
  QK_sqlite__exec(ctx, made, "CREATE TABLE t (a)");
  ASSERT_EQ(take_error(), "ok");
  QK_sqlite__open_with_key(ctx, path("made.db").c_str(), nullptr, SQLITE_OPEN_READWRITE, &opened);
  ASSERT_EQ(take_error(), "ok");
  for (sqlite3 *db : {made, opened}) {
    // Blanks, comments and the statement's own semicolon are no second statement.
    QK_sqlite__exec(ctx, db, "INSERT INTO t VALUES (1); -- one\n /* more */ ");
    EXPECT_EQ(take_error(), "ok");
    QK_sqlite__exec(ctx, db, "INSERT INTO t VALUES (2); CREATE TABLE u (b)");
    EXPECT_EQ(take_sqlite_error(),
              "8/1:More than one statement in one text:\nINSERT INTO t VALUES (2); CREATE TABLE u (b)");
    // prepare_printf checks the formatted text, so a second statement brought in through %s is
    // caught as well.
    QK_sqlite__prepare_printf(ctx, db, &st, "SELECT a FROM t; %s", "DELETE FROM t");
    EXPECT_EQ(take_sqlite_error(), "8/1:More than one statement in one text:\nSELECT a FROM t; DELETE FROM t");
    EXPECT_EQ(st, nullptr);
    std::string other = path("other.db");
    // ATTACH and VACUUM INTO would each reach a second file. Both must fail, and other.db must
    // never appear.
    for (const std::string &sql : {"ATTACH DATABASE '" + other + "' AS o", "VACUUM INTO '" + other + "'"}) {
      QK_sqlite__exec(ctx, db, sql.c_str());
      EXPECT_NE(take_error(), "ok") << sql;
      EXPECT_NE(access(other.c_str(), F_OK), 0) << sql;
    }
  }
  // Only the first inserts ran, and nothing else.
  int rows = 0, objects = 0;
  QK_sqlite__one_int(ctx, made, &rows, "SELECT count(*) FROM t");
  QK_sqlite__one_int(ctx, made, &objects, "SELECT count(*) FROM sqlite_master");
  EXPECT_EQ(take_error(), "ok");
  // 2 rows means one INSERT ran on each connection, and 1 schema object means table t alone.
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(objects, 1);
  QK_sqlite__close(ctx, &opened);
  QK_sqlite__close(ctx, &made);
}
