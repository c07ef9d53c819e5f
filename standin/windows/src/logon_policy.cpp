#include "logon_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace winstandin {

namespace {

constexpr std::chrono::seconds first_backoff{1};

// The key a client is backed off by: an IPv6 address by its /64, which one
// host or network holds whole (else each guess could come from a fresh one).
std::string client_key(const std::string& client) {
  unsigned char address[16];
  char prefix[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, client.c_str(), address) != 1) return client;
  std::memset(address + 8, 0, 8);
  if (!inet_ntop(AF_INET6, address, prefix, sizeof prefix)) return client;
  return std::string(prefix) + "/64";
}

}  // namespace

bool LogonPolicy::refused(Records& records, const std::string& key, unsigned threshold, Clock::time_point now) {
  auto it = records.find(key);
  if (it == records.end()) return false;
  Record& record = it->second;
  if (!record.on_trial && now >= record.until + forget_after) {
    records.erase(it);
    return false;
  }
  return record.failures >= threshold && (now < record.until || record.on_trial);
}

LogonPolicy::Refusal LogonPolicy::backed_off(const Admission& logon, Clock::time_point now) {
  if (!logon.client.empty() && refused(clients_, logon.client, 1, now)) return Refusal::client;
  if (refused(pairs_, pair_key(logon.account, logon.client), 1, now)) return Refusal::account_from_client;
  unsigned threshold = settings_.account_lockout_threshold;
  if (threshold > 0 && refused(accounts_, logon.account, threshold, now)) return Refusal::account;
  return Refusal::none;
}

bool LogonPolicy::put_on_trial(Records& records, const std::string& key, unsigned threshold) {
  auto it = records.find(key);
  if (it == records.end() || it->second.failures < threshold) return false;
  it->second.on_trial = true;
  return true;
}

DWORD LogonPolicy::admit(const std::string& account, const std::string& client, Clock::time_point now,
                         Admission& out) {
  std::unique_lock lock(mutex_);
  out = Admission{account, client_key(client)};
  bool backing_off = settings_.longest_backoff.count() > 0;
  if (backing_off && (out.refusal = backed_off(out, now)) != Refusal::none) return ERROR_ACCOUNT_LOCKED_OUT;
  auto asked = Clock::now();
  if (!take_check(lock, out.client)) {
    out.refusal = Refusal::busy;
    return ERROR_NO_LOGON_SERVERS;
  }
  if (!backing_off) return ERROR_SUCCESS;
  // A logon of the same client may have failed while this one waited.
  now += Clock::now() - asked;
  if ((out.refusal = backed_off(out, now)) != Refusal::none) {
    give_back_check(out.client);
    return ERROR_ACCOUNT_LOCKED_OUT;
  }
  // After a failure, one logon at a time is checked until one succeeds.
  out.client_on_trial = !out.client.empty() && put_on_trial(clients_, out.client, 1);
  out.pair_on_trial = put_on_trial(pairs_, pair_key(account, out.client), 1);
  unsigned threshold = settings_.account_lockout_threshold;
  out.account_on_trial = threshold > 0 && put_on_trial(accounts_, account, threshold);
  return ERROR_SUCCESS;
}

LogonPolicy::Backoff LogonPolicy::finish(const Admission& admission, DWORD result, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::string pair = pair_key(admission.account, admission.client);
  auto end_trial = [](Records& records, const std::string& key, bool on_trial) {
    if (auto it = records.find(key); on_trial && it != records.end()) it->second.on_trial = false;
  };
  end_trial(clients_, admission.client, admission.client_on_trial);
  end_trial(pairs_, pair, admission.pair_on_trial);
  end_trial(accounts_, admission.account, admission.account_on_trial);
  Backoff backoff;
  if (settings_.longest_backoff.count() > 0 && result == ERROR_LOGON_FAILURE) {
    if (!admission.client.empty()) {
      backoff.client = fail(clients_, admission.client, 1, now);
      Record& client = clients_[admission.client];
      if (client.failures > 1 && client.account != admission.account) client.many_accounts = true;
      client.account = admission.account;
    }
    backoff.account_from_client = fail(pairs_, pair, 1, now);
    if (settings_.account_lockout_threshold > 0)
      backoff.account = fail(accounts_, admission.account, settings_.account_lockout_threshold, now);
  } else if (result == ERROR_SUCCESS) {
    pairs_.erase(pair);
    accounts_.erase(admission.account);
    if (auto it = clients_.find(admission.client);
        it != clients_.end() && it->second.account == admission.account && !it->second.many_accounts)
      clients_.erase(it);
  }
  // Last: a logon that waited takes the check with the records as they now stand.
  give_back_check(admission.client);
  return backoff;
}

std::chrono::seconds LogonPolicy::fail(Records& records, const std::string& key, unsigned threshold,
                                       Clock::time_point now) {
  if (records.count(key) == 0 && records.size() >= max_records) make_room(records, now);
  Record& record = records[key];
  ++record.failures;
  if (record.failures < threshold) {
    record.until = now;
    return std::chrono::seconds(0);
  }
  auto backoff = first_backoff;
  for (unsigned i = threshold; i < record.failures && backoff < settings_.longest_backoff; ++i) backoff *= 2;
  backoff = std::min(backoff, settings_.longest_backoff);
  record.until = now + backoff;
  return backoff;
}

// Forgets the records whose back-off has ended, else the one that ends first:
// many clients or names cannot grow the tables without bound.
void LogonPolicy::make_room(Records& records, Clock::time_point now) {
  std::erase_if(records, [now](const auto& entry) { return !entry.second.on_trial && entry.second.until <= now; });
  if (records.size() < max_records) return;
  auto first = records.end();
  for (auto it = records.begin(); it != records.end(); ++it)
    if (!it->second.on_trial && (first == records.end() || it->second.until < first->second.until)) first = it;
  if (first != records.end()) records.erase(first);
}

unsigned LogonPolicy::held_by(const std::string& client) const {
  auto it = checking_.find(client);
  unsigned held = it == checking_.end() ? 0 : it->second;
  for (const Waiter* waiter : waiting_) held += waiter->client == client;
  return held;
}

bool LogonPolicy::take_check(std::unique_lock<std::mutex>& lock, const std::string& client) {
  if (settings_.max_in_flight == 0 || in_flight_ < settings_.max_in_flight) {
    ++in_flight_;
    ++checking_[client];
    return true;
  }
  if (settings_.max_waiting == 0 || settings_.longest_wait.count() <= 0) return false;
  if (waiting_.size() >= settings_.max_waiting) {
    // A full waiting room still takes an address that holds fewer checks and
    // places than another: that one's newest waiter gives way.
    Waiter* victim = nullptr;
    unsigned most = 0;
    for (Waiter* waiter : waiting_)
      if (unsigned held = held_by(waiter->client); held >= most) {
        most = held;
        victim = waiter;
      }
    if (victim == nullptr || most <= held_by(client) + 1) return false;
    victim->evicted = true;
    waiting_.remove(victim);
    turn_.notify_all();
  }
  Waiter me{client, ++arrivals_};
  waiting_.push_back(&me);
  turn_.wait_until(lock, Clock::now() + settings_.longest_wait, [&me] { return me.granted || me.evicted; });
  if (!me.granted) waiting_.remove(&me);
  return me.granted;
}

// The check goes to the waiting logon whose address has the fewest being checked
// (the one that came first among them): a busy address cannot keep others waiting.
void LogonPolicy::give_back_check(const std::string& client) {
  --in_flight_;
  if (auto it = checking_.find(client); it != checking_.end() && --it->second == 0) checking_.erase(it);
  if (waiting_.empty()) return;
  auto next = waiting_.end();
  unsigned fewest = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    auto held = checking_.find((*it)->client);
    unsigned count = held == checking_.end() ? 0 : held->second;
    if (next == waiting_.end() || count < fewest) {
      next = it;
      fewest = count;
    }
  }
  Waiter* waiter = *next;
  waiting_.erase(next);
  waiter->granted = true;
  ++in_flight_;
  ++checking_[waiter->client];
  turn_.notify_all();
}

}  // namespace winstandin
