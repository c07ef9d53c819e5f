// The stand-in's own catalog: schemas, objects, columns with their T-SQL
// types, keys, indexes, defaults and checks, kept in SQLite tables named like
// the sys.* views they serve, plus the connection's #temp tables.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tsql_ast.h"

namespace sqlserver_standin {

// The SQLite database, attached to every connection, that holds its #temp tables. SQLite's
// own temp schema would do, but every change of that schema expires every prepared statement
// of the connection; a table made or dropped in an attached one expires only the statements
// that use it (a new index, as anywhere, still expires them all).
constexpr char kTempSchema[] = "tempdb";

class StatementCache;

// The #temp tables a connection keeps for the sessions after the one that made them. SQLite
// expires every prepared statement that reads the #temp tables' database whenever a table is
// made or dropped there, and each session makes its work tables anew: a table of the same
// definition is handed on emptied instead, under its SQLite name, and the statements that read
// it hold. Each table has a SQLite name of its own ("t$1", ...), whatever its T-SQL name.
struct TempTablePool {
    static constexpr size_t kMostIdle = 64;
    unsigned long long next_name = 0;
    // Emptied tables by their definition: the SQLite DDL after the table's name, a line break,
    // then the columns of its keys (indexed once the table grows).
    std::multimap<std::string, std::string> idle;
    // The text SQLite keeps for a table of definition `key` made as `sql_name`.
    static std::string made_sql(const std::string& sql_name, const std::string& key);
};
// Empties the #temp table `sql_name` of definition `key` and puts it in `pool`; false (nothing
// done) when the pool is full. Throws TsqlError when the table cannot be emptied.
bool pool_temp_table(sqlite3* db, StatementCache* statements, TempTablePool& pool, const std::string& sql_name,
                     const std::string& key);

struct ColumnInfo {
    int column_id = 0;
    std::string name;
    TsqlType type;
    std::string collation;
    bool nullable = true;
    bool identity = false;
};

struct KeyInfo {
    std::string name;
    bool primary = false;
    bool constraint = false;  // PRIMARY KEY/UNIQUE constraint (2627) rather than a unique index (2601)
    std::vector<std::string> columns;
};

struct ForeignKeyInfo {
    std::string name;
    std::string parent_table, referenced_table;  // "schema.name"
    std::vector<std::string> columns, ref_columns;
    int on_delete = 0, on_update = 0;
};

struct TableInfo {
    int object_id = 0;
    std::string schema, name;
    std::string sql_ref;  // the table as SQLite SQL names it
    bool temp = false;
    bool catalog_view = false;
    bool view = false;  // a view: rows are addressed by its z_rv column, not a rowid
    std::vector<ColumnInfo> columns;
    const ColumnInfo* column(const std::string& name) const;
    const ColumnInfo* identity() const;
    std::string display_name() const { return temp ? name : schema + "." + name; }
};

// Catalog facts the connections of one process to one database share, valid
// for one schema version of the file: every change of the catalog comes with
// a change of SQLite's schema, which moves the version on.
class CatalogCache {
public:
    struct Facts {
        std::map<std::string, std::optional<TableInfo>> tables;  // by lower-case "schema.name"
        std::map<int, std::vector<KeyInfo>> unique_keys;         // by object id
        std::map<int, std::vector<ForeignKeyInfo>> foreign_keys, referencing_keys;
    };
    // Runs `use` on the facts of `version` under the cache's lock; returns
    // false without running it while the cache holds a newer version.
    template <typename F>
    bool with(int version, F&& use) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (version < version_) return false;
        if (version > version_) {
            facts_ = {};
            version_ = version;
        }
        use(facts_);
        return true;
    }

private:
    std::mutex mutex_;
    int version_ = -1;
    Facts facts_;
};

class Catalog {
public:
    Catalog(sqlite3* db, std::string database, std::shared_ptr<CatalogCache> shared = nullptr)
        : db_(db), database_(std::move(database)), shared_(std::move(shared)) {}
    ~Catalog();
    // Where #temp tables come from and go back to (none: each is made and dropped).
    void use_temp_pool(TempTablePool* pool) { temp_pool_ = pool; }
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // Creates the catalog tables in a new database file.
    static void initialise(sqlite3* db);

    const std::string& database() const { return database_; }
    std::optional<TableInfo> find_table(const ObjectName& name) const;
    std::vector<KeyInfo> unique_keys(const TableInfo& t) const;
    std::vector<ForeignKeyInfo> foreign_keys(const TableInfo& t) const;      // declared on t
    std::vector<ForeignKeyInfo> referencing_keys(const TableInfo& t) const;  // pointing at t

    void create_schema(const std::string& name);
    void create_table(const Statement& st);
    void create_index(const Statement& st);
    void drop_table(const ObjectName& name);
    // ALTER TABLE t ADD c type [COLLATE x] [NULL]: a nullable column without a default.
    void add_column(const Statement& st);
    // ALTER TABLE t DROP COLUMN a, b: refused (5074) for a column a key, a foreign key or a default
    // depends on.
    void drop_columns(const Statement& st);
    // A view over `select_sql` (SQLite SQL) whose columns are `columns`.
    void create_view(const std::string& schema, const std::string& name, const std::vector<ColumnInfo>& columns,
                     const std::string& select_sql);
    void drop_view(const std::string& schema, const std::string& name);

    // OBJECT_ID: one-, two- and three-part names, [..] and "..", tempdb..#t.
    std::optional<int> object_id(const std::string& name, const std::string& type) const;
    std::optional<std::string> object_name(int id) const;
    std::optional<int> object_schema_id(int id) const;
    std::optional<std::string> schema_name(int schema_id) const;
    void bump_identity(int object_id, long long value);

    const std::string& default_schema() const { return default_schema_; }
    std::vector<std::string> temp_table_names() const;
    // Drops a temp table at the end of the scope that made it; one a rolled-back
    // transaction already took is only forgotten. One that may go back to the pool goes there
    // emptied outside a transaction; within one it waits for the session's end, when what a
    // rollback left of it is known (see retired_temp_tables).
    void drop_temp_table(const std::string& name, bool outside_transaction);
    // The tables dropped within a transaction that may go back to the pool: SQLite name -> definition.
    const std::map<std::string, std::string>& retired_temp_tables() const { return retired_temp_tables_; }
    // The names of the triggers that fire on writes to the table (the row-version logic's).
    std::vector<std::string> triggers(const TableInfo& t) const;
    // The table's CHECK constraints by name, in creation order; the session knows which are off.
    std::vector<std::string> check_constraints(const TableInfo& t) const;

    // The connection's statement cache: versions read are kept while its
    // schema epoch stands still, and the look-ups of the SQL functions
    // (OBJECT_ID and the like) keep their statements there.
    void watch_schema(StatementCache& statements);
    // A statement starts: the schema version is read again when needed,
    // unless it was read in the SQLite transaction still open, whose snapshot
    // only this connection's own changes move on.
    void next_statement();
    // The schema versions of the database (as of this statement) and of the #temp tables.
    std::pair<int, int> schema_versions() const;
    // The transaction that changed the catalog ended: the shared facts apply again.
    void transaction_ended() { changed_ = false; }

    // The connection's #temp tables by lower-case name; a rolled-back
    // transaction puts back the ones it began with.
    struct TempTable {
        TableInfo info;
        std::vector<KeyInfo> keys;
        std::vector<std::string> checks;
        // The key indexes not made yet (see index_temp_keys).
        std::vector<std::string> key_indexes;
        std::string sql_name;  // its SQLite name
        // Its definition, under which an emptied table of few rows goes back to the pool; empty
        // when it may not (an identity column counts under its T-SQL name; an index or a column
        // added since makes it another table).
        std::string pool_key;
    };
    using TempTables = std::map<std::string, TempTable>;
    const TempTables& temp_tables() const { return temp_tables_; }
    // A #temp table's keys get their SQLite indexes only once it holds many rows: making an
    // index expires every statement the connection has prepared, and a work table of a few
    // rows is read whole or through an automatic index as cheaply. Whether they have them.
    bool temp_keys_indexed(const TableInfo& t) const;
    void index_temp_keys(const TableInfo& t);
    // How many rows a #temp table holds, about (its highest rowid); 0 for no such table.
    long long temp_table_rows(const std::string& name) const;
    // The name of the CHECK constraint of #temp table `t` that SQLite calls `sqlite_name`.
    std::string temp_check_name(const TableInfo& t, const std::string& sqlite_name) const;
    // The #temp table SQLite knows as `sql_name` in the #temp tables' database.
    std::optional<TableInfo> find_temp_table_by_sql_name(const std::string& sql_name) const;
    // SQLite SQL with the #temp tables' T-SQL names (aliases, qualifiers: "#t") replaced by
    // their SQLite names, so that a statement reads the same whatever its session called them.
    std::string with_temp_sql_names(const std::string& sql) const;
    void restore_temp_tables(TempTables tables) {
        temp_tables_ = std::move(tables);
        temp_tables_changed();
    }
    // Moves on with every change of the #temp tables' definitions: what was
    // derived from them under one generation holds while it stands. Never the
    // same twice in the process, whichever catalog.
    unsigned long long temp_generation() const { return temp_generation_; }

private:
    void temp_tables_changed();
    std::optional<TableInfo> load_table(const ObjectName& name, const std::string& schema) const;
    std::vector<KeyInfo> load_unique_keys(const TableInfo& t) const;
    int schema_version() const;
    // The fact under `key`, from the shared facts when this connection has
    // not changed the catalog in its open transaction, else computed.
    template <typename Key, typename Fact, typename Compute>
    Fact remember(std::map<Key, Fact> CatalogCache::Facts::*facts, const Key& key, Compute compute) const;
    int new_object_id();
    void add_column_row(int object_id, const ColumnInfo& c, int default_id);
    std::optional<int> schema_id(const std::string& name) const;

    sqlite3* db_;
    std::string database_;
    std::shared_ptr<CatalogCache> shared_;
    bool changed_ = false;
    mutable int version_ = -1, temp_version_ = -1;
    mutable bool version_pinned_ = false;  // read inside the open transaction
    mutable unsigned long long version_epoch_ = 0, temp_version_epoch_ = 0;
    const unsigned long long* epoch_ = nullptr;
    StatementCache* statements_ = nullptr;
    mutable sqlite3_stmt* version_query_ = nullptr;
    mutable sqlite3_stmt* temp_version_query_ = nullptr;
    std::string default_schema_ = "dbo";
    TempTables temp_tables_;
    unsigned long long temp_generation_ = 0;
    std::map<std::string, std::string> retired_temp_tables_;
    TempTablePool own_temp_pool_;
    TempTablePool* temp_pool_ = &own_temp_pool_;
};

// Runs SQL on the connection, throwing TsqlError on failure.
void exec_sql(sqlite3* db, const std::string& sql);

// The names of the sys.* catalog views the stand-in serves ("tables", ...).
std::vector<std::string> catalog_view_names();

}  // namespace sqlserver_standin
