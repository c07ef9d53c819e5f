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
        if (k.native == 0) {
            EXPECT_TRUE(runs(c, k.sql));
            return;
        }
        EXPECT_EQ(c.exec(k.sql), SQL_ERROR);
        ASSERT_FALSE(c.last_diags().empty());
        EXPECT_EQ(c.last_diags()[0].native, k.native);
        if (k.message != nullptr) {
            EXPECT_EQ(c.last_diags()[0].message, k.message);
        }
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
        {"IF 1 = 1 DECLARE @x int ELSE DECLARE @x bigint", 134, nullptr},
        {"CREATE TABLE #t1 (k int); DROP TABLE #t1; CREATE TABLE #t1 (k int)", 2714,
         "There is already an object named '#t1' in the database."},
        {"IF 1 = 1 CREATE TABLE #t2 (k int) ELSE CREATE TABLE #t2 (k bigint)", 2714, nullptr},
    };
    for (const Case& k : cases) check(k);
    // A DECLARE that runs again in a loop keeps its variable, and assigns only its initial value.
    EXPECT_EQ(c.query("DECLARE @n int = 0; WHILE @n < 3 BEGIN DECLARE @sum int; DECLARE @one int = 1;"
                      " SET @sum = ISNULL(@sum, 0) + @one; SET @n = @n + 1 END; SELECT @n, @sum"),
              (Rows{{"3", "3"}}));
}

}  // namespace
