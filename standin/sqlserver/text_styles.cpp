/*
 * Turns date and time, float, real and money values into the texts CONVERT writes for them under a
 * style number. styled_text picks a path by type. Dates and times look their style up in
 * kDateStyles, and formatted fills in the date and time patterns. Money rounds its decimal text
 * and can group digits with commas. Any other value is read as a float and printed by float_text
 * with an exponent of at least three digits. A style the type does not know throws 281; a known
 * style that is not written here throws not_run_here.
 */
#include "text_styles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tsql_error.h"

namespace sqlserver_standin {

namespace {

// Error 281, raised for a style number that no branch recognises for the source type.
TsqlError invalid_style(int64_t style, const TsqlType& from) {
    return TsqlError(281, "42000", std::to_string(style) + " is not a valid style number when converting from " +
                                       from.name + " to a character string.");
}

// Raised for styles SQL Server accepts but this code does not produce, so callers can tell them
// apart from invalid ones.
TsqlError style_not_run(int64_t style, const TsqlType& from) {
    return not_run_here("style " + std::to_string(style) + " of a " + from.name + " is not written here.");
}

// A date and time style: the date's part and the time's, and what stands between them. In the
// formats "Mon" is the month's English abbreviation, "_d" the day and "_h" the hour of a
// 12-hour clock padded with a blank, "dd", "mm", "yy", "yyyy", "hh" (24 hours), "mi" and "ss"
// numbers of two or four digits, ".f" and ":f" the fraction of a second (as many digits as
// the type keeps), "AM" the half of the day.
struct DateStyle {
    int style;
    const char* date;
    const char* between;
    const char* time;
};

// An entry with an empty date pattern writes only a time, and one with an empty time pattern
// writes only a date. date_text keeps the last entry that matches, and each style number appears
// once.
const DateStyle kDateStyles[] = {
    {0, "Mon _d yyyy", " ", "_h:miAM"},        {100, "Mon _d yyyy", " ", "_h:miAM"},
    {1, "mm/dd/yy", "", ""},                   {101, "mm/dd/yyyy", "", ""},
    {2, "yy.mm.dd", "", ""},                   {102, "yyyy.mm.dd", "", ""},
    {3, "dd/mm/yy", "", ""},                   {103, "dd/mm/yyyy", "", ""},
    {4, "dd.mm.yy", "", ""},                   {104, "dd.mm.yyyy", "", ""},
    {5, "dd-mm-yy", "", ""},                   {105, "dd-mm-yyyy", "", ""},
    {6, "dd Mon yy", "", ""},                  {106, "dd Mon yyyy", "", ""},
    {7, "Mon dd, yy", "", ""},                 {107, "Mon dd, yyyy", "", ""},
    {8, "", "", "hh:mi:ss"},                   {108, "", "", "hh:mi:ss"},
    {24, "", "", "hh:mi:ss"},
    {9, "Mon _d yyyy", " ", "_h:mi:ss:fAM"},   {109, "Mon _d yyyy", " ", "_h:mi:ss:fAM"},
    {10, "mm-dd-yy", "", ""},                  {110, "mm-dd-yyyy", "", ""},
    {11, "yy/mm/dd", "", ""},                  {111, "yyyy/mm/dd", "", ""},
    {12, "yymmdd", "", ""},                    {112, "yyyymmdd", "", ""},
    {13, "dd Mon yyyy", " ", "hh:mi:ss:f"},    {113, "dd Mon yyyy", " ", "hh:mi:ss:f"},
    {14, "", "", "hh:mi:ss:f"},                {114, "", "", "hh:mi:ss:f"},
    {20, "yyyy-mm-dd", " ", "hh:mi:ss"},       {120, "yyyy-mm-dd", " ", "hh:mi:ss"},
    {21, "yyyy-mm-dd", " ", "hh:mi:ss.f"},     {25, "yyyy-mm-dd", " ", "hh:mi:ss.f"},
    {121, "yyyy-mm-dd", " ", "hh:mi:ss.f"},
    {22, "mm/dd/yy", " ", "_h:mi:ss AM"},
    {23, "yyyy-mm-dd", "", ""},
    {126, "yyyy-mm-dd", "T", "hh:mi:ss.f"},    {127, "yyyy-mm-dd", "T", "hh:mi:ss.f"},
};

// Styles SQL Server knows that write the Hijri calendar.
bool hijri_style(int64_t style) { return style == 130 || style == 131; }

// Expects n from 0 to 99; below 10 the tens place is `pad`, so two_digits(5, ' ') gives " 5".
std::string two_digits(int n, char pad = '0') {
    char out[3] = {static_cast<char>(n < 10 ? pad : '0' + n / 10), static_cast<char>('0' + n % 10), 0};
    return out;
}

// `format` filled in from `d`; `digits` of a fraction, which `drop_zero_fraction` leaves out
// when it is zero.
std::string formatted(const char* format, const DateTimeParts& d, int digits, bool drop_zero_fraction) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Maps hour 0 to 12 and hour 13 to 1.
    const int hour12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
    std::string out;
    // Tokens are tried in order, so "yyyy" is matched before "yy". Any character that starts no
    // token, such as '/', ',' or 'T', is copied as it is.
    for (const char* p = format; *p;) {
        auto token = [&](const char* t) {
            const size_t n = std::strlen(t);
            if (std::strncmp(p, t, n) != 0) return false;
            p += n;
            return true;
        };
        if (token("Mon")) out += kMonths[d.month - 1];
        else if (token("yyyy")) out += std::to_string(d.year / 1000) + std::to_string(d.year / 100 % 10) + two_digits(d.year % 100);
        else if (token("yy")) out += two_digits(d.year % 100);
        else if (token("mm")) out += two_digits(d.month);
        else if (token("dd")) out += two_digits(d.day);
        else if (token("_d")) out += two_digits(d.day, ' ');
        else if (token("hh")) out += two_digits(d.hour);
        else if (token("_h")) out += two_digits(hour12, ' ');
        else if (token("mi")) out += two_digits(d.minute);
        else if (token("ss")) out += two_digits(d.second);
        else if (token("AM")) out += d.hour < 12 ? "AM" : "PM";
        else if (token(".f") || token(":f")) {
            char fraction[16];
            // The fraction is nanoseconds padded to nine digits, and its first `digits` are kept:
            // 123456789 with 3 digits gives "123". p[-2] is the '.' or ':' of the token just
            // consumed.
            std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(d.nanos));
            // With zero digits the separator is dropped as well.
            if (digits > 0 && !(drop_zero_fraction && d.nanos == 0)) out += p[-2] + std::string(fraction, digits);
        } else {
            out += *p++;
        }
    }
    return out;
}

std::string date_text(const Value& v, const TsqlType& from, int64_t style) {
    const DateStyle* found = nullptr;
    for (const DateStyle& s : kDateStyles)
        if (s.style == style) found = &s;
    if (!found && hijri_style(style)) throw style_not_run(style, from);
    if (!found) throw invalid_style(style, from);
    DateTimeParts d;
    // The value is first written as its own type's text, then parsed into parts.
    parse_datetime(convert_value(v, from, true).s, d);
    // A date writes the style's date alone, a time its time alone.
    const bool date = from.name != "time", time = from.name != "date";
    // Throws when the style has nothing this type can write, such as a time-only style 8 applied
    // to a date.
    if ((!date || !*found->date) && (!time || !*found->time)) throw style_not_run(style, from);
    const bool old_type = from.name == "datetime" || from.name == "smalldatetime";
    // datetime and smalldatetime always write three fraction digits; the newer types write their
    // precision, at most 9.
    const int digits = old_type ? 3 : std::min(from.precision, 9);
    std::string out;
    if (date) out += formatted(found->date, d, digits, false);
    if (date && time && *found->date && *found->time) out += found->between;
    // Styles 126 and 127 of the older types leave out a zero fraction entirely.
    if (time) out += formatted(found->time, d, digits, old_type && (style == 126 || style == 127));
    return out;
}

// An exponent of three digits at least: "1.23457e+006".
std::string float_text(double x, int64_t style, const TsqlType& from) {
    const char* format = style == 0 ? "%.6g" : style == 1 ? "%.7e" : style == 2 ? "%.15e" : nullptr;
    if (!format && (style == 3 || style == 126 || style == 128 || style == 129)) throw style_not_run(style, from);
    if (!format) throw invalid_style(style, from);
    char buf[64];
    std::snprintf(buf, sizeof buf, format, x);
    std::string out = buf;
    const size_t e = out.find('e');
    // Pads the exponent to three digits: in "1.234568e+06", two digits follow "e+", so one '0' is
    // inserted after the sign.
    if (e != std::string::npos && out.size() - e - 2 < 3) out.insert(e + 2, 3 - (out.size() - e - 2), '0');
    return out;
}

std::string money_text(const Value& v, int64_t style, const TsqlType& from) {
    // Style 126 passes the converted text through unchanged.
    if (style != 0 && style != 1 && style != 2 && style != 126) throw invalid_style(style, from);
    std::string text = convert_value(v, from, true).s;
    if (style == 0 || style == 1) {
        // Two digits after the point, rounded.
        text = round_decimal_text(text, 2, false);
        text.resize(text.size() - 2);
        // A negative value that rounds to zero, such as "-0.00", loses its sign.
        if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') text.erase(0, 1);
    }
    if (style == 1) {
        // `begin` is 1 when there is a leading minus. Commas go in every three digits, counting
        // left from the point: "-1234567.89" becomes "-1,234,567.89".
        const size_t begin = text[0] == '-', point = text.find('.');
        for (size_t k = point; k > begin + 3; k -= 3) text.insert(k - 3, ",");
    }
    return text;
}

}  // namespace

bool has_text_styles(const TsqlType& t) {
    return t.is_datetime_family() || t.name == "float" || t.name == "real" || t.name == "money" ||
           t.name == "smallmoney";
}

int default_text_style(const TsqlType& t) {
    // Casts of date, time and datetime2 take 121's ISO form; every other type takes 0.
    return t.name == "date" || t.name == "time" || t.name == "datetime2" ? 121 : 0;
}

std::string styled_text(const Value& v, const TsqlType& from, int64_t style) {
    if (from.is_datetime_family()) return date_text(v, from, style);
    if (from.name == "money" || from.name == "smallmoney") return money_text(v, style, from);
    // float, real and any other type with styles are read as a float before they are formatted.
    return float_text(convert_value(v, make_type("float"), true).r, style, from);
}

}  // namespace sqlserver_standin
