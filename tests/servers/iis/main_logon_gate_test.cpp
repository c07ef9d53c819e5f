// The users-table logons' gate on a clock of its own: back-off of a client address and of an
// account from an address, one logon on trial after it, success clearing it; and the places
// of the checks run at once, the waiting room shared between addresses, and busy refusals.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "context_fixture.h"
#include "servers/iis/main_logon_gate.h"

namespace {

// The gate is the process's: each test uses addresses and accounts of its own.
struct LogonGateTest : ContextTest {
  QK_int64 t0 = tav_iis__logon_clock_ms();
  std::vector<std::string> warnings;

  void SetUp() override {
    ContextTest::SetUp();
    QK_context__set_user_data(ctx, this);
    QK_context__set_warning_callback(
        ctx, [](void *self, const char *text) { static_cast<LogonGateTest *>(self)->warnings.push_back(text); });
  }
  void TearDown() override {
    tav_iis__limit_logon_checks(0, 0, 0);
    ContextTest::TearDown();
  }

  // "admitted", "refused" (backed off) or the error of a logon at t0 + atMs; an admitted one
  // finishes at once with `outcome`.
  std::string logon(const char *client, const char *account, QK_int64 atMs, int outcome = TAV_LOGON_FAILED) {
    tav_iis_logon *pLogon = nullptr;
    tav_iis__admit_logon(ctx, client, account, t0 + atMs, &pLogon);
    std::string err = take_error();
    if (err != "ok") return err;
    if (pLogon == nullptr) return "refused";
    tav_iis__finish_logon(ctx, &pLogon, outcome, t0 + atMs);
    return "admitted";
  }
};

TEST_F(LogonGateTest, FailuresBackTheAddressAndTheAccountFromItOffNotTheAccountElsewhere) {
  ASSERT_EQ(logon("198.51.100.1", "x", 0), "admitted");
  struct Case {
    const char *what, *client, *account;
    QK_int64 atMs;
    const char *answer;
  } cases[] = {
      {"the account from the address", "198.51.100.1", "x", 500, "refused"},
      {"another account from the address", "198.51.100.1", "y", 500, "refused"},
      {"the account from elsewhere", "198.51.100.2", "x", 500, "admitted"},
  };
  for (const auto &c : cases) EXPECT_EQ(logon(c.client, c.account, c.atMs, TAV_LOGON_SUCCEEDED), c.answer) << c.what;
  // Each failure once the back-off has passed doubles it, up to a minute.
  QK_int64 at = 0;
  for (QK_int64 backoffMs : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
    at += backoffMs;
    EXPECT_EQ(logon("198.51.100.1", "x", at - 1), "refused") << at;
    ASSERT_EQ(logon("198.51.100.1", "x", at), "admitted") << at;
  }
  // Once told, refusals are told again a second later at most, with how many went untold.
  const std::string told =
      "The logon of x from 198.51.100.1 was refused unchecked (401): the address is backed off after failed logons";
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], told + ".");
  EXPECT_EQ(warnings[1], told + "; 2 more refused since the last warning.");
  // Success clears the address and the account from it.
  at += 60000;
  ASSERT_EQ(logon("198.51.100.1", "x", at, TAV_LOGON_SUCCEEDED), "admitted");
  EXPECT_EQ(logon("198.51.100.1", "x", at), "admitted");
  // An IPv6 client holds its whole /64, as one host or network does: its addresses share a back-off.
  ASSERT_EQ(logon("2001:db8:1:2::10", "x", 0), "admitted");
  const struct {
    const char *client, *answer;
  } v6[] = {{"2001:db8:1:2:ffff:1:2:3", "refused"}, {"2001:db8:1:3::10", "admitted"}};
  for (const auto &c : v6) EXPECT_EQ(logon(c.client, "y", 500, TAV_LOGON_SUCCEEDED), c.answer) << c.client;
  // A check that failed itself backs nothing off.
  ASSERT_EQ(logon("198.51.100.3", "x", 0, TAV_LOGON_UNDECIDED), "admitted");
  EXPECT_EQ(logon("198.51.100.3", "x", 0), "admitted");
}

TEST_F(LogonGateTest, AfterABackOffOneLogonIsOnTrialAndAGuessersOwnAccountClearsNothing) {
  ASSERT_EQ(logon("198.51.100.11", "alice", 0), "admitted");
  tav_iis_logon *pTrial = nullptr;
  tav_iis__admit_logon(ctx, "198.51.100.11", "alice", t0 + 1000, &pTrial);
  ASSERT_NE(pTrial, nullptr);
  EXPECT_EQ(logon("198.51.100.11", "mallory", 1000), "refused");
  EXPECT_EQ(logon("198.51.100.12", "alice", 1000, TAV_LOGON_SUCCEEDED), "admitted");
  tav_iis__finish_logon(ctx, &pTrial, TAV_LOGON_FAILED, t0 + 1000);
  // mallory's own account, logged on between guesses, leaves alice's failures on the address:
  // the next failure backs it off for 4 s, not 1 s.
  ASSERT_EQ(logon("198.51.100.11", "mallory", 3000, TAV_LOGON_SUCCEEDED), "admitted");
  ASSERT_EQ(logon("198.51.100.11", "bob", 3500), "admitted");
  EXPECT_EQ(logon("198.51.100.11", "carol", 5500), "refused");
  // Nor does it when its own failure came last, also for a name the users table reads as
  // alice's ("ALICE", "alice "): the next failure backs the address off for 4 s, not 1 s.
  ASSERT_EQ(logon("198.51.100.13", "alice", 0), "admitted");
  ASSERT_EQ(logon("198.51.100.13", "mallory", 1000), "admitted");
  ASSERT_EQ(logon("198.51.100.13", "mallory", 3000, TAV_LOGON_SUCCEEDED), "admitted");
  ASSERT_EQ(logon("198.51.100.13", "ALICE", 3000), "admitted");
  EXPECT_EQ(logon("198.51.100.13", "alice ", 5000), "refused");
  // A user who mistyped only their own password starts afresh once it is right.
  ASSERT_EQ(logon("198.51.100.14", "bob", 0), "admitted");
  ASSERT_EQ(logon("198.51.100.14", "bob", 1000, TAV_LOGON_SUCCEEDED), "admitted");
  ASSERT_EQ(logon("198.51.100.14", "bob", 1000), "admitted");
  EXPECT_EQ(logon("198.51.100.14", "carol", 2000), "admitted");
}

TEST_F(LogonGateTest, ABusyAddressGivesWayAndALogonWithoutATurnIsBusy) {
  tav_iis__limit_logon_checks(1, 1, 60000);
  tav_iis_logon *pHeld = nullptr;
  tav_iis__admit_logon(ctx, "198.51.100.21", "guess", t0, &pHeld);
  ASSERT_NE(pHeld, nullptr);
  // One more from the busy address and one from another come in either order: the other
  // address takes the waiting room, the busy one's logon is refused as busy at once or when
  // the other comes.
  auto admit = [this](const char *client) {
    return std::async(std::launch::async, [this, client] {
      QK_context *own = nullptr;
      QK_context__alloc(&own);
      tav_iis_logon *pLogon = nullptr;
      tav_iis__admit_logon(own, client, "somebody", t0, &pLogon);
      QK_error err = 0;
      QK_context__get_error(own, &err);
      QK_context__free(own);
      tav_iis__finish_logon(nullptr, &pLogon, TAV_LOGON_SUCCEEDED, t0);
      return QK_ERROR_CODE(err);
    });
  };
  auto guesser = admit("198.51.100.21"), user = admit("198.51.100.22");
  EXPECT_EQ(guesser.get(), (QK_uint32)QK_ERROR_CODE(QK_ERR_BUSY_RETRY));
  tav_iis__finish_logon(ctx, &pHeld, TAV_LOGON_FAILED, t0);
  EXPECT_EQ(user.get(), 0u) << "the waiting logon did not get the place";
  // Nobody gives the place back in time: busy.
  tav_iis__limit_logon_checks(1, 1, 50);
  tav_iis__admit_logon(ctx, "198.51.100.23", "somebody", t0, &pHeld);
  ASSERT_NE(pHeld, nullptr);
  EXPECT_EQ(logon("198.51.100.24", "somebody", 120000),
            "91:No check of a logon came free in time: try again later.");
  tav_iis__finish_logon(ctx, &pHeld, TAV_LOGON_SUCCEEDED, t0);
  EXPECT_EQ(logon("198.51.100.24", "somebody", 120000, TAV_LOGON_SUCCEEDED), "admitted");
  // The administrator is told of a full gate once a minute at most.
  std::vector<std::string> busy;
  for (const auto &w : warnings)
    if (w.find("as many as max_bcrypt_checks allows") != std::string::npos) busy.push_back(w);
  EXPECT_EQ(busy, std::vector<std::string>{"1 logons of users tables are being checked at once, as many as "
                                           "max_bcrypt_checks allows: logons that need one more wait briefly for "
                                           "their turn, then are answered 503 (busy)."});
}

}  // namespace
