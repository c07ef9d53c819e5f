/*
 * Builds, changes and removes the backing objects that record row versions of host tables for a
 * named dbfile. create_dbfile makes the dbfile's bookkeeping tables, and its t$tx table then marks
 * that the dbfile exists. add_host_table adds per-table version tables, a SQLite map from host
 * rows to versions, and the triggers from install_row_versions. prepare_column and
 * unprepare_column change which columns are kept and rebuild those triggers, remove_host_table
 * takes everything away, and purge_history deletes ended versions. Every change runs through
 * atomically, so a failing step leaves none of its writes behind.
 */
#include "dbfile.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <strings.h>

#include "config_schema.h"
#include "translator.h"

namespace sqlserver_standin {

namespace {

// Doubles each ']' so the name stays one identifier, e.g. a]b becomes [a]]b].
std::string bracket(const std::string& name) {
    std::string s = "[";
    for (char c : name) s += c == ']' ? std::string("]]") : std::string(1, c);
    return s + "]";
}

// The same object named two ways: T-SQL brackets "dbfile$kind" after the schema prefix, while
// SQLite quotes the whole dotted text as one identifier, because the SQLite object's own name
// contains the dot.
std::string tsql_object(const std::string& dbfile, const std::string& kind) { return "tavrin." + bracket(dbfile + "$" + kind); }
std::string sqlite_object(const std::string& dbfile, const std::string& kind) { return quote_ident("tavrin." + dbfile + "$" + kind); }

// The copy of a column in a version table keeps the host column's collation as well as its type.
std::string column_type(const ColumnInfo& c) {
    std::string t = c.type.text();
    if (!c.collation.empty()) t += " COLLATE " + c.collation;
    return t;
}

// Runs a batch inside one transaction: on failure nothing of it stays.
template <typename F>
void atomically(Session& s, F&& body) {
    // The transaction opens before the write lock is taken, so a failure in the lock itself is
    // also rolled back; the exception is rethrown unchanged after the rollback.
    s.execute_text("BEGIN TRANSACTION");
    try {
        s.lock_for_writing();
        body();
        s.execute_text("COMMIT TRANSACTION");
    } catch (...) {
        s.rollback_all();
        throw;
    }
}

// An empty list gives an empty string; the separator goes only between items.
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

}  // namespace

// Upper-case letters, spaces and the empty name are refused, since the name is spliced unquoted
// into object names such as the t$tx table's.
void check_dbfile_name(const std::string& dbfile) {
    bool ok = !dbfile.empty() && dbfile.size() <= 255;
    for (char c : dbfile) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) throw std::invalid_argument("bad dbfile name '" + dbfile + "' (lowercase letters, digits and _, at most 255)");
}

// A dbfile exists exactly when its t$tx table does; the name is validated first, so a bad name
// fails with the naming message instead of "unknown".
void check_dbfile_exists(Session& s, const std::string& dbfile) {
    check_dbfile_name(dbfile);
    if (!s.catalog().find_table(ObjectName{"", "tavrin", dbfile + "$t$tx"}))
        throw std::invalid_argument("unknown dbfile '" + dbfile + "'");
}

// Only missing rules tables are created, so repeated calls create nothing.
void ensure_rules_tables(Session& s) {
    for (const auto& table : kRulesTables)
        if (!s.catalog().find_table(ObjectName{"", "tavrin", table.name})) s.execute_text(table.ddl);
}

// Refuses an existing dbfile before opening the transaction, so nothing is written for a
// duplicate.
void create_dbfile(Session& s, const std::string& dbfile) {
    check_dbfile_name(dbfile);
    if (s.catalog().find_table(ObjectName{"", "tavrin", dbfile + "$t$tx"}))
        throw std::invalid_argument("dbfile '" + dbfile + "' exists already");
    // Short form for the dbfile's T-SQL object names, e.g. t("t$gen") is the dbfile's generation
    // table.
    auto t = [&](const char* kind) { return tsql_object(dbfile, kind); };
    atomically(s, [&] {
        // CREATE SCHEMA runs only when sys.schemas has no row for the schema, since a second
        // creation would fail the whole batch.
        if (s.execute_text("SELECT 1 FROM sys.schemas WHERE name = N'tavrin'").results[0].rows.empty())
            s.execute_text("CREATE SCHEMA tavrin");
        ensure_rules_tables(s);
        s.execute_text(
            "CREATE TABLE " + t("t$tx") + " (txid bigint NOT NULL PRIMARY KEY, generation bigint NULL, rstamp uniqueidentifier NULL, rebaseid bigint NULL);\n"
            // Pulls find the transactions of a range of generations, pushes their own by rstamp:
            // without these the table's whole history is read each time.
            "CREATE INDEX GENERATION ON " + t("t$tx") + " (generation);\n"
            "CREATE INDEX RSTAMP ON " + t("t$tx") + " (rstamp);\n"
            "CREATE TABLE " + t("t$gen") + " (generation bigint NOT NULL PRIMARY KEY, id bigint NOT NULL, ts datetime NOT NULL);\n"
            "CREATE INDEX GENDATE ON " + t("t$gen") + " (ts);\n"
            "CREATE TABLE " + t("t$t") + " (object_id int NOT NULL PRIMARY KEY, txid bigint NOT NULL, old_id int NULL, purged bigint NULL, fk_constraint_list_txid bigint NULL);\n"
            "CREATE TABLE " + t("t$c") + " (tbl int NOT NULL, col int NOT NULL, dump_txid bigint NULL, PRIMARY KEY (tbl, col));\n"
            "CREATE TABLE " + t("t$rules") + " (sit int NOT NULL, act int NULL, extra nvarchar(max) NULL, txid bigint NULL, i bigint NULL);\n"
            "CREATE TABLE " + t("t$f") + " (id bigint NOT NULL PRIMARY KEY, filter nvarchar(max) NOT NULL);\n"
            "CREATE TABLE " + t("t$uf") + " (scheme nvarchar(50) NULL, who nvarchar(255) NULL, filter bigint NOT NULL, priority int NOT NULL);\n"
            "CREATE TABLE " + t("t$a") + " (scheme nvarchar(50) NULL, who nvarchar(255) NULL, tbl_id int NULL, op nvarchar(50) NULL, result nvarchar(50) NULL);\n"
            "CREATE TABLE " + t("t$zu") + " (col nvarchar(128) NULL, tbl nvarchar(128) NULL, fn nvarchar(max) NULL, txid bigint NULL);\n"
            "CREATE TABLE " + t("t$ipklog") + " (fid bigint NOT NULL, tbl_id int NOT NULL, temp_ipk bigint NOT NULL, import_txid bigint NOT NULL, final_ipk bigint NOT NULL);\n"
            "CREATE TABLE " + t("t$props") + " (name nvarchar(128) NOT NULL PRIMARY KEY, value nvarchar(32) NULL);\n"
            "CREATE TABLE " + t("z$noop_updates") + " (txid bigint NOT NULL, tbl_id int NOT NULL, noop_count int NOT NULL);\n"
            "CREATE TABLE " + t("r$gen") + " (generation bigint NOT NULL, id bigint NOT NULL, predecessor bigint NULL);\n"
            "CREATE TABLE " + t("r$dump_rows") + " ([hash] char(40) NOT NULL PRIMARY KEY, [json] nvarchar(max) NULL);\n"
            "CREATE TABLE " + t("r$dump") + " ([username] nvarchar(100) NOT NULL, [table_id] int NOT NULL, [row] char(40) NOT NULL, "
            "[last_received] datetime NULL DEFAULT GETDATE(), PRIMARY KEY ([username], [table_id], [row]));\n");
        // The txid is taken inside the same transaction, so a failure rolls it back together with
        // the tables.
        s.allocate_txid(dbfile);
    });
    // Generation 1 holds the first transaction, so a dbfile without tables can be pulled.
    s.execute_text("EXEC " + t("z$GetGen") + " @generation = 0");
}

namespace {

// The order is relied on: index 0 is the insert trigger, 1 update, 2 delete and 3 the view's
// update trigger; drop_row_versions drops all four by these names.
const char* const kTriggers[] = {"ins$", "upd$", "del$", "view_upd$"};

// Splits at the first dot only; without a dot the schema stays empty for the catalog to resolve.
// Temp tables, catalog views and tables in the backing schema are refused, so backing objects
// cannot be synchronised themselves.
TableInfo find_host(Session& s, const std::string& table) {
    ObjectName name;
    size_t dot = table.find('.');
    name.schema = dot == std::string::npos ? "" : table.substr(0, dot);
    name.name = dot == std::string::npos ? table : table.substr(dot + 1);
    auto host = s.catalog().find_table(name);
    if (!host || host->temp || host->catalog_view || strcasecmp(host->schema.c_str(), "tavrin") == 0)
        throw std::invalid_argument("no host table '" + table + "'");
    return *host;
}

// The sync server synchronises a column of these SQL Server types (an identity column of any):
// a column of another type would stop every request of the dbfile, so the management tool
// refuses it up front, with the server's text.
void check_synchronised_type(const std::string& dbfile, const TableInfo& host, const ColumnInfo& c) {
    // System type ids accepted for synchronisation, checked by a linear search.
    static const int kSynchronised[] = {36, 40, 41, 42, 61, 58, 48, 52, 56, 127, 104, 59, 62, 60, 122,
                                        106, 108, 165, 240, 173, 167, 175, 231, 239, 35, 99};
    // An identity column passes whatever its type.
    if (c.identity) return;
    // Ids 106 and 108 are checked a second time below: they also need a precision of at most 18.
    const int id = c.type.system_type_id();
    std::string reason;
    if (std::find(std::begin(kSynchronised), std::end(kSynchronised), id) == std::end(kSynchronised))
        reason = "Unsupported mssql data type: " + std::to_string(id);
    else if ((id == 106 || id == 108) && c.type.precision > 18)
        reason = "Precisions greater than 18 are unsupported by Tavrin.";
    // The message gives the dbfile, table, column and type text along with the reason.
    if (!reason.empty())
        throw std::invalid_argument("Dbfile '" + dbfile + "', table [" + host.schema + "].[" + host.name + "], column [" +
                                    c.name + "]: the type " + c.type.text() + " is not synchronised (" + reason + ")");
}

// The key a row is known by: the identity column, else the primary key.
std::vector<const ColumnInfo*> row_key(Session& s, const TableInfo& host) {
    std::vector<const ColumnInfo*> key;
    if (const ColumnInfo* id = host.identity()) key.push_back(id);
    else
        for (const auto& k : s.catalog().unique_keys(host))
            if (k.primary)
                for (const auto& c : k.columns) key.push_back(host.column(c));
    return key;
}

// The current-values view and the row-version triggers of a synchronised
// table whose prepared columns are `cols`; made again when a column is prepared.
void install_row_versions(Session& s, const std::string& dbfile, const TableInfo& host,
                          const std::vector<const ColumnInfo*>& key, const std::vector<const ColumnInfo*>& cols) {
    const std::string id = std::to_string(host.object_id);
    auto q = [&](const std::string& kind) { return sqlite_object(dbfile, kind + id); };
    std::vector<std::string> key_quoted, key_old, key_new, key_x, key_kept, col_names, old_vals, unchanged, set_from_new, view_items;
    for (const ColumnInfo* k : key) {
        key_quoted.push_back(quote_ident(k->name));
        key_old.push_back(quote_ident(k->name) + " = OLD." + quote_ident(k->name));
        key_new.push_back(quote_ident(k->name) + " = NEW." + quote_ident(k->name));
        key_x.push_back("x." + quote_ident(k->name) + " = h." + quote_ident(k->name));
        // IS with COLLATE BINARY compares NULL-safely and byte for byte, so only a real change of
        // a key value rewrites x.
        key_kept.push_back(quote_ident(k->name) + " IS NEW." + quote_ident(k->name) + " COLLATE BINARY");
    }
    for (const ColumnInfo* c : cols) {
        col_names.push_back(quote_ident(c->name));
        old_vals.push_back("OLD." + quote_ident(c->name));
    }
    // The view leads with z_rv and then carries every host column, not only the prepared ones.
    std::vector<ColumnInfo> view_cols(1);
    view_cols[0].name = "z_rv";
    view_cols[0].type = make_type("bigint");
    view_cols[0].nullable = false;
    view_items.push_back("x.\"z_rv\" AS \"z_rv\"");
    // unchanged covers every host column, so an update that touches only an unprepared column
    // still counts as a change and makes a version.
    for (const auto& c : host.columns) {
        // "No change" is byte for byte: a change of letter case is a change.
        unchanged.push_back("OLD." + quote_ident(c.name) + " IS NEW." + quote_ident(c.name) + " COLLATE BINARY");
        // Identity columns are left out of the view trigger's SET list.
        if (!c.identity) set_from_new.push_back(quote_ident(c.name) + " = NEW." + quote_ident(c.name));
        view_cols.push_back(c);
        view_items.push_back("h." + quote_ident(c.name) + " AS " + quote_ident(c.name));
    }
    const std::string same = joined(unchanged, " AND ");
    // The txid call is text in the trigger body, so it is evaluated each time a trigger fires, not
    // now.
    const std::string txid = "tsql_current_txid(" + quote_text(dbfile) + ")";
    const std::string rv = q("z$rv$"), x = q("z$x$"), old = q("z$old$"), dd = q("z$dd$");
    // The host row's current version, found by the host row rather than its
    // key: within one statement two rows may hold a key for a moment (a swap).
    const std::string hr = q("z$hr$");
    // The subquery reads hr, so a trigger sees the version hr points at when that statement runs;
    // later steps that change hr change what it returns.
    const std::string x_of_old = "(SELECT \"z_rv\" FROM " + hr + " WHERE \"host_row\" = OLD.rowid)";
    // Joins the row's x entry to its rv row so the conditions can test which txid wrote the
    // current version.
    const std::string current = " FROM " + x + " AS x JOIN " + rv + " AS rv ON rv.\"z_rv\" = x.\"z_rv\" WHERE x.\"z_rv\" = " + x_of_old;
    const std::string pfx = "tavrin." + dbfile + "$z$";
    const std::string on = " ON " + host.sql_ref + " BEGIN\n";
    sqlite3* db = s.db();
    // Host rows without an x entry do not appear in the view; its INSTEAD OF trigger makes the
    // view updatable.
    s.catalog().create_view("tavrin", dbfile + "$z$" + id, view_cols,
                            "SELECT " + joined(view_items, ", ") + " FROM " + host.sql_ref + " AS h JOIN " + x + " AS x ON " +
                                joined(key_x, " AND "));
    std::vector<std::string> new_key;
    // The insert trigger relies on its new rv row having the largest z_rv: x and hr take MAX(z_rv)
    // right after that insert.
    for (const ColumnInfo* k : key) new_key.push_back("NEW." + quote_ident(k->name));
    // Insert: a first version with a new row id.
    exec_sql(db, "CREATE TRIGGER " + quote_ident(pfx + kTriggers[0] + id) + " AFTER INSERT" + on +
                     "  INSERT INTO " + rv + " (\"rid\", \"txid\") VALUES (tsql_newid(), " + txid + ");\n"
                     "  INSERT INTO " + x + " (\"z_rv\", " + joined(key_quoted, ", ") + ") SELECT MAX(\"z_rv\"), " + joined(new_key, ", ") +
                     " FROM " + rv + ";\n"
                     "  INSERT INTO " + hr + " (\"host_row\", \"z_rv\") SELECT NEW.rowid, MAX(\"z_rv\") FROM " + rv + ";\nEND");
    // Update: counted when nothing changed; otherwise a new version, unless
    // this transaction wrote the current one (one version per row and txid).
    // A lookup of the one version by its number ("+" keeps SQLite off the txid
    // index, which would visit every version this transaction ended, per row).
    const std::string changed_here =
        " AND EXISTS (SELECT 1 FROM " + dd + " WHERE \"rv\" = " + x_of_old + " AND +\"txid\" = " + txid + ");\n";
    // Update steps, in order: count a no-op when every column is byte-equal; otherwise, if another
    // txid wrote the current version, keep its values in old, end it in dd and add a version with
    // the same rid; point x and hr at the newest version only if dd shows this txid ended the old
    // one; copy a changed key into x. x moves before hr because x_of_old reads hr. E.g. version 5
    // by txid 10 updated in txid 12: old and dd get 5, version 9 is added, x and hr move to 9; a
    // second update in txid 12 adds nothing.
    exec_sql(db, "CREATE TRIGGER " + quote_ident(pfx + kTriggers[1] + id) + " AFTER UPDATE" + on +
                     "  UPDATE " + sqlite_object(dbfile, "z$noop_updates") + " SET \"noop_count\" = \"noop_count\" + 1 WHERE (" + same +
                     ") AND \"tbl_id\" = " + id + " AND \"txid\" = tsql_peek_txid(" + quote_text(dbfile) + ");\n"
                     "  INSERT INTO " + old + " (\"z_rv\", " + joined(col_names, ", ") + ") SELECT x.\"z_rv\", " + joined(old_vals, ", ") +
                     current + " AND NOT (" + same + ") AND rv.\"txid\" <> " + txid + ";\n"
                     "  INSERT INTO " + dd + " (\"rv\", \"txid\") SELECT x.\"z_rv\", " + txid + current + " AND NOT (" + same +
                     ") AND rv.\"txid\" <> " + txid + ";\n"
                     "  INSERT INTO " + rv + " (\"rid\", \"txid\") SELECT rv.\"rid\", " + txid + current + " AND NOT (" + same +
                     ") AND rv.\"txid\" <> " + txid + ";\n"
                     "  UPDATE " + x + " SET \"z_rv\" = (SELECT MAX(\"z_rv\") FROM " + rv + ") WHERE NOT (" + same + ") AND \"z_rv\" = " +
                     x_of_old + changed_here +
                     "  UPDATE " + hr + " SET \"z_rv\" = (SELECT MAX(\"z_rv\") FROM " + rv + ") WHERE NOT (" + same +
                     ") AND \"host_row\" = OLD.rowid" + changed_here +
                     "  UPDATE " + x + " SET " + joined(key_new, ", ") + " WHERE NOT (" + same + ") AND \"z_rv\" = " + x_of_old +
                     " AND NOT (" + joined(key_kept, " AND ") + ");\nEND");
    // Delete: the version ends; its values are kept.
    exec_sql(db, "CREATE TRIGGER " + quote_ident(pfx + kTriggers[2] + id) + " AFTER DELETE" + on +
                     "  INSERT INTO " + old + " (\"z_rv\", " + joined(col_names, ", ") + ") SELECT x.\"z_rv\", " + joined(old_vals, ", ") +
                     " FROM " + x + " AS x WHERE x.\"z_rv\" = " + x_of_old + ";\n"
                     "  INSERT INTO " + dd + " (\"rv\", \"txid\") SELECT x.\"z_rv\", " + txid + " FROM " + x + " AS x WHERE x.\"z_rv\" = " +
                     x_of_old + ";\n"
                     "  DELETE FROM " + x + " WHERE \"z_rv\" = " + x_of_old + ";\n"
                     "  DELETE FROM " + hr + " WHERE \"host_row\" = OLD.rowid;\nEND");
    // The push updates host rows through the current-values view.
    if (!set_from_new.empty())
        exec_sql(db, "CREATE TRIGGER " + quote_ident(pfx + kTriggers[3] + id) + " INSTEAD OF UPDATE ON " + q("z$") +
                         " BEGIN\n  UPDATE " + host.sql_ref + " SET " + joined(set_from_new, ", ") + " WHERE " +
                         joined(key_old, " AND ") + ";\nEND");
}

// Whether the dbfile synchronises the table of object id `id`.
bool is_synchronised(Session& s, const std::string& dbfile, long long id) {
    // Each synchronised table has one t$t row keyed by its object id.
    return !s.execute_text("SELECT 1 FROM " + tsql_object(dbfile, "t$t") + " WHERE object_id = ?", {Value::integer(id)})
                .results[0].rows.empty();
}

void check_synchronised(Session& s, const std::string& dbfile, const TableInfo& host, const std::string& table) {
    if (!is_synchronised(s, dbfile, host.object_id)) throw std::invalid_argument("table '" + table + "' is not synchronised");
}

// Column `column` of the synchronised host table `table` (found into `host`), and the
// table's old-values table (into `old`): the column is synchronised when that has it.
const ColumnInfo* synchronised_column(Session& s, const std::string& dbfile, const std::string& table,
                                      const std::string& column, TableInfo& host, std::optional<TableInfo>& old) {
    // The checks run in order: dbfile, host table, synchronisation, column. The old-values table
    // is found by its name built from the host's object id, and it holds exactly the synchronised
    // columns.
    check_dbfile_exists(s, dbfile);
    host = find_host(s, table);
    check_synchronised(s, dbfile, host, table);
    const ColumnInfo* col = host.column(column);
    if (!col) throw std::invalid_argument("table '" + table + "' has no column '" + column + "'");
    old = s.catalog().find_table(ObjectName{"", "tavrin", dbfile + "$z$old$" + std::to_string(host.object_id)});
    return col;
}

// Takes away the current-values view and the row-version triggers of table `id`.
void drop_row_versions(Session& s, const std::string& dbfile, const std::string& id) {
    // IF EXISTS lets this succeed when the view trigger was never made because the table has only
    // identity columns.
    for (const char* kind : kTriggers)
        exec_sql(s.db(), "DROP TRIGGER IF EXISTS " + quote_ident("tavrin." + dbfile + "$z$" + kind + id));
    s.catalog().drop_view("tavrin", dbfile + "$z$" + id);
}

}  // namespace

int add_host_table(Session& s, const std::string& dbfile, const std::string& table,
                   const std::vector<std::string>& prepared) {
    // Every check, including each column's type, runs before the transaction opens, so a refused
    // table leaves nothing behind.
    check_dbfile_exists(s, dbfile);
    const TableInfo host = find_host(s, table);
    if (is_synchronised(s, dbfile, host.object_id))
        throw std::invalid_argument("table '" + table + "' is synchronised already");
    std::vector<const ColumnInfo*> key = row_key(s, host);
    if (key.empty()) throw std::invalid_argument("table '" + table + "' has neither a primary key nor an identity column");
    std::vector<const ColumnInfo*> cols;
    // An empty list prepares every column; names match case-insensitively, and cols keeps the
    // host's column order.
    for (const auto& c : host.columns)
        if (prepared.empty() || std::any_of(prepared.begin(), prepared.end(),
                                            [&](const std::string& p) { return strcasecmp(p.c_str(), c.name.c_str()) == 0; }))
            cols.push_back(&c);
    // Unknown names are rejected here, after the filter above has skipped them.
    for (const auto& p : prepared)
        if (!host.column(p)) throw std::invalid_argument("table '" + table + "' has no column '" + p + "'");
    // x and the triggers match rows on the key, so every key column has to be kept.
    for (const ColumnInfo* k : key)
        if (std::find(cols.begin(), cols.end(), k) == cols.end())
            throw std::invalid_argument("key column '" + k->name + "' must be synchronised");
    for (const ColumnInfo* c : cols) check_synchronised_type(dbfile, host, *c);

    const std::string id = std::to_string(host.object_id);
    auto t = [&](const std::string& kind) { return tsql_object(dbfile, kind + id); };
    auto q = [&](const std::string& kind) { return sqlite_object(dbfile, kind + id); };
    std::vector<std::string> key_defs, key_names, keys_sql, col_defs, rec_defs;
    for (const ColumnInfo* k : key) {
        key_defs.push_back(bracket(k->name) + " " + column_type(*k) + " NOT NULL");
        key_names.push_back(bracket(k->name));
        keys_sql.push_back(quote_ident(k->name));
    }
    for (const ColumnInfo* c : cols) col_defs.push_back(bracket(c->name) + " " + column_type(*c) + " NULL");
    // One bigint column for every host column, prepared or not.
    for (const auto& c : host.columns) rec_defs.push_back(bracket(c.name) + " bigint NULL");
    const std::string rv = q("z$rv$"), x = q("z$x$"), dd = q("z$dd$"), hr = q("z$hr$");

    atomically(s, [&] {
        // x's primary key on the key columns with z_rv unique gives each key one current version
        // and each version at most one key.
        s.execute_text(
            "CREATE TABLE " + t("z$rv$") + " (z_rv bigint IDENTITY(1,1) NOT NULL PRIMARY KEY, rid uniqueidentifier NOT NULL, txid bigint NOT NULL);\n"
            "CREATE INDEX rid_txid ON " + t("z$rv$") + " (rid, txid);\n"
            "CREATE INDEX txid ON " + t("z$rv$") + " (txid);\n"
            "CREATE TABLE " + t("z$x$") + " (z_rv bigint NOT NULL UNIQUE, " + joined(key_defs, ", ") + ", PRIMARY KEY (" + joined(key_names, ", ") + "));\n"
            "CREATE TABLE " + t("z$old$") + " (z_rv bigint NOT NULL PRIMARY KEY, " + joined(col_defs, ", ") + ");\n"
            "CREATE TABLE " + t("z$dd$") + " (rv bigint NOT NULL PRIMARY KEY, txid bigint NOT NULL);\n"
            "CREATE INDEX txid ON " + t("z$dd$") + " (txid);\n"
            "CREATE TABLE " + t("r$rv$") + " (z_rv bigint IDENTITY(1,1) NOT NULL PRIMARY KEY, rid uniqueidentifier NOT NULL, generation bigint NOT NULL, generation_id bigint NOT NULL);\n"
            "CREATE TABLE " + t("r$old$") + " (z_rv bigint NOT NULL PRIMARY KEY, " + joined(col_defs, ", ") + ");\n"
            "CREATE TABLE " + t("r$recovered$") + " (z_rv bigint NOT NULL PRIMARY KEY, " + joined(rec_defs, ", ") + ");\n");
        // Versions that have ended, each with the txid that added it and the txid that ended it.
        std::vector<ColumnInfo> deleted_cols(4);
        const char* names[] = {"z_rv", "rid", "add_txid", "del_txid"};
        for (int i = 0; i < 4; ++i) {
            deleted_cols[i].name = names[i];
            deleted_cols[i].type = make_type(i == 1 ? "uniqueidentifier" : "bigint");
        }
        s.catalog().create_view("tavrin", dbfile + "$z$deleted_rvs$" + id, deleted_cols,
                                "SELECT rv.\"z_rv\" AS \"z_rv\", rv.\"rid\" AS \"rid\", rv.\"txid\" AS \"add_txid\", dd.\"txid\" AS \"del_txid\" FROM " +
                                    rv + " AS rv JOIN " + dd + " AS dd ON dd.\"rv\" = rv.\"z_rv\"");
        sqlite3* db = s.db();
        // hr exists only on the SQLite side, with no T-SQL catalog entry, and is reached only
        // through the sqlite_object names.
        exec_sql(db, "CREATE TABLE " + hr + " (\"host_row\" INTEGER PRIMARY KEY, \"z_rv\" INTEGER NOT NULL)");
        install_row_versions(s, dbfile, host, key, cols);
        // The rows the table holds already enter with the schema transaction.
        long long schema_txid = s.current_txid(dbfile);
        // A snapshot of each existing row's rowid and key; CREATE TABLE AS numbers its rows 1..N
        // in the order they were read.
        exec_sql(db, "CREATE TEMP TABLE \"z$existing\" AS SELECT rowid AS \"host_row\", " + joined(keys_sql, ", ") + " FROM " + host.sql_ref);
        // One version per existing row, added in the snapshot's rowid order, all stamped with the
        // schema txid.
        exec_sql(db, "INSERT INTO " + rv + " (\"rid\", \"txid\") SELECT tsql_newid(), " + std::to_string(schema_txid) +
                         " FROM temp.\"z$existing\" ORDER BY rowid");
        std::vector<std::string> e_keys, e_match;
        for (const auto& k : keys_sql) {
            e_keys.push_back("e." + k);
            e_match.push_back("x." + k + " = e." + k);
        }
        // The snapshot row with rowid r gets the r-th of the versions just added: e.g. with MAX
        // 110 and 3 rows, rowids 1, 2 and 3 get 108, 109 and 110.
        exec_sql(db, "INSERT INTO " + x + " (\"z_rv\", " + joined(keys_sql, ", ") + ") SELECT (SELECT MAX(\"z_rv\") FROM " + rv +
                         ") - (SELECT COUNT(*) FROM temp.\"z$existing\") + e.rowid, " + joined(e_keys, ", ") + " FROM temp.\"z$existing\" AS e");
        // hr is filled by matching each snapshot row to its new x entry on the key.
        exec_sql(db, "INSERT INTO " + hr + " (\"host_row\", \"z_rv\") SELECT e.\"host_row\", x.\"z_rv\" FROM temp.\"z$existing\" AS e JOIN " +
                         x + " AS x ON " + joined(e_match, " AND "));
        exec_sql(db, "DROP TABLE temp.\"z$existing\"");
        // old_id stores the object id of the old-values table; both txid columns start at the
        // schema txid.
        s.execute_text("INSERT INTO " + tsql_object(dbfile, "t$t") +
                           " (object_id, txid, old_id, purged, fk_constraint_list_txid) VALUES (?, ?, OBJECT_ID(?), NULL, ?)",
                       {Value::integer(host.object_id), Value::integer(schema_txid),
                        Value::text("tavrin." + bracket(dbfile + "$z$old$" + id)), Value::integer(schema_txid)});
    });
    // The caller gets the host's object id, the number that names all of the table's backing
    // objects.
    return host.object_id;
}

void prepare_column(Session& s, const std::string& dbfile, const std::string& table, const std::string& column) {
    TableInfo host;
    std::optional<TableInfo> old;
    const ColumnInfo* col = synchronised_column(s, dbfile, table, column, host, old);
    const std::string id = std::to_string(host.object_id);
    // A column is synchronised exactly when the old-values table has it.
    if (old->column(col->name)) throw std::invalid_argument("column '" + col->name + "' is synchronised already");
    check_synchronised_type(dbfile, host, *col);
    std::vector<const ColumnInfo*> cols;
    // The new column set is the ones kept already plus this one, in host column order.
    for (const auto& c : host.columns)
        if (old->column(c.name) || &c == col) cols.push_back(&c);
    auto recovered = s.catalog().find_table(ObjectName{"", "tavrin", dbfile + "$r$recovered$" + id});

    atomically(s, [&] {
        // A schema transaction: the table's schema changes and the column's values are dumped in it.
        long long txid = s.current_txid(dbfile);
        // The copies are nullable, so ended versions recorded before now hold NULL in the new
        // column.
        const std::string def = bracket(col->name) + " " + column_type(*col) + " NULL";
        // The recovered table gets the column only when absent, as it took one for every host
        // column at add time. The t$c row is deleted before it is inserted, so there is one row
        // per column with the dump txid.
        s.execute_text("ALTER TABLE " + tsql_object(dbfile, "z$old$" + id) + " ADD " + def + ";\n"
                       "ALTER TABLE " + tsql_object(dbfile, "r$old$" + id) + " ADD " + def + ";\n" +
                       (recovered->column(col->name) ? std::string()
                                                     : "ALTER TABLE " + tsql_object(dbfile, "r$recovered$" + id) + " ADD " +
                                                           bracket(col->name) + " bigint NULL;\n") +
                       "UPDATE " + tsql_object(dbfile, "t$t") + " SET txid = ? WHERE object_id = ?;\n"
                       "DELETE FROM " + tsql_object(dbfile, "t$c") + " WHERE tbl = ? AND col = ?;\n"
                       "INSERT INTO " + tsql_object(dbfile, "t$c") + " (tbl, col, dump_txid) VALUES (?, ?, ?)",
                       {Value::integer(txid), Value::integer(host.object_id), Value::integer(host.object_id),
                        Value::integer(col->column_id), Value::integer(host.object_id), Value::integer(col->column_id),
                        Value::integer(txid)});
        // The triggers are rebuilt with the new column set and a key looked up again, so updates
        // and deletes copy the new column into old.
        drop_row_versions(s, dbfile, id);
        install_row_versions(s, dbfile, host, row_key(s, host), cols);
    });
}

void unprepare_column(Session& s, const std::string& dbfile, const std::string& table, const std::string& column) {
    TableInfo host;
    std::optional<TableInfo> old;
    const ColumnInfo* col = synchronised_column(s, dbfile, table, column, host, old);
    const std::string id = std::to_string(host.object_id);
    // Refuses a column whose values are not kept, before anything is written.
    if (!old->column(col->name)) throw std::invalid_argument("column '" + col->name + "' is not synchronised");
    const std::vector<const ColumnInfo*> key = row_key(s, host);
    // Key columns cannot go, since x and the triggers match rows on them.
    if (std::find(key.begin(), key.end(), col) != key.end())
        throw std::invalid_argument("key column '" + col->name + "' must stay synchronised");
    std::vector<const ColumnInfo*> cols;
    for (const auto& c : host.columns)
        if (old->column(c.name) && &c != col) cols.push_back(&c);

    atomically(s, [&] {
        // A schema transaction: the table's schema changes; the column's history goes.
        long long txid = s.current_txid(dbfile);
        // The triggers name the column in their inserts into old, so they go before the column
        // does and come back without it.
        drop_row_versions(s, dbfile, id);
        s.execute_text("ALTER TABLE " + tsql_object(dbfile, "z$old$" + id) + " DROP COLUMN " + bracket(col->name) + ";\n"
                       "ALTER TABLE " + tsql_object(dbfile, "r$old$" + id) + " DROP COLUMN " + bracket(col->name) + ";\n"
                       "UPDATE " + tsql_object(dbfile, "t$t") + " SET txid = ? WHERE object_id = ?;\n"
                       "DELETE FROM " + tsql_object(dbfile, "t$c") + " WHERE tbl = ? AND col = ?",
                       {Value::integer(txid), Value::integer(host.object_id), Value::integer(host.object_id),
                        Value::integer(col->column_id)});
        install_row_versions(s, dbfile, host, key, cols);
    });
}

namespace {

// The host table a synchronised table's current-values view reads ("schema.name"), from the
// view's text: the one record of a host table that was dropped.
std::string host_of_view(Session& s, const std::string& dbfile, long long id) {
    // Recovers the host name from the stored view text: for ... FROM "dbo.Orders" AS h JOIN ...,
    // it copies the text after ` FROM "` up to the closing quote, giving dbo.Orders.
    Prepared p;
    const std::string view = "tavrin." + dbfile + "$z$" + std::to_string(id);
    sqlite3_prepare_v2(s.db(), "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?", -1, &p.st, nullptr);
    sqlite3_bind_text(p.st, 1, view.c_str(), -1, SQLITE_TRANSIENT);
    // No stored view gives an empty name, which matches no table name.
    if (sqlite3_step(p.st) != SQLITE_ROW) return "";
    const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(p.st, 0));
    const size_t end = sql.find("\" AS h JOIN ");
    const size_t start = end == std::string::npos ? end : sql.rfind(" FROM \"", end);
    if (start == std::string::npos) return "";
    std::string name;
    // start + 7 skips the seven characters of ` FROM "`; a doubled quote inside the name is copied
    // once.
    for (size_t i = start + 7; i < end; ++i) {
        name += sql[i];
        if (sql[i] == '"') ++i;  // "" stands for one quote
    }
    return name;
}

// The object id of a synchronised table whose host table is gone from the database (dropped
// without being taken out of synchronisation), named by its object id or its former name.
std::optional<long long> dropped_synchronised_table(Session& s, const std::string& dbfile, const std::string& table) {
    const size_t dot = table.find('.');
    // A name without a schema is compared as dbo.name.
    const std::string name = dot == std::string::npos ? "dbo." + table : table;
    const ExecOutcome synchronised = s.execute_text("SELECT object_id FROM " + tsql_object(dbfile, "t$t"));
    for (const auto& row : synchronised.results[0].rows) {
        const long long id = row[0].i;
        // Tables whose object id is still in sys.objects are skipped: only dropped hosts are
        // candidates.
        if (!s.execute_text("SELECT 1 FROM sys.objects WHERE object_id = ?", {Value::integer(id)}).results[0].rows.empty())
            continue;
        // Matches on the id written as text or the former name, case-insensitively; the first
        // match in t$t order wins.
        if (table == std::to_string(id) || strcasecmp(host_of_view(s, dbfile, id).c_str(), name.c_str()) == 0) return id;
    }
    return std::nullopt;
}

}  // namespace

void remove_host_table(Session& s, const std::string& dbfile, const std::string& table) {
    check_dbfile_exists(s, dbfile);
    long long object_id = 0;
    // With the host table gone, the foreign-key check below is skipped.
    if (auto dropped = dropped_synchronised_table(s, dbfile, table)) {
        // Its host table was dropped first: only the backing objects are left to take away.
        object_id = *dropped;
    } else {
        const TableInfo host = find_host(s, table);
        object_id = host.object_id;
        check_synchronised(s, dbfile, host, table);
        // Refuses when a foreign key of another synchronised table points at this one; a table's
        // references to itself are ignored.
        for (const auto& f : s.catalog().referencing_keys(host)) {
            if (f.parent_table == host.schema + "." + host.name) continue;
            // parent_table is split at its first dot into schema and name.
            auto parent = s.catalog().find_table(ObjectName{"", f.parent_table.substr(0, f.parent_table.find('.')),
                                                            f.parent_table.substr(f.parent_table.find('.') + 1)});
            if (parent && is_synchronised(s, dbfile, parent->object_id))
                throw std::invalid_argument("synchronised table '" + f.parent_table + "' refers to '" + table + "'");
        }
    }
    const std::string id = std::to_string(object_id);

    atomically(s, [&] {
        long long txid = s.current_txid(dbfile);
        // Triggers and views are dropped before the tables they read.
        drop_row_versions(s, dbfile, id);
        s.catalog().drop_view("tavrin", dbfile + "$z$deleted_rvs$" + id);
        for (const char* kind : {"z$rv$", "z$x$", "z$old$", "z$dd$", "r$rv$", "r$old$", "r$recovered$"})
            s.execute_text("DROP TABLE " + tsql_object(dbfile, kind + id));
        // hr exists only on the SQLite side, so it is dropped there.
        exec_sql(s.db(), "DROP TABLE " + sqlite_object(dbfile, "z$hr$" + id));
        // The tables that stay take the schema transaction: the newest schema change clients see.
        s.execute_text("DELETE FROM " + tsql_object(dbfile, "t$t") + " WHERE object_id = ?;\n"
                       "DELETE FROM " + tsql_object(dbfile, "t$c") + " WHERE tbl = ?;\n"
                       "UPDATE " + tsql_object(dbfile, "t$t") + " SET txid = ?",
                       {Value::integer(object_id), Value::integer(object_id), Value::integer(txid)});
    });
}

void purge_history(Session& s, const std::string& dbfile, long long generation) {
    check_dbfile_exists(s, dbfile);
    // Generations start at 1; zero or negative values are refused before the transaction opens.
    if (generation < 1) throw std::invalid_argument("bad generation " + std::to_string(generation));
    Value g = Value::integer(generation);
    atomically(s, [&] {
        // Every synchronised table of the dbfile is purged up to the same generation.
        auto tables = s.execute_text("SELECT object_id FROM " + tsql_object(dbfile, "t$t")).results[0].rows;
        for (const auto& row : tables) {
            std::string id = std::to_string(row[0].i);
            // Versions ended by a transaction of generation g or earlier; a txid whose generation
            // is NULL never matches, so its versions stay.
            std::string ended = "SELECT dd.rv FROM " + tsql_object(dbfile, "z$dd$" + id) + " dd INNER JOIN " +
                                tsql_object(dbfile, "t$tx") + " tx ON tx.txid = dd.txid WHERE tx.generation <= ?";
            // old and rv are purged first because both read dd through ended; dd rows go last,
            // once their version has left rv. The three g values fill the two ended subqueries and
            // purged.
            s.execute_text("DELETE FROM " + tsql_object(dbfile, "z$old$" + id) + " WHERE z_rv IN (" + ended + ");\n"
                           "DELETE FROM " + tsql_object(dbfile, "z$rv$" + id) + " WHERE z_rv IN (" + ended + ");\n"
                           "DELETE FROM " + tsql_object(dbfile, "z$dd$" + id) + " WHERE rv NOT IN (SELECT z_rv FROM " +
                               tsql_object(dbfile, "z$rv$" + id) + ");\n"
                           "UPDATE " + tsql_object(dbfile, "t$t") + " SET purged = ? WHERE object_id = " + id,
                           {g, g, g});
        }
        // Delete then insert keeps one row for the property, with the generation stored as text.
        s.execute_text("DELETE FROM " + tsql_object(dbfile, "t$props") + " WHERE name = N'purge_generation_at_history_purge';\n"
                       "INSERT INTO " + tsql_object(dbfile, "t$props") + " (name, value) VALUES (N'purge_generation_at_history_purge', CAST(? AS nvarchar(32)))",
                       {g});
    });
}

}  // namespace sqlserver_standin
