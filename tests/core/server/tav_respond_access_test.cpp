// Access control: identities, access lists and their probe order, filter choice, and the
// password check of users tables (plain, bcrypt, aliases), against a fake store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_fake_store.h"
#include "context_fixture.h"

namespace {

// ACL entries are compared against the identity's scheme text. These two differ, so an entry under
// one scheme does not name an identity that came by the other.
const char *const kTableScheme = "{\"scheme_type\":\"table\",\"table\":\"users\"}";
const char *const kWindowsScheme = "{\"domain\":\"corp\",\"scheme_type\":\"windows\"}";

struct AccessTest : ContextTest {
  FakeAccessStore store;
  // Backend calls are routed to the fake store, which records each one in store.calls and fails
  // the one named in fail_op.
  tav_backend_ops ops = FakeAccessStore::ops();
  std::vector<tav_user_identity *> identities;

  void TearDown() override {
    // Freeing takes the address and nulls the pointer, as the identity test below checks.
    for (auto *p : identities) tav_user_identity__free(ctx, &p);
    ContextTest::TearDown();
  }
  // An identity owned by the test; scheme NULL leaves it unauthenticated.
  tav_user_identity *identity(const char *name, const char *scheme, std::vector<std::string> groups = {}) {
    tav_user_identity *p = nullptr;
    tav_user_identity__alloc(ctx, name, nullptr, &p);
    // Only a non-null scheme is set, and tav_user_identity__is_authenticated is false without one.
    if (scheme) QK_strdup(ctx, scheme, &p->scheme);
    for (const auto &g : groups) QK_varray__append__string(ctx, p->groups, g.c_str());
    identities.push_back(p);
    return p;
  }
  QK_varray *array(const std::string &json) {
    QK_varray *p = nullptr;
    FakeAccessStore::parse_array(ctx, json, &p);
    return p;
  }
  // "allow", "deny" or the error of one whole-dbfile check.
  std::string dbfile_permission(const std::string &acl, const tav_user_identity *who, const char *op = "pull") {
    // An empty text stands for having no access list at all (a NULL list), which is distinct from
    // "[]"; both deny.
    QK_varray *pAcl = acl.empty() ? nullptr : array(acl);
    int allowed = -1;
    tav_respond__check_dbfile_permission(ctx, op, pAcl, who, &allowed);
    QK_varray__free(ctx, pAcl);
    std::string err = take_error();
    // An error outranks the allowed flag, which starts at -1 so an untouched flag would not pass
    // as deny.
    return err != "ok" ? err : allowed ? "allow" : "deny";
  }
  std::string table_permission(const std::string &acl, const std::string &requests, const tav_user_identity *who) {
    QK_varray *pAcl = array(acl), *pRequests = array(requests);
    int allowed = -1;
    tav_respond__check_table_permissions(ctx, pAcl, pRequests, who, &allowed);
    QK_varray__free(ctx, pAcl);
    QK_varray__free(ctx, pRequests);
    std::string err = take_error();
    return err != "ok" ? err : allowed ? "allow" : "deny";
  }
};

// A JSON text member holding a scheme text (whose quotes need escaping).
std::string json_text(const char *text) {
  // Only double quotes are escaped, which is enough for the scheme texts used here.
  std::string s;
  for (const char *c = text; *c; c++) s += (*c == '"') ? std::string("\\\"") : std::string(1, *c);
  return "\"" + s + "\"";
}

// A null result leaves the result member out, and such an entry never matches.
std::string entry(const char *scheme, const char *who, const char *op, const char *tbl, const char *result) {
  std::string r = "{\"scheme\":" + json_text(scheme) + ",\"who\":\"" + who + "\",\"op\":\"" + op + "\",\"tbl\":\"" + tbl + "\"";
  if (result) r += std::string(",\"result\":\"") + result + "\"";
  return r + "}";
}

// The second argument to alloc is not used as the scheme. A freed pointer becomes NULL, a second
// free of NULL is accepted, and a NULL name is kept as NULL.
TEST_F(AccessTest, IdentityCopiesTheNameAndStartsWithoutSchemeOrGroups) {
  tav_user_identity *p = nullptr;
  tav_user_identity__alloc(ctx, "alice", "ignored", &p);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_STREQ(p->name, "alice");
  EXPECT_EQ(p->scheme, nullptr);
  EXPECT_EQ(QK_varray__count_noctx(p->groups), 0u);
  EXPECT_FALSE(tav_user_identity__is_authenticated(p));
  tav_user_identity__free(ctx, &p);
  EXPECT_EQ(p, nullptr);
  tav_user_identity__free(ctx, &p);  // NULL is accepted
  tav_user_identity__alloc(ctx, nullptr, nullptr, &p);
  EXPECT_EQ(p->name, nullptr);
  tav_user_identity__free(ctx, &p);
  EXPECT_EQ(take_error(), "ok");
}

// Probe order is user, then group, then any_authenticated_user, then anyone; within one kind, an
// exact op beats "*". User and group entries need the identity's scheme; any_authenticated_user
// ignores the scheme but needs authentication; anyone also matches a null identity.
TEST_F(AccessTest, DbfilePermissionTakesTheMostSpecificEntry) {
  auto *alice = identity("alice", kTableScheme, {"staff"});
  auto *aliceOtherScheme = identity("alice", kWindowsScheme, {"staff"});
  auto *bob = identity("bob", kTableScheme);
  auto *unauthenticated = identity("alice", nullptr, {"staff"});
  const std::string userDenyAnyoneAllow =
      "[" + entry(kTableScheme, "user:alice", "pull", "*", "deny") + "," +
      entry(kTableScheme, "anyone", "pull", "*", "allow") + "]";
  const std::string groupAllow = "[" + entry(kTableScheme, "group:staff", "*", "*", "allow") + "]";
  struct Case {
    std::string acl;
    const tav_user_identity *who;
    const char *expected;
  } cases[] = {
      {userDenyAnyoneAllow, alice, "deny"},
      {userDenyAnyoneAllow, bob, "allow"},
      {userDenyAnyoneAllow, nullptr, "allow"},
      // the user entry is registered under another scheme than the one alice came by
      {userDenyAnyoneAllow, aliceOtherScheme, "allow"},
      // an entry without result never matches, so the later one decides
      {"[" + entry(kTableScheme, "user:alice", "pull", "*", nullptr) + "," +
           entry(kTableScheme, "anyone", "*", "*", "deny") + "]",
       alice, "deny"},
      {groupAllow, alice, "allow"},
      {groupAllow, aliceOtherScheme, "deny"},
      {groupAllow, unauthenticated, "deny"},
      {"[" + entry("x", "any_authenticated_user", "pull", "*", "allow") + "]", aliceOtherScheme, "allow"},
      {"[" + entry("x", "any_authenticated_user", "pull", "*", "allow") + "]", unauthenticated, "deny"},
      // op before "*" within one match type, user before group before anyone
      {"[" + entry(kTableScheme, "group:staff", "*", "*", "deny") + "," +
           entry(kTableScheme, "group:staff", "pull", "*", "allow") + "]",
       alice, "allow"},
      {"[" + entry(kTableScheme, "anyone", "pull", "*", "deny") + "," +
           entry(kTableScheme, "user:alice", "*", "*", "allow") + "]",
       alice, "allow"},
      {"[" + entry(kTableScheme, "anyone", "push", "*", "allow") + "]", alice, "deny"},
      {"[" + entry(kTableScheme, "anyone", "pull", "*", "maybe") + "]", alice, "deny"},
      {"[" + entry(kTableScheme, "user:alicex", "pull", "*", "allow") + "]", alice, "deny"},
      {"[]", alice, "deny"},
      {"", alice, "deny"},  // no access list at all
      {"[{\"who\":\"anyone\",\"op\":\"pull\",\"tbl\":\"*\",\"result\":\"allow\"}]", alice, "47:scheme"},
  };
  // The access list text is printed with each failure to show which case broke.
  for (const auto &c : cases) EXPECT_EQ(dbfile_permission(c.acl, c.who), c.expected) << c.acl;
}

// Match type 4 is outside the ACL kinds and -1 outside the filter kinds; both report error 1.
TEST_F(AccessTest, UnknownMatchTypesAreErrors) {
  QK_varray *list = array("[]");
  QK_vhash *found = nullptr;
  tav_respond__find_acl_entry(ctx, list, 4, nullptr, nullptr, nullptr, &found);
  EXPECT_EQ(take_error(), "1:Unknown ACL match type");
  tav_respond__find_filter_assignment(ctx, list, -1, nullptr, &found);
  EXPECT_EQ(take_error(), "1:Unknown filter match type");
  QK_varray__free(ctx, list);
}

// Every requested op/table pair must be answered by an allow. A "*" op answers only for its own
// table, a user's deny outranks anyone's allow, an empty request list is allowed, and an empty
// list of entries denies.
TEST_F(AccessTest, TablePermissionsNeedAnAnswerForEveryRequest) {
  auto *alice = identity("alice", kTableScheme);
  const std::string addT = R"([{"op":"tbl_add_row","tbl":"101"}])";
  const std::string addTdeleteU = R"([{"op":"tbl_add_row","tbl":"101"},{"op":"tbl_delete_row","tbl":"202"}])";
  struct Case {
    std::string acl, requests;
    const char *expected;
  } cases[] = {
      {"[" + entry("", "anyone", "*", "*", "allow") + "]", addT, "allow"},
      {"[" + entry("", "anyone", "tbl_add_row", "101", "allow") + "]", addT, "allow"},
      {"[" + entry("", "anyone", "tbl_add_row", "*", "allow") + "]", addT, "allow"},
      {"[" + entry("", "anyone", "*", "101", "allow") + "]", addT, "allow"},
      {"[" + entry("", "anyone", "tbl_add_row", "202", "allow") + "]", addT, "deny"},
      // an entry for every operation on another table does not answer this one
      {"[" + entry("", "anyone", "*", "202", "allow") + "]", addT, "deny"},
      {"[" + entry("", "anyone", "tbl_add_row", "101", "allow") + "]", addTdeleteU, "deny"},
      {"[" + entry("", "anyone", "tbl_add_row", "101", "allow") + "," +
           entry("", "anyone", "tbl_delete_row", "202", "allow") + "]",
       addTdeleteU, "allow"},
      // the user's own deny beats anyone's allow, and ends the check
      {"[" + entry("", "anyone", "*", "*", "allow") + "," +
           entry(kTableScheme, "user:alice", "tbl_delete_row", "202", "deny") + "]",
       addTdeleteU, "deny"},
      {"[]", "[]", "allow"},
      {"[]", addT, "deny"},
  };
  for (const auto &c : cases) EXPECT_EQ(table_permission(c.acl, c.requests, alice), c.expected) << c.acl;

  QK_varray *requests = array(addT);
  int allowed = -1;
  // A NULL access list denies without an error.
  tav_respond__check_table_permissions(ctx, nullptr, requests, alice, &allowed);
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(allowed, 0);
  QK_varray__free(ctx, requests);
}

// The access list is read on its own handle, which is always freed. Only a failure after the
// deadlock priority was set adds rollback_tx before handle_free; a failure when setting the
// priority skips both get_acl and the rollback. Either failure is a 90 error.
TEST_F(AccessTest, ReadingTheAccessListRollsBackWhenItFailsAfterThePriorityWasSet) {
  store.acl = "[" + entry("", "anyone", "pull", "*", "allow") + "]";
  QK_varray *acl = nullptr;
  tav_respond__get_acl(ctx, &ops, nullptr, "demo", &acl);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_EQ(QK_varray__count_noctx(acl), 1u);
  QK_varray__free(ctx, acl);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"handle_alloc", "set_low_deadlock_priority", "get_acl",
                                                   "handle_free"}));

  store.calls.clear();
  store.fail_op = "get_acl";
  // Reset after the free above, so the check that follows proves the failed call left the list
  // NULL.
  acl = nullptr;
  tav_respond__get_acl(ctx, &ops, nullptr, "demo", &acl);
  EXPECT_EQ(take_error().substr(0, 3), "90:");
  EXPECT_EQ(acl, nullptr);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"handle_alloc", "set_low_deadlock_priority", "get_acl",
                                                   "rollback_tx", "handle_free"}));

  store.calls.clear();
  store.fail_op = "set_low_deadlock_priority";
  tav_respond__get_acl(ctx, &ops, nullptr, "demo", &acl);
  EXPECT_EQ(take_error().substr(0, 3), "90:");
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"handle_alloc", "set_low_deadlock_priority", "handle_free"}));
}

// One filter is chosen per identity: user, then group, then any_authenticated_user, then anyone.
// Unlike ACL entries, a group assignment matches under another scheme (carol) and for an
// unauthenticated member (eve).
TEST_F(AccessTest, FilterChoiceFollowsUserGroupAuthenticatedAnyone) {
  store.filters = {{1, "{}"}, {2, "{}"}, {3, "{}"}, {4, "{}"}};
  auto assignment = [](const char *scheme, const char *who, int id) {
    return "{\"scheme\":" + json_text(scheme) + ",\"who\":\"" + who + "\",\"filter\":" + std::to_string(id) + "}";
  };
  const std::string all = "[" + assignment("", "anyone", 4) + "," + assignment("", "any_authenticated_user", 3) +
                          "," + assignment("other", "group:staff", 2) + "," +
                          assignment(kTableScheme, "user:alice", 1) + "]";
  auto *alice = identity("alice", kTableScheme, {"staff"});
  auto *carol = identity("carol", kWindowsScheme, {"staff"});  // a group assignment ignores the scheme
  auto *dave = identity("dave", kTableScheme);
  auto *eve = identity("eve", nullptr, {"staff"});  // not authenticated, but in the group
  struct Case {
    std::string assignments;
    const tav_user_identity *who;
    const char *expected;  // the get_filter call made, or "none"
  } cases[] = {
      {all, alice, "get_filter(1,alice)"},
      {all, carol, "get_filter(2,carol)"},
      {all, dave, "get_filter(3,dave)"},
      {all, eve, "get_filter(2,eve)"},
      {all, nullptr, "get_filter(4,NULL)"},
      {"[" + assignment("", "user:alice", 9) + "]", nullptr, "none"},
      {"[]", alice, "none"},
  };
  for (const auto &c : cases) {
    store.assignments = c.assignments;
    store.calls.clear();
    tav_filter *filter = nullptr;
    QK_int64 txid = 0;
    tav_respond__get_filter(ctx, &ops, nullptr, c.who, &filter, &txid);
    ASSERT_EQ(take_error(), "ok") << c.expected;
    // txid comes back 7 in every case, whether or not a filter was found.
    EXPECT_EQ(txid, 7);
    // The second recorded call is the filter fetch, if any. In "get_filter(3,dave)" the id sits at
    // offset 11, so the check reads one digit.
    std::string made = store.calls.size() > 1 ? store.calls[1] : "none";
    EXPECT_EQ(made, c.expected);
    if (made == "none") {
      EXPECT_EQ(filter, nullptr);
    } else {
      ASSERT_NE(filter, nullptr);
      EXPECT_EQ(std::to_string(filter->filter_id), made.substr(11, 1));
    }
    // Called in both branches, including when no filter was returned.
    tav_filter__free(ctx, &filter);
  }
  // An assignment whose filter is gone restricts its user all the same: a configuration error
  // naming the user, the assignment and the filter, never "no filter".
  store.assignments = "[" + assignment("", "anyone", 9) + "]";
  tav_filter *filter = nullptr;
  tav_respond__get_filter(ctx, &ops, nullptr, alice, &filter, nullptr);
  EXPECT_EQ(take_error(), "312:Dbfile '', user 'alice': the filter assignment for 'anyone' names the row filter 9, "
                          "which the dbfile's filter table does not hold. The user's requests are refused until the "
                          "assignment names an existing filter.");
  EXPECT_EQ(filter, nullptr);
  // An assignment without a scheme member is an error, as with ACL entries.
  store.assignments = "[{\"who\":\"anyone\",\"filter\":1}]";
  tav_respond__get_filter(ctx, &ops, nullptr, nullptr, &filter, nullptr);
  EXPECT_EQ(take_error(), "47:scheme");
  EXPECT_EQ(filter, nullptr);
}

// htpasswd -nbB -C 4 alice s3cret
const char *const kBcrypt2y = "$2y$04$T8Vi/.GS.6zso4q9Wwk5suuTPRR4MsML4lB3E8jbKm.ItdTMRxMVS";

TEST_F(AccessTest, BcryptAcceptsTheThreeBcryptPrefixesOnly) {
  // The same salt and hash behind the $2a$ and $2b$ prefixes also verify against s3cret.
  std::string h2a = std::string(kBcrypt2y).replace(0, 4, "$2a$");
  std::string h2b = std::string(kBcrypt2y).replace(0, 4, "$2b$");
  struct Case {
    std::string stored;
    const char *password;
    const char *expected;
  } cases[] = {
      {kBcrypt2y, "s3cret", "1"},   {kBcrypt2y, "s3cret ", "0"}, {kBcrypt2y, "", "0"},
      {h2a, "s3cret", "1"},         {h2b, "s3cret", "1"},        {h2b, "S3cret", "0"},
      // an MD5-crypt value of the same password: never matches
      {"$1$saltsalt$6WPcAOb4MOX7r4VnNBZbI.", "s3cret", "0"},
      {"$", "s3cret", "0"},
      {"$2b$04$short", "s3cret", "1:_crypt_blowfish_rn failed"},
  };
  for (const auto &c : cases) {
    int ok = -1;
    tav_respond__check_bcrypt(ctx, c.password, c.stored.c_str(), &ok);
    std::string err = take_error();
    // The result is folded into one text, "1"/"0" or the error, so each case is a single
    // comparison.
    EXPECT_EQ(err == "ok" ? std::to_string(ok) : err, c.expected) << c.stored << " " << c.password;
  }
}

// An alias's stored password is JSON that names a user or a table. The password is checked against
// the target's entry, but the identity and groups returned are those of the user named (al gets
// "aliases", not alice's groups). Typing the alias JSON itself fails. Cycles, a missing target and
// another op give 0 without an error, as does an unknown user, which returns no identity.
TEST_F(AccessTest, UsersTablePasswordsFollowAliasesAndStopAtCycles) {
  store.users = {
      {"users/alice", {"alice", kBcrypt2y, {"staff", "ops"}}},
      {"users/bob", {"bob", "plain pw", {}}},
      {"users/al", {"al", "{\"op\":\"alias\",\"user\":\"alice\"}", {"aliases"}}},
      {"users/ext", {"ext", "{\"op\":\"alias\",\"table\":\"partners\"}", {}}},
      {"partners/ext", {"ext", "partner pw", {}}},
      {"users/ping", {"ping", "{\"op\":\"alias\",\"user\":\"pong\"}", {}}},
      {"users/pong", {"pong", "{\"op\":\"alias\",\"user\":\"ping\"}", {}}},
      {"users/self", {"self", "{\"op\":\"alias\"}", {}}},
      {"users/notalias", {"notalias", "{\"op\":\"link\",\"user\":\"bob\"}", {}}},
      {"users/broken", {"broken", "{not json", {}}},
      {"users/empty", {"empty", "", {}}},
  };
  struct Case {
    const char *user, *password;
    const char *expected;  // "ok|name|groups", "no|name|groups" or the error
  } cases[] = {
      {"alice", "s3cret", "1|alice|staff,ops"},
      {"alice", "wrong", "0|alice|staff,ops"},
      {"bob", "plain pw", "1|bob|"},
      {"bob", "plain", "0|bob|"},
      {"nobody", "x", "0||"},
      // judged by the alias target's password, identity of the user named
      {"al", "s3cret", "1|al|aliases"},
      {"al", "{\"op\":\"alias\",\"user\":\"alice\"}", "0|al|aliases"},
      {"ext", "partner pw", "1|ext|"},
      {"ping", "x", "0|ping|"},
      {"self", "{\"op\":\"alias\"}", "0|self|"},
      {"notalias", "plain pw", "0|notalias|"},
      {"empty", "", "1|empty|"},
  };
  for (const auto &c : cases) {
    int ok = -1;
    tav_user_identity *who = nullptr;
    tav_respond__check_users_table_password(ctx, &ops, nullptr, "users", c.user, c.password, &ok, &who);
    ASSERT_EQ(take_error(), "ok") << c.user;
    std::string groups;
    // The who guard gives an empty group list when no identity came back.
    for (QK_uint32 i = 0; who && i < QK_varray__count_noctx(who->groups); i++) {
      const char *g = nullptr;
      QK_varray__get__sz(ctx, who->groups, i, &g);
      groups += (i ? "," : "") + std::string(g);
    }
    EXPECT_EQ(std::to_string(ok) + "|" + (who ? who->name : "") + "|" + groups, c.expected) << c.user;
    tav_user_identity__free(ctx, &who);
  }

  store.calls.clear();
  int ok = -1;
  // A null identity out-parameter is accepted.
  tav_respond__check_users_table_password(ctx, &ops, nullptr, "users", "ping", "x", &ok, nullptr);
  // The cycle stops after ping and pong are each looked up once, with no third lookup.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"lookup_user users/ping", "lookup_user users/pong"}));

  tav_user_identity *who = nullptr;
  // Stored text that fails to parse gives error 45, and no identity is returned.
  tav_respond__check_users_table_password(ctx, &ops, nullptr, "users", "broken", "x", &ok, &who);
  EXPECT_EQ(take_error().substr(0, 3), "45:");
  EXPECT_EQ(who, nullptr);

  // Failing only the alias target's lookup gives error 90 and no identity, although al's own
  // lookup succeeded.
  store.fail_op = "lookup_user users/alice";
  tav_respond__check_users_table_password(ctx, &ops, nullptr, "users", "al", "s3cret", &ok, &who);
  EXPECT_EQ(take_error().substr(0, 3), "90:");
  EXPECT_EQ(who, nullptr);
}

}  // namespace
