// A pushed package adapted to the server's schema, and the census of its row operations.
#include "pkg_fixture.h"
#include "qk/qk_jsonwriter.h"
#include "qk/qk_varray.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_handle_conflicts_push.h"
#include "server/tav_respond_push.h"

namespace {

struct PushPkgTest : PkgTest {
  void SetUp() override {
    PkgTest::SetUp();
    tav_pkg__create(ctx, dir.c_str(), 4, &pkg);
    ASSERT_EQ(take_error(), "ok");
  }
  void exec(const std::string &sql) {
    QK_sqlite__exec(ctx, pkg.db, sql.c_str());
    ASSERT_EQ(take_error(), "ok") << sql;
  }
};

// The fixture's schema JSON with its edits applied: each pair replaces the first occurrence of
// its first text by its second.
static std::string edited_schema(std::initializer_list<std::pair<std::string, std::string>> edits) {
  std::string json = k_fixture_schema_json;
  for (const auto &e : edits) json.replace(json.find(e.first), e.first.size(), e.second);
  return json;
}

TEST_F(PushPkgTest, ClientTablesFollowTheServersSchema) {
  // The client knew customers.name as "nm" and a column 9 the server dropped since; its
  // orders are of an older definition of that table (a column taken into sync changed the
  // table's txid since) with the same columns.
  exec("CREATE TABLE \"p$u$1001\" (z_rid BLOB, z_txid INTEGER, \"id\", \"nm\", \"photo\", \"old\")");
  exec("INSERT INTO \"p$u$1001\" VALUES (x'01', 5, 'C:1', 'ann', NULL, 'gone')");
  exec("CREATE TABLE \"p$rd$1001\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)");
  exec("CREATE TABLE \"p$u$1002\" (z_rid BLOB, z_txid INTEGER, \"cust\", \"line\")");
  exec("INSERT INTO \"p$u$1002\" VALUES (x'02', 5, 'S:1', 3)");
  exec("CREATE TABLE \"p$rd$1002\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)");
  exec("INSERT INTO \"p$rd$1002\" VALUES (x'02', 5, 4, 5)");
  // Generation packages keep their generation columns through a rebuild.
  exec("CREATE TABLE \"p$u$1003\" (z_rid BLOB, z_gen_del INT, z_gen_add INT, \"o_cust\", \"o_line\", \"qty\", \"t\", \"dropped\")");
  exec("INSERT INTO \"p$u$1003\" VALUES (x'03', NULL, -2, 4, 1, 2, NULL, 'x')");
  QK_vhash *schema = nullptr;
  std::string json = edited_schema({{"\"name\":\"name\"", "\"name\":\"nm\""},
                                    {"\"txid\":7", "\"txid\":6"},
                                    {"\"3\":{\"name\":\"photo\"", "\"9\":{\"name\":\"old\"},\"3\":{\"name\":\"photo\""},
                                    {"\"4\":{\"name\":\"t\"", "\"8\":{\"name\":\"dropped\"},\"4\":{\"name\":\"t\""}});
  QK_vhash__alloc__from_json(ctx, &schema, json.c_str());
  ASSERT_EQ(take_error(), "ok");
  int outdated = -1;
  tav_push__resolve_schema_changes(ctx, pkg.db, d, schema, &outdated);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_EQ(outdated, 0);
  EXPECT_EQ(rows(pkg.db, "SELECT * FROM \"p$u$1001\""), "\x01|5|C:1|ann|NULL");
  EXPECT_EQ(rows(pkg.db, "SELECT name FROM pragma_table_info('p$u$1001')"), "z_rid;z_txid;id;name;photo");
  EXPECT_EQ(rows(pkg.db, "SELECT * FROM \"p$u$1002\""), "\x02|5|S:1|3");
  EXPECT_EQ(rows(pkg.db, "SELECT * FROM \"p$rd$1002\""), "\x02|5|4|5");
  EXPECT_EQ(rows(pkg.db, "SELECT name FROM pragma_table_info('p$u$1003')"), "z_rid;z_gen_del;z_gen_add;o_cust;o_line;qty;t");
  EXPECT_EQ(rows(pkg.db, "SELECT z_gen_add, o_cust FROM \"p$u$1003\""), "-2|4");
  QK_vhash__free(ctx, schema);
}

// Changes the server's schema cannot take are not dropped: the package stays as the client
// sent it and the push must wait for the client's pull.
TEST_F(PushPkgTest, ChangesTheServersSchemaCannotTakeAreKept) {
  // Table 1009 is no longer synchronised; the client's lines table knew only columns the
  // server no longer has.
  const std::string gone = "\"1003\":{\"name\":\"lines\"";
  const std::string lines_cols = "\"cols\":{\"1\":{\"name\":\"o_cust\"";
  struct Case {
    const char *name;
    std::string json;
    std::vector<std::string> package;
    int outdated;
  } cases[] = {
      {"rows of a table no longer synchronised",
       edited_schema({{gone, "\"1009\":{\"name\":\"gone\",\"txid\":3,\"cols\":{\"1\":{\"name\":\"v\"}}}," + gone}}),
       {"CREATE TABLE \"p$u$1009\" (z_rid BLOB, z_txid INTEGER, \"v\")",
        "CREATE TABLE \"p$rd$1009\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)"},
       1},
      {"only deletions of a table no longer synchronised",
       edited_schema({{gone, "\"1009\":{\"name\":\"gone\",\"txid\":3,\"cols\":{\"1\":{\"name\":\"v\"}}}," + gone}}),
       {"CREATE TABLE \"p$rd$1009\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)"},
       1},
      {"no changes of a table no longer synchronised",
       edited_schema({{gone, "\"1009\":{\"name\":\"gone\",\"txid\":3,\"cols\":{\"1\":{\"name\":\"v\"}}}," + gone}}),
       {}, 0},
      {"rows without a column the server still has",
       edited_schema({{lines_cols, "\"cols\":{\"8\":{\"name\":\"x\"}},\"old\":{\"1\":{\"name\":\"o_cust\""}}),
       {"CREATE TABLE \"p$u$1003\" (z_rid BLOB, z_txid INTEGER, \"x\")",
        "CREATE TABLE \"p$rd$1003\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)"},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tav_pkg__close(ctx, &pkg);
    tav_pkg__create(ctx, dir.c_str(), 4, &pkg);
    ASSERT_EQ(take_error(), "ok");
    for (const std::string &sql : c.package) exec(sql);
    const std::string before = rows(pkg.db, "SELECT group_concat(sql, ';') FROM sqlite_master");
    QK_vhash *schema = nullptr;
    QK_vhash__alloc__from_json(ctx, &schema, c.json.c_str());
    ASSERT_EQ(take_error(), "ok");
    int outdated = -1;
    tav_push__resolve_schema_changes(ctx, pkg.db, d, schema, &outdated);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_EQ(outdated, c.outdated);
    EXPECT_EQ(rows(pkg.db, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
    QK_vhash__free(ctx, schema);
  }
}

// The client's names are data: a name its package has is selected whatever it holds; one it
// has not is a malformed package, refused before anything of the package changes.
TEST_F(PushPkgTest, ClientNamesAreMatchedAgainstThePackageAndQuoted) {
  const std::string attack = "qty\\\" \\\"qty\\\" FROM \\\"old_p$u$1003\\\" u; DROP TABLE \\\"p$rd$1003\\\"; --";
  struct Case {
    const char *what;
    std::string json_name;     // the client's name of column 3 (qty), as JSON text
    std::string package_name;  // the package's column, as SQL text
    const char *error;         // "ok" or the start of the error
  } cases[] = {
      {"quotes", R"(q\"ty)", R"("q""ty")", "ok"},
      {"semicolon and brackets", "[q;ty]", R"("[q;ty]")", "ok"},
      {"other case", "QTY2", R"("qty2")", "ok"},
      {"300 characters", std::string(300, 'q'), "\"" + std::string(300, 'q') + "\"", "ok"},
      {"statements after the name", attack, R"("qty")",
       "400:Invalid package. The client's schema names the column \"qty\" \"qty\" FROM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tav_pkg__close(ctx, &pkg);
    tav_pkg__create(ctx, dir.c_str(), 4, &pkg);
    ASSERT_EQ(take_error(), "ok");
    exec("CREATE TABLE \"p$u$1003\" (z_rid BLOB, z_txid INTEGER, \"o_cust\", \"o_line\", " + c.package_name + ", \"t\")");
    exec("INSERT INTO \"p$u$1003\" VALUES (x'03', 5, 4, 1, 2, NULL)");
    exec("CREATE TABLE \"p$rd$1003\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)");
    const std::string before = rows(pkg.db, "SELECT group_concat(sql, ';') FROM sqlite_master");
    QK_vhash *schema = nullptr;
    QK_vhash__alloc__from_json(ctx, &schema,
                               edited_schema({{"\"name\":\"qty\"", "\"name\":\"" + c.json_name + "\""}}).c_str());
    ASSERT_EQ(take_error(), "ok");
    int outdated = -1;
    tav_push__resolve_schema_changes(ctx, pkg.db, d, schema, &outdated);
    std::string error = take_error();
    EXPECT_EQ(error.substr(0, strlen(c.error)), c.error);
    if (std::string(c.error) == "ok") {
      EXPECT_EQ(rows(pkg.db, "SELECT name FROM pragma_table_info('p$u$1003')"), "z_rid;z_txid;o_cust;o_line;qty;t");
      EXPECT_EQ(rows(pkg.db, "SELECT qty FROM \"p$u$1003\""), "2");
    } else {
      EXPECT_EQ(rows(pkg.db, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
    }
    QK_vhash__free(ctx, schema);
  }
}

TEST_F(PushPkgTest, CensusListsTheKindsOfOperationsInSchemaOrder) {
  for (const char *t : {"1001", "1002", "1003"}) {
    exec(std::string("CREATE TABLE \"p$u$") + t + "\" (z_rid BLOB, z_txid INTEGER)");
    exec(std::string("CREATE TABLE \"p$rd$") + t +
         "\" (rid BLOB NOT NULL, txid_rec_add INTEGER, txid_rec_del INTEGER, txid INTEGER)");
  }
  exec("INSERT INTO \"p$rd$1001\" VALUES (x'01', 9, NULL, 9)");
  exec("INSERT INTO \"p$rd$1003\" VALUES (x'02', NULL, 4, 9)");
  exec("INSERT INTO \"p$rd$1003\" VALUES (x'03', 9, 4, 9)");
  QK_varray *census = nullptr;
  tav_respond__census_package_ops(ctx, d, pkg.db, &census);
  ASSERT_EQ(take_error(), "ok");
  QK_string *s = nullptr;
  QK_string__alloc(ctx, &s);
  QK_jsonwriter *w = nullptr;
  QK_jsonwriter__alloc(ctx, &w, s);
  QK_varray__write_json(ctx, census, w);
  QK_jsonwriter__free(ctx, w);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_STREQ(QK_string__sz(s), R"([{"op":"tbl_add_row","tbl":"1001"},{"op":"tbl_update_row","tbl":"1003"},)"
                                 R"({"op":"tbl_delete_row","tbl":"1003"}])");
  QK_string__free(ctx, s);
  QK_varray__free(ctx, census);
}

}  // namespace
