// Windows-shaped logon calls over the configured back end: the token is a
// heap object holding the logon's group list, handed out as a handle.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "logon_backend.h"
#include "logon_policy.h"
#include "text.h"
#include "winstandin/logon.h"

namespace winstandin {

namespace {

// What checks logons, and the policy that decides which it checks, as configured.
struct LogonService {
  // The checker of passwords for whatever domain it serves; shared by every logon taken while this
  // service is current.
  std::unique_ptr<const LogonBackend> backend;
  // Holds the back-off records and the count of logons being checked; admit must be followed by
  // finish for each admitted logon so its check is given back.
  LogonPolicy policy;
  // Receives the report lines; an empty function drops them.
  std::function<void(const std::string&)> audit;
  // Clock ticks of the last busy report, kept atomic so that threads turned away at once need no
  // lock to decide who reports.
  std::atomic<LogonPolicy::Clock::rep> last_busy_report;
  // Guards last_refusal_report and refusals_untold together.
  std::mutex refusal_mutex;
  LogonPolicy::Clock::time_point last_refusal_report;
  unsigned refusals_untold = 0;

  // Both report times start an hour back, so the first busy or refusal line is written at once.
  LogonService(std::unique_ptr<const LogonBackend> checker, const LogonConfig& config)
      : backend(std::move(checker)),
        policy({config.max_logons_in_flight, config.longest_backoff, config.account_lockout_threshold,
                config.max_logons_waiting, config.longest_logon_wait}),
        audit(config.audit),
        last_busy_report((LogonPolicy::Clock::now() - std::chrono::hours(1)).time_since_epoch().count()),
        last_refusal_report(LogonPolicy::Clock::now() - std::chrono::hours(1)) {}

  void report(const std::string& line) const {
    if (audit) audit(line);
  }
  // Said once a minute at most: a service at its limit turns logons away again and again.
  void report_busy(LogonPolicy::Clock::time_point now, unsigned limit) {
    // Only the thread whose compare-exchange wins writes the line; a racer that loaded the same
    // value fails the exchange and stays silent.
    auto last = last_busy_report.load();
    if (now.time_since_epoch().count() - last >= LogonPolicy::Clock::duration(std::chrono::minutes(1)).count() &&
        last_busy_report.compare_exchange_strong(last, now.time_since_epoch().count()))
      report("logon: " + std::to_string(limit) + " logons checked at once, as many as allowed: more wait briefly "
             "for their turn, then fail as busy (503)");
  }
  // One line a second at most, naming the refused logon and how many went untold before it:
  // a guesser's refused guesses cannot flood the log.
  void report_refusal(LogonPolicy::Clock::time_point now, const LogonPolicy::Admission& refused) {
    // The line is built after the lock is dropped; only the time and the count are read under it.
    unsigned untold = 0;
    {
      std::lock_guard lock(refusal_mutex);
      // Refusals inside the second are only counted; the next line written after the second has
      // passed carries that count.
      if (now - last_refusal_report < std::chrono::seconds(1)) {
        ++refusals_untold;
        return;
      }
      last_refusal_report = now;
      untold = std::exchange(refusals_untold, 0);
    }
    std::string who = refused.account + (refused.client.empty() ? "" : " from " + refused.client);
    // Any other refusal value is taken as the back-off of this account from this address.
    const char* why = refused.refusal == LogonPolicy::Refusal::client ? "the address is backed off"
                      : refused.refusal == LogonPolicy::Refusal::account ? "the account is locked for every address"
                                                                          : "the account is backed off from the address";
    report("logon: " + who + " refused unchecked (401): " + why + " after failed logons" +
           (untold > 0 ? "; " + std::to_string(untold) + " more refused since the last line" : ""));
  }
};

// Guards current_service; a logon copies the pointer under it and then works without the lock.
std::mutex service_mutex;
std::shared_ptr<LogonService> current_service;

// The copy keeps the service alive for the caller even if configure_logon replaces it meanwhile;
// NULL means no back end is configured.
std::shared_ptr<LogonService> service() {
  std::lock_guard lock(service_mutex);
  return current_service;
}

// The delay the last failed logon of this thread asked for.
thread_local std::chrono::milliseconds failed_logon_delay{0};
// The client whose requests this thread serves.
thread_local std::string logon_client;

std::string describe_failure(const std::string& account, const std::string& client, DWORD error,
                             const LogonPolicy::Backoff& backoff) {
  std::string line = "logon: " + account + (client.empty() ? "" : " from " + client) + " failed (error " +
                     std::to_string(error) + ")";
  if (backoff.account_from_client.count() > 0) {
    line += "; its logons" + std::string(client.empty() ? "" : " from there") + " are refused for " +
            std::to_string(backoff.account_from_client.count()) + " s";
    if (!client.empty()) line += ", the address's for " + std::to_string(backoff.client.count()) + " s";
    if (backoff.account.count() > 0)
      line += ", and it is locked for every address for " + std::to_string(backoff.account.count()) + " s";
  }
  return line;
}

// Owns the groups and injected errors the back end granted at logon; GetTokenInformation reads
// them.
struct TokenData {
  LogonGrant grant;
};

// Standard layout, so that the handle (a pointer to `header`) converts back.
struct Token {
  // The first member, so a pointer to it is also a pointer to the Token.
  WinstandinObject header;
  TokenData* data;
};

// Frees both the data and the token object; it cannot fail, so it always returns TRUE.
BOOL close_token(WinstandinObject* object) {
  auto* token = reinterpret_cast<Token*>(object);
  delete token->data;
  delete token;
  return TRUE;
}

// Passing close_token as the kind makes handles of any other kind, and closed ones, come back
// NULL.
Token* as_token(HANDLE handle) {
  return reinterpret_cast<Token*>(WinstandinHandleFind(handle, close_token));
}

constexpr BYTE unix_sid_authority = 22;
// Sixteen bytes: revision, count, six authority bytes, then two 32-bit sub-authorities.
constexpr DWORD sid_size = 8 + 2 * sizeof(DWORD);  // two sub-authorities

// Writes revision 1, two sub-authorities and authority 22 in the last of the six big-endian bytes;
// the kind and value follow in host byte order, as LookupAccountSidA reads them.
void write_sid(BYTE* at, const TokenGroup& group) {
  BYTE head[8] = {1, 2, 0, 0, 0, 0, 0, unix_sid_authority};
  DWORD sub[2] = {static_cast<DWORD>(group.kind), group.value};
  std::memcpy(at, head, sizeof head);
  std::memcpy(at + sizeof head, sub, sizeof sub);
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::string host_name() {
  char name[256] = {};
  // One byte less than the buffer is passed so that the zeroed last byte still ends the name if it
  // is cut short.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

void configure_logon(const LogonConfig& config) {
  std::unique_ptr<LogonBackend> checker;
  switch (config.backend) {
    case LogonConfig::Backend::none: break;
    case LogonConfig::Backend::file: checker = make_file_backend(config); break;
    case LogonConfig::Backend::pam: checker = make_pam_backend(config); break;
  }
  auto next = checker ? std::make_shared<LogonService>(std::move(checker), config) : nullptr;
  std::lock_guard lock(service_mutex);
  current_service = std::move(next);
}

void set_logon_client(const std::string& address) { logon_client = address; }

std::chrono::milliseconds take_failed_logon_delay() {
  return std::exchange(failed_logon_delay, std::chrono::milliseconds(0));
}

}  // namespace winstandin

using namespace winstandin;

extern "C" {

BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password,
                DWORD logon_type, DWORD logon_provider, PHANDLE token) {
  // *token is cleared only once it is known to be writable, so every later failure leaves it NULL.
  if (!token) return fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  if (!user || !password || logon_type != LOGON32_LOGON_INTERACTIVE ||
      logon_provider != LOGON32_PROVIDER_DEFAULT)
    return fail(ERROR_INVALID_PARAMETER);

  // An unpaired surrogate has no UTF-8 form, so no account can match it.
  auto user8 = utf16_to_utf8(user);
  auto password8 = utf16_to_utf8(password);
  std::optional<std::string> domain8 = domain ? utf16_to_utf8(domain) : std::string();
  // Any text that fails to convert fails as an unknown logon, not as a bad parameter.
  if (!user8 || !password8 || !domain8) return fail(ERROR_LOGON_FAILURE);
  if (!domain) {
    // The last '@' splits, so with no domain given "a@b@corp" becomes user "a@b" in domain "corp";
    // a name without '@' leaves the domain empty.
    auto at = user8->rfind('@');
    if (at != std::string::npos) {
      *domain8 = user8->substr(at + 1);
      user8->resize(at);
    }
  }
  // The domain is checked before the user and password, so an empty domain with an empty password
  // still reports ERROR_NO_SUCH_DOMAIN.
  if (domain8->empty()) return fail(ERROR_NO_SUCH_DOMAIN);
  if (user8->empty() || password8->empty()) return fail(ERROR_LOGON_FAILURE);

  // Without a back end no domain is served.
  auto checker = service();
  if (!checker) return fail(ERROR_NO_SUCH_DOMAIN);
  // Allocated before admission, so running out of memory here never takes a check slot that would
  // need giving back.
  auto data = std::unique_ptr<TokenData>(new (std::nothrow) TokenData);
  if (!data) return fail(ERROR_NOT_ENOUGH_MEMORY);
  DWORD error;
  std::chrono::milliseconds delay{0};
  try {
    // The policy key is lowercased, so "CORP\Alice" and "corp\alice" share back-off records; the
    // back end still gets the names as given.
    std::string account = ascii_lower(*domain8) + "\\" + ascii_lower(*user8);
    LogonPolicy::Admission admission;
    // Busy returns ERROR_NO_LOGON_SERVERS and a back-off refusal ERROR_ACCOUNT_LOCKED_OUT; neither
    // reaches the back end, so the password is not checked.
    error = checker->policy.admit(account, logon_client, LogonPolicy::Clock::now(), admission);
    if (error == ERROR_NO_LOGON_SERVERS)
      checker->report_busy(LogonPolicy::Clock::now(), checker->policy.max_in_flight());
    else if (error != ERROR_SUCCESS)
      checker->report_refusal(LogonPolicy::Clock::now(), admission);
    if (error != ERROR_SUCCESS) return fail(error);
    try {
      // The back end sets delay only when it wants the caller to wait after this failure.
      error = checker->backend->logon(*user8, *domain8, *password8, data->grant, delay);
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
    // Called after every admitted logon, including one that ran out of memory in the back end, so
    // the check is given back and a wrong password counts against the records.
    auto backoff = checker->policy.finish(admission, error, LogonPolicy::Clock::now());
    if (error != ERROR_SUCCESS) checker->report(describe_failure(account, logon_client, error, backoff));
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != ERROR_SUCCESS) {
    // The larger delay is kept until the host takes it with take_failed_logon_delay, so several
    // failures on one thread before it asks leave the longest.
    failed_logon_delay = std::max(failed_logon_delay, delay);
    return fail(error);
  }

  auto* object = new (std::nothrow) Token{{close_token}, nullptr};
  if (!object) return fail(ERROR_NOT_ENOUGH_MEMORY);
  // From here the token owns the data, so close_token frees both.
  object->data = data.release();
  *token = WinstandinHandleOpen(&object->header);
  if (!*token) {
    // WinstandinHandleOpen has already set ERROR_NOT_ENOUGH_MEMORY and left the object to us.
    close_token(&object->header);
    return FALSE;
  }
  return TRUE;
}

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS info_class,
                         LPVOID info, DWORD info_length, PDWORD return_length) {
  Token* token = as_token(handle);
  if (!token) return fail(ERROR_INVALID_HANDLE);
  if (info_class != TokenGroups) return fail(ERROR_INVALID_PARAMETER);
  // A NULL buffer is allowed only with length 0, the usual way to ask for the size.
  if (!return_length || (!info && info_length)) return fail(ERROR_NOACCESS);

  const LogonGrant& grant = token->data->grant;
  const std::size_t count = grant.groups.size();
  const std::size_t array_end =
      offsetof(TOKEN_GROUPS, Groups) + count * sizeof(SID_AND_ATTRIBUTES);
  // On a 64-bit build the array starts at offset 8 and each entry takes 16 bytes: no groups need
  // 24 bytes (the declared struct), two groups need 40 bytes of header plus 32 of SIDs, 72 in all.
  const std::size_t header = std::max(sizeof(TOKEN_GROUPS), array_end);
  const std::size_t needed = header + count * sid_size;
  if (needed > UINT32_MAX) return fail(ERROR_ARITHMETIC_OVERFLOW);

  if (info_length < needed) {
    *return_length = static_cast<DWORD>(needed);
    // The needed size is stored even when the test account injects a different error here.
    return fail(grant.size_error ? grant.size_error : ERROR_INSUFFICIENT_BUFFER);
  }
  if (reinterpret_cast<uintptr_t>(info) % alignof(TOKEN_GROUPS) != 0)
    return fail(ERROR_NOACCESS);
  // Injected only after the size is accepted, so a caller sees it on the second, full-size call.
  if (grant.fetch_error) return fail(grant.fetch_error);

  auto* bytes = static_cast<BYTE*>(info);
  auto* groups = static_cast<TOKEN_GROUPS*>(info);
  groups->GroupCount = static_cast<DWORD>(count);
  for (std::size_t i = 0; i < count; ++i) {
    BYTE* sid = bytes + header + i * sid_size;
    write_sid(sid, grant.groups[i]);
    // Each SID pointer points into the caller's own buffer, past the array, so the result stays
    // valid as long as that buffer does.
    groups->Groups[i].Sid = sid;
    groups->Groups[i].Attributes =
        SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  }
  *return_length = static_cast<DWORD>(needed);
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR system_name, PSID sid, LPSTR name,
                       LPDWORD name_length, LPSTR domain, LPDWORD domain_length,
                       PSID_NAME_USE use) {
  if (system_name && *system_name) return fail(ERROR_INVALID_PARAMETER);
  if (!sid || !name_length || !domain_length || !use) return fail(ERROR_NOACCESS);
  BYTE head[8];
  // The first eight bytes are read before the count is known to be two; a SID from
  // GetTokenInformation always has all sixteen.
  std::memcpy(head, sid, sizeof head);
  if (head[0] != 1 || head[1] > 15) return fail(ERROR_INVALID_SID);
  static const BYTE unix_authority[6] = {0, 0, 0, 0, 0, unix_sid_authority};
  // A well-formed SID of another authority or length is not one this module hands out, so it has
  // no name rather than being invalid.
  if (head[1] != 2 || std::memcmp(head + 2, unix_authority, 6) != 0)
    return fail(ERROR_NONE_MAPPED);
  DWORD sub[2];
  std::memcpy(sub, static_cast<BYTE*>(sid) + sizeof head, sizeof sub);

  // The injected error code travels in the second sub-authority.
  if (sub[0] == static_cast<DWORD>(GroupKind::injected_error)) return fail(sub[1]);
  if (sub[0] != static_cast<DWORD>(GroupKind::group)) return fail(ERROR_NONE_MAPPED);
  auto checker = service();
  if (!checker) return fail(ERROR_NONE_MAPPED);
  std::string group, machine;
  try {
    DWORD error = checker->backend->group_name(sub[1], group);
    if (error != ERROR_SUCCESS) return fail(error);
    machine = host_name();
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // A length equal to the text size leaves no room for the NUL, so "staff" needs name_length of at
  // least 6.
  if (*name_length <= group.size() || *domain_length <= machine.size() ||
      !name || !domain) {
    *name_length = static_cast<DWORD>(group.size() + 1);
    *domain_length = static_cast<DWORD>(machine.size() + 1);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(name, group.c_str(), group.size() + 1);
  std::memcpy(domain, machine.c_str(), machine.size() + 1);
  *name_length = static_cast<DWORD>(group.size());
  *domain_length = static_cast<DWORD>(machine.size());
  *use = SidTypeGroup;
  return TRUE;
}

}  // extern "C"
