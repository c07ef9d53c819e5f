/*
 * Tests the znativesqlite function table against a real database. The fixture opens a new database
 * file in a fresh temporary directory through the table's open_v2, and afterwards closes it and
 * deletes the directory. The tests check the table's fixed slot layout, its thin binding and
 * reading wrappers, its error strings, its row copying, and how it moves blobs to files and back.
 * A Python oracle writes the blob data and hashes it independently.
 */
#include "znativesqlite/znativesqlite.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "python_oracle.h"

namespace {

struct NativeSqlite : ::testing::Test {
  const znativesqlite_api *api = znativesqlite__get_api();
  sqlite3 *db = nullptr;
  std::string dir;
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the real directory. An ASSERT
  // failing here skips the test body.
  void SetUp() override {
    char tmpl[] = "/tmp/znativesqlite_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(api->open_v2((dir + "/db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
  }
  // The database is closed before its directory is removed. The path is single-quoted for the
  // shell.
  void TearDown() override {
    EXPECT_EQ(api->close(db), SQLITE_OK);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  // Runs the SQL with sqlite3_exec directly rather than through the table, so one text may hold
  // several statements; the table's prepare_v2 refuses that.
  void exec(const char *sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Uses EXPECT rather than ASSERT, so a failed prepare records the errmsg text and returns
  // nullptr while the test goes on.
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(api->prepare_v2(db, sql, &st), SQLITE_OK) << api->errmsg(db);
    return st;
  }
  std::string column_text(const char *sql) {
    sqlite3_stmt *st = prepare(sql);
    std::string r = api->step(st) == SQLITE_ROW ? (const char *)api->column_text(st, 0) : "<none>";
    api->finalize(st);
    return r;
  }
  static std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Callers index the table by slot: the order is part of the interface.
TEST_F(NativeSqlite, SlotsSitInTheirFixedOrder) {
  // Each entry is one pointer wide: on a 64-bit build the table is 29 * 8 = 232 bytes, and close
  // sits at byte 64.
  size_t slot = sizeof(void *);
  EXPECT_EQ(sizeof(znativesqlite_api), 29 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, bind_blob), 0 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, bind_zeroblob), 5 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, changes), 6 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, close), 8 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, column_text), 15 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, errstr), 18 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, open_v2), 21 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, step), 24 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, bind_row_values), 25 * slot);
  EXPECT_EQ(offsetof(znativesqlite_api, file_to_blob), 28 * slot);
  // The table is read as a plain pointer array to check that every one of the 29 slots is filled.
  const void *const *slots = reinterpret_cast<const void *const *>(api);
  for (int i = 0; i < 29; i++) EXPECT_NE(slots[i], nullptr) << i;
  // Every call returns the same table.
  EXPECT_EQ(api, znativesqlite__get_api());
}

TEST_F(NativeSqlite, ThinEntriesBindStepAndRead) {
  exec("CREATE TABLE t (a, b, c, d, e, f)");
  sqlite3_stmt *st = prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)");
  std::string text = "x'y";
  // The blob holds a zero byte, so its length is passed explicitly and checked as 3 below.
  const char blob[] = {1, 0, 2};
  EXPECT_EQ(api->bind_blob(st, 1, blob, 3), SQLITE_OK);
  EXPECT_EQ(api->bind_int(st, 2, -5), SQLITE_OK);
  // 5000000000 is outside the 32-bit range, so only bind_int64 can carry it.
  EXPECT_EQ(api->bind_int64(st, 3, 5000000000LL), SQLITE_OK);
  EXPECT_EQ(api->bind_null(st, 4), SQLITE_OK);
  EXPECT_EQ(api->bind_text(st, 5, text.c_str()), SQLITE_OK);
  EXPECT_EQ(api->bind_zeroblob(st, 6, 4), SQLITE_OK);
  text = "changed after binding";  // both copies were taken at bind time
  EXPECT_EQ(api->step(st), SQLITE_DONE);
  EXPECT_EQ(api->changes(db), 1);
  // The first row of a fresh table gets rowid 1.
  EXPECT_EQ(api->last_insert_rowid(db), 1);
  EXPECT_EQ(api->reset(st), SQLITE_OK);
  // After reset and clear_bindings every parameter is NULL, so the second step inserts an all-NULL
  // row, checked at rowid 2 below.
  EXPECT_EQ(api->clear_bindings(st), SQLITE_OK);
  EXPECT_EQ(api->step(st), SQLITE_DONE);
  EXPECT_EQ(api->finalize(st), SQLITE_OK);

  // hex() turns the 4-byte zeroblob into "00000000". The alias "zeros" is what column_name must
  // return.
  st = prepare("SELECT a, b, c, d, e, hex(f) AS zeros FROM t ORDER BY rowid");
  ASSERT_EQ(api->step(st), SQLITE_ROW);
  EXPECT_EQ(api->column_count(st), 6);
  EXPECT_EQ(api->column_bytes(st, 0), 3);
  EXPECT_EQ(std::string((const char *)api->column_blob(st, 0), 3), std::string(blob, 3));
  EXPECT_EQ(api->column_int(st, 1), -5);
  EXPECT_EQ(api->column_int64(st, 2), 5000000000LL);
  EXPECT_EQ(api->column_type(st, 3), SQLITE_NULL);
  EXPECT_STREQ((const char *)api->column_text(st, 4), "x'y");
  EXPECT_STREQ((const char *)api->column_text(st, 5), "00000000");
  EXPECT_STREQ(api->column_name(st, 5), "zeros");
  ASSERT_EQ(api->step(st), SQLITE_ROW);
  EXPECT_EQ(api->column_type(st, 0), SQLITE_NULL);
  EXPECT_EQ(api->step(st), SQLITE_DONE);
  api->finalize(st);

  // One statement a text: a second one is refused, blanks and comments after it are not.
  st = prepare("SELECT 1; -- done\n");
  EXPECT_EQ(api->step(st), SQLITE_ROW);
  api->finalize(st);
  st = nullptr;
  // A second statement after the first makes prepare_v2 fail and leave st null. The count of 2
  // below shows DROP TABLE never ran.
  EXPECT_EQ(api->prepare_v2(db, "SELECT 1; DROP TABLE t", &st), SQLITE_ERROR);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(column_text("SELECT count(*) FROM t"), "2");
  // Scratch databases attach none.
  EXPECT_EQ(api->prepare_v2(db, ("ATTACH '" + dir + "/other.db' AS o").c_str(), &st), SQLITE_OK);
  // ATTACH prepares but fails on step, and no file is created.
  EXPECT_EQ(api->step(st), SQLITE_ERROR);
  api->finalize(st);
  EXPECT_NE(access((dir + "/other.db").c_str(), F_OK), 0);
  st = nullptr;
  EXPECT_EQ(api->prepare_v2(db, "SELEC 1", &st), SQLITE_ERROR);
  EXPECT_STREQ(api->errmsg(db), "near \"SELEC\": syntax error");
}

TEST_F(NativeSqlite, ErrstrAndFailedOpen) {
  // 516 is the extended SQLite code for an abort caused by ROLLBACK, and it gets its own text.
  EXPECT_STREQ(api->errstr(516), "abort due to ROLLBACK");
  // 29 is past the primary result codes.
  EXPECT_STREQ(api->errstr(29), "unknown error");
  EXPECT_STREQ(api->errstr(SQLITE_CONSTRAINT), "constraint failed");
  sqlite3 *missing = nullptr;
  // The parent directory is missing and there is no CREATE flag. A handle is still returned and
  // must be closed.
  EXPECT_EQ(api->open_v2((dir + "/none/x.db").c_str(), &missing, SQLITE_OPEN_READWRITE), SQLITE_CANTOPEN);
  ASSERT_NE(missing, nullptr);
  EXPECT_STREQ(api->errmsg(missing), "unable to open database file");
  EXPECT_EQ(api->close(missing), SQLITE_OK);
}

TEST_F(NativeSqlite, BindRowValuesAndCopyRows) {
  // The source rows mix integer, text, blob, NULL and real values, so the copy must keep each
  // value's type.
  exec("CREATE TABLE src (a, b, c); INSERT INTO src VALUES (1, 'x', X'00'), (2, NULL, 2.5);"
       "CREATE TABLE dst (a, b, c); CREATE TABLE pair (p, q UNIQUE)");
  sqlite3_stmt *src = prepare("SELECT a, b, c FROM src ORDER BY a");
  sqlite3_stmt *dst = prepare("INSERT INTO dst VALUES (?, ?, ?)");
  int src_rc = -1, dst_rc = -1;
  // On success copy_rows returns SQLITE_DONE and leaves both out-codes at -1.
  EXPECT_EQ(api->copy_rows(src, dst, &src_rc, &dst_rc), SQLITE_DONE);
  EXPECT_EQ(src_rc, -1);
  EXPECT_EQ(dst_rc, -1);
  // quote() exposes the types: "1'x'X'00';2NULL2.5".
  EXPECT_EQ(column_text("SELECT group_concat(quote(a) || quote(b) || quote(c), ';') FROM dst"), "1'x'X'00';2NULL2.5");

  // No rows: done at once, both out-codes untouched.
  sqlite3_stmt *none = prepare("SELECT a, b, c FROM src WHERE 0");
  EXPECT_EQ(api->copy_rows(none, dst, &src_rc, &dst_rc), SQLITE_DONE);
  EXPECT_EQ(src_rc, -1);
  EXPECT_EQ(dst_rc, -1);

  // A failing insert stops the copy and reports through dst_rc.
  sqlite3_stmt *twice = prepare("SELECT 1, 7 UNION ALL SELECT 2, 7");
  sqlite3_stmt *pair = prepare("INSERT INTO pair VALUES (?, ?)");
  // The insert failure comes back both as the return value and in dst_rc. src_rc stays untouched.
  EXPECT_EQ(api->copy_rows(twice, pair, &src_rc, &dst_rc), SQLITE_CONSTRAINT);
  EXPECT_EQ(dst_rc, SQLITE_CONSTRAINT);
  EXPECT_EQ(src_rc, -1);

  // count -1 binds every column; first_col and param_offset shift both sides.
  sqlite3_stmt *row = prepare("SELECT 'a', 'b', 'c'");
  sqlite3_stmt *cat = prepare("SELECT ?1 || ?2 || ?3 || ?4");
  ASSERT_EQ(api->step(row), SQLITE_ROW);
  // A count of -1 binds all three row columns to parameters 1..3, and parameter 4 is bound
  // separately, giving "abc!".
  EXPECT_EQ(api->bind_row_values(row, 0, cat, 0, -1), SQLITE_OK);
  EXPECT_EQ(api->bind_text(cat, 4, "!"), SQLITE_OK);
  ASSERT_EQ(api->step(cat), SQLITE_ROW);
  EXPECT_STREQ((const char *)api->column_text(cat, 0), "abc!");
  api->reset(cat);
  // Columns 1..2 ('b','c') go to parameters 3..4. Reset keeps the old bindings, so parameters 1..2
  // are still 'a','b', giving "abbc".
  EXPECT_EQ(api->bind_row_values(row, 1, cat, 2, 2), SQLITE_OK);
  ASSERT_EQ(api->step(cat), SQLITE_ROW);
  EXPECT_STREQ((const char *)api->column_text(cat, 0), "abbc");
  api->reset(cat);
  // Offset 3 plus 2 columns would need parameter 5, but cat has only 4.
  EXPECT_EQ(api->bind_row_values(row, 0, cat, 3, 2), SQLITE_RANGE);
  for (sqlite3_stmt *st : {src, dst, none, twice, pair, row, cat}) api->finalize(st);
}

TEST_F(NativeSqlite, BlobsMoveToFilesAndBack) {
  exec("CREATE TABLE b (data)");
  // Python writes the blob (about 3.5 pieces) and later checks the file's SHA-1.
  auto rows = python_oracle_rows("import sqlite3, hashlib, random\n"
                                 "data = random.Random(5).randbytes(16384 * 3 + 777)\n"
                                 "c = sqlite3.connect('" + dir + "/db')\n"
                                 "c.execute('INSERT INTO b VALUES (?)', (data,)); c.commit()\n"
                                 "print(hashlib.sha1(data).hexdigest())\n");
  // One row with one field: the hex SHA-1 of the written blob.
  ASSERT_EQ(rows.size(), 1u);
  std::string out = dir + "/blob.bin";
  // Arguments are the target path, table, column and rowid.
  EXPECT_EQ(api->blob_to_file(db, out.c_str(), "b", "data", 1), SQLITE_OK);
  auto digest = python_oracle_rows("import hashlib\nprint(hashlib.sha1(open('" + out + "', 'rb').read()).hexdigest())\n");
  ASSERT_EQ(digest.size(), 1u);
  EXPECT_EQ(digest[0][0], rows[0][0]);

  // Never over an existing file; a missing row leaves no file behind.
  std::ofstream(dir + "/existing") << "keep";
  // An existing target returns 1 and keeps its content.
  EXPECT_EQ(api->blob_to_file(db, (dir + "/existing").c_str(), "b", "data", 1), 1);
  EXPECT_EQ(read_file(dir + "/existing"), "keep");
  // Rowid 99 does not exist, so the call fails and no file is left behind.
  EXPECT_EQ(api->blob_to_file(db, (dir + "/other").c_str(), "b", "data", 99), SQLITE_ERROR);
  EXPECT_NE(access((dir + "/other").c_str(), F_OK), 0);

  // Back into a zeroblob of the same size, and refused by one that is too small.
  exec("INSERT INTO b VALUES (zeroblob(16384 * 3 + 777)), (zeroblob(10))");
  // Row 2 is a zeroblob of exactly 16384 * 3 + 777 = 49929 bytes, the file's size.
  EXPECT_EQ(api->file_to_blob(db, out.c_str(), "b", "data", 2), SQLITE_OK);
  EXPECT_EQ(column_text("SELECT (SELECT data FROM b WHERE rowid = 1) = (SELECT data FROM b WHERE rowid = 2)"), "1");
  // Row 3 has only 10 bytes, too few for the file.
  EXPECT_EQ(api->file_to_blob(db, out.c_str(), "b", "data", 3), SQLITE_ERROR);
  // A missing source file returns 1.
  EXPECT_EQ(api->file_to_blob(db, (dir + "/missing").c_str(), "b", "data", 2), 1);
}

}  // namespace
