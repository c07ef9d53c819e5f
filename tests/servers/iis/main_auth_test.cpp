// Authentication schemes: which connection and users table each scheme checks, the
// identity's canonical scheme text and the scheme errors.
#include <gtest/gtest.h>

#include <string>

#include "access_fake_store.h"
#include "context_fixture.h"
#include "servers/iis/main_auth.h"

namespace {

// Fixture whose fake access store tells the two connections apart by address, so each call can
// report which connection the users table was read on.
struct AuthTest : ContextTest {
  FakeAccessStore store;
  tav_backend_ops ops = FakeAccessStore::ops();
  // Zero-initialised and never opened: only their addresses matter, because the store maps each
  // address to the name it records.
  QK_mssql_connection config{}, dbfile{};

  void SetUp() override {
    ContextTest::SetUp();
    store.connection_names = {{&config, "config"}, {&dbfile, "dbfile"}};
    // Users are keyed by table and user name joined with a slash, matching the "lookup_user
    // users/alice" calls the store records.
    store.users = {{"users/alice", {"alice", "pw", {"staff"}}}};
  }

  // "ok|name|scheme|groups" or the error, with the connection the users table was read on
  // in `store.users_connection`.
  std::string authenticate(const std::string &scheme, const char *stored, const char *user, const char *password,
                           QK_mssql_connection *dbfileConn) {
    // Starts at -1 so that a call which never sets it shows up in the result.
    int ok = -1;
    tav_user_identity *who = nullptr;
    // Each from an address of its own, in the whole process (the gate is the process's): a wrong
    // password backs its address off.
    static int logons = 0;
    // Gives each call a distinct address, "client-1", "client-2" and so on, so a wrong password in
    // one test cannot back off a logon in a later test.
    std::string client = "client-" + std::to_string(++logons);
    // Cleared so that a scheme which reads no users table, such as windows, leaves it empty.
    store.users_connection.clear();
    tav_iis__authenticate(ctx, &ops, "Driver=x;Database=config", &config, dbfileConn, scheme.c_str(), stored,
                          client.c_str(), user, password, &ok, &who);
    // Either "ok" or "code:message", as in "400:unknown auth scheme_type: Table".
    std::string err = take_error();
    if (err != "ok") {
      EXPECT_EQ(who, nullptr);
      return err;
    }
    // Missing fields stay empty: an unknown user gives "0|||", with no name, no scheme and no
    // groups.
    std::string r = std::to_string(ok) + "|" + (who ? who->name : "") + "|" + (who && who->scheme ? who->scheme : "");
    std::string groups;
    // Groups are joined with commas in the identity's order.
    for (QK_uint32 i = 0; who && i < QK_varray__count_noctx(who->groups); i++) {
      const char *g = nullptr;
      QK_varray__get__sz(ctx, who->groups, i, &g);
      groups += (i ? "," : "") + std::string(g);
    }
    tav_user_identity__free(ctx, &who);
    return r + "|" + groups;
  }
};

// The canonical text has its keys sorted and no spaces; every successful table logon is compared
// against it.
const char *const kCanonicalTable = "{\"scheme_type\":\"table\",\"table\":\"users\"}";

TEST_F(AuthTest, TableSchemesCheckTheDbfilesUsersTableAndCanonicaliseTheScheme) {
  const std::string expected = std::string("1|alice|") + kCanonicalTable + "|staff";
  // The keys come in the other order here, and they come back sorted.
  EXPECT_EQ(authenticate("{\"table\":\"users\",\"scheme_type\":\"table\"}", nullptr, "alice", "pw", &dbfile),
            expected);
  EXPECT_EQ(store.users_connection, "dbfile");
  // With no dbfile connection, the configuration connection reads the table.
  EXPECT_EQ(authenticate("{ \"scheme_type\" : \"table\", \"table\" : \"users\" }", nullptr, "alice", "pw", nullptr),
            expected);
  EXPECT_EQ(store.users_connection, "config");  // the dbfile's tables live in the configuration database
  // a wrong password still hands out the identity the table named
  EXPECT_EQ(authenticate(kCanonicalTable, nullptr, "alice", "wrong", &dbfile),
            std::string("0|alice|") + kCanonicalTable + "|staff");
  // An unknown user gets no identity at all, unlike a wrong password, which still yields alice's.
  EXPECT_EQ(authenticate(kCanonicalTable, nullptr, "nobody", "pw", &dbfile), "0|||");
}

TEST_F(AuthTest, DefaultAppliesTheStoredScheme) {
  // The extra key survives canonicalisation: the keys are sorted, but the array keeps its order
  // [2,1].
  const char *stored = "{\"table\":\"users\",\"scheme_type\":\"table2\",\"extra\":[2,1]}";
  EXPECT_EQ(authenticate("{\"scheme_type\":\"default\"}", stored, "alice", "pw", &dbfile),
            "1|alice|{\"extra\":[2,1],\"scheme_type\":\"table2\",\"table\":\"users\"}|staff");
  // The stored scheme is table2 without a dbfile, so the configuration connection is read even
  // though a dbfile connection was passed.
  EXPECT_EQ(store.users_connection, "config");
}

TEST_F(AuthTest, Table2ChecksTheConfigurationDatabaseOrTheNamedDbfiles) {
  // "other" leads to the configuration's driver with database otherdb, opened and then closed.
  // "direct" is opened as written. "inconfig" (empty) and "unknown" open nothing and fall back to
  // the configuration connection.
  store.registry_odbc = {{"other", "QVSDB:otherdb"}, {"inconfig", ""}, {"direct", "Driver=y;Database=z"}};
  struct Case {
    const char *scheme, *connection;
    std::vector<std::string> calls;
  } cases[] = {
      {"{\"scheme_type\":\"table2\",\"table\":\"users\"}", "config", {"lookup_user users/alice"}},
      {"{\"scheme_type\":\"table2\",\"table\":\"users\",\"dbfile\":\"other\"}", "Driver=x;Database=config|otherdb",
       {"lookup_dbfile other", "open Driver=x;Database=config|otherdb", "lookup_user users/alice",
        "close Driver=x;Database=config|otherdb"}},
      {"{\"scheme_type\":\"table2\",\"table\":\"users\",\"dbfile\":\"direct\"}", "Driver=y;Database=z",
       {"lookup_dbfile direct", "open Driver=y;Database=z", "lookup_user users/alice", "close Driver=y;Database=z"}},
      {"{\"scheme_type\":\"table2\",\"table\":\"users\",\"dbfile\":\"inconfig\"}", "config",
       {"lookup_dbfile inconfig", "lookup_user users/alice"}},
      {"{\"scheme_type\":\"table2\",\"table\":\"users\",\"dbfile\":\"unknown\"}", "config",
       {"lookup_dbfile unknown", "lookup_user users/alice"}},
  };
  for (const auto &c : cases) {
    // Cleared per case so that each case's call list stands on its own.
    store.calls.clear();
    EXPECT_EQ(authenticate(c.scheme, nullptr, "alice", "pw", &dbfile).substr(0, 8), "1|alice|") << c.scheme;
    EXPECT_EQ(store.users_connection, c.connection) << c.scheme;
    EXPECT_EQ(store.calls, c.calls) << c.scheme;
  }
  // the opened connection is closed when the check fails too
  store.calls.clear();
  // The store fails this operation, so authentication returns an error starting "90:", and the
  // close must still be the last call.
  store.fail_op = "lookup_user users/alice";
  EXPECT_EQ(authenticate(cases[1].scheme, nullptr, "alice", "pw", &dbfile).substr(0, 3), "90:");
  EXPECT_EQ(store.calls.back(), "close Driver=x;Database=config|otherdb");
}

// What is wrong with the client's scheme is a bad request (400); with the dbfile's stored one, the
// server's error.
TEST_F(AuthTest, MalformedSchemesAreTheClientsOrTheServersFaults) {
  // A fault in the client's scheme yields code 400, while a fault in the dbfile's stored scheme
  // yields code 1.
  struct Case {
    const char *scheme, *stored, *expected;
  } cases[] = {
      {"{\"scheme_type\":\"default\"}", nullptr, "400:No default scheme is defined for this dbfile"},
      {"{\"table\":\"users\"}", nullptr, "400:'scheme_type' is required in auth scheme string"},
      {"{\"scheme_type\":\"table\"}", nullptr,
       "400:'table' is required in auth scheme string for scheme_type 'table'"},
      {"{\"scheme_type\":\"table2\"}", nullptr,
       "400:'table' is required in auth scheme string for scheme_type 'table2'"},
      {"{\"scheme_type\":\"windows\"}", nullptr,
       "400:'domain' is required in auth scheme string for scheme_type 'windows'"},
      {"{\"scheme_type\":\"Table\",\"table\":\"users\"}", nullptr, "400:unknown auth scheme_type: Table"},
      {"{\"scheme_type\":\"default\"}", "{\"scheme_type\":\"default\"}", "1:unknown auth scheme_type: default"},
      {"{\"scheme_type\":\"default\"}", "{\"scheme_type\":\"table\"}",
       "1:'table' is required in auth scheme string for scheme_type 'table'"},
  };
  for (const auto &c : cases) EXPECT_EQ(authenticate(c.scheme, c.stored, "alice", "pw", &dbfile), c.expected);
  for (const char *scheme : {"scheme_type=table", "{\"scheme_type\":5}", "{\"scheme_type\":\"table\",\"table\":[]}",
                             "{\"scheme_type\":\"table2\",\"table\":\"users\",\"dbfile\":1}"})
    EXPECT_EQ(authenticate(scheme, nullptr, "alice", "pw", &dbfile).substr(0, 4), "400:") << scheme;
  // A stored scheme that is not JSON at all yields code 45 rather than 1.
  EXPECT_EQ(authenticate("{\"scheme_type\":\"default\"}", "not json", "alice", "pw", &dbfile).substr(0, 3), "45:");
  // The fixture is fresh for this test, so an empty list shows that none of the schemes above
  // reached a store operation.
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(AuthTest, WindowsSchemeAsksTheLogon) {
  // no logon back end is configured here: every Windows logon is refused
  EXPECT_EQ(authenticate("{\"scheme_type\":\"windows\",\"domain\":\"CORP\"}", nullptr, "alice", "pw", &dbfile),
            "0|||");
  // The windows scheme touches no store operation.
  EXPECT_TRUE(store.calls.empty());
}

}  // namespace
