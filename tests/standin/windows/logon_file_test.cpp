// Logon stand-in over the test-account file: the answers real accounts give,
// every injected failure, the bcrypt forms, and rejected account files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logon_walk.h"
#include "winstandin/config.h"

namespace fs = std::filesystem;

namespace {

// Fixture account files are found under the source tree named by TAVRIN_SOURCE_DIR, so the tests
// do not depend on the working directory.
const fs::path fixtures = fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/windows";

// Runs a shell command and returns everything it wrote to standard output, read in 256-byte
// pieces; if popen fails the pipe is null, the loop never runs and the result is empty.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

void use_accounts(const fs::path& file) {
  winstandin::LogonConfig config;
  config.backend = winstandin::LogonConfig::Backend::file;
  config.accounts_file = file;
  winstandin::configure_logon(config);
}

// Each test starts on the fixture accounts file, and TearDown restores the default configuration,
// which has no back end, so no test inherits another's accounts.
class FileLogon : public ::testing::Test {
 protected:
  void SetUp() override { use_accounts(fixtures / "accounts"); }
  void TearDown() override { winstandin::configure_logon({}); }
};

TEST_F(FileLogon, AnswersAsRealAccountsDo) {
  // A file made by an outside bcrypt tool, shaped like the accounts the PAM
  // test creates.
  std::string hash = run("htpasswd -nbB -C 4 x 'Pässwörd 1!' | cut -d: -f2 | tr -d '\\n'");
  // A complete bcrypt string is 60 characters; anything else here means the outside tool did not
  // run.
  ASSERT_EQ(hash.size(), 60u) << "htpasswd (apache2-utils) missing?";
  // The process id in the name keeps concurrent test runs from sharing one file.
  fs::path file = fs::path(::testing::TempDir()) / ("accounts-" + std::to_string(getpid()));
  // Fields are domain:user:hash:groups:options; '#unmapped' is expected to be left out of the
  // reported groups, and the 'expired' option marks the second account.
  std::ofstream(file) << "Home:tvuser:" << hash << ":#unmapped,tvgroup1,tvgroup2:\n"
                      << "Home:tvexpired:" << hash << ":tvgroup1:expired\n";
  use_accounts(file);
  expect_standard_answers({"Home", "tvuser", u"Pässwörd 1!", {"tvgroup1", "tvgroup2"}, "tvexpired"});
  fs::remove(file);
}

// Every case uses domain CORP and one password; ok reflects the logon step alone, while failure
// names the first failing step and its code, so dave, erin and frank log on yet report a later
// failure, and frank still reports Staff.
TEST_F(FileLogon, InjectedFailuresAndGroupLists) {
  struct Case {
    const char* user;
    bool ok;
    const char* failure;
    std::vector<std::string> groups;
  } cases[] = {
      {"alice", true, "", {"Sales", "Staff"}},  // the unmapped group is skipped
      {"ALICE", true, "", {"Sales", "Staff"}},  // names ignore case
      {"nogroups", true, "", {}},
      {"carol", false, "logon 1909", {}},
      {"dave", true, "size 8", {}},
      {"erin", true, "fetch 1450", {}},
      {"frank", true, "lookup 1789", {"Staff"}},
      {"p2a", true, "", {}},
      {"p2b", true, "", {}},
      {"p2y", true, "", {}},
  };
  for (const auto& c : cases) {
    LogonWalk walk = walk_logon(u16(c.user), u"CORP", u"Right horse 1");
    EXPECT_EQ(walk.ok, c.ok) << c.user;
    EXPECT_EQ(walk.failure, c.failure) << c.user;
    EXPECT_EQ(walk.groups, c.groups) << c.user;
  }
  LogonWalk zoe = walk_logon(u"zoë", u"LAB", u"Pässwörd 1!");
  EXPECT_TRUE(zoe.ok) << zoe.failure;
  EXPECT_EQ(zoe.groups, std::vector<std::string>{"Labor"});
  // The same name and password fail under CORP because the account is listed only under LAB.
  EXPECT_EQ(walk_logon(u"zoë", u"CORP", u"Pässwörd 1!").failure, "logon 1326")
      << "an account belongs to its own domain only";
}

TEST_F(FileLogon, CallsRejectMisuse) {
  HANDLE token = nullptr;
  // Logon type 3 is rejected here while type 2 is accepted below, and a null user name is rejected
  // as well.
  EXPECT_FALSE(LogonUserW(u"alice", u"CORP", u"Right horse 1", 3, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LogonUserW(nullptr, u"CORP", u"Right horse 1", 2, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A user principal name carries the domain when none is given.
  ASSERT_TRUE(LogonUserW(u"alice@corp", nullptr, u"Right horse 1", 2, 0, &token));

  DWORD size = 0;
  // TokenUser with no buffer fails as an invalid parameter rather than reporting a size, unlike
  // TokenGroups just below.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
  // A uint64_t vector keeps the TOKEN_GROUPS data aligned; size / 8 + 2 rounds up and leaves spare
  // room.
  std::vector<uint64_t> buffer(size / 8 + 2);
  // A buffer one byte short must fail with ERROR_INSUFFICIENT_BUFFER and write the full needed
  // size back through the same variable.
  DWORD short_size = size - 1;
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buffer.data(), short_size, &short_size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(short_size, size);
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  ASSERT_EQ(groups->GroupCount, 3u);

  // Too small buffers report the sizes needed, NUL included.
  char name[4];
  // A zero domain length with a null domain buffer forces the size report for the domain too.
  DWORD name_length = sizeof name, domain_length = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountSidA(nullptr, groups->Groups[0].Sid, name, &name_length,
                                 nullptr, &domain_length, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Five letters plus the terminating NUL give 6.
  EXPECT_EQ(name_length, 6u);  // "Sales"
  EXPECT_GT(domain_length, 1u);
  // Any system name other than null, that is other than the local machine, is refused.
  EXPECT_FALSE(LookupAccountSidA("otherhost", groups->Groups[0].Sid, name, &name_length,
                                 nullptr, &domain_length, &use));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A malformed SID buffer must be reported as ERROR_INVALID_SID, not looked up.
  BYTE bad_sid[16] = {7, 2};
  EXPECT_FALSE(LookupAccountSidA(nullptr, bad_sid, name, &name_length, nullptr,
                                 &domain_length, &use));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);

  EXPECT_TRUE(CloseHandle(token));
  // Null and a pointer that is not a token are both rejected with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int not_a_handle = 0;
  EXPECT_FALSE(GetTokenInformation(&not_a_handle, TokenGroups, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// "delay=MS" plays pam_unix's delay after a wrong password: recorded for the thread, taken once,
// never slept through; other outcomes record none.
TEST_F(FileLogon, AWrongPasswordsDelayIsRecordedForTheThread) {
  fs::path file = fs::path(::testing::TempDir()) / ("accounts-delay-" + std::to_string(getpid()));
  std::ofstream(file) << "CORP:slow:$2y$04$LG2bVfp0rc5bweYcZgAzPOjEozoNI4lpP24gKdZz09nhWzKoV142S:Staff:delay=2500\n";
  use_accounts(file);
  struct Case {
    const char* user;
    const char16_t* password;
    long long delay_ms;
  } cases[] = {{"slow", u"wrong", 2500}, {"slow", u"Right horse 1", 0}, {"nobody", u"wrong", 0}};
  for (const auto& c : cases) {
    // Draining first keeps a delay left over from an earlier logon from being counted for this
    // case.
    winstandin::take_failed_logon_delay();
    walk_logon(u16(c.user), u"CORP", c.password);
    EXPECT_EQ(winstandin::take_failed_logon_delay().count(), c.delay_ms) << c.user;
    // A second take right after the first must find nothing, proving the delay is handed out once.
    EXPECT_EQ(winstandin::take_failed_logon_delay().count(), 0) << c.user << ": taken once";
  }
  fs::remove(file);
}

// With the account policy on, a wrong password backs the client, and the account from it, off:
// their next logons fail at once with 1909, the password unchecked (no delay recorded, one
// audit line a second at most), while the account and others log on from other clients.
TEST_F(FileLogon, AFailedLogonBacksTheAccountAndTheClientOffUncheckedAndAudited) {
  fs::path file = fs::path(::testing::TempDir()) / ("accounts-policy-" + std::to_string(getpid()));
  std::ofstream(file) << "CORP:slow:$2y$04$LG2bVfp0rc5bweYcZgAzPOjEozoNI4lpP24gKdZz09nhWzKoV142S:Staff:delay=2500\n"
                      << "CORP:alice:$2y$04$LG2bVfp0rc5bweYcZgAzPOjEozoNI4lpP24gKdZz09nhWzKoV142S:Staff:\n";
  std::vector<std::string> audit;
  winstandin::LogonConfig config;
  config.backend = winstandin::LogonConfig::Backend::file;
  config.accounts_file = file;
  // Setting a longest back-off turns the account policy on.
  config.longest_backoff = std::chrono::seconds(60);
  // Audit lines are collected in order so the exact text can be compared afterwards.
  config.audit = [&audit](const std::string& line) { audit.push_back(line); };
  winstandin::configure_logon(config);
  struct Case {
    const char* client;
    const char* user;
    const char16_t* password;
    const char* failure;
    long long delay_ms;
  } cases[] = {
      {"192.0.2.7", "slow", u"wrong", "logon 1326", 2500},
      {"192.0.2.7", "slow", u"Right horse 1", "logon 1909", 0},
      {"192.0.2.7", "alice", u"Right horse 1", "logon 1909", 0},
      {"192.0.2.8", "SLOW", u"Right horse 1", "", 0},
      {"192.0.2.8", "alice", u"Right horse 1", "", 0},
  };
  for (const auto& c : cases) {
    // The client address is set before each logon and cleared after the loop so later tests do not
    // carry it.
    winstandin::set_logon_client(c.client);
    winstandin::take_failed_logon_delay();
    EXPECT_EQ(walk_logon(u16(c.user), u"CORP", c.password).failure, c.failure) << c.user << " from " << c.client;
    EXPECT_EQ(winstandin::take_failed_logon_delay().count(), c.delay_ms) << c.user << " from " << c.client;
  }
  winstandin::set_logon_client("");
  // Only two lines are expected: the failure and the first unchecked refusal, since the second
  // refusal comes within the same second.
  EXPECT_EQ(audit, (std::vector<std::string>{
                       "logon: corp\\slow from 192.0.2.7 failed (error 1326); its logons from there are refused "
                       "for 1 s, the address's for 1 s",
                       "logon: corp\\slow from 192.0.2.7 refused unchecked (401): the address is backed off after "
                       "failed logons"}));
  fs::remove(file);
}

// The default configuration has no back end, so even a domain listed in the fixture is unknown.
TEST_F(FileLogon, NoBackEndServesNoDomain) {
  winstandin::configure_logon({});
  EXPECT_EQ(walk_logon(u"alice", u"CORP", u"Right horse 1").failure, "logon 1355");
}

TEST_F(FileLogon, BadAccountFilesAreRejectedWithTheirLine) {
  // substr(7) below keeps everything after the seven-character "$2y$04$" prefix, so each case
  // alters one part of an otherwise valid hash.
  const std::string good = "$2y$04$LG2bVfp0rc5bweYcZgAzPOjEozoNI4lpP24gKdZz09nhWzKoV142S";
  struct Case {
    std::string line;
    const char* message;
  } cases[] = {
      {"CORP:md5:$1$saltsalt$qjYBzUVGsoSUEuGRmwgMq/::", "not bcrypt"},
      {"CORP:des:plainjunk::", "not bcrypt"},
      {"CORP:x2x:$2x$04$" + good.substr(7) + "::", "not bcrypt"},
      {"CORP:short:" + good.substr(0, 59) + "::", "not bcrypt"},
      {"CORP:long:" + good + "A::", "not bcrypt"},
      {"CORP:cost:$2y$0x$" + good.substr(7) + "::", "not bcrypt"},
      {"CORP:alphabet:" + good.substr(0, 59) + "+::", "not bcrypt"},
      {"CORP:four:" + good + ":", "expected domain:user:hash:groups:options"},
      {"CORP:opt:" + good + "::locked", "unknown option 'locked'"},
      {"CORP:code:" + good + "::logon=x", "bad error code 'x'"},
      {"CORP:code:" + good + ":#error=0:", "bad error code '0'"},
      {"CORP:alice:" + good + "::", "account listed twice"},
      {":nodomain:" + good + "::", "empty domain or user"},
  };
  fs::path file = fs::path(::testing::TempDir()) / ("bad-accounts-" + std::to_string(getpid()));
  for (const auto& c : cases) {
    // The file is rewritten for every case, so only one bad line is present at a time.
    std::ofstream(file) << "# comment\nCORP:alice:" << good << "::\n" << c.line << "\n";
    // Loading must throw; afterwards alice must still log on, proving the rejected file replaced
    // nothing.
    try {
      use_accounts(file);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 3: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The previous configuration stays in force.
    EXPECT_TRUE(walk_logon(u"alice", u"CORP", u"Right horse 1").ok) << c.line;
  }
  fs::remove(file);
  // Once the file is removed, loading the missing file must also throw.
  EXPECT_THROW(use_accounts(file), std::runtime_error);
}

}  // namespace
