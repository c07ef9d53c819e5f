/* The users-table logons' gate: back-off records by client address and by account from an
 * address, and the places of the checks running at once with their fair waiting room. */
#include "servers/iis/main_logon_gate.h"

#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#define FIRST_BACKOFF_MS 1000
#define LONGEST_BACKOFF_MS 60000
/* A record is forgotten this long after its back-off ended; at most so many of each kind. */
#define FORGET_AFTER_MS (10 * 60 * 1000)
#define MAX_RECORDS 10000
#define BUSY_WARNING_MS 60000
#define REFUSAL_WARNING_MS 1000

static const char TEXT_BUSY[] =
    "%u logons of users tables are being checked at once, as many as max_bcrypt_checks allows: logons that "
    "need one more wait briefly for their turn, then are answered 503 (busy).";
static const char TEXT_REFUSED[] =
    "The logon of %s from %s was refused unchecked (401): %s after failed logons%s.";
static const char TEXT_CLIENT_BACKED_OFF[] = "the address is backed off";
static const char TEXT_PAIR_BACKED_OFF[] = "the account is backed off from that address";
static const char TEXT_NO_CHECK_FREE[] = "No check of a logon came free in time: try again later.";

typedef struct gate_record {
  unsigned failures;
  QK_int64 untilMs; /* refused before this */
  int bOnTrial;     /* a logon of theirs is being checked */
  std::string account; /* of a client: the account that last failed from it */
  int bManyAccounts;   /* of a client: failures of more than one account */
} gate_record;

typedef std::unordered_map<std::string, gate_record> gate_records;

typedef struct gate_waiter {
  const std::string *client;
  int bGranted, bEvicted;
} gate_waiter;

struct tav_iis_logon {
  std::string client, account, pair; /* pair: the key of the account from the client */
  int bClientOnTrial, bPairOnTrial;
};

/* The process's gate (one for every site the process serves, as the checks share its
 * threads). */
typedef struct logon_gate {
  std::mutex mutex;
  std::condition_variable turn;
  unsigned maxChecks, maxWaiting;
  QK_int64 waitMs;
  unsigned inFlight;
  std::unordered_map<std::string, unsigned> checking; /* logons being checked, by client */
  std::list<gate_waiter *> waiting;                   /* in the order they came */
  gate_records clients, pairs;
  QK_int64 lastBusyWarningMs, lastRefusalWarningMs;
  unsigned refusalsUntold;
} logon_gate;

static logon_gate g_logonGate = {{}, {}, 0, 0, 0, 0, {}, {}, {}, {}, -BUSY_WARNING_MS, -REFUSAL_WARNING_MS, 0};

QK_int64 tav_iis__logon_clock_ms(void) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void tav_iis__limit_logon_checks(unsigned maxChecks, unsigned maxWaiting, QK_int64 waitMs) {
  std::lock_guard<std::mutex> lock(g_logonGate.mutex);
  g_logonGate.maxChecks = maxChecks;
  g_logonGate.maxWaiting = maxWaiting;
  g_logonGate.waitMs = waitMs;
}

/* The key a client's address is backed off by: an IPv6 address by its /64, which one host or
 * network holds whole (an attacker would otherwise take a fresh address for each guess). */
static std::string client_key(const char *pszClient) {
  unsigned char address[16];
  char szPrefix[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, pszClient, address) != 1) return pszClient;
  memset(address + 8, 0, 8);
  if (inet_ntop(AF_INET6, address, szPrefix, sizeof szPrefix) == NULL) return pszClient;
  return std::string(szPrefix) + "/64";
}

/* Whether a logon of this key is refused now: during its back-off and while one is on trial. */
static int is_refused(gate_records *pRecords, const std::string &key, QK_int64 nowMs) {
  gate_records::iterator it = pRecords->find(key);
  if (it == pRecords->end()) return 0;
  if (!it->second.bOnTrial && nowMs >= it->second.untilMs + FORGET_AFTER_MS) {
    pRecords->erase(it);
    return 0;
  }
  return nowMs < it->second.untilMs || it->second.bOnTrial;
}

static const char *backed_off(logon_gate *pGate, const tav_iis_logon *pLogon, QK_int64 nowMs) {
  if (!pLogon->client.empty() && is_refused(&pGate->clients, pLogon->client, nowMs)) return TEXT_CLIENT_BACKED_OFF;
  if (is_refused(&pGate->pairs, pLogon->pair, nowMs)) return TEXT_PAIR_BACKED_OFF;
  return NULL;
}

static int put_on_trial(gate_records *pRecords, const std::string &key) {
  gate_records::iterator it = pRecords->find(key);
  if (it == pRecords->end()) return 0;
  it->second.bOnTrial = 1;
  return 1;
}

static void end_trial(gate_records *pRecords, const std::string &key, int bOnTrial) {
  gate_records::iterator it = pRecords->find(key);
  if (bOnTrial && it != pRecords->end()) it->second.bOnTrial = 0;
}

/* Forgets the records whose back-off has ended, else the one that ends first: many clients or
 * names cannot grow the records without bound. */
static void make_room(gate_records *pRecords, QK_int64 nowMs) {
  gate_records::iterator first = pRecords->end();
  for (gate_records::iterator it = pRecords->begin(); it != pRecords->end();) {
    if (!it->second.bOnTrial && it->second.untilMs <= nowMs) {
      it = pRecords->erase(it);
      continue;
    }
    if (!it->second.bOnTrial && (first == pRecords->end() || it->second.untilMs < first->second.untilMs)) first = it;
    ++it;
  }
  if (pRecords->size() >= MAX_RECORDS && first != pRecords->end()) pRecords->erase(first);
}

/* One more failure of the key: backed off for 1 s, doubled with each failure up to a minute.
 * Returns its record. */
static gate_record *record_failure(gate_records *pRecords, const std::string &key, QK_int64 nowMs) {
  if (pRecords->count(key) == 0 && pRecords->size() >= MAX_RECORDS) make_room(pRecords, nowMs);
  gate_record &record = (*pRecords)[key];
  QK_int64 backoffMs = FIRST_BACKOFF_MS;
  ++record.failures;
  for (unsigned i = 1; i < record.failures && backoffMs < LONGEST_BACKOFF_MS; ++i) backoffMs *= 2;
  if (backoffMs > LONGEST_BACKOFF_MS) backoffMs = LONGEST_BACKOFF_MS;
  record.untilMs = nowMs + backoffMs;
  return &record;
}

/* Checks being run and waited for by the client. */
static unsigned held_by(const logon_gate *pGate, const std::string &client) {
  std::unordered_map<std::string, unsigned>::const_iterator it = pGate->checking.find(client);
  unsigned held = it == pGate->checking.end() ? 0 : it->second;
  for (const gate_waiter *pWaiter : pGate->waiting) held += *pWaiter->client == client;
  return held;
}

/* A place for the client's check, at once or after a wait; 0 when none came in time. A full
 * waiting room still takes an address that holds fewer places than another by two or more: that
 * one's newest waiter gives way. */
static int take_place(logon_gate *pGate, std::unique_lock<std::mutex> &lock, const std::string &client) {
  gate_waiter me = {&client, 0, 0};
  if (pGate->maxChecks == 0 || pGate->inFlight < pGate->maxChecks) {
    ++pGate->checking[client];
    ++pGate->inFlight;
    return 1;
  }
  if (pGate->maxWaiting == 0 || pGate->waitMs <= 0) return 0;
  if (pGate->waiting.size() >= pGate->maxWaiting) {
    gate_waiter *pVictim = NULL;
    unsigned most = 0;
    for (gate_waiter *pWaiter : pGate->waiting) {
      unsigned held = held_by(pGate, *pWaiter->client);
      if (held >= most) {
        most = held;
        pVictim = pWaiter;
      }
    }
    if (pVictim == NULL || most <= held_by(pGate, client) + 1) return 0;
    pVictim->bEvicted = 1;
    pGate->waiting.remove(pVictim);
    pGate->turn.notify_all();
  }
  pGate->waiting.push_back(&me);
  pGate->turn.wait_for(lock, std::chrono::milliseconds(pGate->waitMs), [&me] { return me.bGranted || me.bEvicted; });
  if (!me.bGranted) pGate->waiting.remove(&me);
  return me.bGranted;
}

/* The place goes to the waiting logon whose address has the fewest being checked (the one that
 * came first among them). Throws nothing: without memory to count it, the waiter waits on. */
static void give_back_place(logon_gate *pGate, const std::string &client) {
  std::unordered_map<std::string, unsigned>::iterator held = pGate->checking.find(client);
  std::list<gate_waiter *>::iterator next = pGate->waiting.end();
  unsigned fewest = 0;
  --pGate->inFlight;
  if (held != pGate->checking.end() && --held->second == 0) pGate->checking.erase(held);
  for (std::list<gate_waiter *>::iterator it = pGate->waiting.begin(); it != pGate->waiting.end(); ++it) {
    std::unordered_map<std::string, unsigned>::iterator count = pGate->checking.find(*(*it)->client);
    unsigned checked = count == pGate->checking.end() ? 0 : count->second;
    if (next == pGate->waiting.end() || checked < fewest) {
      next = it;
      fewest = checked;
    }
  }
  if (next == pGate->waiting.end()) return;
  gate_waiter *pWaiter = *next;
  try {
    ++pGate->checking[*pWaiter->client];
  } catch (const std::bad_alloc &) {
    return;
  }
  pGate->waiting.erase(next);
  pWaiter->bGranted = 1;
  ++pGate->inFlight;
  pGate->turn.notify_all();
}

/* Warnings are composed under the gate's lock and told after it. */
static void warn_refused(logon_gate *pGate, const tav_iis_logon *pLogon, const char *pszWhy, QK_int64 nowMs,
                         std::string *pWarning) {
  char szUntold[64] = "";
  if (nowMs - pGate->lastRefusalWarningMs < REFUSAL_WARNING_MS) {
    ++pGate->refusalsUntold;
    return;
  }
  pGate->lastRefusalWarningMs = nowMs;
  if (pGate->refusalsUntold > 0)
    snprintf(szUntold, sizeof szUntold, "; %u more refused since the last warning", pGate->refusalsUntold);
  pGate->refusalsUntold = 0;
  int length = snprintf(NULL, 0, TEXT_REFUSED, pLogon->account.c_str(),
                        pLogon->client.empty() ? "an unknown address" : pLogon->client.c_str(), pszWhy, szUntold);
  pWarning->resize((size_t)length + 1);
  snprintf(&(*pWarning)[0], pWarning->size(), TEXT_REFUSED, pLogon->account.c_str(),
           pLogon->client.empty() ? "an unknown address" : pLogon->client.c_str(), pszWhy, szUntold);
  pWarning->resize((size_t)length);
}

void tav_iis__admit_logon(QK_context *ctx, const char *pszClient, const char *pszAccount, QK_int64 nowMs,
                          tav_iis_logon **ppLogon) {
  logon_gate *pGate = &g_logonGate;
  tav_iis_logon *pLogon = NULL;
  const char *pszWhy = NULL;
  std::string warning;
  int bPlace = 0, bBusyWarning = 0;
  unsigned limit = 0;
  QK_ARG_NOT_NULL(ctx, pszClient);
  QK_ARG_NOT_NULL(ctx, pszAccount);
  QK_ARG_NOT_NULL(ctx, ppLogon);
  *ppLogon = NULL;
  try {
    std::string client = client_key(pszClient);
    pLogon = new tav_iis_logon{client, pszAccount, std::string(pszAccount) + '\n' + client, 0, 0};
    std::unique_lock<std::mutex> lock(pGate->mutex);
    pszWhy = backed_off(pGate, pLogon, nowMs);
    if (pszWhy == NULL) {
      QK_int64 askedMs = tav_iis__logon_clock_ms();
      bPlace = take_place(pGate, lock, pLogon->client);
      limit = pGate->maxChecks;
      if (!bPlace && nowMs - pGate->lastBusyWarningMs >= BUSY_WARNING_MS) {
        pGate->lastBusyWarningMs = nowMs;
        bBusyWarning = 1;
      }
      /* A logon of the same address may have failed while this one waited. */
      if (bPlace) pszWhy = backed_off(pGate, pLogon, nowMs + tav_iis__logon_clock_ms() - askedMs);
      if (bPlace && pszWhy != NULL) {
        give_back_place(pGate, pLogon->client);
        bPlace = 0;
      }
    }
    if (pszWhy != NULL) warn_refused(pGate, pLogon, pszWhy, nowMs, &warning);
    if (bPlace) {
      /* After a failure, one logon at a time is checked until one succeeds. */
      pLogon->bClientOnTrial = !pLogon->client.empty() && put_on_trial(&pGate->clients, pLogon->client);
      pLogon->bPairOnTrial = put_on_trial(&pGate->pairs, pLogon->pair);
    }
  } catch (const std::bad_alloc &) {
    if (bPlace) {
      std::lock_guard<std::mutex> lock(pGate->mutex);
      give_back_place(pGate, pLogon->client);
    }
    QK_THROW(ctx, QK_ERR_MALLOC_FAILED);
  }
  if (!warning.empty()) QK_context__warn(ctx, "%s", warning.c_str());
  if (bBusyWarning) QK_context__warn(ctx, TEXT_BUSY, limit);
  if (pszWhy == NULL && !bPlace) QK_THROW_MSG(ctx, QK_ERR_BUSY_RETRY, TEXT_NO_CHECK_FREE);
  if (bPlace) {
    *ppLogon = pLogon;
    pLogon = NULL;
  }
done:
  delete pLogon;
}

void tav_iis__finish_logon(QK_context *ctx, tav_iis_logon **ppLogon, int outcome, QK_int64 nowMs) {
  logon_gate *pGate = &g_logonGate;
  (void)ctx;
  if (ppLogon == NULL || *ppLogon == NULL) return;
  tav_iis_logon *pLogon = *ppLogon;
  *ppLogon = NULL;
  std::lock_guard<std::mutex> lock(pGate->mutex);
  end_trial(&pGate->clients, pLogon->client, pLogon->bClientOnTrial);
  end_trial(&pGate->pairs, pLogon->pair, pLogon->bPairOnTrial);
  try {
    if (outcome == TAV_LOGON_FAILED) {
      if (!pLogon->client.empty()) {
        gate_record *pClient = record_failure(&pGate->clients, pLogon->client, nowMs);
        if (pClient->failures > 1 && pClient->account != pLogon->account) pClient->bManyAccounts = 1;
        pClient->account = pLogon->account;
      }
      record_failure(&pGate->pairs, pLogon->pair, nowMs);
    } else if (outcome == TAV_LOGON_SUCCEEDED) {
      /* A guesser's own account clears nothing of the address it guesses from, also when its
       * failure came last: the address starts afresh only when its failures were all of the
       * account that now logged on. */
      gate_records::iterator it = pGate->clients.find(pLogon->client);
      pGate->pairs.erase(pLogon->pair);
      if (it != pGate->clients.end() && it->second.account == pLogon->account && !it->second.bManyAccounts)
        pGate->clients.erase(it);
    }
  } catch (const std::bad_alloc &) {
    /* Without memory the failure goes unrecorded; the place is given back all the same. */
  }
  /* Last: a logon that waited takes the place with the records as they now stand. */
  give_back_place(pGate, pLogon->client);
  delete pLogon;
}
