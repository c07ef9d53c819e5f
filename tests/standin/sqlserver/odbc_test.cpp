// The stand-in driver through the real unixODBC driver manager.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "odbc_client.h"

namespace {

class Standin : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so dir is filled before c's constructor reads
    // it. Moving this line below c would hand c a string that has not yet been constructed.
    std::string dir = make_data_dir();
    // gtest builds a new fixture object for every test, so each test below gets its own
    // OdbcConnection on its own data directory. The name "app" reappears as the database name in
    // the constraint messages checked later.
    OdbcConnection c{dir, "app"};

    // ASSERT_TRUE inside a helper returns only from ok(), not from the calling test. The failure
    // is still recorded, but the test carries on past a statement that did not run.
    void ok(const std::string& sql) { ASSERT_TRUE(runs(c, sql)); }
    // The check here is non-fatal, so the diagnostics are returned even when the statement
    // unexpectedly succeeded. Callers that index [0] rely on at least one record being present.
    std::vector<Diag> fails(const std::string& sql) {
        // The SQL text is streamed into the failure message, so a failing case names itself.
        EXPECT_EQ(c.exec(sql), SQL_ERROR) << sql;
        return c.last_diags();
    }
};

// Inserts one row holding every listed SQL Server type through bound parameters. It then checks,
// column by column, the ODBC type, column size and decimal digits that SQLDescribeCol reports, and
// the text each value reads back as. The tail reads a few columns again as raw C structs and
// bytes.
TEST_F(Standin, EveryTypeRoundTripsWithItsOdbcType) {
    ok("CREATE TABLE dbo.all_types (id int IDENTITY(1,1) PRIMARY KEY, b bit, ti tinyint, si smallint, i int, bi bigint,"
       " de decimal(18,4), nu numeric(9,2), mo money, sm smallmoney, f float, r real, d date, t time(7), dt datetime,"
       " dt2 datetime2(7), sdt smalldatetime, c char(5), vc varchar(20), nc nchar(3), nv nvarchar(max), bn binary(4),"
       " vb varbinary(max), g uniqueidentifier, sn sysname)");
    // One prepared statement carries all 24 parameters. The id column is left to IDENTITY, so the
    // single row gets id 1, as the first expectation says.
    SQLHSTMT st = c.stmt();
    std::u16string ins = to_utf16(
        "INSERT INTO dbo.all_types (b, ti, si, i, bi, de, nu, mo, sm, f, r, d, t, dt, dt2, sdt, c, vc, nc, nv, bn, vb, g, sn)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // Prepared through the wide API, so the text is passed as UTF-16 and measured by SQL_NTS.
    ASSERT_EQ(SQLPrepareW(st, (SQLWCHAR*)ins.c_str(), SQL_NTS), SQL_SUCCESS);
    // bit, tinyint and smallint values all travel as 32-bit SLONG, and the server narrows them to
    // the column type. Each is a range edge: 255 is tinyint's largest, -32768 smallint's smallest
    // and 2147483647 int's largest.
    SQLINTEGER bit = 1, ti = 255, si = -32768, i32 = 2147483647;
    // One above bigint's smallest value, bound as SBIGINT with no length pointer.
    SQLBIGINT bi = -9223372036854775807LL;
    // Exact numerics travel as UTF-16 text, so no binary rounding comes in between. de has five
    // fractional digits for a four-digit column and is expected back rounded to .5679. nu has
    // three for two and comes back as -1234567.13. mo is money's largest value and sm smallmoney's
    // smallest.
    std::u16string de = u"12345678901234.56789", nu = u"-1234567.125", mo = u"922337203685477.5807", sm = u"-214748.3648";
    // 1/3 checks that the full double survives, read back as 0.3333333333333333. 0.5 is exact in a
    // real.
    double f = 1.0 / 3, r = 0.5;
    // 29 February of a leap year, which must be neither refused nor shifted.
    SQL_DATE_STRUCT d{2024, 2, 29};
    // A hand-built 12-byte layout: three unsigned shorts, a pad short, then a 32-bit fraction in
    // nanoseconds at byte offset 8. 123456700 ns is 1234567 ticks of 100 ns, which time(7) keeps
    // and which is expected back as 23:59:58.1234567. The same offset is read again at the end of
    // the test.
    struct { SQLUSMALLINT h, m, s, pad; SQLUINTEGER frac; } t{23, 59, 58, 0, 123456700};
    // dt's .998 seconds goes into datetime, whose stored fractions are coarser, and is expected
    // back as .997. dt2 holds the smallest datetime2 tick, 100 ns in year 1. sdt's 31 seconds is
    // expected to round smalldatetime up to 10:21:00.
    SQL_TIMESTAMP_STRUCT dt{2024, 12, 31, 23, 59, 59, 998000000}, dt2{1, 1, 1, 0, 0, 0, 100}, sdt{2024, 6, 1, 10, 20, 31, 0};
    // ch is shorter than char(5) and comes back blank-padded. vc is UTF-8, so size() is its byte
    // count (7 for five characters), used below as both column size and length. g is lowercase
    // text expected back in capitals.
    std::string ch = "ab", vc = "Grüße", g = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // nv holds two characters outside the BMP, each a surrogate pair, so its size() counts UTF-16
    // units, not characters.
    std::u16string nc = u"x", nv = to_utf16("𝄞 nvarchar(max) 𝄞"), sn = u"sysname_value";
    // bn is two bytes for a binary(4) column and comes back zero-padded as 01020000. vb starts
    // with a zero byte to show the byte is kept.
    unsigned char bn[2] = {1, 2}, vb[3] = {0, 0xFF, 0x10};
    // Length and indicator slots, slot n - 1 for parameter n. ODBC reads bound parameter buffers
    // and lengths at SQLExecute, so every slot and value must stay alive until then.
    SQLLEN len[24];
    // Binds a UTF-16 string as input. The length is two bytes per code unit, the column size is
    // the unit count, and one slot serves as both buffer length and length indicator. Example:
    // u"x" gives column size 1 and length 2.
    auto wide = [&](int n, std::u16string& s, SQLSMALLINT type) {
        len[n - 1] = s.size() * 2;
        return SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_WCHAR, type, s.size(), 0, (SQLPOINTER)s.c_str(), len[n - 1], &len[n - 1]);
    };
    // Fixed-size C types pass a null length pointer, which ODBC takes as a non-NULL value of the C
    // type's own size.
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_BIT, 0, 0, &bit, 0, nullptr);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ti, 0, nullptr);
    SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &si, 0, nullptr);
    SQLBindParameter(st, 4, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i32, 0, nullptr);
    SQLBindParameter(st, 5, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &bi, 0, nullptr);
    // The four exact numerics all go as SQL_WVARCHAR text, converted by the server to each
    // column's precision and scale.
    wide(6, de, SQL_WVARCHAR);
    wide(7, nu, SQL_WVARCHAR);
    wide(8, mo, SQL_WVARCHAR);
    wide(9, sm, SQL_WVARCHAR);
    // Both float and real are sent as C doubles with SQL_FLOAT; the real column keeps 0.5 without
    // loss.
    SQLBindParameter(st, 10, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 0, 0, &f, 0, nullptr);
    SQLBindParameter(st, 11, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 0, 0, &r, 0, nullptr);
    SQLBindParameter(st, 12, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 0, 0, &d, 0, nullptr);
    // 12 is the byte size of the time struct above, used as both its buffer length and its data
    // length.
    len[12] = 12;
    // The type code, size 16 and 7 digits are the same ones the describe step below expects for
    // column t.
    SQLBindParameter(st, 13, SQL_PARAM_INPUT, SQL_C_BINARY, -154, 16, 7, &t, 12, &len[12]);
    // 16 is sizeof(SQL_TIMESTAMP_STRUCT): six 16-bit fields and a 32-bit fraction.
    len[13] = len[14] = len[15] = 16;
    // All three timestamps are offered as size 27 with 7 digits. The column type decides what is
    // kept, as the expectations show: 23/3 for datetime and 16/0 for smalldatetime.
    SQLBindParameter(st, 14, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &dt, 16, &len[13]);
    SQLBindParameter(st, 15, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &dt2, 16, &len[14]);
    SQLBindParameter(st, 16, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &sdt, 16, &len[15]);
    // Narrow text lengths are byte counts without a terminator.
    len[16] = ch.size();
    SQLBindParameter(st, 17, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, ch.size(), 0, ch.data(), len[16], &len[16]);
    len[17] = vc.size();
    SQLBindParameter(st, 18, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, vc.size(), 0, vc.data(), len[17], &len[17]);
    wide(19, nc, SQL_WCHAR);
    // nvarchar(max) is bound as SQL_WLONGVARCHAR, the type it is later described with.
    wide(20, nv, SQL_WLONGVARCHAR);
    // Column size and length are 2 although the column is binary(4). The zero padding comes from
    // the column, not the parameter.
    len[20] = 2;
    SQLBindParameter(st, 21, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 2, 0, bn, 2, &len[20]);
    len[21] = 3;
    SQLBindParameter(st, 22, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 3, 0, vb, 3, &len[21]);
    // The GUID goes as 36 characters of plain text, and the server converts it to
    // uniqueidentifier.
    len[22] = 36;
    SQLBindParameter(st, 23, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 36, 0, g.data(), 36, &len[22]);
    // sysname is sent as ordinary wide varchar and is described below as SQL_WVARCHAR of size 128.
    wide(24, sn, SQL_WVARCHAR);
    // On failure the first statement diagnostic is printed with the assertion.
    ASSERT_EQ(SQLExecute(st), SQL_SUCCESS) << OdbcConnection::diags(SQL_HANDLE_STMT, st)[0].message;

    // One row of expectations per column: the ODBC type, column size and decimal digits from
    // SQLDescribeCol, and the text get_text reads.
    struct Expect {
        const char* column;
        SQLSMALLINT type;
        SQLULEN size;
        SQLSMALLINT digits;
        const char* text;
    };
    // Sizes follow ODBC's definitions. Numbers report precision (10 for int, 19 for money, 53 for
    // float, 24 for real). Text and time report characters (23 for datetime, 27 for datetime2(7)),
    // and binary reports bytes. The max types report 1073741823 characters and 2147483647 bytes.
    // money and smallmoney are described as SQL_DECIMAL with four digits.
    const Expect cases[] = {
        {"id", SQL_INTEGER, 10, 0, "1"},
        {"b", SQL_BIT, 1, 0, "1"},
        {"ti", SQL_TINYINT, 3, 0, "255"},
        {"si", SQL_SMALLINT, 5, 0, "-32768"},
        {"i", SQL_INTEGER, 10, 0, "2147483647"},
        {"bi", SQL_BIGINT, 19, 0, "-9223372036854775807"},
        {"de", SQL_DECIMAL, 18, 4, "12345678901234.5679"},
        {"nu", SQL_NUMERIC, 9, 2, "-1234567.13"},
        {"mo", SQL_DECIMAL, 19, 4, "922337203685477.5807"},
        {"sm", SQL_DECIMAL, 10, 4, "-214748.3648"},
        {"f", SQL_FLOAT, 53, 0, "0.3333333333333333"},
        {"r", SQL_REAL, 24, 0, "0.5"},
        {"d", SQL_TYPE_DATE, 10, 0, "2024-02-29"},
        {"t", -154, 16, 7, "23:59:58.1234567"},
        {"dt", SQL_TYPE_TIMESTAMP, 23, 3, "2024-12-31 23:59:59.997"},
        {"dt2", SQL_TYPE_TIMESTAMP, 27, 7, "0001-01-01 00:00:00.0000001"},
        {"sdt", SQL_TYPE_TIMESTAMP, 16, 0, "2024-06-01 10:21:00"},
        {"c", SQL_CHAR, 5, 0, "ab   "},
        {"vc", SQL_VARCHAR, 20, 0, "Grüße"},
        {"nc", SQL_WCHAR, 3, 0, "x  "},
        {"nv", SQL_WLONGVARCHAR, 1073741823, 0, "𝄞 nvarchar(max) 𝄞"},
        {"bn", SQL_BINARY, 4, 0, "01020000"},
        {"vb", SQL_LONGVARBINARY, 2147483647, 0, "00FF10"},
        {"g", SQL_GUID, 36, 0, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"sn", SQL_WVARCHAR, 128, 0, "sysname_value"},
    };
    // An ASSERT in this loop ends the whole test at the first failing column, unlike the check
    // lambda of the next test.
    for (const Expect& e : cases) {
        // Failures inside the loop are labelled with the column name.
        SCOPED_TRACE(e.column);
        // A new statement for each column; closer is tied to q for this iteration only.
        SQLHSTMT q = c.stmt();
        CursorCloser closer{q};
        // Each column is selected alone, so it is always column 1 of its result.
        std::u16string sql = to_utf16(std::string("SELECT ") + e.column + " FROM dbo.all_types");
        ASSERT_EQ(SQLExecDirectW(q, (SQLWCHAR*)sql.c_str(), SQL_NTS), SQL_SUCCESS);
        char name[64];
        SQLSMALLINT namelen, type, digits, nullable;
        SQLULEN size;
        // The 64-byte name buffer holds every column name of this table.
        ASSERT_EQ(SQLDescribeCol(q, 1, (SQLCHAR*)name, sizeof name, &namelen, &type, &size, &digits, &nullable), SQL_SUCCESS);
        EXPECT_STREQ(name, e.column);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(size, e.size);
        EXPECT_EQ(digits, e.digits);
        ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
        // A value get_text does not return is compared as the text NULL, and none of these columns
        // is expected to be NULL.
        EXPECT_EQ(get_text(q, 1).value_or("NULL"), e.text);
    }

    // The struct and binary reads the store uses.
    SQLHSTMT q = c.stmt();
    // Narrow API and an unqualified table name. The columns come in the order g, dt, t, b, nv, and
    // the SQLGetData calls below read columns 1 to 4 in ascending order; nv is selected but not
    // read.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(q, (SQLCHAR*)"SELECT g, dt, t, b, nv FROM all_types", SQL_NTS)));
    ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
    unsigned char guid[16];
    SQLLEN ind;
    // The GUID is read as its 16 raw bytes and compared byte for byte with the table that follows.
    ASSERT_EQ(SQLGetData(q, 1, SQL_C_BINARY, guid, 16, &ind), SQL_SUCCESS);
    const unsigned char expected_guid[16] = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                                             0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
    EXPECT_EQ(0, std::memcmp(guid, expected_guid, 16));
    SQL_TIMESTAMP_STRUCT ts;
    // The datetime is read into the ODBC struct, whose fraction is in nanoseconds, so .997 seconds
    // is 997000000.
    ASSERT_EQ(SQLGetData(q, 2, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_SUCCESS);
    EXPECT_EQ(ts.fraction, 997000000u);
    unsigned char time_struct[12];
    // time(7) is read back in the same 12-byte layout it was written in, with the fraction at
    // offset 8 after four 16-bit fields.
    ASSERT_EQ(SQLGetData(q, 3, SQL_C_BINARY, time_struct, 12, &ind), SQL_SUCCESS);
    SQLUINTEGER frac;
    std::memcpy(&frac, time_struct + 8, 4);
    EXPECT_EQ(frac, 123456700u);
    // SQL_C_BIT fills a single byte, so only the low byte of this 4-byte variable is compared. The
    // preset 7 would remain if nothing were written.
    SQLINTEGER b4 = 7;
    ASSERT_EQ(SQLGetData(q, 4, SQL_C_BIT, &b4, 4, nullptr), SQL_SUCCESS);
    EXPECT_EQ(b4 & 0xFF, 1);
}

// Results of expressions, derived tables, CTEs and unions carry the type SQL
// Server gives them: CASE, COALESCE and UNION by data type precedence over the
// non-NULL branches, ISNULL its first argument's; the values come in that type.
TEST_F(Standin, ExpressionResultsAreDescribedWithTheirSqlServerType) {
    // gn and bi stay NULL in the one row, so every COALESCE and ISNULL over them takes its value
    // from the other branch.
    ok("CREATE TABLE dbo.typed (i int, bi bigint, nu numeric(9,2), vc varchar(20), nv nvarchar(10), c char(5),"
       " dt datetime, dt2 datetime2(7), g uniqueidentifier, gn uniqueidentifier, f float, ti tinyint)");
    // The row holds i = 7, nu = 1.5, f = 2.75 and ti = 3, with the GUID written in capitals.
    ok("INSERT INTO dbo.typed VALUES (7, NULL, 1.5, 'v', N'n', 'c', '2024-01-02 03:04:05.007',"
       " '2024-01-02 03:04:05.1234567', '6F9619FF-8B86-D011-B42D-00C04FC964FF', NULL, 2.75, 3)");
    // Every GUID case names this text, but check compares GUID results as bytes, so the text
    // itself is never read for them.
    const std::string guid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    // sql is a whole query; only the first column of its result is described and read.
    struct Expect {
        const char* sql;
        SQLSMALLINT type;
        SQLULEN size;
        SQLSMALLINT digits;
        std::string text;
    };
    // Worked precision rules. COALESCE(i, nu) is numeric(12,2): int counts as 10 integer digits
    // and nu adds scale 2. i + nu adds a digit for the carry, giving numeric(13,2). i * 2.5 is 10
    // + 2 + 1 = 13 digits with the literal's scale 1. vc + nv is nvarchar(20 + 10). CAST to
    // varchar without a length keeps 30 characters. ISNULL(bi, f) turns 2.75 into bigint 2. A NULL
    // branch never decides the type, and a lone NULL is int.
    const Expect cases[] = {
        {"SELECT COALESCE(gn, g) FROM typed", SQL_GUID, 36, 0, guid},
        {"SELECT COALESCE(d.x, d.y) FROM (SELECT gn AS x, g AS y FROM typed) AS d", SQL_GUID, 36, 0, guid},
        {"SELECT COALESCE(a.gn, b.g) FROM (SELECT * FROM typed) a FULL OUTER JOIN (SELECT typed.* FROM typed) AS b"
         " ON b.i = a.i",
         SQL_GUID, 36, 0, guid},
        {"WITH w (x, y) AS (SELECT gn, g FROM typed) SELECT COALESCE(x, y) FROM w", SQL_GUID, 36, 0, guid},
        {"SELECT ISNULL(i, bi) FROM typed", SQL_INTEGER, 10, 0, "7"},
        {"SELECT ISNULL(NULL, bi) FROM typed", SQL_BIGINT, 19, 0, "NULL"},
        {"SELECT COALESCE(bi, i) FROM typed", SQL_BIGINT, 19, 0, "7"},
        {"SELECT COALESCE(i, nu) FROM typed", SQL_NUMERIC, 12, 2, "7.00"},
        {"SELECT CASE WHEN i > 0 THEN vc ELSE nv END FROM typed", SQL_WVARCHAR, 20, 0, "v"},
        {"SELECT CASE WHEN i > 0 THEN NULL ELSE dt END FROM typed", SQL_TYPE_TIMESTAMP, 23, 3, "NULL"},
        {"SELECT i FROM typed UNION ALL SELECT bi FROM typed", SQL_BIGINT, 19, 0, "7"},
        {"SELECT i FROM typed UNION ALL SELECT nu FROM typed", SQL_NUMERIC, 12, 2, "7.00"},
        {"SELECT NULL UNION ALL SELECT dt2 FROM typed", SQL_TYPE_TIMESTAMP, 27, 7, "NULL"},
        {"SELECT c FROM typed WHERE i < 0 UNION SELECT vc FROM typed", SQL_VARCHAR, 20, 0, "v"},
        {"SELECT NULL", SQL_INTEGER, 10, 0, "NULL"},
        {"SELECT (SELECT TOP 1 g FROM typed)", SQL_GUID, 36, 0, guid},
        {"SELECT COALESCE((SELECT gn FROM typed), (SELECT TOP 1 g FROM typed ORDER BY i))", SQL_GUID, 36, 0, guid},
        {"SELECT x FROM (SELECT gn AS x FROM typed UNION ALL SELECT g FROM typed) AS u WHERE x IS NOT NULL", SQL_GUID,
         36, 0, guid},
        {"SELECT COALESCE(u.x, u.y) FROM (SELECT NULL AS x, g AS y FROM typed UNION ALL SELECT gn, NULL FROM typed) u"
         " WHERE u.y IS NOT NULL",
         SQL_GUID, 36, 0, guid},
        {"SELECT ISNULL(gn, N'6f9619ff-8b86-d011-b42d-00c04fc964ff') FROM typed", SQL_GUID, 36, 0, guid},
        {"SELECT CASE i WHEN 7 THEN g ELSE NULL END FROM typed", SQL_GUID, 36, 0, guid},
        {"WITH a AS (SELECT g FROM typed), b AS (SELECT a.g AS h FROM a) SELECT ISNULL(h, gn) FROM b, typed", SQL_GUID,
         36, 0, guid},
        {"SELECT MAX(o.x) FROM (SELECT d.x FROM (SELECT g AS x FROM typed) AS d) AS o", SQL_GUID, 36, 0, guid},
        {"SELECT ISNULL(bi, f) FROM typed", SQL_BIGINT, 19, 0, "2"},
        {"SELECT ISNULL(CAST(NULL AS varchar(4)), 'longer')", SQL_VARCHAR, 4, 0, "long"},
        {"SELECT CAST('thirty characters at the most, not more' AS varchar)", SQL_VARCHAR, 30, 0,
         "thirty characters at the most,"},
        {"SELECT i + nu FROM typed", SQL_NUMERIC, 13, 2, "8.50"},
        {"SELECT i * 2.5 FROM typed", SQL_NUMERIC, 13, 1, "17.5"},
        {"SELECT i + f FROM typed", SQL_FLOAT, 53, 0, "9.75"},
        {"SELECT ti + ti FROM typed", SQL_TINYINT, 3, 0, "6"},
        {"SELECT vc + nv FROM typed", SQL_WVARCHAR, 30, 0, "vn"},
    };
    // A case that fails stops only itself.
    auto check = [&](const Expect& e) {
        // A new statement per case; closer is tied to q until check returns.
        SQLHSTMT q = c.stmt();
        CursorCloser closer{q};
        // Requires SQL_SUCCESS exactly, not SQL_SUCCESS_WITH_INFO. On failure the first diagnostic
        // is printed.
        ASSERT_EQ(SQLExecDirect(q, (SQLCHAR*)e.sql, SQL_NTS), SQL_SUCCESS)
            << OdbcConnection::diags(SQL_HANDLE_STMT, q).at(0).message;
        char name[64];
        SQLSMALLINT type, digits;
        SQLULEN size;
        // Name length and nullability are not requested, so null pointers are passed for them.
        ASSERT_EQ(SQLDescribeCol(q, 1, (SQLCHAR*)name, sizeof name, nullptr, &type, &size, &digits, nullptr), SQL_SUCCESS);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(size, e.size);
        EXPECT_EQ(digits, e.digits);
        ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
        // GUID results are checked as bytes, every other type as text.
        if (e.type == SQL_GUID) {
            // The store reads identifiers as their 16 bytes.
            unsigned char bytes[17];
            SQLLEN ind = 0;
            ASSERT_EQ(SQLGetData(q, 1, SQL_C_BINARY, bytes, sizeof bytes, &ind), SQL_SUCCESS);
            const unsigned char expected[16] = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                                                0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
            ASSERT_EQ(ind, 16);
            EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
        } else {
            EXPECT_EQ(get_text(q, 1).value_or("NULL"), e.text);
        }
    };
    // Each case is labelled with its SQL; an ASSERT failing inside check returns only from check,
    // and the loop goes on.
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.sql);
        check(e);
    }
    // A value of another type is converted to the result's type, and fails where it does not convert.
    for (const char* sql : {"SELECT ISNULL(gn, 'not a guid') FROM typed", "SELECT COALESCE(gn, 'not a guid') FROM typed",
                            "SELECT CASE WHEN i > 0 THEN 'not a guid' ELSE g END FROM typed",
                            "SELECT 'not a guid' UNION ALL SELECT g FROM typed"}) {
        // Each statement mixes a text that is no GUID with a uniqueidentifier branch. The result
        // type is uniqueidentifier, so converting the text fails with native 8169.
        auto d = fails(sql);
        ASSERT_FALSE(d.empty()) << sql;
        EXPECT_EQ(d[0].native, 8169) << sql;
    }
}

// Reading a NULL with an indicator reports SQL_NULL_DATA. Reading it without one is an error with
// SQLSTATE 22002, and the cursor still ends after the single row.
TEST_F(Standin, NullsNeedAnIndicator) {
    ok("CREATE TABLE t (a int NULL, b nvarchar(10) NULL)");
    // One row in which both columns are NULL.
    ok("INSERT INTO t VALUES (NULL, NULL)");
    SQLHSTMT q = c.stmt();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(q, (SQLCHAR*)"SELECT a, b FROM t", SQL_NTS)));
    ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
    SQLINTEGER v = 5;
    // ind starts at 0, so SQL_NULL_DATA afterwards can only have been written by the driver.
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(q, 1, SQL_C_SLONG, &v, 4, &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, SQL_NULL_DATA);
    // No indicator pointer is given for a NULL value, so the call must fail rather than leave v
    // untouched.
    EXPECT_EQ(SQLGetData(q, 2, SQL_C_SLONG, &v, 4, nullptr), SQL_ERROR);
    EXPECT_EQ(OdbcConnection::diags(SQL_HANDLE_STMT, q).at(0).sqlstate, "22002");
    // The table has one row, so the next fetch finds none.
    EXPECT_EQ(SQLFetch(q), SQL_NO_DATA);
}

// Writes a 3000-character body and blobs of 0 bytes, 1 byte and 1 MiB. Non-empty blobs are
// streamed as data-at-execution, and both columns are read back in pieces and compared whole.
TEST_F(Standin, LongTextsAndBlobsCrossChunkBoundaries) {
    ok("CREATE TABLE docs (id int PRIMARY KEY, body nvarchar(max), data varbinary(max))");
    // 4-byte characters placed so that pieces of 2,046 and 7 bytes cut through them.
    std::string body;
    // The characters cycle through 4-byte, 1-byte and 2-byte UTF-8 forms, 1000 of each. That is
    // 7000 UTF-8 bytes and 4000 UTF-16 units (2 per emoji, 1 for the others).
    for (int i = 0; i < 3000; ++i) body += (i % 3 == 0) ? "😀" : (i % 3 == 1 ? "a" : "é");
    // Sizes 0, 1 and 1 << 20 = 1048576; the empty one takes a separate binding route below.
    for (size_t blob_size : {size_t{0}, size_t{1}, size_t{1} << 20}) {
        SCOPED_TRACE(blob_size);
        // The table is emptied so each size can insert id 1 again without a key clash.
        ok("DELETE FROM docs");
        std::string blob(blob_size, '\0');
        // Byte i is the low 8 bits of i * 31 + 7, so a misplaced or dropped chunk changes the
        // comparison at the end.
        for (size_t i = 0; i < blob_size; ++i) blob[i] = static_cast<char>(i * 31 + 7);
        SQLHSTMT st = c.stmt();
        ASSERT_EQ(SQLPrepare(st, (SQLCHAR*)"INSERT INTO docs (id, body, data) VALUES (1, ?, ?)", SQL_NTS), SQL_SUCCESS);
        std::u16string w = to_utf16(body);
        // wlen is the body's byte length, 8000. For a non-empty blob, blen is SQL_LEN_DATA_AT_EXEC
        // of its size, which tells the driver the bytes will come later through SQLPutData. The
        // empty blob has length 0, an empty value rather than NULL.
        SQLLEN wlen = w.size() * 2, blen = blob_size ? SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(blob_size)) : 0;
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 0, 0, (SQLPOINTER)w.c_str(), wlen, &wlen);
        // A static one-byte array gives the empty binding a non-null buffer; with length 0 nothing
        // in it is read.
        static char empty[1];
        // The address of token is what SQLParamData hands back to identify this parameter; its
        // content is not blob data.
        int token = 2;
        if (blob_size)
            SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, blob_size, 0, &token, 4, &blen);
        else
            SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 1, 0, empty, 0, &blen);
        // With a data-at-execution parameter, SQLExecute returns SQL_NEED_DATA instead of running
        // the insert.
        SQLRETURN rc = SQLExecute(st);
        if (blob_size) {
            ASSERT_EQ(rc, SQL_NEED_DATA);
            SQLPOINTER tok = nullptr;
            // SQLParamData names the parameter it wants by returning the pointer bound for it,
            // here &token.
            ASSERT_EQ(SQLParamData(st, &tok), SQL_NEED_DATA);
            EXPECT_EQ(tok, &token);
            // 300000-byte chunks: 1048576 bytes take three full chunks and one of 148576, four
            // SQLPutData calls; 1 byte takes one call.
            for (size_t off = 0; off < blob_size; off += 300000)
                ASSERT_EQ(SQLPutData(st, blob.data() + off, std::min<size_t>(300000, blob_size - off)), SQL_SUCCESS);
            // After the last chunk, SQLParamData runs the statement and returns the insert's own
            // result.
            rc = SQLParamData(st, &tok);
        }
        ASSERT_EQ(rc, SQL_SUCCESS);

        SQLHSTMT q = c.stmt();
        CursorCloser closer{q};
        ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(q, (SQLCHAR*)"SELECT body, data FROM docs", SQL_NTS)));
        ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
        // The body must come back byte-identical as UTF-8, surrogate pairs included.
        EXPECT_EQ(get_text(q, 1, 9).value(), body);
        std::string got;
        char buf[1000];
        SQLLEN ind;
        SQLRETURN r;
        // The blob comes back in 1000-byte pieces. ind reports the bytes left before each call, so
        // min(ind, 1000) is what lies in buf. 1048576 bytes give 1048 full pieces with
        // SQL_SUCCESS_WITH_INFO and SQLSTATE 01004, then 576 bytes with SQL_SUCCESS. The empty
        // blob gives SQL_SUCCESS with ind 0 at once.
        while ((r = SQLGetData(q, 2, SQL_C_BINARY, buf, sizeof buf, &ind)) != SQL_NO_DATA) {
            ASSERT_TRUE(SQL_SUCCEEDED(r));
            got.append(buf, std::min<SQLLEN>(ind, sizeof buf));
            if (r == SQL_SUCCESS_WITH_INFO) {
                EXPECT_EQ(OdbcConnection::diags(SQL_HANDLE_STMT, q).at(0).sqlstate, "01004");
            }
            // Stops after the final piece instead of calling again for SQL_NO_DATA.
            if (r == SQL_SUCCESS) break;
        }
        EXPECT_EQ(got, blob);
    }
}

// Calls demo$z$GetTxId with an OUTPUT parameter and expects successive calls to return 1 and then
// 2. It then shows that without OUTPUT in the call text, the bound variable keeps its value.
TEST_F(Standin, OutputParameterOfTheTxIdProcedure) {
    // The schema and two tables are created before any call; only demo$t$rules is read back
    // afterwards.
    ok("CREATE SCHEMA tavrin");
    ok("CREATE TABLE tavrin.[demo$t$tx] (txid bigint NOT NULL PRIMARY KEY, generation bigint NULL, rstamp uniqueidentifier NULL, rebaseid bigint NULL)");
    ok("CREATE TABLE tavrin.[demo$t$rules] (sit int NOT NULL, act int NULL, extra nvarchar(max) NULL, txid bigint NULL, i bigint NULL)");
    for (long long expected : {1LL, 2LL}) {
        SQLHSTMT st = c.stmt();
        // The procedure is named through its schema with a double-quoted name, and the parameter
        // is passed by name and marked OUTPUT.
        ASSERT_EQ(SQLPrepare(st, (SQLCHAR*)"EXEC tavrin.\"demo$z$GetTxId\" @txid = ? OUTPUT;", SQL_NTS), SQL_SUCCESS);
        SQLBIGINT txid = 0;
        // 8 is the byte size of the bigint buffer.
        SQLLEN ind = 8;
        // As an output parameter, txid and ind are written by the driver, not read from.
        SQLBindParameter(st, 1, SQL_PARAM_OUTPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &txid, 8, &ind);
        ASSERT_EQ(SQLExecute(st), SQL_SUCCESS);
        // ODBC makes output parameters available only after every result of the call has been
        // consumed, so this loop drains them all before txid is checked.
        while (SQLMoreResults(st) == SQL_SUCCESS) {
        }
        EXPECT_EQ(txid, expected);
    }
    // After the two calls, the rules table holds one row with sit 123 whose txid and i are both 2.
    EXPECT_EQ(c.query("SELECT txid, i FROM tavrin.[demo$t$rules] WHERE sit = 123"),
              (std::vector<std::vector<std::string>>{{"2", "2"}}));
    // Without OUTPUT the argument is passed by value and nothing comes back.
    SQLHSTMT st = c.stmt();
    // The same call without OUTPUT; the return of SQLPrepare is not checked here.
    SQLPrepare(st, (SQLCHAR*)"EXEC tavrin.\"demo$z$GetTxId\" @txid = ?;", SQL_NTS);
    // -5 is a marker that must survive the call unchanged.
    SQLBIGINT txid = -5;
    SQLLEN ind = 8;
    SQLBindParameter(st, 1, SQL_PARAM_OUTPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &txid, 8, &ind);
    // No results are drained here; the check is only that the bound variable keeps its marker.
    ASSERT_EQ(SQLExecute(st), SQL_SUCCESS);
    EXPECT_EQ(txid, -5);
}

// Each kind of constraint failure must come back with SQLSTATE 23000, SQL Server's native number
// and its exact message text, followed by 3621. The data must be left as it was.
TEST_F(Standin, ConstraintViolationsComeBackWithNativeNumbersAndTexts) {
    // The constraints are named so that the messages can name them.
    ok("CREATE TABLE dbo.parent (id int NOT NULL, code nvarchar(10) NOT NULL, CONSTRAINT PK_parent PRIMARY KEY (id),"
       " CONSTRAINT UQ_parent_code UNIQUE (code))");
    // pid may be NULL but must reference a parent; qty must be positive.
    ok("CREATE TABLE dbo.child (id int IDENTITY(1,1) PRIMARY KEY, pid int NULL CONSTRAINT FK_child_parent REFERENCES dbo.parent (id),"
       " qty int NOT NULL CONSTRAINT CK_child_qty CHECK (qty > 0), tag varchar(5) NULL)");
    // A unique index rather than a constraint, which SQL Server reports as 2601 instead of 2627.
    ok("CREATE UNIQUE INDEX IX_child_tag ON dbo.child (tag)");
    ok("INSERT INTO parent (id, code) VALUES (1, N'one')");
    // The referencing child row: it makes deleting parent 1 fail and gives tag 'x' something to
    // collide with.
    ok("INSERT INTO child (pid, qty, tag) VALUES (1, 5, 'x')");
    struct Case {
        const char* sql;
        int native;
        const char* message;
    };
    // 'ONE' collides with 'one' because text comparison ignores case, and the message repeats the
    // value as the failing statement wrote it. The NULL case reports 515 with the three-part name
    // app.dbo.parent.
    const Case cases[] = {
        {"INSERT INTO parent (id, code) VALUES (1, N'two')", 2627,
         "Violation of PRIMARY KEY constraint 'PK_parent'. Cannot insert duplicate key in object 'dbo.parent'. The duplicate key value is (1)."},
        {"INSERT INTO parent (id, code) VALUES (2, N'ONE')", 2627,
         "Violation of UNIQUE KEY constraint 'UQ_parent_code'. Cannot insert duplicate key in object 'dbo.parent'. The duplicate key value is (ONE)."},
        {"INSERT INTO child (pid, qty, tag) VALUES (1, 1, 'x')", 2601,
         "Cannot insert duplicate key row in object 'dbo.child' with unique index 'IX_child_tag'. The duplicate key value is (x)."},
        {"INSERT INTO child (pid, qty) VALUES (9, 1)", 547,
         "The INSERT statement conflicted with the FOREIGN KEY constraint \"FK_child_parent\". The conflict occurred in database \"app\", table \"dbo.parent\", column 'id'."},
        {"DELETE FROM parent WHERE id = 1", 547,
         "The DELETE statement conflicted with the REFERENCE constraint \"FK_child_parent\". The conflict occurred in database \"app\", table \"dbo.child\", column 'pid'."},
        {"UPDATE child SET qty = 0", 547,
         "The UPDATE statement conflicted with the CHECK constraint \"CK_child_qty\". The conflict occurred in database \"app\", table \"dbo.child\", column 'qty'."},
        {"INSERT INTO parent (id, code) VALUES (3, NULL)", 515,
         "Cannot insert the value NULL into column 'code', table 'app.dbo.parent'; column does not allow nulls. INSERT fails."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        auto d = fails(k.sql);
        // Exactly two diagnostics: the violation first, then 3621.
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].native, k.native);
        EXPECT_EQ(d[0].sqlstate, "23000");
        EXPECT_EQ(d[0].message, k.message);
        EXPECT_EQ(d[1].native, 3621);
        EXPECT_EQ(d[1].message, "The statement has been terminated.");
    }
    // Each failed statement changed nothing.
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM parent"), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(c.query("SELECT qty FROM child"), (std::vector<std::vector<std::string>>{{"5"}}));
}

// Unique and foreign keys are judged on the table as it stands after the whole statement. Updates
// that collide only mid-way pass, while real violations report their duplicate value.
TEST_F(Standin, KeysAreCheckedOnceAtTheEndOfTheStatement) {
    using Rows = std::vector<std::vector<std::string>>;
    // id, code and tag are each unique in a different way: primary key, named UNIQUE constraint
    // and unique index.
    ok("CREATE TABLE dbo.k (id int NOT NULL PRIMARY KEY, code varchar(5) NULL CONSTRAINT UQ_k_code UNIQUE, tag int NULL)");
    ok("CREATE UNIQUE INDEX IX_k_tag ON dbo.k (tag)");
    // kref points at k through kid and at itself through up.
    ok("CREATE TABLE dbo.kref (id int NOT NULL PRIMARY KEY, kid int NULL REFERENCES dbo.k (id),"
       " up int NULL CONSTRAINT FK_kref_up REFERENCES dbo.kref (id))");
    // Starting rows: (1, a, 10), (2, b, NULL), (3, NULL, 30).
    ok("INSERT INTO k (id, code, tag) VALUES (1, 'a', 10), (2, 'b', NULL), (3, NULL, 30)");
    // kref 1 references k 1; kref 2 and 3 reference k 2, and kref 3's up references kref 2.
    ok("INSERT INTO kref (id, kid, up) VALUES (1, 1, NULL), (2, 2, 1), (3, 2, 2)");
    // Keys that collide only in the middle of a statement: a swap and a shift.
    ok("UPDATE k SET id = 3 - id WHERE id < 3");
    // The codes of ids 1 and 2 trade back, so id 1 has a and id 2 has b again.
    ok("UPDATE k SET code = CASE code WHEN 'a' THEN 'b' WHEN 'b' THEN 'a' END WHERE id < 3");
    // Tags 10 and 30 trade places, and the NULL tag stays NULL because the CASE has no ELSE. This
    // gives (1, a, NULL), (2, b, 30), (3, NULL, 10).
    ok("UPDATE k SET tag = CASE WHEN tag = 10 THEN 30 WHEN tag = 30 THEN 10 END");
    EXPECT_EQ(c.query("SELECT id, code, tag FROM k ORDER BY id"), (Rows{{"1", "a", "NULL"}, {"2", "b", "30"}, {"3", "NULL", "10"}}));
    // A parent and its child row deleted by one statement; a key moved away
    // from its referencing rows is not.
    ok("DELETE FROM kref WHERE id >= 2");
    // kref 1 still refers to k 1, so moving k 1 to 11 fails with a REFERENCE message.
    auto d = fails("UPDATE k SET id = id + 10 WHERE id = 1");
    EXPECT_EQ(d.at(0).native, 547);
    EXPECT_NE(d.at(0).message.find("REFERENCE constraint"), std::string::npos) << d.at(0).message;
    struct Case {
        const char* sql;
        int native;
        const char* duplicate;
    };
    // Setting every id to 1 duplicates (1). Inserting ids 101 and 102 with NULL codes collides
    // with id 3's NULL, since a unique constraint treats NULLs as equal. A NULL tag duplicates id
    // 1's NULL tag in the unique index, hence 2601. UPPER changes only id 2's b to B and passes.
    // 'A' collides with id 1's a regardless of case. A null duplicate field marks a case that must
    // run.
    const Case cases[] = {
        {"UPDATE k SET id = 1", 2627, "(1)"},
        {"INSERT INTO k (id, code) SELECT id + 100, NULL FROM k WHERE id < 3", 2627, "(<NULL>)"},
        {"INSERT INTO k (id, code, tag) VALUES (7, 'x', NULL)", 2601, "(<NULL>)"},
        {"UPDATE k SET code = UPPER(code) WHERE id = 2", 0, nullptr},
        {"UPDATE k SET code = 'A' WHERE id = 2", 2627, "(A)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        if (!k.duplicate) {
            ok(k.sql);
            continue;
        }
        d = fails(k.sql);
        EXPECT_EQ(d.at(0).native, k.native);
        EXPECT_NE(d.at(0).message.find("The duplicate key value is " + std::string(k.duplicate)), std::string::npos)
            << d.at(0).message;
    }
    // The failed statements changed nothing.
    EXPECT_EQ(c.query("SELECT id, code, tag FROM k ORDER BY id"), (Rows{{"1", "a", "NULL"}, {"2", "B", "30"}, {"3", "NULL", "10"}}));
}

// A statement writing hundreds of rows is refused for the same row, with the same
// message, as one writing a few.
TEST_F(Standin, ManyRowsWrittenAreCheckedAsFewAre) {
    // The primary key and the unique code are named, so the expected messages can name them.
    ok("CREATE TABLE dbo.p (id int NOT NULL CONSTRAINT PK_p PRIMARY KEY, code varchar(5) NULL CONSTRAINT UQ_p_code UNIQUE)");
    ok("CREATE TABLE dbo.r (id int NOT NULL PRIMARY KEY, pid int NULL CONSTRAINT FK_r_p REFERENCES dbo.p (id))");
    // Rows 1 .. 300 with codes c<n>; `code` replaces the code of some rows.
    auto rows = [](int first, std::map<int, std::string> code) {
        std::string sql;
        for (int n = first; n < first + 300; ++n)
            sql += (n > first ? ", (" : "(") + std::to_string(n) + ", " +
                   (code.count(n) ? code[n] : "'c" + std::to_string(n) + "'") + ")";
        return sql;
    };
    ok("INSERT INTO p (id, code) VALUES " + rows(1, {}));
    // Each r row references the p row with its own id, so every p row 1 to 300 is referenced.
    ok("INSERT INTO r (id, pid) SELECT id, id FROM p");
    struct Case {
        std::string sql;
        int native;
        std::string message;
    };
    // Row 450 takes c7, already held by row 7. In the second case both zz and aa have twins, but
    // row 320 is written before 330, so zz is named. Two NULL codes collide with each other.
    // Moving id 299 to 1 duplicates 1. r row 123 pointing at 999 has no parent. In the last case,
    // id 77's NULL is allowed and id 78's -1 is the failure.
    const Case cases[] = {
        {"INSERT INTO p (id, code) VALUES " + rows(301, {{450, "'c7'"}}), 2627,
         "Violation of UNIQUE KEY constraint 'UQ_p_code'. Cannot insert duplicate key in object 'dbo.p'. The duplicate key value is (c7)."},
        // The first row written that has a twin is named, not the smallest value.
        {"INSERT INTO p (id, code) VALUES " + rows(301, {{320, "'zz'"}, {330, "'aa'"}, {340, "'aa'"}, {590, "'zz'"}}),
         2627,
         "Violation of UNIQUE KEY constraint 'UQ_p_code'. Cannot insert duplicate key in object 'dbo.p'. The duplicate key value is (zz)."},
        {"INSERT INTO p (id, code) VALUES " + rows(301, {{400, "NULL"}, {401, "NULL"}}), 2627,
         "Violation of UNIQUE KEY constraint 'UQ_p_code'. Cannot insert duplicate key in object 'dbo.p'. The duplicate key value is (<NULL>)."},
        {"UPDATE p SET id = CASE WHEN id = 299 THEN 1 ELSE id END", 2627,
         "Violation of PRIMARY KEY constraint 'PK_p'. Cannot insert duplicate key in object 'dbo.p'. The duplicate key value is (1)."},
        {"UPDATE r SET pid = CASE WHEN id = 123 THEN 999 ELSE pid END", 547,
         "The UPDATE statement conflicted with the FOREIGN KEY constraint \"FK_r_p\". The conflict occurred in database \"app\", table \"dbo.p\", column 'id'."},
        {"INSERT INTO r (id, pid) SELECT id + 1000, CASE WHEN id = 77 THEN NULL WHEN id = 78 THEN -1 ELSE id END FROM p", 547,
         "The INSERT statement conflicted with the FOREIGN KEY constraint \"FK_r_p\". The conflict occurred in database \"app\", table \"dbo.p\", column 'id'."},
    };
    for (const Case& k : cases) {
        // Only the first 60 characters label the trace, since the statements run to thousands.
        SCOPED_TRACE(k.sql.substr(0, 60));
        auto d = fails(k.sql);
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].native, k.native);
        EXPECT_EQ(d[0].message, k.message);
    }
    // C1 to C300 stay distinct, so upper-casing all of them passes.
    ok("UPDATE p SET code = UPPER(code)");
    // r rows 1001 to 1300 each reference their p id, except 77, which is NULL.
    ok("INSERT INTO r (id, pid) SELECT id + 1000, CASE WHEN id = 77 THEN NULL ELSE id END FROM p");
    // The join pairs r id n + 1000 with p id n: 300 rows, smallest code C1 in text order, and 299
    // non-NULL pid values.
    EXPECT_EQ(c.query("SELECT COUNT(*), MIN(code), COUNT(pid) FROM p JOIN r ON r.id = p.id + 1000"),
              (std::vector<std::vector<std::string>>{{"300", "C1", "299"}}));
}

// MERGE and UPDATE ... FROM write each clause's own columns, values of every
// kind unchanged, and DEFAULT VALUES rows; the statement changes all or nothing.
TEST_F(Standin, MergeClausesWriteTheirOwnColumnsWithValuesOfEveryKind) {
    using Rows = std::vector<std::vector<std::string>>;
    // IDENTITY numbers m from 1; n defaults to 7 and may not be NULL.
    ok("CREATE TABLE m (id int IDENTITY(1,1) NOT NULL PRIMARY KEY, name nvarchar(20) NULL, f float NULL, b varbinary(8) NULL,"
       " g uniqueidentifier NULL, d datetime2 NULL, n int NOT NULL DEFAULT 7)");
    ok("INSERT INTO m (name, n) VALUES (N'one', 1), (N'two', 2), (N'three', 3)");
    // In #s, ids 1 and 2 match m and ids 9 and 10 do not. Its row 1 carries non-ASCII text, a
    // fraction, binary, a GUID and a datetime2(7) value.
    ok("CREATE TABLE #s (id int, name nvarchar(20), f float, b varbinary(8), g uniqueidentifier, d datetime2)");
    ok("INSERT INTO #s VALUES (1, N'ÿne', 0.1, 0x00FF, '6F9619FF-8B86-D011-B42D-00C04FC964FF', '2024-02-29 23:59:59.1234567'),"
       " (2, NULL, NULL, NULL, NULL, NULL), (9, N'new', 1e300, 0x, NULL, NULL), (10, N'other', 2.5, NULL, NULL, NULL)");
    // id 1 matches with a name, so the first clause copies its five columns and leaves n at 1. id
    // 2 matches with a NULL name, so the second clause sets n to 12. m id 3 has no source row and
    // is deleted. Sources 9 and 10 are inserted with defaults only, getting identities 4 and 5 and
    // n 7.
    ok("MERGE INTO m USING #s s ON m.id = s.id"
       " WHEN MATCHED AND s.name IS NOT NULL THEN UPDATE SET name = s.name, f = s.f, b = s.b, g = s.g, d = s.d"
       " WHEN MATCHED THEN UPDATE SET n = m.n + 10"
       " WHEN NOT MATCHED BY SOURCE THEN DELETE"
       " WHEN NOT MATCHED THEN INSERT DEFAULT VALUES;");
    EXPECT_EQ(c.query("SELECT id, name, f, b, g, d, n FROM m ORDER BY id"),
              (Rows{{"1", "ÿne", "0.1", "00FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "2024-02-29 23:59:59.1234567", "1"},
                    {"2", "two", "NULL", "NULL", "NULL", "NULL", "12"},
                    {"4", "NULL", "NULL", "NULL", "NULL", "NULL", "7"},
                    {"5", "NULL", "NULL", "NULL", "NULL", "NULL", "7"}}));
    // s.id - 8 pairs source 9 with m 1 and source 10 with m 2. Row 1 gets 1e300 and the empty
    // binary 0x; row 2 gets 2.5 and a NULL binary.
    ok("UPDATE m SET f = s.f, b = s.b, name = s.name FROM m INNER JOIN #s s ON s.id - 8 = m.id");
    // The empty binary reads as an empty string with DATALENGTH 0, distinct from NULL.
    EXPECT_EQ(c.query("SELECT id, name, f, b, DATALENGTH(b) FROM m WHERE id < 3 ORDER BY id"),
              (Rows{{"1", "new", "1e+300", "", "0"}, {"2", "other", "2.5", "NULL", "NULL"}}));
    // A NULL into the NOT NULL column half way: nothing of the statement stays.
    auto d = fails("MERGE INTO m USING #s s ON m.id = s.id WHEN MATCHED THEN UPDATE SET n = CASE WHEN s.id = 2 THEN NULL ELSE 0 END"
                   " WHEN NOT MATCHED THEN INSERT (name, n) VALUES (s.name, 0);");
    // 515 is the NULL written into n for m 2.
    EXPECT_EQ(d.at(0).native, 515);
    // Still four rows summing to 1 + 12 + 7 + 7 = 27, so neither the update of m 1 nor the inserts
    // for sources 9 and 10 remained.
    EXPECT_EQ(c.query("SELECT COUNT(*), SUM(n) FROM m"), (Rows{{"4", "27"}}));
}

// Runs statements that must fail, with no tables created, and checks SQL Server's native number
// and SQLSTATE for each. It then checks the comparison operators the dialect accepts and refuses.
TEST_F(Standin, OtherErrorsAndTheEdgesOfTheDialect) {
    struct Case {
        const char* sql;
        int native;
        const char* sqlstate;
    };
    // A MATCHED or NOT MATCHED BY SOURCE clause cannot INSERT, so both MERGEs are syntax errors.
    // 300 exceeds tinyint's 255, and 70000 exceeds smallint's 32767. COMMIT with no open
    // transaction gives 3902.
    const Case cases[] = {
        {"MERGE INTO x USING y ON 1=1 WHEN MATCHED THEN INSERT (a) VALUES (1);", 102, "42000"},
        {"MERGE INTO x USING y ON 1=1 WHEN NOT MATCHED BY SOURCE THEN INSERT (a) VALUES (1);", 102, "42000"},
        {"SELECT 1 FROM", 102, "42000"},
        {"SELECT * FROM dbo.missing", 208, "42S02"},
        {"SELECT nosuch FROM sys.tables", 207, "42S22"},
        {"SELECT NOSUCHFUNC(1)", 195, "42000"},
        {"SELECT CAST('2024-13-01' AS date)", 242, "22008"},
        {"SELECT CAST('not a date' AS datetime)", 241, "22007"},
        // An integer too large for the type is named by its value, a text by the column size.
        {"SELECT CAST(300 AS tinyint)", 220, "22003"},
        {"DECLARE @i int = 70000; DECLARE @s smallint = @i", 220, "22003"},
        {"SELECT CAST(CAST(3000000000 AS bigint) AS int)", 8115, "22003"},
        {"SELECT CAST('300' AS tinyint)", 244, "22003"},
        {"SELECT CAST(N'3000000000' AS int)", 248, "22003"},
        {"SELECT CAST('99999999999999999999' AS bigint)", 8115, "22003"},
        {"COMMIT TRANSACTION", 3902, "25000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        auto d = fails(k.sql);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].native, k.native);
        EXPECT_EQ(d[0].sqlstate, k.sqlstate);
    }
    // GOTO is refused, with exactly this message.
    EXPECT_EQ(fails("DECLARE @x int; GOTO done")[0].message, "Incorrect syntax near 'GOTO'.");
    // Every comparison operator, written with and without spaces; a lone '!' or a stray
    // character is no operator.
    EXPECT_EQ(c.query("SELECT CASE WHEN 1<>2 AND 1!=2 AND 1<=1 AND 2>=1 AND 2!<1 AND 1!>2 AND 1 < 2 AND 2 > 1 "
                      "AND NOT (1!<2) AND NOT (2 !> 1) THEN 'yes' ELSE 'no' END"),
              (std::vector<std::vector<std::string>>{{"yes"}}));
    // A lone '!', the reversed '=!' and '^' all give 102 as a WHERE condition.
    for (const char* sql : {"SELECT 1 WHERE 1 ! 2", "SELECT 1 WHERE 1 =! 2", "SELECT 1 WHERE 1 ^ 2"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(fails(sql).at(0).native, 102);
    }
}

// What SQL Server compiles into an error however the rows are: an ON clause names only the
// tables joined so far (or those of an outer query), a MERGE ends with its semicolon, and a
// query hint is one SQL Server knows.
TEST_F(Standin, NamesOfLaterTablesUnterminatedMergesAndUnknownHintsAreRefused) {
    // A table named c lives in SQL only; it has nothing to do with the fixture's connection c.
    ok("CREATE TABLE a (id int NOT NULL PRIMARY KEY, v int NULL)");
    ok("CREATE TABLE b (id int NOT NULL PRIMARY KEY, v int NULL)");
    ok("CREATE TABLE c (id int NOT NULL PRIMARY KEY, v int NULL)");
    // A native of 0 marks a query expected to run, and a null message means only number and
    // SQLSTATE are checked. Inside a parenthesized join only b and c are in scope, so a.id fails
    // there. A subquery under EXISTS may reach the outer a. A MERGE followed by another statement
    // or under IF still needs its semicolon. OPTIMISE and a bare MAXDOP are no hints.
    struct Case {
        const char* sql;
        int native;  // 0: SQL Server runs it
        const char* message;
    } cases[] = {
        {"SELECT a.id FROM a JOIN b ON b.id = c.id JOIN c ON c.id = a.id", 4104,
         "The multi-part identifier \"c.id\" could not be bound."},
        {"SELECT x.id FROM a x LEFT JOIN b y ON y.id = z.v INNER JOIN c z ON z.id = x.id", 4104,
         "The multi-part identifier \"z.v\" could not be bound."},
        {"SELECT a.id FROM a JOIN (b JOIN c ON c.id = a.id) ON b.id = a.id", 4104,
         "The multi-part identifier \"a.id\" could not be bound."},
        {"UPDATE a SET v = 1 FROM a JOIN b ON b.id = dbo.c.id JOIN c ON c.id = a.id", 4104,
         "The multi-part identifier \"dbo.c.id\" could not be bound."},
        {"MERGE INTO a USING b JOIN c ON c.id = a.id ON a.id = b.id WHEN MATCHED THEN DELETE;", 4104, nullptr},
        {"SELECT a.id FROM a JOIN b ON b.id = a.id JOIN c ON c.id = b.id", 0, nullptr},
        {"SELECT a.id FROM a JOIN (b JOIN c ON c.id = b.id) ON b.id = a.id", 0, nullptr},
        {"SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM b JOIN c ON c.id = b.id AND c.v = a.v)", 0, nullptr},
        {"MERGE INTO a USING b ON a.id = b.id WHEN MATCHED THEN DELETE", 10713,
         "A MERGE statement must be terminated by a semi-colon (;)."},
        {"MERGE INTO a USING b ON a.id = b.id WHEN MATCHED THEN DELETE OPTION (FORCE ORDER) SELECT 1", 10713, nullptr},
        {"IF 1 = 1 MERGE INTO a USING b ON a.id = b.id WHEN MATCHED THEN DELETE", 10713, nullptr},
        {"MERGE INTO a USING b ON a.id = b.id WHEN MATCHED THEN DELETE OPTION (FORCE ORDER);", 0, nullptr},
        {"SELECT id FROM a OPTION (NO_SUCH_HINT)", 102, "Incorrect syntax near 'NO_SUCH_HINT'."},
        {"SELECT id FROM a OPTION (FORCE ORDER, OPTIMISE FOR UNKNOWN)", 102, nullptr},
        {"SELECT id FROM a OPTION (MAXDOP)", 102, nullptr},
        {"SELECT id FROM a WHERE id = 1 OPTION (OPTIMIZE FOR UNKNOWN, FORCE ORDER, MAXDOP 1, RECOMPILE, HASH JOIN,"
         " OPTIMIZE FOR (@p UNKNOWN), USE HINT ('DISABLE_OPTIMIZED_NESTED_LOOP'), MAX_GRANT_PERCENT = 5)",
         0, nullptr},
    };
    // Each case is labelled with its SQL text.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        if (k.native == 0) {
            // EXPECT rather than ASSERT, so a case that fails here does not stop the rest.
            EXPECT_TRUE(runs(c, k.sql));
            continue;
        }
        auto d = fails(k.sql);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].native, k.native);
        // Every compile error here carries SQLSTATE 42000.
        EXPECT_EQ(d[0].sqlstate, "42000");
        if (k.message != nullptr) {
            EXPECT_EQ(d[0].message, k.message);
        }
    }
}

// Decimals are exact to 38 digits, smalldatetime rounds as datetime's ticks make it, texts
// become the bytes their type holds them in and back, and CHAR and REPLICATE are SQL Server's.
TEST_F(Standin, ValuesConvertAsSqlServerConvertsThem) {
    using Rows = std::vector<std::vector<std::string>>;
    // Each expression is selected alone and expected as a one-row, one-column result. 29.999
    // seconds rounds smalldatetime up a minute, and 29.998 does not. A datetime of 23:59:29.999 is
    // first held as 23:59:30.000 and then rounds into the next day. N'aé€' is two bytes per
    // character, the varchar one byte each. A non-max REPLICATE stops at 8000 bytes, 4000 nvarchar
    // characters.
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"CAST(12345678901234.5678 AS decimal(18,4))", "12345678901234.5678"},
        {"CAST(99999999999999.9999 AS decimal(18,4))", "99999999999999.9999"},
        {"CAST(922337203685477.5807 AS money)", "922337203685477.5807"},
        {"CAST(-922337203685477.5808 AS money)", "-922337203685477.5808"},
        {"CAST(12345678901234567890123456789012345678 AS decimal(38,0))", "12345678901234567890123456789012345678"},
        {"CAST(0.12345678901234567890123456789012345678 AS decimal(38,38))", "0.12345678901234567890123456789012345678"},
        {"CAST(12345678901234.5678 AS varchar(30))", "12345678901234.5678"},
        {"CAST(-.50 AS varchar(10)) + CAST(007. AS varchar(10))", "-0.507"},
        {"-12345678901234.5678", "-12345678901234.5678"},
        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
        {"CAST('2007-05-08 12:35:29.998' AS smalldatetime)", "2007-05-08 12:35:00"},
        {"CAST('2007-05-08 12:35:29.999' AS smalldatetime)", "2007-05-08 12:36:00"},
        {"CAST(CAST('2007-05-08 23:59:29.999' AS datetime) AS smalldatetime)", "2007-05-09 00:00:00"},
        {"CAST(N'a\u00e9\u20ac' AS varbinary(10))", "6100E900AC20"},
        {"CAST('a\u00e9\u20ac' AS varbinary(10))", "61E980"},
        {"CAST(CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier) AS binary(16))",
         "FF19966F868B11D0B42D00C04FC964FF"},
        {"CAST(0x6100E900AC20 AS nvarchar(10))", "a\u00e9\u20ac"},
        {"CAST(0x61E980 AS varchar(10))", "a\u00e9\u20ac"},
        {"CAST(CAST(N'\U0001D11E' AS varbinary(max)) AS nvarchar(max))", "\U0001D11E"},
        {"CHAR(65) + CHAR(233) + CHAR(128)", "A\u00e9\u20ac"},
        {"CHAR(256)", "NULL"},
        {"CHAR(-1)", "NULL"},
        {"REPLICATE('ab', 3)", "ababab"},
        {"REPLICATE(N'\u00e9', 2)", "\u00e9\u00e9"},
        {"REPLICATE('x', 0)", ""},
        {"REPLICATE('x', -1)", "NULL"},
        {"LEN(REPLICATE('abc', 5000))", "8000"},
        {"LEN(REPLICATE(N'abc', 5000))", "4000"},
        {"LEN(REPLICATE(CAST('abc' AS varchar(max)), 5000))", "15000"},
    };
    // Each case is labelled with its expression.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expression);
        EXPECT_EQ(c.query(std::string("SELECT ") + k.expression), (Rows{{k.value}}));
    }
    // Literals written to columns keep every digit; what does not fit fails.
    ok("CREATE TABLE dbo.amounts (d decimal(18,4), m money, i int, t varchar(30))");
    // 1.5 into int keeps 1, and 0.10 into varchar keeps the literal's two digits as written.
    ok("INSERT INTO dbo.amounts (d, m, i, t) VALUES (12345678901234.5678, 922337203685477.5807, 1.5, 0.10)");
    // The WHERE compares against the same value cast to the column's type; the update must find
    // the row for the next check to hold.
    ok("UPDATE dbo.amounts SET d = 99999999999999.9999 WHERE d = CAST(12345678901234.5678 AS decimal(18,4))");
    EXPECT_EQ(c.query("SELECT d, m, i, t FROM dbo.amounts"),
              (Rows{{"99999999999999.9999", "922337203685477.5807", "1", "0.10"}}));
    // money's largest value ends in .5807, decimal(18,4) allows 14 integer digits against the
    // literal's 15, and smallmoney's largest is 214748.3647. All three fail with 8115.
    for (const char* sql : {"INSERT INTO dbo.amounts (m) VALUES (922337203685477.5808)",
                            "INSERT INTO dbo.amounts (d) VALUES (100000000000000.0000)",
                            "SELECT CAST(214748.3648 AS smallmoney)"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(fails(sql).at(0).native, 8115);
    }
}

// A negative or NULL TOP, in SELECT, DELETE or UPDATE and from a literal, a variable or a
// parameter, fails with 1014 and SQL Server's message. TOP (0) is allowed and returns nothing.
TEST_F(Standin, ATopOfFewerThanNoRowsIsRefused) {
    using Rows = std::vector<std::vector<std::string>>;
    // Two statements in one batch: the table and its three rows.
    ok("CREATE TABLE dbo.n (a int NOT NULL); INSERT INTO dbo.n (a) VALUES (1), (2), (3)");
    // A bigint variable and a NULL int variable are refused like the literal -1.
    for (const char* sql : {"SELECT TOP (-1) a FROM dbo.n", "DELETE TOP (-1) FROM dbo.n", "UPDATE TOP (-1) dbo.n SET a = 0",
                            "DECLARE @n bigint = -2; SELECT TOP (@n) a FROM dbo.n",
                            "DECLARE @n int; SELECT TOP (@n) a FROM dbo.n"}) {
        SCOPED_TRACE(sql);
        auto d = fails(sql);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].native, 1014);
        EXPECT_EQ(d[0].message, "A TOP or FETCH clause contains an invalid value.");
    }
    // A parameter is checked when the statement runs.
    SQLHSTMT st = c.stmt();
    // -1 is bound before the statement runs; the refusal comes only when it executes.
    SQLINTEGER rows = -1;
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &rows, 0, nullptr);
    EXPECT_EQ(SQLExecDirect(st, (SQLCHAR*)"SELECT TOP (?) a FROM dbo.n", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(OdbcConnection::diags(SQL_HANDLE_STMT, st)[0].native, 1014);
    EXPECT_EQ(c.query("SELECT TOP (0) a FROM dbo.n"), Rows{});
    // Still three rows, so none of the refused DELETEs removed any.
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM dbo.n"), (Rows{{"3"}}));
}

// Parsed batches are kept by text, a bounded number of them: when texts that never come again
// fill the room, every text still runs as written, the one asked for all along too.
TEST_F(Standin, ManyDistinctTextsEachRunAsWritten) {
    using Rows = std::vector<std::vector<std::string>>;
    // One row with n = 7, which every query below reads.
    ok("CREATE TABLE dbo.kept (n int)");
    ok("INSERT INTO dbo.kept VALUES (7)");
    // 2500 texts differ in their literal, and the expected 7 + i shows each ran as itself. Every
    // 250th iteration, 10 times in all, the one repeated text must still return 7.
    for (int i = 0; i < 2500; ++i) {
        ASSERT_EQ(c.query("SELECT " + std::to_string(i) + " + n FROM dbo.kept"), (Rows{{std::to_string(i + 7)}})) << i;
        if (i % 250 == 0) {
            ASSERT_EQ(c.query("SELECT n FROM dbo.kept"), (Rows{{"7"}})) << i;
        }
    }
}

// A derived table under a TOP of the largest bigint keeps every row (the stand-in drops that
// TOP); any other TOP still cuts.
TEST_F(Standin, TopOfTheLargestBigintKeepsEveryRow) {
    using Rows = std::vector<std::vector<std::string>>;
    // Five rows, a = 1 to 5.
    ok("CREATE TABLE dbo.n (a int NOT NULL PRIMARY KEY); INSERT INTO dbo.n (a) VALUES (1), (2), (3), (4), (5)");
    // top is the TOP clause inserted into both queries; rows is the COUNT expected over the
    // derived table. The largest bigint is written three ways, with a leading zero byte and as a
    // decimal. Any TOP of five or more keeps all five rows, while 2, 3 and 1 cut.
    struct Case {
        const char* top;
        const char* rows;
    } cases[] = {
        {"TOP (CAST(0x7FFFFFFFFFFFFFFF AS [bigint]))", "5"}, {"TOP (CAST(0x007fffffffffffffff AS bigint))", "5"},
        {"TOP (9223372036854775807)", "5"},                  {"TOP (CAST(0x7FFFFFFFFFFFFFFE AS bigint))", "5"},
        {"TOP (CAST(0x7FFFFFFF AS int))", "5"},              {"TOP (2)", "2"},
        {"TOP 3", "3"},                                      {"TOP (CAST(0x01 AS bigint))", "1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.top);
        // The derived table carries ORDER BY under its TOP, and the outer COUNT shows how many
        // rows it kept.
        EXPECT_EQ(c.query(std::string("SELECT COUNT(*) FROM (SELECT ") + k.top + " a FROM dbo.n ORDER BY a DESC) AS d"),
                  (Rows{{k.rows}}));
        // As the store tests for any changed row: one match of the derived table is enough.
        EXPECT_EQ(c.query(std::string("DECLARE @x bigint; SET @x = -1; SELECT TOP (1) @x = n.a FROM dbo.n AS n INNER JOIN (SELECT ") +
                          k.top + " a FROM dbo.n WHERE a > 3) AS d ON d.a = n.a; SELECT CASE WHEN @x > 3 THEN 1 ELSE 0 END"),
                  (Rows{{"1"}}));
    }
}

// Every spelling of a GUID, in a varchar or an nvarchar literal, is stored and cast to one form
// in capitals and compares equal to the others (the column's comparisons and its index rely on
// it); anything else is refused with 8169.
TEST_F(Standin, GuidTextsAreStoredInOneForm) {
    // g may not be NULL, so a refused text cannot slip in as NULL.
    ok("CREATE TABLE g (id int PRIMARY KEY, g uniqueidentifier NOT NULL)");
    const std::string canonical = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    // Lowercase, two mixed-case spellings, braces, and the capital form itself.
    const char* accepted[] = {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF-8b86-D011-b42d-00C04FC964ff",
                              "6F9619FF-8b86-D011-b42D-00c04FC964ff", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
                              "6F9619FF-8B86-D011-B42D-00C04FC964FF"};
    int id = 0;
    for (const char* text : accepted) {
        SCOPED_TRACE(text);
        // n = 1 to 5 for the nvarchar insert and v = 101 to 105 for the varchar one, so each
        // spelling gets two distinct ids.
        const std::string t(text), n = std::to_string(++id), v = std::to_string(100 + id);
        ok("INSERT INTO g (id, g) VALUES (" + n + ", N'" + t + "'), (" + v + ", '" + t + "')");
        EXPECT_EQ(c.query("SELECT g, CAST(N'" + t + "' AS uniqueidentifier), CAST('" + t +
                          "' AS uniqueidentifier) FROM g WHERE id IN (" + n + ", " + v + ") ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{canonical, canonical, canonical},
                                                         {canonical, canonical, canonical}}));
    }
    // All 10 rows compare equal to yet another mixed-case spelling.
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM g WHERE g = N'6f9619ff-8B86-d011-B42D-00c04fc964ff'"),
              (std::vector<std::vector<std::string>>{{"10"}}));
    // A non-hex 'g', a hyphen moved one place, a zero in place of a hyphen, 35 characters, and 37
    // characters.
    const char* refused[] = {"6f9619ff-8b86-d011-b42d-00c04fc964fg", "6f9619ff8-b86-d011-b42d-00c04fc964ff",
                             "6f9619ff08b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964f",
                             "6f9619ff-8b86-d011-b42d-00c04fc964ff0"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const std::string t(text);
        std::vector<std::string> statements = {"INSERT INTO g (id, g) VALUES (99, N'" + t + "')",
                                               "INSERT INTO g (id, g) VALUES (99, '" + t + "')"};
        // A cast reads no more than a GUID's 36 characters, as SQL Server's does.
        if (t.size() <= 36) statements.push_back("SELECT CAST('" + t + "' AS uniqueidentifier)");
        // Three statements for each text up to 36 characters; the 37-character one runs only the
        // two inserts.
        for (const std::string& sql : statements) {
            auto d = fails(sql);
            ASSERT_FALSE(d.empty());
            EXPECT_EQ(d[0].native, 8169);
        }
    }
}

// GUIDs sort as SQL Server sorts them, by their last group first and the first group last,
// whatever the letter case they were given in; a key lookup finds each of them.
TEST_F(Standin, GuidsSortByTheirLastGroupFirst) {
    // The GUID is the primary key, so both ORDER BY and the key lookups below go through it.
    ok("CREATE TABLE gs (g uniqueidentifier NOT NULL PRIMARY KEY, n int NOT NULL)");
    const char* sorted[] = {"FFFFFFFF-FFFF-FFFF-FFFF-000000000000", "00000000-0000-0000-0000-00000000000A",
                            "00000000-0000-0000-0001-00000000000A", "00000000-0000-0001-0001-00000000000A",
                            "00000000-0001-0001-0001-00000000000A", "00000001-0001-0001-0001-00000000000A",
                            "0000000A-0001-0001-0001-00000000000A", "00000000-0000-0000-0000-0A0000000000",
                            "00000000-0000-0000-0000-A00000000000"};
    // A scrambled insertion order using each index once; odd indexes are inserted in lowercase.
    const int given[] = {6, 0, 8, 3, 1, 7, 5, 2, 4};
    for (int i : given) {
        std::string text = sorted[i];
        if (i % 2) for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        ok("INSERT INTO gs (g, n) VALUES ('" + text + "', " + std::to_string(i) + ")");
    }
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < 9; ++i) expected.push_back({sorted[i], std::to_string(i)});
    // ORDER BY must give the sorted list, in capitals, with n equal to each position.
    EXPECT_EQ(c.query("SELECT g, n FROM gs ORDER BY g"), expected);
    // Each GUID is looked up by its lowercase text and must find exactly its own row.
    for (int i = 0; i < 9; ++i) {
        std::string lower = sorted[i];
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(c.query("SELECT n FROM gs WHERE g = '" + lower + "'"),
                  (std::vector<std::vector<std::string>>{{std::to_string(i)}}))
            << sorted[i];
    }
}

// Parameters keep their values wherever the translation puts them: after one another, in
// another order (a TOP becomes a LIMIT at the end), or next to literals that look like them.
TEST_F(Standin, ParametersKeepTheirValuesWhereverTheTranslationPutsThem) {
    // Five rows, a = 1 to 5, which the first cases read and the INSERT cases extend.
    ok("CREATE TABLE dbo.p (a int NOT NULL PRIMARY KEY); INSERT INTO dbo.p (a) VALUES (1), (2), (3), (4), (5)");
    // params are bound in order as SLONG; rows is the result expected after skipping results
    // without columns.
    struct Case {
        const char* sql;
        std::vector<SQLINTEGER> params;
        std::vector<std::vector<std::string>> rows;
    } cases[] = {
        {"SELECT ?, ?, ?", {1, 2, 3}, {{"1", "2", "3"}}},
        {"SELECT TOP (?) a FROM dbo.p WHERE a > ? ORDER BY a", {2, 1}, {{"2"}, {"3"}}},
        {"SELECT ? AS x, N'?1 and ?' AS y, '[?2]' AS z, ? AS w", {7, 8}, {{"7", "?1 and ?", "[?2]", "8"}}},
        {"SELECT a FROM dbo.p WHERE a BETWEEN ? AND ? AND a <> ? ORDER BY a", {2, 4, 3}, {{"2"}, {"4"}}},
        {"INSERT INTO dbo.p (a) VALUES (?), (?), (?); SELECT COUNT(*) FROM dbo.p WHERE a > 5", {8, 6, 7}, {{"3"}}},
        {"INSERT INTO dbo.p (a) VALUES (?), (10), (?); SELECT COUNT(*) FROM dbo.p WHERE a > 8", {9, 11}, {{"3"}}},
    };
    // Statements that insert leave rows behind for the cases after them: 6, 7, 8 and then 9, 10,
    // 11.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        SQLHSTMT st = c.stmt();
        // The values are copied into a local vector so the bound pointers stay fixed until the
        // statement runs; the vector is not resized after binding.
        std::vector<SQLINTEGER> values = k.params;
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SLONG,
                                                       SQL_INTEGER, 0, 0, &values[i], 0, nullptr)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)k.sql, SQL_NTS)))
            << (OdbcConnection::diags(SQL_HANDLE_STMT, st).empty() ? "" : OdbcConnection::diags(SQL_HANDLE_STMT, st)[0].message);
        // Past the results of statements without columns (the INSERT's).
        SQLSMALLINT cols = 0;
        // Skips results that have no columns, the INSERTs' row counts, until a result with columns
        // or the end.
        while (SQL_SUCCEEDED(SQLNumResultCols(st, &cols)) && cols == 0 && SQLMoreResults(st) == SQL_SUCCESS) {
        }
        EXPECT_EQ(fetch_rows(st), k.rows);
    }
    // Rows of parameters are one statement: a duplicate among them leaves none of them.
    SQLHSTMT st = c.stmt();
    // 20 appears twice among the three rows.
    SQLINTEGER twice[] = {20, 21, 20};
    for (SQLUSMALLINT i = 0; i < 3; ++i)
        SQLBindParameter(st, i + 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &twice[i], 0, nullptr);
    EXPECT_EQ(SQLExecDirect(st, (SQLCHAR*)"INSERT INTO dbo.p (a) VALUES (?), (?), (?)", SQL_NTS), SQL_ERROR);
    auto d = OdbcConnection::diags(SQL_HANDLE_STMT, st);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].native, 2627);
    // 21 is not stored either, so the three rows succeed or fail together.
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM dbo.p WHERE a >= 20"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// Under NOCOUNT, @@ROWCOUNT still counts, a searched UPDATE matching nothing returns SQL_NO_DATA,
// and a batch's result sets are walked with SQLMoreResults.
TEST_F(Standin, RowCountResultSetsAndNoData) {
    // NOCOUNT is set for the connection; the batch below sets it again for itself.
    ok("SET NOCOUNT ON");
    ok("CREATE TABLE n (a int)");
    ok("INSERT INTO n VALUES (1), (2), (3)");
    // 3 is the INSERT's row count.
    EXPECT_EQ(c.query("SELECT @@ROWCOUNT"), (std::vector<std::vector<std::string>>{{"3"}}));
    // The UPDATE matches no row, which ODBC reports as SQL_NO_DATA rather than success.
    EXPECT_EQ(c.exec("UPDATE n SET a = 0 WHERE a > 10"), SQL_NO_DATA);
    EXPECT_EQ(c.query("SELECT @@ROWCOUNT"), (std::vector<std::vector<std::string>>{{"0"}}));
    SQLHSTMT st = c.stmt();
    // SET produces no result, so the first result set is the ordered SELECT.
    ASSERT_EQ(SQLExecDirect(st, (SQLCHAR*)"SET NOCOUNT ON; SELECT a FROM n ORDER BY a DESC; SELECT COUNT_BIG(*) FROM n", SQL_NTS), SQL_SUCCESS);
    SQLINTEGER v;
    ASSERT_EQ(SQLFetch(st), SQL_SUCCESS);
    // The return of SQLGetData is not checked; v is checked instead.
    SQLGetData(st, 1, SQL_C_SLONG, &v, 4, nullptr);
    // The first row of the descending order is 3.
    EXPECT_EQ(v, 3);
    ASSERT_EQ(SQLMoreResults(st), SQL_SUCCESS);
    SQLSMALLINT type;
    // Only the data type is requested.
    SQLDescribeCol(st, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, SQL_BIGINT);
    ASSERT_EQ(SQLFetch(st), SQL_SUCCESS);
    // The COUNT_BIG result was the last one.
    EXPECT_EQ(SQLMoreResults(st), SQL_NO_DATA);
}

// A rollback to a savepoint undoes only what came after it. A full rollback undoes the whole
// transaction, and text keys compare ignoring case and trailing spaces.
TEST_F(Standin, TransactionsSavepointsAndCaseInsensitiveText) {
    ok("CREATE TABLE k (name nvarchar(20) PRIMARY KEY, n int)");
    ok("BEGIN TRANSACTION");
    ok("INSERT INTO k VALUES (N'Alpha', 1)");
    // The savepoint comes after Alpha, so only Beta lies beyond it.
    ok("SAVE TRAN sp1");
    ok("INSERT INTO k VALUES (N'Beta', 2)");
    // Undoes Beta only; the transaction stays open for the COMMIT.
    ok("ROLLBACK TRAN sp1");
    ok("COMMIT TRANSACTION");
    // 'ALPHA  ' finds Alpha despite the different case and the trailing blanks.
    EXPECT_EQ(c.query("SELECT n FROM k WHERE name = 'ALPHA  '"), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM k"), (std::vector<std::vector<std::string>>{{"1"}}));
    ok("BEGIN TRANSACTION");
    ok("DELETE FROM k");
    ok("ROLLBACK TRANSACTION");
    // The DELETE was undone, so Alpha is back.
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM k"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// Faults are configured when a connection is opened, so this test builds its own connections
// instead of using the fixture.
TEST(StandinFaults, InjectedErrorsFireOnTheNamedStatement) {
    std::string dir = make_data_dir();
    {
        OdbcConnection setup(dir, "app");
        ASSERT_TRUE(SQL_SUCCEEDED(setup.exec("CREATE TABLE dbo.w (a int)")));
    }
    // As the checks below expect, 1205 fires on the second INSERT into dbo.w and 2627 on the first
    // UPDATE of dbo.w.
    OdbcConnection c(dir, "app", "Fault={1205:2:INSERT INTO dbo.w|2627:1:UPDATE dbo.w}");
    ASSERT_TRUE(SQL_SUCCEEDED(c.exec("BEGIN TRANSACTION")));
    ASSERT_TRUE(SQL_SUCCEEDED(c.exec("INSERT INTO dbo.w VALUES (1)")));
    // A SELECT in between; it does not advance the INSERT fault.
    ASSERT_TRUE(SQL_SUCCEEDED(c.exec("SELECT * FROM dbo.w")));
    EXPECT_EQ(c.exec("INSERT INTO dbo.w VALUES (2)"), SQL_ERROR);
    EXPECT_EQ(c.last_diags().at(0).native, 1205);
    // The deadlock error carries SQLSTATE 40001.
    EXPECT_EQ(c.last_diags().at(0).sqlstate, "40001");
    // The deadlock victim's transaction is gone: the first insert was rolled back too.
    EXPECT_EQ(c.query("SELECT COUNT(*), @@TRANCOUNT FROM dbo.w"), (std::vector<std::vector<std::string>>{{"0", "0"}}));
    // dbo.w has no keys, so this 2627 can only come from the configured fault.
    EXPECT_EQ(c.exec("UPDATE dbo.w SET a = 1"), SQL_ERROR);
    EXPECT_EQ(c.last_diags().at(0).native, 2627);
    EXPECT_NE(c.last_diags().at(0).message.find("Cannot insert duplicate key in object 'dbo.w'"), std::string::npos);
    // A later insert runs normally; the INSERT fault does not fire again.
    EXPECT_TRUE(SQL_SUCCEEDED(c.exec("INSERT INTO dbo.w VALUES (3)")));
}

}  // namespace
