/*
 * Implements the SQLite scalar functions and collations that give translated statements SQL Server
 * behaviour, and registers all of them on a connection in register_functions. Each function reads
 * its sqlite3_value arguments into Value, works on those, and writes the answer back through
 * set_result. Bodies that can throw run inside guarded, which turns a TsqlError into a function
 * error; encode_function_error tags that error text with the native number, SQLSTATE and message
 * so decode_function_error can recover them later. Every function receives the Connection as user
 * data, and through it reaches the Session, its catalog and its statement cache. Type names arrive
 * as constant text arguments and are parsed once per thread.
 */
#include "sql_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <strings.h>

#include <md5.h>
#include <sha1.h>
#include <sha2.h>

#include "date_functions.h"
#include "session.h"
#include "text_styles.h"
#include "translator.h"
#include "tsql_error.h"
#include "tsql_values.h"

namespace sqlserver_standin {

// Hands a Value to SQLite by kind. Text and blob bytes are passed with SQLITE_TRANSIENT, so SQLite
// copies them and the Value may be moved or destroyed right after the call.
void set_result(sqlite3_context* ctx, const Value& v) {
    switch (v.kind) {
        case Value::Null: sqlite3_result_null(ctx); break;
        case Value::Int: sqlite3_result_int64(ctx, v.i); break;
        case Value::Real: sqlite3_result_double(ctx, v.r); break;
        case Value::Text: sqlite3_result_text(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
        case Value::Blob: sqlite3_result_blob(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    }
}

namespace {

// Marker put in front of every encoded function error; decode_function_error looks for it to tell
// these errors apart from SQLite's own messages.
constexpr const char* kErrorTag = "\x01TSQL|";

// Copies an SQLite argument into a Value of matching kind. Text and blob keep their full byte
// length, NULs included. A zero-length blob, whose pointer SQLite may give as null, becomes an
// empty blob. Any other type becomes a null Value.
Value value_of(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return Value::integer(sqlite3_value_int64(v));
        case SQLITE_FLOAT: return Value::real(sqlite3_value_double(v));
        case SQLITE_TEXT:
            return Value::text(std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v)));
        case SQLITE_BLOB: {
            const void* p = sqlite3_value_blob(v);
            int n = sqlite3_value_bytes(v);
            return Value::blob(p ? std::string(static_cast<const char*>(p), n) : std::string());
        }
        default: return Value::null();
    }
}

// Only the first diagnostic record of the error is reported; any further records are dropped.
void result_error(sqlite3_context* ctx, const TsqlError& e) {
    const DiagRecord& r = e.records.front();
    sqlite3_result_error(ctx, encode_function_error(r.native, r.sqlstate, r.message).c_str(), -1);
}

// The user data is the Connection that register_functions passes to every
// sqlite3_create_function_v2 call.
Session* session_of(sqlite3_context* ctx) { return static_cast<Connection*>(sqlite3_user_data(ctx))->session; }

// Builds the string from a C string, so it stops at the first NUL byte. A NULL argument gives an
// empty string.
std::string arg_text(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Keeps the whole byte length, NULs included, without copying. The view is only good while SQLite
// leaves the argument's text unchanged, so use it within the same call.
std::string_view arg_view(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)))
             : std::string_view();
}

// The type named by argument i (a type text the translator wrote): parsed once per text and
// thread, not once per value, and looked up without a copy of the text.
const TsqlType& constant_arg_type(sqlite3_value** argv, int i) {
    // The transparent hash, together with std::equal_to<>, lets find take a string_view, so a
    // lookup of a type text already seen costs no allocation.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    // A failed parse is cached as nullopt as well, so a bad type text raises 243 every time
    // without being parsed again.
    thread_local std::unordered_map<std::string, std::optional<TsqlType>, Hash, std::equal_to<>> parsed;
    std::string_view text = arg_view(argv[i]);
    auto it = parsed.find(text);
    // A miss stores the parse result under its own copy of the text, because the view points into
    // SQLite memory that does not outlive the call.
    if (it == parsed.end()) it = parsed.emplace(std::string(text), type_from_text(std::string(text))).first;
    if (!it->second) throw TsqlError(243, "42000", "Type " + std::string(text) + " is not a defined system type.", 16);
    return *it->second;
}

// Wraps a function body so that TsqlError becomes an SQLite function error.
template <typename F>
void guarded(sqlite3_context* ctx, F&& body) {
    // Catches TsqlError before std::exception so the SQL Server number and state survive. Other
    // standard exceptions report only their what() text.
    try {
        body();
    } catch (const TsqlError& e) {
        result_error(ctx, e);
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

// Numbers become their text form, with integers in decimal and reals through format_real. Any
// other kind yields its stored bytes unchanged.
std::string as_text(const Value& v) {
    if (v.kind == Value::Int) return std::to_string(v.i);
    if (v.kind == Value::Real) return format_real(v.r);
    return v.s;
}

// tsql_store(value, 'type', name): converts the value to the column type without the strict flag,
// returns it, and records it in the session under the given name.
void fn_store(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        Value v = convert_value(value_of(argv[0]), constant_arg_type(argv, 1), false);
        // The result is set before v is moved into the session. set_result has already copied the
        // bytes, so moving v afterwards is harmless.
        set_result(ctx, v);
        session_of(ctx)->record_written(arg_view(argv[2]), std::move(v));
    });
}

// tsql_cast(value, 'type' [, source]): the source says what the value was (CastSource).
void fn_cast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    guarded(ctx, [&] {
        // The source is the first byte of the third argument, or 0 when the call has only two
        // arguments.
        CastSource source = argc > 2 ? arg_view(argv[2]).front() : 0;
        set_result(ctx, convert_value(value_of(argv[0]), constant_arg_type(argv, 1), true, source));
    });
}

// tsql_text(value, 'type', style): the text CONVERT makes of a value of the type in the style.
void fn_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        const Value v = value_of(argv[0]), style = value_of(argv[2]);
        if (v.is_null() || style.is_null()) return sqlite3_result_null(ctx);
        // The style goes through the strict int conversion, so a style text that is not a number
        // fails the call rather than picking a default.
        const int64_t number = convert_value(style, make_type("int"), true).i;
        set_result(ctx, Value::text(styled_text(v, constant_arg_type(argv, 1), number)));
    });
}

// The number of rows a TOP keeps, checked when the statement runs.
void fn_top(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        Value v = value_of(argv[0]);
        // TOP NULL and a negative count raise the same error. A count in text or real form is
        // first converted to bigint.
        if (v.is_null()) throw invalid_top();
        Value rows = convert_value(v, make_type("bigint"), true);
        if (rows.i < 0) throw invalid_top();
        sqlite3_result_int64(ctx, rows.i);
    });
}

// CHAR(n): the character of code n in the code page of varchar, NULL outside 0 to 255.
void fn_char(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        // The non-strict conversion yields NULL for a code it cannot read, and that NULL falls
        // into the NULL result below.
        Value code = convert_value(value_of(argv[0]), make_type("int"), false);
        if (code.is_null() || code.i < 0 || code.i > 255) return sqlite3_result_null(ctx);
        // Exactly one byte is decoded, so a code from 128 to 255 can become a multi-byte UTF-8
        // character.
        set_result(ctx, Value::text(decode_text(std::string(1, static_cast<char>(code.i)), false)));
    });
}

// REPLICATE(text, n, limit): the text n times, cut at `limit` characters (UTF-16 units for an
// nvarchar) unless the limit is -1 (a max type); NULL for a negative n.
void fn_replicate(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        Value text = value_of(argv[0]), count = convert_value(value_of(argv[1]), make_type("bigint"), false);
        if (text.is_null() || count.is_null() || count.i < 0) return sqlite3_result_null(ctx);
        const std::string piece = as_text(text);
        // The limit and the Unicode flag are taken as integers straight from the last two
        // arguments, which the translator supplies.
        const int64_t limit = sqlite3_value_int64(argv[2]);
        const bool utf16 = sqlite3_value_int64(argv[3]) != 0;
        // Passing -1 to sqlite3_limit only reads SQLite's maximum string length; it changes
        // nothing.
        const size_t max_bytes = static_cast<size_t>(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
        // An empty piece or a zero count gives an empty text. This also keeps the division on the
        // next line from dividing by zero.
        if (piece.empty() || count.i == 0) return set_result(ctx, Value::text(""));
        // Only an uncut result can grow without bound. For example, a 10-byte piece with a
        // 1,000,000,000-byte length limit allows at most 100,000,000 copies, and asking for more
        // fails as too big before any memory is used.
        if (limit < 0 && static_cast<uint64_t>(count.i) > max_bytes / piece.size()) return sqlite3_result_error_toobig(ctx);
        std::string out;
        TsqlType cut = make_type(utf16 ? "nvarchar" : "varchar", static_cast<int>(limit));
        for (int64_t i = 0; i < count.i; ++i) {
            out += piece;
            // A character is at most 4 UTF-8 bytes and at least one UTF-16 unit. Once the bytes
            // exceed limit*4, the text already holds more than `limit` characters or units, and
            // the cut below drops the rest. For example, "ab" three times with limit 4 builds
            // "ababab", which is cut to "abab".
            if (limit >= 0 && out.size() > static_cast<size_t>(limit) * 4) break;
        }
        // A max type keeps the whole text. A sized one is cut by the strict conversion to
        // varchar(limit) or nvarchar(limit).
        set_result(ctx, limit < 0 ? Value::text(std::move(out)) : convert_value(Value::text(out), cut, true));
    });
}

// tsql_concat(a, b): NULL on either side gives NULL. Two blobs stay binary; any other pair is
// joined as text, with numbers written through as_text.
void fn_concat(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Value a = value_of(argv[0]), b = value_of(argv[1]);
    if (a.is_null() || b.is_null()) return sqlite3_result_null(ctx);
    if (a.kind == Value::Blob && b.kind == Value::Blob) return set_result(ctx, Value::blob(a.s + b.s));
    set_result(ctx, Value::text(as_text(a) + as_text(b)));
}

// tsql_add(a, b): the + operator. Two texts or two blobs are concatenated. Otherwise both sides
// are made numbers and added as bigint when both are integers, else as float.
void fn_add(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        Value a = value_of(argv[0]), b = value_of(argv[1]);
        if (a.is_null() || b.is_null()) return sqlite3_result_null(ctx);
        if ((a.kind == Value::Text && b.kind == Value::Text) || (a.kind == Value::Blob && b.kind == Value::Blob))
            return set_result(ctx, a.kind == Value::Blob ? Value::blob(a.s + b.s) : Value::text(a.s + b.s));
        // A text holding '.', 'e' or 'E' is read as float, and any other text as bigint. For
        // example, '12' + 3 gives the bigint 15, and '1.5' + 1 gives the float 2.5.
        auto number = [](const Value& v) {
            if (v.kind != Value::Text && v.kind != Value::Blob) return v;
            if (v.s.find_first_of(".eE") == std::string::npos)
                return convert_value(v, make_type("bigint"), true);
            return convert_value(v, make_type("float"), true);
        };
        a = number(a);
        b = number(b);
        if (a.kind == Value::Int && b.kind == Value::Int) {
            long long r;
            // A bigint sum that does not fit in 64 bits fails with 8115 instead of wrapping.
            if (__builtin_add_overflow(a.i, b.i, &r))
                throw TsqlError(8115, "22003", "Arithmetic overflow error converting expression to data type bigint.");
            return set_result(ctx, Value::integer(r));
        }
        // As soon as either side is a float, the integer side is widened to double.
        double x = a.kind == Value::Int ? static_cast<double>(a.i) : a.r;
        double y = b.kind == Value::Int ? static_cast<double>(b.i) : b.r;
        set_result(ctx, Value::real(x + y));
    });
}

// tsql_len(value): a blob counts bytes. For a text or number, trailing blanks are dropped first
// and then characters are counted. For example, "héllo  " gives 5, and the integer 123 gives 3.
void fn_len(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Value v = value_of(argv[0]);
    if (v.is_null()) return sqlite3_result_null(ctx);
    std::string s = as_text(v);
    if (v.kind == Value::Blob) return sqlite3_result_int64(ctx, static_cast<long long>(s.size()));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    long long n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    sqlite3_result_int64(ctx, n);
}

// The divisor of / and %: SQL Server fails a division by zero (8134) where SQLite gives NULL.
void fn_divisor(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // Any value that reads as 0.0 under SQLite's numeric conversion raises 8134, and that includes
    // integer 0 and a real 0.0. NULL passes through, so x / NULL stays NULL.
    if (sqlite3_value_type(argv[0]) != SQLITE_NULL && sqlite3_value_double(argv[0]) == 0.0)
        return result_error(ctx, TsqlError(8134, "22012", "Divide by zero error encountered."));
    // A nonzero divisor is returned as the very same value, type included, so the division itself
    // is unchanged.
    sqlite3_result_value(ctx, argv[0]);
}

// tsql_ltrim and tsql_rtrim: only the space character is removed, never tabs or newlines. A number
// is trimmed as its text, and the result is always text.
void fn_trim(sqlite3_context* ctx, sqlite3_value* arg, bool left) {
    Value v = value_of(arg);
    if (v.is_null()) return sqlite3_result_null(ctx);
    std::string s = as_text(v);
    // When the text is all blanks, find_first_not_of gives npos, so the whole text is erased and
    // the result is empty.
    if (left) s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
    else
        while (!s.empty() && s.back() == ' ') s.pop_back();
    set_result(ctx, Value::text(s));
}

// The digits argument is the count of fraction digits: 3 for GETDATE and GETUTCDATE, 7 for the
// SYSDATETIME pair.
void fn_now(sqlite3_context* ctx, bool utc, int digits) { set_result(ctx, Value::text(current_datetime_text(utc, digits))); }

// tsql_dateadd('part', n, date [, 'type']): the type of the result where the translation knows
// it, else the one the stored text shows (a date, a datetime, or a datetime2 of its digits).
void fn_dateadd(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    guarded(ctx, [&] {
        Value n = value_of(argv[1]), d = value_of(argv[2]);
        if (n.is_null() || d.is_null()) return sqlite3_result_null(ctx);
        TsqlType type = argc > 3 ? constant_arg_type(argv, 3) : TsqlType{};
        // With no type argument, the type is read from the date text itself. No time part gives
        // date; more than 3 fraction digits give datetime2 with that many digits, so a text ending
        // in ".1234567" gives datetime2(7); anything else gives datetime.
        if (!type.valid()) {
            const std::string text = as_text(d);
            DateTimeParts written;
            if (!parse_datetime(text, written))
                throw TsqlError(241, "22007", "Conversion failed when converting date and/or time from character string.");
            const size_t dot = text.find('.');
            const int digits = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
            type = !written.has_time ? make_type("date") : digits > 3 ? make_type("datetime2", digits) : make_type("datetime");
        }
        // The amount goes through the strict int conversion, so a fraction or an out-of-range
        // number follows CAST's rules before the date moves.
        const int64_t amount = convert_value(n, make_type("int"), true).i;
        const DateTimeParts date = *date_argument(d);
        set_result(ctx, Value::text(dateadd_value(date, date_part(arg_text(argv[0]), "dateadd"), amount, type)));
    });
}

// tsql_days(date): a datetime as the days since 1900-01-01 that + and - count with (a text read
// as a datetime, a number as it is).
void fn_days(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        const Value v = value_of(argv[0]);
        // A number is already a day count and passes through unchanged, keeping its integer or
        // real kind.
        if (v.is_null() || v.kind == Value::Int || v.kind == Value::Real) return set_result(ctx, v);
        DateTimeParts d;
        // A text is first converted to datetime and then broken into parts, so any format the cast
        // accepts works here, and the day count carries the time as a fraction.
        parse_datetime(convert_value(v, make_type("datetime"), true).s, d);
        sqlite3_result_double(ctx, days_since_1900(d));
    });
}

// tsql_datepart('part', date): YEAR, MONTH, DAY and DATEPART.
void fn_datepart(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        // date_argument gives nothing for a NULL date, and that becomes a NULL result.
        const auto date = date_argument(value_of(argv[1]));
        if (!date) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, datepart_value(*date, date_part(arg_text(argv[0]), "datepart")));
    });
}

// tsql_datediff('part', start, end).
void fn_datediff(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        // DATEDIFF is NULL when either end is NULL.
        const auto start = date_argument(value_of(argv[1])), end = date_argument(value_of(argv[2]));
        if (!start || !end) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, datediff_value(*start, *end, date_part(arg_text(argv[0]), "datediff")));
    });
}

// The UTF-8 offsets at which each character of `s` begins, and its end; a character beyond the
// Basic Multilingual Plane is two UTF-16 units of an nvarchar, counted as two.
std::vector<size_t> character_starts(std::string_view s, bool utf16) {
    // For example, "aé" gives {0, 1, 3}. An "a" followed by a 4-byte character, with utf16 set,
    // gives {0, 1, 1, 5}: the second 1 is the low surrogate of the pair, so the character counts
    // as two.
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Continuation bytes never begin a character.
        if ((c & 0xC0) == 0x80) continue;
        starts.push_back(i);
        if (utf16 && c >= 0xF0) starts.push_back(i);
    }
    // The closing entry is the text's length, so starts[k] through starts[k+1] spans character k,
    // and starts.size() - 1 is the character count.
    starts.push_back(s.size());
    return starts;
}

// tsql_left(text, n, unicode) and tsql_right: the first or last n characters.
void fn_left_right(sqlite3_context* ctx, sqlite3_value** argv, bool left) {
    guarded(ctx, [&] {
        // Both conversions are strict, so a count that cannot be a bigint fails the call instead
        // of yielding NULL.
        const Value text = value_of(argv[0]), count = convert_value(value_of(argv[1]), make_type("bigint"), true);
        if (text.is_null() || count.is_null()) return sqlite3_result_null(ctx);
        if (count.i < 0)
            throw TsqlError(536, "42000", std::string("Invalid length parameter passed to the ") +
                                              (left ? "left" : "right") + " function.");
        if (text.kind == Value::Blob) {
            // A binary value is cut in bytes, and asking for more bytes than it has returns all of
            // it.
            const size_t n = std::min<uint64_t>(static_cast<uint64_t>(count.i), text.s.size());
            return set_result(ctx, Value::blob(left ? text.s.substr(0, n) : text.s.substr(text.s.size() - n)));
        }
        const std::string s = as_text(text);
        const std::vector<size_t> starts = character_starts(s, sqlite3_value_int64(argv[2]) != 0);
        const size_t characters = starts.size() - 1;
        // A count above the length is clamped, so LEFT('ab', 10) gives 'ab'.
        const size_t n = std::min<uint64_t>(static_cast<uint64_t>(count.i), characters);
        // When n ends between the two units of a surrogate pair, both duplicated starts point at
        // the character's first byte. LEFT then leaves the whole character out, and RIGHT takes
        // the whole of it.
        set_result(ctx, Value::text(left ? s.substr(0, starts[n]) : s.substr(starts[characters - n])));
    });
}

// tsql_charindex(find, search, start, case_sensitive): the position of `find` in `search` from
// character `start` on (1 below 1), 0 when it is not there.
void fn_charindex(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        const Value find = value_of(argv[0]), search = value_of(argv[1]), from = value_of(argv[2]);
        if (find.is_null() || search.is_null() || from.is_null()) return sqlite3_result_null(ctx);
        // Numbers are searched as their text form.
        const std::string needle = as_text(find), haystack = as_text(search);
        const bool case_sensitive = sqlite3_value_int64(argv[3]) != 0;
        const std::vector<size_t> starts = character_starts(haystack, false);
        // A start of 0 or below counts as 1, as the function's own comment says.
        const int64_t first = std::max<int64_t>(1, convert_value(from, make_type("bigint"), true).i);
        // An empty search text gives 0 even though it would match everywhere.
        if (needle.empty()) return sqlite3_result_int64(ctx, 0);
        // Bytes are compared one at a time. Without case sensitivity only ASCII letters fold, and
        // any byte of 0x80 or above must match exactly.
        auto same = [&](char a, char b) {
            const unsigned char x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
            return case_sensitive || x >= 0x80 || y >= 0x80 ? x == y : std::tolower(x) == std::tolower(y);
        };
        // The loop starts at character first-1, clamped so that a start beyond the text gives no
        // loop and a result of 0. For example, finding 'b' in 'abcb' from 3 checks 'c' and then
        // 'b', and returns 4.
        for (size_t k = static_cast<size_t>(std::min<int64_t>(first, static_cast<int64_t>(starts.size()))) - 1;
             k + 1 < starts.size(); ++k) {
            const size_t at = starts[k];
            // The loop stops once fewer bytes remain than the needle holds, because no later start
            // could fit it.
            if (haystack.size() - at < needle.size()) break;
            if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<long>(at), same))
                return sqlite3_result_int64(ctx, static_cast<int64_t>(k) + 1);
        }
        sqlite3_result_int64(ctx, 0);
    });
}

// The characters of a UTF-8 text (a byte that begins none stands for itself).
std::u32string code_points(std::string_view s) {
    // Decodes UTF-8 without validating continuation bytes, so any text gives some sequence of code
    // points.
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the sequence length: below 0xC0 is one byte (ASCII or a stray
        // continuation byte), up to 0xDF is two, up to 0xEF is three, and anything higher is four.
        const size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text is kept one byte at a time, as code points of
        // those byte values.
        if (n == 1 || i + n > s.size()) {
            out += c;
            ++i;
            continue;
        }
        // 0x7F >> n keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
        // 4. Each continuation byte then adds its low 6 bits.
        char32_t cp = c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += n;
    }
    return out;
}

// One step of a LIKE pattern: any run of characters (%), one character (_), a set of them or
// of all others ([a-c], [^x]), or a character.
struct LikeStep {
    // Only a Char step uses c, and only a Set step uses ranges and negated. Single characters in a
    // set are stored as ranges of one.
    enum Kind { Run, One, Set, Char } kind = Char;
    char32_t c = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;
};

// A character as LIKE compares it where case does not matter (only ASCII letters have a case here).
char32_t folded(char32_t c) { return c < 0x80 ? static_cast<char32_t>(std::tolower(c)) : c; }

std::vector<LikeStep> like_steps(const std::u32string& p, std::optional<char32_t> escape, bool case_sensitive) {
    // Pattern characters are folded here, and fn_like folds the value the same way, so both sides
    // agree when case does not matter.
    auto fold = [&](char32_t c) { return case_sensitive ? c : folded(c); };
    std::vector<LikeStep> steps;
    for (size_t k = 0; k < p.size(); ++k) {
        LikeStep step;
        // A '[' counts as a set only if a ']' follows it somewhere. An unclosed '[' falls through
        // to the last branch and becomes an ordinary character.
        const size_t close = p[k] == '[' ? p.find(']', k + 1) : std::u32string::npos;
        // The escape character makes the next character an ordinary Char, even '%', '_' or '['. An
        // escape character at the very end of the pattern is read under the other rules.
        if (escape && p[k] == *escape && k + 1 < p.size()) {
            step.c = fold(p[++k]);
        } else if (p[k] == '%') {
            // Adjacent '%' signs collapse into one Run step, since two runs in a row match nothing
            // more than one.
            if (!steps.empty() && steps.back().kind == LikeStep::Run) continue;
            step.kind = LikeStep::Run;
        } else if (p[k] == '_') {
            step.kind = LikeStep::One;
        } else if (close != std::u32string::npos) {
            step.kind = LikeStep::Set;
            size_t i = k + 1;
            // '^' negates only when something follows it before the ']'. "[^]" is therefore a set
            // holding '^'.
            if (p[i] == '^' && i + 1 < close) step.negated = true, ++i;
            for (; i < close; ++i) {
                // A '-' between two characters makes a range, and a '-' at either edge is an
                // ordinary member. For example, "[a-c-]" gives the ranges a..c and -..-.
                if (i + 2 < close && p[i + 1] == '-') {
                    step.ranges.push_back({fold(p[i]), fold(p[i + 2])});
                    i += 2;
                } else
                    step.ranges.push_back({fold(p[i]), fold(p[i])});
            }
            // Skips past the set's closing ']'; the loop's ++k then moves to the next character.
            k = close;
        } else {
            step.c = fold(p[k]);
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// Whether the first `n` characters of `s` (folded as the steps are) match the steps whole: a run
// takes as few characters as it can, and more when what follows fails.
bool like_match(const std::vector<LikeStep>& steps, const std::u32string& s, size_t n) {
    auto one = [](const LikeStep& step, char32_t c) {
        if (step.kind == LikeStep::One) return true;
        if (step.kind == LikeStep::Char) return step.c == c;
        const bool in = std::any_of(step.ranges.begin(), step.ranges.end(),
                                    [&](const auto& r) { return c >= r.first && c <= r.second; });
        return in != step.negated;
    };
    // Only the most recent Run is remembered. When a later step fails, that run takes one more
    // character (resume) and matching restarts just after it. For example, "a%c" against "abcc"
    // first matches "abc", finds nothing for the last 'c', lets the run take "bc", and then
    // matches.
    size_t i = 0, j = 0, run = std::string::npos, resume = 0;
    while (i < n) {
        if (j < steps.size() && steps[j].kind != LikeStep::Run && one(steps[j], s[i])) {
            ++i;
            ++j;
        } else if (j < steps.size() && steps[j].kind == LikeStep::Run) {
            run = j++;
            resume = i;
        } else if (run != std::string::npos) {
            j = run + 1;
            i = ++resume;
        } else {
            return false;
        }
    }
    while (j < steps.size() && steps[j].kind == LikeStep::Run) ++j;
    // The match succeeds only if every step was used; steps left over that are not runs mean the
    // text was too short.
    return j == steps.size();
}

// tsql_like(value, pattern, escape, flags): LIKE as SQL Server matches. flags 1: case matters
// (the collation's); 2: neither side is Unicode, so the value's trailing blanks may go unmatched
// (the pattern's own always count).
void fn_like(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        const Value value = value_of(argv[0]), pattern = value_of(argv[1]), escape = value_of(argv[2]);
        const int flags = static_cast<int>(sqlite3_value_int64(argv[3]));
        // A NULL value or pattern makes LIKE NULL, not false.
        if (value.is_null() || pattern.is_null() || (sqlite3_value_type(argv[2]) != SQLITE_NULL && escape.is_null()))
            return sqlite3_result_null(ctx);
        std::optional<char32_t> escape_character;
        if (!escape.is_null()) {
            // The escape must be exactly one character after UTF-8 decoding, so a single
            // multi-byte character is accepted and an empty text fails with 506.
            const std::u32string e = code_points(as_text(escape));
            if (e.size() != 1)
                throw TsqlError(506, "22019", "The invalid escape character \"" + as_text(escape) +
                                                  "\" was specified in a LIKE predicate.");
            escape_character = e[0];
        }
        const bool case_sensitive = flags & 1;
        const std::vector<LikeStep> steps = like_steps(code_points(as_text(pattern)), escape_character, case_sensitive);
        std::u32string s = code_points(as_text(value));
        if (!case_sensitive) std::transform(s.begin(), s.end(), s.begin(), folded);
        // Without flag 2 the whole value, trailing blanks included, has to match.
        if (!(flags & 2)) return sqlite3_result_int(ctx, like_match(steps, s, s.size()));
        // Some prefix that leaves only blanks must match; a longer one than the blankless text and
        // a character for each step of the pattern never needs to be tried (a run would take the
        // extra blanks).
        size_t blankless = s.size();
        while (blankless > 0 && s[blankless - 1] == ' ') --blankless;
        // The count of steps that each take one character bounds how many trailing blanks a match
        // could use.
        const size_t characters = static_cast<size_t>(std::count_if(
            steps.begin(), steps.end(), [](const LikeStep& step) { return step.kind != LikeStep::Run; }));
        // For example, the value "ab  " against "ab" matches at n = 2. Against "ab " (with a
        // blank), n = 2 fails and n = 3 matches.
        for (size_t n = blankless; n <= std::min(s.size(), blankless + characters); ++n)
            if (like_match(steps, s, n)) return sqlite3_result_int(ctx, 1);
        sqlite3_result_int(ctx, 0);
    });
}

// A number and the type it is of: the translation's where it knows it, else the value's own.
TsqlType numeric_type(const Value& v, sqlite3_value** argv, int type_arg) {
    // An empty type argument means the translation did not know the type. A type it wrote is used
    // as is.
    const std::string_view written = arg_view(argv[type_arg]);
    if (!written.empty()) return constant_arg_type(argv, type_arg);
    // Without a written type, an integer is bigint, and a text is decimal(38, s) where s is its
    // digits after the point, so "12.345" gives decimal(38, 3). Anything else is float.
    if (v.kind == Value::Int) return make_type("bigint");
    if (v.kind == Value::Text) {
        const size_t dot = v.s.find('.');
        const int scale = dot == std::string::npos ? 0 : static_cast<int>(v.s.size() - dot - 1);
        return make_type("decimal", 38, scale);
    }
    return make_type("float");
}

// tsql_round(n, length, function, 'type'): ROUND, in the type of n (decimals digit for digit);
// a nonzero function truncates.
void fn_round(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        const Value v = value_of(argv[0]), length = value_of(argv[1]);
        if (v.is_null() || length.is_null()) return sqlite3_result_null(ctx);
        const TsqlType type = numeric_type(v, argv, 3);
        // The length and the function flag are both strict int conversions.
        const int64_t keep = convert_value(length, make_type("int"), true).i;
        const bool truncate = convert_value(value_of(argv[2]), make_type("int"), true).i != 0;
        if (type.name == "float" || type.name == "real") {
            const double x = convert_value(v, make_type("float"), true).r;
            // For a length beyond ±300, a positive one keeps x, because no double has digits that
            // far down, and a negative one rounds everything to 0.
            if (keep > 300 || keep < -300) return set_result(ctx, Value::real(keep > 0 ? x : 0.0));
            const double scale = std::pow(10.0, static_cast<double>(keep));
            // std::round sends halves away from zero, so ROUND(1.25, 1) gives 12.5 → 13 → 1.3. A
            // negative length works the same way: ROUND(1234.5, -2) gives 12.345 → 12 → 1200.
            const double shifted = truncate ? std::trunc(x * scale) : std::round(x * scale);
            // When x*scale overflows to infinity, the unrounded x is returned.
            return set_result(ctx, Value::real(std::isfinite(shifted / scale) ? shifted / scale : x));
        }
        // Integers round as decimals of no fraction; the result must fit the type (8115).
        const TsqlType exact = type.is_exact_numeric() ? type : make_type("decimal", 38, 0);
        // Decimals are rounded on their digit text, so no binary rounding error enters.
        const std::string rounded = round_decimal_text(convert_value(v, exact, true).s, keep, truncate);
        // An integer is narrowed as the number it is, not as a text of one.
        const Value value = type.is_integer() ? convert_value(Value::text(rounded), make_type("bigint"), true)
                                              : Value::text(rounded);
        set_result(ctx, convert_value(value, type, true));
    });
}

// tsql_floor(n, 'type') and tsql_ceiling: the nearest whole number below or above, in `type`.
void fn_floor_ceiling(sqlite3_context* ctx, sqlite3_value** argv, bool ceiling) {
    guarded(ctx, [&] {
        const Value v = value_of(argv[0]);
        if (v.is_null()) return sqlite3_result_null(ctx);
        const TsqlType type = numeric_type(v, argv, 1);
        // An integer value, or an integer target type, cannot have a fraction, so a conversion to
        // the type is all that is needed.
        if (v.kind == Value::Int || type.is_integer()) return set_result(ctx, convert_value(v, type, true));
        // Reals, and anything that is not text, go through double floor or ceil and are then
        // converted to the type.
        if (v.kind != Value::Text) {
            const double x = convert_value(v, make_type("float"), true).r;
            return set_result(ctx, convert_value(Value::real(ceiling ? std::ceil(x) : std::floor(x)), type, true));
        }
        // A decimal text, digit for digit: cut toward zero, then one further where a fraction
        // was dropped on the side the function moves to.
        const size_t dot = v.s.find('.');
        // The fraction digits are capped at 38, the largest decimal scale.
        const int scale = dot == std::string::npos ? 0 : static_cast<int>(std::min<size_t>(v.s.size() - dot - 1, 38));
        const std::string text = convert_value(v, make_type("decimal", 38, scale), true).s;
        std::string whole = round_decimal_text(text, 0, true);
        // Truncation already gives FLOOR of a positive value and CEILING of a negative one. Only
        // CEILING of a positive value or FLOOR of a negative one, when a fraction was dropped,
        // moves one unit further from zero.
        if (whole != text && ceiling == (text[0] != '-')) {
            // The carry begins at the last digit before any decimal point. Nines roll over to 0
            // and move the carry left: 9.5 under CEILING becomes 10, and -9.5 under FLOOR becomes
            // -10, with the '1' inserted after the sign.
            int64_t k = static_cast<int64_t>(std::min(whole.find('.'), whole.size())) - 1;
            while (k >= 0 && whole[static_cast<size_t>(k)] == '9') whole[static_cast<size_t>(k--)] = '0';
            if (k < 0 || whole[static_cast<size_t>(k)] == '-') whole.insert(static_cast<size_t>(k + 1), "1");
            else ++whole[static_cast<size_t>(k)];
        }
        set_result(ctx, convert_value(Value::text(whole), type, true));
    });
}

// CONCAT: its arguments are texts by now; NULL counts as an empty text.
void fn_concat_values(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // Arguments may be of any number. Null ones add nothing, and a number adds its text form.
    std::string out;
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) != SQLITE_NULL) out += as_text(value_of(argv[i]));
    set_result(ctx, Value::text(std::move(out)));
}

// The rows of TOP (percent) PERCENT out of `rows`: a part rounded up.
void fn_top_percent(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        const Value percent = value_of(argv[0]);
        if (percent.is_null()) throw invalid_top();
        const double p = convert_value(percent, make_type("float"), true).r;
        // The negated range test also rejects NaN, since every comparison with NaN is false.
        if (!(p >= 0 && p <= 100)) throw TsqlError(1031, "42000", "Percent values must be between 0 and 100.", 15);
        // The part is rounded up, so 10 percent of 7 rows gives 0.7, which becomes 1 row, and 0
        // percent gives 0.
        sqlite3_result_int64(ctx, static_cast<int64_t>(std::ceil(static_cast<double>(sqlite3_value_int64(argv[1])) * p / 100)));
    });
}

// The rows OFFSET skips and FETCH keeps, checked when the statement runs.
void fn_offset_fetch(sqlite3_context* ctx, sqlite3_value** argv, bool fetch) {
    guarded(ctx, [&] {
        const Value v = value_of(argv[0]);
        const Value rows = v.is_null() ? v : convert_value(v, make_type("bigint"), true);
        // OFFSET accepts 0 and up, and FETCH needs at least 1. A NULL count fails with the same
        // error as an out-of-range one.
        if (rows.is_null() || rows.i < (fetch ? 1 : 0)) throw fetch ? no_rows_to_fetch() : negative_offset();
        sqlite3_result_int64(ctx, rows.i);
    });
}

void fn_newid(sqlite3_context* ctx, int, sqlite3_value**) {
    unsigned char b[16];
    // All 16 bytes come from SQLite's own random source.
    sqlite3_randomness(16, b);
    // Forces the high nibble of byte 7 to 4 and the top two bits of byte 8 to binary 10, the
    // version and variant marks of a random GUID, before guid_from_bytes writes the text.
    b[7] = static_cast<unsigned char>((b[7] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    set_result(ctx, Value::text(guid_from_bytes(b)));
}

// The bytes of a value; a text typed by the translation ('n' national, 'v' not) counts as
// SQL Server holds it, NUL characters included.
void fn_datalength(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Value v = value_of(argv[0]);
    if (v.is_null()) return sqlite3_result_null(ctx);
    // Integers and reals are both reported as 8 bytes, whatever the column's declared size.
    if (v.kind == Value::Int) return sqlite3_result_int64(ctx, 8);
    if (v.kind == Value::Real) return sqlite3_result_int64(ctx, 8);
    // A typed text is encoded as SQL Server would store it, national unless the code is "v", and
    // that encoding is measured. Untyped text and blobs count their raw bytes.
    if (argc == 2 && v.kind == Value::Text)
        return sqlite3_result_int64(ctx, static_cast<long long>(encode_text(v.s, arg_text(argv[1]) != "v").size()));
    sqlite3_result_int64(ctx, static_cast<long long>(v.s.size()));
}

void fn_hashbytes(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Value v = value_of(argv[1]);
    if (v.is_null()) return sqlite3_result_null(ctx);
    std::string alg = arg_text(argv[0]);
    // Text is encoded as fn_datalength measures it, so the hash covers the bytes SQL Server would
    // hash. Numbers are hashed as their text form.
    std::string data = v.kind == Value::Text ? encode_text(v.s, arg_text(argv[2]) != "v") : as_text(v);
    auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // Algorithm names match without regard to case. A name none of the three branches knows gives
    // NULL.
    if (strcasecmp(alg.c_str(), "MD5") == 0) {
        MD5_CTX c;
        uint8_t out[MD5_DIGEST_LENGTH];
        MD5Init(&c);
        MD5Update(&c, p, data.size());
        MD5Final(out, &c);
        return set_result(ctx, Value::blob(std::string(reinterpret_cast<char*>(out), sizeof out)));
    }
    if (strcasecmp(alg.c_str(), "SHA1") == 0) {
        SHA1_CTX c;
        uint8_t out[SHA1_DIGEST_LENGTH];
        SHA1Init(&c);
        SHA1Update(&c, p, data.size());
        SHA1Final(out, &c);
        return set_result(ctx, Value::blob(std::string(reinterpret_cast<char*>(out), sizeof out)));
    }
    if (strcasecmp(alg.c_str(), "SHA2_256") == 0) {
        SHA2_CTX c;
        uint8_t out[SHA256_DIGEST_LENGTH];
        SHA256Init(&c);
        SHA256Update(&c, p, data.size());
        SHA256Final(out, &c);
        return set_result(ctx, Value::blob(std::string(reinterpret_cast<char*>(out), sizeof out)));
    }
    sqlite3_result_null(ctx);
}

void fn_object_id(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    guarded(ctx, [&] {
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        // With no type argument, an empty type text goes to the catalog lookup.
        std::string type = argc > 1 ? arg_text(argv[1]) : "";
        auto id = session_of(ctx)->catalog().object_id(arg_text(argv[0]), type);
        if (id) sqlite3_result_int64(ctx, *id);
        else sqlite3_result_null(ctx);
    });
}

void fn_object_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        // The id is narrowed to int before the lookup.
        auto n = session_of(ctx)->catalog().object_name(static_cast<int>(sqlite3_value_int64(argv[0])));
        if (n) set_result(ctx, Value::text(*n));
        else sqlite3_result_null(ctx);
    });
}

void fn_object_schema_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        Catalog& c = session_of(ctx)->catalog();
        auto sid = c.object_schema_id(static_cast<int>(sqlite3_value_int64(argv[0])));
        // The schema name is looked up only when the object was found; an unknown object or schema
        // gives NULL.
        auto n = sid ? c.schema_name(*sid) : std::nullopt;
        if (n) set_result(ctx, Value::text(*n));
        else sqlite3_result_null(ctx);
    });
}

void fn_schema_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        auto n = session_of(ctx)->catalog().schema_name(static_cast<int>(sqlite3_value_int64(argv[0])));
        if (n) set_result(ctx, Value::text(*n));
        else sqlite3_result_null(ctx);
    });
}

void fn_quotename(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string s = arg_text(argv[0]);
    std::string q = argc > 1 ? arg_text(argv[1]) : "[";
    char open = q.empty() ? '[' : q[0];
    // The closing delimiter pairs with the opening one for brackets, parentheses, angle and curly
    // braces. Any other character closes with itself, and ']' is read as asking for brackets.
    char close = open == '[' || open == ']' ? ']' : open == '(' ? ')' : open == '<' ? '>' : open == '{' ? '}' : open;
    if (open == ']') open = '[';
    // A delimiter outside the allowed set, or a name longer than 128 bytes, gives NULL.
    if (std::string("[\"'()<>{}`").find(open) == std::string::npos || s.size() > 128) return sqlite3_result_null(ctx);
    std::string out(1, open);
    // Every closing delimiter inside the name is doubled, so "a]b" becomes "[a]]b]".
    for (char c : s) {
        out += c;
        if (c == close) out += c;
    }
    out += close;
    set_result(ctx, Value::text(out));
}

void fn_col_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, [&] {
        Catalog& cat = session_of(ctx)->catalog();
        std::string table = arg_text(argv[0]);
        // Resolve through OBJECT_ID's name rules, then read the column.
        ObjectName n;
        std::string rest = table;
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits the name at each dot. A part beginning with '[' or '"' loses its first and last
        // characters, so "dbo.[T]" gives schema dbo and name T.
        for (size_t i = 0; i <= rest.size(); ++i)
            if (i == rest.size() || rest[i] == '.') {
                std::string p = rest.substr(start, i - start);
                if (p.size() >= 2 && (p.front() == '[' || p.front() == '"')) p = p.substr(1, p.size() - 2);
                parts.push_back(p);
                start = i + 1;
            }
        n.name = parts.back();
        // One or two parts before the name fill in schema, then database, counting from the right.
        if (parts.size() >= 2) n.schema = parts[parts.size() - 2];
        if (parts.size() >= 3) n.database = parts[0];
        auto t = cat.find_table(n);
        // An unknown table or column gives NULL, not an error.
        const ColumnInfo* c = t ? t->column(arg_text(argv[1])) : nullptr;
        if (!c) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, c->type.max_length());
    });
}

// Runs for every row a statement inserts into a table with an identity column: its statement
// comes from the connection's cache.
void fn_identity(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The first value for an object is its seed, and each later one adds increment to the last.
    // For example, seed 1 and increment 1 give 1, 2, 3. RETURNING hands the new value back in the
    // same step.
    static const std::string next_value =
        "UPDATE \"sys$identity\" SET last_value = CASE WHEN last_value IS NULL THEN seed ELSE "
        "last_value + increment END WHERE object_id = ? RETURNING last_value";
    sqlite3* db = sqlite3_context_db_handle(ctx);
    StatementCache& cache = static_cast<Connection*>(sqlite3_user_data(ctx))->statements;
    sqlite3_stmt* st = nullptr;
    std::shared_ptr<const TableSet> reads;
    // The statement is taken from the cache and returned after one step, so each inserted row
    // reuses it instead of preparing it again.
    cache.prepare(next_value, &st, &reads);
    sqlite3_bind_int64(st, 1, sqlite3_value_int64(argv[0]));
    // No row means no identity entry for the object or a failed step, and the database's current
    // message is reported.
    if (sqlite3_step(st) == SQLITE_ROW) sqlite3_result_int64(ctx, sqlite3_column_int64(st, 0));
    else sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    // Released on both paths, so the cached statement is never left checked out.
    cache.release(next_value, st, std::move(reads));
}

void fn_temp_identity(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The temp identity is served from the session, given the name and two integers.
    sqlite3_result_int64(ctx, session_of(ctx)->temp_identity(arg_text(argv[0]), sqlite3_value_int64(argv[1]),
                                                             sqlite3_value_int64(argv[2])));
}

// Text compared as SQL Server's collations do: trailing spaces never count.
int compare_text(int n1, const void* p1, int n2, const void* p2, bool nocase) {
    auto* a = static_cast<const unsigned char*>(p1);
    auto* b = static_cast<const unsigned char*>(p2);
    while (n1 > 0 && a[n1 - 1] == ' ') --n1;
    while (n2 > 0 && b[n2 - 1] == ' ') --n2;
    // Blanks are trimmed from both sides first, so 'a' equals 'a  '. Bytes compare as unsigned
    // values, and when one text is a prefix of the other the shorter sorts first.
    int n = n1 < n2 ? n1 : n2;
    for (int i = 0; i < n; ++i) {
        int x = a[i], y = b[i];
        // Case folding reaches only ASCII letters. UTF-8 bytes of 0x80 and above always compare
        // exactly.
        if (nocase) {
            if (x < 0x80) x = std::tolower(x);
            if (y < 0x80) y = std::tolower(y);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return n1 == n2 ? 0 : n1 < n2 ? -1 : 1;
}

int coll_ci(void*, int n1, const void* p1, int n2, const void* p2) { return compare_text(n1, p1, n2, p2, true); }
int coll_cs(void*, int n1, const void* p1, int n2, const void* p2) { return compare_text(n1, p1, n2, p2, false); }
// GUID and decimal texts are ordered by their own comparers rather than byte by byte.
int coll_guid(void*, int n1, const void* p1, int n2, const void* p2) {
    return compare_guid_text(std::string_view(static_cast<const char*>(p1), n1), std::string_view(static_cast<const char*>(p2), n2));
}
int coll_decimal(void*, int n1, const void* p1, int n2, const void* p2) {
    return compare_decimal_text(std::string(static_cast<const char*>(p1), n1),
                                std::string(static_cast<const char*>(p2), n2));
}

}  // namespace

// The result looks like the tag, then native|sqlstate|message, for example ...8134|22012|Divide by
// zero error encountered.
std::string encode_function_error(int native, const std::string& sqlstate, const std::string& message) {
    return std::string(kErrorTag) + std::to_string(native) + "|" + sqlstate + "|" + message;
}

bool decode_function_error(const std::string& text, int& native, std::string& sqlstate, std::string& message) {
    // The tag is searched for anywhere in the text, so any text SQLite puts in front of it is
    // skipped.
    size_t tag = text.find(kErrorTag);
    if (tag == std::string::npos) return false;
    std::string rest = text.substr(tag + std::strlen(kErrorTag));
    // Only the first two '|' after the tag split fields, so the message itself may contain '|'.
    size_t a = rest.find('|'), b = rest.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    // atoi gives 0 for a number that cannot be read.
    native = std::atoi(rest.substr(0, a).c_str());
    sqlstate = rest.substr(a + 1, b - a - 1);
    message = rest.substr(b + 1);
    return true;
}

// Every function gets the same Connection as its user data. The ones marked deterministic let
// SQLite treat equal arguments as giving equal results; the others read the clock, random bytes,
// the catalog or session state.
void register_functions(Connection& connection) {
    sqlite3* db = connection.db;
    struct Def {
        const char* name;
        int argc;
        void (*fn)(sqlite3_context*, int, sqlite3_value**);
        bool deterministic;
    };
    // A name listed with two argument counts is registered twice and SQLite picks by count. The
    // count -1 takes any number of arguments.
    static const Def defs[] = {
        {"tsql_store", 3, fn_store, true},
        {"tsql_cast", 2, fn_cast, true},
        {"tsql_cast", 3, fn_cast, true},
        {"tsql_text", 3, fn_text, true},
        {"tsql_top", 1, fn_top, true},
        {"tsql_char", 1, fn_char, true},
        {"tsql_replicate", 4, fn_replicate, true},
        {"tsql_concat", 2, fn_concat, true},
        {"tsql_add", 2, fn_add, true},
        {"tsql_len", 1, fn_len, true},
        {"tsql_divisor", 1, fn_divisor, true},
        {"tsql_datalength", 1, fn_datalength, true},
        {"tsql_datalength", 2, fn_datalength, true},
        {"tsql_ltrim", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_trim(c, v[0], true); }, true},
        {"tsql_rtrim", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_trim(c, v[0], false); }, true},
        {"tsql_getdate", 0, [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, false, 3); }, false},
        {"tsql_getutcdate", 0, [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, true, 3); }, false},
        {"tsql_sysdatetime", 0, [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, false, 7); }, false},
        {"tsql_sysutcdatetime", 0, [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, true, 7); }, false},
        {"tsql_dateadd", 3, fn_dateadd, true},
        {"tsql_dateadd", 4, fn_dateadd, true},
        {"tsql_datepart", 2, fn_datepart, true},
        {"tsql_days", 1, fn_days, true},
        {"tsql_datediff", 3, fn_datediff, true},
        {"tsql_left", 3, [](sqlite3_context* c, int, sqlite3_value** v) { fn_left_right(c, v, true); }, true},
        {"tsql_right", 3, [](sqlite3_context* c, int, sqlite3_value** v) { fn_left_right(c, v, false); }, true},
        {"tsql_charindex", 4, fn_charindex, true},
        {"tsql_like", 4, fn_like, true},
        {"tsql_round", 4, fn_round, true},
        {"tsql_floor", 2, [](sqlite3_context* c, int, sqlite3_value** v) { fn_floor_ceiling(c, v, false); }, true},
        {"tsql_ceiling", 2, [](sqlite3_context* c, int, sqlite3_value** v) { fn_floor_ceiling(c, v, true); }, true},
        {"tsql_concat_values", -1, fn_concat_values, true},
        {"tsql_top_percent", 2, fn_top_percent, true},
        {"tsql_offset", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_offset_fetch(c, v, false); }, true},
        {"tsql_fetch", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_offset_fetch(c, v, true); }, true},
        {"tsql_newid", 0, fn_newid, false},
        {"tsql_hashbytes", 3, fn_hashbytes, true},
        {"tsql_fetch_status", 0,
         [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, session_of(c)->fetch_status()); }, false},
        {"tsql_peek_txid", 1,
         [](sqlite3_context* c, int, sqlite3_value** v) {
             if (auto t = session_of(c)->peek_txid(arg_text(v[0]))) sqlite3_result_int64(c, *t);
             else sqlite3_result_null(c);
         },
         false},
        {"tsql_current_txid", 1,
         [](sqlite3_context* c, int, sqlite3_value** v) {
             guarded(c, [&] { sqlite3_result_int64(c, session_of(c)->current_txid(arg_text(v[0]))); });
         },
         false},
        {"tsql_object_id", 1, fn_object_id, false},
        {"tsql_object_id", 2, fn_object_id, false},
        {"tsql_object_name", 1, fn_object_name, false},
        {"tsql_object_schema_name", 1, fn_object_schema_name, false},
        {"tsql_schema_name", 1, fn_schema_name, false},
        {"tsql_quotename", 1, fn_quotename, true},
        {"tsql_quotename", 2, fn_quotename, true},
        {"tsql_col_length", 2, fn_col_length, false},
        {"tsql_identity", 1, fn_identity, false},
        {"tsql_temp_identity", 3, fn_temp_identity, false},
        {"tsql_rowcount", 0,
         [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, session_of(c)->rowcount()); }, false},
        {"tsql_trancount", 0,
         [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, session_of(c)->trancount()); }, false},
        {"tsql_db_name", 0,
         [](sqlite3_context* c, int, sqlite3_value**) { set_result(c, Value::text(session_of(c)->database())); }, false},
    };
    for (const Def& d : defs)
        sqlite3_create_function_v2(db, d.name, d.argc,
                                   SQLITE_UTF8 | (d.deterministic ? SQLITE_DETERMINISTIC : 0), &connection, d.fn, nullptr,
                                   nullptr, nullptr);
    sqlite3_create_collation(db, "TSQL_CI", SQLITE_UTF8, nullptr, coll_ci);
    sqlite3_create_collation(db, "TSQL_CS", SQLITE_UTF8, nullptr, coll_cs);
    // TSQL_BIN uses the same case-sensitive comparer as TSQL_CS, so it also ignores trailing
    // blanks.
    sqlite3_create_collation(db, "TSQL_BIN", SQLITE_UTF8, nullptr, coll_cs);
    sqlite3_create_collation(db, "TSQL_GUID", SQLITE_UTF8, nullptr, coll_guid);
    sqlite3_create_collation(db, "TSQL_DECIMAL", SQLITE_UTF8, nullptr, coll_decimal);
}

}  // namespace sqlserver_standin
