#include "translator.h"

#include <algorithm>
#include <strings.h>

#include "date_functions.h"
#include "row_source.h"
#include "text_styles.h"
#include "tsql_error.h"
#include "tsql_values.h"

namespace sqlserver_standin {

std::string quote_ident(const std::string& name) {
    std::string s = "\"";
    for (char c : name) s += c == '"' ? std::string("\"\"") : std::string(1, c);
    return s + "\"";
}

std::string quote_text(const std::string& text) {
    std::string s;
    s.reserve(text.size() + 2);
    s += '\'';
    for (char c : text) {
        if (c == '\'') s += '\'';
        s += c;
    }
    s += '\'';
    return s;
}

namespace {

// The arguments of CASE or COALESCE that give the result.
std::vector<const Expr*> result_args(const Expr& e) {
    std::vector<const Expr*> args;
    if (e.kind == ExprKind::Case) {
        for (size_t i = e.has_operand ? 2 : 1; i + (e.has_else ? 1 : 0) < e.args.size(); i += 2)
            args.push_back(e.args[i].get());
        if (e.has_else) args.push_back(e.args.back().get());
    } else {
        for (const auto& a : e.args) args.push_back(a.get());
    }
    return args;
}

bool is_arithmetic(const Expr& e) {
    return e.kind == ExprKind::Binary &&
           (e.text == "+" || e.text == "-" || e.text == "*" || e.text == "/" || e.text == "%");
}

// A TOP of the largest bigint, the usual way to keep a derived table whole: every row stays, so
// no LIMIT is written and SQLite may merge the query into the one around it (reading on only as
// far as that needs) instead of materialising all its rows first.
bool keeps_every_row(const Expr& top) {
    const Expr* e = &top;
    if (e->kind == ExprKind::Cast && e->type.name == "bigint" && e->args.size() == 1) e = e->args[0].get();
    std::string digits = e->text;
    if (e->kind == ExprKind::Hex) {
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        return strcasecmp(digits.c_str(), "7FFFFFFFFFFFFFFF") == 0;
    }
    return e->kind == ExprKind::Number && digits == "9223372036854775807";
}

std::string written_name(const ObjectName& n) {
    std::string s;
    if (!n.database.empty()) s += n.database + ".";
    if (!n.schema.empty() || !n.database.empty()) s += n.schema + ".";
    return s + n.name;
}

TsqlError invalid_object(const ObjectName& n) {
    return TsqlError(208, "42S02", "Invalid object name '" + written_name(n) + "'.");
}

// Functions that map one-to-one onto an SQLite or stand-in function.
struct FuncMap {
    const char* tsql;
    const char* sqlite;
    int min_args, max_args;
};
const FuncMap kFuncs[] = {
    {"COUNT", "count", 1, 1},        {"COUNT_BIG", "count", 1, 1},
    {"SUM", "sum", 1, 1},            {"AVG", "avg", 1, 1},
    {"MIN", "min", 1, 1},            {"MAX", "max", 1, 1},
    {"ISNULL", "ifnull", 2, 2},      {"COALESCE", "coalesce", 2, 99},
    {"NULLIF", "nullif", 2, 2},      {"SUBSTRING", "substr", 3, 3},
    {"LEN", "tsql_len", 1, 1},       {"DATALENGTH", "tsql_datalength", 1, 1},
    {"UPPER", "upper", 1, 1},        {"LOWER", "lower", 1, 1},
    {"REPLACE", "replace", 3, 3},    {"ABS", "abs", 1, 1},
    {"GETDATE", "tsql_getdate", 0, 0}, {"GETUTCDATE", "tsql_getutcdate", 0, 0},
    {"SYSDATETIME", "tsql_sysdatetime", 0, 0}, {"SYSUTCDATETIME", "tsql_sysutcdatetime", 0, 0},
    {"DATEADD", "", 3, 3},           {"NEWID", "tsql_newid", 0, 0},
    {"HASHBYTES", "tsql_hashbytes", 2, 2}, {"CRYPT_GEN_RANDOM", "randomblob", 1, 1},
    {"OBJECT_ID", "tsql_object_id", 1, 2}, {"OBJECT_NAME", "tsql_object_name", 1, 1},
    {"OBJECT_SCHEMA_NAME", "tsql_object_schema_name", 1, 1}, {"SCHEMA_NAME", "tsql_schema_name", 1, 1},
    {"QUOTENAME", "tsql_quotename", 1, 2}, {"COL_LENGTH", "tsql_col_length", 2, 2},
    {"DB_NAME", "tsql_db_name", 0, 0}, {"LTRIM", "tsql_ltrim", 1, 1},
    {"RTRIM", "tsql_rtrim", 1, 1},    {"CHAR", "tsql_char", 1, 1},
    {"REPLICATE", "tsql_replicate", 2, 2},
    // Translated by Translator::typed_func.
    {"YEAR", "", 1, 1},              {"MONTH", "", 1, 1},
    {"DAY", "", 1, 1},               {"DATEPART", "", 2, 2},
    {"DATEDIFF", "", 3, 3},          {"LEFT", "", 2, 2},
    {"RIGHT", "", 2, 2},             {"CHARINDEX", "", 2, 3},
    {"ROUND", "", 2, 3},             {"FLOOR", "", 1, 1},
    {"CEILING", "", 1, 1},           {"IIF", "", 3, 3},
    {"CONCAT", "", 2, 254},
};

// Functions of character strings: their first `args` arguments are converted to texts where they
// are none, and the first `no_large_text` of them take no text or ntext (8116).
struct TextArguments {
    const char* tsql;
    int args;
    int no_large_text;
};
const TextArguments kTextArguments[] = {{"LEN", 1, 1},   {"UPPER", 1, 1},   {"LOWER", 1, 1},    {"LEFT", 1, 1},
                                        {"RIGHT", 1, 1}, {"REPLACE", 3, 1}, {"LTRIM", 1, 1},    {"RTRIM", 1, 1},
                                        {"CHARINDEX", 2, 2}, {"REPLICATE", 1, 0}};

// How many of the arguments of `function` are character strings.
int text_arguments(const std::string& function) {
    for (const TextArguments& t : kTextArguments)
        if (function == t.tsql) return t.args;
    return 0;
}

// The SQLite collation a text column compares in; empty for a column of any other type.
std::string text_column_collation(const ColumnInfo& c) {
    return c.type.is_text() ? c.type.sqlite_collation(c.collation) : "";
}

// Whether texts of the SQLite collation `collation` (empty: the default one) differ by case.
bool case_sensitive(const std::string& collation) { return !collation.empty() && collation != "TSQL_CI"; }

// Sets `slot` to `value` for as long as it lives, then gives it back what it held.
template <typename T>
struct Scoped {
    Scoped(T& slot, T value) : slot_(slot), before_(slot) { slot_ = value; }
    ~Scoped() { slot_ = before_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T& slot_;
    T before_;
};

std::string lower_case(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// text and ntext, which SQL Server neither compares nor sorts (image is no type here).
bool large_text(const std::optional<TsqlType>& t) { return t && (t->name == "text" || t->name == "ntext"); }

// A type as SQL Server names it in a message: "varchar", "nvarchar(max)", "text".
std::string message_type(const std::optional<TsqlType>& t) {
    if (!t) return "nvarchar";
    const bool sized = t->name == "varchar" || t->name == "nvarchar" || t->name == "varbinary";
    return t->name + (sized && t->length < 0 ? "(max)" : "");
}

const char* operator_name(const std::string& op) {
    if (op == "=") return "equal to";
    if (op == "<>") return "not equal to";
    if (op == "<") return "less than";
    if (op == ">") return "greater than";
    if (op == "<=") return "less than or equal to";
    if (op == ">=") return "greater than or equal to";
    if (op == "+") return "add";
    return nullptr;
}

TsqlError incompatible(const std::optional<TsqlType>& a, const std::optional<TsqlType>& b, const std::string& op) {
    return TsqlError(402, "42000", "The data types " + message_type(a) + " and " + message_type(b) +
                                       " are incompatible in the " + operator_name(op) + " operator.");
}

TsqlError not_sortable() {
    return TsqlError(306, "42000",
                     "The text, ntext, and image data types cannot be compared or sorted, except when using IS NULL or "
                     "LIKE operator.");
}

TsqlError not_distinct(const TsqlType& t) {
    return TsqlError(421, "42000",
                     "The " + t.name + " data type cannot be selected as DISTINCT because it is not comparable.");
}

// The value of a numeric literal that a double may round (one with a fraction, or of 19 digits or
// more) as the decimal text SQL Server gives it: "0.5" for .5, "1" for 1.; nullopt for others.
std::optional<std::string> long_literal(const Expr& e) {
    if (e.kind != ExprKind::Number || e.text.find_first_of("eE") != std::string::npos) return std::nullopt;
    const bool negative = e.text[0] == '-';
    std::string digits = e.text.substr(negative);
    if (digits.find('.') == std::string::npos && digits.size() < 19) return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty() || digits[0] == '.') digits.insert(0, "0");
    if (digits.back() == '.') digits.pop_back();
    return (negative ? "-" : "") + digits;
}

// A decimal text as an integer literal, when it is a whole number within bigint's range.
std::optional<std::string> whole_number(const std::string& digits) {
    const size_t dot = digits.find('.');
    if (dot != std::string::npos && digits.find_first_not_of('0', dot + 1) != std::string::npos) return std::nullopt;
    try {
        return std::to_string(std::stoll(digits.substr(0, dot)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// REPLICATE's result: the type of its text, at most 8,000 bytes unless that is a max type.
TsqlType replicate_type(const std::optional<TsqlType>& text) {
    bool unicode = text && text->is_unicode();
    if (text && text->is_text() && text->length < 0) return make_type(unicode ? "nvarchar" : "varchar", -1);
    return make_type(unicode ? "nvarchar" : "varchar", unicode ? 4000 : 8000);
}

}  // namespace

namespace {

bool names_source(const Translator::Source& s, const std::string& qualifier) { return iequals(s.alias, qualifier); }

// How an unqualified column name binds to `sources`: to a column one of them has, possibly to
// one whose columns are not known (a derived table over a star), or to none.
enum class Binding { Bound, Unknown, Unbound };
template <typename It>
Binding bind_name(It begin, It end, const std::string& column) {
    Binding b = Binding::Unbound;
    for (It s = begin; s != end; ++s) {
        if (s->table) {
            if (s->table->column(column)) return Binding::Bound;
        } else if (s->columns) {
            for (const auto& c : *s->columns)
                if (iequals(c.name, column)) return Binding::Bound;
        } else {
            b = Binding::Unknown;
        }
    }
    return b;
}

Binding bind_name(const std::vector<Translator::Frame>& frames, const std::string& column) {
    Binding b = Binding::Unbound;
    for (const auto& f : frames) {
        const Binding here = bind_name(f.sources.begin(), f.sources.end(), column);
        if (here == Binding::Bound) return here;
        if (here == Binding::Unknown) b = here;
    }
    return b;
}

std::string written_column(const Expr& e) {
    std::string written;
    for (const auto& n : e.names) written += (written.empty() ? "" : ".") + n;
    return written;
}

TsqlError unbound_identifier(const Expr& e) {
    return TsqlError(4104, "42000", "The multi-part identifier \"" + written_column(e) + "\" could not be bound.");
}

TsqlError invalid_column(const std::string& name) {
    return TsqlError(207, "42S22", "Invalid column name '" + name + "'.");
}

// Refuses a name in an ON clause that is neither of its join's own tables (the sources from
// `first` on) nor of the queries around it: SQL Server binds an ON clause to the tables joined
// so far, where SQLite would take any table of the FROM clause. A table name fails with 4104,
// a column only a later table has with 207. Subqueries bind their own names.
void check_on_names(const Expr& e, const Translator::Frame& frame, size_t first,
                    const std::vector<Translator::Frame>& outer) {
    if (e.kind == ExprKind::Column) {
        const auto own = frame.sources.begin() + static_cast<long>(std::min(first, frame.sources.size()));
        if (e.names.size() >= 2) {
            const std::string& qualifier = e.names[e.names.size() - 2];
            auto named = [&](const Translator::Source& s) { return names_source(s, qualifier); };
            bool bound = std::any_of(own, frame.sources.end(), named);
            for (const auto& f : outer) bound = bound || std::any_of(f.sources.begin(), f.sources.end(), named);
            if (!bound) throw unbound_identifier(e);
        } else if (bind_name(own, frame.sources.end(), e.names[0]) == Binding::Unbound &&
                   bind_name(outer, e.names[0]) == Binding::Unbound) {
            throw invalid_column(e.names[0]);
        }
    }
    for (const auto& a : e.args)
        if (a) check_on_names(*a, frame, first, outer);
}

// Calls `f` on every column `e` names outside its subqueries.
template <typename F>
void for_each_column(const Expr& e, F&& f) {
    if (e.kind == ExprKind::Column) f(e);
    for (const auto& a : e.args)
        if (a) for_each_column(*a, f);
}

bool is_aggregate(const Expr& e) {
    if (e.kind != ExprKind::Func) return false;
    for (const char* f : {"COUNT", "COUNT_BIG", "SUM", "AVG", "MIN", "MAX"})
        if (e.text == f) return true;
    return false;
}

// Whether `e` holds an aggregate outside its subqueries, or (`subquery_too`) a subquery.
bool has_aggregate(const Expr& e, bool subquery_too = false) {
    if (is_aggregate(e) || (subquery_too && e.sub)) return true;
    return std::any_of(e.args.begin(), e.args.end(), [&](const ExprP& a) { return a && has_aggregate(*a, subquery_too); });
}

TsqlError not_grouped(int native, const std::string& column, const char* clause) {
    const bool order_by = native == 8127;
    return TsqlError(native, "42000", "Column " + std::string(order_by ? "\"" : "'") + column + (order_by ? "\"" : "'") +
                                          " is invalid in the " + clause + " because it is not contained in either an "
                                          "aggregate function or the GROUP BY clause.");
}

}  // namespace

std::optional<TableInfo> Translator::resolve(const ObjectName& n) {
    if (n.temp()) {
        std::string name = n.name;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        temp_tables_named_.insert(std::move(name));
    }
    return catalog_.find_table(n);
}

namespace {

// What follows the value in tsql_store(value, 'type', 'column').
std::string store_arguments(const ColumnInfo& col) { return "," + quote_text(col.type.text()) + "," + quote_text(col.name) + ")"; }

}  // namespace

std::string Translator::store(const std::string& value_sql, const ColumnInfo& col) {
    return "tsql_store(" + value_sql + store_arguments(col);
}

// ---- expressions ----

std::optional<TsqlType> Translator::type_of(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Number: {
            if (e.text.find_first_of(".eE") != std::string::npos) {
                if (e.text.find_first_of("eE") != std::string::npos) return make_type("float");
                size_t dot = e.text.find('.');
                int scale = static_cast<int>(e.text.size() - dot - 1);
                int prec = static_cast<int>(e.text.size() - 1 - (e.text[0] == '-'));
                return make_type("numeric", std::max(prec, 1), scale);
            }
            const int digits = static_cast<int>(e.text.size() - (e.text[0] == '-'));
            if (digits > 19) return make_type("numeric", std::min(digits, 38), 0);
            long long v = 0;
            try {
                v = std::stoll(e.text);
            } catch (const std::out_of_range&) {
                return make_type("numeric", digits, 0);
            }
            return make_type(v >= INT32_MIN && v <= INT32_MAX ? "int" : "bigint");
        }
        case ExprKind::String: return make_type("varchar", std::max<int>(1, static_cast<int>(e.text.size())));
        case ExprKind::NString: return make_type("nvarchar", std::max<int>(1, static_cast<int>(e.text.size())));
        case ExprKind::Hex: return make_type("varbinary", std::max<int>(1, static_cast<int>(e.text.size() / 2)));
        case ExprKind::Null: return make_type("int");
        case ExprKind::Cast: return e.type;
        case ExprKind::Param:
            if (!e.type.name.empty()) return e.type;
            return std::nullopt;
        case ExprKind::Variable: {
            if (e.text == "@@ROWCOUNT" || e.text == "@@TRANCOUNT" || e.text == "@@FETCH_STATUS") return make_type("int");
            if (variables_)
                if (auto it = variables_->find(e.text); it != variables_->end()) return it->second.type;
            return std::nullopt;
        }
        case ExprKind::Column: {
            const BoundColumn bound = bound_column(e);
            if (bound.table_column) return bound.table_column->type;
            if (bound.query_column) return bound.query_column->untyped_null ? make_type("int") : bound.query_column->type;
            return std::nullopt;
        }
        case ExprKind::Unary: return e.text == "NOT" ? make_type("bit") : type_of(*e.args[0]);
        case ExprKind::Binary: {
            if (is_arithmetic(e)) {
                auto a = type_of(*e.args[0]), b = type_of(*e.args[1]);
                if (a && b) return arithmetic_type(e.text, *a, *b);
                // One side unknown: a string stays a string of any length.
                const auto& known = a ? a : b;
                if (known && (known->is_text() || known->is_binary())) return make_type(known->name, -1);
                return known;
            }
            return std::nullopt;
        }
        case ExprKind::Case: return common_type_of(result_args(e));
        case ExprKind::Func: {
            const std::string& f = e.text;
            if (f == "COUNT" || f == "LEN" || f == "OBJECT_ID" || f == "DATALENGTH") return make_type("int");
            if (f == "COUNT_BIG") return make_type("bigint");
            if (f == "COL_LENGTH") return make_type("smallint");
            if (f == "GETDATE" || f == "GETUTCDATE") return make_type("datetime");
            if (f == "SYSDATETIME" || f == "SYSUTCDATETIME") return make_type("datetime2", 7);
            if (f == "NEWID") return make_type("uniqueidentifier");
            if (f == "HASHBYTES" || f == "CRYPT_GEN_RANDOM") return make_type("varbinary", 8000);
            if (f == "OBJECT_NAME" || f == "OBJECT_SCHEMA_NAME" || f == "SCHEMA_NAME" || f == "DB_NAME")
                return make_type("sysname");
            if (f == "QUOTENAME") return make_type("nvarchar", 258);
            if (f == "CHAR") return make_type("char", 1);
            if (f == "REPLICATE") return replicate_type(e.args.empty() ? std::nullopt : type_of(*e.args[0]));
            if (f == "DATEADD") {
                // A date given as a string or a number is a datetime.
                auto t = type_of(*e.args[2]);
                return t && !t->is_datetime_family() ? make_type("datetime") : t;
            }
            if (f == "YEAR" || f == "MONTH" || f == "DAY" || f == "DATEPART" || f == "DATEDIFF") return make_type("int");
            if (f == "CHARINDEX") {
                auto t = type_of(*e.args[1]);
                return make_type(t && t->length < 0 && (t->is_text() || t->is_binary()) ? "bigint" : "int");
            }
            if (f == "LEFT" || f == "RIGHT") {
                auto t = type_of(*e.args[0]);
                if (!t) return t;
                if (!t->is_text()) return make_type("varchar", 30);
                return make_type(t->is_unicode() ? "nvarchar" : "varchar", t->length);
            }
            if (f == "ROUND" || f == "FLOOR" || f == "CEILING") return rounded_type(f, type_of(*e.args[0]));
            if (f == "IIF") return common_type_of({e.args[1].get(), e.args[2].get()});
            if (f == "CONCAT") {
                // National if any argument is; max if any is; else as long as its parts, up to 8,000 bytes.
                bool unicode = false, max = false;
                long long length = 0;
                for (const auto& a : e.args) {
                    auto t = type_of(*a);
                    unicode = unicode || (t && t->is_unicode());
                    max = max || (t && (t->is_text() || t->is_binary()) && t->length < 0);
                    length += t && (t->is_text() || t->is_binary()) ? t->length : 30;
                }
                const int limit = unicode ? 4000 : 8000;
                return make_type(unicode ? "nvarchar" : "varchar", max ? -1 : static_cast<int>(std::min<long long>(length, limit)));
            }
            if (f == "SUBSTRING") {
                // A part of a text or ntext is a varchar or nvarchar.
                auto t = e.args.empty() ? std::nullopt : type_of(*e.args[0]);
                if (large_text(t)) return t->name == "ntext" ? make_type("nvarchar", 4000) : make_type("varchar", 8000);
                return t;
            }
            if (f == "COALESCE") return common_type_of(result_args(e));
            // ISNULL keeps its first argument's type; a bare NULL there has none to give.
            if (f == "ISNULL" && e.args.size() == 2 && e.args[0]->kind == ExprKind::Null) return type_of(*e.args[1]);
            // A function of texts gives a text also of a date, float or money value it converted.
            if (text_arguments(f) > 0 && !e.args.empty())
                if (auto t = type_of(*e.args[0]); t && has_text_styles(*t)) return make_type("varchar", 30);
            if (f == "REPLACE") {
                // The replacements may lengthen the text up to the type's limit.
                auto t = e.args.empty() ? std::nullopt : type_of(*e.args[0]);
                if (t && t->is_text() && t->length >= 0) return make_type(t->is_unicode() ? "nvarchar" : "varchar",
                                                                          t->is_unicode() ? 4000 : 8000);
                return t;
            }
            if (f == "SUM" || f == "AVG") {
                // Sums and averages widen: decimals to 38 digits (an average to 6 decimals at least),
                // small integers to int, smallmoney to money, real to float.
                auto t = e.args.empty() ? std::nullopt : type_of(*e.args[0]);
                if (t && t->is_integer()) return make_type(t->name == "bigint" ? "bigint" : "int");
                if (t && (t->name == "money" || t->name == "smallmoney")) return make_type("money");
                if (t && t->name == "real") return make_type("float");
                if (t && t->is_exact_numeric()) return make_type("decimal", 38, f == "AVG" ? std::max(t->scale, 6) : t->scale);
                return t;
            }
            if (!e.args.empty()) return type_of(*e.args[0]);
            return std::nullopt;
        }
        case ExprKind::Subquery: {
            const auto& column = subquery_column(*e.sub);
            if (!column) return std::nullopt;
            return column->untyped_null ? make_type("int") : column->type;
        }
        case ExprKind::Exists:
        case ExprKind::InList:
        case ExprKind::InSelect:
        case ExprKind::Quantified:
        case ExprKind::Between:
        case ExprKind::Like:
        case ExprKind::IsNull: return make_type("bit");
        default: return std::nullopt;
    }
}

std::optional<TsqlType> Translator::common_type_of(const std::vector<const Expr*>& args) {
    std::optional<TsqlType> common;
    bool all_null = true;
    for (const Expr* a : args) {
        if (a->kind == ExprKind::Null) continue;
        all_null = false;
        if (auto t = type_of(*a)) common = common ? common_type(*common, *t) : *t;
    }
    if (all_null) return make_type("int");
    return common;
}

std::string Translator::in_type(const std::string& sql, const std::vector<const Expr*>& parts,
                                const std::optional<TsqlType>& type) {
    if (!type) return sql;
    bool differs = false;
    for (const Expr* a : parts) {
        if (a->kind == ExprKind::Null) continue;
        auto t = type_of(*a);
        // A part of unknown type might be longer than the type allows: not cut.
        if (!t) return sql;
        differs = differs || t->text() != type->text();
    }
    return differs ? "tsql_cast(" + sql + "," + quote_text(type->text()) + ")" : sql;
}

const std::optional<QueryColumn>& Translator::subquery_column(const Select& sub) {
    auto known = subquery_columns_.find(&sub);
    if (known != subquery_columns_.end()) return known->second;
    // Found by translating it where it stands.
    QueryColumns columns;
    select_sql(sub, &columns);
    std::optional<QueryColumn> column;
    if (columns && !columns->empty()) column = columns->front();
    return subquery_columns_[&sub] = std::move(column);
}

Translator::BoundColumn Translator::bound_column(const Expr& e) const {
    const std::string& col = e.names.back();
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
        for (const auto& s : f->sources) {
            if (e.names.size() >= 2 && !names_source(s, e.names[e.names.size() - 2])) continue;
            if (s.table) {
                if (const ColumnInfo* c = s.table->column(col)) return {c, nullptr};
            } else if (s.columns) {
                for (const auto& c : *s.columns)
                    if (iequals(c.name, col)) return {nullptr, &c};
            }
        }
    return {};
}

bool Translator::exact_value(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Cast:
        case ExprKind::Variable:
        case ExprKind::Param: return true;  // a typed parameter holds a value of the column it stands for
        case ExprKind::Column: {
            // A column of a derived table or CTE may hold a computed value, which SQLite keeps as
            // a double.
            const BoundColumn bound = bound_column(e);
            return bound.table_column || (bound.query_column && bound.query_column->exact);
        }
        case ExprKind::Subquery: {
            const auto& column = subquery_column(*e.sub);
            return column && column->exact;
        }
        case ExprKind::Case:
        case ExprKind::Func: {
            // Rounded numbers come in their type's form.
            if (e.kind == ExprKind::Func && (e.text == "ROUND" || e.text == "FLOOR" || e.text == "CEILING")) return true;
            // MIN and MAX give one of their values (compared as the type compares, see func).
            if (e.kind == ExprKind::Func && (e.text == "MIN" || e.text == "MAX"))
                return e.args.size() == 1 && exact_value(*e.args[0]);
            if (e.kind == ExprKind::Func && e.text != "COALESCE" && e.text != "ISNULL" && e.text != "NULLIF" &&
                e.text != "IIF")
                return false;
            // Its values are those of its arguments, converted to their common type where they
            // differ (which converts them from their exact forms).
            auto args = e.kind == ExprKind::Case || e.text == "COALESCE" ? result_args(e) : std::vector<const Expr*>{};
            if (e.kind == ExprKind::Func && e.text == "IIF") args = {e.args[1].get(), e.args[2].get()};
            if (e.kind == ExprKind::Func && e.text == "ISNULL") args = {e.args[0].get(), e.args[1].get()};
            if (e.kind == ExprKind::Func && e.text == "NULLIF") args = {e.args[0].get()};
            return std::all_of(args.begin(), args.end(), [&](const Expr* a) {
                return a->kind == ExprKind::Null || (a->kind == ExprKind::Number && !long_literal(*a)) || exact_value(*a);
            });
        }
        default: return false;
    }
}

bool Translator::exact_decimal(const Expr& e, const std::optional<TsqlType>& t) {
    return t && t->is_exact_numeric() && exact_value(e);
}

namespace {

bool float_literal(const Expr& e) {
    return e.kind == ExprKind::Number && e.text.find_first_of("eE") != std::string::npos;
}

bool floating(const std::optional<TsqlType>& t) { return t && (t->name == "float" || t->name == "real"); }

bool dated(const std::optional<TsqlType>& t) { return t && t->is_datetime_family(); }

}  // namespace

void Translator::decimal_operands(const Expr& a, const std::optional<TsqlType>& ta, const Expr& b,
                                  const std::optional<TsqlType>& tb, std::string& a_sql, std::string& b_sql) {
    // A floating-point value (or a decimal SQLite computed as a double) makes the comparison one
    // of floats, as in SQL Server.
    const bool exact_a = exact_decimal(a, ta), exact_b = exact_decimal(b, tb);
    auto inexact = [&](const Expr& e, const std::optional<TsqlType>& t, bool exact) {
        return e.kind == ExprKind::Number ? float_literal(e) : floating(t) || (t && t->is_exact_numeric() && !exact);
    };
    if (inexact(a, ta, exact_a) || inexact(b, tb, exact_b)) {
        if (exact_a) a_sql = "CAST(" + a_sql + " AS REAL)";
        if (exact_b) b_sql = "CAST(" + b_sql + " AS REAL)";
        return;
    }
    // Otherwise both sides are decimal texts that TSQL_DECIMAL compares by value: the value of a
    // table's decimal column is one (its collation is TSQL_DECIMAL), a literal gives its digits,
    // any other value (an integer, a parameter, a text) is read as its text. A computed decimal
    // may be an integer in SQLite (ISNULL(d, 0) gives 0), which SQLite would order before every
    // text.
    auto decimal_text = [&](const Expr& e, const std::optional<TsqlType>& t, std::string& sql) {
        if (t && t->is_exact_numeric() && table_column(e)) return;
        if (e.kind == ExprKind::Number) sql = quote_text(long_literal(e).value_or(e.text));
        else sql = "CAST(" + sql + " AS TEXT)";
        sql += " COLLATE TSQL_DECIMAL";
    };
    decimal_text(a, ta, a_sql);
    decimal_text(b, tb, b_sql);
}

std::string Translator::column_collation(const Expr& e) {
    if (e.kind == ExprKind::Column) {
        const BoundColumn bound = bound_column(e);
        if (bound.table_column && bound.table_column->type.is_text()) return text_column_collation(*bound.table_column);
        return bound.query_column ? bound.query_column->collation : "";
    }
    if (e.kind == ExprKind::Cast && e.type.is_text())
        if (auto from = type_of(*e.args[0]); from && from->is_text()) return column_collation(*e.args[0]);
    return "";
}

std::string Translator::text_collation(const Expr& e) {
    const std::string named = column_collation(e);
    return named.empty() ? make_type("nvarchar").sqlite_collation(kDefaultCollation) : named;
}

void Translator::comparison_operands(const std::string& op, const Expr& a, const Expr& b, std::string& a_sql,
                                     std::string& b_sql) {
    const auto ta = type_of(a), tb = type_of(b);
    if (large_text(ta) || large_text(tb)) throw incompatible(ta, tb, op);
    a_sql = expr(a);
    b_sql = expr(b);
    if (dated(ta) || dated(tb)) {
        // Both sides in the type of higher precedence (any other value, or one of unknown type,
        // in the date's), whose stored texts order as their values: SQLite would compare
        // '2024-03-05' and '2024-03-05 00:00:00.000' as texts, which differ.
        const TsqlType common = dated(ta) && dated(tb) ? common_type(*ta, *tb) : dated(ta) ? *ta : *tb;
        auto in_common = [&](const std::optional<TsqlType>& t, std::string& sql) {
            if (t && t->is_exact_numeric()) sql = "CAST(" + sql + " AS REAL)";  // days, held as a decimal text
            if (!t || t->text() != common.text()) sql = "tsql_cast(" + sql + "," + quote_text(common.text()) + ")";
        };
        const bool date_and_time = dated(ta) && dated(tb) && ta->name != tb->name &&
                                   (ta->name == "time" || tb->name == "time");
        if (!date_and_time) {
            in_common(ta, a_sql);
            in_common(tb, b_sql);
        }
        return;
    }
    if (exact_decimal(a, ta) || exact_decimal(b, tb)) return decimal_operands(a, ta, b, tb, a_sql, b_sql);
    auto text = [](const std::optional<TsqlType>& t) { return t && t->is_text(); };
    if ((text(ta) && (text(tb) || !tb)) || (text(tb) && !ta)) {
        // A table's column compares in its own collation (SQLite takes a column's where no COLLATE
        // is written, the left one's where both are columns); any other text in that of a column
        // it holds or was cast from, else in the default (a derived table's column of a literal
        // would be compared byte for byte).
        if (!table_column(a) && !(table_column(b) && a.kind != ExprKind::Column)) {
            const std::string named = column_collation(a);
            a_sql += " COLLATE " + (named.empty() ? text_collation(b) : named);
        }
        return;
    }
    // A text meets a number as a number of its type (245 where it holds none): SQLite would order
    // every text after every number where neither side is a column that lends its affinity.
    auto number = [](const std::optional<TsqlType>& t) { return (t && t->is_integer()) || floating(t); };
    if (number(ta) && text(tb)) b_sql = "tsql_cast(" + b_sql + "," + quote_text(ta->text()) + ")";
    if (number(tb) && text(ta)) a_sql = "tsql_cast(" + a_sql + "," + quote_text(tb->text()) + ")";
    auto exact_integer = [&](const Expr& e, const std::optional<TsqlType>& t) {
        return t && t->is_integer() && exact_value(e);
    };
    // SQLite would take a decimal literal for a double, or turn it into the text of one; SQL
    // Server compares its every digit. A float literal makes the comparison one of floats.
    auto with_literal = [&](const Expr& literal, std::string& value_sql, std::string& literal_sql) {
        if (float_literal(literal)) {
            value_sql = "CAST(" + value_sql + " AS REAL)";
            return;
        }
        const auto digits = long_literal(literal);
        if (!digits) return;
        if (auto whole = whole_number(*digits)) {
            literal_sql = *whole;
            return;
        }
        value_sql = "CAST(" + value_sql + " AS TEXT)";
        literal_sql = quote_text(*digits) + " COLLATE TSQL_DECIMAL";
    };
    if (exact_integer(a, ta)) with_literal(b, a_sql, b_sql);
    if (exact_integer(b, tb)) with_literal(a, b_sql, a_sql);
}

std::string Translator::comparison(const std::string& op, const Expr& a, const Expr& b) {
    std::string a_sql, b_sql;
    comparison_operands(op, a, b, a_sql, b_sql);
    return "(" + a_sql + " " + op + " " + b_sql + ")";
}

std::string Translator::date_arithmetic(const Expr& e) {
    const auto ta = type_of(*e.args[0]), tb = type_of(*e.args[1]);
    if (!dated(ta) && !dated(tb)) return "";
    // Only datetime and smalldatetime count days: the newer types take DATEADD.
    for (const auto& [t, other] : {std::pair(ta, tb), std::pair(tb, ta)}) {
        if (!dated(t) || t->name == "datetime" || t->name == "smalldatetime") continue;
        if (other && !dated(other) && !other->is_text())
            throw TsqlError(206, "22018", "Operand type clash: " + t->name + " is incompatible with " + other->name);
        throw TsqlError(8117, "42000", "Operand data type " + t->name + " is invalid for " +
                                           (e.text == "+" ? "add" : "subtract") + " operator.");
    }
    // Each side as days since 1900-01-01 (a text read as a datetime), the result a datetime again.
    auto days = [&](const Expr& side, const std::optional<TsqlType>& t) {
        const bool number = t && !dated(t) && !t->is_text();
        return number ? expr(side) : "tsql_days(" + expr(side) + ")";
    };
    return "tsql_cast(" + days(*e.args[0], ta) + " " + e.text + " " + days(*e.args[1], tb) + "," +
           quote_text(type_of(e)->text()) + ")";
}

Translator::RowComparison Translator::row_comparison(const std::string& op, const Expr& value, const Select& sub) {
    RowComparison r;
    QueryColumns columns;
    r.sub = select_sql(sub, &columns);
    if (columns && columns->size() > 1)
        throw TsqlError(116, "42000", "Only one expression can be specified in the select list when the subquery is "
                                      "not introduced with EXISTS.");
    const auto value_type = type_of(value);
    const auto item = columns && !columns->empty() ? columns->front().type : std::nullopt;
    if (large_text(value_type) || large_text(item)) throw incompatible(value_type, item, op);
    // The subquery's column, seen as a column of a query around the value, is compared as `op`
    // compares them: where that needs other SQL than the column itself (a decimal compared by
    // value), the subquery's rows are read through a CTE that names its column.
    QueryColumn column = columns && !columns->empty() ? columns->front() : QueryColumn{};
    column.name = "z$v";
    Frame rows;
    rows.sources.push_back({"z$in", std::nullopt, std::vector<QueryColumn>{column}});
    frames_.push_back(std::move(rows));
    Expr item_column;
    item_column.kind = ExprKind::Column;
    item_column.names = {"z$in", "z$v"};
    comparison_operands(op, value, item_column, r.value_sql, r.item_sql);
    r.plain = r.value_sql == expr(value) && r.item_sql == expr(item_column);
    frames_.pop_back();
    return r;
}

std::string Translator::in_subquery(const Expr& value, const Select& sub, bool negated) {
    const RowComparison r = row_comparison("=", value, sub);
    const char* in = negated ? " NOT IN (" : " IN (";
    if (r.plain) return "(" + r.value_sql + in + r.sub + "))";
    return "(" + r.value_sql + in + "WITH \"z$in\"(\"z$v\") AS (" + r.sub + ") SELECT " + r.item_sql + " FROM \"z$in\"))";
}

std::string Translator::quantified(const Expr& e) {
    // = ANY is IN and <> ALL is NOT IN, whose value stays outside the subquery (an aggregate of
    // the query around it, in HAVING, cannot go inside).
    if (!e.all && e.text == "=") return in_subquery(*e.args[0], *e.sub, false);
    if (e.all && e.text == "<>") return in_subquery(*e.args[0], *e.sub, true);
    const RowComparison r = row_comparison(e.text, *e.args[0], *e.sub);
    // ALL is false where a row compares false, ANY true where one compares true; otherwise a row
    // that compares unknown (a NULL) leaves either unknown. No rows: ALL true, ANY false.
    const std::string compared = "(" + r.value_sql + " " + e.text + " " + r.item_sql + ")";
    auto some_row = [&](const std::string& condition) {
        return "EXISTS (WITH \"z$in\"(\"z$v\") AS (" + r.sub + ") SELECT 1 FROM \"z$in\" WHERE " + condition + ")";
    };
    const std::string decided = e.all ? "WHEN " + some_row("NOT " + compared) + " THEN 0"
                                      : "WHEN " + some_row(compared) + " THEN 1";
    return "(CASE " + decided + " WHEN " + some_row(compared + " IS NULL") + " THEN NULL ELSE " + (e.all ? "1" : "0") +
           " END)";
}

std::string Translator::func(const Expr& e) {
    const FuncMap* m = nullptr;
    for (const auto& f : kFuncs)
        if (e.text == f.tsql) m = &f;
    if (!m) throw TsqlError(195, "42000", "'" + e.text + "' is not a recognized built-in function name.", 15);
    if (e.star) {
        if (e.text != "COUNT" && e.text != "COUNT_BIG") throw syntax_error("*");
        return "count(*)";
    }
    int n = static_cast<int>(e.args.size());
    if (n < m->min_args || n > m->max_args) {
        if (m->min_args == m->max_args || m->max_args == 99)
            throw TsqlError(174, "42000",
                            "The " + e.text + " function requires " + std::to_string(m->min_args) + " argument(s).", 15);
        throw TsqlError(189, "42000", "The " + lower_case(e.text) + " function requires " + std::to_string(m->min_args) + " to " +
                                          std::to_string(m->max_args) + " arguments.", 15);
    }
    for (const TextArguments& r : kTextArguments) {
        if (e.text != r.tsql) continue;
        for (int i = 0; i < r.no_large_text; ++i)
            if (auto t = type_of(*e.args[i]); large_text(t))
                throw TsqlError(8116, "42000", "Argument data type " + t->name + " is invalid for argument " +
                                                   std::to_string(i + 1) + " of " + lower_case(e.text) + " function.");
    }
    if (e.text == "MIN" || e.text == "MAX")
        if (auto t = type_of(*e.args[0]); large_text(t))
            throw TsqlError(8117, "42000", "Operand data type " + t->name + " is invalid for " +
                                               (e.text == "MIN" ? "min" : "max") + " operator.");
    // NULLIF compares its arguments as = does.
    if (e.text == "NULLIF")
        if (auto ta = type_of(*e.args[0]), tb = type_of(*e.args[1]); large_text(ta) || large_text(tb))
            throw incompatible(ta, tb, "=");
    if (!*m->sqlite) return typed_func(e);
    std::string s = std::string(m->sqlite) + "(";
    if (e.distinct) s += "DISTINCT ";
    // SQLite's MIN and MAX order by their argument's collation: a table's decimal column has
    // TSQL_DECIMAL, any other decimal value (an integer or a text) is ordered as its decimal text.
    const bool decimal_order = (e.text == "MIN" || e.text == "MAX") && exact_decimal(*e.args[0], type_of(*e.args[0])) &&
                               !table_column(*e.args[0]);
    const int texts = text_arguments(e.text);
    for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        s += decimal_order ? "CAST(" + expr(*e.args[i]) + " AS TEXT) COLLATE TSQL_DECIMAL"
             : i < texts   ? text_operand(*e.args[i])
                           : expr(*e.args[i]);
    }
    if (e.text == "HASHBYTES") {
        // Texts are hashed in their SQL Server encoding: nvarchar as UTF-16LE,
        // varchar as single bytes.
        auto t = type_of(*e.args[1]);
        s += t && t->is_text() && !t->is_unicode() ? ",'v'" : ",'n'";
    }
    if (e.text == "DATALENGTH") {
        // Texts count in their SQL Server encoding, as HASHBYTES reads them.
        auto t = type_of(*e.args[0]);
        if (t && t->is_text()) s += t->is_unicode() ? ",'n'" : ",'v'";
    }
    if (e.text == "REPLICATE") {
        TsqlType t = replicate_type(type_of(*e.args[0]));
        s += "," + std::to_string(t.length) + (t.is_unicode() ? ",1" : ",0");
    }
    return s + ")";
}

std::optional<TsqlType> Translator::rounded_type(const std::string& function, const std::optional<TsqlType>& t) {
    if (!t) return t;
    if (function == "ROUND") {
        if (t->is_integer()) return make_type(t->name == "bigint" ? "bigint" : "int");
        if (t->name == "smallmoney") return make_type("money");
        if (t->name == "real") return make_type("float");
        return t;
    }
    // FLOOR and CEILING: a decimal loses its fraction.
    if (t->name == "decimal" || t->name == "numeric") return make_type(t->name, t->precision, 0);
    return t;
}

std::string Translator::typed_func(const Expr& e) {
    const std::string& f = e.text;
    const std::string name = lower_case(f);
    auto argument_type = [&](size_t i) { return type_of(*e.args[i]); };
    auto date_type = [&](size_t i) {
        auto t = argument_type(i);
        return t && t->is_datetime_family() ? t : std::nullopt;
    };
    if (f == "DATEADD") {
        const DatePart part = date_part(e.args[0]->text, name);
        if (auto t = date_type(2)) check_part_of_type(part, *t, name);
        std::string s = "tsql_dateadd('" + std::string(date_part_name(part)) + "'," + expr(*e.args[1]) + "," + expr(*e.args[2]);
        if (auto result = type_of(e)) s += "," + quote_text(result->text());
        return s + ")";
    }
    if (f == "YEAR" || f == "MONTH" || f == "DAY") return "tsql_datepart('" + name + "'," + expr(*e.args[0]) + ")";
    if (f == "DATEPART" || f == "DATEDIFF") {
        const DatePart part = date_part(e.args[0]->text, name);
        if (f == "DATEPART")
            if (auto t = date_type(1)) check_part_of_type(part, *t, name);
        std::string s = "tsql_" + name + "('" + date_part_name(part) + "'";
        for (size_t i = 1; i < e.args.size(); ++i) s += "," + expr(*e.args[i]);
        return s + ")";
    }
    if (f == "LEFT" || f == "RIGHT") {
        const auto t = argument_type(0);
        return "tsql_" + name + "(" + text_operand(*e.args[0]) + "," + expr(*e.args[1]) + (t && t->is_unicode() ? ",1)" : ",0)");
    }
    if (f == "CHARINDEX") {
        // Case matters where a column of a case-sensitive collation is searched or sought.
        bool sensitive = false;
        for (size_t i = 0; i < 2; ++i)
            if (const ColumnInfo* c = table_column(*e.args[i]))
                sensitive = sensitive || case_sensitive(text_column_collation(*c));
        return "tsql_charindex(" + text_operand(*e.args[0]) + "," + text_operand(*e.args[1]) + "," +
               (e.args.size() > 2 ? expr(*e.args[2]) : "1") + (sensitive ? ",1)" : ",0)");
    }
    if (f == "ROUND" || f == "FLOOR" || f == "CEILING") {
        const auto t = argument_type(0);
        if (t && (t->name == "bit" || !(t->is_integer() || t->is_exact_numeric() || t->name == "float" || t->name == "real")))
            throw TsqlError(8116, "42000", "Argument data type " + t->name + " is invalid for argument 1 of " + name +
                                               " function.");
        const auto result = rounded_type(f, t);
        const std::string value = t ? converted(*e.args[0], *t) : expr(*e.args[0]);
        const std::string type_text = quote_text(result ? result->text() : "");
        if (f != "ROUND") return "tsql_" + name + "(" + value + "," + type_text + ")";
        return "tsql_round(" + value + "," + expr(*e.args[1]) + "," + (e.args.size() > 2 ? expr(*e.args[2]) : "0") +
               "," + type_text + ")";
    }
    if (f == "IIF") {
        const Expr& condition = *e.args[0];
        const bool predicate =
            condition.kind == ExprKind::Exists || condition.kind == ExprKind::InList ||
            condition.kind == ExprKind::InSelect || condition.kind == ExprKind::Quantified ||
            condition.kind == ExprKind::Between ||
            condition.kind == ExprKind::Like || condition.kind == ExprKind::IsNull ||
            (condition.kind == ExprKind::Unary && condition.text == "NOT") ||
            (condition.kind == ExprKind::Binary && !is_arithmetic(condition));
        if (!predicate)
            throw TsqlError(4145, "42000",
                            "An expression of non-boolean type specified in a context where a condition is expected, "
                            "near ','.", 15);
        if (e.args[1]->kind == ExprKind::Null && e.args[2]->kind == ExprKind::Null)
            throw TsqlError(8133, "42000", "At least one of the result expressions in a CASE specification must be an "
                                           "expression other than the NULL constant.");
        return "CASE WHEN " + expr(condition) + " THEN " + expr(*e.args[1]) + " ELSE " + expr(*e.args[2]) + " END";
    }
    // CONCAT: each argument as a text of the result's kind, NULL as an empty text.
    const TsqlType result = *type_of(e);
    std::string s = "tsql_concat_values(";
    for (size_t i = 0; i < e.args.size(); ++i) {
        const auto t = argument_type(i);
        s += i ? "," : "";
        if (!t || t->is_text() || e.args[i]->kind == ExprKind::Null) s += expr(*e.args[i]);
        else s += "tsql_cast(" + converted(*e.args[i], result) + (result.is_unicode() ? ",'nvarchar(max)')" : ",'varchar(max)')");
    }
    return s + ")";
}

std::string Translator::unqualified_column(const std::string& name) const {
    // Only a name of the select list that no table of this query has needs a qualifier: SQLite
    // would bind it to the select list where SQL Server binds an outer query's column.
    if (!select_items_ || frames_.size() < 2 ||
        std::none_of(select_items_->begin(), select_items_->end(),
                     [&](const SelectItem& it) { return iequals(it.alias, name); }) ||
        bind_name(frames_.back().sources.begin(), frames_.back().sources.end(), name) != Binding::Unbound)
        return quote_ident(name);
    for (auto f = frames_.rbegin() + 1; f != frames_.rend(); ++f)
        for (auto source = f->sources.begin(); source != f->sources.end(); ++source) {
            if (bind_name(source, source + 1, name) != Binding::Bound) continue;
            // The outer table's alias must not name a table nearer the column.
            const bool shadowed = std::any_of(frames_.rbegin(), f, [&](const Frame& nearer) {
                return std::any_of(nearer.sources.begin(), nearer.sources.end(),
                                   [&](const Source& other) { return iequals(other.alias, source->alias); });
            });
            return shadowed ? quote_ident(name) : quote_ident(source->alias) + "." + quote_ident(name);
        }
    return quote_ident(name);
}

std::string Translator::expr(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Number: return e.text;
        case ExprKind::String:
        case ExprKind::NString: return quote_text(e.text);
        case ExprKind::Hex: return "x'" + (e.text.size() % 2 ? "0" + e.text : e.text) + "'";
        case ExprKind::Null: return "NULL";
        case ExprKind::Param: return "?" + std::to_string(e.param + 1);
        case ExprKind::Variable:
            if (e.text == "@@ROWCOUNT") return "tsql_rowcount()";
            if (e.text == "@@TRANCOUNT") return "tsql_trancount()";
            if (e.text == "@@FETCH_STATUS") return "tsql_fetch_status()";
            if (variables_)
                if (auto it = variables_->find(e.text); it != variables_->end()) return "?" + std::to_string(it->second.param);
            throw undeclared_variable(e.text);
        case ExprKind::Column: {
            if (e.names.size() == 1) return unqualified_column(e.names[0]);
            const std::string& qualifier = e.names[e.names.size() - 2];
            if (!std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) {
                    return std::any_of(f.sources.begin(), f.sources.end(),
                                       [&](const Source& s) { return names_source(s, qualifier); });
                }))
                throw unbound_identifier(e);
            return quote_ident(qualifier) + "." + quote_ident(e.names.back());
        }
        case ExprKind::Unary:
            if (e.text == "NOT") return "(NOT " + expr(*e.args[0]) + ")";
            return "(" + e.text + expr(*e.args[0]) + ")";
        case ExprKind::Binary: {
            if (e.text != "+" && operator_name(e.text)) return comparison(e.text, *e.args[0], *e.args[1]);
            if (e.text == "+" || e.text == "-")
                if (auto sql = date_arithmetic(e); !sql.empty()) return sql;
            std::string a = expr(*e.args[0]), b = expr(*e.args[1]);
            if (e.text == "+") {
                auto ta = type_of(*e.args[0]), tb = type_of(*e.args[1]);
                if (large_text(ta) || large_text(tb)) throw incompatible(ta, tb, "+");
                bool text_a = ta && (ta->is_text() || ta->is_binary()), text_b = tb && (tb->is_text() || tb->is_binary());
                bool num_a = ta && !text_a && !ta->is_datetime_family(), num_b = tb && !text_b && !tb->is_datetime_family();
                if ((text_a && (text_b || !tb)) || (text_b && !ta)) return "tsql_concat(" + a + "," + b + ")";
                if (num_a && num_b) return "(" + a + "+" + b + ")";
                return "tsql_add(" + a + "," + b + ")";
            }
            if (e.text == "/" || e.text == "%") b = "tsql_divisor(" + b + ")";
            return "(" + a + " " + e.text + " " + b + ")";
        }
        case ExprKind::Func: {
            if (e.text == "NULLIF" && e.args.size() == 2) {
                // NULLIF compares as = does; where that needs other SQL than SQLite's nullif, it is
                // the CASE it stands for.
                std::string value_sql, other_sql;
                comparison_operands("=", *e.args[0], *e.args[1], value_sql, other_sql);
                const std::string value = expr(*e.args[0]);
                if (value_sql != value || other_sql != expr(*e.args[1]))
                    return "CASE WHEN " + value_sql + " = " + other_sql + " THEN NULL ELSE " + value + " END";
            }
            std::string call = func(e);
            if (e.text == "COALESCE") return in_type(call, result_args(e), type_of(e));
            if (e.text == "ISNULL") return in_type(call, {e.args[1].get()}, type_of(e));
            if (e.text == "IIF") return in_type(call, {e.args[1].get(), e.args[2].get()}, type_of(e));
            return call;
        }
        case ExprKind::Cast: return cast_sql(e);
        case ExprKind::Case: {
            // A simple CASE is the searched CASE of its operand = each WHEN value, as SQL Server
            // runs it (the operand is read again for each).
            std::string s = "CASE";
            size_t i = e.has_operand ? 1 : 0;
            size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
            for (; i + 2 <= pairs_end; i += 2)
                s += " WHEN " + (e.has_operand ? comparison("=", *e.args[0], *e.args[i]) : expr(*e.args[i])) + " THEN " +
                     expr(*e.args[i + 1]);
            if (e.has_else) s += " ELSE " + expr(*e.args.back());
            return in_type(s + " END", result_args(e), type_of(e));
        }
        case ExprKind::Exists: return "EXISTS (" + select_sql(*e.sub, nullptr) + ")";
        case ExprKind::Subquery: return "(" + select_sql(*e.sub, nullptr) + ")";
        case ExprKind::InList: {
            // Each item as `=` compares it; where one needs other SQL than the plain translation,
            // the list is written as the ORs it stands for.
            std::string value = expr(*e.args[0]), plain, ors;
            bool exact = false;
            for (size_t i = 1; i < e.args.size(); ++i) {
                std::string value_sql, item_sql;
                comparison_operands("=", *e.args[0], *e.args[i], value_sql, item_sql);
                exact = exact || value_sql != value || item_sql != expr(*e.args[i]);
                plain += (i > 1 ? "," : "") + item_sql;
                ors += (i > 1 ? " OR " : "") + value_sql + " = " + item_sql;
            }
            if (exact) return e.negated ? "(NOT (" + ors + "))" : "(" + ors + ")";
            return "(" + value + (e.negated ? " NOT IN (" : " IN (") + plain + "))";
        }
        case ExprKind::InSelect: return in_subquery(*e.args[0], *e.sub, e.negated);
        case ExprKind::Quantified: return quantified(e);
        case ExprKind::Between: {
            std::string value_low, low, value_high, high;
            comparison_operands(">=", *e.args[0], *e.args[1], value_low, low);
            comparison_operands("<=", *e.args[0], *e.args[2], value_high, high);
            if (value_low == value_high)
                return "(" + value_low + (e.negated ? " NOT BETWEEN " : " BETWEEN ") + low + " AND " + high + ")";
            const std::string both = value_low + " >= " + low + " AND " + value_high + " <= " + high;
            return e.negated ? "(NOT (" + both + "))" : "(" + both + ")";
        }
        case ExprKind::Like: {
            // Case matters as the collation of a column (or a cast of one) on either side says;
            // a value's trailing blanks may go unmatched where neither side is Unicode.
            std::string named = column_collation(*e.args[0]);
            if (named.empty()) named = column_collation(*e.args[1]);
            auto unicode = [&](const Expr& side) {
                const auto t = type_of(side);
                return !t || t->is_unicode();
            };
            const int flags = (case_sensitive(named) ? 1 : 0) |
                              (!unicode(*e.args[0]) && !unicode(*e.args[1]) ? 2 : 0);
            const std::string like = "tsql_like(" + text_operand(*e.args[0]) + "," + text_operand(*e.args[1]) + "," +
                                     (e.args.size() > 2 ? text_operand(*e.args[2]) : "NULL") + "," +
                                     std::to_string(flags) + ")";
            return e.negated ? "(NOT " + like + ")" : like;
        }
        case ExprKind::IsNull: return "(" + expr(*e.args[0]) + (e.negated ? " IS NOT NULL)" : " IS NULL)");
    }
    throw syntax_error(e.text);
}

std::string Translator::digits_of(const Expr& e, const TsqlType& type) {
    // Integers that fit a bigint are exact as they are.
    const auto digits = type.is_exact_numeric() || type.is_text() ? long_literal(e) : std::nullopt;
    return digits ? quote_text(*digits) : expr(e);
}

std::string Translator::implicitly_converted(const std::string& sql, const std::optional<TsqlType>& from,
                                             const TsqlType& type) {
    // A decimal loses its fraction, a money value is rounded, as CAST converts them.
    if (from && type.is_integer() && from->is_exact_numeric())
        return "tsql_cast(" + sql + "," + quote_text(type.text()) + ",'" + cast_source(*from, type) + "')";
    if (from && type.is_text()) return styled(sql, *from, "");
    return sql;
}

std::string Translator::styled(const std::string& sql, const TsqlType& from, const std::string& style_sql) {
    if (!has_text_styles(from)) return sql;
    return "tsql_text(" + sql + "," + quote_text(from.text()) + "," +
           (style_sql.empty() ? std::to_string(default_text_style(from)) : style_sql) + ")";
}

std::string Translator::text_operand(const Expr& e) {
    const auto t = type_of(e);
    return t ? styled(expr(e), *t, "") : expr(e);
}

std::string Translator::converted(const Expr& e, const TsqlType& type) {
    const auto from = type.is_integer() || type.is_text() ? type_of(e) : std::nullopt;
    return implicitly_converted(digits_of(e, from && from->is_exact_numeric() ? *from : type), from, type);
}

std::string Translator::cast_sql(const Expr& e) {
    const Expr& value = *e.args[0];
    const auto from = type_of(value);
    const bool exact_to_integer = from && from->is_exact_numeric() && e.type.is_integer();
    // CONVERT's styles 1 and 2 of bytes (hexadecimal digits) are not written here.
    if (from && from->is_binary() && e.type.is_text() && e.args.size() > 1 &&
        !(e.args[1]->kind == ExprKind::Number && e.args[1]->text == "0"))
        throw not_run_here("a style other than 0 of a " + from->name + " is not written here.");
    std::string value_sql = digits_of(value, exact_to_integer ? *from : e.type);
    // A date, a float or a money value becomes a text by CONVERT's style, else by its default.
    if (from && e.type.is_text()) value_sql = styled(value_sql, *from, e.args.size() > 1 ? expr(*e.args[1]) : "");
    std::string s = "tsql_cast(" + value_sql + "," + quote_text(e.type.text());
    // A text becomes the bytes its type holds it in, a uniqueidentifier its 16 bytes; a decimal
    // loses its fraction, a money value is rounded.
    if (const CastSource source = from ? cast_source(*from, e.type) : 0) s += ",'" + std::string(1, source) + "'";
    // A text column's collation goes with its cast also where SQLite groups, sorts or unites.
    const std::string named = e.type.is_text() ? column_collation(e) : "";
    return s + ")" + (named.empty() ? "" : " COLLATE " + named);
}

std::string Translator::limit(const Expr& top) {
    // The parser refuses a negative literal.
    if (top.kind == ExprKind::Number) return " LIMIT " + top.text;
    return " LIMIT tsql_top(" + expr(top) + ")";
}

std::string Translator::top_limit(const SelectCore& c, const std::string& rows_sql) {
    if (!c.top_percent) return limit(*c.top);
    return " LIMIT tsql_top_percent(" + expr(*c.top) + ",(SELECT count(*) FROM (" + rows_sql + ")))";
}

std::string Translator::top_percent_rows(const std::string& ordered_sql, const Expr& top,
                                         const std::vector<QueryColumn>& columns) {
    // SQLite reads a LIMIT without the names of any query around it, where a subquery's rows may
    // depend on an outer query's columns: they are numbered and counted by window functions, in
    // the order the query gives them, and keep their names.
    std::string numbered, named;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string column = quote_ident("z$" + std::to_string(i + 1));
        numbered += (i ? "," : "") + column;
        named += (i ? ", " : "") + column + " AS " + quote_ident(columns[i].name);
    }
    return "WITH \"z$top\"(" + numbered + ") AS (" + ordered_sql + ") SELECT " + named +
           " FROM (SELECT *, row_number() OVER () AS \"z$row\", count(*) OVER () AS \"z$rows\" FROM \"z$top\")"
           " WHERE \"z$row\" <= tsql_top_percent(" + expr(top) + ",\"z$rows\") ORDER BY \"z$row\"";
}

std::string Translator::offset_fetch(const Select& s) {
    auto rows = [&](const Expr& e, const char* check) {
        // The parser refused a literal out of range.
        return e.kind == ExprKind::Number ? e.text : std::string(check) + "(" + expr(e) + ")";
    };
    return " LIMIT " + (s.fetch ? rows(*s.fetch, "tsql_fetch") : std::string("-1")) + " OFFSET " +
           rows(*s.offset, "tsql_offset");
}

std::string Translator::table_expr(const Expr& e, const TableInfo* table, const TsqlType* converted_to) {
    Frame f;
    if (table) f.sources.push_back({table->name, *table, {}});
    frames_.push_back(std::move(f));
    std::string s = converted_to ? converted(e, *converted_to) : expr(e);
    frames_.pop_back();
    return s;
}

// ---- queries ----

namespace {

// A #temp table of fewer rows leads the joins it is written first in.
constexpr long long kSmallWorkTable = 1000;

// A value known before any row is read: a literal, a parameter, a variable.
bool known_value(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Number: case ExprKind::String: case ExprKind::NString: case ExprKind::Hex:
        case ExprKind::Null: case ExprKind::Param: case ExprKind::Variable:
            return true;
        case ExprKind::Unary: case ExprKind::Cast:
            return known_value(*e.args[0]);
        default:
            return false;
    }
}

// Whether `e` is a column of a table other than the one `alias` names (qualified: an
// unqualified column may be the work table's own).
bool column_of_another(const Expr& e, const std::string& alias) {
    return e.kind == ExprKind::Column && e.names.size() >= 2 && !iequals(e.names[e.names.size() - 2], alias);
}

// Whether a condition of `where` (one of its ANDs) compares a column of a table other than
// `alias` with known values: that table may well narrow the rows sooner than the work table.
bool narrows_another_table(const Expr& where, const std::string& alias) {
    if (where.kind == ExprKind::Binary && iequals(where.text, "AND"))
        return narrows_another_table(*where.args[0], alias) || narrows_another_table(*where.args[1], alias);
    static const char* const kComparisons[] = {"=", "<", ">", "<=", ">="};
    if (where.kind == ExprKind::Binary &&
        std::any_of(std::begin(kComparisons), std::end(kComparisons), [&](const char* op) { return where.text == op; }))
        return (column_of_another(*where.args[0], alias) && known_value(*where.args[1])) ||
               (column_of_another(*where.args[1], alias) && known_value(*where.args[0]));
    if ((where.kind == ExprKind::Between || where.kind == ExprKind::InList) && !where.negated)
        return column_of_another(*where.args[0], alias) &&
               std::all_of(where.args.begin() + 1, where.args.end(), [](const ExprP& a) { return known_value(*a); });
    return false;
}

}  // namespace

bool Translator::led_by_temp_table(const TableRef& r) {
    const TableRef* first = &r;
    while (first->join != JoinKind::None) first = first->left.get();
    if (first->derived || !first->object.temp()) return false;
    // Every join of the chain asks about the same first table: its rows are counted once.
    auto [known, added] = temp_table_leads_.try_emplace(first, false);
    if (!added) return known->second;
    // A big work table leads too, unless a condition on another table could narrow the rows sooner.
    known->second = catalog_.temp_table_rows(first->object.name) < kSmallWorkTable || !where_ ||
                    !narrows_another_table(*where_, first->alias.empty() ? first->object.name : first->alias);
    return known->second;
}

std::string Translator::from_sql(const TableRef& r, Frame& frame) {
    if (r.join != JoinKind::None) {
        const size_t first = frame.sources.size();
        std::string left = from_sql(*r.left, frame);
        std::string right = from_sql(*r.right, frame);
        if (r.right->join != JoinKind::None) right = "(" + right + ")";
        static const char* names[] = {"", " JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN ", " CROSS JOIN "};
        // SQL Server compiles a statement knowing how many rows its #temp tables hold, and a work
        // table of a few rows leads the joins into the big tables it looks up. SQLite has no
        // statistics for them and takes every table for a million rows: it would as soon scan the
        // big table and look the work table up. An inner join chain that a #temp table leads
        // therefore keeps its written order (SQLite's CROSS JOIN: the same rows, the left side
        // outer), as every inner join of a query under OPTION (FORCE ORDER) does; unless the
        // work table is big and the query's conditions narrow another table by known values,
        // which may well find fewer rows first.
        const JoinKind kind =
            r.join == JoinKind::Inner && (force_order_ || led_by_temp_table(r)) ? JoinKind::Cross : r.join;
        std::string s = left + names[static_cast<int>(kind)] + right;
        if (r.on) {
            check_on_names(*r.on, frame, first, frames_);
            frames_.push_back(frame);
            s += " ON " + expr(*r.on);
            frames_.pop_back();
        }
        return s;
    }
    if (r.derived) {
        QueryColumns columns;
        std::string s = "(" + select_sql(*r.derived, &columns) + ") AS " + quote_ident(r.alias);
        frame.sources.push_back({r.alias, std::nullopt, std::move(columns)});
        return s;
    }
    const ObjectName& n = r.object;
    if (n.schema.empty() && n.database.empty()) {
        for (auto it = ctes_.rbegin(); it != ctes_.rend(); ++it)
            for (const auto& c : *it)
                if (iequals(c.name, n.name)) {
                    std::string alias = r.alias.empty() ? n.name : r.alias;
                    frame.sources.push_back({alias, std::nullopt, c.columns});
                    return quote_ident(c.name) + " AS " + quote_ident(alias);
                }
    }
    auto t = resolve(n);
    if (!t) throw invalid_object(n);
    std::string alias = r.alias.empty() ? n.name : r.alias;
    frame.sources.push_back({alias, *t, {}});
    return t->sql_ref + " AS " + quote_ident(alias);
}

std::string Translator::local_column(const Expr& e) const {
    const auto& sources = frames_.back().sources;
    if (e.names.size() >= 2) {
        for (const auto& s : sources)
            if (names_source(s, e.names[e.names.size() - 2])) return s.alias + "." + e.names.back();
        return "";
    }
    for (auto s = sources.begin(); s != sources.end(); ++s)
        if (bind_name(s, s + 1, e.names[0]) == Binding::Bound) return s->alias + "." + e.names[0];
    return "";
}

bool Translator::aggregates_here(const Expr& e) const {
    if (is_aggregate(e)) {
        if (frames_.size() < 2 || e.star) return true;
        bool local = false;
        for (const auto& a : e.args)
            if (a) for_each_column(*a, [&](const Expr& col) { local = local || !local_column(col).empty(); });
        return local;
    }
    return std::any_of(e.args.begin(), e.args.end(), [&](const ExprP& a) { return a && aggregates_here(*a); });
}

bool Translator::same_expr(const Expr& a, const Expr& b) const {
    if (a.kind == ExprKind::Column && b.kind == ExprKind::Column) {
        const std::string la = local_column(a), lb = local_column(b);
        if (!la.empty() || !lb.empty()) return iequals(la, lb);
        return a.names.size() == b.names.size() &&
               std::equal(a.names.begin(), a.names.end(), b.names.begin(), iequals);
    }
    if (a.kind != b.kind || a.text != b.text || a.param != b.param || a.negated != b.negated ||
        a.distinct != b.distinct || a.star != b.star || a.has_operand != b.has_operand || a.has_else != b.has_else ||
        a.sub || b.sub || a.args.size() != b.args.size() || (a.kind == ExprKind::Cast && a.type.text() != b.type.text()))
        return false;
    for (size_t i = 0; i < a.args.size(); ++i)
        if (!same_expr(*a.args[i], *b.args[i])) return false;
    return true;
}

void Translator::check_grouped(const Expr& e, const std::vector<ExprP>& group_by, int native,
                               const char* clause) const {
    if (is_aggregate(e) || std::any_of(group_by.begin(), group_by.end(), [&](const ExprP& g) { return same_expr(e, *g); }))
        return;
    if (e.kind == ExprKind::Column) {
        if (std::string column = local_column(e); !column.empty()) throw not_grouped(native, column, clause);
        return;
    }
    for (const auto& a : e.args)
        if (a) check_grouped(*a, group_by, native, clause);
}

std::string Translator::core_sql(const SelectCore& c, bool wrap_top, QueryColumns* columns,
                                 const std::vector<QueryColumn>* convert_to) {
    Scoped<const std::vector<SelectItem>*> items(select_items_, &c.items);
    Frame frame;
    std::string from;
    if (c.from) {
        const Expr* outer_where = where_;
        where_ = c.where.get();
        from = " FROM " + from_sql(*c.from, frame);
        where_ = outer_where;
    }
    frames_.push_back(std::move(frame));
    if (columns) columns->emplace();
    const bool has_star = std::any_of(c.items.begin(), c.items.end(), [](const SelectItem& it) { return it.star; });
    // HAVING without GROUP BY makes the rows one group, also when its select list holds no
    // aggregate: SQLite takes a query for an aggregate by its select list alone.
    bool one_group = c.having && c.group_by.empty() &&
                     std::none_of(c.items.begin(), c.items.end(),
                                  [](const SelectItem& it) { return !it.star && has_aggregate(*it.expr); });
    std::string s = "SELECT ";
    if (c.distinct) s += "DISTINCT ";
    for (size_t i = 0; i < c.items.size(); ++i) {
        const SelectItem& it = c.items[i];
        if (i) s += ", ";
        if (it.star) {
            if (!it.star_qualifier.empty() &&
                std::none_of(frames_.back().sources.begin(), frames_.back().sources.end(),
                             [&](const Source& src) { return names_source(src, it.star_qualifier); }))
                throw TsqlError(107, "42000", "The column prefix '" + it.star_qualifier +
                                                  "' does not match with a table name or alias name used in the query.");
            s += it.star_qualifier.empty() ? "*" : quote_ident(it.star_qualifier) + ".*";
            if (columns && *columns) {
                for (const Source& src : frames_.back().sources) {
                    if (!it.star_qualifier.empty() && !iequals(src.alias, it.star_qualifier)) continue;
                    if (src.table) {
                        for (const auto& col : src.table->columns)
                            (*columns)->push_back({col.name, col.type, false, true, text_column_collation(col)});
                    } else if (src.columns) {
                        (*columns)->insert((*columns)->end(), src.columns->begin(), src.columns->end());
                    } else {
                        columns->reset();
                        break;
                    }
                }
            }
            continue;
        }
        std::string name = it.alias;
        if (name.empty() && it.expr->kind == ExprKind::Column) name = it.expr->names.back();
        std::string value = expr(*it.expr);
        if (query_depth_ == result_depth_ && it.expr->kind == ExprKind::Number)
            if (auto t = type_of(*it.expr)) value = converted(*it.expr, *t);
        if (query_depth_ == result_depth_ && is_arithmetic(*it.expr))
            if (auto t = type_of(*it.expr); t && t->is_exact_numeric())
                // SQLite computes decimals as floating point: the result comes with the type's scale.
                value = "tsql_cast(" + value + "," + quote_text(t->text()) + ")";
        if (convert_to && i < convert_to->size() && !has_star)
            value = in_type(value, {it.expr.get()}, (*convert_to)[i].type);
        if (one_group) {
            value = "CASE WHEN count(*) >= 0 THEN " + value + " END";
            one_group = false;
        }
        s += value + " AS " + quote_ident(name);
        if (columns && *columns)
            (*columns)->push_back({name, type_of(*it.expr), it.expr->kind == ExprKind::Null, exact_value(*it.expr),
                                   column_collation(*it.expr)});
    }
    if (c.distinct)
        for (const SelectItem& it : c.items) {
            std::vector<std::optional<TsqlType>> types;
            if (!it.star) types.push_back(type_of(*it.expr));
            for (const Source& src : frames_.back().sources) {
                if (!it.star || (!it.star_qualifier.empty() && !iequals(src.alias, it.star_qualifier))) continue;
                if (src.table)
                    for (const auto& col : src.table->columns) types.push_back(col.type);
                else if (src.columns)
                    for (const auto& col : *src.columns) types.push_back(col.type);
            }
            for (const auto& t : types)
                if (large_text(t)) throw not_distinct(*t);
        }
    s += from;
    // SQLite would take a name of the select list for a column where no table has one; SQL
    // Server's WHERE, GROUP BY and HAVING see the tables' columns alone.
    auto no_select_names = [&](const Expr& clause) {
        for_each_column(clause, [&](const Expr& col) {
            if (col.names.size() != 1 || bind_name(frames_, col.names[0]) != Binding::Unbound) return;
            if (std::any_of(c.items.begin(), c.items.end(),
                            [&](const SelectItem& it) { return iequals(it.alias, col.names[0]); }))
                throw invalid_column(col.names[0]);
        });
    };
    if (c.where) no_select_names(*c.where);
    for (const auto& g : c.group_by) no_select_names(*g);
    if (c.having) no_select_names(*c.having);
    // A grouped query (GROUP BY, HAVING, or an aggregate in its select list) names only the
    // expressions it groups by, aggregates and outer queries' columns; SQLite would take a value
    // of any row of the group.
    if (c.where && aggregates_here(*c.where))
        throw TsqlError(147, "42000", "An aggregate may not appear in the WHERE clause unless it is in a subquery "
                                      "contained in a HAVING clause or a select list, and the column being aggregated "
                                      "is an outer reference.");
    for (const auto& g : c.group_by)
        if (has_aggregate(*g, true))
            throw TsqlError(144, "42000", "Cannot use an aggregate or a subquery in an expression used for the group "
                                          "by list of a GROUP BY clause.");
    if (grouped(c)) {
        for (const SelectItem& it : c.items) {
            if (!it.star) {
                check_grouped(*it.expr, c.group_by, 8120, "select list");
                continue;
            }
            // A star names every column of its tables: each must be a group.
            for (const Source& src : frames_.back().sources) {
                if (!it.star_qualifier.empty() && !iequals(src.alias, it.star_qualifier)) continue;
                std::vector<std::string> names;
                if (src.table)
                    for (const auto& col : src.table->columns) names.push_back(col.name);
                else if (src.columns)
                    for (const auto& col : *src.columns) names.push_back(col.name);
                for (const std::string& name : names) {
                    Expr column;
                    column.kind = ExprKind::Column;
                    column.names = {src.alias, name};
                    check_grouped(column, c.group_by, 8120, "select list");
                }
            }
        }
        if (c.having) check_grouped(*c.having, c.group_by, 8121, "HAVING clause");
    }
    if (c.where) s += " WHERE " + expr(*c.where);
    if (!c.group_by.empty()) {
        s += " GROUP BY ";
        for (size_t i = 0; i < c.group_by.size(); ++i) {
            if (large_text(type_of(*c.group_by[i]))) throw not_sortable();
            s += (i ? ", " : "") + expr(*c.group_by[i]);
        }
    }
    if (c.having) s += " HAVING " + expr(*c.having);
    if (wrap_top && c.top)
        s = "SELECT * FROM (" +
            (c.top_percent && frames_.size() > 1 && columns && *columns ? top_percent_rows(s, *c.top, **columns)
                                                                         : s + top_limit(c, s)) +
            ")";
    frames_.pop_back();
    return s;
}

// Opens a CTE scope (closed by the caller) and returns the WITH clause.
std::string Translator::ctes_sql(const std::vector<Cte>& ctes) {
    std::string out = "WITH ";
    ctes_.emplace_back();
    for (size_t i = 0; i < ctes.size(); ++i) {
        const Cte& c = ctes[i];
        if (i) out += ", ";
        out += quote_ident(c.name);
        if (!c.columns.empty()) {
            out += "(";
            for (size_t k = 0; k < c.columns.size(); ++k) out += (k ? "," : "") + quote_ident(c.columns[k]);
            out += ")";
        }
        QueryColumns columns;
        out += " AS (" + select_sql(*c.query, &columns) + ")";
        if (columns)
            for (size_t k = 0; k < c.columns.size() && k < columns->size(); ++k) (*columns)[k].name = c.columns[k];
        ctes_.back().push_back({c.name, std::move(columns)});
    }
    return out + " ";
}

std::string Translator::select_sql(const Select& s, QueryColumns* columns) {
    struct Nesting {
        int& depth;
        bool& force_order;
        bool forced_before;
        ~Nesting() {
            --depth;
            force_order = forced_before;
        }
    } nesting{++query_depth_, force_order_, force_order_};
    force_order_ = force_order_ || s.force_order;
    std::string out;
    if (!s.ctes.empty()) out = ctes_sql(s.ctes);
    bool compound = s.cores.size() > 1;
    // The result's types tell what SQL Server cannot compare: a set operator other than UNION ALL
    // compares whole rows, and ORDER BY may name a column by its number or alias.
    QueryColumns own_columns;
    const bool distinct_rows =
        std::any_of(s.set_ops.begin(), s.set_ops.end(), [](const std::string& op) { return op != "UNION ALL"; });
    // Rows of a TOP ... PERCENT in a subquery are counted by their columns (see top_percent_rows).
    const bool top_percent = !frames_.empty() && std::any_of(s.cores.begin(), s.cores.end(),
                                                             [](const SelectCore& c) { return c.top_percent; });
    QueryColumns* const result =
        columns || !(distinct_rows || !s.order_by.empty() || top_percent) ? columns : &own_columns;
    std::vector<std::string> cores;
    std::vector<QueryColumns> core_columns(s.cores.size());
    for (size_t i = 0; i < s.cores.size(); ++i) {
        cores.push_back(core_sql(s.cores[i], compound, result ? &core_columns[i] : nullptr));
        if (!result) continue;
        if (i == 0) {
            *result = core_columns[0];
        } else if (*result && core_columns[i] && core_columns[i]->size() == (*result)->size()) {
            // The names come from the first query, the types from all by precedence.
            for (size_t k = 0; k < core_columns[i]->size(); ++k) {
                QueryColumn& mine = (**result)[k];
                const QueryColumn& theirs = (*core_columns[i])[k];
                if (theirs.untyped_null) continue;
                mine.exact = (mine.exact || mine.untyped_null) && theirs.exact;
                if (mine.collation != theirs.collation) mine.collation.clear();
                if (mine.untyped_null) mine.type = theirs.type;
                else if (mine.type && theirs.type) mine.type = common_type(*mine.type, *theirs.type);
                mine.untyped_null = false;
            }
        } else {
            result->reset();
        }
    }
    if (distinct_rows && result && *result)
        for (const QueryColumn& col : **result)
            if (large_text(col.type)) throw not_distinct(*col.type);
    for (size_t i = 0; i < cores.size(); ++i) {
        if (compound && columns && *columns && core_columns[i]) {
            // A query whose columns have other types than the union's converts its values.
            bool differs = false;
            for (size_t k = 0; k < (*columns)->size(); ++k) {
                const auto &mine = (**columns)[k].type, &theirs = (*core_columns[i])[k].type;
                differs = differs || (mine && theirs && mine->name != theirs->name);
            }
            QueryColumns converted_columns;
            if (differs) cores[i] = core_sql(s.cores[i], compound, &converted_columns, &**columns);
        }
        out += (i ? " " + s.set_ops[i - 1] + " " : "") + cores[i];
    }
    if (!s.order_by.empty()) {
        // ORDER BY sees the select list's aliases and the FROM clause of a single query.
        Frame f;
        if (!compound && s.cores[0].from) {
            size_t depth = frames_.size();
            from_sql(*s.cores[0].from, f);
            frames_.resize(depth);
        }
        frames_.push_back(std::move(f));
        // ORDER BY binds the select list's names first, as SQLite does.
        Scoped<const std::vector<SelectItem>*> no_items(select_items_, nullptr);
        out += " ORDER BY ";
        for (size_t i = 0; i < s.order_by.size(); ++i) {
            const Expr& item = *s.order_by[i].expr;
            if (!compound) check_order_item(item, s.cores[0]);
            std::optional<TsqlType> type = type_of(item);
            if (result && *result) {
                const auto& named = **result;
                if (item.kind == ExprKind::Number && item.text.size() < 5 &&
                    item.text.find_first_not_of("0123456789") == std::string::npos) {
                    const size_t position = std::stoul(item.text);
                    if (position >= 1 && position <= named.size()) type = named[position - 1].type;
                } else if (item.kind == ExprKind::Column && item.names.size() == 1) {
                    for (const QueryColumn& col : named)
                        if (iequals(col.name, item.names[0])) type = col.type;
                }
            }
            if (large_text(type)) throw not_sortable();
            std::string sql = expr(item);
            // A decimal value that is no table's column sorts by value, as its decimal text.
            if (exact_decimal(item, type) && !table_column(item)) sql = "CAST(" + sql + " AS TEXT) COLLATE TSQL_DECIMAL";
            out += (i ? ", " : "") + sql + (s.order_by[i].desc ? " DESC" : "");
        }
        frames_.pop_back();
    }
    if (s.offset) out += offset_fetch(s);
    if (!compound && s.cores[0].top_percent && !frames_.empty() && result && *result)
        out = top_percent_rows(out, *s.cores[0].top, **result);
    else if (!compound && s.cores[0].top && (s.cores[0].top_percent || !keeps_every_row(*s.cores[0].top)))
        out += top_limit(s.cores[0], cores[0]);
    if (!s.ctes.empty()) ctes_.pop_back();
    return out;
}

bool Translator::grouped(const SelectCore& c) {
    return !c.group_by.empty() || c.having ||
           std::any_of(c.items.begin(), c.items.end(), [](const SelectItem& it) { return !it.star && has_aggregate(*it.expr); });
}

void Translator::check_order_item(const Expr& item, const SelectCore& c) const {
    // A position, or a name of the select list.
    if (item.kind == ExprKind::Number) return;
    if (item.kind == ExprKind::Column && item.names.size() == 1 &&
        std::any_of(c.items.begin(), c.items.end(), [&](const SelectItem& it) {
            return iequals(it.alias, item.names[0]) ||
                   (it.alias.empty() && it.expr && it.expr->kind == ExprKind::Column && iequals(it.expr->names.back(), item.names[0]));
        }))
        return;
    if (grouped(c)) check_grouped(item, c.group_by, 8127, "ORDER BY clause");
    if (c.distinct && !std::any_of(c.items.begin(), c.items.end(),
                                   [&](const SelectItem& it) { return it.star || same_expr(item, *it.expr); }))
        throw TsqlError(145, "42000", "ORDER BY items must appear in the select list if SELECT DISTINCT is specified.");
}

Translation Translator::select(const Select& s) {
    Translation t;
    QueryColumns columns;
    result_depth_ = query_depth_ + 1;
    t.sql = select_sql(s, &columns);
    if (columns)
        for (const auto& c : *columns) t.column_types.push_back(c.untyped_null ? make_type("int") : c.type);
    return t;
}

// ---- DML ----

namespace {

TsqlError identity_not_allowed(const TableInfo& t) {
    return TsqlError(544, "23000", "Cannot insert explicit value for identity column in table '" + t.name +
                                       "' when IDENTITY_INSERT is set to OFF.");
}

TsqlError identity_required(const TableInfo& t) {
    return TsqlError(545, "23000", "Explicit value must be specified for identity column in table '" + t.name +
                                       "' either when IDENTITY_INSERT is set to ON or when a replication user is "
                                       "inserting into a NOT FOR REPLICATION identity column.");
}

}  // namespace

Translation Translator::insert(const Statement& st) {
    Translation t;
    auto target = resolve(st.target);
    if (!target) throw invalid_object(st.target);
    t.target = target;
    if (target->catalog_view) throw TsqlError(259, "42000", "Ad hoc updates to system catalogs are not allowed.");
    std::string sql = "INSERT INTO " + target->sql_ref;
    if (st.default_values) {
        if (identity_insert_ && target->identity()) throw identity_required(*target);
        t.sql = sql + " DEFAULT VALUES";
        return t;
    }
    std::vector<const ColumnInfo*> cols;
    if (st.columns.empty()) {
        for (const auto& c : target->columns)
            if (!c.identity) cols.push_back(&c);
    } else {
        for (const auto& name : st.columns) {
            const ColumnInfo* c = target->column(name);
            if (!c) throw TsqlError(207, "42S22", "Invalid column name '" + name + "'.");
            cols.push_back(c);
        }
    }
    for (const ColumnInfo* c : cols)
        if (c->identity && !identity_insert_) throw identity_not_allowed(*target);
    if (identity_insert_ && target->identity() &&
        std::find(cols.begin(), cols.end(), target->identity()) == cols.end())
        throw identity_required(*target);
    sql += " (";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? "," : "") + quote_ident(cols[i]->name);
    sql += ") ";
    auto parameter = [](const ExprP& e) { return e->kind == ExprKind::Param; };
    auto of_parameters = [&](const std::vector<ExprP>& row) {
        return row.size() == cols.size() && std::all_of(row.begin(), row.end(), parameter);
    };
    if (st.values.size() > 1 && static_cast<int>(cols.size()) <= kRowSourceColumns &&
        std::all_of(st.values.begin(), st.values.end(), of_parameters)) {
        // One short text, compiled once, for any number of rows: a multi-row VALUES costs SQLite
        // a compilation of every value.
        sql += "SELECT ";
        for (size_t i = 0; i < cols.size(); ++i) {
            if (i) sql += ',';
            sql += "tsql_store(r." + row_source_column(static_cast<int>(i)) + store_arguments(*cols[i]);
        }
        t.sql = sql + " FROM tsql_rows(?1) AS r";
        t.rows_of_parameters = true;
        return t;
    }
    if (!st.values.empty()) {
        sql += "VALUES ";
        frames_.push_back(Frame{});
        // The same for every row: a multi-row INSERT may have thousands.
        std::vector<std::string> arguments;
        for (const ColumnInfo* c : cols) arguments.push_back(store_arguments(*c));
        for (size_t r = 0; r < st.values.size(); ++r) {
            const auto& row = st.values[r];
            if (row.size() != cols.size())
                throw TsqlError(row.size() > cols.size() ? 110 : 109, "21S01",
                                row.size() > cols.size()
                                    ? "There are fewer columns in the INSERT statement than values specified in the VALUES clause. The number of values in the VALUES clause must match the number of columns specified in the INSERT statement."
                                    : "There are more columns in the INSERT statement than values specified in the VALUES clause. The number of values in the VALUES clause must match the number of columns specified in the INSERT statement.");
            sql += r ? ",(" : "(";
            for (size_t i = 0; i < row.size(); ++i) {
                std::string v = row[i]->kind == ExprKind::Column && row[i]->names.size() == 1 &&
                                        iequals(row[i]->names[0], "DEFAULT")
                                    ? throw syntax_error("DEFAULT")
                                    : converted(*row[i], cols[i]->type);
                if (i) sql += ',';
                sql += "tsql_store(";
                sql += v;
                sql += arguments[i];
            }
            sql += ")";
        }
        frames_.pop_back();
    } else {
        QueryColumns source_columns;
        std::string inner = select_sql(*st.select, &source_columns);
        std::string src = "z$insert_source";
        std::string cte = "WITH " + quote_ident(src) + "(";
        std::string values;
        for (size_t i = 0; i < cols.size(); ++i) {
            std::string v = "v" + std::to_string(i + 1);
            cte += (i ? "," : "") + quote_ident(v);
            const auto from = source_columns && i < source_columns->size() ? (*source_columns)[i].type : std::nullopt;
            values += (i ? "," : "") + store(implicitly_converted(quote_ident(v), from, cols[i]->type), *cols[i]);
        }
        cte += ") AS (" + inner + ") ";
        sql = cte + sql + "SELECT " + values + " FROM " + quote_ident(src) + " WHERE 1";
    }
    t.sql = sql;
    return t;
}

namespace {

const TableRef* find_leaf(const TableRef& r, const std::string& name) {
    if (r.join != JoinKind::None) {
        if (const TableRef* l = find_leaf(*r.left, name)) return l;
        return find_leaf(*r.right, name);
    }
    if (r.derived) return nullptr;
    if (r.alias.empty() ? iequals(r.object.name, name) : iequals(r.alias, name)) return &r;
    return nullptr;
}

}  // namespace

std::string Translator::dml_from_target(const Statement& st, std::optional<TableInfo>& target, std::string& alias) {
    const TableRef* leaf = st.target.schema.empty() ? find_leaf(*st.from, st.target.name) : nullptr;
    ObjectName name = leaf ? leaf->object : st.target;
    target = resolve(name);
    if (!target) throw invalid_object(name);
    alias = leaf ? (leaf->alias.empty() ? leaf->object.name : leaf->alias) : "";
    Frame f;
    std::string from = from_sql(*st.from, f);
    if (alias.empty()) {
        // The target is not part of FROM: SQL Server joins it in as a cross join.
        alias = st.target.name;
        from = target->sql_ref + " AS " + quote_ident(alias) + ", " + from;
        f.sources.insert(f.sources.begin(), {alias, *target, {}});
    }
    frames_.push_back(std::move(f));
    return from;
}

Translation Translator::update(const Statement& st) {
    if (st.from) {
        // UPDATE alias SET ... FROM ...: the matched rows and their new values
        // are computed by one join, then written by rowid.
        Translation t;
        std::string alias;
        std::string from = dml_from_target(st, t.target, alias);
        const TableInfo& target = *t.target;
        std::string inner = "SELECT " + quote_ident(alias) + ".rowid AS \"z$rowid\"";
        std::string sets;
        for (size_t i = 0; i < st.set.size(); ++i) {
            const ColumnInfo* c = target.column(st.set[i].first);
            if (!c) throw TsqlError(207, "42S22", "Invalid column name '" + st.set[i].first + "'.");
            if (c->identity) throw TsqlError(8102, "42000", "Cannot update identity column '" + c->name + "'.");
            inner += ", " + converted(*st.set[i].second, c->type) + " AS \"z$v" + std::to_string(i) + "\"";
            sets += (i ? ", " : "") + quote_ident(c->name) + " = " + store("\"z$m\".\"z$v" + std::to_string(i) + "\"", *c);
        }
        inner += " FROM " + from;
        if (st.where) inner += " WHERE " + expr(*st.where);
        frames_.pop_back();
        t.sql = "UPDATE " + target.sql_ref + " SET " + sets + " FROM (" + inner + ") AS \"z$m\" WHERE " +
                target.sql_ref + ".rowid = \"z$m\".\"z$rowid\"";
        return t;
    }
    Translation t;
    auto target = resolve(st.target);
    if (!target) throw invalid_object(st.target);
    t.target = target;
    Frame f;
    f.sources.push_back({st.target.name, *target, {}});
    frames_.push_back(std::move(f));
    std::string sql = "UPDATE " + target->sql_ref + " AS " + quote_ident(st.target.name) + " SET ";
    for (size_t i = 0; i < st.set.size(); ++i) {
        const ColumnInfo* c = target->column(st.set[i].first);
        if (!c) throw TsqlError(207, "42S22", "Invalid column name '" + st.set[i].first + "'.");
        if (c->identity)
            throw TsqlError(8102, "42000", "Cannot update identity column '" + c->name + "'.");
        sql += (i ? ", " : "") + quote_ident(c->name) + " = " + store(converted(*st.set[i].second, c->type), *c);
    }
    if (st.where) sql += " WHERE " + expr(*st.where);
    if (st.top) sql += limit(*st.top);
    frames_.pop_back();
    t.sql = sql;
    return t;
}

Translation Translator::remove(const Statement& st) {
    Translation t;
    std::string with = st.ctes.empty() ? "" : ctes_sql(st.ctes);
    if (st.from) {
        // DELETE alias FROM ...: the rows to delete are those the join matches.
        std::string alias;
        std::string from = dml_from_target(st, t.target, alias);
        std::string inner = "SELECT " + quote_ident(alias) + ".rowid FROM " + from;
        if (st.where) inner += " WHERE " + expr(*st.where);
        frames_.pop_back();
        t.sql = with + "DELETE FROM " + t.target->sql_ref + " WHERE rowid IN (" + inner + ")";
        if (!st.ctes.empty()) ctes_.pop_back();
        return t;
    }
    auto target = resolve(st.target);
    if (!target) throw invalid_object(st.target);
    t.target = target;
    Frame f;
    f.sources.push_back({st.target.name, *target, {}});
    frames_.push_back(std::move(f));
    std::string sql = with + "DELETE FROM " + target->sql_ref + " AS " + quote_ident(st.target.name);
    if (st.where) sql += " WHERE " + expr(*st.where);
    if (st.top) sql += limit(*st.top);
    frames_.pop_back();
    if (!st.ctes.empty()) ctes_.pop_back();
    t.sql = sql;
    return t;
}

Translator::MatchSet Translator::match_set(const Statement& st, const std::vector<const Expr*>& refs) {
    MatchSet m;
    std::string with = st.ctes.empty() ? "" : ctes_sql(st.ctes);
    std::string alias, from;
    if (st.kind == StmtKind::Update && st.from) {
        from = dml_from_target(st, m.target, alias);
    } else {
        m.target = resolve(st.target);
        if (!m.target) throw invalid_object(st.target);
        alias = st.target_alias.empty() ? st.target.name : st.target_alias;
        Frame f;
        if (st.kind == StmtKind::Merge) from = from_sql(*st.from, f);
        f.sources.push_back({alias, *m.target, {}});
        frames_.push_back(std::move(f));
    }
    const TableInfo& target = *m.target;
    if (target.catalog_view) throw TsqlError(259, "42000", "Ad hoc updates to system catalogs are not allowed.");
    // Rows sent to the client could no longer be those a trigger leaves behind.
    if (st.output && !st.output->into && !catalog_.triggers(target).empty())
        throw TsqlError(334, "42000", "The target table '" + target.name +
                                          "' of the DML statement cannot have any enabled triggers if the statement "
                                          "contains an OUTPUT clause without INTO clause.");
    const std::string key = quote_ident(alias) + "." + (target.view ? "\"z_rv\"" : "rowid");

    // The statement's actions as clauses; an UPDATE is one unconditional clause.
    struct Clause {
        MergeWhen when;
        const Expr* condition;
        MergeAction action;
        const std::vector<std::pair<std::string, ExprP>>* set;
        const MergeClause* merge;
    };
    std::vector<Clause> clauses;
    if (st.kind == StmtKind::Update)
        clauses.push_back({MergeWhen::Matched, nullptr, MergeAction::Update, &st.set, nullptr});
    for (const auto& c : st.merge_clauses) clauses.push_back({c.when, c.condition.get(), c.action, &c.set, &c});

    auto selector = [&](MergeWhen when) {
        std::string out;
        for (size_t k = 0; k < clauses.size(); ++k) {
            if (clauses[k].when != when) continue;
            out += " WHEN " + (clauses[k].condition ? expr(*clauses[k].condition) : std::string("1")) + " THEN " +
                   std::to_string(k + 1);
        }
        return out.empty() ? std::string("0") : "CASE" + out + " ELSE 0 END";
    };
    std::string chosen, chosen_by_source;
    if (st.kind == StmtKind::Update) {
        chosen = "1";
    } else {
        chosen = "CASE WHEN " + key + " IS NULL THEN " + selector(MergeWhen::NotMatchedByTarget) + " ELSE " +
                 selector(MergeWhen::Matched) + " END";
        chosen_by_source = selector(MergeWhen::NotMatchedBySource);
    }

    std::vector<std::string> main_cols{key, chosen}, source_cols{key, chosen_by_source};
    for (size_t k = 0; k < clauses.size(); ++k) {
        const Clause& c = clauses[k];
        m.value_offset.push_back(static_cast<int>(main_cols.size()));
        std::vector<const ColumnInfo*> cols;
        std::vector<std::string> values;
        if (c.action == MergeAction::Update) {
            for (const auto& [name, value] : *c.set) {
                const ColumnInfo* col = target.column(name);
                if (!col) throw TsqlError(207, "42S22", "Invalid column name '" + name + "'.");
                if (col->identity) throw TsqlError(8102, "42000", "Cannot update identity column '" + col->name + "'.");
                cols.push_back(col);
                values.push_back(store(converted(*value, col->type), *col));
            }
        } else if (c.action == MergeAction::Insert && !c.merge->default_values) {
            if (c.merge->columns.empty()) {
                for (const auto& col : target.columns)
                    if (!col.identity || identity_insert_) cols.push_back(&col);
            } else {
                for (const auto& name : c.merge->columns) {
                    const ColumnInfo* col = target.column(name);
                    if (!col) throw TsqlError(207, "42S22", "Invalid column name '" + name + "'.");
                    cols.push_back(col);
                }
            }
            if (c.merge->values.size() != cols.size())
                throw TsqlError(c.merge->values.size() > cols.size() ? 110 : 109, "21S01",
                                "The number of values in the VALUES clause must match the number of columns specified "
                                "in the INSERT statement.");
            for (size_t i = 0; i < cols.size(); ++i)
                values.push_back(store(converted(*c.merge->values[i], cols[i]->type), *cols[i]));
        }
        if (c.action == MergeAction::Insert && target.identity()) {
            bool listed = std::find(cols.begin(), cols.end(), target.identity()) != cols.end();
            if (listed && !identity_insert_) throw identity_not_allowed(target);
            if (!listed && identity_insert_) throw identity_required(target);
        }
        const std::string mine = " = " + std::to_string(k + 1) + " THEN ";
        for (const auto& v : values) {
            main_cols.push_back(c.when == MergeWhen::NotMatchedBySource ? "NULL" : "CASE WHEN (" + chosen + ")" + mine + v + " END");
            source_cols.push_back(c.when == MergeWhen::NotMatchedBySource ? "CASE WHEN (" + chosen_by_source + ")" + mine + v + " END"
                                                                           : "NULL");
        }
        m.clause_columns.push_back(std::move(cols));
    }
    m.refs_offset = static_cast<int>(main_cols.size());
    for (const Expr* r : refs) {
        main_cols.push_back(expr(*r));
        source_cols.push_back("NULL");
    }
    m.old_offset = static_cast<int>(main_cols.size());
    for (const auto& col : target.columns) {
        main_cols.push_back(quote_ident(alias) + "." + quote_ident(col.name));
        source_cols.push_back(main_cols.back());
    }
    auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
        return out;
    };
    const std::string target_as = target.sql_ref + " AS " + quote_ident(alias);
    if (st.kind == StmtKind::Update) {
        m.sql = with + "SELECT " + list(main_cols) + " FROM " + (st.from ? from : target_as);
        if (st.where) m.sql += " WHERE " + expr(*st.where);
    } else {
        std::string on = expr(*st.where);
        m.sql = with + "SELECT " + list(main_cols) + " FROM " + from + " LEFT JOIN " + target_as + " ON (" + on + ")";
        bool by_source = std::any_of(clauses.begin(), clauses.end(),
                                     [](const Clause& c) { return c.when == MergeWhen::NotMatchedBySource; });
        if (by_source)
            m.sql += " UNION ALL SELECT " + list(source_cols) + " FROM " + target_as + " WHERE NOT EXISTS (SELECT 1 FROM " +
                     from + " WHERE " + on + ")";
    }
    frames_.pop_back();
    if (!st.ctes.empty()) ctes_.pop_back();
    return m;
}

size_t TranslationCache::KeyHash::operator()(const Key& k) const {
    return std::hash<unsigned long long>()(k.batch) * 31 + std::hash<const void*>()(k.node) * 2 + k.identity_insert;
}

const Translation* TranslationCache::find(const Key& key, int schema_version, unsigned long long temp_generation,
                                          const VariableMap& variables) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    const Made& made = it->second->made;
    if (made.schema_version != schema_version || (made.temp_generation && *made.temp_generation != temp_generation) ||
        made.variables != variables)
        return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &entries_.front().translation;
}

void TranslationCache::keep(const Key& key, Made made, const Translation& translation) {
    auto it = by_key_.find(key);
    if (it != by_key_.end()) {
        entries_.erase(it->second);
        by_key_.erase(it);
    }
    entries_.push_front(Entry{key, std::move(made), translation});
    by_key_[key] = entries_.begin();
    if (entries_.size() > kKept) {
        by_key_.erase(entries_.back().key);
        entries_.pop_back();
    }
}

}  // namespace sqlserver_standin
