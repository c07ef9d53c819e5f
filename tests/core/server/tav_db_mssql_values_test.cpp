// Value conversion of the store: decimal and fraction texts, temp names, and the round trips
// SQL Server -> package -> SQL Server through the stand-in, plus the T-SQL derived from a
// schema definition.
#include <string.h>

#include "common/tav_parse_defin.h"
#include "qk/qk_malloc.h"
#include "qk/qk_idset.h"
#include "qk/qk_string.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_db_mssql_values.h"
#include "server/tav_handle_conflicts.h"
#include "store_fixture.h"

namespace {

// Fixture for the checks that need no server: each uses only the context, and take_error yields
// "ok" when no error is pending.
struct Values : ContextTest {};

// Each value is an integer scaled by 10^scale. 12345 at scale 2 puts two digits after the point,
// giving "123.45". 5 at scale 3 is zero-padded to "0.005". Scale 0 still ends in a point. The last
// case is the smallest 64-bit integer at scale 4, whose absolute value does not fit in a signed
// 64-bit integer.
TEST_F(Values, DecimalTextsFromScaledIntegers) {
  struct Case {
    QK_int64 value;
    int scale;
    const char *text;
  } cases[] = {{12345, 2, "123.45"},
               {5, 3, "0.005"},
               {-5, 3, "-0.005"},
               {12345, 0, "12345."},
               {0, 2, "0.00"},
               {-9223372036854775807LL - 1, 4, "-922337203685477.5808"}};
  for (const Case &c : cases) {
    // The INT64_MIN case is the longest text here: 21 characters plus the terminator, all of which
    // must fit in TAV_DECIMAL_SZ_SIZE.
    char buf[TAV_DECIMAL_SZ_SIZE];
    tav_db_mssql__format_decimal(ctx, c.value, c.scale, buf);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_STREQ(buf, c.text) << c.value << "/" << c.scale;
  }
}

// The digits after the point are read as seven digits in units of 100 ns. ".5" pads to 5000000 and
// ".123" to 1230000. Digits past the seventh are dropped, so "123456789" gives 1234567. No point,
// or nothing after it, gives 0. Only the part after the point matters, so "x" is enough in front.
TEST_F(Values, FractionsInUnitsOf100Nanoseconds) {
  struct Case {
    const char *text;
    QK_uint32 value;
  } cases[] = {{"12:00:00.5", 5000000},   {"2024-01-01 00:00:00.123", 1230000}, {"x.1234567", 1234567},
               {"x.0000001", 1},          {"12:00:00", 0},                      {"12:00:00.", 0},
               {"x.123456789", 1234567}};
  for (const Case &c : cases) EXPECT_EQ(tav_db_mssql__parse_fraction(c.text), c.value) << c.text;
}

// Two names made from the same kind and key still differ. Each is "kind_key_" followed by 52
// lowercase hex characters, 62 in all for these short inputs.
TEST_F(Values, TempNamesStayWithin63Characters) {
  char name[TAV_TEMP_NAME_SIZE], other[TAV_TEMP_NAME_SIZE];
  tav_db_mssql__make_temp_name(ctx, name, "live", "1234");
  tav_db_mssql__make_temp_name(ctx, other, "live", "1234");
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(std::string(name).substr(0, 10), "live_1234_");
  EXPECT_EQ(strlen(name), 62u);
  EXPECT_EQ(strspn(name + 10, "0123456789abcdef"), 52u);
  EXPECT_STRNE(name, other);
  // A long kind and key are cut at 30 characters and marked with "t".
  tav_db_mssql__make_temp_name(ctx, name, "baseline_included", "1234567890123456");
  // The cut kind and key give "baseline_included_123456789012" (30 characters), then "t", and the
  // whole name reaches 63 characters.
  EXPECT_EQ(std::string(name).substr(0, 31), "baseline_included_123456789012t");
  EXPECT_EQ(strlen(name), 63u);
}

#if defined(STANDIN_DRIVER) && defined(STANDIN_CLI)

StorePrivateOdbcIni s_odbc_ini;

// Server table with one column per SQL type the conversions handle, in the same order as kColumns
// and the package table p, so positional binds line up.
const char kTypesTable[] =
    "CREATE TABLE dbo.v (id int NOT NULL PRIMARY KEY, rid uniqueidentifier NULL, s nvarchar(20) NULL,"
    " d decimal(12,2) NULL, m money NULL, f float NULL, b bit NULL, dt date NULL, ts datetime NULL,"
    " sdt smalldatetime NULL, ts7 datetime2(7) NULL, tm time(7) NULL, vb varbinary(max) NULL)\n";
const char kColumns[] = "id, rid, s, d, m, f, b, dt, ts, sdt, ts7, tm, vb";

// Fixture with the "app" database holding dbo.v, plus an in-memory SQLite database used as the
// package; pkg is closed in TearDown before the base teardown.
struct ValuesOnServer : StoreTest {
  sqlite3 *pkg = nullptr;
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(cli("create-db " + dataDir + " app"), 0);
    run_script("app", kTypesTable);
    open("app");
    ASSERT_EQ(sqlite3_open(":memory:", &pkg), SQLITE_OK);
    // The columns of p have no declared types and so no affinity, so each value keeps the storage
    // class the conversion chose; package_rows checks this with typeof(d).
    QK_sqlite__exec(ctx, pkg, "CREATE TABLE p (id, rid, s, d, m, f, b, dt, ts, sdt, ts7, tm, vb)");
    ASSERT_EQ(take_error(), "ok");
  }
  void TearDown() override {
    sqlite3_close(pkg);
    StoreTest::TearDown();
  }
  // Every row of a SELECT on the server into the package table p.
  void copy_to_package(const std::string &select, QK_idset *rowIds = nullptr, int skip = 0) {
    sqlite3_stmt *ins = nullptr;
    // p has 13 columns, so the SELECT must yield 13 in p's order; its first column lands in p.id,
    // whatever it holds.
    QK_sqlite__prepare_printf(ctx, pkg, &ins, "INSERT INTO p VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    SQLHSTMT st = nullptr;
    QK_mssql__prepare(ctx, conn, &st, select.c_str());
    // Takes the statement by address and leaves it null, as the next line checks, so no free
    // follows here. rowIds and skip serve the row-id checks of RowIdSetsKeepEachRowOnce.
    tav_db_mssql__execute_into_package(ctx, &st, ins, rowIds, skip);
    EXPECT_EQ(st, nullptr);
    QK_sqlite__finalize(ctx, &ins);
  }
  // Every row of the package table into the server table, bound by the collection that a SELECT
  // of the columns describes.
  void insert_package_rows(const std::string &pkgTable, const std::string &table, const std::string &columns,
                           int count) {
    tav_col_collection *coll = nullptr;
    SQLHSTMT st = nullptr;
    // This SELECT is run only to describe its result: the collection gets the server's type for
    // each listed column, and those types drive how each package value is bound. The statement is
    // freed before st is reused for the INSERT.
    QK_mssql__prepare(ctx, conn, &st, ("SELECT " + columns + " FROM " + table).c_str());
    QK_mssql__execute(ctx, st);
    tav_db_mssql__describe_result(ctx, st, &coll);
    QK_mssql__free_stmt(ctx, st);
    ASSERT_EQ(take_error(), "ok");
    // The described column count must match count, since the placeholders and the bind loop are
    // both sized by it.
    ASSERT_EQ(coll->countCols, count);
    // Starts with "?" and adds ",?" for each further column, so count 3 gives "?,?,?".
    std::string marks = "?";
    for (int i = 1; i < count; i++) marks += ",?";
    QK_mssql__prepare(ctx, conn, &st, ("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")").c_str());
    sqlite3_stmt *rows = nullptr;
    QK_sqlite__prepare_printf(ctx, pkg, &rows, "SELECT * FROM %s ORDER BY id", pkgTable.c_str());
    int row = 0, needsData = 0;
    // step_row sets row to 0 once the rows run out. The comma expression steps first and then
    // tests row, and any pending error stops the loop before the next row.
    while (!QK_context__has_error(ctx) && (QK_sqlite__step_row(ctx, rows, &row), row)) {
      // Binds package columns from 0 to count parameters, using the described server types. The
      // needsData flag filled here goes to execute_bound for the same row.
      tav_db_mssql__bind_package_row(ctx, rows, 0, st, coll, 0, count, &needsData);
      tav_db_mssql__execute_bound(ctx, st, needsData);
    }
    EXPECT_EQ(take_error(), "ok");
    QK_sqlite__finalize(ctx, &rows);
    QK_mssql__free_stmt(ctx, st);
    // free_column_array takes the pointer by address and nulls it, as the next expectation checks.
    tav_db_mssql__free_column_array(ctx, &coll);
    EXPECT_EQ(coll, nullptr);
  }
  // Renders p as text, one line per row ordered by id, with columns joined by "|". quote() shows
  // the rid and vb blobs as X'..' hex, and typeof(d) adds d's storage class. A SQL NULL prints as
  // NULL.
  std::string package_rows() {
    std::string out;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(pkg,
                       "SELECT id, quote(rid), s, d, m, f, b, dt, ts, sdt, ts7, tm, quote(vb), typeof(d) FROM p "
                       "ORDER BY id",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        const unsigned char *t = sqlite3_column_text(st, i);
        out += std::string(t ? (const char *)t : "NULL") + (i + 1 < sqlite3_column_count(st) ? "|" : "\n");
      }
    }
    sqlite3_finalize(st);
    return out;
  }
};

TEST_F(ValuesOnServer, ResultRowsBecomeRowDocuments) {
  exec("INSERT INTO dbo.v (id, rid, s, d, m, f, b, dt, ts, sdt, ts7, tm, vb) VALUES (1,"
       " '00112233-4455-6677-8899-aabbccddeeff', NULL, 123.45, 7.5, 0.25, 1, '2024-02-29',"
       " '2024-02-29 10:11:12.123', '2024-02-29 10:11:00', '2024-02-29 10:11:12.1234567', '10:11:12.5', 0x)");
  // The SELECT puts rid first as z_rid and adds a constant z_txid. Both z_ columns are missing
  // from the expected document, while rid, selected again under its own name, appears.
  SQLHSTMT st = nullptr;
  QK_mssql__prepare(ctx, conn, &st,
                    "SELECT rid AS z_rid, id, s, d, m, f, b, dt, ts, sdt, ts7, tm, vb, rid, 5 AS z_txid FROM dbo.v");
  int row = 0;
  QK_mssql__execute(ctx, st);
  QK_mssql__fetch(ctx, st, &row);
  ASSERT_EQ(take_error(), "ok");
  QK_vhash *doc = nullptr;
  // row_to_vhash fills these 16 bytes with the row id in SQL Server's byte order. The text
  // 00112233-4455-6677-... comes back as 33221100 5544 7766 ...: the first three groups are
  // reversed and the rest stay as written.
  QK_uint8 rid[16] = {0};
  tav_db_mssql__row_to_vhash(ctx, st, &doc, rid);
  ASSERT_EQ(take_error(), "ok");
  QK_mssql__free_stmt(ctx, st);
  // In the expected JSON the decimals are scaled integers: d 123.45 at scale 2 is 12345, and money
  // 7.5 at four decimals is 75000. time(7) "10:11:12.5" is written with all seven fraction digits.
  // The empty varbinary is a member of length 0, unlike the NULL s, which is left out.
  QK_string *json = nullptr;
  QK_string__alloc(ctx, &json);
  QK_vhash__to_json(ctx, doc, json);
  // No member for the NULL text nor for internal columns; blobs and GUIDs as objects.
  EXPECT_EQ(std::string(QK_string__sz(json)),
            "{\"id\":1,\"d\":12345,\"m\":75000,\"f\":0.250000,\"b\":1,\"dt\":\"2024-02-29\","
            "\"ts\":\"2024-02-29 10:11:12.123\",\"sdt\":\"2024-02-29 10:11:00\","
            "\"ts7\":\"2024-02-29 10:11:12.1234567\",\"tm\":\"10:11:12.5000000\","
            "\"vb\":{\"len\":0,\"sha1\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"hex\":\"\"},"
            "\"rid\":{\"len\":16,\"sha1\":\"33b99127cc33b4ed9f26b11ab76e8e2d16bc097c\","
            "\"hex\":\"33221100554477668899aabbccddeeff\"}}");
  // 32 hex digits plus the terminator.
  char hex[33];
  EXPECT_STREQ(QK_hex__encode_16(rid, hex), "33221100554477668899aabbccddeeff");
  QK_string__free(ctx, json);
  QK_vhash__free(ctx, doc);
  EXPECT_EQ(take_error(), "ok");
}

TEST_F(ValuesOnServer, PackageRowsRoundTripThroughParameters) {
  // Package values as a client sends them, bound by the definition-free collection of the table.
  QK_sqlite__exec(ctx, pkg,
                  "INSERT INTO p VALUES (1, x'00112233445566778899aabbccddeeff', 'héllo', 12345, 75000, 0.25, 1,"
                  " '2024-02-29', '2024-02-29T10:11:12.5', '2024-02-29 10:11', '2024-02-29 10:11:12',"
                  " '10:11:12.0000001', x''),"
                  " (2, NULL, NULL, -5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
                  " (3, NULL, '', 0, 0, 0, 0, '', '', '', '', '', zeroblob(3000))");
  ASSERT_EQ(take_error(), "ok");
  // Row 1 sends the GUID as 16 bytes, dates in several spellings (a "T" separator, minutes only,
  // no fraction) and the decimals as scaled integers. Row 2 is mostly NULL. Row 3 holds empty
  // texts, zeros and a 3,000-byte zero blob.
  insert_package_rows("p", "dbo.v", kColumns, 13);

  // The package bytes 00112233... are stored as the GUID 33221100-5544-7766-..., the reverse of
  // the conversion seen in ResultRowsBecomeRowDocuments.
  EXPECT_EQ(int64("SELECT COUNT(*) FROM dbo.v WHERE rid = '33221100-5544-7766-8899-aabbccddeeff'"), 1)
      << "a package row id keeps SQL Server's byte order";
  EXPECT_EQ(int64("SELECT DATALENGTH(vb) FROM dbo.v WHERE id = 1"), 0) << "an empty blob is not NULL";
  EXPECT_EQ(int64("SELECT COUNT(*) FROM dbo.v WHERE id = 2 AND vb IS NULL AND dt IS NULL"), 1);

  // The rows come back into an emptied p, so the next expectation shows what the server kept.
  QK_sqlite__exec(ctx, pkg, "DELETE FROM p");
  copy_to_package(std::string("SELECT ") + kColumns + " FROM dbo.v");
  ASSERT_EQ(take_error(), "ok");
  // datetime keeps three fraction digits, so .5 shows as .500. smalldatetime fills the missing
  // seconds with :00, and datetime2(7) writes seven digits. Empty date and time texts come back
  // NULL, while the empty nvarchar stays empty. Float 0 reads as 0.0, and 3,000 zero bytes print
  // as 6,000 hex zeros. d is an integer in every row.
  EXPECT_EQ(package_rows(),
            "1|X'00112233445566778899AABBCCDDEEFF'|héllo|12345|75000|0.25|1|2024-02-29|2024-02-29 10:11:12.500|"
            "2024-02-29 10:11:00|2024-02-29 10:11:12.0000000|10:11:12.0000001|X''|integer\n"
            "2|NULL|NULL|-5|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|integer\n"
            "3|NULL||0|0|0.0|0|NULL|NULL|NULL|NULL|NULL|X'" +
                std::string(6000, '0') + "'|integer\n");
}

TEST_F(ValuesOnServer, WrongGuidLengthAndDateErrors) {
  QK_sqlite__exec(ctx, pkg, "INSERT INTO p (id, rid) VALUES (1, zeroblob(15))");
  tav_col_collection *coll = nullptr;
  // The collection is built by hand with only the SQL types set, so binding reaches the GUID
  // length check without describing a result; the 15-byte blob is refused with 400 before anything
  // executes.
  tav_db_mssql__alloc_column_array(ctx, 2, &coll);
  coll->pBindings[0].sqlType = SQL_BIGINT;
  coll->pBindings[1].sqlType = SQL_GUID;
  SQLHSTMT ins = nullptr;
  QK_mssql__prepare(ctx, conn, &ins, "INSERT INTO dbo.v (id, rid) VALUES (?, ?)");
  sqlite3_stmt *rows = nullptr;
  QK_sqlite__prepare_printf(ctx, pkg, &rows, "SELECT id, rid FROM p");
  int row = 0, needsData = 0;
  QK_sqlite__step_row(ctx, rows, &row);
  ASSERT_EQ(take_error(), "ok");
  tav_db_mssql__bind_package_row(ctx, rows, 0, ins, coll, 0, 2, &needsData);
  EXPECT_EQ(take_error(), "400:guid blob must be 16 bytes: 15");
  QK_sqlite__finalize(ctx, &rows);
  QK_mssql__free_stmt(ctx, ins);

  // An invalid date reaches SQL Server, whose SQLSTATE the push import turns into 400.
  QK_int64 state = -1;
  // February 30 is no date, so the server rejects the INSERT and the context holds its error.
  QK_mssql__exec(ctx, conn, "INSERT INTO dbo.v (id, dt) VALUES (9, '2024-02-30')");
  ASSERT_TRUE(QK_context__has_error(ctx));
  // Reads the pending error's SQLSTATE as a number (22007 or 22008 for this date) and leaves the
  // error pending, as the domain check below shows.
  tav_db_mssql__error_sqlstate(ctx, &state);
  EXPECT_TRUE(state == 22007 || state == 22008) << state << " " << message();
  EXPECT_EQ(QK_ERROR_DOMAIN([&] { QK_error e; QK_context__get_error(ctx, &e); return e; }()), QK_ERR_DOMAIN_MSSQL)
      << "the pending error stays";
  QK_context__reset_error(ctx);
  // The SQLSTATE "42S22" holds a letter, so state comes out 0.
  QK_mssql__exec(ctx, conn, "SELECT nope FROM dbo.v");
  tav_db_mssql__error_sqlstate(ctx, &state);
  EXPECT_EQ(state, 0) << "42S22 is not a number";
  QK_context__reset_error(ctx);
  // With the error reset, a null output pointer is refused with code 2.
  tav_db_mssql__error_sqlstate(ctx, nullptr);
  EXPECT_EQ(take_error(), "2:pNative is null");
  tav_db_mssql__free_column_array(ctx, &coll);
}

TEST_F(ValuesOnServer, RowIdSetsKeepEachRowOnce) {
  exec("INSERT INTO dbo.v (id, rid) VALUES (1, NEWID()), (2, NEWID()), (3, NEWID())");
  QK_idset *ids = nullptr;
  QK_idset__alloc(ctx, 0, &ids);
  // rid leads the SELECT, so it lands in p's first column and COUNT(DISTINCT id) below counts
  // distinct row ids.
  std::string select = std::string("SELECT rid, ") + "id, s, d, m, f, b, dt, ts, sdt, ts7, tm, vb FROM dbo.v";
  // First copy: rows 1 and 2 enter both p and the set.
  copy_to_package(select + " WHERE id <= 2", ids, 0);
  ASSERT_EQ(take_error(), "ok");
  copy_to_package(select, ids, 1);  // skips the two it already has
  ASSERT_EQ(take_error(), "ok");
  QK_uint32 count = 0;
  QK_idset__count(ctx, ids, &count);
  // Two rows from the first copy plus one new row make 3 set entries. p has 3 rows with 3 distinct
  // ids, so no row went in twice.
  EXPECT_EQ(count, 3u);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(pkg, "SELECT COUNT(*), COUNT(DISTINCT id) FROM p", -1, &st, nullptr);
  sqlite3_step(st);
  EXPECT_EQ(sqlite3_column_int(st, 0), 3);
  EXPECT_EQ(sqlite3_column_int(st, 1), 3);
  sqlite3_finalize(st);
  // Without the skip flag a known row id is an error.
  copy_to_package(select, ids, 0);
  // With skip 0, a row id already in the set fails with code 46. The error is reset before the set
  // is freed.
  EXPECT_EQ(code(), 46u);
  QK_context__reset_error(ctx);
  QK_idset__free(ctx, ids);
}

// Fixed, bounded and max widths of the single-byte and national character types plus text and
// ntext, in the column order of kTextColumns and the package tables q and r.
const char kTextsTable[] =
    "CREATE TABLE dbo.t (id int NOT NULL PRIMARY KEY, c char(6) NULL, v varchar(10) NULL, nc nchar(6) NULL,"
    " nv nvarchar(10) NULL, vm varchar(max) NULL, nvm nvarchar(max) NULL, tx text NULL, ntx ntext NULL)\n";
const char kTextColumns[] = "id, c, v, nc, nv, vm, nvm, tx, ntx";

// A text of n characters with a NUL every 100 and one at its end: long enough to be read in
// pieces when n passes 1,024.
std::string text_with_nuls(size_t n) {
  std::string s;
  // For n = 3000, NULs fall at 7, 107, ..., 2907 and at 2999; every other position cycles through
  // a..z.
  for (size_t i = 0; i < n; i++) s += i % 100 == 7 || i + 1 == n ? '\0' : (char)('a' + i % 26);
  return s;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "\0é\0" is 4 bytes but 3
// characters.
size_t characters(const std::string &utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// Every character type keeps the NUL characters of a value, inside it and at its end, from a
// package into SQL Server, back into a package and into row documents, where the server's and
// the package's documents of a row compare equal; char and nchar pad with blanks after them.
TEST_F(ValuesOnServer, TextsKeepTheirNulCharactersEveryWay) {
  // q holds the values sent to the server, and r has the same columns and starts empty so it can
  // receive them back.
  run_script("app", kTextsTable);
  QK_sqlite__exec(ctx, pkg, "CREATE TABLE q (id, c, v, nc, nv, vm, nvm, tx, ntx)");
  QK_sqlite__exec(ctx, pkg, "CREATE TABLE r AS SELECT * FROM q");
  ASSERT_EQ(take_error(), "ok");
  const std::string nul("\0", 1), anb("a\0b\0", 4), mixed("\0é\0", 4), long_text = text_with_nuls(3000);
  struct Row {
    int id;
    std::string value, bounded;  // the value of the max and text types, and of the others
  } rows[] = {{1, anb, anb}, {2, nul, nul}, {3, long_text, mixed}};
  // c, v, nc and nv hold at most 6 or 10 characters, so they get the short value; only the max and
  // text types get the 3,000-character text.
  sqlite3_stmt *ins = nullptr;
  QK_sqlite__prepare_printf(ctx, pkg, &ins, "INSERT INTO q VALUES (?,?,?,?,?,?,?,?,?)");
  for (const Row &row : rows) {
    sqlite3_reset(ins);
    sqlite3_bind_int(ins, 1, row.id);
    // Lengths are passed explicitly, so embedded and trailing NULs stay part of each text instead
    // of ending it.
    for (int i = 2; i <= 5; i++) sqlite3_bind_text(ins, i, row.bounded.data(), (int)row.bounded.size(), SQLITE_STATIC);
    for (int i = 6; i <= 9; i++) sqlite3_bind_text(ins, i, row.value.data(), (int)row.value.size(), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
  }
  QK_sqlite__finalize(ctx, &ins);
  insert_package_rows("q", "dbo.t", kTextColumns, 9);
  // DATALENGTH counts bytes. nvarchar and ntext take 2 per character, so 4 characters give 8, and
  // nchar(6) is 12 after padding. The expected row 3 shows varchar storing é in one byte (3).
  // LEN(nvm) counts all 3,000 characters, NULs included.
  EXPECT_EQ(server_rows("SELECT DATALENGTH(v), DATALENGTH(nv), DATALENGTH(nc), DATALENGTH(ntx), LEN(nvm) FROM dbo.t "
                        "ORDER BY id"),
            "4|8|12|8|4;1|2|12|2|1;3|6|12|6000|3000");

  sqlite3_stmt *back = nullptr, *sel = nullptr;
  SQLHSTMT st = nullptr;
  int row = 0;
  QK_sqlite__prepare_printf(ctx, pkg, &back, "INSERT INTO r VALUES (?,?,?,?,?,?,?,?,?)");
  QK_mssql__prepare(ctx, conn, &st, (std::string("SELECT ") + kTextColumns + " FROM dbo.t ORDER BY id").c_str());
  // No row-id set is passed, so every row is copied into r.
  tav_db_mssql__execute_into_package(ctx, &st, back, nullptr, 0);
  QK_sqlite__finalize(ctx, &back);
  ASSERT_EQ(take_error(), "ok");
  QK_sqlite__prepare_printf(ctx, pkg, &sel, "SELECT * FROM r ORDER BY id");
  for (const Row &expected : rows) {
    ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
    // After id, columns 1 to 8 are c, v, nc, nv, then vm, nvm, tx, ntx; the first four hold the
    // bounded value.
    for (int i = 1; i <= 8; i++) {
      std::string want = i <= 4 ? expected.bounded : expected.value;
      // c and nc are char(6) and nchar(6), which pad with blanks to six characters: "a\0b\0" gets
      // 2 blanks and "\0é\0" gets 3.
      if (i == 1 || i == 3) want.append(6 - characters(want), ' ');
      // The text is read with its byte count, since as a C string it would end at the first NUL.
      std::string got((const char *)sqlite3_column_text(sel, i), (size_t)sqlite3_column_bytes(sel, i));
      EXPECT_EQ(got, want) << "row " << expected.id << ", column " << sqlite3_column_name(sel, i);
    }
  }
  sqlite3_finalize(sel);

  // Row 1 as the conflict settling reads it from SQL Server and from a package.
  QK_mssql__prepare(ctx, conn, &st, (std::string("SELECT ") + kTextColumns + " FROM dbo.t WHERE id = 1").c_str());
  QK_mssql__execute(ctx, st);
  QK_mssql__fetch(ctx, st, &row);
  QK_vhash *server = nullptr, *package = nullptr;
  // A null buffer: no row id is wanted here.
  tav_db_mssql__row_to_vhash(ctx, st, &server, nullptr);
  QK_mssql__free_stmt(ctx, st);
  QK_sqlite__prepare_printf(ctx, pkg, &sel, "SELECT * FROM r WHERE id = 1");
  QK_sqlite__step_row(ctx, sel, &row);
  // The same row taken from r, converted by the package-side reader.
  tav_pkg__row_to_vhash(ctx, sel, &package);
  QK_sqlite__finalize(ctx, &sel);
  ASSERT_EQ(take_error(), "ok");
  QK_uint32 count = 0;
  QK_vhash__count(ctx, server, &count);
  // All 9 columns of row 1 are present, since none is NULL.
  EXPECT_EQ(count, 9u);
  // Each server member must equal the package member of the same name, NULs and blank padding
  // included.
  for (QK_uint32 i = 0; i < count; i++) {
    const char *name = nullptr;
    QK_variant *a = nullptr, *b = nullptr;
    int equal = 0;
    QK_vhash__get_nth_pair(ctx, server, i, &name, &a);
    QK_vhash__get__variant(ctx, package, name, &b);
    QK_variant__equal(ctx, a, b, &equal);
    EXPECT_TRUE(equal) << name;
  }
  QK_string *json = nullptr;
  QK_string__alloc(ctx, &json);
  QK_vhash__to_json(ctx, package, json);
  EXPECT_NE(std::string(QK_string__sz(json)).find("\"ntx\":\"a\\u0000b\\u0000\""), std::string::npos)
      << QK_string__sz(json);
  QK_string__free(ctx, json);
  QK_vhash__free(ctx, server);
  QK_vhash__free(ctx, package);
  EXPECT_EQ(take_error(), "ok");
}

// A parent with an identity column and a child that refers to it, as the schema fetch builds them.
struct DefinOnServer : StoreTest {
  // Definition built in SetUp and freed in TearDown.
  tav_defin *psk = nullptr;
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(cli("create-db " + dataDir + " app"), 0);
    open("app");
    tav_defin__alloc(ctx, 1, &psk);
    // Table "10" has one identity column. Table "20" has parent_id as a foreign key to 10/1, a
    // text column whose name holds a double quote, a decimal, a datetime and a blob. The fourth
    // argument of add_column is 1 for every column except "later".
    tav_defin__add_table(ctx, psk, "10", "parent", 1);
    tav_defin__add_column(ctx, psk, "10", "1", "id", 1, 0, 0);
    tav_defin__set_type_identity(ctx, psk, "10", "1", "pk_parent");
    tav_defin__add_table(ctx, psk, "20", "child", 1);
    tav_defin__add_column(ctx, psk, "20", "1", "parent_id", 1, 0, 0);
    tav_defin__set_type_simple(ctx, psk, "20", "1", "sint32");
    tav_defin__set_column_fk(ctx, psk, "20", "1", 1, "30", "fk", "10", "1", 0, "NO ACTION", "NO ACTION", 0);
    tav_defin__add_column(ctx, psk, "20", "2", "na\"me", 1, 0, 0);
    tav_defin__set_type_text(ctx, psk, "20", "2", "Latin1_General_CI_AS", nullptr, 0, 0, 1, 0, 0, 0, 0, 1, 40);
    tav_defin__set_host_defval(ctx, psk, "20", "2", "(N'x')");
    tav_defin__add_column(ctx, psk, "20", "3", "amount", 1, 0, 0);
    tav_defin__set_type_decimal(ctx, psk, "20", "3", 12, 2);
    tav_defin__add_column(ctx, psk, "20", "4", "at", 1, 0, 0);
    tav_defin__set_type_datetime(ctx, psk, "20", "4", 3, "datetime");
    tav_defin__add_column(ctx, psk, "20", "5", "later", 0, 0, 0);
    tav_defin__set_type_blob(ctx, psk, "20", "5", 0, 0);
    ASSERT_EQ(take_error(), "ok");
  }
  void TearDown() override {
    tav_defin__free(ctx, &psk);
    StoreTest::TearDown();
  }
};

TEST_F(DefinOnServer, TypesTempTablesAndMergeAssignments) {
  struct Case {
    const char *col;
    int withoutCollation, withDefault;
    const char *type;
  } cases[] = {{"1", 0, 0, "integer"},
               {"2", 0, 1, "nvarchar(40) COLLATE Latin1_General_CI_AS DEFAULT (N'x')"},
               {"2", 1, 0, "nvarchar(40)"},
               {"3", 0, 0, "decimal(12,2)"},
               {"4", 0, 0, "datetime"},
               {"5", 0, 0, "varbinary(max)"}};
  // withoutCollation drops the COLLATE clause, and withDefault appends the host default after it.
  for (const Case &c : cases) {
    char *type = nullptr;
    tav_db_mssql__tsql_type(ctx, psk, "20", c.col, c.withoutCollation, c.withDefault, &type);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_STREQ(type, c.type) << c.col;
    QK_free(ctx, type);
  }

  // All columns, identity references as key texts guarded by their CHECK.
  char name[TAV_TEMP_NAME_SIZE];
  tav_db_mssql__make_temp_name(ctx, name, "records", "20");
  QK_vhash *names = nullptr;
  // The temp table gets z_rid as its key plus columns from the definition. names receives the
  // columns created, which the list, merge and binding calls below all use.
  tav_db_mssql__create_temp_table(ctx, conn, psk, "20", name, "z_rid uniqueidentifier PRIMARY KEY", 1, nullptr, 0,
                                  &names);
  ASSERT_EQ(take_error(), "ok");
  QK_string *list = nullptr;
  // Each name is quoted with inner quotes doubled ("na""me"). The named column is left out, and
  // "later" is missing as well.
  tav_db_mssql__quoted_column_list(ctx, names, "parent_id", &list);
  EXPECT_STREQ(QK_string__sz(list), "\"na\"\"me\",\"amount\",\"at\"");
  QK_string__free(ctx, list);
  // Here the identity reference parent_id is a key text, and 'S:7' passes its CHECK.
  exec(std::string("INSERT INTO #") + name + " (z_rid, parent_id, \"na\"\"me\", later) VALUES (NEWID(), 'S:7', N'a', 0x01)");
  QK_mssql__exec__format_classified(ctx, conn, "INSERT INTO #%s (z_rid, parent_id) VALUES (NEWID(), '7')", name);
  EXPECT_EQ(code(), 81u) << "the key-text CHECK refuses a bare number: " << message();
  QK_context__reset_error(ctx);

  QK_string *set = nullptr;
  // The parent_id assignment turns the key text back into a number: SUBSTRING from position 3
  // drops the two-character prefix, so 'S:7' becomes bigint 7. Other columns copy straight from
  // z$$src, and the named amount column is left out.
  tav_db_mssql__merge_assignments(ctx, 1, psk, "20", names, "amount", &set);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_STREQ(QK_string__sz(set),
               "\"z$$dest\".\"parent_id\"=(CAST(SUBSTRING(\"z$$src\".\"parent_id\",3,25) AS bigint)),"
               "\"z$$dest\".\"na\"\"me\"=\"z$$src\".\"na\"\"me\",\"z$$dest\".\"at\"=\"z$$src\".\"at\"");
  QK_string__free(ctx, set);

  // Bindings from the definition.
  tav_col_collection *coll = nullptr;
  // Five bindings: index 0 is left for z_rid, and the four names fill indexes 1 to 4.
  tav_db_mssql__alloc_column_array(ctx, 5, &coll);
  tav_db_mssql__set_bindings_from_defin(ctx, coll, 1, names, psk, "20", 1);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_EQ(coll->pBindings[1].sqlType, SQL_VARCHAR);
  // The key text binds as VARCHAR of width 25, the same length the SUBSTRING above reads.
  EXPECT_EQ(coll->pBindings[1].columnSize, 25u);
  EXPECT_EQ(coll->pBindings[2].sqlType, SQL_WVARCHAR);
  EXPECT_EQ(coll->pBindings[2].columnSize, 40u);
  EXPECT_EQ(coll->pBindings[3].sqlType, SQL_DECIMAL);
  EXPECT_EQ(coll->pBindings[3].decimalDigits, 2);
  EXPECT_EQ(coll->pBindings[4].sqlType, SQL_TYPE_TIMESTAMP);
  // Starting at 2, the four names would need index 5, past the last binding, so the call fails
  // with code 2.
  tav_db_mssql__set_bindings_from_defin(ctx, coll, 2, names, psk, "20", 1);
  EXPECT_EQ(code(), 2u) << "more names than bindings";
  QK_context__reset_error(ctx);
  tav_db_mssql__free_column_array(ctx, &coll);
  QK_vhash__free(ctx, names);
}

#endif

}  // namespace
