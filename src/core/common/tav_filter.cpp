/* Row filters and the expansion of their where-clause macros. */
#include "common/tav_filter.h"

#include <string.h>

#include "common/tav_parse_defin_query.h"
#include "common/tav_sql_quote.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_string.h"

// Format of the time-of-sync replacement; the %s receives text already checked by
// is_server_datetime_text and with its quotes doubled, so the result is a parenthesized CAST of
// one quoted literal.
static const char TIME_OF_SYNC_SQL[] = "(CAST ('%s' AS datetime))";

// Thrown in two places: when the filter base holds a malformed time of sync, and when a
// where-clause expansion is handed one.
#define TIME_OF_SYNC_REFUSED \
  "invalid time of sync in the filter base (expected the form YYYY-MM-DD hh:mm:ss with at most 3 fractional digits)"

// Builds a filter from its id, an optional copy of the user name and the parsed JSON definition.
// On any failure the partly built filter is released at done. On success filter is set to NULL
// after the hand-off, so the cleanup frees nothing and the caller owns *ppFilter until
// tav_filter__free.
void tav_filter__alloc(QK_context *ctx, QK_int64 filter_id, const char *user_name, const char *filter_json,
                       tav_filter **ppFilter) {
  tav_filter *filter = NULL;
  QK_ARG_NOT_NULL(ctx, filter_json);
  QK_ARG_NOT_NULL(ctx, ppFilter);
  QK_TRY(ctx, QK_alloc(ctx, 1, sizeof(tav_filter), &filter));
  filter->filter_id = filter_id;
  // A NULL user name leaves the field NULL, and tav_filter__get_where then leaves the user-name
  // macro in the clause unexpanded.
  if (user_name != NULL) QK_TRY(ctx, QK_strdup(ctx, user_name, &filter->user_name));
  QK_TRY(ctx, QK_vhash__alloc__from_json(ctx, &filter->definition, filter_json));
  *ppFilter = filter;
  filter = NULL;
done:
  QK_RELEASE(ctx, tav_filter__free(ctx, &filter));
}

// Takes the address so it can clear the caller's pointer; a NULL address, or a second call on the
// cleared pointer, returns at once.
void tav_filter__free(QK_context *ctx, tav_filter **ppFilter) {
  if (ppFilter == NULL || *ppFilter == NULL) return;
  QK_free(ctx, (*ppFilter)->user_name);
  QK_vhash__free(ctx, (*ppFilter)->definition);
  QK_free(ctx, *ppFilter);
  *ppFilter = NULL;
}

/* The table rule, or NULL when the filter has none for the table. */
static void table_rule(QK_context *ctx, const tav_filter *filter, const char *tbl_id, QK_vhash **ppRule) {
  QK_vhash *tables = NULL;
  *ppRule = NULL;
  QK_ARG_NOT_NULL(ctx, filter);
  QK_ARG_NOT_NULL(ctx, tbl_id);
  // A definition without "tbls", or without this table id, yields a NULL rule and no error; the
  // table id is looked up exactly as passed, with no change of case.
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, filter->definition, "tbls", &tables));
  if (tables != NULL) QK_TRY(ctx, QK_vhash__check__vhash(ctx, tables, tbl_id, ppRule));
done:;
}

// A missing rule, or a rule without "exclude", counts as not excluded; *pbExcluded is written only
// when every lookup succeeds.
void tav_filter__is_table_excluded(QK_context *ctx, const tav_filter *filter, const char *tbl_id, int *pbExcluded) {
  QK_vhash *rule = NULL;
  int excluded = 0;
  QK_ARG_NOT_NULL(ctx, pbExcluded);
  QK_TRY(ctx, table_rule(ctx, filter, tbl_id, &rule));
  if (rule != NULL) QK_TRY(ctx, QK_vhash__check__bool(ctx, rule, "exclude", &excluded));
  *pbExcluded = excluded;
done:;
}

// Walks tbls, then the table, then "cols", then the column. Any missing level gives not-excluded
// and a NULL default. "defval" is read only for an excluded column, so a default on a kept column
// is never returned.
void tav_filter__get_column_exclusion(QK_context *ctx, const tav_filter *filter, const char *tbl_id,
                                      const char *col_id, int *pbExcluded, const char **pszDefval) {
  QK_vhash *rule = NULL, *columns = NULL, *column = NULL;
  const char *defval = NULL;
  int excluded = 0;
  QK_ARG_NOT_NULL(ctx, col_id);
  QK_ARG_NOT_NULL(ctx, pbExcluded);
  QK_ARG_NOT_NULL(ctx, pszDefval);
  QK_TRY(ctx, table_rule(ctx, filter, tbl_id, &rule));
  if (rule != NULL) QK_TRY(ctx, QK_vhash__check__vhash(ctx, rule, "cols", &columns));
  if (columns != NULL) QK_TRY(ctx, QK_vhash__check__vhash(ctx, columns, col_id, &column));
  if (column != NULL) QK_TRY(ctx, QK_vhash__check__bool(ctx, column, "exclude", &excluded));
  if (excluded) QK_TRY(ctx, QK_vhash__check__sz(ctx, column, "defval", &defval));
  *pbExcluded = excluded;
  *pszDefval = defval;
done:;
}

// Reads exactly n characters, so p must hold at least n readable bytes; is_server_datetime_text
// checks the length before calling.
static int is_digits(const char *p, int n) {
  for (int k = 0; k < n; k++)
    if (p[k] < '0' || p[k] > '9') return 0;
  return 1;
}

// Expects only digits, which is_digits has already checked; "07" gives 7. n is at most 4 here, so
// the int cannot overflow.
static int digits_value(const char *p, int n) {
  int value = 0;
  for (int k = 0; k < n; k++) value = value * 10 + (p[k] - '0');
  return value;
}

/* Whether the moment is one SQL Server's datetime holds: a real calendar day from 1753-01-01 to
 * 9999-12-31, a real time of day, and not past 23:59:59.997 on the last day (.999 rounds up). */
static int is_datetime_in_range(const char *t, size_t len) {
  // Days per month in a common year; February gains its extra day from the leap test on the next
  // lines.
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = digits_value(t, 4), month = digits_value(t + 5, 2), day = digits_value(t + 8, 2);
  // Fraction digits are scaled to milliseconds by their count: length 21 is one digit, times 100,
  // so ".5" gives 500; length 22 is two digits, times 10, so ".25" gives 250; length 23 is three
  // digits, taken as they are.
  int millis = len > 20 ? digits_value(t + 20, (int)len - 20) * (len == 21 ? 100 : len == 22 ? 10 : 1) : 0;
  // Gregorian rule: year 2000 is leap and 1900 is not, so month 2, day 29 of 1900 is refused.
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1753 || month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] + (month == 2 && leap)) return 0;
  if (digits_value(t + 11, 2) > 23 || digits_value(t + 14, 2) > 59 || digits_value(t + 17, 2) > 59) return 0;
  // Only the last second of year 9999 limits the fraction: there ".99" (990) passes and ".999"
  // (999) is refused. On every other day any fraction of up to three digits passes.
  return !(strncmp(t, "9999-12-31 23:59:59", 19) == 0 && millis > 998);
}

/* "YYYY-MM-DD hh:mm:ss" with an optional "." and 1 to 3 digits: the server's UTC date text, of a
 * moment the where-clause's CAST takes. */
static int is_server_datetime_text(const char *t) {
  size_t len = strlen(t);
  // Length 19 is the bare form. Length 20 would be a lone "." with no digits. Lengths 21 to 23
  // carry one to three fraction digits, so a fourth digit is refused by length alone.
  if (len < 19 || len == 20 || len > 23) return 0;
  if (!is_digits(t, 4) || t[4] != '-' || !is_digits(t + 5, 2) || t[7] != '-' || !is_digits(t + 8, 2) ||
      t[10] != ' ' || !is_digits(t + 11, 2) || t[13] != ':' || !is_digits(t + 14, 2) || t[16] != ':' ||
      !is_digits(t + 17, 2))
    return 0;
  if (len > 19 && (t[19] != '.' || !is_digits(t + 20, (int)len - 20))) return 0;
  return is_datetime_in_range(t, len);
}

// The returned text is borrowed from filter_base. An absent member leaves *pszTime NULL with no
// error. A member that is present but is not a string, or is not a valid server date-time, throws
// with TIME_OF_SYNC_REFUSED.
void tav_filter__get_time_of_sync(QK_context *ctx, const QK_vhash *filter_base, const char **pszTime) {
  QK_variant *member = NULL;
  QK_ARG_NOT_NULL(ctx, filter_base);
  QK_ARG_NOT_NULL(ctx, pszTime);
  *pszTime = NULL;
  QK_TRY(ctx, QK_vhash__check__variant(ctx, filter_base, "", &member));
  if (member == NULL) goto done;
  if (member->type != QK_VARIANT_TYPE_SZ || !is_server_datetime_text(member->u.psz))
    QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, TIME_OF_SYNC_REFUSED);
  *pszTime = member->u.psz;
done:;
}

/* Replaces every occurrence of a macro. */
static void replace_all(QK_context *ctx, QK_string *text, const char *macro, const char *replacement) {
  // Both lengths come from strlen, so neither string may be NULL; an empty replacement simply
  // deletes every occurrence of the macro.
  QK_TRY(ctx, QK_string__replace_bytes(ctx, text, macro, (QK_uint32)strlen(macro), replacement,
                                       (QK_uint32)strlen(replacement), 0xFFFFFFFFu, 1, NULL));
done:;
}

/* The time-of-sync replacement; the text comes from the client, so it must be the server's
 * date-time form before it goes between quotes, and quotes are doubled besides. */
static void time_of_sync_sql(QK_context *ctx, const char *time_of_sync, char **pszSql) {
  char *doubled = NULL;
  // Validation runs before quoting, so the literal between the quotes always has the strict
  // date-time shape. *pszSql is allocated for the caller, and the doubled copy is freed at done on
  // every path.
  if (!is_server_datetime_text(time_of_sync)) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, TIME_OF_SYNC_REFUSED);
  QK_TRY(ctx, QK_sz__double_single_quotes(ctx, time_of_sync, &doubled));
  QK_TRY(ctx, QK_string__format_to_sz(ctx, pszSql, TIME_OF_SYNC_SQL, doubled ? doubled : time_of_sync));
done:
  QK_free(ctx, doubled);
}

// Yields the table's where-clause with its macros expanded. With no clause, or with
// write_blocking_only and a clause lacking the write-blocking macro, it returns without writing
// *pszWhere or *pszRaw. Otherwise the steps run in a fixed order: remove the write-blocking macro,
// take the raw copy, remove the dynamic macro, substitute the time of sync, substitute the user
// name.
void tav_filter__get_where(QK_context *ctx, const tav_filter *filter, int write_blocking_only, const char *tbl_id,
                           const char *time_of_sync, char **pszRaw, char **pszWhere) {
  QK_vhash *rule = NULL;
  QK_string *text = NULL;
  const char *clause = NULL;
  char *raw = NULL, *time_sql = NULL, *doubled_name = NULL;
  QK_ARG_NOT_NULL(ctx, pszWhere);
  QK_TRY(ctx, table_rule(ctx, filter, tbl_id, &rule));
  if (rule != NULL) QK_TRY(ctx, QK_vhash__check__sz(ctx, rule, "where", &clause));
  if (clause == NULL) goto done;
  if (write_blocking_only && strstr(clause, TAV_FILTER_MACRO_WRITE_BLOCKING) == NULL) goto done;
  QK_TRY(ctx, QK_string__alloc__sz(ctx, &text, clause));
  QK_TRY(ctx, replace_all(ctx, text, TAV_FILTER_MACRO_WRITE_BLOCKING, ""));
  // The raw copy is taken once only the write-blocking macro is gone, so it still holds the
  // dynamic, time-of-sync and user-name macros.
  if (pszRaw != NULL) QK_TRY(ctx, QK_strdup(ctx, QK_string__sz(text), &raw));
  QK_TRY(ctx, replace_all(ctx, text, TAV_FILTER_MACRO_DYNAMIC, ""));
  // A NULL time_of_sync leaves the time-of-sync macro in the text. The time is validated only when
  // the macro occurs, so a malformed time throws only for clauses that use it.
  if (time_of_sync != NULL && strstr(QK_string__sz(text), TAV_FILTER_MACRO_TIME_OF_SYNC) != NULL) {
    QK_TRY(ctx, time_of_sync_sql(ctx, time_of_sync, &time_sql));
    QK_TRY(ctx, replace_all(ctx, text, TAV_FILTER_MACRO_TIME_OF_SYNC, time_sql));
  }
  /* The user name goes in last, so nothing in it is ever taken for a macro. */
  if (filter->user_name != NULL && strstr(QK_string__sz(text), TAV_FILTER_MACRO_USER_NAME) != NULL) {
    // Single quotes in the user name are doubled before it is placed in the clause.
    QK_TRY(ctx, QK_sz__double_single_quotes(ctx, filter->user_name, &doubled_name));
    QK_TRY(ctx, replace_all(ctx, text, TAV_FILTER_MACRO_USER_NAME, doubled_name ? doubled_name : filter->user_name));
  }
  // The built text goes to *pszWhere first. raw is handed to *pszRaw only after that succeeds; if
  // it fails, raw is freed at done.
  QK_TRY(ctx, QK_string__free_keep_sz(ctx, &text, pszWhere, NULL));
  if (pszRaw != NULL) {
    *pszRaw = raw;
    // Clearing raw keeps the cleanup at done from freeing the copy the caller now owns.
    raw = NULL;
  }
done:
  QK_RELEASE(ctx, QK_string__free(ctx, text));
  QK_free(ctx, raw);
  QK_free(ctx, time_sql);
  QK_free(ctx, doubled_name);
}

/* 1 when a table that is not excluded has a where-clause holding macro (and, with
 * write_blocking_only, the write-blocking macro too). Tables are walked in JSON order. */
static void any_clause_holds(QK_context *ctx, const tav_filter *filter, const char *macro, int write_blocking_only,
                             int *pbResult) {
  // Stops at the first qualifying table. A table excluded at table level never counts, even when
  // its clause holds the macro. A definition without "tbls" answers 0.
  QK_vhash *tables = NULL;
  QK_uint32 count = 0;
  *pbResult = 0;
  QK_TRY(ctx, QK_vhash__check__vhash(ctx, filter->definition, "tbls", &tables));
  if (tables != NULL) QK_TRY(ctx, QK_vhash__count(ctx, tables, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    QK_vhash *rule = NULL;
    const char *clause = NULL;
    int excluded = 0;
    // Each table entry is read as a hash; "exclude" and "where" may both be absent, which counts
    // as not excluded and no clause.
    QK_TRY(ctx, QK_vhash__get_nth_pair__vhash(ctx, tables, i, NULL, &rule));
    QK_TRY(ctx, QK_vhash__check__bool(ctx, rule, "exclude", &excluded));
    QK_TRY(ctx, QK_vhash__check__sz(ctx, rule, "where", &clause));
    if (excluded || clause == NULL || strstr(clause, macro) == NULL) continue;
    if (write_blocking_only && strstr(clause, TAV_FILTER_MACRO_WRITE_BLOCKING) == NULL) continue;
    *pbResult = 1;
    break;
  }
done:;
}

void tav_filter__has_write_blocking(QK_context *ctx, const tav_filter *filter, int *pbResult) {
  // A NULL filter answers 0 here, whereas tav_filter__has_time_of_sync throws on one.
  QK_ARG_NOT_NULL(ctx, pbResult);
  *pbResult = 0;
  if (filter != NULL) QK_TRY(ctx, any_clause_holds(ctx, filter, TAV_FILTER_MACRO_WRITE_BLOCKING, 0, pbResult));
done:;
}

void tav_filter__has_time_of_sync(QK_context *ctx, const tav_filter *filter, int write_blocking_only,
                                  int *pbResult) {
  QK_ARG_NOT_NULL(ctx, filter);
  QK_ARG_NOT_NULL(ctx, pbResult);
  // With write_blocking_only, only clauses that also hold the write-blocking macro count, the same
  // clauses tav_filter__get_where expands in that mode.
  QK_TRY(ctx, any_clause_holds(ctx, filter, TAV_FILTER_MACRO_TIME_OF_SYNC, write_blocking_only, pbResult));
done:;
}

// Collects a table's excluded columns that carry a default, walking the filter's "cols" in JSON
// order. A column is skipped when unprep_only is set and it is not unprepared, when it is not
// excluded, when it has no "defval", or when its schema name is in skip. Both outputs are NULL
// when no column qualifies. Otherwise each output starts with a comma: columns x and y with
// defaults 0 and 'a' give "," + bracketed x + "," + bracketed y, and ",(0),('a')".
void tav_filter__excluded_column_defaults(QK_context *ctx, const tav_filter *filter, tav_defin *psk,
                                          const char *tbl_id, int unprep_only, const QK_vhash *skip,
                                          QK_string **ppColumns, QK_string **ppDefaults) {
  QK_vhash *rule = NULL, *columns = NULL;
  QK_string *names = NULL, *defaults = NULL;
  QK_uint32 count = 0;
  QK_ARG_NOT_NULL(ctx, psk);
  QK_ARG_NOT_NULL(ctx, ppColumns);
  QK_ARG_NOT_NULL(ctx, ppDefaults);
  QK_TRY(ctx, table_rule(ctx, filter, tbl_id, &rule));
  if (rule != NULL) QK_TRY(ctx, QK_vhash__check__vhash(ctx, rule, "cols", &columns));
  if (columns != NULL) QK_TRY(ctx, QK_vhash__count(ctx, columns, &count));
  for (QK_uint32 i = 0; i < count; i++) {
    const char *col_id = NULL, *defval = NULL, *name = NULL;
    QK_vhash *column = NULL;
    int excluded = 0, unprepared = 0, skipped = 0;
    QK_TRY(ctx, QK_vhash__get_nth_pair__vhash(ctx, columns, i, &col_id, &column));
    // With unprep_only, only columns listed under the table in the schema's "unprep-cols" host map
    // are kept.
    if (unprep_only) {
      QK_TRY(ctx, tav_defin__is_unprep_column(ctx, psk, tbl_id, col_id, &unprepared));
      if (!unprepared) continue;
    }
    QK_TRY(ctx, QK_vhash__check__bool(ctx, column, "exclude", &excluded));
    if (!excluded) continue;
    QK_TRY(ctx, QK_vhash__check__sz(ctx, column, "defval", &defval));
    if (defval == NULL) continue;
    // The skip set is keyed by column name, not id, so the id is first resolved to its schema
    // name.
    QK_TRY(ctx, tav_defin__get_column_name(ctx, psk, tbl_id, col_id, &name));
    if (skip != NULL) QK_TRY(ctx, QK_vhash__has(ctx, skip, name, &skipped));
    if (skipped) continue;
    // Both strings are allocated together on the first qualifying column, so they are either both
    // NULL or both set.
    if (names == NULL) {
      QK_TRY(ctx, QK_string__alloc(ctx, &names));
      QK_TRY(ctx, QK_string__alloc(ctx, &defaults));
    }
    QK_TRY(ctx, QK_string__append__sz(ctx, names, ","));
    QK_TRY(ctx, tav_sql__append_bracketed_name(ctx, names, name));
    // The default text goes in as it stands, inside parentheses, with no quoting added.
    QK_TRY(ctx, QK_string__append__format(ctx, defaults, ",(%s)", defval));
  }
  *ppColumns = names;
  *ppDefaults = defaults;
  // Cleared after the hand-off, so the cleanup at done frees the strings only on a failure.
  names = defaults = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, names));
  QK_RELEASE(ctx, QK_string__free(ctx, defaults));
}
