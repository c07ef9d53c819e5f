#include "logon_policy.h"

#include <algorithm>

namespace winstandin {

namespace {

constexpr std::chrono::seconds first_backoff{1};

}  // namespace

bool LogonPolicy::refused(Records& records, const std::string& key, Clock::time_point now) {
  auto it = records.find(key);
  if (it == records.end()) return false;
  Record& record = it->second;
  if (!record.on_trial && now >= record.until + forget_after) {
    records.erase(it);
    return false;
  }
  return record.failures > 0 && (now < record.until || record.on_trial);
}

DWORD LogonPolicy::admit(const std::string& account, const std::string& client, Clock::time_point now,
                         Admission& out) {
  std::lock_guard lock(mutex_);
  bool backing_off = settings_.longest_backoff.count() > 0;
  if (backing_off && (refused(accounts_, account, now) || (!client.empty() && refused(clients_, client, now))))
    return ERROR_ACCOUNT_LOCKED_OUT;
  if (settings_.max_in_flight > 0 && in_flight_ >= settings_.max_in_flight) return ERROR_NO_LOGON_SERVERS;
  ++in_flight_;
  out = Admission{account, client};
  // After a failure, one logon at a time is checked until one succeeds.
  if (auto it = accounts_.find(account); backing_off && it != accounts_.end())
    out.account_on_trial = it->second.on_trial = true;
  if (auto it = clients_.find(client); backing_off && !client.empty() && it != clients_.end())
    out.client_on_trial = it->second.on_trial = true;
  return ERROR_SUCCESS;
}

LogonPolicy::Backoff LogonPolicy::finish(const Admission& admission, DWORD result, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  --in_flight_;
  if (admission.account_on_trial) accounts_[admission.account].on_trial = false;
  if (admission.client_on_trial) clients_[admission.client].on_trial = false;
  Backoff backoff;
  if (settings_.longest_backoff.count() == 0) return backoff;
  if (result == ERROR_LOGON_FAILURE) {
    backoff.account = fail(accounts_, admission.account, now);
    if (!admission.client.empty()) {
      backoff.client = fail(clients_, admission.client, now);
      clients_[admission.client].account = admission.account;
    }
  } else if (result == ERROR_SUCCESS) {
    accounts_.erase(admission.account);
    if (auto it = clients_.find(admission.client); it != clients_.end() && it->second.account == admission.account)
      clients_.erase(it);
  }
  return backoff;
}

std::chrono::seconds LogonPolicy::fail(Records& records, const std::string& key, Clock::time_point now) {
  if (records.count(key) == 0 && records.size() >= max_records) make_room(records, now);
  Record& record = records[key];
  ++record.failures;
  auto backoff = first_backoff;
  for (unsigned i = 1; i < record.failures && backoff < settings_.longest_backoff; ++i) backoff *= 2;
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

}  // namespace winstandin
