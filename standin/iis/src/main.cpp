// tavrin_host: runs the sites of a configuration file until SIGTERM or
// SIGINT, then terminates the module factories and exits.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <string>

#include <sqlite3.h>

#include "host.h"
#include "winstandin/config.h"

namespace {

// Used when neither --config nor a non-empty TAVRIN_HOST_CONFIG names another file.
const char kDefaultConfig[] = "/etc/tavrin/applicationHost.config";

// Prints the option summary: to standard output for --help, which then exits 0, and to standard
// error after a bad or incomplete option, which exits 2. The --pam-service-dir default is the
// TAVRIN_PAM_SERVICE_DIR macro, joined in as a string literal.
void usage(std::ostream &out) {
  out << "usage: tavrin_host [--config FILE] [--workers N] [--io-threads N] [--event-log FILE]\n"
         "                   [--timeout SECONDS] [--min-body-rate BYTES] [--body-grace SECONDS]\n"
         "                   [--linger MS] [--spool-dir DIR] [--body-memory MIB] [--log FILE]\n"
         "                   [--wine-prefix DIR]\n"
         "                   [--certificate SITE=FILE [--private-key SITE=FILE]]...\n"
         "                   [--accounts FILE | --pam-domain NAME... [--pam-service-dir DIR]]\n"
         "                   [--logons N] [--logon-backoff SECONDS] [--account-lockout N]\n"
         "  --config     the configuration file (default: $TAVRIN_HOST_CONFIG, else "
      << kDefaultConfig
      << ")\n"
         "  --workers    worker threads running requests (default 16)\n"
         "  --io-threads threads reading request heads and bodies (default 2)\n"
         "  --timeout    seconds a body read or write may stall, a request head may take,\n"
         "               and an idle connection stays open (default 120)\n"
         "  --min-body-rate  bytes a second a request body must average once the grace has\n"
         "               passed, else 408 and the connection closes (default 240; 0: none)\n"
         "  --body-grace seconds before the minimum body rate applies (default 10)\n"
         "  --linger     milliseconds a worker waits on a keep-alive connection for the\n"
         "               next request before handing it back (default 20; 0: at once)\n"
         "  --spool-dir  where request bodies too big for memory wait for a worker\n"
         "               (unnamed files; default: the temp dir)\n"
         "  --body-memory  mebibytes that request bodies of up to 256 KB may take in memory\n"
         "               while they arrive, all together, an eighth kept for bodies of\n"
         "               at most 64 KB; beyond it smaller bodies wait (a second, then\n"
         "               for a descriptor), bigger ones are spooled (default 32; 0:\n"
         "               every body is spooled)\n"
         "  --log        append the host's messages there instead of standard error; its\n"
         "               folder holds the request logs (W3SVC<site id>/u_exYYMMDD.log) of\n"
         "               sites whose configuration names no logFile directory (default:\n"
         "               the configuration file's folder)\n"
         "  --event-log  listen to the module's event provider: one JSON line per event\n"
         "  --wine-prefix  read Windows drive paths of the configuration (C:\\...) through\n"
         "               this Wine prefix's drives, as the site configuration tool wrote them\n"
         "               (default: $WINEPREFIX when set)\n"
         "  --certificate  the certificate (PEM, with its chain) of SITE's https bindings\n"
         "  --private-key  its private key (PEM; default: the certificate file)\n"
         "  --accounts   the \"windows\" scheme checks the accounts of this file\n"
         "               (domain:user:bcrypt-hash:groups:options a line)\n"
         "  --pam-domain the \"windows\" scheme checks Linux accounts through PAM for this\n"
         "               domain (repeat for more)\n"
         "  --pam-service-dir  the directory of the PAM service file \"tavrin\"\n"
         "               (default " TAVRIN_PAM_SERVICE_DIR ")\n"
         "  --logons     \"windows\" logons checked at once, below the workers (at least 2\n"
         "               with a logon back end); more wait briefly for their turn, then\n"
         "               fail as busy (503) (default: half the workers)\n"
         "  --logon-backoff  after a failed logon, its client address and the account from\n"
         "               that address are refused (401) for 1 s, 2 s, 4 s, ... while failures\n"
         "               go on, up to this many seconds (default 60; 0: no back-off)\n"
         "  --account-lockout  failed logons of an account, from any address, after which\n"
         "               it is backed off for every address (default 0: never)\n";
}

// "SITE=VALUE" of --certificate and --private-key.
bool split_site_value(const std::string &text, std::string &site, std::string &value) {
  // Splits at the first '=', so the site name cannot contain one but the value can:
  // "www=/k/a=b.pem" gives site "www" and value "/k/a=b.pem". No '=', an empty site ("=x") or an
  // empty value ("www=") is refused.
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
  site = text.substr(0, equals);
  value = text.substr(equals + 1);
  return true;
}

// Accepts only a whole decimal number within [low, high]: "16" gives 16, while "", "16k" and "-1"
// fail. The '-' test is needed because strtoul would turn "-1" into the largest unsigned long; the
// range check keeps the cast to unsigned lossless.
bool parse_number(const char *text, unsigned long low, unsigned long high, unsigned &out) {
  char *end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != 0 || *text == '-' || v < low || v > high) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// Thread counts and the timeout: zero is refused, so the host never runs without workers, without
// I/O threads or with a zero timeout.
bool parse_count(const char *text, unsigned &out) { return parse_number(text, 1, 4096, out); }

// Every connection, spooled body and work file takes a descriptor: the soft
// limit is raised to the hard one, as far as the process may go.
void raise_descriptor_limit() {
  // Nothing changes when the soft limit already equals the hard one or the limits cannot be read;
  // a failing setrlimit leaves the soft limit as it was and is not reported.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// Parses the options into HostOptions and LogonConfig, blocks the stop signals, checks the
// combinations, starts the host and prints one listening line per endpoint, then sleeps in sigwait
// until SIGTERM or SIGINT. Exit status: 0 after a signal or --help, 2 for a bad option or a
// failing event sink or logon setup, 1 when the host cannot start.
int main(int argc, char **argv) {
  tavrin_iis::HostOptions options;
  const char *env = std::getenv("TAVRIN_HOST_CONFIG");
  // An empty TAVRIN_HOST_CONFIG counts as unset; --config, parsed below, overrides both.
  options.config_file = env != nullptr && *env != 0 ? env : kDefaultConfig;
  std::ofstream log_file;
  std::filesystem::path log_path;
  std::optional<winstandin::EventSinkConfig> event_sink;
  // A Wine session's prefix is the one its sites were written in, unless --wine-prefix says otherwise.
  if (const char *prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != 0) options.wine_prefix = prefix;
  winstandin::LogonConfig logon;
  logon.pam_service_dir = TAVRIN_PAM_SERVICE_DIR;
  // The documented --logon-backoff default; --logon-backoff 0 turns the back-off off.
  logon.longest_backoff = std::chrono::seconds(60);
  // Zero means --logons was not given: the limit becomes half the workers once the worker count is
  // known.
  unsigned logons = 0;
  // Messages go to standard error until --log names a file.
  options.log = &std::cerr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option but --help takes the next argument as its value, so an option in last place, or
    // an unknown flag there, is refused as missing its value.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned count = 0;
    std::string site, path;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    }
    if (value == nullptr) {
      std::cerr << "tavrin_host: " << arg << ": missing value or unknown option\n";
      usage(std::cerr);
      return 2;
    }
    // The value is consumed whether or not the option proves valid; each branch below both matches
    // the name and parses the value, so a value out of range falls through to "bad option".
    ++i;
    if (arg == "--config") {
      options.config_file = value;
    } else if (arg == "--workers" && parse_count(value, count)) {
      options.workers = count;
    } else if (arg == "--io-threads" && parse_count(value, count)) {
      options.io_threads = count;
    } else if (arg == "--timeout" && parse_count(value, count)) {
      options.io_timeout = std::chrono::seconds(count);
    } else if (arg == "--min-body-rate" && parse_number(value, 0, 1u << 30, count)) {
      // Bytes per second, up to 2^30; 0 turns the minimum rate off.
      options.min_body_rate = count;
    } else if (arg == "--body-grace" && parse_number(value, 0, 86400, count)) {
      options.body_grace = std::chrono::seconds(count);
    } else if ((arg == "--certificate" || arg == "--private-key") && split_site_value(value, site, path)) {
      // Both options fill the same per-site entry, in either order; a site given only
      // --private-key is refused after the loop.
      auto &certificate = options.certificates[site];
      (arg == "--certificate" ? certificate.certificate_file : certificate.key_file) = path;
    } else if (arg == "--wine-prefix") {
      options.wine_prefix = value;
    } else if (arg == "--accounts" && logon.backend != winstandin::LogonConfig::Backend::pam) {
      // --accounts and --pam-domain exclude each other: once one has chosen the back end, the
      // other fails its condition and is reported as a bad option. A repeated --accounts keeps the
      // last file; repeated --pam-domain adds domains, and an empty domain is refused.
      logon.backend = winstandin::LogonConfig::Backend::file;
      logon.accounts_file = value;
    } else if (arg == "--pam-domain" && *value != 0 && logon.backend != winstandin::LogonConfig::Backend::file) {
      logon.backend = winstandin::LogonConfig::Backend::pam;
      logon.domains.push_back(value);
    } else if (arg == "--pam-service-dir") {
      logon.pam_service_dir = value;
    } else if (arg == "--logons" && parse_count(value, count)) {
      logons = count;
    } else if (arg == "--logon-backoff" && parse_number(value, 0, 86400, count)) {
      logon.longest_backoff = std::chrono::seconds(count);
    } else if (arg == "--account-lockout" && parse_number(value, 0, 1000000, count)) {
      logon.account_lockout_threshold = count;
    } else if (arg == "--linger" && parse_number(value, 0, 60000, count)) {
      options.keep_alive_linger = std::chrono::milliseconds(count);
    } else if (arg == "--body-memory" && parse_number(value, 0, 1u << 20, count)) {
      // Mebibytes to bytes: 32 gives 33554432. The bound of 2^20 MiB keeps the shifted value well
      // inside 64 bits.
      options.body_memory = static_cast<std::uint64_t>(count) << 20;
    } else if (arg == "--spool-dir") {
      options.spool_directory = value;
    } else if (arg == "--log") {
      // The stream belongs to main and lives until main returns, as options.log points at it for
      // the host's whole run; it appends, so earlier messages stay.
      log_file.open(value, std::ios::app);
      if (!log_file) {
        std::cerr << "tavrin_host: cannot open the log " << value << "\n";
        return 2;
      }
      options.log = &log_file;
      // Kept so the request logs' default folder can follow the log file.
      log_path = value;
    } else if (arg == "--event-log") {
      // A repeated --event-log constructs a fresh sink configuration, keeping only the last file.
      event_sink.emplace();
      event_sink->file = value;
    } else {
      std::cerr << "tavrin_host: bad option " << arg << " " << value << "\n";
      usage(std::cerr);
      return 2;
    }
  }

  // Signals are taken by sigwait on this thread; every thread started
  // from here on inherits the blocked mask.
  sigset_t signals;
  // Blocked before the host starts its threads: without it, SIGTERM's default action would end the
  // process without host.stop().
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A --private-key without a --certificate for the same site leaves an entry with an empty
  // certificate file, refused here before anything starts.
  for (const auto &[site, certificate] : options.certificates)
    if (certificate.certificate_file.empty()) {
      std::cerr << "tavrin_host: --private-key " << site << "=...: the site has no --certificate\n";
      return 2;
    }
  if (event_sink) {
    try {
      // A sink that cannot be set up throws; the host is then never started.
      winstandin::configure_event_sink(event_sink);
    } catch (const std::exception &e) {
      std::cerr << "tavrin_host: --event-log: " << e.what() << "\n";
      return 2;
    }
  }

  raise_descriptor_limit();
  // The request logs' default folder: the folder of --log when given, else of the configuration
  // file, made absolute first so a relative name still has a parent. With no --log and the default
  // configuration this is /etc/tavrin.
  options.log_directory = std::filesystem::absolute(log_path.empty() ? options.config_file : log_path).parent_path();
  // The host's answer-delay hook: the delay a failed logon leaves behind, which may hold back that
  // request's answer.
  options.answer_delay = winstandin::take_failed_logon_delay;
  // Only a logon back end's policy needs the client's address.
  if (logon.backend != winstandin::LogonConfig::Backend::none) options.serving_client = winstandin::set_logon_client;

  // The modules and drivers this process loads share one SQLite. Its memory
  // statistics would put every allocation of every worker behind one mutex,
  // and nothing reads them: off before anything initialises SQLite.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  // Password checks must leave workers for requests that need none.
  if (logons != 0 && logons >= options.workers) {
    // With 16 workers, --logons 16 or more ends here, while 15 leaves one worker for requests that
    // need no logon.
    std::cerr << "tavrin_host: --logons " << logons << ": must stay below the workers (" << options.workers
              << "), which requests without a logon need\n";
    return 2;
  }
  // Only checked with a logon back end; without one any worker count of at least 1 is accepted.
  if (logon.backend != winstandin::LogonConfig::Backend::none && options.workers < 2) {
    std::cerr << "tavrin_host: --workers " << options.workers << ": a logon back end needs at least 2 workers, "
              << "one of them for requests without a logon\n";
    return 2;
  }
  // Constructed before the logon configuration so that the audit callback below can capture it.
  tavrin_iis::Host host(options);
  if (logon.backend != winstandin::LogonConfig::Backend::none) {
    // Half the workers by default: 16 workers give 8 logons at once and (16 - 8) / 2 = 4 waiting;
    // 2 workers give 1 and 0.
    logon.max_logons_in_flight = logons != 0 ? logons : options.workers / 2;
    // A logon waiting for its turn holds a worker too: half of those left at most.
    logon.max_logons_waiting = (options.workers - logon.max_logons_in_flight) / 2;
    logon.longest_logon_wait = std::chrono::seconds(2);
    // Captures the host by reference; configure_logon is called again with an empty configuration
    // at the end, while the host still exists.
    logon.audit = [&host](const std::string &line) { host.log("tavrin_host: " + line); };
    try {
      winstandin::configure_logon(logon);
    } catch (const std::exception &e) {
      std::cerr << "tavrin_host: logon: " << e.what() << "\n";
      return 2;
    }
  }
  std::string error;
  // Exit status 1 marks a host that could not start, apart from the 2 of command-line errors.
  if (!host.start(error)) {
    std::cerr << "tavrin_host: " << error << "\n";
    return 1;
  }
  for (const auto &e : host.endpoints()) {
    bool v6 = e.address.find(':') != std::string::npos;
    std::cout << "listening " << e.site << " " << (e.secure ? "https" : "http") << "://" << (v6 ? "[" : "")
              << e.address << (v6 ? "]" : "") << ":" << e.port << "/" << std::endl;
  }
  // After the listening lines, which whoever started the host waits for first. The sites'
  // problems also go to standard error; the logon back end's absence only to the log.
  if (options.log != &std::cerr)
    for (const auto &warning : host.warnings()) std::cerr << "tavrin_host: warning: " << warning << "\n";
  if (logon.backend == winstandin::LogonConfig::Backend::none)
    *options.log << "tavrin_host: warning: no logon back end (--accounts or --pam-domain): every logon of the "
                    "\"windows\" scheme fails (401)"
                 << std::endl;
  int received = 0;
  // Blocks until one of the two blocked signals is pending; received then holds its number, which
  // strsignal names in the log.
  sigwait(&signals, &received);
  *options.log << "tavrin_host: " << strsignal(received) << ", stopping" << std::endl;
  // The host stops before the logon back end is reset.
  host.stop();
  winstandin::configure_logon({});
  return 0;
}
