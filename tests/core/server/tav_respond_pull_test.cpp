// The pull end to end against the SQL Server stand-in, from the query document and identity
// to status, protocol code and the compressed body (inflated by python's zlib and judged by
// the package inspector); the retried transaction with injected failures and waits.
#include "download_fixture.h"

#include <vector>

#include "server/tav_handle_conflicts_download.h"
#include "server/tav_respond_pull.h"

#if defined(STANDIN_DRIVER) && defined(STANDIN_CLI)

namespace {

StorePrivateOdbcIni g_odbc_ini;

// Holds the outputs of tav_respond__pull_request. reset frees them so each pull starts from nulls
// and a cleared error.
struct PullTest : DownloadTest {
  int status = 0;
  tav_pkg response = {};
  char *body = nullptr;
  QK_vhash *headers = nullptr;
  QK_string *message = nullptr;

  void SetUp() override {
    DownloadTest::SetUp();
    std::string out;
    // Grants pull on dbfile demo. A dbfile registered later has no entry, which is how the 403
    // case below arises.
    ASSERT_EQ(cli("add-acl " + dataDir + " shop demo '' anyone '*' pull allow", &out), 0) << out;
  }
  void TearDown() override {
    reset();
    DownloadTest::TearDown();
  }
  // Each pointer is nulled after freeing, so the next reset, including the one in TearDown, never
  // sees a freed pointer.
  void reset() {
    tav_pkg__close(ctx, &response);
    QK_free(ctx, body);
    body = nullptr;
    QK_vhash__free(ctx, headers);
    headers = nullptr;
    QK_string__free(ctx, message);
    message = nullptr;
    QK_context__reset_error(ctx);
  }
  // Runs a pull of the query (JSON of the query document; "null" for none); "ok" or the error.
  std::string pull(const std::string &query) {
    // Resetting first means every output inspected after pull belongs to this call alone.
    reset();
    QK_vhash *q = nullptr;
    // "null" passes no query hash, which the request answers with 400 "query string is required".
    if (query != "null") QK_vhash__alloc__from_json(ctx, &q, query.c_str());
    EXPECT_EQ(take_error(), "ok") << query;
    tav_respond__pull_request(ctx, &ops, conn, nullptr, nullptr, work.c_str(), q, nullptr, nullptr, &status, &response, &body,
                              &headers, &message);
    QK_vhash__free(ctx, q);
    // Only thrown errors come back here. Refusals answered over the protocol return "ok" with
    // status and body set.
    return take_error();
  }
  std::string header() {
    const char *v = nullptr;
    if (headers) QK_vhash__check__sz(ctx, headers, "X-Tavrin-Error-Code", &v);
    // Empty when no header hash was returned, as after a 304 or a 403.
    return v ? v : "";
  }
  std::string body_text() { return body ? body : "<none>"; }
  // The response body inflated into a package file; its path.
  std::string unpack() {
    if (!response.path) return "<no body>";
    std::string out = work + "/unpacked.pkg";
    // Inflates the body into out, which inspect and rows_of then open as a package.
    capture("/usr/bin/python3 -c \"import zlib,sys;open(sys.argv[2],'wb').write(zlib.decompress(open(sys.argv[1],'rb')"
            ".read()))\" '" + std::string(response.path) + "' '" + out + "'");
    return out;
  }
  // The rstamp column of the txid-0 row holds the baseline text a client sends back as "from".
  // Tests below cut it at commas to forge variants.
  std::string base_of(const std::string &file) { return rows_of(file, "SELECT rstamp FROM p$tx WHERE txid = 0"); }
};

}  // namespace

// Every fault of the query is the client's: a text of the protocol's own, or a bad request that
// the request entry answers 400 with the detailed error text ("error 400: <message>" here).
TEST_F(PullTest, QueryProblemsAnswer400) {
  // pvText states the accepted range, 2 to 6.
  const std::string zeros(32, '0'), pvText = "query string parameter 'pv' must be a package version from 2 to 6";
  auto not_integer = [](const std::string &key) {
    return "error 400:parameter '" + key + "' in query string must be an integer";
  };
  struct {
    std::string query, expected;
  } cases[] = {
      {"null", "400|query string is required"},
      {"{\"fid\":\"1\"}", "400|parameter 'db' in query string is required"},
      {"{\"db\":\"Demo\",\"fid\":\"1\"}", "error 400:name of a dbfile must begin with a lower case letter"},
      {"{\"db\":\"\",\"fid\":\"1\"}", "error 400:name of a dbfile cannot be an empty string"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"x\":\"12\"}", "400|expected '@' in query string parameter 'x'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"x\":\"" + std::string(31, 'a') + "G@5\"}",
       "400|invalid rstamp in query string parameter 'x' (must be ascii-encoded hex)"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"x\":\"0@x\"}",
       "error 400:parameter 'x' in query string must end in an integer after '@'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"x\":\"" + zeros + "@5x\"}",
       "error 400:parameter 'x' in query string must end in an integer after '@'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pending\":\"abc\"}",
       "400|invalid rstamp in query string parameter 'pending' (must be ascii-encoded hex)"},
      {"{\"db\":\"demo\"}", "error 400:parameter 'fid' in query string is required"},
      {"{\"db\":\"demo\",\"fid\":\"\"}", not_integer("fid")},
      {"{\"db\":\"demo\",\"fid\":\"7a\"}", not_integer("fid")},
      {"{\"db\":\"demo\",\"fid\":\"9223372036854775808\"}", not_integer("fid")},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"first\":\"x\"}", not_integer("first")},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"filter\":\"\"}", not_integer("filter")},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"filter\":\"one\"}", not_integer("filter")},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"from\":\"5g1x\"}", "error 400:invalid baseline \"from\" string"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"x\"}", not_integer("pv")},
      // Numbers no server could have are refused before anything counts with them.
      {"{\"db\":\"demo\",\"fid\":\"1\",\"first\":\"-9223372036854775808\"}",
       "400|number out of range in query string parameter 'first'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"5\",\"from\":\"9223372036854775807," + zeros + ",0,0,0\"}",
       "400|number out of range in query string parameter 'from'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"5\",\"rstamps\":\"\",\"from\":\"9223372036854775807," + zeros +
           ",0,0,0\"}",
       "400|number out of range in query string parameter 'from'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"5\",\"from\":\"5," + zeros + ",0,-9223372036854775808,0;t1\"}",
       "400|number out of range in query string parameter 'from'"},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"6\",\"from\":\"9223372036854775807g1\"}",
       "400|number out of range in query string parameter 'from'"},
      // Every version a client cannot be sent is refused alike.
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"0\"}", "400|" + pvText},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"1\"}", "400|" + pvText},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"7\"}", "400|" + pvText},
      {"{\"db\":\"demo\",\"fid\":\"1\",\"pv\":\"2147483647\"}", "400|" + pvText},
  };
  for (const auto &c : cases) {
    std::string err = pull(c.query);
    // Thrown errors are prefixed "error "; answered refusals read "status|body". Both kinds appear
    // in the table.
    std::string got = err == "ok" ? std::to_string(status) + "|" + body_text() : "error " + err;
    EXPECT_EQ(got, c.expected) << c.query;
    // No refusal may leave a package file behind.
    EXPECT_EQ(response.path, nullptr) << c.query;
  }
}

// The filter base a client sends back is checked before any of it reaches a where-clause.
TEST_F(PullTest, AFilterBaseHeaderOfTheWrongFormIsRefused) {
  // The first base pairs a timestamp under the empty key with a text under a numeric key, and is
  // accepted. A text carrying SQL, a number and a nested object are each refused with their own
  // 400 text.
  struct {
    std::string base, expected;
  } cases[] = {
      {"{\"\":\"2024-05-06 07:08:09.123\",\"123\":\"hash\"}", "200"},
      {"{\"\":\"2024-05-06'); DELETE FROM dbo.items; --\"}", "400|" + std::string(TAV_PROTO_TEXT_FILTER_BASE_TIME)},
      {"{\"\":20240506}", "400|" + std::string(TAV_PROTO_TEXT_FILTER_BASE_MEMBER)},
      {"{\"123\":{\"x\":1}}", "400|" + std::string(TAV_PROTO_TEXT_FILTER_BASE_MEMBER)},
  };
  for (const auto &c : cases) {
    reset();
    QK_vhash *q = nullptr, *base = nullptr;
    QK_vhash__alloc__from_json(ctx, &q, "{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"5\"}");
    QK_vhash__alloc__from_json(ctx, &base, c.base.c_str());
    ASSERT_EQ(take_error(), "ok");
    // The sixth argument carries the filter base hash.
    tav_respond__pull_request(ctx, &ops, conn, nullptr, nullptr, work.c_str(), q, base, nullptr, &status, &response, &body,
                              &headers, &message);
    EXPECT_EQ(take_error(), "ok");
    std::string got = status == 400 ? "400|" + body_text() : std::to_string(status);
    EXPECT_EQ(got, c.expected) << c.base;
    QK_vhash__free(ctx, q);
    QK_vhash__free(ctx, base);
  }
  // items still holds its two rows, so the text carrying SQL never ran.
  EXPECT_EQ(server_rows("SELECT COUNT(*) FROM dbo.items"), "2");
}

TEST_F(PullTest, FreshPullSendsTheCompressedPackageAndAnUpToDateOneNothing) {
  // A pull without "from" answers 200. The package travels through response.path, so body stays
  // null.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"5\"}"), "ok");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, nullptr);
  std::string file = unpack();
  EXPECT_EQ(inspect(file, "--version 5"), "ok");
  EXPECT_EQ(rows_of(file, "SELECT name FROM \"p$u$" + items + "\" ORDER BY name"), "A;c");
  std::string from = base_of(file);
  // Pulling from the baseline just received answers 304, with no file and no error header.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"5\",\"from\":\"" + from + "\"}"), "ok");
  EXPECT_EQ(status, 304);
  EXPECT_EQ(response.path, nullptr);
  EXPECT_EQ(header(), "");
}

// The client names a filter the server no longer holds (deleted after its users were given
// another, here none): nothing tells which tables, columns and rows the client holds, so every
// table comes again from scratch with its discard marker, and the schema with it.
TEST_F(PullTest, AFilterTheServerNoLongerHoldsSendsEverythingAgain) {
  // pv 3 to 6. For pv 3 the first pull asks for version 4, and its baseline is rewritten into the
  // version-3 text below.
  for (int pv = 3; pv <= 6; pv++) {
    SCOPED_TRACE(pv);
    std::string v = std::to_string(pv);
    ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"" + std::to_string(pv < 4 ? 4 : pv) + "\"}"), "ok");
    std::string file = unpack();
    // A version-3 client sends its baseline in the same text, without a count.
    std::string from = pv == 6 ? rows_of(file, "SELECT max(generation) || 'g' || id FROM p$gen")
                               : base_of(file);
    // Cuts at the third comma, inserts ",0", then appends from the last comma. "5,<stamp>,0,9,3"
    // becomes "5,<stamp>,0,0,3": the count field is set to 0.
    if (pv == 3) from = from.substr(0, from.find(',', from.find(',', from.find(',') + 1) + 1)) + ",0" +
                        from.substr(from.rfind(','));
    std::string query = "{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"" + v + "\",\"from\":\"" + from + "\"";
    ASSERT_EQ(pull(query + "}"), "ok");
    EXPECT_EQ(status, 304) << "the same client naming no filter is up to date";

    // Filter 8 is unknown to the server, so the same baseline now answers 200 with a full package.
    ASSERT_EQ(pull(query + ",\"filter\":\"8\"}"), "ok");
    ASSERT_EQ(status, 200) << body_text();
    file = unpack();
    EXPECT_EQ(inspect(file, "--version " + v), "ok");
    // Where the schema lives depends on the version: a p$s row for 3, the txid -1 row of p$tx for
    // 4 and 5, and a "schema" object in the generation-0 row of p$gen for 6.
    EXPECT_EQ(rows_of(file, pv == 3   ? "SELECT count(*) FROM p$s"
                            : pv < 6 ? "SELECT count(*) FROM p$tx WHERE txid = -1"
                                     : "SELECT json_type(id, '$.schema') = 'object' FROM p$gen WHERE generation = 0"),
              "1");
    for (const std::string &t : {items, parts}) {
      // Before version 6 the discard marker is a text rid in the p$rd$ table; in version 6 it is a
      // text z_rid in p$u$.
      EXPECT_EQ(rows_of(file, pv < 6 ? "SELECT rid FROM \"p$rd$" + t + "\" WHERE typeof(rid) = 'text'"
                                     : "SELECT z_rid FROM \"p$u$" + t + "\" WHERE typeof(z_rid) = 'text'"),
                "filter-discard")
          << t;
    }
    EXPECT_EQ(rows_of(file, "SELECT name FROM \"p$u$" + items + "\" WHERE name IS NOT NULL ORDER BY name"), "A;c");
    EXPECT_EQ(rows_of(file, "SELECT label FROM \"p$u$" + parts + "\" WHERE label IS NOT NULL"), "p1");
  }
}

TEST_F(PullTest, StatusAnswersCarryTheStatusDocument) {
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"4\"}"), "ok");
  std::string from = base_of(unpack());
  // Replaces the 32-digit rstamp after the first comma with E's and keeps the other fields, giving
  // a baseline the server does not know.
  std::string stranger = from.substr(0, from.find(',') + 1) + std::string(32, 'E') + from.substr(from.find(',') + 33);

  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"4\",\"from\":\"" + stranger + "\"}"), "ok");
  EXPECT_EQ(status, 244);
  std::string file = unpack();
  EXPECT_EQ(inspect(file, "--version 4"), "ok");
  // The status document is the txid column of the p$tx row whose scheme is "HTTP 244".
  EXPECT_EQ(rows_of(file, "SELECT txid FROM p$tx WHERE scheme = 'HTTP 244'"),
            "{\"first-rstamp\":\"" + rstamp_hex(1) + "\"}");

  // Version 3 reads no status document: it gets a stamp package instead.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"3\",\"from\":\"" + stranger + "\"}"), "ok");
  EXPECT_EQ(status, 244);
  file = unpack();
  EXPECT_EQ(inspect(file, "--version 3"), "ok");
  EXPECT_EQ(rows_of(file, "SELECT count(*) FROM p$tx WHERE scheme = 'HTTP 244'"), "0");
  EXPECT_EQ(rows_of(file, "SELECT min(txid) FROM p$tx WHERE txid > 0"), "1");

  // A stamp-only pull whose baseline the server does not know.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"4\",\"rstamps\":\"\",\"from\":\"" + stranger + "\"}"), "ok");
  EXPECT_EQ(status, 244);

  // Two transactions fewer than the server counts: 245 with the package of row versions.
  size_t c3 = from.find(',', from.find(',', from.find(',') + 1) + 1), c4 = from.find(',', c3 + 1);
  std::string short2 = from.substr(0, c3 + 1) + std::to_string(std::stoll(from.substr(c3 + 1)) - 2) + from.substr(c4);
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"4\",\"from\":\"" + short2 + "\"}"), "ok");
  EXPECT_EQ(status, 245);
  file = unpack();
  EXPECT_EQ(inspect(file, "--version 4"), "ok");
  EXPECT_EQ(rows_of(file, "SELECT txid FROM p$tx WHERE scheme = 'HTTP 244'"), "{\"missing-tx-count\":2}");

  // A version-6 client still on a txid baseline is answered in the transaction form.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"6\",\"from\":\"" + short2 + "\"}"), "ok");
  EXPECT_EQ(status, 245) << body_text();
  file = unpack();
  EXPECT_EQ(inspect(file, "--version 5"), "ok");
  EXPECT_EQ(rows_of(file, "SELECT txid FROM p$tx WHERE scheme = 'HTTP 244'"), "{\"missing-tx-count\":2}");
  // A stamp-only pull from the known baseline answers 200 with a last_sync_txid row.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"6\",\"rstamps\":\"\",\"from\":\"" + from + "\"}"), "ok");
  EXPECT_EQ(status, 200) << body_text();
  file = unpack();
  EXPECT_EQ(inspect(file, "--version 5"), "ok");
  EXPECT_EQ(rows_of(file, "SELECT count(*) FROM p$tx WHERE scheme = 'last_sync_txid'"), "1");
}

// Each refusal is checked for status, error-code header and body.
TEST_F(PullTest, RefusalsAnswerWithTheirCodes) {
  std::string out;
  // Registered with an old format version. The client sees only the generic configuration text,
  // while the dbfile detail goes to message.
  ASSERT_EQ(cli("register-dbfile " + dataDir + " shop old --version 16", &out), 0) << out;
  ASSERT_EQ(pull("{\"db\":\"old\",\"fid\":\"1\"}"), "ok");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(header(), "5576");
  EXPECT_EQ(body_text(), "The server has a configuration error. Contact your server administrator to address this issue.");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(QK_string__sz(message)),
            "The DBFile 'old' is in an old format. Please use the latest QVS Manager to upgrade the DBFile.");

  ASSERT_EQ(pull("{\"db\":\"gone\",\"fid\":\"1\"}"), "ok");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(header(), "4552");
  EXPECT_EQ(body_text(), "dbfile not found: gone");

  // A dbfile that left the registry, asked by a client that synced before.
  ASSERT_EQ(pull("{\"db\":\"gone\",\"fid\":\"1\",\"pv\":\"4\",\"from\":\"5," + std::string(32, '0') + ",0,5,1\"}"), "ok");
  EXPECT_EQ(status, 244);
  std::string file = unpack();
  EXPECT_EQ(inspect(file, "--version 4"), "ok");
  EXPECT_EQ(rows_of(file, "SELECT txid FROM p$tx WHERE scheme = 'HTTP 244'"),
            "{\"first-rstamp\":\"00000000000000000000000000000000\"}");

  ASSERT_EQ(cli("register-dbfile " + dataDir + " shop demo2", &out), 0) << out;
  ASSERT_EQ(cli("create-dbfile " + dataDir + " shop demo2", &out), 0) << out;
  // demo2 exists but has no access list entry.
  ASSERT_EQ(pull("{\"db\":\"demo2\",\"fid\":\"1\"}"), "ok");
  EXPECT_EQ(status, 403) << "no access list entry allows the pull";
  EXPECT_EQ(header(), "");
  EXPECT_EQ(body, nullptr);

  // History purged under the client's baseline.
  ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"5\"}"), "ok");
  std::string from = base_of(unpack());
  // The purge removes history under the saved baseline. pv 5 and 4 then get headers 5832 and 3784,
  // the same pv split answer_protocol_code showed.
  ASSERT_EQ(cli("purge " + dataDir + " shop demo 99", &out), 0) << out;
  for (int pv : {5, 4}) {
    ASSERT_EQ(pull("{\"db\":\"demo\",\"fid\":\"7\",\"pv\":\"" + std::to_string(pv) + "\",\"from\":\"" + from + "\"}"), "ok");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(header(), pv == 5 ? "5832" : "3784");
    EXPECT_EQ(body_text(), "server data needed to complete this request has been purged");
    EXPECT_EQ(response.path, nullptr);
  }
}

// ---- The retried transaction, with failures injected into the store's operations ----

namespace {

// Shared by the wrappers below. While a failure counter is positive, its wrapper throws error and
// counts down; after that it calls the real operation. rollbacks counts ended transactions, and
// sleeps records each pause the retry loop asks for.
struct Faults {
  int beginFailures = 0, filterFailures = 0;
  QK_error error = QK_ERR_DEADLOCK_VICTIM;
  int rollbacks = 0;
  std::vector<QK_uint32> sleeps;
} g_faults;

// Fails before any transaction begins, while beginFailures lasts.
void faulty_begin_tx(QK_context *ctx, tav_db_handle *h, QK_int64 *g) {
  if (g_faults.beginFailures > 0) {
    g_faults.beginFailures--;
    QK_context__throw(ctx, g_faults.error, __FILE__, __LINE__);
    return;
  }
  tav_db_mssql__begin_tx(ctx, h, g);
}
// Fails inside a begun transaction, so the retry loop's cleanup path runs.
void faulty_user_filters(QK_context *ctx, tav_db_handle *h, QK_varray **pp, QK_int64 *pTxid) {
  if (g_faults.filterFailures > 0) {
    g_faults.filterFailures--;
    QK_context__throw(ctx, g_faults.error, __FILE__, __LINE__);
    return;
  }
  tav_db_mssql__get_user_filters(ctx, h, pp, pTxid);
}
void counted_rollback(QK_context *ctx, tav_db_handle *h) {
  g_faults.rollbacks++;
  tav_db_mssql__rollback_tx(ctx, h);
}
// A fixed random byte of 7 makes pauses predictable. The tests expect 7*4*attempt ms: 28, 56 and
// 84 for the first three retries, and 280 for the tenth.
int fixed_byte(void *) { return 7; }
void record_sleep(void *, QK_uint32 ms) { g_faults.sleeps.push_back(ms); }

// faulty starts as the store's real operations, and SetUp swaps in three wrappers. pacing supplies
// the random byte and sleep hooks, so the test never actually waits.
struct RetryTest : DownloadTest {
  tav_backend_ops faulty = store_ops();
  tav_retry_pacing pacing = {fixed_byte, record_sleep, nullptr};
  tav_baseline b = {};
  QK_vhash *doc = nullptr;
  QK_string *message = nullptr;
  int code = -1;
  void SetUp() override {
    DownloadTest::SetUp();
    // Globals are reset so counts from an earlier test cannot leak in.
    g_faults = Faults();
    faulty.begin_tx = faulty_begin_tx;
    faulty.get_user_filters = faulty_user_filters;
    faulty.rollback_tx = counted_rollback;
  }
  void TearDown() override {
    QK_vhash__free(ctx, doc);
    QK_string__free(ctx, message);
    DownloadTest::TearDown();
  }
  std::string run() {
    tav_respond__run_with_retry_paced(ctx, &faulty, h, 5, 0, nullptr, nullptr, nullptr, 0, &b, nullptr, work.c_str(),
                                      &pkg, &doc, &code, &message, &pacing);
    // Refusals such as 4808 or 5576 come back as code with "ok". Only other errors return here.
    return take_error();
  }
};

// The table parts is dropped on SQL Server, by another connection, while the export runs with a
// definition that still holds it.
struct DropDuringExport {
  // Used by exec_elsewhere to reach the server outside the export's own handle.
  std::string connectionString;
  int drops = 0, exports = 0;
} g_drop;

void export_meeting_a_drop(QK_context *ctx, tav_db_handle *h, int pv, tav_defin *psk, QK_vhash *pStates,
                           const char *pszTblId, tav_export_range *pRange, const char *pszDigest, char **ppszDigest,
                           sqlite3_stmt *pRows, sqlite3_stmt *pDeltas) {
  g_drop.exports++;
  // The post-increment means only the first export call drops the table. A failed drop returns
  // with its error still set, ending that attempt.
  if (g_drop.drops++ == 0) {
    exec_elsewhere(ctx, g_drop.connectionString, "DROP TABLE dbo.parts");
    if (QK_context__has_error(ctx)) return;
  }
  tav_db_mssql__export_table(ctx, h, pv, psk, pStates, pszTblId, pRange, pszDigest, ppszDigest, pRows, pDeltas);
}

}  // namespace

// The first attempt fails after the drop and is rolled back once. The retry reads the new
// definition, so the package holds only the items table.
TEST_F(RetryTest, ATableDroppedDuringTheExportIsLeftOutByTheNextAttempt) {
  g_drop = DropDuringExport();
  g_drop.connectionString = connection_string("shop");
  faulty.export_table = export_meeting_a_drop;
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_faults.rollbacks, 1);
  ASSERT_NE(pkg.path, nullptr);
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name LIKE 'p$u$%' ORDER BY name"), "p$u$" + items);
}

// Three deadlock failures give three growing pauses and no rollback calls.
TEST_F(RetryTest, DeadlockVictimIsRetriedWithoutRollback) {
  g_faults.filterFailures = 3;
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_faults.rollbacks, 0) << "SQL Server rolled the victim back already";
  EXPECT_EQ(g_faults.sleeps, (std::vector<QK_uint32>{28, 56, 84}));
  ASSERT_NE(pkg.path, nullptr);
  EXPECT_EQ(inspect_pkg("--version 5"), "ok");
}

// Eleven busy failures give ten pauses, none after the final attempt; the last is 10*7*4 = 280 ms.
// Every attempt is rolled back, and the loop ends with code 4808 and no package.
TEST_F(RetryTest, ElevenBusyAttemptsGiveUp) {
  g_faults.error = QK_ERR_BUSY_RETRY;
  g_faults.filterFailures = 11;
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(code, 4808);
  EXPECT_EQ(g_faults.sleeps.size(), 10u);
  EXPECT_EQ(g_faults.sleeps.back(), 10u * 7 * 4);
  EXPECT_EQ(g_faults.rollbacks, 11) << "every begun transaction ends";
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(QK_string__sz(message)).find("Busy retry required"), std::string::npos);
  EXPECT_EQ(pkg.path, nullptr);
}

// A misconfiguration ends the loop at once with code 5576 and its message. Any other error, here
// not found, is rethrown after one rollback and no pause.
TEST_F(RetryTest, MisconfigurationAndOtherErrorsEndTheLoop) {
  g_faults.error = QK_ERR_SERVER_MISCONFIGURATION;
  g_faults.beginFailures = 1;
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(code, 5576);
  ASSERT_NE(message, nullptr);
  std::string m = QK_string__sz(message);
  EXPECT_NE(m.find("Tavrin Server Misconfiguration"), std::string::npos) << m;
  EXPECT_EQ(m.substr(m.size() - 19), "how to resolve it.)") << m;

  g_faults = Faults();
  g_faults.error = QK_ERR_NOT_FOUND;
  g_faults.filterFailures = 1;
  EXPECT_EQ(run().substr(0, 3), "62:");
  EXPECT_EQ(g_faults.rollbacks, 1);
  EXPECT_TRUE(g_faults.sleeps.empty());
}

#endif
