/*
 * Maps T-SQL datepart names to DatePart values and carries out the date arithmetic of DATEPART,
 * DATEDIFF and DATEADD on broken-down dates. date_argument brings an argument into datetime2(7)
 * form and DateTimeParts, and check_part_of_type rejects parts its type lacks. datepart_value,
 * datediff_value or dateadd_value then computes the result. All arithmetic runs on day numbers
 * from days_from_civil plus nanoseconds of the day, widened to 128-bit integers where a product
 * can pass 64 bits. Failures are raised as TsqlError with a T-SQL error number and state.
 */
#include "date_functions.h"

#include <algorithm>
#include <cctype>

#include "tsql_error.h"

namespace sqlserver_standin {

namespace {

// Pairs an uppercase written name with its part; date_part scans these entries in order.
struct PartName {
    const char* name;
    DatePart part;
};

// Names and abbreviations. "w" is weekday to DATEADD and DATEDIFF only, ISO weeks are
// DATEPART's alone.
const PartName kPartNames[] = {
    {"YEAR", DatePart::Year},           {"YY", DatePart::Year},          {"YYYY", DatePart::Year},
    {"QUARTER", DatePart::Quarter},     {"QQ", DatePart::Quarter},       {"Q", DatePart::Quarter},
    {"MONTH", DatePart::Month},         {"MM", DatePart::Month},         {"M", DatePart::Month},
    {"DAYOFYEAR", DatePart::DayOfYear}, {"DY", DatePart::DayOfYear},     {"Y", DatePart::DayOfYear},
    {"DAY", DatePart::Day},             {"DD", DatePart::Day},           {"D", DatePart::Day},
    {"WEEK", DatePart::Week},           {"WK", DatePart::Week},          {"WW", DatePart::Week},
    {"WEEKDAY", DatePart::Weekday},     {"DW", DatePart::Weekday},       {"W", DatePart::Weekday},
    {"HOUR", DatePart::Hour},           {"HH", DatePart::Hour},          {"MINUTE", DatePart::Minute},
    {"MI", DatePart::Minute},           {"N", DatePart::Minute},         {"SECOND", DatePart::Second},
    {"SS", DatePart::Second},           {"S", DatePart::Second},         {"MILLISECOND", DatePart::Millisecond},
    {"MS", DatePart::Millisecond},      {"MICROSECOND", DatePart::Microsecond}, {"MCS", DatePart::Microsecond},
    {"NANOSECOND", DatePart::Nanosecond}, {"NS", DatePart::Nanosecond}, {"ISO_WEEK", DatePart::IsoWeek},
    {"ISOWK", DatePart::IsoWeek},       {"ISOWW", DatePart::IsoWeek},
};

// 86,400 seconds times 10^9, about 8.64e13, fits easily in 64 bits.
constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;

bool is_time_part(DatePart p) { return p >= DatePart::Hour && p <= DatePart::Nanosecond; }

// Rounds toward negative infinity, whereas C++ division truncates toward zero: one is subtracted
// when there is a remainder and the signs differ. Example: floor_div(-1, 7) is 0 - 1 = -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int64_t day_number(const DateTimeParts& d) { return days_from_civil(d.year, d.month, d.day); }

// 0 for Sunday: 1970-01-01, day 0, was a Thursday.
int64_t day_of_week(int64_t day) { return day + 4 - floor_div(day + 4, 7) * 7; }

// The 60LL widens the sum to 64 bits before the large multiplications. Example: 01:00:00 gives
// 3,600,000,000,000.
int64_t nanos_of_day(const DateTimeParts& d) {
    return ((d.hour * 60LL + d.minute) * 60 + d.second) * 1000000000LL + d.nanos;
}

// Weeks start on Monday, and week 1 is the one holding its year's first Thursday. Example:
// 2021-01-01 was a Friday (weekday 5), so its Thursday is 2020-12-31, day 366 of 2020, giving (365
// / 7) + 1 = week 53.
int64_t iso_week(const DateTimeParts& d) {
    const int64_t day = day_number(d);
    // day_of_week is always 0 to 6 with Sunday 0; adding 6, taking modulo 7 and adding 1 turns
    // Sunday into 7 and Monday into 1.
    const int64_t weekday = (day_of_week(day) + 6) % 7 + 1;  // Monday 1 to Sunday 7
    // The week's Thursday decides its year.
    const int64_t thursday = day - weekday + 4;
    int y = 0, m = 0, dd = 0;
    civil_from_days(thursday, y, m, dd);
    // The Thursday's distance from 1 January of its own year, in whole weeks, counts the weeks
    // before it.
    return (thursday - days_from_civil(y, 1, 1)) / 7 + 1;
}

}  // namespace

// Compares case-insensitively with every table entry. ISO week names are accepted only when
// function is "datepart", and "W" is accepted only when it is not. Anything else raises error 155
// naming the written text and the function.
DatePart date_part(const std::string& written, const std::string& function) {
    std::string upper = written;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const PartName& n : kPartNames) {
        if (upper != n.name) continue;
        const bool iso_only_datepart = n.part == DatePart::IsoWeek && function != "datepart";
        const bool w_not_datepart = upper == "W" && function == "datepart";
        // No two entries share a name, so a name refused for this function reaches the throw.
        if (!iso_only_datepart && !w_not_datepart) return n.part;
    }
    throw TsqlError(155, "42000", "'" + written + "' is not a recognized " + function + " option.", 15);
}

// kNames is indexed by static_cast<int>(part), so its order must follow the enumerators' values;
// it supplies the names used in error 9810.
const char* date_part_name(DatePart part) {
    static const char* const kNames[] = {"year",   "quarter", "month",       "dayofyear",   "day",
                                         "week",   "weekday", "hour",        "minute",      "second",
                                         "millisecond", "microsecond", "nanosecond", "iso_week"};
    return kNames[static_cast<int>(part)];
}

void check_part_of_type(DatePart part, const TsqlType& type, const std::string& function) {
    // Error 9810 covers three cases: a time part on a date, a date part on a time, and DATEADD of
    // microseconds or nanoseconds to datetime or smalldatetime.
    const bool unsupported = (type.name == "date" && is_time_part(part)) || (type.name == "time" && !is_time_part(part)) ||
                             (function == "dateadd" && (type.name == "datetime" || type.name == "smalldatetime") &&
                              (part == DatePart::Microsecond || part == DatePart::Nanosecond));
    if (unsupported)
        throw TsqlError(9810, "42000", "The datepart " + std::string(date_part_name(part)) +
                                           " is not supported by date function " + function + " for data type " +
                                           type.name + ".");
}

std::optional<DateTimeParts> date_argument(const Value& v) {
    // A NULL argument gives nullopt, leaving the caller to return NULL.
    if (v.is_null()) return std::nullopt;
    // Checked and put in one form by the conversion: a date string, a stored value of any
    // date or time type, a number of days.
    const Value converted = convert_value(v, make_type("datetime2", 7), true);
    DateTimeParts d;
    // The converted value's text is parsed back into separate fields.
    parse_datetime(converted.s, d);
    return d;
}

int64_t datepart_value(const DateTimeParts& d, DatePart part) {
    const int64_t day = day_number(d);
    const int64_t day_of_year = day - days_from_civil(d.year, 1, 1) + 1;
    // For Week, the weekday of January 1 shifts the count. Example: when January 1 is a Saturday
    // (6), January 2 gives (1 + 6) / 7 + 1 = 2, so the first Sunday opens week 2.
    switch (part) {
        case DatePart::Year: return d.year;
        case DatePart::Quarter: return (d.month - 1) / 3 + 1;
        case DatePart::Month: return d.month;
        case DatePart::DayOfYear: return day_of_year;
        case DatePart::Day: return d.day;
        // Week 1 holds January 1st; each week begins on a Sunday.
        case DatePart::Week: return (day_of_year - 1 + day_of_week(days_from_civil(d.year, 1, 1))) / 7 + 1;
        // Sunday is 1 and Saturday is 7.
        case DatePart::Weekday: return day_of_week(day) + 1;
        case DatePart::Hour: return d.hour;
        case DatePart::Minute: return d.minute;
        case DatePart::Second: return d.second;
        // Fractions truncate: 123,456,789 ns gives 123 milliseconds and 123,456 microseconds.
        case DatePart::Millisecond: return d.nanos / 1000000;
        case DatePart::Microsecond: return d.nanos / 1000;
        case DatePart::Nanosecond: return d.nanos;
        case DatePart::IsoWeek: return iso_week(d);
    }
    // Reached only for a value outside the listed enumerators.
    return 0;
}

// Example: DATEDIFF(year, 2020-12-31, 2021-01-01) is 2021 - 2020 = 1, although the dates are one
// day apart.
int64_t datediff_value(const DateTimeParts& start, const DateTimeParts& end, DatePart part) {
    // Each value as a count of the part since a fixed origin: the difference counts the
    // boundaries crossed, whatever lies between them.
    auto count = [part](const DateTimeParts& d) -> __int128 {
        const __int128 day = day_number(d);
        // The day count is 128-bit, so day * 86400 and the later scalings to nanoseconds cannot
        // overflow.
        const __int128 seconds = day * 86400 + (d.hour * 60 + d.minute) * 60 + d.second;
        switch (part) {
            case DatePart::Year: return d.year;
            case DatePart::Quarter: return d.year * 4 + (d.month - 1) / 3;
            case DatePart::Month: return d.year * 12 + d.month - 1;
            // Example: day 2 (a Saturday) gives floor_div(-1, 7) = -1 and day 3 gives 0, so one
            // week boundary lies between them.
            case DatePart::Week: return floor_div(static_cast<int64_t>(day) - 3, 7);  // Sundays: day 3 was one
            case DatePart::Hour: return day * 24 + d.hour;
            case DatePart::Minute: return (day * 24 + d.hour) * 60 + d.minute;
            case DatePart::Second: return seconds;
            case DatePart::Millisecond: return seconds * 1000 + d.nanos / 1000000;
            case DatePart::Microsecond: return seconds * 1000000 + d.nanos / 1000;
            case DatePart::Nanosecond: return seconds * 1000000000 + d.nanos;
            default: return day;  // day, dayofyear, weekday
        }
    };
    // The result must fit a 32-bit int, otherwise error 535 is raised. With nanoseconds that limit
    // is passed once two values are more than about 2.147 seconds apart.
    const __int128 diff = count(end) - count(start);
    if (diff > INT32_MAX || diff < INT32_MIN)
        throw TsqlError(535, "22003",
                        "The datediff function resulted in an overflow. The number of dateparts separating two "
                        "date/time instances is too large. Try to use datediff with a less precise datepart.");
    return static_cast<int64_t>(diff);
}

// Returns the shifted value formatted for `type`.
std::string dateadd_value(const DateTimeParts& d, DatePart part, int64_t amount, const TsqlType& type) {
    DateTimeParts out = d;
    auto overflow = [&] {
        return TsqlError(517, "22008", "Adding a value to a '" + type.name + "' column caused an overflow.");
    };
    // Year and quarter become months, added to year * 12 + month - 1. Example: 2024-01-31 plus 1
    // month is total 2024 * 12 + 1, so year 2024, month 2, and the day is min(31, 29) = 29.
    if (part == DatePart::Year || part == DatePart::Quarter || part == DatePart::Month) {
        const __int128 months = static_cast<__int128>(amount) * (part == DatePart::Year ? 12 : part == DatePart::Quarter ? 3 : 1);
        const __int128 total = static_cast<__int128>(d.year) * 12 + d.month - 1 + months;
        // A total below 12 means a year before 1, and 120,000 or more means a year after 9999.
        if (total < 12 || total >= 10000 * 12) throw overflow();
        out.year = static_cast<int>(total / 12);
        out.month = static_cast<int>(total % 12) + 1;
        // The 31st of a month of 30 days is its 30th.
        out.day = std::min(d.day, days_in_month(out.year, out.month));
    } else {
        // The default unit of one day serves day, dayofyear and weekday.
        __int128 unit = kNanosPerDay;
        switch (part) {
            case DatePart::Week: unit *= 7; break;
            case DatePart::Hour: unit = 3600LL * 1000000000LL; break;
            case DatePart::Minute: unit = 60LL * 1000000000LL; break;
            case DatePart::Second: unit = 1000000000LL; break;
            case DatePart::Millisecond: unit = 1000000LL; break;
            case DatePart::Microsecond: unit = 1000LL; break;
            case DatePart::Nanosecond: unit = 1; break;
            default: break;  // day, dayofyear, weekday
        }
        // The whole value becomes nanoseconds since day 0, computed in 128 bits.
        const __int128 total = static_cast<__int128>(day_number(d)) * kNanosPerDay + nanos_of_day(d) + amount * unit;
        __int128 day = total / kNanosPerDay, nanos = total % kNanosPerDay;
        // C++ % keeps the dividend's sign, so a negative total leaves a negative remainder;
        // borrowing a day brings nanos into 0 to kNanosPerDay - 1. Example: a total of -1 becomes
        // day -1 and nanos 86,399,999,999,999.
        if (nanos < 0) {
            nanos += kNanosPerDay;
            --day;
        }
        // A time of day goes round the clock; a date must stay within the years 1 to 9999.
        if (type.name != "time") {
            if (day < days_from_civil(1, 1, 1) || day > days_from_civil(9999, 12, 31)) throw overflow();
            civil_from_days(static_cast<int64_t>(day), out.year, out.month, out.day);
        }
        const int64_t n = static_cast<int64_t>(nanos);
        // Splits nanoseconds of the day into hours, minutes, seconds and the remaining
        // nanoseconds.
        out.hour = static_cast<int>(n / 3600000000000LL);
        out.minute = static_cast<int>(n / 60000000000LL % 60);
        out.second = static_cast<int>(n / 1000000000LL % 60);
        out.nanos = n % 1000000000LL;
    }
    // The lowest year is 1753 for datetime, 1900 for smalldatetime and 1 otherwise. smalldatetime
    // also ends after 2079-06-06. time has no range check, since it wraps round the clock.
    const int lowest = type.name == "datetime" ? 1753 : type.name == "smalldatetime" ? 1900 : 1;
    const bool beyond_smalldatetime = type.name == "smalldatetime" &&
                                      (out.year > 2079 || (out.year == 2079 && (out.month > 6 || (out.month == 6 && out.day > 6))));
    if (type.name != "time" && (out.year < lowest || beyond_smalldatetime)) throw overflow();
    return format_datetime(out, type);
}

// Whole days since 1900-01-01 plus the elapsed fraction of the day. Example: 1900-01-02 12:00
// gives 1.5, and a date before 1900 gives a negative number.
double days_since_1900(const DateTimeParts& d) {
    return static_cast<double>(day_number(d) - days_from_civil(1900, 1, 1)) +
           static_cast<double>(nanos_of_day(d)) / static_cast<double>(kNanosPerDay);
}

}  // namespace sqlserver_standin
