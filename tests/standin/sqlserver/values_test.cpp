// Values at the stand-in's edges as SQL Server has them: texts holding NUL characters in every
// character type (text and ntext among them), date and time strings with a zone, exact numerics
// compared and converted, casts to texts compared in their collation, and the floating-point
// parameters SQL Server refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "odbc_client.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

class StandinValues : public ::testing::Test {
protected:
    std::string dir = make_data_dir();
    OdbcConnection c{dir, "app"};

    void ok(const std::string& sql) { ASSERT_TRUE(runs(c, sql)); }
    // The first column of every row of a query, joined by commas.
    std::string column(const std::string& sql) {
        std::string out;
        for (const auto& r : c.query(sql)) out += (out.empty() ? "" : ",") + r[0];
        return out;
    }
    // A condition on the rows of a table with an id, and the ids it selects ("1,3").
    struct Where {
        const char* where;
        const char* ids;
    };
    void expect_ids(const std::string& table, const std::vector<Where>& cases) {
        for (const Where& k : cases) {
            SCOPED_TRACE(k.where);
            EXPECT_EQ(column("SELECT id FROM " + table + " WHERE " + k.where + " ORDER BY id"), k.ids);
        }
    }
};

TEST_F(StandinValues, EveryCharacterTypeKeepsNulCharacters) {
    ok("CREATE TABLE dbo.t (id int NOT NULL PRIMARY KEY, c char(6) NULL, v varchar(10) NULL, nc nchar(6) NULL,"
       " nv nvarchar(10) NULL, vm varchar(max) NULL, nvm nvarchar(max) NULL, tx text NULL, ntx ntext NULL)");
    // 'a', NUL, 'b', NUL: no function is needed to write it in SQL Server either.
    const std::string anb = "CAST(0x61006200 AS varchar(max))";
    ok("INSERT INTO dbo.t VALUES (1, " + anb + ", " + anb + ", " + anb + ", " + anb + ", " + anb + ", " + anb + ", " +
       anb + ", " + anb + ")");
    const std::string nul("a\0b\0", 4);
    EXPECT_EQ(c.query("SELECT c, v, nc, nv, vm, nvm, tx, ntx FROM dbo.t"),
              (Rows{{nul + "  ", nul, nul + "  ", nul, nul, nul, nul, nul}}));
    // LEN keeps a trailing NUL (only blanks go); DATALENGTH counts the bytes SQL Server holds.
    EXPECT_EQ(c.query("SELECT LEN(c), DATALENGTH(c), DATALENGTH(v), DATALENGTH(nc), LEN(nv), DATALENGTH(nv),"
                      " DATALENGTH(tx), DATALENGTH(ntx), DATALENGTH(N'é'), DATALENGTH('é') FROM dbo.t"),
                (Rows{{"4", "6", "4", "12", "4", "8", "4", "8", "2", "1"}}));
    EXPECT_EQ(c.query("SELECT name, system_type_id, max_length FROM sys.columns WHERE object_id = OBJECT_ID('dbo.t')"
                      " AND system_type_id IN (35, 99) ORDER BY column_id"),
              (Rows{{"tx", "35", "16"}, {"ntx", "99", "16"}}));
    SQLHSTMT st = c.stmt();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)"SELECT tx, ntx FROM dbo.t", SQL_NTS)));
    SQLLEN type = 0;
    SQLColAttribute(st, 1, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type);
    EXPECT_EQ(type, SQL_LONGVARCHAR);
    SQLColAttribute(st, 2, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type);
    EXPECT_EQ(type, SQL_WLONGVARCHAR);
}

TEST_F(StandinValues, DateAndTimeStringsWithAZone) {
    struct Case {
        const char* text;
        const char* type;
        const char* value;  // nullptr: 241 "Conversion failed ..."
    } cases[] = {
        {"2024-01-02T03:04:05.000Z", "datetime", "2024-01-02 03:04:05.000"},
        {"2024-01-02T03:04:05Z", "smalldatetime", "2024-01-02 03:04:00"},
        {"2024-01-02T03:04:05+01:00", "datetime", nullptr},
        {"2024-01-02 03:04:05Z", "datetime", nullptr},
        {"2024-01-02T03:04Z", "datetime", nullptr},
        {"2024-01-02T03:04:05.1234567+01:00", "datetime2", "2024-01-02 03:04:05.1234567"},
        {"2024-01-02 03:04:05 -14:00", "datetime2", "2024-01-02 03:04:05.0000000"},
        {"2024-01-02T03:04:05+14:01", "datetime2", nullptr},
        {"2024-01-02Z", "date", nullptr},
        {"2024-01-02T03:04:05Z", "date", "2024-01-02"},
        {"12:34:56.123Z", "time", "12:34:56.1230000"},
        {"12:34:56-05:00", "time", "12:34:56.0000000"},
        {"2024-01-02", "time", "00:00:00.0000000"},
    };
    for (const Case& k : cases) {
        const std::string sql = std::string("SELECT CAST('") + k.text + "' AS " + k.type + ")";
        SCOPED_TRACE(sql);
        if (k.value != nullptr) {
            EXPECT_EQ(c.query(sql), (Rows{{k.value}}));
            continue;
        }
        EXPECT_EQ(c.exec(sql), SQL_ERROR);
        ASSERT_FALSE(c.last_diags().empty());
        EXPECT_EQ(c.last_diags()[0].native, 241);
    }
}

// text and ntext are read, written, tested for NULL and matched by LIKE; SQL Server compares,
// sorts and groups them in no other way, and refuses a statement that asks it to.
TEST_F(StandinValues, TextAndNtextAreNeitherComparedNorSorted) {
    ok("CREATE TABLE dbo.t (id int NOT NULL PRIMARY KEY, tx text NULL, ntx ntext NULL, v varchar(10) NULL)");
    ok("INSERT INTO dbo.t VALUES (1, 'a', N'a', 'a'), (2, 'b', N'b', 'b')");
    const char* const sortable = "The text, ntext, and image data types cannot be compared or sorted, except when "
                                 "using IS NULL or LIKE operator.";
    struct Case {
        const char* sql;
        int native;           // 0: SQL Server runs it
        const char* message;  // checked where given
    } cases[] = {
        {"SELECT id FROM dbo.t WHERE tx = 'a'", 402,
         "The data types text and varchar are incompatible in the equal to operator."},
        {"SELECT id FROM dbo.t WHERE ntx <> N'a'", 402,
         "The data types ntext and nvarchar are incompatible in the not equal to operator."},
        {"SELECT id FROM dbo.t WHERE CAST(ntx AS nvarchar(max)) > ntx", 402,
         "The data types nvarchar(max) and ntext are incompatible in the greater than operator."},
        {"SELECT a.id FROM dbo.t a JOIN dbo.t b ON a.tx = b.tx", 402,
         "The data types text and text are incompatible in the equal to operator."},
        {"SELECT id FROM dbo.t WHERE tx IN ('a', 'b')", 402, nullptr},
        {"SELECT id FROM dbo.t WHERE tx IN (SELECT v FROM dbo.t)", 402, nullptr},
        {"SELECT id FROM dbo.t WHERE v IN (SELECT tx FROM dbo.t)", 402, nullptr},
        {"SELECT id FROM dbo.t WHERE ntx BETWEEN N'a' AND N'b'", 402, nullptr},
        {"SELECT CASE tx WHEN 'a' THEN 1 END FROM dbo.t", 402, nullptr},
        {"SELECT id FROM dbo.t WHERE ISNULL(tx, '') = ''", 402, nullptr},
        {"SELECT tx + 'x' FROM dbo.t", 402, "The data types text and varchar are incompatible in the add operator."},
        {"MERGE INTO dbo.t USING dbo.t s ON dbo.t.id = s.id WHEN MATCHED AND dbo.t.ntx = s.ntx THEN DELETE;", 402,
         nullptr},
        {"SELECT id FROM dbo.t ORDER BY tx", 306, sortable},
        {"SELECT id, ntx AS n FROM dbo.t ORDER BY n", 306, sortable},
        {"SELECT id, ntx FROM dbo.t ORDER BY 2", 306, sortable},
        {"SELECT COUNT(*) FROM dbo.t GROUP BY ntx", 306, sortable},
        {"SELECT DISTINCT tx FROM dbo.t", 421, "The text data type cannot be selected as DISTINCT because it is not "
                                               "comparable."},
        {"SELECT DISTINCT * FROM dbo.t", 421, nullptr},
        {"SELECT ntx FROM dbo.t UNION SELECT N'x'", 421, "The ntext data type cannot be selected as DISTINCT because "
                                                         "it is not comparable."},
        {"SELECT id, tx FROM dbo.t EXCEPT SELECT 1, 'a'", 421, nullptr},
        {"SELECT MAX(tx) FROM dbo.t", 8117, "Operand data type text is invalid for max operator."},
        {"SELECT LEN(ntx) FROM dbo.t", 8116, "Argument data type ntext is invalid for argument 1 of len function."},
        {"SELECT id FROM dbo.t WHERE tx LIKE 'a%' AND ntx IS NOT NULL AND DATALENGTH(ntx) = 2", 0, nullptr},
        {"SELECT id FROM dbo.t WHERE CAST(tx AS varchar(max)) = 'a' AND SUBSTRING(ntx, 1, 1) = N'a'", 0, nullptr},
        {"SELECT tx FROM dbo.t UNION ALL SELECT 'x' ORDER BY 1", 306, sortable},
        {"SELECT tx FROM dbo.t UNION ALL SELECT 'x'", 0, nullptr},
        {"SELECT CAST(ntx AS nvarchar(max)) FROM dbo.t UNION SELECT N'x' ORDER BY 1", 0, nullptr},
        {"SELECT DISTINCT id, CAST(tx AS varchar(max)) FROM dbo.t ORDER BY id", 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        if (k.native == 0) {
            EXPECT_TRUE(runs(c, k.sql));
            continue;
        }
        EXPECT_EQ(c.exec(k.sql), SQL_ERROR);
        ASSERT_FALSE(c.last_diags().empty());
        EXPECT_EQ(c.last_diags()[0].native, k.native);
        EXPECT_EQ(c.last_diags()[0].sqlstate, "42000");
        if (k.message != nullptr) {
            EXPECT_EQ(c.last_diags()[0].message, k.message);
        }
    }
}

// Decimal, numeric and money values meet a literal of any length digit for digit, and so does a
// bigint a decimal literal; no double stands between them.
TEST_F(StandinValues, ExactNumericsCompareExactlyWithDecimalLiterals) {
    ok("CREATE TABLE dbo.n (id int NOT NULL PRIMARY KEY, e decimal(18,4) NULL, m money NULL, d decimal(38,0) NULL,"
       " s decimal(38,20) NULL, b bigint NULL)");
    ok("INSERT INTO dbo.n VALUES (1, 12345678901234.5678, 922337203685477.5807, 12345678901234567890123456789012345678,"
       " 123456789012345678.12345678901234567891, 9007199254740993)");
    ok("INSERT INTO dbo.n VALUES (2, 12345678901234.5677, 922337203685477.5806, 12345678901234567890123456789012345677,"
       " 123456789012345678.12345678901234567890, 9007199254740992)");
    ok("INSERT INTO dbo.n VALUES (3, 99999999999999.9999, -922337203685477.5808, -1, 0.00000000000000000001, -5)");
    expect_ids("dbo.n", {
        {"e = 12345678901234.5678", "1"},
        {"e > 12345678901234.5677", "1,3"},
        {"e >= 12345678901234.56770", "1,2,3"},
        {"e < 12345678901234.56775 AND e <> 99999999999999.9999", "2"},
        {"12345678901234.5677 = e", "2"},
        {"e IN (12345678901234.5678, 99999999999999.9999)", "1,3"},
        {"e NOT IN (12345678901234.5678, 99999999999999.9999)", "2"},
        {"e BETWEEN 12345678901234.5677 AND 12345678901234.56779", "2"},
        {"e NOT BETWEEN 12345678901234.5677 AND 12345678901234.56779", "1,3"},
        {"m = 922337203685477.5807", "1"},
        {"m < -922337203685477.5807", "3"},
        {"d = 12345678901234567890123456789012345678", "1"},
        {"d < 12345678901234567890123456789012345678", "2,3"},
        {"s = 123456789012345678.12345678901234567891", "1"},
        {"s > 0.00000000000000000000 AND s < 0.00000000000000000002", "3"},
        {"b = 9007199254740993.0", "1"},
        {"b = 9007199254740993", "1"},
        {"b > 9007199254740992.5", "1"},
        {"b IN (9007199254740992.5, 9007199254740992.0)", "2"},
        {"b < 99999999999999999999", "1,2,3"},
        {"b > -5.5 AND b < -4.5", "3"},
        {"CAST(e AS decimal(38,4)) = 12345678901234.5678", "1"},
        // Values that carry a column's exact form: a derived table's column, COALESCE and kin, a
        // simple CASE's operand, a scalar subquery.
        {"id IN (SELECT x.id FROM (SELECT id, e FROM dbo.n) x WHERE x.e = 12345678901234.5678)", "1"},
        {"COALESCE(e, 0) = 12345678901234.5678", "1"},
        {"ISNULL(e, 0) > 12345678901234.5677", "1,3"},
        {"CASE e WHEN 12345678901234.5678 THEN 1 ELSE 0 END = 1", "1"},
        {"b = (SELECT CAST(9007199254740993 AS decimal(20,0)))", "1"},
        // A bigint meets a decimal column as a decimal.
        {"b = CAST(9007199254740993 AS decimal(20,0))", "1"},
        // A float literal makes the comparison one of floats, where the two values are one.
        {"e = 1.23456789012345678E13", "1,2"},
    });
    // A variable and a parameterless batch compare as a query does.
    EXPECT_EQ(c.query("DECLARE @e decimal(18,4) = 12345678901234.5678; SELECT id FROM dbo.n WHERE e = @e"),
              (Rows{{"1"}}));
}

// A decimal or money value reached through an expression (ISNULL, COALESCE, CASE, CAST, a
// variable, MIN and MAX, a derived table, a scalar subquery) keeps its type up to the comparison:
// decimal against decimal, whatever the other side's length. SQLite holds such a value as a text
// (or as the integer of a literal), which it would otherwise order after every number.
TEST_F(StandinValues, ExactNumericsThroughExpressionsCompareByValue) {
    ok("CREATE TABLE dbo.x (id int NOT NULL PRIMARY KEY, p decimal(12,2) NULL, m money NULL, i int NULL)");
    ok("INSERT INTO dbo.x VALUES (1, 10.25, 5.5, 3), (2, NULL, NULL, NULL), (3, -250000, -0.01, -7),"
       " (4, 150000.50, 100000, 100000), (5, 100000, 12.34, 0)");
    expect_ids("dbo.x", {
        {"ISNULL(p, 0) > 100000", "4"},
        {"ISNULL(p, 0) = 100000", "5"},
        {"ISNULL(p, -1) < 0", "2,3"},
        {"ISNULL(p, 0) IN (100000, 10)", "5"},
        {"COALESCE(p, m) >= 100000", "4,5"},
        {"COALESCE(m, 0) < 6", "1,2,3"},
        {"ISNULL(m, -5) <= -1", "2"},
        {"CASE WHEN p IS NULL THEN m ELSE p END BETWEEN 5 AND 20", "1"},
        {"CAST(p AS decimal(18,0)) = 150001", "4"},
        {"CAST(m AS decimal(10,2)) > -1", "1,3,4,5"},
        {"ISNULL(p, 0) = ISNULL(m, 0)", "2"},
        {"ISNULL(p, 0) > i", "1,4,5"},
        {"ISNULL(p, 0) > 1.5E0", "1,4,5"},
        {"id IN (SELECT id FROM dbo.x GROUP BY id HAVING MAX(p) > 10)", "1,4,5"},
        {"id IN (SELECT id FROM dbo.x GROUP BY id HAVING MIN(ISNULL(m, 0)) < 1)", "2,3"},
        {"(SELECT MAX(ISNULL(m, 0)) FROM dbo.x) = 100000 AND id = 1", "1"},
        {"ISNULL(p, 0) > (SELECT MAX(p) FROM dbo.x WHERE id < 4)", "4,5"},
        {"id IN (SELECT y.id FROM (SELECT id, ISNULL(p, 0) AS q FROM dbo.x) y WHERE y.q > 100)", "4,5"},
        {"id IN (SELECT y.id FROM (SELECT id, MAX(m) AS top FROM dbo.x GROUP BY id) y WHERE y.top < 10)", "1,3"},
    });
    EXPECT_EQ(column("SELECT id FROM dbo.x ORDER BY ISNULL(m, 0), id"), "3,2,1,5,4");
    // Sums and averages come in their widened types, with the scale those have.
    EXPECT_EQ(c.query("SELECT SUM(p), AVG(p), SUM(m), AVG(m) FROM dbo.x WHERE id IN (1, 3)"),
              (Rows{{"-249989.75", "-124994.875000", "5.4900", "2.7450"}}));
    EXPECT_EQ(column("SELECT s FROM (SELECT SUM(m) AS s FROM dbo.x WHERE id IN (1, 3)) d"), "5.4900");
    EXPECT_EQ(column("DECLARE @x decimal(10,2) = 10.25; IF @x > 100000 SELECT 'big' ELSE SELECT 'small'"), "small");
    EXPECT_EQ(column("DECLARE @m money = -3; SELECT id FROM dbo.x WHERE @m > -5 AND @m < 1 AND id = 1"), "1");
}

// IN and NOT IN over a subquery, and NULLIF, compare a decimal or money value with the
// subquery's rows as = does: by value, whatever the two sides are (SQLite would see a text
// against a number).
TEST_F(StandinValues, ExactNumericsInSubqueriesAndNullifCompareByValue) {
    ok("CREATE TABLE dbo.x (id int NOT NULL PRIMARY KEY, p decimal(12,2) NULL, m money NULL, i int NULL)");
    ok("INSERT INTO dbo.x VALUES (1, 10.25, 5.5, 3), (2, NULL, NULL, NULL), (3, -250000, -0.01, -7),"
       " (4, 150000.50, 100000, 100000), (5, 100000, 12.34, 0)");
    expect_ids("dbo.x", {
        {"ISNULL(p, 0) IN (SELECT MAX(i) FROM dbo.x)", "5"},
        {"ISNULL(p, 0) IN (SELECT 0)", "2"},
        {"ISNULL(m, 0) IN (SELECT 100000.00)", "4"},
        {"100000 IN (SELECT ISNULL(m, 0))", "4"},
        {"ISNULL(p, 0) IN (SELECT 100000 UNION SELECT 10.25)", "1,5"},
        {"ISNULL(p, 0) NOT IN (SELECT 0 UNION ALL SELECT 100000)", "1,3,4"},
        // A NULL among the rows leaves NOT IN unknown for every value.
        {"ISNULL(p, 0) NOT IN (SELECT p FROM dbo.x)", ""},
        {"i IN (SELECT ISNULL(p, 0) FROM dbo.x)", "4,5"},
        {"CASE WHEN ISNULL(p, 0) IN (SELECT 0) THEN 1 ELSE 0 END = 1", "2"},
        {"id IN (SELECT id FROM dbo.x GROUP BY id HAVING MAX(p) IN (SELECT 100000))", "5"},
        {"(SELECT MAX(p) FROM dbo.x) IN (SELECT 150000.5) AND id < 3", "1,2"},
        {"EXISTS (SELECT 1 FROM dbo.x u WHERE ISNULL(u.p, 0) IN (SELECT dbo.x.i))", "4,5"},
        {"NULLIF(p, 10.25) IS NULL", "1,2"},
        {"NULLIF(p, 100000) IS NULL", "2,5"},
        {"NULLIF(ISNULL(m, 0), 0) IS NULL", "2"},
        {"NULLIF(ISNULL(p, 0), 100000) > 0", "1,4"},
    });
    EXPECT_EQ(column("DECLARE @i int = 100000; SELECT id FROM dbo.x WHERE @i IN (SELECT MAX(p) FROM dbo.x WHERE id = 5)"
                     " AND id < 3"),
              "1,2");
}

// A comparison with ALL, ANY or SOME rows of a subquery: ALL fails on a row that compares false,
// ANY holds on one that compares true, and otherwise a NULL leaves either unknown; no rows make
// ALL true and ANY false. Each row compares as = compares (decimals by value, texts in their
// collation).
TEST_F(StandinValues, ComparisonsWithAllOrAnyRowOfASubquery) {
    ok("CREATE TABLE dbo.x (id int NOT NULL PRIMARY KEY, p decimal(12,2) NULL, i int NULL, v varchar(10) NULL)");
    ok("INSERT INTO dbo.x VALUES (1, 10.50, 10, 'abc '), (2, NULL, NULL, NULL), (3, -7.25, -7, 'x'),"
       " (4, 100000, 100000, '10'), (5, 0, 0, '')");
    ok("CREATE TABLE dbo.w (k int NOT NULL PRIMARY KEY, w int NULL)");
    ok("INSERT INTO dbo.w VALUES (1, 10), (2, 20), (3, NULL)");
    expect_ids("dbo.x", {
        {"i > ALL (SELECT w FROM dbo.w WHERE w IS NOT NULL)", "4"},
        {"i > ALL (SELECT w FROM dbo.w)", ""},
        {"NOT (i > ALL (SELECT w FROM dbo.w WHERE w IS NOT NULL))", "1,3,5"},
        {"i < ALL (SELECT w FROM dbo.w WHERE 1 = 0)", "1,2,3,4,5"},
        {"i = ANY (SELECT w FROM dbo.w)", "1"},
        {"i = SOME (SELECT w FROM dbo.w WHERE 1 = 0)", ""},
        {"NOT (i = ANY (SELECT w FROM dbo.w))", ""},
        {"NOT (i = ANY (SELECT w FROM dbo.w WHERE w IS NOT NULL))", "3,4,5"},
        {"i < SOME (SELECT w FROM dbo.w)", "1,3,5"},
        {"NOT (i <= SOME (SELECT w FROM dbo.w))", ""},
        {"i <> ALL (SELECT w FROM dbo.w WHERE w IS NOT NULL)", "3,4,5"},
        {"p > ALL (SELECT CAST(w AS money) + 0.5 FROM dbo.w WHERE k = 1)", "4"},
        {"p >= ALL (SELECT p FROM dbo.x WHERE p IS NOT NULL)", "4"},
        {"p = ANY (SELECT 10.5 UNION SELECT 0)", "1,5"},
        {"v = ANY (SELECT 'ABC')", "1"},
        {"id = ANY (SELECT k FROM dbo.w WHERE dbo.w.k >= dbo.x.id - 1 AND dbo.w.w IS NOT NULL)", "1,2"},
        {"id IN (SELECT id FROM dbo.x GROUP BY id HAVING MAX(i) = ANY (SELECT w FROM dbo.w))", "1"},
        {"IIF(5 > ALL (SELECT w FROM dbo.w WHERE w < 5), 1, 0) = 1 AND id = 1", "1"},
    });
    for (const char* sql : {"SELECT id FROM dbo.x WHERE i > ALL (SELECT k, w FROM dbo.w)",
                            "SELECT id FROM dbo.x WHERE i IN (SELECT k, w FROM dbo.w)"}) {
        EXPECT_TRUE(fails_with(c, sql, 116));
    }
    EXPECT_TRUE(fails_with(c, "SELECT id FROM dbo.x WHERE i = ANY (1, 2)", 102));
}

// CAST and CONVERT of a decimal or numeric to an integer type drop the fraction, of money round
// it; to bit any value but zero is 1; a value beyond the type fails with 8115.
TEST_F(StandinValues, ExactNumericsToIntegerTypes) {
    ok("CREATE TABLE dbo.x (id int NOT NULL PRIMARY KEY, p decimal(12,2) NULL, m money NULL)");
    ok("INSERT INTO dbo.x VALUES (1, 10.75, 5.5), (2, NULL, NULL), (3, -250000.99, -0.01)");
    EXPECT_EQ(c.query("SELECT CAST(p AS int), CONVERT(bigint, m), CAST(p AS bit) FROM dbo.x ORDER BY id"),
              (Rows{{"10", "6", "1"}, {"NULL", "NULL", "NULL"}, {"-250000", "0", "1"}}));
    struct Case {
        const char* expr;
        const char* value;  // nullptr: fails with `native`
        int native;
    } cases[] = {
        {"CAST(CAST(-10.75 AS decimal(5,2)) AS int)", "-10", 0},
        {"CAST(CAST(10.5 AS money) AS int)", "11", 0},
        {"CAST(CAST(-10.5 AS money) AS smallint)", "-11", 0},
        {"CAST(CAST(2.4999 AS smallmoney) AS int)", "2", 0},
        {"CAST(CAST(0.01 AS decimal(4,2)) AS bit)", "1", 0},
        {"CAST(CAST(0 AS decimal(4,2)) AS bit)", "0", 0},
        {"CAST(CAST(-0.5 AS money) AS bit)", "1", 0},
        {"CONVERT(tinyint, CAST(255.9 AS decimal(5,1)))", "255", 0},
        {"CAST(CAST(-0.9 AS decimal(3,1)) AS tinyint)", "0", 0},
        {"CAST(CAST(-2147483648.99 AS decimal(12,2)) AS int)", "-2147483648", 0},
        {"CAST(CAST(922337203685477.5807 AS money) AS bigint)", "922337203685478", 0},
        {"CAST(CAST(9223372036854775807.9 AS decimal(20,1)) AS bigint)", "9223372036854775807", 0},
        {"CAST(CAST(NULL AS decimal(5,2)) AS int)", "NULL", 0},
        {"CONVERT(tinyint, CAST(255.5 AS money))", nullptr, 8115},
        {"CAST(CAST(2147483648 AS decimal(12,2)) AS int)", nullptr, 8115},
        {"CAST(CAST(-1.5 AS decimal(3,1)) AS tinyint)", nullptr, 8115},
        {"CAST(CAST(99999999999999999999.5 AS decimal(21,1)) AS bigint)", nullptr, 8115},
        // A text must hold an integer, whatever digits follow its point.
        {"CAST('10.50' AS int)", nullptr, 245},
    };
    for (const Case& k : cases) {
        const std::string sql = std::string("SELECT ") + k.expr;
        SCOPED_TRACE(sql);
        if (k.value != nullptr) {
            EXPECT_EQ(column(sql), k.value);
            continue;
        }
        EXPECT_EQ(c.exec(sql), SQL_ERROR);
        ASSERT_FALSE(c.last_diags().empty());
        EXPECT_EQ(c.last_diags()[0].native, k.native);
    }
    EXPECT_EQ(column("DECLARE @d decimal(9,3) = -7.999; SELECT CAST(@d AS smallint)"), "-7");
    EXPECT_EQ(c.exec("SELECT CAST(CAST(3000000000.5 AS decimal(11,1)) AS int)"), SQL_ERROR);
    ASSERT_FALSE(c.last_diags().empty());
    EXPECT_EQ(c.last_diags()[0].message, "Arithmetic overflow error converting numeric to data type int.");
}

// An integer or float value meets a text as a number of its type, also where neither side is a
// column (SQLite orders every text after every number); a text that holds none fails with 245.
TEST_F(StandinValues, NumbersCompareWithTextsAsNumbers) {
    ok("CREATE TABLE dbo.x (id int NOT NULL PRIMARY KEY, i int NULL, f float NULL, v varchar(10) NULL, b bigint NULL)");
    ok("INSERT INTO dbo.x VALUES (1, 3, 1.5, '3', 3), (2, NULL, NULL, '10', NULL), (3, 10, 2.5, 'x', 10)");
    expect_ids("dbo.x", {
        {"ISNULL(i, 0) = '3'", "1"},
        {"ISNULL(i, 0) > '9'", "3"},
        {"i + 0 = '3'", "1"},
        {"ISNULL(f, 0) = '1.5'", "1"},
        {"ISNULL(b, 0) = '3'", "1"},
        {"ISNULL(i, 0) IN ('3', '10')", "1,3"},
        {"CASE ISNULL(i, 0) WHEN '10' THEN 1 END = 1", "3"},
        {"COALESCE(i, 0) BETWEEN '2' AND '5'", "1"},
        {"id < 3 AND v > 9", "2"},
        {"id < 3 AND ISNULL(i, 0) = ISNULL(v, '0')", "1"},
        {"NULLIF(ISNULL(i, 0), '10') IS NULL", "3"},
    });
    EXPECT_EQ(c.exec("DECLARE @n int; SELECT @n = COUNT(*) FROM dbo.x WHERE v = 10"), SQL_ERROR);
    ASSERT_FALSE(c.last_diags().empty());
    EXPECT_EQ(c.last_diags()[0].message, "Conversion failed when converting the varchar value 'x' to data type int.");
}

// Written to an integer column or assigned to an integer variable, a decimal loses its fraction and
// a money value is rounded, as CAST converts them; a value beyond the type fails with 8115.
TEST_F(StandinValues, ExactNumericsConvertedImplicitlyToIntegerTypes) {
    ok("CREATE TABLE dbo.x (id int NOT NULL PRIMARY KEY, p decimal(12,2) NULL, m money NULL, i int NULL, b bit NULL,"
       " s smallint NULL)");
    ok("INSERT INTO dbo.x (id, p, m) VALUES (1, 10.75, 10.5), (2, -10.75, -10.5), (3, 3000000000.5, 2.4999),"
       " (4, NULL, NULL), (5, 0, 0)");
    struct Case {
        const char* batch;  // its last statement selects the value
        const char* value;  // nullptr: fails with 8115 and `message`
        const char* message = nullptr;
    } cases[] = {
        {"INSERT INTO dbo.x (id, i) SELECT id + 10, p FROM dbo.x WHERE id IN (1, 2);"
         " SELECT i FROM dbo.x WHERE id > 10 ORDER BY id", "10,-10"},
        {"INSERT INTO dbo.x (id, i) SELECT id + 20, m FROM dbo.x WHERE id IN (1, 2);"
         " SELECT i FROM dbo.x WHERE id > 20 ORDER BY id", "11,-11"},
        {"INSERT INTO dbo.x (id, s) SELECT 30, p FROM dbo.x WHERE id = 1 UNION ALL SELECT 31, 3;"
         " SELECT s FROM dbo.x WHERE id >= 30 ORDER BY id", "10,3"},
        {"UPDATE dbo.x SET i = p, b = p, s = m WHERE id IN (1, 2, 4, 5);"
         " SELECT CONCAT(i, '/', b, '/', s) FROM dbo.x WHERE id IN (1, 2, 4, 5) ORDER BY id", "10/1/11,-10/1/-11,//,0/0/0"},
        {"MERGE INTO dbo.x USING (SELECT 1 AS id, CAST(-3.99 AS decimal(4,2)) AS q) AS src ON dbo.x.id = src.id"
         " WHEN MATCHED THEN UPDATE SET i = src.q; SELECT i FROM dbo.x WHERE id = 1", "-3"},
        {"DECLARE @i int; SET @i = CAST(7.9 AS decimal(5,1)); SELECT @i", "7"},
        {"DECLARE @i int = CAST(-7.9 AS decimal(5,1)); SELECT @i", "-7"},
        {"DECLARE @m money = 9.5; DECLARE @i int; SET @i = @m; SELECT @i", "10"},
        {"DECLARE @i int; SELECT @i = m FROM dbo.x WHERE id = 1; SELECT @i", "11"},
        {"DECLARE @i int; DECLARE c CURSOR FOR SELECT m FROM dbo.x WHERE id = 2; OPEN c; FETCH NEXT FROM c INTO @i;"
         " CLOSE c; DEALLOCATE c; SELECT @i", "-11"},
        {"UPDATE dbo.x SET i = p WHERE id = 3", nullptr, "Arithmetic overflow error converting numeric to data type int."},
        {"DECLARE @s smallint; SELECT @s = p FROM dbo.x WHERE id = 3", nullptr,
         "Arithmetic overflow error converting numeric to data type smallint."},
        {"INSERT INTO dbo.x (id, s) VALUES (40, CAST(-32768.5 AS money))", nullptr,
         "Arithmetic overflow error converting money to data type smallint."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.batch);
        if (k.value != nullptr) EXPECT_EQ(column(k.batch), k.value);
        else EXPECT_TRUE(fails_with(c, k.batch, 8115, k.message));
    }
    // A text must still hold an integer, whatever digits follow its point.
    EXPECT_TRUE(fails_with(c, "DECLARE @i int = '10.5'", 245));
}

// A CAST or CONVERT to a character type keeps its operand's collation (the default one is
// case-insensitive), and = ignores trailing blanks, as it does between columns.
TEST_F(StandinValues, CastTextsCompareInTheirCollation) {
    ok("CREATE TABLE dbo.t (id int NOT NULL PRIMARY KEY, v varchar(10) NULL,"
       " cs varchar(10) COLLATE Latin1_General_CS_AS NULL, ntx ntext NULL)");
    ok("INSERT INTO dbo.t VALUES (1, 'ABC ', 'ABC', N'SIX  '), (2, NULL, NULL, NULL), (3, 'x', 'x', N'x')");
    expect_ids("dbo.t", {
        {"CAST(ntx AS nvarchar(max)) = CAST(N'six' AS nvarchar(max))", "1"},
        {"CONVERT(nvarchar(max), ntx) = N'Six'", "1"},
        {"CAST(v AS varchar(20)) = 'abc'", "1"},
        {"CAST(v AS varchar(20)) <> 'abc'", "3"},
        {"CAST(v AS nvarchar(20)) IN (N'q', N'Abc  ')", "1"},
        {"CASE CAST(ntx AS nvarchar(10)) WHEN N'six' THEN 1 END = 1", "1"},
        {"'abc' = CAST(N'ABC ' AS nvarchar(5)) AND id = 1", "1"},
        // A case-sensitive column stays so through its cast; its trailing blanks still do not count.
        {"CAST(cs AS nvarchar(max)) = N'abc'", ""},
        {"CAST(cs AS nvarchar(max)) = N'ABC  '", "1"},
        {"'abc' = CAST(cs AS varchar(10))", ""},
        // The rows of a subquery, and a derived table's texts, compare in the same collations.
        {"CAST(v AS varchar(20)) IN (SELECT 'abc')", "1"},
        {"CAST(cs AS varchar(20)) IN (SELECT 'abc')", ""},
        {"id IN (SELECT k FROM (SELECT 1 AS k, 'ABC' AS w) d WHERE d.w = 'abc')", "1"},
        {"EXISTS (SELECT 1 FROM (SELECT 'abc' AS w) d WHERE d.w = dbo.t.v)", "1"},
        {"id IN (SELECT MIN(u.id) FROM (SELECT id, CAST(v AS varchar(10)) AS q FROM dbo.t UNION ALL SELECT 9, 'abc')"
         " u GROUP BY u.q HAVING COUNT(*) > 1)", "1"},
        // LIKE: a pattern's trailing blanks count, a value's only where either side is Unicode.
        {"v LIKE 'abc'", "1"},
        {"v LIKE 'ab_'", "1"},
        {"v LIKE 'abc '", "1"},
        {"v LIKE 'abc  '", ""},
        {"CAST(v AS nvarchar(10)) LIKE N'abc'", ""},
        {"ntx LIKE N'six'", ""},
        {"ntx LIKE N'six%'", "1"},
        {"v NOT LIKE 'abc'", "3"},
        // Sets of characters, an escape character and the case of a case-sensitive column.
        {"cs LIKE 'abc'", ""},
        {"cs LIKE '[A-C]B[^x]'", "1"},
        {"v LIKE '[w-z]%'", "3"},
        {"v LIKE '[^a]%'", "3"},
        {"id = 1 AND '5%' LIKE '5!%' ESCAPE '!'", "1"},
        {"id = 1 AND 'a[b' LIKE 'a[[]b'", "1"},
    });
}

// A date or time compares with a text, or with another date or time type, as values of the type of
// higher precedence (midnight equals the date alone); datetime and smalldatetime add and subtract
// days, the newer types refuse it.
TEST_F(StandinValues, DatesCompareAsDatesAndCountDays) {
    ok("CREATE TABLE dbo.d (id int NOT NULL PRIMARY KEY, d datetime NULL, dd date NULL, d2 datetime2 NULL,"
       " sd smalldatetime NULL)");
    ok("INSERT INTO dbo.d VALUES (1, '2024-03-05', '2024-03-05', '2024-03-05', '2024-03-05'),"
       " (2, '2024-03-05 10:11:12', '2024-03-06', '2024-03-05 10:11:12.5', '2024-03-05 10:11'), (3, NULL, NULL, NULL, NULL)");
    expect_ids("dbo.d", {
        {"d = '2024-03-05'", "1"},
        {"d <= '2024-03-05'", "1"},
        {"d = '20240305'", "1"},
        {"d IN ('2024-03-06', '2024-03-05')", "1"},
        {"d NOT BETWEEN '2024-03-05 00:00:01' AND '2024-03-06'", "1"},
        {"d = dd", "1"},
        {"d2 = d", "1"},
        {"sd = d", "1"},
        {"sd < d", "2"},
        {"d2 > '2024-03-05 10:11:12'", "2"},
        // A number is days since 1900-01-01.
        {"d = 45354", "1"},
        {"d > CAST(45354.4 AS decimal(6,1))", "2"},
        {"NULLIF(d, '2024-03-05') IS NULL", "1,3"},
        {"d IN (SELECT dd FROM dbo.d)", "1"},
        {"d + 1 = '2024-03-06'", "1"},
        {"d - 0.5 = '2024-03-04 12:00'", "1"},
        {"d + '1900-01-02' = '2024-03-06'", "1"},
        {"d - sd = CAST('1900-01-01 00:00:12' AS datetime)", "2"},
        {"d < CAST('2024-03-10 12:00' AS datetime) - 5", "1,2"},
    });
    struct Refused {
        const char* expression;
        int native;
        const char* message;
    } refused[] = {
        {"dd + 1", 206, "Operand type clash: date is incompatible with int"},
        {"d2 - 1.5", 206, "Operand type clash: datetime2 is incompatible with numeric"},
        {"dd - dd", 8117, "Operand data type date is invalid for subtract operator."},
        {"'x' + d", 241, "Conversion failed when converting date and/or time from character string."},
        {"d + 3000000", 8115, "Arithmetic overflow error converting expression to data type datetime."},
        {"d - 1E300", 8115, "Arithmetic overflow error converting expression to data type datetime."},
    };
    for (const Refused& k : refused) {
        EXPECT_TRUE(fails_with(c, std::string("SELECT ") + k.expression + " FROM dbo.d", k.native, k.message));
    }
}

TEST_F(StandinValues, FloatParametersMustBeFiniteNormalNumbers) {
    ok("CREATE TABLE dbo.f (f float NULL, r real NULL)");
    SQLHSTMT st = c.stmt();
    ASSERT_EQ(SQLPrepare(st, (SQLCHAR*)"INSERT INTO dbo.f (f, r) VALUES (?, ?)", SQL_NTS), SQL_SUCCESS);
    double d = 0;
    float r = 0;
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 0, 0, &d, 0, nullptr);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_REAL, 0, 0, &r, 0, nullptr);
    struct Case {
        double d;
        float r;
        int refused;  // the parameter SQL Server refuses, 0 for none
    } cases[] = {
        {-0.0, 1.5f, 0},
        {std::numeric_limits<double>::denorm_min(), 0, 1},
        {-2.2e-308, 0, 1},
        {std::nan(""), 0, 1},
        {INFINITY, 0, 1},
        {2.2250738585072014e-308, std::numeric_limits<float>::denorm_min(), 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.d);
        d = k.d;
        r = k.r;
        const SQLRETURN rc = SQLExecute(st);
        if (k.refused == 0) {
            EXPECT_EQ(rc, SQL_SUCCESS);
            continue;
        }
        EXPECT_EQ(rc, SQL_ERROR);
        auto diags = OdbcConnection::diags(SQL_HANDLE_STMT, st);
        ASSERT_FALSE(diags.empty());
        EXPECT_EQ(diags[0].native, 8023);
        EXPECT_EQ(diags[0].sqlstate, "42000");
        EXPECT_NE(diags[0].message.find("Parameter " + std::to_string(k.refused) + " (\"@P" +
                                        std::to_string(k.refused) + "\")"),
                  std::string::npos)
            << diags[0].message;
    }
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM dbo.f"), (Rows{{"1"}}));
}

}  // namespace
