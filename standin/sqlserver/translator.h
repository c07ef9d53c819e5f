// Translates statements of the syntax tree into SQLite SQL: names resolved
// through the catalog, T-SQL functions mapped onto the stand-in's SQL
// functions, values converted to the target column's type at write sites.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog.h"
#include "tsql_ast.h"

namespace sqlserver_standin {

struct Translation {
    std::string sql;
    // Result column types where the translator knows them all (empty otherwise);
    // an element is empty where it cannot tell.
    std::vector<std::optional<TsqlType>> column_types;
    std::optional<TableInfo> target;  // the table a DML statement writes
    // An INSERT whose VALUES rows are parameters alone reads them as the rows of tsql_rows(?1),
    // a row of the parameters' values for each row of VALUES.
    bool rows_of_parameters = false;
};

// A batch variable as translated SQL sees it: an SQLite parameter number.
struct VariableSlot {
    int param = 0;
    TsqlType type;
    bool operator==(const VariableSlot&) const = default;
};
using VariableMap = std::map<std::string, VariableSlot>;  // by upper-case name with "@"

// A column of a query's result as the enclosing query sees it.
struct QueryColumn {
    std::string name;  // empty for an unnamed expression
    std::optional<TsqlType> type;
    bool untyped_null = false;  // a bare NULL: typed by its UNION partners, int alone
    bool exact = false;         // holds its type's exact form (see Translator::exact_value)
    std::string collation;      // the SQLite collation of a text column it holds (empty: none)
};
// Empty when a star over a source of unknown columns hides them.
using QueryColumns = std::optional<std::vector<QueryColumn>>;

class Translator {
public:
    explicit Translator(const Catalog& catalog, bool identity_insert_target = false,
                        const VariableMap* variables = nullptr)
        : catalog_(catalog), identity_insert_(identity_insert_target), variables_(variables) {}

    Translation select(const Select& s);
    Translation insert(const Statement& st);
    Translation update(const Statement& st);
    Translation remove(const Statement& st);
    // MERGE, and UPDATE with OUTPUT: one row per target row to act on (or
    // source row to insert) with the chosen clause, the values it writes
    // (converted to the columns), `refs` (the OUTPUT's source references) and
    // the target row's values before the statement.
    struct MatchSet {
        std::string sql;
        std::optional<TableInfo> target;
        // Columns: 0 the target row (rowid, or z_rv of a view; NULL when
        // unmatched), 1 the clause (1-based; 0 none), then each clause's values.
        std::vector<int> value_offset;
        std::vector<std::vector<const ColumnInfo*>> clause_columns;
        int refs_offset = 0;
        int old_offset = 0;
    };
    MatchSet match_set(const Statement& st, const std::vector<const Expr*>& refs);
    // The type an expression has where the translator can tell.
    std::optional<TsqlType> expression_type(const Expr& e) { return type_of(e); }
    // An expression over the columns of one table (defaults, checks, EXEC arguments); with
    // `converted_to`, one whose value is converted to that type next (a default).
    std::string table_expr(const Expr& e, const TableInfo* table, const TsqlType* converted_to = nullptr);
    // Whether a name translated so far was a #temp table's, and which (in lower case).
    bool used_temp_tables() const { return !temp_tables_named_.empty(); }
    const std::set<std::string>& temp_tables_named() const { return temp_tables_named_; }

    struct Source {
        std::string alias;
        std::optional<TableInfo> table;
        QueryColumns columns;  // of a derived table or CTE
    };
    struct Frame {
        std::vector<Source> sources;
    };

private:
    std::string select_sql(const Select& s, QueryColumns* columns);
    // `convert_to`: the types of a union the core's values are converted to.
    std::string core_sql(const SelectCore& c, bool wrap_top, QueryColumns* columns,
                         const std::vector<QueryColumn>* convert_to = nullptr);
    std::string from_sql(const TableRef& r, Frame& frame);
    // The column `e` names in the innermost query, as "alias.column"; empty when it names one of
    // a query around it (or its table is not known).
    std::string local_column(const Expr& e) const;
    // Whether `e` holds, outside its subqueries, an aggregate of this query: in a subquery, one
    // of outer columns only is the outer query's.
    bool aggregates_here(const Expr& e) const;
    // Whether two expressions of the innermost query are the same (GROUP BY's matching).
    bool same_expr(const Expr& a, const Expr& b) const;
    // Refuses (`native`, naming `clause`) a column of the innermost query that `e` names outside
    // the expressions of `group_by` and outside aggregates.
    void check_grouped(const Expr& e, const std::vector<ExprP>& group_by, int native, const char* clause) const;
    static bool grouped(const SelectCore& c);
    // An ORDER BY item of the single query `c`: grouped (8127) or among the DISTINCT values (145).
    void check_order_item(const Expr& item, const SelectCore& c) const;
    // Whether the first table of a join chain is a #temp table that leads its joins.
    bool led_by_temp_table(const TableRef& r);
    std::string expr(const Expr& e);
    // An unqualified column name as SQL Server binds it.
    std::string unqualified_column(const std::string& name) const;
    // Not const: a scalar subquery is typed by translating it.
    std::optional<TsqlType> type_of(const Expr& e);
    // The type CASE and COALESCE give the values of `args`, bare NULLs aside.
    std::optional<TsqlType> common_type_of(const std::vector<const Expr*>& args);
    // `sql` (the value of `parts` combined) converted to `type` where a part
    // has another type, so that values come in the type the result is described with.
    std::string in_type(const std::string& sql, const std::vector<const Expr*>& parts,
                        const std::optional<TsqlType>& type);
    std::string func(const Expr& e);
    // The built-ins whose SQL depends on their arguments' types (dates, texts cut or searched,
    // numbers rounded, IIF, CONCAT); empty for the others.
    std::string typed_func(const Expr& e);
    // The type ROUND, FLOOR or CEILING gives an argument of type `t`.
    static std::optional<TsqlType> rounded_type(const std::string& function, const std::optional<TsqlType>& t);
    // `a op b` for a comparison operator, as SQL Server compares (see comparison_operands).
    std::string comparison(const std::string& op, const Expr& a, const Expr& b);
    // `e`, a + or - with a date or time operand, as days added or taken (datetime and
    // smalldatetime); empty where neither operand is a date or time.
    std::string date_arithmetic(const Expr& e);
    // A value compared with `op` with each row of a subquery (its one column seen as "z$in"."z$v"):
    // the subquery's SQL, the two operands' SQL, and whether they are the value's and the column's own.
    struct RowComparison {
        std::string sub, value_sql, item_sql;
        bool plain = false;
    };
    RowComparison row_comparison(const std::string& op, const Expr& value, const Select& sub);
    // `value [NOT] IN (sub)`, each row's value compared with `value` as `=` compares them.
    std::string in_subquery(const Expr& value, const Select& sub, bool negated);
    // `a op ALL (subquery)`, `a op ANY (subquery)` (SOME alike), with SQL's three-valued answer.
    std::string quantified(const Expr& e);
    // The SQL of two operands compared with `op`: text and ntext refused (402); a date or time
    // with any other value in the type of higher precedence; an exact numeric compared digit for
    // digit (see decimal_operands), a numeric literal with an integer as its own digits, where a
    // double would round it; texts in their collation.
    void comparison_operands(const std::string& op, const Expr& a, const Expr& b, std::string& a_sql,
                             std::string& b_sql);
    // Two operands of which one holds a decimal or money value in its exact form (a decimal
    // text): both compared as decimal texts by TSQL_DECIMAL, or both as doubles where the other
    // is a floating-point value.
    void decimal_operands(const Expr& a, const std::optional<TsqlType>& ta, const Expr& b,
                          const std::optional<TsqlType>& tb, std::string& a_sql, std::string& b_sql);
    // Whether `e` (of type `t`) is a decimal, numeric or money value held as its decimal text.
    bool exact_decimal(const Expr& e, const std::optional<TsqlType>& t);
    // The SQLite collation of the text column `e` names (of a table, or of a derived table or CTE
    // that holds one) or casts to a character type; empty for any other expression.
    std::string column_collation(const Expr& e);
    // The SQLite collation a character expression compares with: its column's, else the
    // database's default.
    std::string text_collation(const Expr& e);
    // The column `e` names, of a table or of a derived table or CTE; neither where unknown.
    struct BoundColumn {
        const ColumnInfo* table_column = nullptr;
        const QueryColumn* query_column = nullptr;
    };
    BoundColumn bound_column(const Expr& e) const;
    const ColumnInfo* table_column(const Expr& e) const {
        return e.kind == ExprKind::Column ? bound_column(e).table_column : nullptr;
    }
    // Whether a value of `e` is held in SQLite as its type's exact form (an integer, a decimal
    // text): a column of a table, a cast, a variable, a typed parameter, a column of a derived
    // table or CTE that holds one, a scalar subquery giving one, or COALESCE, ISNULL, NULLIF,
    // CASE, MIN or MAX of them.
    bool exact_value(const Expr& e);
    // The first column a scalar subquery gives (its type and exactness), translated once.
    const std::optional<QueryColumn>& subquery_column(const Select& sub);
    // An expression whose value is written or assigned as a value of `type` next: an exact numeric
    // literal comes as its digits, so that the conversion reads them without a double's rounding,
    // and a value SQL Server converts otherwise than its stored form tells is converted so.
    std::string converted(const Expr& e, const TsqlType& type);
    // `sql`, of type `from`, converted where a write or an assignment to `type` reads it otherwise
    // than its stored form tells (a decimal to an integer type, a date to a text).
    static std::string implicitly_converted(const std::string& sql, const std::optional<TsqlType>& from,
                                            const TsqlType& type);
    // `sql`, of type `from`, as the text CONVERT makes of it in the style `style_sql` (empty: the
    // default style); as it is where the type has no styles.
    static std::string styled(const std::string& sql, const TsqlType& from, const std::string& style_sql);
    // `e` where a character string is expected (LIKE, the text functions): converted as SQL Server
    // converts it to a text.
    std::string text_operand(const Expr& e);
    // `e` as a conversion to `type` reads it: an exact numeric literal as its digits.
    std::string digits_of(const Expr& e, const TsqlType& type);
    std::string cast_sql(const Expr& cast);
    // " LIMIT n" of a TOP: a value that is not a literal is checked when the statement runs.
    std::string limit(const Expr& top);
    // The LIMIT of a query's TOP; a TOP ... PERCENT counts the rows of `rows_sql` (the query
    // without its TOP) for its share.
    std::string top_limit(const SelectCore& c, const std::string& rows_sql);
    // The first rows of `ordered_sql` (a query of `columns`, in its order) that TOP (top) PERCENT
    // keeps, counted where the query may name an outer query's columns.
    std::string top_percent_rows(const std::string& ordered_sql, const Expr& top, const std::vector<QueryColumn>& columns);
    // " LIMIT m OFFSET n" of ORDER BY ... OFFSET n ROWS [FETCH NEXT m ROWS ONLY].
    std::string offset_fetch(const Select& s);
    std::string store(const std::string& value_sql, const ColumnInfo& col);
    std::optional<TableInfo> resolve(const ObjectName& n);
    std::string ctes_sql(const std::vector<Cte>& ctes);
    // The table a DELETE or UPDATE names by its alias inside the FROM clause.
    std::string dml_from_target(const Statement& st, std::optional<TableInfo>& target, std::string& alias);

    const Catalog& catalog_;
    bool identity_insert_;
    const VariableMap* variables_;
    std::set<std::string> temp_tables_named_;
    bool force_order_ = false;  // inner joins keep their written order (OPTION (FORCE ORDER))
    const Expr* where_ = nullptr;  // the WHERE of the query whose FROM is being translated
    // The select list of the query being translated (outside its ORDER BY), whose names SQLite
    // would prefer to an outer query's columns where SQL Server binds those.
    const std::vector<SelectItem>* select_items_ = nullptr;
    std::map<const TableRef*, bool> temp_table_leads_;  // by a chain's first table (see led_by_temp_table)
    std::vector<Frame> frames_;
    struct CteInfo {
        std::string name;
        QueryColumns columns;
    };
    std::vector<std::vector<CteInfo>> ctes_;  // CTEs in scope
    // The first column of each scalar subquery translated so far (see subquery_column).
    std::map<const Select*, std::optional<QueryColumn>> subquery_columns_;
    // Queries nest to query_depth_; the one at result_depth_ gives the result set.
    int query_depth_ = 0, result_depth_ = 0;
};

// Translations of the nodes of shared batches (Batch::shared_id) on one
// connection, the most recently used kept. One holds for the schema version
// it was made at (a version this connection's own uncommitted changes did not
// make), the #temp tables' generation if it names any, and the batch
// variables as they were.
class TranslationCache {
public:
    struct Key {
        unsigned long long batch = 0;
        const void* node = nullptr;
        bool identity_insert = false;
        bool operator==(const Key&) const = default;
    };
    struct Made {
        int schema_version = -1;
        std::optional<unsigned long long> temp_generation;  // when it names #temp tables
        VariableMap variables;
    };
    // The kept translation of `key` if it holds now.
    const Translation* find(const Key& key, int schema_version, unsigned long long temp_generation,
                            const VariableMap& variables);
    void keep(const Key& key, Made made, const Translation& translation);

private:
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct Entry {
        Key key;
        Made made;
        Translation translation;
    };
    static constexpr size_t kKept = 256;
    std::list<Entry> entries_;  // most recent first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> by_key_;
};

std::string quote_ident(const std::string& name);
std::string quote_text(const std::string& text);

}  // namespace sqlserver_standin
