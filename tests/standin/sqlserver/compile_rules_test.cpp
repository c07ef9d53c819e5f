// What SQL Server refuses when it compiles a statement or a batch, whatever rows the tables
// hold, refused here with SQL Server's numbers; and what it runs that looks close to them.
#include <gtest/gtest.h>

#include "odbc_client.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Case {
    const char* sql;
    int native;           // 0: SQL Server runs it
    const char* message;  // checked where given
};

class CompileRules : public ::testing::Test {
protected:
    std::string dir = make_data_dir();
    OdbcConnection c{dir, "app"};

    void ok(const std::string& sql) { ASSERT_TRUE(runs(c, sql)); }
    void SetUp() override {
        ok("CREATE TABLE a (id int NOT NULL PRIMARY KEY, v int NULL)");
        ok("CREATE TABLE b (id int NOT NULL PRIMARY KEY, v int NULL, w int NULL)");
        ok("CREATE TABLE c (id int NOT NULL PRIMARY KEY, v int NULL, only_c int NULL)");
        ok("CREATE TABLE t (id int NOT NULL PRIMARY KEY, tx text NULL, g uniqueidentifier NULL, d date NULL,"
           " dt datetime NULL, vb varbinary(16) NULL, s varchar(20) NULL)");
        ok("INSERT INTO a VALUES (1, 10), (2, 20)");
        ok("INSERT INTO b VALUES (1, 10, 1), (2, 10, 2)");
        ok("INSERT INTO c VALUES (1, 10, 1)");
    }
    void check(const Case& k) {
        SCOPED_TRACE(k.sql);
        if (k.native == 0) EXPECT_TRUE(runs(c, k.sql));
        else EXPECT_TRUE(fails_with(c, k.sql, k.native, k.message));
    }
};

// A batch is compiled whole before any of it runs: the branch of an IF that does not run, and
// the body of a WHILE that never runs, fail it as they would running. A table that does not
// exist when the batch begins (a #temp table it creates itself) is compiled only when a
// statement naming it runs. A variable is declared once in a batch, whatever runs.
TEST_F(CompileRules, BatchesAreCompiledWhole) {
    const Case cases[] = {
        {"IF 1 = 0 INSERT INTO a (id, nosuch) VALUES (1, 1)", 207, "Invalid column name 'nosuch'."},
        {"IF 1 = 1 SELECT 1 ELSE SELECT id FROM t WHERE tx = 'a'", 402, nullptr},
        {"IF 1 = 0 BEGIN IF 1 = 1 UPDATE a SET v = 1 FROM a JOIN b ON b.id = c.id JOIN c ON c.id = a.id END", 4104,
         nullptr},
        {"WHILE 1 = 0 MERGE INTO a USING b ON a.id = b.id WHEN MATCHED AND a.v = b.nosuch THEN DELETE;", 207, nullptr},
        {"IF 1 = 0 SELECT @undeclared", 137, nullptr},
        {"IF 1 = 0 SELECT id FROM dbo.missing", 0, nullptr},
        {"IF 1 = 0 BEGIN CREATE TABLE #w (k int); INSERT INTO #w (nosuch) VALUES (1) END", 0, nullptr},
        {"CREATE TABLE #x (k int); IF 1 = 0 INSERT INTO #x (nosuch) VALUES (1)", 0, nullptr},
        {"IF 1 = 0 BEGIN DECLARE @y int = 1; SELECT @y + id FROM a END", 0, nullptr},
        {"IF 1 = 0 BEGIN DECLARE @c int = (SELECT COUNT(*) FROM dbo.missing), @d int; SELECT @c + @d END", 0,
         nullptr},
        {"IF 1 = 1 DECLARE @x int ELSE DECLARE @x bigint", 134, nullptr},
        {"CREATE TABLE #t1 (k int); DROP TABLE #t1; CREATE TABLE #t1 (k int)", 2714,
         "There is already an object named '#t1' in the database."},
        {"IF 1 = 1 CREATE TABLE #t2 (k int) ELSE CREATE TABLE #t2 (k bigint)", 2714, nullptr},
    };
    for (const Case& k : cases) check(k);
    // A variable is declared from its DECLARE to the batch's end, whether the DECLARE runs or
    // not: one in a branch passed over is NULL, of its own type, and never given its initial value.
    EXPECT_EQ(c.query("IF 1 = 0 BEGIN DECLARE @x int = 5 END; SELECT @x"), (Rows{{"NULL"}}));
    EXPECT_EQ(c.query("WHILE 1 = 0 DECLARE @w varchar(3); SET @w = 'abcd'; SELECT @w"), (Rows{{"abc"}}));
    EXPECT_EQ(c.query("IF 1 = 1 SET NOCOUNT ON ELSE BEGIN IF 1 = 1 DECLARE @e int END; SET @e = 7; SELECT @e"),
              (Rows{{"7"}}));
    check({"SELECT @late; IF 1 = 0 DECLARE @late int", 137, nullptr});
    // A DECLARE that runs again in a loop keeps its variable, and assigns only its initial value.
    EXPECT_EQ(c.query("DECLARE @n int = 0; WHILE @n < 3 BEGIN DECLARE @sum int; DECLARE @one int = 1;"
                      " SET @sum = ISNULL(@sum, 0) + @one; SET @n = @n + 1 END; SELECT @n, @sum"),
              (Rows{{"3", "3"}}));
}

// A qualified name binds to a table (or alias) of its query or of one around it, an ON clause
// to the tables joined so far, and WHERE, GROUP BY and HAVING to the tables' columns, never to
// the names of the select list.
TEST_F(CompileRules, NamesBindAsSqlServerBindsThem) {
    const Case cases[] = {
        {"SELECT a.id FROM a AS x", 4104, "The multi-part identifier \"a.id\" could not be bound."},
        {"SELECT x.id FROM a AS x WHERE a.v = 1", 4104, nullptr},
        {"SELECT x.id FROM a AS x ORDER BY a.id", 4104, nullptr},
        {"SELECT x.v FROM a AS x GROUP BY x.v HAVING MAX(a.id) > 1", 4104, nullptr},
        {"SELECT id FROM a AS x WHERE EXISTS (SELECT 1 FROM b WHERE b.id = a.id)", 4104, nullptr},
        {"UPDATE x SET v = 1 FROM a AS x WHERE a.id = 1", 4104, nullptr},
        {"DELETE FROM a WHERE b.id = 1", 4104, nullptr},
        {"MERGE INTO a AS x USING b ON x.id = b.id WHEN MATCHED AND a.v = 1 THEN DELETE;", 4104, nullptr},
        {"SELECT q.* FROM a AS x", 107,
         "The column prefix 'q' does not match with a table name or alias name used in the query."},
        {"SELECT x.id FROM a x JOIN b y ON y.w = 1 AND only_c = 1 JOIN c z ON z.id = x.id", 207,
         "Invalid column name 'only_c'."},
        {"SELECT x.id FROM a x JOIN (b y JOIN c z ON z.id = y.id) ON y.id = x.id AND only_c = 1", 0, nullptr},
        {"SELECT x.id FROM a x WHERE EXISTS (SELECT 1 FROM b JOIN c ON c.id = b.id AND c.v = x.v AND w = 1)", 0,
         nullptr},
        {"SELECT v + 1 AS k FROM a WHERE k = 11", 207, "Invalid column name 'k'."},
        {"SELECT v AS k, COUNT(*) FROM a GROUP BY k", 207, nullptr},
        {"SELECT v AS k FROM a GROUP BY v HAVING k > 1", 207, nullptr},
        {"SELECT v + 1 AS k FROM a ORDER BY k", 0, nullptr},
        {"SELECT id AS v FROM a WHERE v = 10", 0, nullptr},
        {"SELECT dbo.a.id FROM a WHERE a.v = 10", 0, nullptr},
        // A JOIN binds tighter than a comma: its ON sees its own chain of tables alone.
        {"SELECT x.id FROM a x, b y JOIN c z ON z.id = x.id", 4104,
         "The multi-part identifier \"x.id\" could not be bound."},
        {"SELECT x.id FROM a x, b y JOIN c z ON z.id = y.id, c w WHERE w.id = x.id", 0, nullptr},
    };
    for (const Case& k : cases) check(k);
    // The table's own column, not the select list's name: one row has v = 10.
    EXPECT_EQ(c.query("SELECT id AS v FROM a WHERE v = 10"), (Rows{{"1"}}));
    // In a subquery, a name its own tables lack is an outer query's column, also where the
    // subquery's select list gives that name to something else (b's w is 1 and 2 by id).
    EXPECT_EQ(c.query("SELECT y.id FROM b y WHERE EXISTS (SELECT a.v AS w FROM a WHERE w = 1)"), (Rows{{"1"}}));
    EXPECT_EQ(c.query("SELECT y.id FROM b y WHERE EXISTS (SELECT a.v AS w FROM a JOIN c ON c.id = a.id AND w = 2)"),
              (Rows{{"2"}}));
    EXPECT_EQ(c.query("SELECT y.id FROM b y WHERE 1 = (SELECT COUNT(*) AS w FROM a GROUP BY a.v HAVING w = 2)"),
              (Rows{{"2"}}));
}

// A grouped query names only what it groups by, aggregates and the columns of queries around
// it; an ORDER BY orders the rows a query gives, and a query nested in another gives no order
// but a TOP's.
TEST_F(CompileRules, GroupsAggregatesAndOrdersAreSqlServers) {
    const Case cases[] = {
        {"SELECT id, MAX(v) FROM a", 8120,
         "Column 'a.id' is invalid in the select list because it is not contained in either an aggregate function "
         "or the GROUP BY clause."},
        {"SELECT x.id, COUNT(*) FROM a x GROUP BY x.v", 8120, nullptr},
        {"SELECT @@ROWCOUNT, v + 1, COUNT(*) FROM a GROUP BY v", 0, nullptr},
        {"DECLARE @n int, @v int; SELECT @n = COUNT(*), @v = v FROM a", 8120, nullptr},
        {"SELECT v FROM a GROUP BY v HAVING id > 1", 8121,
         "Column 'a.id' is invalid in the HAVING clause because it is not contained in either an aggregate function "
         "or the GROUP BY clause."},
        {"SELECT v FROM a GROUP BY v ORDER BY id", 8127,
         "Column \"a.id\" is invalid in the ORDER BY clause because it is not contained in either an aggregate "
         "function or the GROUP BY clause."},
        {"SELECT v AS k, COUNT(*) FROM a GROUP BY v HAVING MAX(id) > 1 ORDER BY k, COUNT(*) DESC, 2", 0, nullptr},
        {"SELECT x.v FROM a x GROUP BY v", 0, nullptr},
        {"SELECT x.id FROM a x WHERE x.v = (SELECT MAX(b.v) FROM b WHERE b.id > x.id)", 0, nullptr},
        {"SELECT b.v, (SELECT MAX(a.v) FROM a WHERE a.id = b.v) FROM b GROUP BY b.v", 0, nullptr},
        {"SELECT id FROM a WHERE MAX(v) = 1", 147, nullptr},
        {"SELECT (SELECT COUNT(*) FROM a b WHERE MAX(b.v) = 1) FROM a x", 147, nullptr},
        // An aggregate of outer columns in a subquery's WHERE is the outer query's.
        {"SELECT (SELECT COUNT(*) FROM a b WHERE b.v = MAX(x.v)) FROM a x", 0, nullptr},
        {"SELECT COUNT(*) FROM a GROUP BY (SELECT 1)", 144, nullptr},
        {"SELECT DISTINCT v FROM a ORDER BY id", 145,
         "ORDER BY items must appear in the select list if SELECT DISTINCT is specified."},
        {"SELECT DISTINCT v + 1 FROM a ORDER BY v + 1", 0, nullptr},
        {"SELECT v FROM a UNION SELECT v FROM b ORDER BY id", 104,
         "ORDER BY items must appear in the select list if the statement contains a UNION, INTERSECT or EXCEPT "
         "operator."},
        {"SELECT id FROM (SELECT id FROM a ORDER BY id) d", 1033,
         "The ORDER BY clause is invalid in views, inline functions, derived tables, subqueries, and common table "
         "expressions, unless TOP, OFFSET or FOR XML is also specified."},
        {"SELECT id FROM a WHERE id IN (SELECT id FROM b ORDER BY id)", 1033, nullptr},
        {"WITH w AS (SELECT id FROM a ORDER BY id) SELECT id FROM w", 1033, nullptr},
        {"SELECT id FROM a WHERE v = (SELECT TOP 1 v FROM b ORDER BY id DESC)", 0, nullptr},
        {"INSERT INTO c (id) SELECT id + 10 FROM a ORDER BY id", 0, nullptr},
        {"SELECT TOP ? id FROM a", 102, "Incorrect syntax near '?'."},
    };
    for (const Case& k : cases) check(k);
}

// The forms of TOP, OFFSET and HAVING SQL Server knows: a share of the rows (rounded up), rows
// skipped and fetched after an ORDER BY, and a HAVING without GROUP BY over the rows as one group
// (one row, even of no rows, when it holds).
TEST_F(CompileRules, RowLimitsAndOneGroup) {
    ok("INSERT INTO c VALUES (2, 20, 2), (3, 30, 3)");
    const std::pair<const char*, Rows> ran[] = {
        {"SELECT TOP (50) PERCENT id FROM c ORDER BY id DESC", {{"3"}, {"2"}}},
        {"SELECT TOP 100 PERCENT id FROM c ORDER BY id", {{"1"}, {"2"}, {"3"}}},
        {"SELECT TOP (0) PERCENT id FROM c", {}},
        {"DECLARE @p float = 34; SELECT id FROM c WHERE id IN (SELECT TOP (@p) PERCENT id FROM c ORDER BY v)",
         {{"1"}, {"2"}}},
        {"SELECT COUNT(*) FROM (SELECT TOP (1) PERCENT id FROM c UNION ALL SELECT TOP 50 PERCENT id FROM c) u", {{"3"}}},
        {"SELECT id FROM c ORDER BY id OFFSET 1 ROWS", {{"2"}, {"3"}}},
        {"SELECT id FROM c ORDER BY id DESC OFFSET 0 ROWS FETCH NEXT 1 ROW ONLY", {{"3"}}},
        {"DECLARE @skip int = 1, @take int = 1; SELECT id FROM c ORDER BY id OFFSET @skip ROW FETCH FIRST @take ROWS ONLY",
         {{"2"}}},
        {"SELECT id FROM (SELECT id FROM c ORDER BY id OFFSET 2 ROWS) d", {{"3"}}},
        {"SELECT id FROM a UNION ALL SELECT id FROM c ORDER BY id OFFSET (SELECT COUNT(*) FROM b) ROWS "
         "FETCH NEXT 2 ROWS ONLY",
         {{"2"}, {"2"}}},
        {"SELECT 'many' FROM c HAVING COUNT(*) > 1", {{"many"}}},
        {"SELECT 1 FROM c WHERE 1 = 0 HAVING COUNT(*) = 0", {{"1"}}},
        {"SELECT 1 FROM c HAVING MAX(v) > 100", {}},
        {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM c WHERE c.id = a.id + 2 HAVING COUNT(*) = 0)", {{"2"}}},
    };
    for (const auto& [sql, rows] : ran) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(c.query(sql), rows);
    }
    const Case cases[] = {
        {"SELECT TOP (101) PERCENT id FROM c", 1031, "Percent values must be between 0 and 100."},
        {"DELETE TOP (10) PERCENT FROM c", 102, nullptr},
        {"SELECT id FROM c ORDER BY id OFFSET -1 ROWS", 10742,
         "The offset specified in a OFFSET clause may not be negative."},
        {"DECLARE @n int = -1; SELECT id FROM c ORDER BY id OFFSET @n ROWS", 10742, nullptr},
        {"SELECT id FROM c ORDER BY id OFFSET 0 ROWS FETCH NEXT 0 ROWS ONLY", 10744,
         "The number of rows provided for a FETCH clause must be greater then zero."},
        {"SELECT TOP 1 id FROM c ORDER BY id OFFSET 1 ROWS", 10741,
         "A TOP can not be used in the same query or sub-query as a OFFSET."},
        {"SELECT id FROM c OFFSET 1 ROWS", 102, nullptr},
        {"SELECT id FROM c ORDER BY id OFFSET 1", 102, nullptr},
        {"SELECT id FROM c HAVING COUNT(*) > 0", 8120, nullptr},
        {"SELECT * FROM c HAVING COUNT(*) > 0", 8120,
         "Column 'c.id' is invalid in the select list because it is not contained in either an aggregate function or "
         "the GROUP BY clause."},
        {"SELECT x.* FROM a x JOIN b y ON y.id = x.id GROUP BY x.v", 8120, nullptr},
        {"SELECT x.*, COUNT(*) FROM a x JOIN b y ON y.id = x.id GROUP BY x.id, x.v", 0, nullptr},
    };
    for (const Case& k : cases) check(k);
}

// A TOP ... PERCENT in a subquery that names an outer query's column takes its share of the rows
// each outer row gives it, in the subquery's order.
TEST_F(CompileRules, TopPercentOfACorrelatedSubquery) {
    ok("CREATE TABLE g (id int NOT NULL PRIMARY KEY, grp int NOT NULL, v int NOT NULL)");
    ok("INSERT INTO g VALUES (1, 1, 40), (2, 1, 30), (3, 1, 20), (4, 1, 10), (5, 2, 50), (6, 2, 60), (7, 3, 70)");
    const std::pair<const char*, Rows> ran[] = {
        {"SELECT id FROM g o WHERE id IN (SELECT TOP (50) PERCENT i.id FROM g i WHERE i.grp = o.grp ORDER BY i.v)"
         " ORDER BY id",
         {{"3"}, {"4"}, {"5"}, {"7"}}},
        {"SELECT id, (SELECT TOP (50) PERCENT i.v FROM g i WHERE i.grp = o.grp ORDER BY i.id DESC) FROM g o"
         " WHERE id IN (1, 5, 7) ORDER BY id",
         {{"1", "10"}, {"5", "60"}, {"7", "70"}}},
        {"SELECT id FROM g o WHERE EXISTS (SELECT TOP (10) PERCENT 1 FROM g i WHERE i.grp = o.grp AND i.v > 55)"
         " ORDER BY id",
         {{"5"}, {"6"}, {"7"}}},
        {"SELECT id FROM g o WHERE 2 = (SELECT COUNT(*) FROM (SELECT TOP (50) PERCENT i.id, i.v AS w FROM g i"
         " WHERE i.grp = o.grp ORDER BY w) d) ORDER BY id",
         {{"1"}, {"2"}, {"3"}, {"4"}}},
        // A share of the distinct rows; a share of a union's first query.
        {"SELECT id FROM g o WHERE (SELECT COUNT(*) FROM (SELECT DISTINCT TOP (50) PERCENT i.grp FROM g i"
         " WHERE i.grp <= o.grp) d) = 2",
         {{"7"}}},
        {"SELECT id FROM g o WHERE (SELECT COUNT(*) FROM (SELECT TOP (50) PERCENT i.id FROM g i WHERE i.grp = o.grp"
         " UNION ALL SELECT 0) u) = 3 ORDER BY id",
         {{"1"}, {"2"}, {"3"}, {"4"}}},
    };
    for (const auto& [sql, rows] : ran) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(c.query(sql), rows);
    }
    check({"SELECT id FROM g o WHERE id IN (SELECT TOP (101) PERCENT i.id FROM g i WHERE i.grp = o.grp)", 1031,
           "Percent values must be between 0 and 100."});
}

// A division by zero fails the statement (SQL Server's ANSI_WARNINGS and ARITHABORT are on).
TEST_F(CompileRules, ADivisionByZeroFails) {
    for (const char* sql : {"SELECT 1 / 0", "SELECT 7 % (v - 10) FROM a", "SELECT 1.5 / 0.0", "UPDATE a SET v = v / 0"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(c.exec(sql), SQL_ERROR);
        ASSERT_FALSE(c.last_diags().empty());
        EXPECT_EQ(c.last_diags()[0].native, 8134);
        EXPECT_EQ(c.last_diags()[0].message, "Divide by zero error encountered.");
    }
    EXPECT_EQ(c.query("SELECT 7 / 2, 7 % 3, v / 3 FROM a WHERE id = 1"), (Rows{{"3", "1", "3"}}));
}

}  // namespace
