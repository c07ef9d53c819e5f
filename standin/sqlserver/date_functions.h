// DATEPART, DATEADD and DATEDIFF on the stand-in's date and time values: the date parts they
// name and what each computes, as SQL Server computes it under its default language (weeks
// begin on Sunday).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tsql_types.h"
#include "tsql_values.h"

namespace sqlserver_standin {

enum class DatePart {
    Year,
    Quarter,
    Month,
    DayOfYear,
    Day,
    Week,
    Weekday,
    Hour,
    Minute,
    Second,
    Millisecond,
    Microsecond,
    Nanosecond,
    IsoWeek,
};

// The part `written` names (a name or abbreviation, any case) as the first argument of
// `function` ("datepart", "dateadd" or "datediff"); throws 155 for one the function does not take.
DatePart date_part(const std::string& written, const std::string& function);
// The part's own name, as SQL Server's messages and the translated SQL write it.
const char* date_part_name(DatePart part);
// Throws 9810 where a value of `type` has no such part (a date no time, a time no date) for
// `function`.
void check_part_of_type(DatePart part, const TsqlType& type, const std::string& function);

// A date and time argument: a stored date or time text, a date string, or a number of days
// since 1900-01-01; nullopt for NULL. Throws 241 or 242 for a text that is no date.
std::optional<DateTimeParts> date_argument(const Value& v);

int64_t datepart_value(const DateTimeParts& d, DatePart part);
// The boundaries of `part` crossed from `start` to `end` (negative backwards). Throws 535 past
// int's range.
int64_t datediff_value(const DateTimeParts& start, const DateTimeParts& end, DatePart part);
// `d` moved by `amount` parts, as a value of `type`. Throws 517 when it leaves the type's range.
std::string dateadd_value(const DateTimeParts& d, DatePart part, int64_t amount, const TsqlType& type);
// `d` as the days since 1900-01-01 that + and - count on a datetime (the time a fraction of one).
double days_since_1900(const DateTimeParts& d);

}  // namespace sqlserver_standin
