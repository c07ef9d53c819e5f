// Download packages built against the SQL Server stand-in for every kind of client baseline,
// each package read from outside (python's sqlite3) and judged by the package inspector.
#include "download_fixture.h"

#include <tuple>
#include <vector>

#include "common/tav_parse_defin_query.h"
#include "server/tav_db_mssql_acl.h"
#include "server/tav_handle_conflicts_download.h"

#if defined(STANDIN_DRIVER) && defined(STANDIN_CLI)

namespace {

StorePrivateOdbcIni g_odbc_ini;

// Fixture for one export at a time: each build() replaces the parsed baseline, the status answer
// and the open package left by the one before, so a test can chain builds and then read the latest
// package with rows() and inspect_pkg().
struct BuilderTest : DownloadTest {
  // Status answer of the last build, or null when the export gave none; freed before every build
  // and in TearDown.
  QK_vhash *status = nullptr;
  // Client baseline parsed by the last build; its collections are freed before each new parse and
  // in TearDown.
  tav_baseline b = {};

  // Frees what the last build left before the base fixture's own teardown runs.
  void TearDown() override {
    QK_vhash__free(ctx, status);
    tav_baseline__free_collections(ctx, &b);
    DownloadTest::TearDown();
  }
  // Builds in a transaction of its own, as a pull does; "ok" or the error.
  std::string build(int pv, const std::string &from, int push = 0, int full = 0, const QK_uint8 *pending = nullptr,
                    tav_filter *f = nullptr, tav_filter *pf = nullptr, const QK_vhash *fb = nullptr,
                    QK_int64 pushed = 0, const char *pushed_package = nullptr) {
    // Drops the previous baseline's collections and zeroes b, so nothing from an earlier build is
    // carried into this one.
    tav_baseline__free_collections(ctx, &b);
    b = {};
    // An empty text stands for a client with no baseline at all: b then stays zeroed, which the
    // fresh-client tests rely on.
    if (!from.empty()) tav_respond__parse_baseline(ctx, from.c_str(), &b);
    EXPECT_EQ(take_error(), "ok") << from;
    // Set after parsing, because the reset above cleared them; pushed_package is only borrowed, so
    // the caller's string must outlive the call.
    b.pushed_txid = pushed;
    b.pushed_package = pushed_package;
    QK_vhash__free(ctx, status);
    status = nullptr;
    // Closing the last package first means pkg.path stays null when this export writes no package,
    // which the "nothing to send" checks read.
    tav_pkg__close(ctx, &pkg);
    QK_int64 g = 0;
    // The value begin_tx writes into g is handed to the export, which runs inside this
    // transaction.
    tav_db_mssql__begin_tx(ctx, h, &g);
    EXPECT_EQ(take_error(), "ok");
    // Argument order after the handle: version, push flag, full flag, baseline, g, pending ids,
    // current filter, previous filter, filter base; the outputs are the package and the status
    // answer.
    tav_export__package(ctx, work.c_str(), &ops, h, pv, push, full, &b, g, pending, f, pf, fb, 0, &pkg, &status);
    std::string err = take_error();
    // Commits only when the export succeeded; otherwise it rolls back, so a failing build leaves
    // nothing on the server for the next one.
    if (err == "ok")
      tav_db_mssql__commit_tx(ctx, h);
    else
      tav_db_mssql__rollback_tx(ctx, h);
    EXPECT_EQ(take_error(), "ok");
    // Returns the export's error as take_error renders it, "ok" or code and message such as
    // "71:...", for tests to compare directly.
    return err;
  }
  std::string status_json() {
    if (!status) return "<none>";
    QK_string *s = nullptr;
    QK_string__alloc(ctx, &s);
    QK_vhash__to_json(ctx, status, s);
    std::string r = QK_string__sz(s);
    QK_string__free(ctx, s);
    return r;
  }
  // Commits a package a status answer left open, so that it can be read.
  void close_open_package() {
    // Only a build that answered with a status leaves this handle open; asserting first stops a
    // plain package from being touched here.
    ASSERT_NE(pkg.db, nullptr);
    sqlite3_exec(pkg.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_close(pkg.db);
    // Cleared once closed, so the next tav_pkg__close in build() is not handed a closed handle.
    pkg.db = nullptr;
  }
  // Writes the server's current schema as JSON to work/schema.json, for the inspector's --schema
  // check of a fresh package.
  std::string schema_file() {
    tav_defin *d = nullptr;
    QK_int64 s = 0;
    tav_db_mssql__fetch_schema(ctx, h, nullptr, &s, nullptr, &d);
    QK_string *json = nullptr;
    tav_defin__to_json(ctx, d, &json);
    EXPECT_EQ(take_error(), "ok");
    std::string p = work + "/schema.json";
    std::ofstream(p) << QK_string__sz(json);
    QK_string__free(ctx, json);
    tav_defin__free(ctx, &d);
    return p;
  }
  QK_int64 max_txid() { return int64("SELECT MAX(txid) FROM tavrin.demo$t$tx"); }
  // A filter stored under the id, as the store hands it out.
  tav_filter *stored_filter(int id, const std::string &json) {
    std::string out;
    EXPECT_EQ(cli("add-filter " + dataDir + " shop demo " + std::to_string(id) + " '" + json + "'", &out), 0) << out;
    tav_filter *f = nullptr;
    tav_db_mssql__get_filter(ctx, h, id, nullptr, &f);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_NE(f, nullptr);
    return f;
  }
  // The package's filter base, or the member at path in it ("NULL" when absent).
  std::string filter_base(int pv, const std::string &path = "") {
    // Versions below 6 keep the base in p$tx row 0's rebaseid, but only when it is text; version 6
    // keeps it under "filter-base" in generation 0's id. A path such as .\"items\" is appended to
    // the JSON path.
    return pv < 6 ? rows("SELECT CASE WHEN typeof(rebaseid) = 'text' THEN json_extract(rebaseid, '$" + path +
                         "') END FROM p$tx WHERE txid = 0")
                  : rows("SELECT json_extract(id, '$.\"filter-base\"" + path + "') FROM p$gen WHERE generation = 0");
  }
  // A baseline text with its count field replaced.
  static std::string with_count(const std::string &base, long long count) {
    // Replaces the fourth comma-separated field: for "a,b,c,7,e", c is 5 and d is 7, giving
    // "a,b,c," + count + ",e". Expects at least four commas, as the baselines here have.
    size_t a = base.find(','), b1 = base.find(',', a + 1), c = base.find(',', b1 + 1), d = base.find(',', c + 1);
    return base.substr(0, c + 1) + std::to_string(count) + base.substr(d);
  }
};

}  // namespace

TEST(DownloadStatements, TxidRangeHoldsItsStretchAndTheSingleTxids) {
  QK_context *ctx = nullptr;
  // Uses a context of its own rather than the fixture's, since no server is needed.
  ASSERT_EQ(QK_context__alloc(&ctx), QK_OK);
  QK_varray *txids = nullptr;
  QK_varray__alloc(ctx, &txids);
  QK_varray__append__int64(ctx, txids, 3);
  struct {
    QK_int64 txid;
    const QK_varray *list;
    int expected;
  } cases[] = {{5, nullptr, 1}, {9, nullptr, 1}, {4, nullptr, 0}, {3, nullptr, 0}, {3, txids, 1}, {0, txids, 0}};
  for (const auto &c : cases) {
    int in = -1;
    tav_export__txid_in_range(ctx, c.txid, 5, 9, c.list, &in);
    EXPECT_FALSE(QK_context__has_error(ctx));
    EXPECT_EQ(in, c.expected) << c.txid;
  }
  int in = -1;
  // A txid above the range's end is an error rather than an answer of 0, even with a list given.
  tav_export__txid_in_range(ctx, 10, 5, 9, txids, &in);
  QK_error err;
  QK_context__get_error(ctx, &err);
  EXPECT_EQ(QK_ERROR_CODE(err), 91u) << "a txid past the end is a schema change under the export";
  // Clears the expected error so the frees that follow run on a context without one.
  QK_context__reset_error(ctx);
  QK_varray__free(ctx, txids);
  QK_context__free(ctx);
}

TEST_F(BuilderTest, PackageStatementsNameEveryColumnOnce) {
  tav_defin *d = nullptr;
  QK_int64 s = 0;
  tav_db_mssql__fetch_schema(ctx, h, nullptr, &s, nullptr, &d);
  QK_string *sql = nullptr;
  // Version 4 rows carry z_rid and z_txid ahead of the user columns, version 6 carries z_rid with
  // the two generation columns; user columns follow in schema order, each quoted.
  tav_export__build_row_insert(ctx, 4, d, items.c_str(), &sql);
  EXPECT_EQ(std::string(QK_string__sz(sql)),
            "INSERT INTO \"p$u$" + items + "\" (z_rid,z_txid,\"id\",\"name\",\"qty\") VALUES (?,?,?,?,?)");
  QK_string__free(ctx, sql);
  tav_export__build_row_insert(ctx, 6, d, items.c_str(), &sql);
  EXPECT_EQ(std::string(QK_string__sz(sql)), "INSERT INTO \"p$u$" + items +
                                                 "\" (z_rid,z_gen_del,z_gen_add,\"id\",\"name\",\"qty\") VALUES "
                                                 "(?,?,?,?,?,?)");
  QK_string__free(ctx, sql);
  QK_vhash *dump = nullptr;
  // The dump names column 3 as qty only, yet the insert also carries id, so each dumped row can be
  // matched to its row.
  QK_vhash__alloc__from_json(ctx, &dump, "{\"3\":\"qty\"}");
  tav_export__build_dump_insert(ctx, d, items.c_str(), dump, &sql);
  EXPECT_EQ(std::string(QK_string__sz(sql)), "INSERT INTO \"p$u$" + items + "\" (\"id\", \"qty\") VALUES (?,?)");
  QK_string__free(ctx, sql);
  QK_vhash__free(ctx, dump);
  tav_defin__free(ctx, &d);
  EXPECT_EQ(take_error(), "ok");
}

TEST_F(BuilderTest, FreshClientOfEveryVersionGetsTheWholeDbfile) {
  // first is the stamp of txid 1 in hex, last the newest server txid as text; both are compared
  // with what each version's header holds.
  std::string schema = schema_file(), first = rstamp_hex(1), last = std::to_string(max_txid());
  for (int pv = 2; pv <= 6; pv++) {
    SCOPED_TRACE(pv);
    ASSERT_EQ(build(pv, ""), "ok");
    ASSERT_EQ(status, nullptr) << status_json();
    ASSERT_NE(pkg.path, nullptr);
    // rows() joins columns with "|" and rows with ";", so "A|1;c|3" is two rows of name and qty.
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv) + " --schema " + schema), "ok");
    EXPECT_EQ(rows("SELECT name, qty FROM \"p$u$" + items + "\" WHERE name IS NOT NULL ORDER BY name"), "A|1;c|3");
    EXPECT_EQ(rows("SELECT label FROM \"p$u$" + parts + "\" WHERE label IS NOT NULL"), "p1");
    if (pv <= 3) {
      EXPECT_EQ(rows("SELECT count(*) FROM p$s"), "1");
      // A count equal to the highest txid means every txid from 1 to last has a row.
      EXPECT_EQ(rows("SELECT count(*), max(txid) FROM p$tx WHERE txid > 0"), last + "|" + last);
      EXPECT_EQ(rows("SELECT count(*) FROM p$tx WHERE scheme = 'last_sync_txid'"), "0");
    } else if (pv <= 5) {
      EXPECT_EQ(rows("SELECT lower(hex(rstamp)) FROM p$tx WHERE txid = 'first'"), first);
      std::string base = rows("SELECT rstamp FROM p$tx WHERE txid = 0");
      // Version 4 and 5 headers begin their baseline text with the newest txid and a comma.
      EXPECT_EQ(base.substr(0, last.size() + 1), last + ",") << base;
      EXPECT_EQ(rows("SELECT count(*) FROM p$tx WHERE txid = -1"), "1") << "the schema goes to a new client";
      if (pv == 5) {
        EXPECT_EQ(rows("SELECT txid, rstamp FROM p$tx WHERE txid > 0 ORDER BY txid LIMIT 1"), "1|1");
      }
    } else {
      // Version 6 carries pv, first stamp and schema in generation 0's JSON id instead of p$tx.
      EXPECT_EQ(rows("SELECT json_extract(id, '$.pv'), json_extract(id, '$.\"first-rstamp\"'), "
                     "json_type(id, '$.schema') FROM p$gen WHERE generation = 0"),
                "6|" + first + "|object");
      EXPECT_NE(rows("SELECT count(*) FROM p$gen WHERE generation > 0"), "0");
    }
  }
}

TEST_F(BuilderTest, IncrementalPullSendsOnlyWhatTheClientLacks) {
  for (int pv : {4, 5, 6}) {
    SCOPED_TRACE(pv);
    ASSERT_EQ(build(pv, ""), "ok");
    // The baseline a client would hold after taking the package just built.
    std::string base = next_baseline();
    QK_int64 t3 = write("UPDATE dbo.items SET qty = qty + 10 WHERE id = 3");
    ASSERT_EQ(build(pv, base), "ok");
    ASSERT_NE(pkg.path, nullptr) << status_json();
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
    // Only row c changed, so it is the one row sent for items.
    EXPECT_EQ(rows("SELECT name FROM \"p$u$" + items + "\""), "c");
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE name LIKE '%" + parts + "'"), "0")
        << "an unchanged table stays out";
    if (pv < 6) {
      EXPECT_EQ(rows("SELECT txid FROM \"p$rd$" + items + "\""), std::to_string(t3));
    } else {
      EXPECT_EQ(rows("SELECT json_type(id, '$.schema') FROM p$gen WHERE generation = 0"), "NULL")
          << "an unchanged schema is not sent again";
    }

    // Taken after the incremental package, so the client now lacks nothing.
    std::string upToDate = next_baseline();
    ASSERT_EQ(build(pv, upToDate), "ok");
    EXPECT_EQ(pkg.path, nullptr) << "nothing to send";
    // Same baseline with push set: the export must still write a package.
    ASSERT_EQ(build(pv, upToDate, 1), "ok");
    ASSERT_NE(pkg.path, nullptr) << "the answer to a push always has a package";
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
  }
}

// Runs for versions 4 and 5 only, the forms that list missing txids in the baseline.
TEST_F(BuilderTest, AListedMissingTxidReachesEveryTableItChanged) {
  // The client holds T4 but lacks T3, which changed both tables: every table reads the one
  // table of listed txids the pull makes.
  for (int pv : {4, 5}) {
    SCOPED_TRACE(pv);
    const std::string v = std::to_string(pv);
    ASSERT_EQ(build(pv, ""), "ok");
    std::string base = next_baseline();
    // T3 touches both tables; the write that follows is T4, which the client is made to hold.
    QK_int64 t3 = write("UPDATE dbo.items SET qty = 30 + " + v + " WHERE id = 3; UPDATE dbo.parts SET label = N'l" + v +
                        "' WHERE id = 1;");
    write("UPDATE dbo.items SET qty = 40 + " + v + " WHERE id = 1");
    ASSERT_EQ(build(pv, base), "ok");
    std::string held = next_baseline();
    ASSERT_EQ(std::count(held.begin(), held.end(), ','), 4) << held;
    // The last comma ends the count field and the comma before it starts it, so stoll reads the
    // count; for "x,y,z,12,w" it gives 12.
    long long count = std::stoll(held.substr(held.rfind(',', held.rfind(',') - 1) + 1));
    // One fewer counted and "m" followed by t3 appended: the client claims T3 is missing while
    // holding T4.
    ASSERT_EQ(build(pv, with_count(held, count - 1) + "m" + std::to_string(t3)), "ok") << status_json();
    ASSERT_NE(pkg.path, nullptr) << status_json();
    EXPECT_EQ(inspect_pkg("--version " + v), "ok");
    // Only row 3's T3 value arrives; row 1's T4 change is already held and is not sent again.
    EXPECT_EQ(rows("SELECT qty FROM \"p$u$" + items + "\" ORDER BY id"), std::to_string(30 + pv));
    EXPECT_EQ(rows("SELECT label FROM \"p$u$" + parts + "\""), "l" + v);
    EXPECT_EQ(rows("SELECT txid FROM \"p$rd$" + parts + "\""), std::to_string(t3));
  }
}

TEST_F(BuilderTest, TxidBaselineTheServerDoesNotHoldAsIs) {
  ASSERT_EQ(build(4, ""), "ok");
  std::string base = next_baseline();
  long long count = std::stoll(base.substr(base.rfind(',', base.rfind(',') - 1) + 1));

  // Overwrites the 32 characters after the first comma with F, so the baseline names a stamp the
  // server does not match.
  std::string stranger = base.substr(0, base.find(',') + 1) + std::string(32, 'F') + base.substr(base.find(',') + 33);
  ASSERT_EQ(build(4, stranger), "ok");
  // A stamp it cannot place gets only the first stamp back and no package.
  EXPECT_EQ(status_json(), "{\"first-rstamp\":\"" + rstamp_hex(1) + "\"}");
  EXPECT_EQ(pkg.path, nullptr);

  // Two transactions fewer than the server counts: the client learns which versions it
  // should hold ("245").
  ASSERT_EQ(build(4, with_count(base, count - 2)), "ok") << base << " " << with_count(base, count - 2);
  ASSERT_EQ(status_json(), "{\"missing-tx-count\":2}") << base << " " << with_count(base, count - 2);
  // A count answer leaves its package open; it is committed here so rows() can read it.
  close_open_package();
  EXPECT_EQ(inspect_pkg("--version 4"), "ok");
  // The rows of the version table with 16-byte rids are the versions the client should hold.
  EXPECT_EQ(rows("SELECT count(*) FROM \"p$rv$" + items + "\" WHERE length(rid) = 16"), "2");
  EXPECT_EQ(rows("SELECT txid FROM \"p$rv$" + items + "\" WHERE rid = X''"), "{\"safe\":true}");
  EXPECT_EQ(rows("SELECT rstamp FROM p$tx WHERE txid = 0"), base) << "the client's own baseline with the server count";

  std::string out;
  // Purges the server's history through txid 99 with the CLI; the same baseline is then refused
  // with code 71 instead of being answered.
  ASSERT_EQ(cli("purge " + dataDir + " shop demo 99", &out), 0) << out;
  EXPECT_EQ(build(4, base), "71:Older client version can't recover if the baseline has been purged.");
}

TEST_F(BuilderTest, GenerationBaselineTheServerDoesNotHoldAsIs) {
  ASSERT_EQ(build(6, ""), "ok");
  std::string base = next_baseline();
  // A generation baseline starts with the generation number, which stoll reads up to the first
  // non-digit.
  QK_int64 gen = std::stoll(base);
  write("UPDATE dbo.items SET qty = 7 WHERE id = 3");

  // Names a generation suffix the server does not match, so only the first stamp comes back with a
  // package of generations.
  ASSERT_EQ(build(6, std::to_string(gen) + "g999999"), "ok");
  EXPECT_EQ(status_json(), "{\"first-rstamp\":\"" + rstamp_hex(1) + "\"}");
  close_open_package();
  EXPECT_EQ(rows("SELECT min(generation), max(generation) FROM p$gen WHERE generation > 0"),
            "1|" + std::to_string(gen)) << "the server's generations up to the client's";

  std::string out;
  // Purging through the client's generation leaves nothing to build on, so the tables come again
  // behind a filter-discard marker.
  ASSERT_EQ(cli("purge " + dataDir + " shop demo " + std::to_string(gen), &out), 0) << out;
  ASSERT_EQ(build(6, base), "ok");
  ASSERT_NE(pkg.path, nullptr) << status_json();
  EXPECT_EQ(inspect_pkg("--version 6"), "ok");
  for (const std::string &t : {items, parts}) {
    EXPECT_EQ(rows("SELECT count(*) FROM \"p$u$" + t + "\" WHERE z_rid = 'filter-discard'"), "1") << t;
  }
  EXPECT_EQ(rows("SELECT name FROM \"p$u$" + items + "\" WHERE name IS NOT NULL ORDER BY name"), "A;c")
      << "everything again, from scratch";
}

TEST_F(BuilderTest, Version6OnATxidBaselineGetsTheUpgrade) {
  ASSERT_EQ(build(5, ""), "ok");
  std::string base = next_baseline();
  QK_int64 t3 = write("UPDATE dbo.items SET qty = 8 WHERE id = 3");
  // A version 5 baseline pulled as version 6 gets an upgrade package, checked without a version
  // flag.
  ASSERT_EQ(build(6, base), "ok");
  ASSERT_NE(pkg.path, nullptr);
  // The upgrade's generation table lists the server's generations only; its header is p$tx.
  EXPECT_EQ(inspect_pkg(), "ok");
  // Header row 0 carries the old scheme 5 and the literal *UPGRADING* stamp.
  EXPECT_EQ(rows("SELECT scheme, rstamp FROM p$tx WHERE txid = 0"), "5|*UPGRADING*");
  // T3 is placed in generation 2 or later, after the generation the upgrade starts from.
  EXPECT_EQ(rows("SELECT count(*) FROM p$tx WHERE txid = " + std::to_string(t3) + " AND generation >= 2"), "1");
  EXPECT_NE(rows("SELECT count(*) FROM p$gen WHERE generation > 0"), "0");
  EXPECT_EQ(rows("SELECT qty FROM \"p$u$" + items + "\""), "8");
}

TEST_F(BuilderTest, TablesTheClientDiscardsComeFromScratchWithTheirMarker) {
  ASSERT_EQ(build(4, ""), "ok");
  // ";F" followed by a table name marks that table as discarded by the client, so it is sent whole
  // though only parts changed.
  std::string base = next_baseline() + ";F" + items;
  write("UPDATE dbo.parts SET label = N'q1' WHERE id = 1");
  ASSERT_EQ(build(4, base), "ok");
  EXPECT_EQ(inspect_pkg("--version 4"), "ok");
  // Version 4 marks the discard with a text rid at txid -1 ahead of the whole table.
  EXPECT_EQ(rows("SELECT count(*) FROM \"p$rd$" + items + "\" WHERE rid = 'filter-discard' AND txid = -1"), "1");
  EXPECT_EQ(rows("SELECT name FROM \"p$u$" + items + "\" ORDER BY name"), "A;c");
  // Version 2 has no markers: a fake change at txid 1 makes the client drop its rows.
  ASSERT_EQ(build(2, base), "ok");
  EXPECT_EQ(inspect_pkg("--version 2"), "ok");
  // One deletion and one addition at txid 1, plus an empty row at txid 1, stand in for the marker.
  EXPECT_EQ(rows("SELECT count(*) FROM \"p$rd$" + items + "\" WHERE txid = 1 AND txid_rec_add = 1"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM \"p$rd$" + items + "\" WHERE txid_rec_del = 1"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM \"p$u$" + items + "\" WHERE z_txid = 1 AND name IS NULL"), "1");
}

TEST_F(BuilderTest, StampOnlyAndEmptyPackages) {
  QK_int64 last = max_txid();
  QK_int64 t = 0, rebaseid = 0;
  QK_uint8 rstamp[16] = {0};
  // Fetches the stamp and rebase id of t1, which a client that last synced at t1 would present.
  tav_db_mssql__get_tx_info(ctx, h, t1, nullptr, &t, rstamp, &rebaseid);
  struct {
    bool known;
    std::string rows;
    int notClone;
  } cases[] = {{true, "", 0}, {false, "", 1}};
  // Builds "t1;t1+1;...;last" and "1;2;...;last", the txids each package must list.
  for (QK_int64 x = t1; x <= last; x++) cases[0].rows += (x > t1 ? ";" : "") + std::to_string(x);
  for (QK_int64 x = 1; x <= last; x++) cases[1].rows += (x > 1 ? ";" : "") + std::to_string(x);
  for (const auto &c : cases) {
    QK_uint8 r[16];
    memcpy(r, rstamp, 16);
    // Flipping every bit of the first byte makes the stamp differ from t1's.
    if (!c.known) r[0] ^= 0xFF;
    int notClone = -1;
    tav_export__rstamp_package(ctx, &ops, h, 3, t1, r, rebaseid, &notClone, work.c_str(), &pkg);
    ASSERT_EQ(take_error(), "ok");
    EXPECT_EQ(notClone, c.notClone);
    EXPECT_EQ(inspect_pkg("--version 3"), "ok");
    EXPECT_EQ(rows("SELECT txid FROM p$tx WHERE txid > 0 ORDER BY txid"), c.rows);
    // Only the known client gets a last_sync_txid row, at t1.
    EXPECT_EQ(rows("SELECT txid FROM p$tx WHERE scheme = 'last_sync_txid'"), c.known ? std::to_string(t1) : "");
    tav_pkg__close(ctx, &pkg);
  }
  int notClone = -1;
  // With no handle and version 6 the stamp-only package holds generation 0 with pv alone.
  tav_export__rstamp_package(ctx, &ops, nullptr, 6, 5, rstamp, 0, &notClone, work.c_str(), &pkg);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_EQ(notClone, 1);
  EXPECT_EQ(inspect_pkg("--version 6"), "ok");
  EXPECT_EQ(rows("SELECT generation, id FROM p$gen"), "0|{\"pv\":6}");
}

TEST_F(BuilderTest, FilteredTableSendsItsSetAndTheSetDigest) {
  // With qty > 1 only row c (qty 3) passes; A (qty 1) is held back.
  tav_filter *f = stored_filter(1, "{\"tbls\":{\"" + items + "\":{\"where\":\"qty > 1\"}}}");
  ASSERT_NE(f, nullptr);
  for (int pv : {4, 6}) {
    SCOPED_TRACE(pv);
    // The same filter is passed as current and previous, so only the filtered set is sent.
    ASSERT_EQ(build(pv, "", 0, 0, nullptr, f, f), "ok");
    ASSERT_NE(pkg.path, nullptr) << status_json();
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
    EXPECT_EQ(rows("SELECT name FROM \"p$u$" + items + "\" WHERE name IS NOT NULL"), "c");
    std::string digest = filter_base(pv, ".\"" + items + "\"");
    // The digest for items begins with "#".
    EXPECT_EQ(digest.substr(0, 1), "#") << digest;
  }
  tav_filter__free(ctx, &f);
}

// A client that synced under a filter, then took its rows without one, holds no filtered set
// any more: the package tells it so with an empty filter base, and when the filter comes back
// the row outside it goes. A client whose base the package left alone would offer the old set
// digest, which matches the filtered set again and would vouch for the row the filter withholds.
TEST_F(BuilderTest, AFilterThatGoesAndComesBackLeavesNoRowOutsideIt) {
  tav_filter *f = stored_filter(1, "{\"tbls\":{\"" + items + "\":{\"where\":\"qty > 1\"}}}");
  ASSERT_NE(f, nullptr);
  // Deletions in versions below 6 are rows in p$rd with a blob rid and no addition; in version 6
  // they are rows in p$u with a blob rid and no name.
  std::string deletions =
      "SELECT count(*) FROM \"p$rd$" + items + "\" WHERE typeof(rid) = 'blob' AND txid_rec_add IS NULL";
  std::string deletionsV6 =
      "SELECT count(*) FROM \"p$u$" + items + "\" WHERE typeof(z_rid) = 'blob' AND name IS NULL";
  for (int pv = 3; pv <= 6; pv++) {
    SCOPED_TRACE(pv);
    QK_vhash *fb = nullptr;
    // The client keeps its filter base unless a package brings a new one.
    auto take_base = [&]() {
      std::string base = filter_base(pv);
      // "NULL" means the package carried no base, so fb keeps the previous one.
      if (base == "NULL") return;
      QK_vhash__free(ctx, fb);
      fb = nullptr;
      QK_vhash__alloc__from_json(ctx, &fb, base.c_str());
      EXPECT_EQ(take_error(), "ok") << base;
    };
    // A version 3 client is first served as version 4, so that a filter base exists to hand back.
    ASSERT_EQ(build(pv < 4 ? 4 : pv, "", 0, 0, nullptr, f, f), "ok");
    take_base();
    ASSERT_NE(fb, nullptr) << "the filtered set's digest";
    // Version 3 sends the same text without a count, so the count field is set to 0.
    std::string base = pv < 4 ? with_count(next_baseline(), 0) : next_baseline();

    // No current filter, previous f and its base: the pull delivers the rows the filter held back.
    ASSERT_EQ(build(pv, base, 0, 0, nullptr, nullptr, f, fb), "ok");
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
    EXPECT_EQ(rows("SELECT name FROM \"p$u$" + items + "\" WHERE name IS NOT NULL"), "A")
        << "the row the filter held back";
    // An empty base tells the client it no longer holds a filtered set.
    EXPECT_EQ(filter_base(pv), "{}");
    take_base();  // the baseline stays: no transaction came in

    // The filter returns with no previous one; the empty base must not vouch for row A.
    ASSERT_EQ(build(pv, base, 0, 0, nullptr, f, nullptr, fb), "ok");
    ASSERT_NE(pkg.path, nullptr) << status_json();
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
    EXPECT_EQ(rows(pv < 6 ? deletions : deletionsV6), "1") << "the row outside the filter goes";
    QK_vhash__free(ctx, fb);
  }
  // A client that never held a filter base gets none.
  ASSERT_EQ(build(5, ""), "ok");
  // A plain version 5 package writes rebaseid 0 rather than a text base.
  EXPECT_EQ(rows("SELECT rebaseid FROM p$tx WHERE txid = 0"), "0");
  ASSERT_EQ(build(6, ""), "ok");
  EXPECT_EQ(filter_base(6), "NULL");
  tav_filter__free(ctx, &f);
}

// A push moves c out of the filter, inserts a row outside it and one inside: its follow-up
// deletes both rows outside, each once; a package that follows up no push knows only of c.
TEST_F(BuilderTest, APushsFollowUpDeletesTheRowsItWroteOutsideTheFilter) {
  tav_filter *f = stored_filter(1, "{\"tbls\":{\"" + items + "\":{\"where\":\"qty > 1\"}}}");
  ASSERT_NE(f, nullptr);
  // Index 0 serves versions below 6, index 1 version 6; the three columns count deletions,
  // distinct rows and those made at the push itself.
  const std::string deletions[] = {
      "SELECT count(*), count(DISTINCT rid), sum(txid_rec_del = %T) FROM \"p$rd$" + items +
          "\" WHERE typeof(rid) = 'blob' AND txid_rec_add IS NULL",
      "SELECT count(*), count(DISTINCT z_rid), sum(z_gen_del = (SELECT generation FROM p$gen ORDER BY generation DESC "
      "LIMIT 1)) FROM \"p$u$" + items + "\" WHERE typeof(z_rid) = 'blob' AND name IS NULL"};
  for (int pv = 3; pv <= 6; pv++) {
    SCOPED_TRACE(pv);
    QK_vhash *fb = nullptr;
    ASSERT_EQ(build(pv < 4 ? 4 : pv, "", 0, 0, nullptr, f, f), "ok");
    std::string held = filter_base(pv < 4 ? 4 : pv);
    QK_vhash__alloc__from_json(ctx, &fb, held.c_str());
    ASSERT_EQ(take_error(), "ok") << held;
    std::string base = pv < 4 ? with_count(next_baseline(), 0) : next_baseline();
    QK_int64 pushed =
        write("UPDATE dbo.items SET qty = 0 WHERE name = N'c'; INSERT INTO dbo.items (name, qty) VALUES (N'out', 0), "
              "(N'in', 5);");
    std::string query = deletions[pv == 6];
    // %T is filled with the pushed txid for the p$rd form; version 6 compares with the newest
    // generation instead.
    if (pv < 6) query.replace(query.find("%T"), 2, std::to_string(pushed));
    // Without a followed push only c's deletion is known; following the push also deletes "out",
    // each row once, with one deletion made at the push.
    for (QK_int64 followed : {QK_int64(0), pushed}) {
      SCOPED_TRACE(followed);
      // Version 3 is served with no filter base.
      ASSERT_EQ(build(pv, base, 1, 0, nullptr, f, f, pv < 4 ? nullptr : fb, followed), "ok");
      EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
      EXPECT_EQ(rows("SELECT name FROM \"p$u$" + items + "\" WHERE name IS NOT NULL"), "in");
      EXPECT_EQ(rows(query), followed ? "2|2|1" : "1|1|0");
    }
    // Restores the data so the next version starts from the same rows.
    exec("DELETE FROM dbo.items WHERE name IN (N'out', N'in'); UPDATE dbo.items SET qty = 3 WHERE name = N'c'");
    QK_vhash__free(ctx, fb);
  }
  tav_filter__free(ctx, &f);
}

// A pushed package of the version's form with, per table, the row ids it inserts and those
// it updates (the update's base is the txid or generation 1).
static void write_pushed_package(const std::string &path, int pv,
                                 const std::vector<std::tuple<std::string, std::string, bool>> &rows) {
  // Versions below 6 get p$tx and p$rd tables, version 6 gets p$gen and p$u tables; each tuple
  // gives the table, a hex rid and whether the row was inserted.
  std::string sql = pv < 6 ? "CREATE TABLE p$tx (txid INTEGER NOT NULL, scheme VARCHAR NULL, rstamp BLOB, rebaseid "
                             "INTEGER);"
                           : "CREATE TABLE p$gen (generation INTEGER PRIMARY KEY, id INTEGER);";
  for (const auto &[tbl, rid, inserted] : rows) {
    // An insert has no base, written as NULL; an update's base is 1.
    std::string base = inserted ? "NULL" : "1";
    if (pv < 6)
      sql += "CREATE TABLE IF NOT EXISTS \"p$rd$" + tbl + "\" (rid BLOB NOT NULL, txid_rec_add INTEGER NULL, " +
             "txid_rec_del INTEGER NULL, txid INTEGER NOT NULL); INSERT INTO \"p$rd$" + tbl + "\" VALUES (X'" + rid +
             "', 9223372036854775792, " + base + ", 9223372036854775792);";
    else
      sql += "CREATE TABLE IF NOT EXISTS \"p$u$" + tbl + "\" (z_rid BLOB, z_gen_del INT, z_gen_add INT, name TEXT); " +
             "INSERT INTO \"p$u$" + tbl + "\" VALUES (X'" + rid + "', " + base + ", -2, 'x');";
  }
  // Removes any earlier file so sqlite3_open creates an empty one; the CREATE IF NOT EXISTS forms
  // then allow several rows per table.
  std::filesystem::remove(path);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A push inserts a row the server keeps and one it dropped, and updates a row: its follow-up
// sends the kept row and a deletion of the dropped one, whose version the server never had;
// a follow-up that sends the tables from scratch (the client discards its rows) needs none.
TEST_F(BuilderTest, APushsFollowUpDeletesTheInsertsTheServerDidNotKeep) {
  // Two fixed hex rids for rows the server never holds: one given as an insert it dropped, one as
  // an update.
  const std::string dropped = "00112233445566778899aabbccddeeff", updated = "ffeeddccbbaa99887766554433221100";
  const std::string pushedPath = work + "/pushed";
  for (int pv : {5, 6}) {
    SCOPED_TRACE(pv);
    ASSERT_EQ(build(pv, ""), "ok");
    std::string base = next_baseline();
    QK_int64 pushed = write("INSERT INTO dbo.items (name, qty) VALUES (N'kept', 4)");
    const std::string keptQuery = pv < 6 ? "SELECT rid FROM \"p$rd$" + items + "\" WHERE txid_rec_add = " +
                                               std::to_string(pushed)
                                         : "SELECT z_rid FROM \"p$u$" + items + "\" WHERE name = 'kept'";
    ASSERT_EQ(build(pv, base, 1, 0, nullptr, nullptr, nullptr, nullptr, pushed), "ok");
    std::string kept = rows(keptQuery);
    // The kept row's rid as rows() shows it, 32 characters, which write_pushed_package then uses
    // inside an X'' literal.
    ASSERT_EQ(kept.size(), 32u) << kept;
    write_pushed_package(pushedPath, pv, {{items, kept, true}, {items, dropped, true}, {items, updated, false}});
    const std::string deletions =
        pv < 6 ? "SELECT hex(rid), txid_rec_add, txid_rec_del, txid = (SELECT MAX(txid) FROM p$tx WHERE txid > 0 "
                 "AND typeof(txid) = 'integer') FROM \"p$rd$" + items +
                     "\" WHERE txid_rec_add IS NULL AND typeof(rid) = 'blob'"
               : "SELECT hex(z_rid), z_gen_del, z_gen_add, name, qty FROM \"p$u$" + items + "\" WHERE z_rid = X'" +
                     dropped + "'";
    for (int full : {0, 1}) {
      SCOPED_TRACE(full);
      // full 1 sends the tables from scratch; full 0 sends only changes, with the pushed package
      // read from pushedPath.
      ASSERT_EQ(build(pv, base, 1, full, nullptr, nullptr, nullptr, nullptr, pushed, pushedPath.c_str()), "ok");
      EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
      EXPECT_EQ(rows(keptQuery), kept);
      if (full)
        EXPECT_EQ(rows(deletions), "");
      else
        EXPECT_EQ(rows(deletions), pv < 6 ? "00112233445566778899AABBCCDDEEFF|NULL|" + std::to_string(pushed) + "|1"
                                          : "00112233445566778899AABBCCDDEEFF|NULL|0|NULL|NULL");
    }
    // Removes the kept row so the next version starts from the same data.
    exec("DELETE FROM dbo.items WHERE name = N'kept'");
  }
}

TEST_F(BuilderTest, WriteBlockingFilterCatchesWritesOutsideItsSet) {
  // The where text carries the WRITE_BLOCKING marker before a condition on z$this.qty.
  tav_filter *f = stored_filter(2, "{\"tbls\":{\"" + items + "\":{\"where\":\"{{{WRITE_BLOCKING}}}z$this.qty > 1\"}}}");
  struct {
    std::string sql;
    int expected;
  } cases[] = {{"", 42},  // the first schema transaction wrote no rows: untouched
               {"UPDATE dbo.items SET qty = 4 WHERE id = 3", 0},
               {"INSERT INTO dbo.parts VALUES (3, 3, N'p3')", 0},
               {"UPDATE dbo.parts SET label = N'x' WHERE id = 1", 1},  // its parent a is outside the set
               {"UPDATE dbo.items SET qty = 0 WHERE id = 3", 1}};
  for (const auto &c : cases) {
    // An empty statement checks txid 1; otherwise the check runs on the txid of the write just
    // made.
    QK_int64 txid = c.sql.empty() ? 1 : write(c.sql);
    // Starts at 42 so an answer left untouched stays visible.
    int violated = 42;
    QK_int64 g = 0;
    tav_db_mssql__begin_tx(ctx, h, &g);
    tav_export__write_block_violated(ctx, &ops, h, f, txid, &violated);
    std::string err = take_error();
    // Always rolls back: the check is read-only for this test, and the error is kept for the
    // assertion below.
    tav_db_mssql__rollback_tx(ctx, h);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_EQ(err, "ok") << c.sql;
    EXPECT_EQ(violated, c.expected) << c.sql;
  }
  tav_filter__free(ctx, &f);
}

// A client whose filter left out items.qty and the parts table; its user's filter now takes
// both. The filter id it names gives the builder the previous filter.
TEST_F(BuilderTest, AFilterChangeDumpsTheColumnsAndSendsTheTablesThePreviousFilterLeftOut) {
  // narrow leaves out items' column 3 and the whole parts table; wide is an empty filter that
  // takes both.
  tav_filter *narrow = stored_filter(
      1, "{\"tbls\":{\"" + items + "\":{\"cols\":{\"3\":{\"exclude\":true}}},\"" + parts + "\":{\"exclude\":true}}}");
  tav_filter *wide = stored_filter(2, "{}");
  for (int pv = 3; pv <= 6; pv++) {
    SCOPED_TRACE(pv);
    // Version 3 is first served as version 4, as in the filter tests above.
    ASSERT_EQ(build(pv < 4 ? 4 : pv, "", 0, 0, nullptr, narrow, narrow), "ok");
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE name LIKE '%" + parts + "'"), "0");
    // A version-3 client sends its baseline in the same text, without a count.
    std::string base = pv < 4 ? with_count(next_baseline(), 0) : next_baseline();
    // wide is current and narrow previous, so the builder can tell what the client lacks.
    ASSERT_EQ(build(pv, base, 0, 0, nullptr, wide, narrow), "ok");
    ASSERT_NE(pkg.path, nullptr) << status_json();
    EXPECT_EQ(inspect_pkg("--version " + std::to_string(pv)), "ok");
    std::string markers = pv < 6 ? "SELECT rid FROM \"p$rd$" + items + "\" WHERE typeof(rid) = 'text'"
                                 : "SELECT z_rid FROM \"p$u$" + items + "\" WHERE typeof(z_rid) = 'text'";
    // Versions 4 to 6 get a column-dump marker and qty for each row; version 3 takes the whole
    // items table again after a filter-discard marker.
    if (pv >= 4) {
      EXPECT_EQ(rows(markers), "column-dump: qty");
      EXPECT_EQ(rows("SELECT id, qty FROM \"p$u$" + items + "\" WHERE z_rid IS NULL ORDER BY id"), "1|1;3|3");
    } else {
      EXPECT_EQ(rows(markers), "filter-discard") << "a version-3 client takes the table again instead";
      EXPECT_EQ(rows("SELECT name, qty FROM \"p$u$" + items + "\" ORDER BY name"), "A|1;c|3");
    }
    EXPECT_EQ(rows("SELECT label FROM \"p$u$" + parts + "\" WHERE label IS NOT NULL"), "p1")
        << "the table the previous filter left out comes whole";
  }
  tav_filter__free(ctx, &narrow);
  tav_filter__free(ctx, &wide);
}

// items synchronised without qty at first; qty is taken into sync after the client's pull.
struct ColumnDumpTest : BuilderTest {
  // Starts the items table in sync with id and name only, so qty is not yet synchronised.
  std::string item_columns() override { return "id name"; }
};

TEST_F(ColumnDumpTest, ColumnTakenIntoSyncIsDumpedOrDiscarded) {
  ASSERT_EQ(build(4, ""), "ok");
  std::string base = next_baseline();
  std::string out;
  if (cli("prepare-column " + dataDir + " shop demo dbo.items qty", &out) != 0) GTEST_SKIP() << "stand-in: " << out;
  ASSERT_EQ(build(4, base), "ok");
  ASSERT_NE(pkg.path, nullptr) << status_json();
  EXPECT_EQ(inspect_pkg("--version 4"), "ok");
  EXPECT_EQ(rows("SELECT count(*) FROM p$tx WHERE txid = -1"), "1") << "the new schema";
  // The marker and the new schema both sit at txid -1, ahead of the dumped qty values.
  EXPECT_EQ(rows("SELECT rid, txid FROM \"p$rd$" + items + "\""), "column-dump: qty|-1");
  EXPECT_EQ(rows("SELECT id, qty FROM \"p$u$" + items + "\" WHERE z_rid IS NULL ORDER BY id"), "1|1;3|3");
  // Version 2 has no dump marker, so the same baseline gets the fake change at txid 1 instead.
  ASSERT_EQ(build(2, base), "ok");
  EXPECT_EQ(inspect_pkg("--version 2"), "ok");
  EXPECT_EQ(rows("SELECT count(*) FROM \"p$rd$" + items + "\" WHERE txid = 1 AND txid_rec_add = 1"), "1")
      << "an old client drops the table's rows instead";
}

#endif
