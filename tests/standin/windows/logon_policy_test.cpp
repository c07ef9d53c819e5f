// The account policy of the logon stand-in on a clock of its own: back-off of
// client addresses and of accounts from an address after failed logons, the
// administrator's account lockout, one logon at a time on trial after a
// back-off, success clearing it, and the limit on logons checked at once with
// its waiting room.
#include "logon_policy.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace {

using winstandin::LogonPolicy;
using namespace std::chrono_literals;

class AccountPolicy : public ::testing::Test {
 protected:
  LogonPolicy::Clock::time_point t0 = LogonPolicy::Clock::now();

  // The answer to a logon at t0 + at; one that is admitted finishes with `result` at once.
  static DWORD logon(LogonPolicy& policy, const std::string& account, const std::string& client,
                     LogonPolicy::Clock::time_point at, DWORD result = ERROR_LOGON_FAILURE,
                     LogonPolicy::Backoff* backoff = nullptr) {
    LogonPolicy::Admission admission;
    DWORD answer = policy.admit(account, client, at, admission);
    if (answer != ERROR_SUCCESS) return answer;
    auto started = policy.finish(admission, result, at);
    if (backoff) *backoff = started;
    return answer;
  }
};

TEST_F(AccountPolicy, FailuresBackTheClientAndTheAccountFromItOffLongerEachTime) {
  LogonPolicy policy({0, 10s});
  LogonPolicy::Backoff backoff;
  ASSERT_EQ(logon(policy, "corp\\slow", "192.0.2.1", t0, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.account_from_client, 1s);
  EXPECT_EQ(backoff.client, 1s);
  EXPECT_EQ(backoff.account, 0s);
  struct Case {
    const char* what;
    const char* account;
    const char* client;
    DWORD answer;
    LogonPolicy::Refusal refusal;
  } cases[] = {
      {"another account from the client", "corp\\alice", "192.0.2.1", ERROR_ACCOUNT_LOCKED_OUT,
       LogonPolicy::Refusal::client},
      {"the account from elsewhere", "corp\\slow", "192.0.2.2", ERROR_SUCCESS, LogonPolicy::Refusal::none},
      {"the account without a known client", "corp\\slow", "", ERROR_SUCCESS, LogonPolicy::Refusal::none},
  };
  for (const auto& c : cases) {
    LogonPolicy::Admission admission;
    EXPECT_EQ(policy.admit(c.account, c.client, t0 + 500ms, admission), c.answer) << c.what;
    EXPECT_EQ(admission.refusal, c.refusal) << c.what;
    if (c.answer == ERROR_SUCCESS) policy.finish(admission, ERROR_ACCOUNT_EXPIRED, t0 + 500ms);
  }
  // Each failure once the back-off has passed doubles it, up to the longest.
  auto at = t0;
  for (auto expected : {2s, 4s, 8s, 10s, 10s}) {
    at += backoff.account_from_client;
    EXPECT_EQ(logon(policy, "corp\\slow", "192.0.2.1", at - 1ms), ERROR_ACCOUNT_LOCKED_OUT);
    ASSERT_EQ(logon(policy, "corp\\slow", "192.0.2.1", at, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
    EXPECT_EQ(backoff.account_from_client, expected);
    EXPECT_EQ(backoff.client, expected);
  }
  // Ten minutes after the back-off ended the failures are forgotten.
  at += backoff.account_from_client + LogonPolicy::forget_after;
  ASSERT_EQ(logon(policy, "corp\\slow", "192.0.2.1", at, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.account_from_client, 1s);
  // An IPv6 client holds its whole /64, as one host or network does: its addresses share a back-off.
  ASSERT_EQ(logon(policy, "corp\\slow", "2001:db8:1:2::10", t0, ERROR_LOGON_FAILURE), ERROR_SUCCESS);
  const struct {
    const char* client;
    DWORD answer;
  } v6[] = {{"2001:db8:1:2:ffff:1:2:3", ERROR_ACCOUNT_LOCKED_OUT}, {"2001:db8:1:3::10", ERROR_SUCCESS}};
  for (const auto& c : v6) EXPECT_EQ(logon(policy, "corp\\alice", c.client, t0 + 500ms, ERROR_SUCCESS), c.answer) << c.client;
}

// Only past the administrator's threshold do an account's failures, from anywhere, lock it for
// every address; until then guesses from many addresses lock out nobody but themselves.
TEST_F(AccountPolicy, AnAccountIsLockedForEveryoneOnlyPastTheThreshold) {
  LogonPolicy policy({0, 60s, 3});
  LogonPolicy::Backoff backoff;
  for (const char* client : {"192.0.2.1", "192.0.2.2"}) {
    ASSERT_EQ(logon(policy, "corp\\alice", client, t0, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
    EXPECT_EQ(backoff.account, 0s);
  }
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.9", t0, ERROR_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.3", t0, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.4", t0, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.5", t0, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.account, 1s);
  LogonPolicy::Admission admission;
  EXPECT_EQ(policy.admit("corp\\alice", "192.0.2.9", t0 + 500ms, admission), ERROR_ACCOUNT_LOCKED_OUT);
  EXPECT_EQ(admission.refusal, LogonPolicy::Refusal::account);
  EXPECT_EQ(logon(policy, "corp\\bob", "192.0.2.9", t0 + 500ms, ERROR_SUCCESS), ERROR_SUCCESS);
  // A success once the lockout has passed clears the account's count.
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.9", t0 + 1s, ERROR_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.6", t0 + 1s, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.account, 0s);
}

TEST_F(AccountPolicy, AfterABackOffOneLogonIsOnTrialUntilOneSucceeds) {
  LogonPolicy policy({0, 60s});
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.1", t0), ERROR_SUCCESS);
  LogonPolicy::Admission trial, other;
  ASSERT_EQ(policy.admit("corp\\alice", "192.0.2.1", t0 + 1s, trial), ERROR_SUCCESS);
  EXPECT_EQ(policy.admit("corp\\bob", "192.0.2.1", t0 + 1s, other), ERROR_ACCOUNT_LOCKED_OUT);
  ASSERT_EQ(policy.admit("corp\\alice", "192.0.2.9", t0 + 1s, other), ERROR_SUCCESS);
  policy.finish(other, ERROR_SUCCESS, t0 + 1s);
  policy.finish(trial, ERROR_SUCCESS, t0 + 1s);
  // Success clears both: logons of the account run side by side again.
  LogonPolicy::Admission a, b;
  EXPECT_EQ(policy.admit("corp\\alice", "192.0.2.1", t0 + 1s, a), ERROR_SUCCESS);
  EXPECT_EQ(policy.admit("corp\\alice", "192.0.2.1", t0 + 1s, b), ERROR_SUCCESS);
  policy.finish(a, ERROR_SUCCESS, t0 + 1s);
  policy.finish(b, ERROR_SUCCESS, t0 + 1s);
  // Other failures (an expired account, an unknown domain) back nothing off.
  EXPECT_EQ(logon(policy, "corp\\alice", "192.0.2.1", t0 + 2s, ERROR_ACCOUNT_EXPIRED), ERROR_SUCCESS);
  EXPECT_EQ(logon(policy, "corp\\alice", "192.0.2.1", t0 + 2s, ERROR_NO_SUCH_DOMAIN), ERROR_SUCCESS);
  EXPECT_EQ(logon(policy, "corp\\alice", "192.0.2.1", t0 + 2s, ERROR_SUCCESS), ERROR_SUCCESS);
}

// A guesser who owns an account cannot clear its address's back-off by logging on to that
// account between guesses, even after failing it on purpose: only an address whose failures
// were all of the account that logs on starts afresh.
TEST_F(AccountPolicy, AnotherAccountsSuccessLeavesTheClientsBackOff) {
  LogonPolicy policy({0, 60s});
  LogonPolicy::Backoff backoff;
  ASSERT_EQ(logon(policy, "corp\\alice", "192.0.2.1", t0, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\mallory", "192.0.2.1", t0 + 1s, ERROR_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\bob", "192.0.2.1", t0 + 1s, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.client, 2s);
  EXPECT_EQ(backoff.account_from_client, 1s);
  ASSERT_EQ(logon(policy, "corp\\bob", "192.0.2.1", t0 + 3s, ERROR_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\carol", "192.0.2.1", t0 + 3s, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.client, 4s);
  // A user who mistyped only their own password starts afresh once it is right.
  ASSERT_EQ(logon(policy, "corp\\dave", "192.0.2.2", t0, ERROR_LOGON_FAILURE), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\dave", "192.0.2.2", t0 + 1s, ERROR_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(logon(policy, "corp\\erin", "192.0.2.2", t0 + 1s, ERROR_LOGON_FAILURE, &backoff), ERROR_SUCCESS);
  EXPECT_EQ(backoff.client, 1s);
}

TEST_F(AccountPolicy, NoMoreThanTheLimitAreCheckedAtOnce) {
  LogonPolicy policy({2, 0s});
  LogonPolicy::Admission a, b, c;
  ASSERT_EQ(policy.admit("corp\\a", "192.0.2.1", t0, a), ERROR_SUCCESS);
  ASSERT_EQ(policy.admit("corp\\b", "192.0.2.2", t0, b), ERROR_SUCCESS);
  EXPECT_EQ(policy.admit("corp\\c", "192.0.2.3", t0, c), ERROR_NO_LOGON_SERVERS);
  EXPECT_EQ(c.refusal, LogonPolicy::Refusal::busy);
  policy.finish(a, ERROR_LOGON_FAILURE, t0);
  // Without a back-off, failures refuse nothing.
  EXPECT_EQ(policy.admit("corp\\a", "192.0.2.1", t0, c), ERROR_SUCCESS);
  policy.finish(b, ERROR_SUCCESS, t0);
  policy.finish(c, ERROR_SUCCESS, t0);
}

// A logon beyond the limit waits for its turn; an address that holds more gives way to one
// that holds less; no turn in time is busy.
TEST_F(AccountPolicy, ALogonWaitsBrieflyForItsTurnAndABusyAddressGivesWay) {
  LogonPolicy policy({1, 60s, 0, 1, 60s});
  LogonPolicy::Admission held;
  ASSERT_EQ(policy.admit("corp\\guess", "192.0.2.1", t0, held), ERROR_SUCCESS);
  // One more from the busy address and one from another come in either order: the other
  // address takes the waiting room, the busy one's logon is refused as busy at once or when
  // the other comes.
  auto admit = [&](const char* client) {
    return std::async(std::launch::async, [&policy, this, client] {
      LogonPolicy::Admission admission;
      DWORD answer = policy.admit("corp\\someone", client, t0, admission);
      if (answer == ERROR_SUCCESS) policy.finish(admission, ERROR_SUCCESS, t0);
      return answer;
    });
  };
  auto guesser = admit("192.0.2.1"), user = admit("192.0.2.2");
  EXPECT_EQ(guesser.get(), ERROR_NO_LOGON_SERVERS);
  policy.finish(held, ERROR_LOGON_FAILURE, t0);
  EXPECT_EQ(user.get(), ERROR_SUCCESS) << "the waiting logon did not get its turn";
  // Nobody gives the check back in time: busy.
  LogonPolicy brief({1, 0s, 0, 1, 50ms});
  ASSERT_EQ(brief.admit("corp\\a", "192.0.2.3", t0, held), ERROR_SUCCESS);
  EXPECT_EQ(logon(brief, "corp\\b", "192.0.2.4", t0), ERROR_NO_LOGON_SERVERS);
  brief.finish(held, ERROR_SUCCESS, t0);
}

TEST_F(AccountPolicy, ManyNamesForgetTheBackOffThatEndsFirst) {
  LogonPolicy policy({0, 60s});
  for (std::size_t i = 0; i < LogonPolicy::max_records; ++i)
    ASSERT_EQ(logon(policy, "corp\\u" + std::to_string(i), "", t0 + std::chrono::microseconds(i)), ERROR_SUCCESS);
  auto now = t0 + 500ms;  // every one of them backed off
  EXPECT_EQ(logon(policy, "corp\\u0", "", now, ERROR_SUCCESS), ERROR_ACCOUNT_LOCKED_OUT);
  ASSERT_EQ(logon(policy, "corp\\one-more", "", now), ERROR_SUCCESS);
  EXPECT_EQ(logon(policy, "corp\\u0", "", now, ERROR_SUCCESS), ERROR_SUCCESS);
  EXPECT_EQ(logon(policy, "corp\\u1", "", now, ERROR_SUCCESS), ERROR_ACCOUNT_LOCKED_OUT);
  EXPECT_EQ(logon(policy, "corp\\one-more", "", now, ERROR_SUCCESS), ERROR_ACCOUNT_LOCKED_OUT);
}

}  // namespace
