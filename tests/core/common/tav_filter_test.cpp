/*
 * Tests a table filter built from JSON with a filter id and a user name. Most cases cover how
 * get_where expands a table's {{{…}}} macros: the user name is quoted, the time of sync is cast to
 * datetime, and the write-blocking and dynamic markers are dropped. Other cases check how hostile
 * or impossible times of sync are refused, and how table and column exclusions, the macro probes
 * and the push import's defaults for excluded columns are read. The Filter fixture rebuilds its
 * filter on each make and frees it at teardown. Errors are read through take_error, as "ok" or
 * "code:detail".
 */
#include "common/tav_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "context_fixture.h"
#include "common/tav_parse_defin.h"
#include "qk/qk_malloc.h"

namespace {

// Table 1: write-blocking clause with every macro; 2: dynamic, not write-blocking; 3: excluded
// but write-blocking; 4: excluded columns; 5: no where.
const char *const FILTER_JSON = R"json({
  "tbls": {
    "1": {"where": "{{{WRITE_BLOCKING}}}[owner] = '{{{TAVRIN_USER_NAME}}}' AND [changed] > {{{TIME_OF_SYNC}}}{{{DYNAMIC}}}"},
    "2": {"where": "[region] = 3 {{{DYNAMIC}}}OR [t] < {{{TIME_OF_SYNC}}}", "exclude": false},
    "3": {"exclude": true, "where": "{{{WRITE_BLOCKING}}}{{{TIME_OF_SYNC}}} > 0"},
    "4": {"cols": {"10": {"exclude": true, "defval": "getutcdate()"}, "11": {"exclude": true},
                   "12": {"exclude": false, "defval": "0"}}},
    "5": {}
  },
  "other": 1
})json";

// make frees any earlier filter first, so one test can rebuild the filter from other JSON. The
// default user name contains a quote so that its doubling can be tested.
struct Filter : ContextTest {
  tav_filter *filter = nullptr;
  void make(const char *json, const char *user = "o'brien") {
    tav_filter__free(ctx, &filter);
    tav_filter__alloc(ctx, 42, user, json, &filter);
  }
  void TearDown() override {
    tav_filter__free(ctx, &filter);
    ContextTest::TearDown();
  }
  // "where|raw", "<none>" or the error.
  std::string where(int write_blocking_only, const char *tbl, const char *time) {
    char *raw = nullptr, *clause = nullptr;
    tav_filter__get_where(ctx, filter, write_blocking_only, tbl, time, &raw, &clause);
    std::string error = take_error();
    // An error takes precedence over any output. A raw text that comes without a clause gets its
    // own outcome, so no case can pass with only one of the two set.
    std::string r = error != "ok" ? error : clause ? std::string(clause) + "|" + raw : raw ? "raw without where" : "<none>";
    QK_free(ctx, raw);
    QK_free(ctx, clause);
    return r;
  }
};

TEST_F(Filter, WhereClausesExpandTheirMacros) {
  make(FILTER_JSON);
  ASSERT_EQ(take_error(), "ok");
  EXPECT_EQ(filter->filter_id, 42);
  const std::string time = "2024-05-06 07:08:09.123";
  struct Case {
    int write_blocking_only;
    const char *tbl, *time;
    std::string result;
  } cases[] = {
      {0, "1", time.c_str(),
       "[owner] = 'o''brien' AND [changed] > (CAST ('2024-05-06 07:08:09.123' AS datetime))|"
       "[owner] = '{{{TAVRIN_USER_NAME}}}' AND [changed] > {{{TIME_OF_SYNC}}}{{{DYNAMIC}}}"},
      {1, "1", nullptr, "[owner] = 'o''brien' AND [changed] > {{{TIME_OF_SYNC}}}|"
                        "[owner] = '{{{TAVRIN_USER_NAME}}}' AND [changed] > {{{TIME_OF_SYNC}}}{{{DYNAMIC}}}"},
      {0, "2", "2024-05-06 07:08:09", "[region] = 3 OR [t] < (CAST ('2024-05-06 07:08:09' AS datetime))|"
                                      "[region] = 3 {{{DYNAMIC}}}OR [t] < {{{TIME_OF_SYNC}}}"},
      {1, "2", nullptr, "<none>"},
      {1, "3", nullptr, "{{{TIME_OF_SYNC}}} > 0|{{{TIME_OF_SYNC}}} > 0"},
      {0, "4", nullptr, "<none>"},
      {0, "5", nullptr, "<none>"},
      {0, "99", nullptr, "<none>"},
  };
  // The table id is streamed into each failure so that it names its case.
  for (const Case &c : cases) EXPECT_EQ(where(c.write_blocking_only, c.tbl, c.time), c.result) << c.tbl;

  // The raw form is optional; without a user name the macro stays.
  make(FILTER_JSON, nullptr);
  char *clause = nullptr;
  // The raw out pointer is passed as null to show that asking for the raw form is optional.
  tav_filter__get_where(ctx, filter, 0, "1", nullptr, nullptr, &clause);
  EXPECT_STREQ(clause, "[owner] = '{{{TAVRIN_USER_NAME}}}' AND [changed] > {{{TIME_OF_SYNC}}}");
  QK_free(ctx, clause);
  EXPECT_EQ(take_error(), "ok");
}

// The time of sync comes from the client's filter-base header and goes into T-SQL text.
TEST_F(Filter, HostileTimesOfSyncAreRefused) {
  make(FILTER_JSON);
  // Every refused time gives this one error, code 1, whatever was wrong with it.
  const std::string refused =
      "1:invalid time of sync in the filter base (expected the form YYYY-MM-DD hh:mm:ss with at most 3 "
      "fractional digits)";
  // The first group fails on form: injected SQL, four fractional digits, a T separator, a date
  // alone, a trailing dot, an empty string, a non-digit and a trailing space. The rest have the
  // right form but name impossible moments: February 30, February 29 in 2023 and in 1900, month 13
  // or 0, day 0, hour 24, minute or second 60, any date before 1753, and 9999-12-31 23:59:59.999.
  for (const char *time : {"2024-05-06 07:08:09') OR 1=1 --", "2024-05-06 07:08:09.1234", "2024-05-06T07:08:09",
                           "2024-05-06", "2024-05-06 07:08:09.", "", "x024-05-06 07:08:09", "2024-05-06 07:08:09 ",
                           // The form, but no moment the CAST takes.
                           "2024-02-30 07:08:09", "2023-02-29 07:08:09", "1900-02-29 00:00:00", "2024-13-01 00:00:00",
                           "2024-00-10 00:00:00", "2024-05-00 00:00:00", "2024-05-06 24:00:00", "2024-05-06 07:60:00",
                           "2024-05-06 07:08:60", "1752-12-31 23:59:59", "0000-01-01 00:00:00",
                           "9999-12-31 23:59:59.999"}) {
    EXPECT_EQ(where(0, "1", time), refused) << time;
  }
  // These accepted edges mirror the refused ones: the leap days of 2024 and 2000, 1753-01-01, 9999
  // ending at .997, and .999 in an ordinary year. Table 2 is used so that the clause echoes the
  // time unchanged.
  for (const char *time : {"2024-02-29 23:59:59.9", "2000-02-29 00:00:00", "1753-01-01 00:00:00",
                           "9999-12-31 23:59:59.997", "2024-12-31 23:59:59.999"}) {
    EXPECT_EQ(where(0, "2", time), std::string("[region] = 3 OR [t] < (CAST ('") + time +
                                       "' AS datetime))|[region] = 3 {{{DYNAMIC}}}OR [t] < {{{TIME_OF_SYNC}}}")
        << time;
  }
  // A clause without the macro never looks at the time.
  EXPECT_EQ(where(0, "5", "nonsense"), "<none>");

  // get_time_of_sync reads the "" key of a filter-base hash and ignores other keys such as "7". A
  // string in the right form comes back as it is. A missing key gives null with no error. A
  // number, a null, or injected text gives the same refusal as above.
  struct BaseCase {
    const char *json, *result;
  } bases[] = {
      {R"({"": "2024-05-06 07:08:09.5", "7": "#abc"})", "2024-05-06 07:08:09.5"},
      {R"({"7": "#abc"})", "<none>"},
      {R"({"": 20240506})", refused.c_str()},
      {R"({"": null})", refused.c_str()},
      {R"({"": "2024-05-06 07:08:09'; DROP TABLE x"})", refused.c_str()},
  };
  for (const BaseCase &b : bases) {
    QK_vhash *base = nullptr;
    const char *time = nullptr;
    QK_vhash__alloc__from_json(ctx, &base, b.json);
    ASSERT_EQ(take_error(), "ok");
    tav_filter__get_time_of_sync(ctx, base, &time);
    std::string error = take_error();
    EXPECT_EQ(error != "ok" ? error : time ? time : "<none>", b.result) << b.json;
    QK_vhash__free(ctx, base);
  }
}

TEST_F(Filter, ExclusionsAndMacroTests) {
  make(FILTER_JSON);
  // Only table 3 is excluded, and an unknown table counts as not excluded. The preset 7 shows that
  // the out value is written in each case.
  struct TableCase {
    const char *tbl;
    int excluded;
  } tables[] = {{"1", 0}, {"2", 0}, {"3", 1}, {"4", 0}, {"99", 0}};
  for (const TableCase &t : tables) {
    int excluded = 7;
    tav_filter__is_table_excluded(ctx, filter, t.tbl, &excluded);
    EXPECT_EQ(excluded, t.excluded) << t.tbl;
  }
  // Excluded columns return their defval. Column 12 has a defval but is not excluded, so none is
  // returned. A missing column, a table without cols, and an unknown table all give 0 and null.
  // The "unset" preset shows that null is actually written.
  struct ColumnCase {
    const char *tbl, *col;
    int excluded;
    const char *defval;
  } columns[] = {{"4", "10", 1, "getutcdate()"}, {"4", "11", 1, nullptr}, {"4", "12", 0, nullptr},
                 {"4", "13", 0, nullptr},        {"1", "10", 0, nullptr}, {"99", "10", 0, nullptr}};
  for (const ColumnCase &c : columns) {
    int excluded = 7;
    const char *defval = "unset";
    tav_filter__get_column_exclusion(ctx, filter, c.tbl, c.col, &excluded, &defval);
    EXPECT_EQ(excluded, c.excluded) << c.tbl << "." << c.col;
    EXPECT_STREQ(defval, c.defval) << c.tbl << "." << c.col;
  }
  // Table 1 carries both macros and is not excluded, so both probes report 1 whether their flag is
  // 0 or 1. A null filter reports 0 and sets no error.
  int result = 7;
  tav_filter__has_write_blocking(ctx, filter, &result);
  EXPECT_EQ(result, 1);
  tav_filter__has_time_of_sync(ctx, filter, 0, &result);
  EXPECT_EQ(result, 1);
  tav_filter__has_time_of_sync(ctx, filter, 1, &result);
  EXPECT_EQ(result, 1);
  tav_filter__has_write_blocking(ctx, nullptr, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(take_error(), "ok");

  // Only the excluded table has the macros: nothing counts. No "tbls" at all: nothing either.
  for (const char *json : {R"({"tbls": {"3": {"exclude": true, "where": "{{{WRITE_BLOCKING}}}{{{TIME_OF_SYNC}}}"},
                                         "2": {"where": "{{{TIME_OF_SYNC}}} > 1"}}})",
                           "{}"}) {
    // In the first document, the macros appear only in excluded table 3, and table 2 has
    // TIME_OF_SYNC without WRITE_BLOCKING, so the probe called with 1 finds nothing. "{}" has no
    // tables at all, and neither document yields a clause for table 1.
    make(json);
    int blocking = 7, timed = 7;
    tav_filter__has_write_blocking(ctx, filter, &blocking);
    tav_filter__has_time_of_sync(ctx, filter, 1, &timed);
    EXPECT_EQ(blocking, 0) << json;
    EXPECT_EQ(timed, 0) << json;
    EXPECT_EQ(where(0, "1", nullptr), "<none>");
    int excluded = 7;
    // Asking about a table when "tbls" is missing must still leave no error.
    tav_filter__is_table_excluded(ctx, filter, "3", &excluded);
    EXPECT_EQ(take_error(), "ok");
  }
}

// Each malformed filter here is accepted by alloc and is reported only when read: a non-boolean
// exclude, a non-string where, a table or tbls given as an array, or a non-boolean column exclude.
// Each must give error 48 from at least one of the four readers, and no clause may be returned.
TEST_F(Filter, WrongTypesAndBadJson) {
  struct Case {
    const char *json, *error;
  } cases[] = {
      {R"({"tbls": {"1": {"exclude": "yes"}}})", "48"},
      {R"({"tbls": {"1": {"where": 5}}})", "48"},
      {R"({"tbls": {"1": []}})", "48"},
      {R"({"tbls": []})", "48"},
      {R"({"tbls": {"1": {"cols": {"2": {"exclude": 1}}}}})", "48"},
  };
  for (const Case &c : cases) {
    make(c.json);
    ASSERT_EQ(take_error(), "ok");
    int value = 0;
    const char *defval = nullptr;
    char *clause = nullptr;
    tav_filter__is_table_excluded(ctx, filter, "1", &value);
    std::string excluded = take_error();
    tav_filter__get_where(ctx, filter, 0, "1", nullptr, nullptr, &clause);
    std::string where_error = take_error();
    tav_filter__get_column_exclusion(ctx, filter, "1", "2", &value, &defval);
    std::string column = take_error();
    tav_filter__has_write_blocking(ctx, filter, &value);
    std::string blocking = take_error();
    std::string all = excluded + where_error + column + blocking;
    // The four errors are joined and searched for "48:", so the test does not depend on which
    // reader reports the wrong type.
    EXPECT_NE(all.find(std::string(c.error) + ":"), std::string::npos) << c.json << " gave " << all;
    EXPECT_EQ(clause, nullptr);
  }
  // A document that is not an object, or does not parse, fails at alloc and leaves the out pointer
  // null.
  for (const char *json : {"[1]", "{\"tbls\":", "not json"}) {
    tav_filter *bad = nullptr;
    tav_filter__alloc(ctx, 1, "u", json, &bad);
    EXPECT_NE(take_error(), "ok") << json;
    EXPECT_EQ(bad, nullptr);
  }
  // Freeing through a null pointer is expected to do nothing.
  tav_filter__free(ctx, nullptr);
}

TEST_F(Filter, ExcludedColumnDefaultsForThePushImport) {
  tav_defin *defin = nullptr;
  tav_defin__alloc(ctx, 1, &defin);
  tav_defin__add_table(ctx, defin, "7", "t", 1);
  tav_defin__add_column(ctx, defin, "7", "1", "a]b", 1, 0, 0);
  tav_defin__add_column(ctx, defin, "7", "2", "c", 0, 0, 0);
  tav_defin__add_column(ctx, defin, "7", "3", "d", 1, 0, 0);
  tav_defin__add_column(ctx, defin, "7", "4", "e", 1, 0, 0);
  ASSERT_EQ(take_error(), "ok");
  // Table 7 has column 1 excluded with default 0, column 2 excluded with getutcdate(), and column
  // 3 excluded with no default. Column 4 is not excluded. Table 8 has a where clause but no cols.
  // Column 2 was added with 0 in the fourth argument, and it is the only column that unprep_only
  // keeps.
  make(R"json({"tbls": {"7": {"cols": {"1": {"exclude": true, "defval": "0"},
                                       "4": {"exclude": false, "defval": "1"},
                                       "2": {"exclude": true, "defval": "getutcdate()"},
                                       "3": {"exclude": true}}},
                         "8": {"where": "1 = 1"}}})json");
  QK_vhash *skip = nullptr;
  QK_vhash__alloc__from_json(ctx, &skip, R"({"c": true})");
  ASSERT_EQ(take_error(), "ok");
  // Both outputs prefix each item with a comma. Names are bracket-quoted with ] doubled, so a]b
  // becomes [a]]b], and defaults are parenthesised. Column 3 has no default and is left out. The
  // skip hash drops c by name. When nothing remains, as for table 8 or the unknown table 9, both
  // outputs are null.
  struct Case {
    const char *tbl;
    int unprep_only, use_skip;
    const char *columns, *defaults;
  } cases[] = {
      {"7", 0, 0, ",[a]]b],[c]", ",(0),(getutcdate())"},
      {"7", 1, 0, ",[c]", ",(getutcdate())"},
      {"7", 0, 1, ",[a]]b]", ",(0)"},
      {"7", 1, 1, nullptr, nullptr},
      {"8", 0, 0, nullptr, nullptr},
      {"9", 0, 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    QK_string *columns = nullptr, *defaults = nullptr;
    tav_filter__excluded_column_defaults(ctx, filter, defin, c.tbl, c.unprep_only, c.use_skip ? skip : nullptr,
                                         &columns, &defaults);
    EXPECT_EQ(take_error(), "ok");
    EXPECT_STREQ(columns ? QK_string__sz(columns) : nullptr, c.columns) << c.tbl << c.unprep_only << c.use_skip;
    EXPECT_STREQ(defaults ? QK_string__sz(defaults) : nullptr, c.defaults) << c.tbl << c.unprep_only << c.use_skip;
    QK_string__free(ctx, columns);
    QK_string__free(ctx, defaults);
  }
  QK_vhash__free(ctx, skip);
  tav_defin__free(ctx, &defin);
}

}  // namespace
