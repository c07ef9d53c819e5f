// The built-in functions row filters use, with SQL Server's values, types and refusals: date
// parts and date arithmetic, texts cut and searched, numbers rounded, IIF and CONCAT.
#include <gtest/gtest.h>

#include "odbc_client.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// One expression and what selecting it from t must give: while native is 0, one row holding value;
// otherwise that error number, and message too when it is not null.
struct Case {
    const char* expression;
    const char* value;    // as text, "NULL" for NULL; unused where `native` is set
    int native = 0;       // the error SQL Server fails it with
    const char* message = nullptr;
};

// Each test gets a fresh fixture, so its own data directory, connection and table; dir precedes c
// because members are built in declaration order and c's initializer reads dir.
class Functions : public ::testing::Test {
protected:
    std::string dir = make_data_dir();
    OdbcConnection c{dir, "app"};

    void ok(const std::string& sql) { ASSERT_TRUE(runs(c, sql)); }
    // t holds one row, so SELECT expr FROM t returns one row whatever expr is; c is char(5), so
    // 'abc' reads back padded to five characters, cs compares case-sensitively, and n, m, f, tx
    // and ntx give decimal, money, float, text and ntext operands.
    void SetUp() override {
        ok("CREATE TABLE t (id int NOT NULL PRIMARY KEY, c char(5) NULL, cs varchar(20) COLLATE Latin1_General_CS_AS NULL,"
           " n decimal(5,2) NULL, m money NULL, f float NULL, tx text NULL, ntx ntext NULL)");
        ok("INSERT INTO t VALUES (1, 'abc', 'abc', 748.58, -123.45, 2.5, 'x', N'y')");
    }
    void check(const Case& k) {
        const std::string sql = std::string("SELECT ") + k.expression + " FROM t";
        // SCOPED_TRACE names the statement in any failure, which tells apart the cases run in one
        // loop.
        SCOPED_TRACE(sql);
        if (k.native == 0) EXPECT_EQ(c.query(sql), (Rows{{k.value}}));
        else EXPECT_TRUE(fails_with(c, sql, k.native, k.message));
    }
    // How the first result column is described: its type's name, size and decimal digits.
    std::string described(const std::string& sql) {
        SQLHSTMT q = c.stmt();
        // CursorCloser closes the cursor on both returns, so the next statement is not blocked;
        // the handle itself is freed only with the connection.
        CursorCloser closer{q};
        if (!SQL_SUCCEEDED(SQLExecDirect(q, (SQLCHAR*)sql.c_str(), SQL_NTS)))
            return OdbcConnection::diags(SQL_HANDLE_STMT, q).at(0).message;
        char name[64] = "";
        SQLSMALLINT digits = 0;
        SQLULEN size = 0;
        // A datetime column describes as datetime 23 3: 23 characters in yyyy-mm-dd hh:mm:ss.mmm
        // and three fractional digits.
        SQLColAttribute(q, 1, SQL_DESC_TYPE_NAME, name, sizeof name, nullptr, nullptr);
        SQLDescribeCol(q, 1, nullptr, 0, nullptr, nullptr, &size, &digits, nullptr);
        return std::string(name) + " " + std::to_string(size) + " " + std::to_string(digits);
    }
};

TEST_F(Functions, DateParts) {
    // A string date is read as datetime, and a time has the base date 1900-01-01. 2024-01-01 is a
    // Monday, so Saturday the 6th is in week 1 as weekday 7, and Sunday the 7th starts week 2 as
    // weekday 1. datetime2's seven fractional digits give 123 milliseconds, 123456 microseconds
    // and 123456700 nanoseconds.
    const Case cases[] = {
        {"YEAR('2024-03-05')", "2024"},
        {"MONTH(CAST('2024-03-05' AS date))", "3"},
        {"DAY(CAST('2024-03-05 10:11:12' AS datetime))", "5"},
        {"YEAR(CAST('10:11:12' AS time))", "1900"},
        {"YEAR(NULL)", "NULL"},
        {"DATEPART(quarter, '2024-08-01')", "3"},
        {"DATEPART(dayofyear, '2024-12-31')", "366"},
        // Weeks begin on Sunday; week 1 holds January 1st.
        {"DATEPART(week, '2024-01-06')", "1"},
        {"DATEPART(wk, '2024-01-07')", "2"},
        {"DATEPART(weekday, '2024-01-07')", "1"},
        {"DATEPART(dw, '2024-01-06')", "7"},
        {"DATEPART(iso_week, '2021-01-03')", "53"},
        {"DATEPART(isowk, '2024-12-30')", "1"},
        {"DATEPART(hour, CAST('2024-01-02 13:14:15.1234567' AS datetime2))", "13"},
        {"DATEPART(mi, CAST('2024-01-02 13:14:15.1234567' AS datetime2))", "14"},
        {"DATEPART(ss, CAST('2024-01-02 13:14:15.1234567' AS datetime2))", "15"},
        {"DATEPART(millisecond, CAST('2024-01-02 13:14:15.1234567' AS datetime2))", "123"},
        {"DATEPART(mcs, CAST('2024-01-02 13:14:15.1234567' AS datetime2))", "123456"},
        {"DATEPART(ns, CAST('2024-01-02 13:14:15.1234567' AS datetime2))", "123456700"},
        {"DATEPART(ms, CAST('2024-01-02 00:00:00.997' AS datetime))", "997"},
        {"DATEPART(hour, CAST('2024-01-02' AS date))", nullptr, 9810,
         "The datepart hour is not supported by date function datepart for data type date."},
        {"DATEPART(month, CAST('10:11:12' AS time))", nullptr, 9810, nullptr},
        {"DATEPART(fortnight, '2024-01-01')", nullptr, 155, "'fortnight' is not a recognized datepart option."},
        {"DATEPART(w, '2024-01-01')", nullptr, 155, nullptr},
        {"YEAR('2024-01-01', 1)", nullptr, 174, nullptr},
    };
    for (const Case& k : cases) check(k);
}

// DATEADD keeps the type of its date (a string is a datetime) and the last day of a shorter
// month; DATEDIFF counts the boundaries crossed, not the time elapsed.
TEST_F(Functions, DateArithmetic) {
    // January 31st plus a month is February 29th in leap 2024; a time wraps past midnight, while a
    // date past 9999-12-31 fails with 517; datetime keeps .000, .003 or .007 of a second, so
    // adding 2 ms gives .003. January 7th to 13th runs Sunday to Saturday, so no week boundary and
    // 0.
    const Case cases[] = {
        {"DATEADD(month, 1, '2024-01-31')", "2024-02-29 00:00:00.000"},
        {"DATEADD(year, 1, CAST('2024-02-29' AS date))", "2025-02-28"},
        {"DATEADD(quarter, -1, CAST('2024-05-31' AS date))", "2024-02-29"},
        {"DATEADD(hour, -25, CAST('2024-03-01 00:30:00' AS datetime2(0)))", "2024-02-28 23:30:00"},
        {"DATEADD(minute, 90, CAST('23:00:00' AS time(0)))", "00:30:00"},
        {"DATEADD(wk, 2, CAST('2024-01-01' AS date))", "2024-01-15"},
        {"DATEADD(ms, 2, CAST('2024-01-01 00:00:00.000' AS datetime))", "2024-01-01 00:00:00.003"},
        {"DATEADD(day, 1, CAST('9999-12-31' AS date))", nullptr, 517,
         "Adding a value to a 'date' column caused an overflow."},
        {"DATEADD(hour, 1, CAST('2024-01-01' AS date))", nullptr, 9810,
         "The datepart hour is not supported by date function dateadd for data type date."},
        {"DATEADD(nanosecond, 1, CAST('2024-01-01' AS datetime))", nullptr, 9810, nullptr},
        {"DATEADD(fortnight, 1, '2024-01-01')", nullptr, 155, "'fortnight' is not a recognized dateadd option."},
        {"DATEDIFF(day, '2024-03-01', '2024-02-01')", "-29"},
        {"DATEDIFF(week, '2024-01-07', '2024-01-13')", "0"},
        {"DATEDIFF(month, '2024-01-31', '2024-02-01')", "1"},
        {"DATEDIFF(day, NULL, '2024-01-01')", "NULL"},
        {"DATEDIFF(millisecond, '2000-01-01', '2024-01-01')", nullptr, 535, nullptr},
    };
    // Milliseconds across 24 years, about 7.6e11, exceed int, so that DATEDIFF fails with 535.
    for (const Case& k : cases) check(k);
    // One instant apart, across every boundary at once: each part counts one crossing.
    const std::string from = "'2005-12-31 23:59:59.9999999'", to = "'2006-01-01 00:00:00.0000000'";
    std::string every;
    for (const char* part : {"year", "quarter", "month", "dayofyear", "day", "week", "hour", "minute", "second",
                             "millisecond", "microsecond", "nanosecond"})
        every += std::string(every.empty() ? "" : ", ") + "DATEDIFF(" + part + ", " + from + ", " + to + ")";
    EXPECT_EQ(c.query("SELECT " + every), (Rows{{"1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "100"}}));
    // A string date makes DATEADD return datetime.
    EXPECT_EQ(described("SELECT DATEADD(day, 1, '2024-01-01')"), "datetime 23 3");
}

TEST_F(Functions, TextsCutAndSearched) {
    // RIGHT(c, 3) keeps two of c's pad spaces, and LEFT counts characters, not bytes, of a Unicode
    // text. CHARINDEX from 3 skips the first b and finds the one at 5; a start of 0 searches from
    // the beginning. CONCAT takes NULL as empty and prints numbers with their scale.
    const Case cases[] = {
        {"LEFT('abcdef', 3)", "abc"},
        {"RIGHT('abcdef', 2)", "ef"},
        {"LEFT('abc', 10)", "abc"},
        {"LEFT('abc', 0)", ""},
        {"LEFT(NULL, 1)", "NULL"},
        {"LEFT(12345, 2)", "12"},
        {"RIGHT(c, 3)", "c  "},
        {"LEFT(N'h\xC3\xA9llo', 2)", "h\xC3\xA9"},
        {"LEFT('abc', -1)", nullptr, 536, "Invalid length parameter passed to the left function."},
        {"CHARINDEX('b', 'abcabc')", "2"},
        {"CHARINDEX('b', 'abcabc', 3)", "5"},
        {"CHARINDEX('b', 'abc', 0)", "2"},
        {"CHARINDEX('z', 'abc')", "0"},
        {"CHARINDEX(NULL, 'abc')", "NULL"},
        // The default collation ignores case; a case-sensitive column's does not.
        {"CHARINDEX('B', 'abc')", "2"},
        {"CHARINDEX('B', cs)", "0"},
        {"CHARINDEX('a')", nullptr, 189, "The charindex function requires 2 to 3 arguments."},
        // text and ntext are no arguments of the text functions, nor compared by NULLIF.
        {"CHARINDEX('x', tx)", nullptr, 8116, "Argument data type text is invalid for argument 2 of charindex function."},
        {"UPPER(tx)", nullptr, 8116, "Argument data type text is invalid for argument 1 of upper function."},
        {"LOWER(ntx)", nullptr, 8116, "Argument data type ntext is invalid for argument 1 of lower function."},
        {"LEFT(ntx, 1)", nullptr, 8116, nullptr},
        {"NULLIF(tx, 'a')", nullptr, 402, "The data types text and varchar are incompatible in the equal to operator."},
        {"NULLIF(N'a', ntx)", nullptr, 402, nullptr},
        {"CONCAT('a', NULL, 'b')", "ab"},
        {"CONCAT(NULL, NULL)", ""},
        {"CONCAT('x', 1, 2.50, n)", "x12.50748.58"},
        {"CONCAT(N'\xC3\xA9', 'e')", "\xC3\xA9" "e"},
        {"CONCAT('a')", nullptr, 189, "The concat function requires 2 to 254 arguments."},
    };
    // One CONCAT case splits its literal in two because e is a hex digit and would otherwise
    // extend the \x escape.
    for (const Case& k : cases) check(k);
}

// ROUND keeps its argument's type (a decimal digit for digit) and fails where the rounded
// value no longer fits it; FLOOR and CEILING drop a decimal's fraction.
TEST_F(Functions, NumbersRounded) {
    // 123.9994 is decimal(7,4), so ROUND keeps four places: 123.9990, and 124.0000 still fits
    // seven digits. Halves round away from zero unless a nonzero third argument truncates. n is
    // decimal(5,2): 748.58 rounded to -3 places would be 1000.00, six digits, hence 8115; money
    // keeps four places.
    const Case cases[] = {
        {"ROUND(123.9994, 3)", "123.9990"},
        {"ROUND(123.9995, 3)", "124.0000"},
        {"ROUND(123.4545, 2)", "123.4500"},
        {"ROUND(123.45, -2)", "100.00"},
        {"ROUND(150.75, 0)", "151.00"},
        {"ROUND(150.75, 0, 1)", "150.00"},
        {"ROUND(-2.5, 0)", "-3.0"},
        {"ROUND(n, -1)", "750.00"},
        {"ROUND(n, -4)", "0.00"},
        {"ROUND(n, -3)", nullptr, 8115, "Arithmetic overflow error converting expression to data type decimal."},
        {"ROUND(748, -1)", "750"},
        {"ROUND(2147483647, -1)", nullptr, 8115, "Arithmetic overflow error converting expression to data type int."},
        {"ROUND(m, 1)", "-123.5000"},
        {"ROUND(f, 0)", "3"},
        {"ROUND(NULL, 1)", "NULL"},
        {"FLOOR(123.45)", "123"},
        {"FLOOR(-123.45)", "-124"},
        {"CEILING(123.45)", "124"},
        {"CEILING(-123.45)", "-123"},
        {"CEILING(9.5)", "10"},
        {"FLOOR(m)", "-124.0000"},
        {"CEILING(m)", "-123.0000"},
        {"FLOOR(f)", "2"},
        {"CEILING(5)", "5"},
        {"ROUND('1.5', 0)", nullptr, 8116, "Argument data type varchar is invalid for argument 1 of round function."},
        {"FLOOR(CAST(1 AS bit))", nullptr, 8116, "Argument data type bit is invalid for argument 1 of floor function."},
        {"ROUND(1.5)", nullptr, 189, "The round function requires 2 to 3 arguments."},
        // Rounded decimals compare with short literals by value.
        {"IIF(ROUND(n, 0) > 1000, 1, 0)", "0"},
        {"IIF(ROUND(n, 0) < 1000, 1, 0)", "1"},
        {"IIF(FLOOR(m) < 0, 1, 0)", "1"},
        {"IIF(CEILING(n) >= 749, 1, 0)", "1"},
    };
    // FLOOR and CEILING move negative decimals down to -124 and up to -123, and keep money's four
    // places.
    for (const Case& k : cases) check(k);
    // The result keeps n's precision 5 and scale 2.
    EXPECT_EQ(described("SELECT ROUND(n, 1) FROM t"), "decimal 5 2");
}

TEST_F(Functions, IifAndCurrentTimestamp) {
    // NULL = 1 is unknown, so IIF takes the else branch; branches 1 and 2.5 give a decimal, so 1
    // reads back as 1.0. A bare 1 as condition fails with 4145, two NULL branches with 8133, and
    // CURRENT_TIMESTAMP() is a syntax error, 102.
    const Case cases[] = {
        {"IIF(1 > 0, 'yes', 'no')", "yes"},
        {"IIF(NULL = 1, 'yes', 'no')", "no"},
        {"IIF(id IN (1, 2) AND c LIKE 'a%', 1, 2.5)", "1.0"},
        {"IIF(1, 'a', 'b')", nullptr, 4145, nullptr},
        {"IIF(1 = 1, NULL, NULL)", nullptr, 8133, nullptr},
        {"ABS(DATEDIFF(minute, CURRENT_TIMESTAMP, GETDATE()))", "0"},
        {"CURRENT_TIMESTAMP()", nullptr, 102, nullptr},
    };
    for (const Case& k : cases) check(k);
    // A default of CURRENT_TIMESTAMP is kept as SQL Server keeps it.
    ok("CREATE TABLE stamped (id int NOT NULL PRIMARY KEY, at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    // The stored definition is (getdate()), not the CURRENT_TIMESTAMP written in the CREATE TABLE.
    EXPECT_EQ(c.query("SELECT definition FROM sys.default_constraints WHERE parent_object_id = OBJECT_ID('stamped')"),
              (Rows{{"(getdate())"}}));
    // CURRENT_TIMESTAMP is a datetime.
    EXPECT_EQ(described("SELECT CURRENT_TIMESTAMP"), "datetime 23 3");
}

}  // namespace
