/* The process's gate for logons whose password the module checks itself (the users-table
 * schemes). A failed logon backs its client address (an IPv6 one by its /64), and the account
 * from that address, off: 1 s, then 2, 4, ... up to a minute while failures go on, and
 * afterwards one logon of theirs at a time until one succeeds; a guesser slows down its own
 * guesses, nobody else's. At most so
 * many logons are checked at once, since a password hash holds its request's thread for a
 * while; a logon beyond them waits briefly for its turn, turns going first to the addresses
 * that have the fewest being checked, and is refused as busy when none comes. */
#ifndef MAIN_LOGON_GATE_H
#define MAIN_LOGON_GATE_H

#include "qk/qk_context.h"

/* An admitted logon, until it is finished. */
typedef struct tav_iis_logon tav_iis_logon;

/* How an admitted logon's check ended. */
#define TAV_LOGON_FAILED 0    /* a wrong password or an unknown user */
#define TAV_LOGON_SUCCEEDED 1
#define TAV_LOGON_UNDECIDED 2 /* the check itself failed */

/* The gate's clock: milliseconds that only go forward. */
QK_int64 tav_iis__logon_clock_ms(void);

/* Admits the logon of the account (any text naming it) from the client address (empty: not
 * known) at nowMs: *ppLogon the logon to check and finish, or NULL when it is backed off and
 * must be refused unchecked. When no check comes free in time the error is QK_ERR_BUSY_RETRY.
 * Refusals and a full gate are told to the administrator as warnings (a refusal once a second,
 * a full gate once a minute, at most). May wait. */
void tav_iis__admit_logon(QK_context *ctx, const char *pszClient, const char *pszAccount, QK_int64 nowMs,
                          tav_iis_logon **ppLogon);
/* Records how the logon's check ended (TAV_LOGON_...) at nowMs, hands its place on and frees
 * it; NULL is accepted. */
void tav_iis__finish_logon(QK_context *ctx, tav_iis_logon **ppLogon, int outcome, QK_int64 nowMs);

/* Logons checked at once, at most (0: no limit), and how many may wait, each for at most
 * waitMs. Process-wide; the server sets it from its settings. */
void tav_iis__limit_logon_checks(unsigned maxChecks, unsigned maxWaiting, QK_int64 waitMs);
/* The server's limit unless its settings name one. */
#define TAV_DEFAULT_LOGON_CHECKS 2
/* How long a logon waits for its turn, and the Retry-After of a logon refused as busy. */
#define TAV_LOGON_WAIT_MS 2000
#define TAV_BUSY_RETRY_AFTER "1"

#endif
