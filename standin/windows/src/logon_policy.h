// What Windows does about failed logons before it checks another password:
// the client address a logon comes from (an IPv6 one by its /64), and the
// account from that address, that failed to log on are refused for a back-off that doubles with each
// further failure, so that a guesser slows down its own guesses and no one
// else's; an account is locked for everyone only past a threshold the
// administrator sets (as an account lockout policy does, off unless set). A
// logon service checks only so many logons at once (as Netlogon's limit on
// concurrent logons does): a logon beyond them waits briefly for a turn,
// turns going to the addresses that hold the fewest, and fails as the service
// being busy when none comes. A refused logon fails without its password
// being checked.
#ifndef WINSTANDIN_LOGON_POLICY_H
#define WINSTANDIN_LOGON_POLICY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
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
    // Failures of an account, from any address, that lock it for every
    // address (backed off from then on); 0: never.
    unsigned account_lockout_threshold = 0;
    // Logons that may wait for a check at once, and how long each waits.
    unsigned max_waiting = 0;
    std::chrono::milliseconds longest_wait{0};
  };
  // Why a logon was refused unchecked.
  enum class Refusal { none, client, account_from_client, account, busy };
  // A logon let through to its password check; finish it with the result.
  struct Admission {
    std::string account, client;
    bool client_on_trial = false, pair_on_trial = false, account_on_trial = false;
    Refusal refusal = Refusal::none;  // set when admit refuses
  };
  // The back-offs a failure started (zero: none).
  struct Backoff {
    std::chrono::seconds client{0}, account_from_client{0}, account{0};
  };

  explicit LogonPolicy(Settings settings) : settings_(settings) {}
  unsigned max_in_flight() const { return settings_.max_in_flight; }

  // ERROR_SUCCESS and the admission, or the error the logon fails with
  // unchecked, its reason in out.refusal: ERROR_ACCOUNT_LOCKED_OUT while the
  // client, the account from that client, or the locked account is backed
  // off, or while a logon of theirs that follows a failure is being checked;
  // ERROR_NO_LOGON_SERVERS when no check came free in time. Blocks while the
  // logon waits for a check. client may be empty (not known).
  DWORD admit(const std::string& account, const std::string& client, Clock::time_point now, Admission& out);
  // Records the check's result: a wrong password or unknown user
  // (ERROR_LOGON_FAILURE) backs the client and the account from it off (and
  // counts towards the account's lockout); success clears the account's
  // records, and the client's when every failure from it was of that account
  // (a guesser's own account clears nothing of the address it guesses from,
  // even failed on purpose). Hands the check on to a waiting logon.
  Backoff finish(const Admission& admission, DWORD result, Clock::time_point now);

  // A record of failures is forgotten this long after its back-off ended (an
  // account's failures short of its lockout, this long after the last), and
  // the failures of at most this many keys of each kind are remembered.
  static constexpr std::chrono::minutes forget_after{10};
  static constexpr std::size_t max_records = 10000;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point until{};  // refused before this
    bool on_trial = false;      // a logon of theirs is being checked
    std::string account;        // of a client: the account that last failed from it
    bool many_accounts = false; // of a client: failures of more than one account
  };
  using Records = std::unordered_map<std::string, Record>;
  struct Waiter {
    std::string client;
    std::uint64_t order = 0;
    bool granted = false, evicted = false;
  };

  static std::string pair_key(const std::string& account, const std::string& client) {
    return account + '\n' + client;
  }
  Refusal backed_off(const Admission& logon, Clock::time_point now);
  // Whether a logon of this key may be checked now: refused once `threshold`
  // failures are counted, during the back-off and while one is on trial.
  bool refused(Records& records, const std::string& key, unsigned threshold, Clock::time_point now);
  std::chrono::seconds fail(Records& records, const std::string& key, unsigned threshold, Clock::time_point now);
  static bool put_on_trial(Records& records, const std::string& key, unsigned threshold);
  static void make_room(Records& records, Clock::time_point now);
  // A check for `client`, at once or after a wait; false when none came in time.
  bool take_check(std::unique_lock<std::mutex>& lock, const std::string& client);
  void give_back_check(const std::string& client);
  unsigned held_by(const std::string& client) const;

  Settings settings_;
  std::mutex mutex_;
  std::condition_variable turn_;
  unsigned in_flight_ = 0;
  std::unordered_map<std::string, unsigned> checking_;  // logons checked, by client
  std::list<Waiter*> waiting_;                          // in the order they came
  std::uint64_t arrivals_ = 0;
  Records clients_, pairs_, accounts_;
};

}  // namespace winstandin

#endif
