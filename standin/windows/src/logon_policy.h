// What Windows does about failed logons before it checks another password:
// an account, and the client address logons come from, that failed to log on
// are refused for a back-off that doubles with each further failure (as an
// account lockout policy locks an account), and a logon service runs only so
// many logons at once (as Netlogon's limit on concurrent logons does). A
// refused logon fails at once, without its password being checked.
#ifndef WINSTANDIN_LOGON_POLICY_H
#define WINSTANDIN_LOGON_POLICY_H

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "winstandin/winbase.h"

namespace winstandin {

class LogonPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    unsigned max_in_flight = 0;               // logons checked at once; 0: no limit
    std::chrono::seconds longest_backoff{0};  // 0: failures back nothing off
  };
  // A logon let through to its password check; finish it with the result.
  struct Admission {
    std::string account, client;
    bool account_on_trial = false, client_on_trial = false;
  };
  // The back-offs a failure started (zero: none).
  struct Backoff {
    std::chrono::seconds account{0}, client{0};
  };

  explicit LogonPolicy(Settings settings) : settings_(settings) {}
  unsigned max_in_flight() const { return settings_.max_in_flight; }

  // ERROR_SUCCESS and the admission, or the error the logon fails with at once:
  // ERROR_ACCOUNT_LOCKED_OUT while the account or the client is backed off, or
  // while a logon of theirs that follows a failure is being checked;
  // ERROR_NO_LOGON_SERVERS while max_in_flight logons are checked. client may
  // be empty (not known): then only the account counts.
  DWORD admit(const std::string& account, const std::string& client, Clock::time_point now, Admission& out);
  // Records the check's result: a wrong password or unknown user
  // (ERROR_LOGON_FAILURE) backs the account and the client off, success
  // clears the account's record and the client's when that account is the
  // one that last failed from it (a guesser's own account clears nothing of
  // the address it guesses from).
  Backoff finish(const Admission& admission, DWORD result, Clock::time_point now);

  // A record of failures is forgotten this long after its back-off ended, and
  // the failures at most this many accounts and clients are remembered.
  static constexpr std::chrono::minutes forget_after{10};
  static constexpr std::size_t max_records = 10000;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point until{};  // refused before this
    bool on_trial = false;      // a logon of theirs is being checked
    std::string account;        // of a client: the account that last failed from it
  };
  using Records = std::unordered_map<std::string, Record>;

  // Whether a logon of this key may be checked now.
  bool refused(Records& records, const std::string& key, Clock::time_point now);
  std::chrono::seconds fail(Records& records, const std::string& key, Clock::time_point now);
  static void make_room(Records& records, Clock::time_point now);

  Settings settings_;
  std::mutex mutex_;
  unsigned in_flight_ = 0;
  Records accounts_, clients_;
};

}  // namespace winstandin

#endif
