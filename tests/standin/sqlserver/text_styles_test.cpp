// The texts SQL Server makes of dates and times, floats and money: CONVERT's styles, and the
// default style of CAST and of every implicit conversion to a text (CONCAT, LIKE, the text
// functions, a write to a character column, an assignment to a character variable).
#include <gtest/gtest.h>

#include "odbc_client.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Case {
    const char* expression;
    const char* value;  // unused where `native` is set
    int native = 0;     // the error SQL Server fails it with
    const char* message = nullptr;
};

class TextStyles : public ::testing::Test {
protected:
    std::string dir = make_data_dir();
    OdbcConnection c{dir, "app"};

    void ok(const std::string& sql) { ASSERT_TRUE(runs(c, sql)); }
    void SetUp() override {
        ok("CREATE TABLE t (id int NOT NULL PRIMARY KEY, d datetime NULL, sd smalldatetime NULL, dd date NULL,"
           " tm time NULL, d2 datetime2 NULL, f float NULL, r real NULL, m money NULL, v varchar(30) NULL)");
        ok("INSERT INTO t (id, d, sd, dd, tm, d2, f, r, m) VALUES (1, '2024-03-05 09:07:08.123', '2024-03-05 13:10',"
           " '2024-03-05', '10:11:12.1234567', '2024-03-05 10:11:12.1234567', 1234567.5, 1.1, 1234567.891)");
    }
    void check(const std::vector<Case>& cases) {
        for (const Case& k : cases) {
            const std::string sql = std::string("SELECT ") + k.expression + " FROM t WHERE id = 1";
            SCOPED_TRACE(sql);
            if (k.native == 0) EXPECT_EQ(c.query(sql), (Rows{{k.value}}));
            else EXPECT_TRUE(fails_with(c, sql, k.native, k.message));
        }
    }
};

TEST_F(TextStyles, DatesAndTimes) {
    check({
        // datetime and smalldatetime: style 0 by default; the day and the hour padded with a blank.
        {"CAST(d AS varchar)", "Mar  5 2024  9:07AM"},
        {"CONVERT(varchar, d, 100)", "Mar  5 2024  9:07AM"},
        {"CONVERT(nvarchar(30), sd)", "Mar  5 2024  1:10PM"},
        {"CONVERT(varchar, CAST('2024-03-05 00:30' AS datetime))", "Mar  5 2024 12:30AM"},
        {"CONVERT(varchar, CAST('2024-03-05 12:00' AS datetime))", "Mar  5 2024 12:00PM"},
        {"CONVERT(varchar, d, 1)", "03/05/24"},
        {"CONVERT(varchar, d, 101)", "03/05/2024"},
        {"CONVERT(varchar, d, 102)", "2024.03.05"},
        {"CONVERT(varchar, d, 3)", "05/03/24"},
        {"CONVERT(varchar, d, 103)", "05/03/2024"},
        {"CONVERT(varchar, d, 104)", "05.03.2024"},
        {"CONVERT(varchar, d, 105)", "05-03-2024"},
        {"CONVERT(varchar, d, 106)", "05 Mar 2024"},
        {"CONVERT(varchar, d, 107)", "Mar 05, 2024"},
        {"CONVERT(varchar, d, 108)", "09:07:08"},
        {"CONVERT(varchar, d, 109)", "Mar  5 2024  9:07:08:123AM"},
        {"CONVERT(varchar, d, 110)", "03-05-2024"},
        {"CONVERT(varchar, d, 111)", "2024/03/05"},
        {"CONVERT(varchar, d, 12)", "240305"},
        {"CONVERT(varchar, d, 112)", "20240305"},
        {"CONVERT(varchar, d, 113)", "05 Mar 2024 09:07:08:123"},
        {"CONVERT(varchar, d, 114)", "09:07:08:123"},
        {"CONVERT(varchar, d, 120)", "2024-03-05 09:07:08"},
        {"CONVERT(varchar, d, 121)", "2024-03-05 09:07:08.123"},
        {"CONVERT(varchar, d, 22)", "03/05/24  9:07:08 AM"},
        {"CONVERT(varchar, d, 23)", "2024-03-05"},
        {"CONVERT(varchar, d, 126)", "2024-03-05T09:07:08.123"},
        // No milliseconds in 126 where they are zero; smalldatetime writes zeros for its seconds.
        {"CONVERT(varchar, CAST('2024-03-05 10:11:12' AS datetime), 126)", "2024-03-05T10:11:12"},
        {"CONVERT(varchar, sd, 121)", "2024-03-05 13:10:00.000"},
        {"CONVERT(varchar(10), d, 120)", "2024-03-05"},
        {"CONVERT(varchar, d, NULL)", "NULL"},
        // date, time and datetime2: the ISO form by default, the parts they have in a style.
        {"CAST(dd AS varchar)", "2024-03-05"},
        {"CONVERT(varchar, dd, 103)", "05/03/2024"},
        {"CONVERT(varchar, dd, 112)", "20240305"},
        {"CAST(tm AS varchar)", "10:11:12.1234567"},
        {"CONVERT(varchar, tm, 108)", "10:11:12"},
        {"CONVERT(varchar, tm, 100)", "10:11AM"},
        {"CAST(d2 AS varchar)", "2024-03-05 10:11:12.1234567"},
        {"CONVERT(varchar, d2, 120)", "2024-03-05 10:11:12"},
        {"CONVERT(varchar, d2, 126)", "2024-03-05T10:11:12.1234567"},
        {"CAST(CAST(d2 AS datetime2(0)) AS varchar)", "2024-03-05 10:11:12"},
        {"CONVERT(varchar, d, 99)", nullptr, 281,
         "99 is not a valid style number when converting from datetime to a character string."},
        {"CONVERT(varchar, dd, 15)", nullptr, 281,
         "15 is not a valid style number when converting from date to a character string."},
        // Styles the stand-in does not write (the Hijri calendar; a date in a time's style).
        {"CONVERT(varchar, d, 130)", nullptr, 50000, nullptr},
        {"CONVERT(varchar, dd, 108)", nullptr, 50000, nullptr},
    });
    // A default keeps its style.
    ok("CREATE TABLE stamped (id int NOT NULL PRIMARY KEY, day char(8) NOT NULL DEFAULT CONVERT(char(8), GETDATE(), 112))");
    ok("INSERT INTO stamped (id) VALUES (1)");
    EXPECT_EQ(c.query("SELECT IIF(ABS(DATEDIFF(day, CONVERT(date, day), GETDATE())) <= 1, 'today', day) FROM stamped"),
              (Rows{{"today"}}));
}

// Floats with up to 6 significant digits, in scientific notation where the exponent is below -4
// or above 5 (three digits of exponent); money with two decimals, commas in style 1.
TEST_F(TextStyles, FloatsAndMoney) {
    check({
        {"CAST(f AS varchar)", "1.23457e+006"},
        {"CAST(-f AS nvarchar(20))", "-1.23457e+006"},
        {"CAST(123456E0 AS varchar)", "123456"},
        {"CAST(1000000E0 AS varchar)", "1e+006"},
        {"CAST(12345.678E0 AS varchar)", "12345.7"},
        {"CAST(0.0001E0 AS varchar)", "0.0001"},
        {"CAST(0.00001E0 AS varchar)", "1e-005"},
        {"CAST(r AS varchar)", "1.1"},
        {"CONVERT(varchar, f, 1)", "1.2345675e+006"},
        {"CONVERT(varchar, f, 2)", "1.234567500000000e+006"},
        {"CAST(m AS varchar)", "1234567.89"},
        {"CONVERT(varchar, m, 1)", "1,234,567.89"},
        {"CONVERT(varchar, m, 2)", "1234567.8910"},
        {"CAST(CAST(-1234.005 AS money) AS varchar)", "-1234.01"},
        {"CONVERT(varchar, CAST(-1234.5 AS smallmoney), 1)", "-1,234.50"},
        {"CONVERT(varchar, f, 5)", nullptr, 281,
         "5 is not a valid style number when converting from float to a character string."},
        {"CONVERT(varchar, m, 3)", nullptr, 281, nullptr},
    });
}

// Where SQL Server converts a value to a text by itself, it takes the default style.
TEST_F(TextStyles, ImplicitConversionsToTexts) {
    check({
        {"CONCAT('at ', d)", "at Mar  5 2024  9:07AM"},
        {"CONCAT(f, '|', m, '|', dd)", "1.23457e+006|1234567.89|2024-03-05"},
        {"LEFT(d, 3)", "Mar"},
        {"LEN(f)", "12"},
        {"UPPER(sd)", "MAR  5 2024  1:10PM"},
        {"REPLACE(m, '.', ',')", "1234567,89"},
        {"CHARINDEX('e+', f)", "8"},
        {"IIF(d LIKE 'Mar%', 1, 0)", "1"},
        {"IIF(d LIKE '2024%', 1, 0)", "0"},
    });
    const std::pair<const char*, const char*> assigned[] = {
        {"UPDATE t SET v = d; SELECT v FROM t", "Mar  5 2024  9:07AM"},
        {"INSERT INTO t (id, v) SELECT 2, f FROM t; SELECT v FROM t WHERE id = 2", "1.23457e+006"},
        {"DECLARE @v varchar(30) = CAST('2024-03-05 13:10' AS smalldatetime); SELECT @v", "Mar  5 2024  1:10PM"},
        {"DECLARE @v varchar(30); SET @v = 2.5E-7; SELECT @v", "2.5e-007"},
        {"DECLARE @v nvarchar(30); SELECT @v = m FROM t WHERE id = 1; SELECT @v", "1234567.89"},
        {"DECLARE @v varchar(30); DECLARE k CURSOR FOR SELECT d2 FROM t WHERE id = 1; OPEN k;"
         " FETCH NEXT FROM k INTO @v; CLOSE k; DEALLOCATE k; SELECT @v",
         "2024-03-05 10:11:12.1234567"},
    };
    for (const auto& [batch, value] : assigned) {
        SCOPED_TRACE(batch);
        EXPECT_EQ(c.query(batch), (Rows{{value}}));
    }
}

}  // namespace
