/*
 * Keeps a SQL Server-style system catalog (the sys.* tables and views) inside a SQLite database
 * and uses it both to answer name, key and foreign-key lookups and to carry out CREATE, ALTER and
 * DROP. A permanent table gets rows in the sys tables plus a real SQLite table named
 * "schema.name". A #temp table gets no catalog rows: it lives in temp_tables_, keyed by its
 * lowercased name, and in a SQLite table in kTempSchema with a generated name that may be taken
 * from, and later returned to, an idle pool. Table, key and foreign-key lookups go through
 * remember(), which shares results between connections by SQLite schema version until this
 * connection changes the catalog. Query wraps every prepared statement, and initialise() must have
 * created the catalog tables before any other method runs.
 */
#include "catalog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <set>
#include <strings.h>

#include "database_file.h"
#include "translator.h"
#include "tsql_error.h"
#include "tsql_parser.h"

namespace sqlserver_standin {

namespace {

const char* const kCatalogDdl = R"(
CREATE TABLE "sys$meta" (key TEXT PRIMARY KEY, value INTEGER);
INSERT INTO "sys$meta" VALUES ('next_object_id', 565577053);
CREATE TABLE "sys.schemas" (name TEXT_sysname COLLATE TSQL_CI, schema_id INT_int PRIMARY KEY, principal_id INT_int);
INSERT INTO "sys.schemas" VALUES ('dbo', 1, 1), ('guest', 2, 2), ('INFORMATION_SCHEMA', 3, 3), ('sys', 4, 4);
CREATE TABLE "sys.objects" (name TEXT_sysname COLLATE TSQL_CI, object_id INT_int PRIMARY KEY, principal_id INT_int,
  schema_id INT_int, parent_object_id INT_int, type TEXT_char(2) COLLATE TSQL_CI, type_desc TEXT_nvarchar(60),
  create_date TEXT_datetime, is_ms_shipped INT_bit);
CREATE VIEW "sys.tables" AS SELECT name, object_id, principal_id, schema_id, parent_object_id, type, type_desc,
  create_date, is_ms_shipped FROM "sys.objects" WHERE type = 'U';
CREATE TABLE "sys.columns" (object_id INT_int, name TEXT_sysname COLLATE TSQL_CI, column_id INT_int,
  system_type_id INT_tinyint, user_type_id INT_int, max_length INT_smallint, precision INT_tinyint, scale INT_tinyint,
  collation_name TEXT_sysname, is_nullable INT_bit, is_identity INT_bit, is_computed INT_bit,
  default_object_id INT_int, PRIMARY KEY (object_id, column_id));
CREATE TABLE "sys.types" (name TEXT_sysname COLLATE TSQL_CI, system_type_id INT_tinyint, user_type_id INT_int,
  schema_id INT_int, max_length INT_smallint, precision INT_tinyint, scale INT_tinyint, collation_name TEXT_sysname,
  is_nullable INT_bit, is_user_defined INT_bit);
CREATE TABLE "sys.default_constraints" (name TEXT_sysname COLLATE TSQL_CI, object_id INT_int PRIMARY KEY,
  schema_id INT_int, parent_object_id INT_int, type TEXT_char(2), parent_column_id INT_int,
  definition TEXT_nvarchar(-1));
CREATE TABLE "sys.check_constraints" (name TEXT_sysname COLLATE TSQL_CI, object_id INT_int PRIMARY KEY,
  schema_id INT_int, parent_object_id INT_int, type TEXT_char(2), is_disabled INT_bit, parent_column_id INT_int,
  definition TEXT_nvarchar(-1));
CREATE TABLE "sys.key_constraints" (name TEXT_sysname COLLATE TSQL_CI, object_id INT_int PRIMARY KEY,
  schema_id INT_int, parent_object_id INT_int, type TEXT_char(2), unique_index_id INT_int);
CREATE TABLE "sys.indexes" (object_id INT_int, name TEXT_sysname COLLATE TSQL_CI, index_id INT_int, type INT_tinyint,
  type_desc TEXT_nvarchar(60), is_unique INT_bit, is_primary_key INT_bit, is_unique_constraint INT_bit,
  ignore_dup_key INT_bit, has_filter INT_bit, is_disabled INT_bit, is_hypothetical INT_bit,
  PRIMARY KEY (object_id, index_id));
CREATE TABLE "sys.index_columns" (object_id INT_int, index_id INT_int, index_column_id INT_int, column_id INT_int,
  key_ordinal INT_tinyint, is_descending_key INT_bit, is_included_column INT_bit);
CREATE TABLE "sys.foreign_keys" (name TEXT_sysname COLLATE TSQL_CI, object_id INT_int PRIMARY KEY, schema_id INT_int,
  parent_object_id INT_int, type TEXT_char(2), referenced_object_id INT_int, key_index_id INT_int,
  is_disabled INT_bit, is_not_trusted INT_bit, delete_referential_action INT_tinyint,
  delete_referential_action_desc TEXT_nvarchar(60), update_referential_action INT_tinyint,
  update_referential_action_desc TEXT_nvarchar(60));
CREATE TABLE "sys.foreign_key_columns" (constraint_object_id INT_int, constraint_column_id INT_int,
  parent_object_id INT_int, parent_column_id INT_int, referenced_object_id INT_int, referenced_column_id INT_int);
CREATE TABLE "sys$identity" (object_id INTEGER PRIMARY KEY, seed INTEGER, increment INTEGER, last_value INTEGER);
)";

// The sys views that load_table exposes under the "sys" schema; each is also a table or view
// created in kCatalogDdl under the name "sys.<entry>".
const char* const kCatalogViews[] = {"schemas", "objects", "tables", "columns", "types", "default_constraints",
                                     "check_constraints", "key_constraints", "indexes", "index_columns",
                                     "foreign_keys", "foreign_key_columns"};

// Indexed by a referential action number (0 to 3), giving the text stored in the
// *_referential_action_desc columns; action_trigger relies on the same numbering.
const char* const kActionDesc[] = {"NO_ACTION", "CASCADE", "SET_NULL", "SET_DEFAULT"};

// Lowercases byte by byte with the C locale's tolower, so only ASCII letters change; it gives
// every temp table and remember() its lookup key.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A prepared statement with positional binding, finalised on scope exit.
class Query {
public:
    // On a failed prepare SQLite leaves st_ null and this throws; the destructor then does not
    // run, because the constructor never finished.
    Query(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) fail();
    }
    // A statement taken from the connection's cache (when there is one) and handed back.
    Query(sqlite3* db, StatementCache* cache, const std::string& sql) : db_(db), cache_(cache), sql_(sql) {
        if (!cache_) {
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) fail();
        } else if (cache_->prepare(sql_, &st_, &reads_) != SQLITE_OK) {
            sqlite3_finalize(st_);
            st_ = nullptr;
            fail();
        }
    }
    // A cached statement is handed back to the cache together with the tables it reads; an
    // uncached one is finalised. Finalising a null statement does nothing.
    ~Query() {
        if (cache_) cache_->release(sql_, st_, std::move(reads_));
        else sqlite3_finalize(st_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Query& bind(int i, long long v) { sqlite3_bind_int64(st_, i, v); return *this; }
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary argument such as
    // std::string("sys.") + v may be destroyed right after binding.
    Query& bind(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.c_str(), -1, SQLITE_TRANSIENT); return *this; }
    Query& bind_null(int i) { sqlite3_bind_null(st_, i); return *this; }
    // True for each result row and false once the statement is done; any other result code throws.
    // Statements that only write are stepped once and the result is ignored.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw TsqlError(50000, "HY000", std::string("catalog: ") + sqlite3_errmsg(db_));
        return false;
    }
    long long i64(int c) const { return sqlite3_column_int64(st_, c); }
    std::string text(int c) const {
        const unsigned char* t = sqlite3_column_text(st_, c);
        // A NULL column reads as "", the same as an empty string; use null() to tell them apart.
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    bool null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

private:
    [[noreturn]] void fail() const { throw TsqlError(50000, "HY000", std::string("catalog: ") + sqlite3_errmsg(db_)); }

    sqlite3* db_;
    StatementCache* cache_ = nullptr;
    std::string sql_;
    std::shared_ptr<const TableSet> reads_;
    sqlite3_stmt* st_ = nullptr;
};

// Turns the byte length stored in sys.columns back into a declared length. nchar and nvarchar use
// two bytes per character, so max_length 100 gives nvarchar(50), while -1 stays -1. The other
// sized types keep max_length, and decimal, numeric, time and datetime2 take their precision or
// scale instead.
TsqlType type_from_catalog(const std::string& type_name, int max_length, int precision, int scale) {
    std::string n = lower(type_name);
    if (n == "nchar" || n == "nvarchar") return make_type(n, max_length < 0 ? -1 : max_length / 2);
    if (n == "char" || n == "varchar" || n == "binary" || n == "varbinary") return make_type(n, max_length);
    if (n == "decimal" || n == "numeric") return make_type(n, precision, scale);
    if (n == "time" || n == "datetime2") return make_type(n, scale);
    return make_type(n);
}

// Multiplies the id, as unsigned, by a fixed constant with unsigned wraparound and prints it as 16
// zero-padded upper-case hex digits. The same id always gives the same suffix, so generated
// constraint names can be repeated.
std::string hex_suffix(int id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016X", static_cast<unsigned>(id) * 2654435761u);
    return buf;
}

}  // namespace

// sqlite3_exec runs every ;-separated statement in sql, so one call can carry several DELETEs.
// SQLite's message is freed before it is rethrown as error 50000.
void exec_sql(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw TsqlError(50000, "HY000", msg);
    }
}

std::vector<std::string> catalog_view_names() { return {std::begin(kCatalogViews), std::end(kCatalogViews)}; }

// Matches with iequals, so column lookups ignore case; the first matching column is returned.
const ColumnInfo* TableInfo::column(const std::string& n) const {
    for (const auto& c : columns)
        if (iequals(c.name, n)) return &c;
    return nullptr;
}

// Returns the first identity column. create_table rejects a second one, so a table has at most
// one.
const ColumnInfo* TableInfo::identity() const {
    for (const auto& c : columns)
        if (c.identity) return &c;
    return nullptr;
}

// Creates the catalog tables and views, then adds one sys.types row per built-in type. schema_id 4
// is the 'sys' row inserted by kCatalogDdl. sysname shares its system_type_id with another type
// but gets user_type_id 256. Sized text and binary types other than sysname report max_length
// 8000. Only text types get kDefaultCollation.
void Catalog::initialise(sqlite3* db) {
    exec_sql(db, kCatalogDdl);
    static const char* const names[] = {"uniqueidentifier", "date", "time", "datetime2", "tinyint", "smallint", "int",
                                        "smalldatetime", "real", "money", "datetime", "float", "bit", "decimal",
                                        "numeric", "smallmoney", "bigint", "varbinary", "varchar", "binary", "char",
                                        "nvarchar", "nchar", "sysname", "text", "ntext"};
    for (const char* n : names) {
        TsqlType t = make_type(n, -2, -2);
        bool sized = (t.is_text() || t.is_binary()) && t.length >= 0;
        int user_type_id = std::string(n) == "sysname" ? 256 : t.system_type_id();
        int max_length = sized && std::string(n) != "sysname" ? 8000 : t.max_length();
        std::string coll = t.is_text() ? std::string("'") + kDefaultCollation + "'" : "NULL";
        exec_sql(db, "INSERT INTO \"sys.types\" VALUES ('" + std::string(n) + "'," + std::to_string(t.system_type_id()) +
                         "," + std::to_string(user_type_id) + ",4," + std::to_string(max_length) + "," +
                         std::to_string(t.catalog_precision()) + "," + std::to_string(t.catalog_scale()) + "," + coll +
                         ",1,0)");
    }
}

// Moves the counter in sys$meta on by 7919 and, through RETURNING value - 7919, answers the value
// it had before. The first call therefore returns the seed set in kCatalogDdl, and ids are spaced
// 7919 apart. The counter lives in the database, so a rolled-back transaction also rolls it back.
int Catalog::new_object_id() {
    Query q(db_, "UPDATE \"sys$meta\" SET value = value + 7919 WHERE key = 'next_object_id' RETURNING value - 7919");
    q.step();
    return static_cast<int>(q.i64(0));
}

// The name column is declared COLLATE TSQL_CI, so this comparison follows that collation rather
// than exact bytes.
std::optional<int> Catalog::schema_id(const std::string& name) const {
    Query q(db_, "SELECT schema_id FROM \"sys.schemas\" WHERE name = ?");
    q.bind(1, name);
    if (q.step()) return static_cast<int>(q.i64(0));
    return std::nullopt;
}

// The counter is static and atomic, so it is shared by every Catalog in the process; each call
// gives this catalog a generation number no other call has handed out.
void Catalog::temp_tables_changed() {
    static std::atomic<unsigned long long> last{0};
    temp_generation_ = ++last;
}

Catalog::~Catalog() {
    sqlite3_finalize(version_query_);
    sqlite3_finalize(temp_version_query_);
}

namespace {

int read_version(sqlite3* db, const char* pragma, sqlite3_stmt*& query) {
    if (!query && sqlite3_prepare_v2(db, pragma, -1, &query, nullptr) != SQLITE_OK) return -1;
    int version = sqlite3_step(query) == SQLITE_ROW ? static_cast<int>(sqlite3_column_int64(query, 0)) : -1;
    sqlite3_reset(query);
    return version;
}

}  // namespace

// In autocommit mode, or without a watched epoch, another connection's DDL may land between
// statements, so the cached version is dropped. It is kept only while pinned inside an open
// transaction whose snapshot fixes it.
void Catalog::next_statement() {
    if (!version_pinned_ || !epoch_ || sqlite3_get_autocommit(db_) || sqlite3_txn_state(db_, "main") == SQLITE_TXN_NONE)
        version_ = -1;
}

// version_ and its companions are changed from this const method, so they serve as a cache. A
// cached version is dropped once the shared epoch has moved since it was read. A read that fails
// leaves -1, and a -1 is read again on the next call.
int Catalog::schema_version() const {
    if (version_ >= 0 && epoch_ && *epoch_ != version_epoch_) version_ = -1;
    if (version_ < 0) {
        version_ = read_version(db_, "PRAGMA schema_version", version_query_);
        version_epoch_ = epoch_ ? *epoch_ : 0;
        // Read inside an open transaction, the version is its snapshot's: only this
        // connection's DDL (or the transaction's end) moves it on, and that moves the epoch.
        version_pinned_ = version_ >= 0 && !sqlite3_get_autocommit(db_) && sqlite3_txn_state(db_, "main") != SQLITE_TXN_NONE;
    }
    return version_;
}

// Without a watched epoch, schema_version never pins and schema_versions re-reads the temp version
// on every call.
void Catalog::watch_schema(StatementCache& statements) {
    epoch_ = statements.schema_epoch();
    statements_ = &statements;
}

// The temp schema's version is re-read only when it has never been read, no epoch is watched, or
// the epoch has moved; the main version goes through schema_version.
std::pair<int, int> Catalog::schema_versions() const {
    // No other connection sees this one's #temp tables: their version moves only with its own DDL.
    if (temp_version_ < 0 || !epoch_ || *epoch_ != temp_version_epoch_) {
        temp_version_ =
            read_version(db_, ("PRAGMA " + std::string(kTempSchema) + ".schema_version").c_str(), temp_version_query_);
        temp_version_epoch_ = epoch_ ? *epoch_ : 0;
    }
    return {schema_version(), temp_version_};
}

// facts picks which map inside CatalogCache::Facts holds this kind of fact. The shared cache is
// used only when present, when this connection has made no catalog change, and when the version
// read succeeded. compute() runs outside the cache's with() call. emplace leaves any entry stored
// meanwhile in place, and the freshly computed value is still returned.
template <typename Key, typename Fact, typename Compute>
Fact Catalog::remember(std::map<Key, Fact> CatalogCache::Facts::*facts, const Key& key, Compute compute) const {
    const int version = shared_ && !changed_ ? schema_version() : -1;
    if (version >= 0) {
        std::optional<Fact> hit;
        shared_->with(version, [&](CatalogCache::Facts& f) {
            auto it = (f.*facts).find(key);
            if (it != (f.*facts).end()) hit = it->second;
        });
        if (hit) return *hit;
    }
    Fact fact = compute();
    if (version >= 0) shared_->with(version, [&](CatalogCache::Facts& f) { (f.*facts).emplace(key, fact); });
    return fact;
}

// A database qualifier must name this database, or tempdb for a #name. Temp names are served from
// temp_tables_ only. Other names use default_schema_ when unqualified and are cached under the
// lowercased "schema.name".
std::optional<TableInfo> Catalog::find_table(const ObjectName& n) const {
    if (!n.database.empty() && !iequals(n.database, database_) && !(n.temp() && iequals(n.database, "tempdb")))
        return std::nullopt;
    if (n.temp()) {
        auto it = temp_tables_.find(lower(n.name));
        if (it == temp_tables_.end()) return std::nullopt;
        return it->second.info;
    }
    std::string schema = n.schema.empty() ? default_schema_ : n.schema;
    return remember(&CatalogCache::Facts::tables, lower(schema + "." + n.name), [&] { return load_table(n, schema); });
}

std::optional<TableInfo> Catalog::load_table(const ObjectName& n, const std::string& schema) const {
    if (iequals(schema, "sys")) {
        for (const char* v : kCatalogViews) {
            if (!iequals(n.name, v)) continue;
            TableInfo t;
            t.schema = "sys";
            t.name = v;
            t.catalog_view = true;
            t.sql_ref = quote_ident(std::string("sys.") + v);
            Query q(db_, "SELECT name, type FROM pragma_table_info(?)");
            q.bind(1, std::string("sys.") + v);
            int id = 0;
            while (q.step()) {
                ColumnInfo c;
                c.column_id = ++id;
                c.name = q.text(0);
                if (auto ty = type_from_text(q.text(1))) c.type = *ty;
                t.columns.push_back(c);
            }
            return t;
        }
        return std::nullopt;
    }
    Query q(db_,
            "SELECT o.object_id, s.name, o.name, o.type FROM \"sys.objects\" o JOIN \"sys.schemas\" s ON s.schema_id = "
            "o.schema_id WHERE o.type IN ('U', 'V') AND s.name = ? AND o.name = ?");
    q.bind(1, schema).bind(2, n.name);
    if (!q.step()) return std::nullopt;
    TableInfo t;
    t.object_id = static_cast<int>(q.i64(0));
    t.schema = q.text(1);
    t.name = q.text(2);
    t.view = q.text(3) == "V";
    t.sql_ref = quote_ident(t.schema + "." + t.name);
    // The join on user_type_id means a sysname column finds the sysname row (256) rather than the
    // type it shares a system_type_id with.
    Query c(db_,
            "SELECT c.column_id, c.name, ty.name, c.max_length, c.precision, c.scale, c.collation_name, c.is_nullable, "
            "c.is_identity FROM \"sys.columns\" c JOIN \"sys.types\" ty ON ty.user_type_id = c.user_type_id "
            "WHERE c.object_id = ? ORDER BY c.column_id");
    c.bind(1, t.object_id);
    while (c.step()) {
        ColumnInfo col;
        col.column_id = static_cast<int>(c.i64(0));
        col.name = c.text(1);
        col.type = type_from_catalog(c.text(2), static_cast<int>(c.i64(3)), static_cast<int>(c.i64(4)),
                                     static_cast<int>(c.i64(5)));
        col.collation = c.text(6);
        col.nullable = c.i64(7) != 0;
        col.identity = c.i64(8) != 0;
        t.columns.push_back(col);
    }
    return t;
}

// A temp table's keys come only from temp_tables_; an unknown temp name gives an empty list.
std::vector<KeyInfo> Catalog::unique_keys(const TableInfo& t) const {
    if (t.temp) {
        auto it = temp_tables_.find(lower(t.name));
        return it == temp_tables_.end() ? std::vector<KeyInfo>{} : it->second.keys;
    }
    return remember(&CatalogCache::Facts::unique_keys, t.object_id, [&] { return load_unique_keys(t); });
}

// Rows arrive ordered by index_id, then key_ordinal. Each new index_id starts a KeyInfo, and every
// row adds one column to the current key. The third field is true for a primary key or unique
// constraint and false for a plain unique index.
std::vector<KeyInfo> Catalog::load_unique_keys(const TableInfo& t) const {
    std::vector<KeyInfo> keys;
    Query q(db_,
            "SELECT i.index_id, i.name, i.is_primary_key, i.is_primary_key OR i.is_unique_constraint, c.name "
            "FROM \"sys.indexes\" i JOIN \"sys.index_columns\" ic ON ic.object_id = i.object_id AND ic.index_id = "
            "i.index_id JOIN \"sys.columns\" c ON c.object_id = ic.object_id AND c.column_id = ic.column_id "
            "WHERE i.object_id = ? AND i.is_unique = 1 ORDER BY i.index_id, ic.key_ordinal");
    q.bind(1, t.object_id);
    // No index_id is -1, so the first row always starts a new key.
    long long last = -1;
    while (q.step()) {
        if (q.i64(0) != last) {
            last = q.i64(0);
            keys.push_back({q.text(1), q.i64(2) != 0, q.i64(3) != 0, {}});
        }
        keys.back().columns.push_back(q.text(4));
    }
    return keys;
}

namespace {

// where is spliced into the SQL, so it must be a column expression; the callers here pass
// f.parent_object_id or f.referenced_object_id. Tables come back as "schema.name", and columns are
// grouped per constraint in constraint_column_id order, the same way load_unique_keys groups keys.
std::vector<ForeignKeyInfo> load_foreign_keys(sqlite3* db, const char* where, int object_id) {
    std::vector<ForeignKeyInfo> out;
    Query q(db, std::string("SELECT f.object_id, f.name, ps.name || '.' || po.name, rs.name || '.' || ro.name, "
                            "pc.name, rc.name, f.delete_referential_action, f.update_referential_action "
                            "FROM \"sys.foreign_keys\" f "
                            "JOIN \"sys.foreign_key_columns\" k ON k.constraint_object_id = f.object_id "
                            "JOIN \"sys.objects\" po ON po.object_id = f.parent_object_id "
                            "JOIN \"sys.schemas\" ps ON ps.schema_id = po.schema_id "
                            "JOIN \"sys.objects\" ro ON ro.object_id = f.referenced_object_id "
                            "JOIN \"sys.schemas\" rs ON rs.schema_id = ro.schema_id "
                            "JOIN \"sys.columns\" pc ON pc.object_id = k.parent_object_id AND pc.column_id = k.parent_column_id "
                            "JOIN \"sys.columns\" rc ON rc.object_id = k.referenced_object_id AND rc.column_id = k.referenced_column_id "
                            "WHERE ") + where + " = ? ORDER BY f.object_id, k.constraint_column_id");
    q.bind(1, object_id);
    long long last = -1;
    while (q.step()) {
        if (q.i64(0) != last) {
            last = q.i64(0);
            ForeignKeyInfo f;
            f.name = q.text(1);
            f.parent_table = q.text(2);
            f.referenced_table = q.text(3);
            f.on_delete = static_cast<int>(q.i64(6));
            f.on_update = static_cast<int>(q.i64(7));
            out.push_back(f);
        }
        out.back().columns.push_back(q.text(4));
        out.back().ref_columns.push_back(q.text(5));
    }
    return out;
}

}  // namespace

// Temp tables never have foreign keys (create_table skips them), so they answer an empty list
// without a query.
std::vector<ForeignKeyInfo> Catalog::foreign_keys(const TableInfo& t) const {
    if (t.temp) return {};
    return remember(&CatalogCache::Facts::foreign_keys, t.object_id,
                    [&] { return load_foreign_keys(db_, "f.parent_object_id", t.object_id); });
}

// The keys of other tables, or of t itself, that point at t; drop_table and drop_columns use it to
// refuse changes that would break them.
std::vector<ForeignKeyInfo> Catalog::referencing_keys(const TableInfo& t) const {
    if (t.temp) return {};
    return remember(&CatalogCache::Facts::referencing_keys, t.object_id,
                    [&] { return load_foreign_keys(db_, "f.referenced_object_id", t.object_id); });
}

// changed_ is set before the duplicate check, so even a failed attempt stops this connection from
// using the shared cache. The new id is the highest one below 16384 plus one; with only the four
// built-in schemas the first new schema gets 5.
void Catalog::create_schema(const std::string& name) {
    changed_ = true;
    if (schema_id(name))
        throw TsqlError(2714, "42S01", "There is already an object named '" + name + "' in the database.");
    Query q(db_, "INSERT INTO \"sys.schemas\" VALUES (?, (SELECT MAX(schema_id) + 1 FROM \"sys.schemas\" WHERE "
                 "schema_id < 16384), 1)");
    q.bind(1, name);
    q.step();
}

namespace {

// A BINARY collation is SQLite's default, so the COLLATE clause is left out for it.
std::string column_sql(const ColumnInfo& c) {
    std::string coll = c.type.sqlite_collation(c.collation);
    return quote_ident(c.name) + " " + c.type.sqlite_decl() + (coll != "BINARY" ? " COLLATE " + coll : "");
}

// The name carries the child table's id, so drop_table can remove a child's triggers, which sit on
// the referenced table, knowing only the child and its constraint names.
std::string action_trigger_name(int child_id, const std::string& fk, bool on_delete) {
    return quote_ident(std::to_string(child_id) + "$fk$" + fk + (on_delete ? "$delete" : "$update"));
}

// A referential action (CASCADE, SET NULL, SET DEFAULT) as a trigger on the
// referenced table; NO ACTION is checked at the end of each statement.
std::string action_trigger(const std::string& fk, bool on_delete, int action, const TableInfo& child,
                           const std::vector<std::string>& cols, const TableInfo& parent,
                           const std::vector<std::string>& ref_cols, const std::vector<ColumnDef>& child_defs,
                           Translator& tr) {
    std::string match, unchanged, set;
    // For each column pair this builds three clauses: match finds the child rows that pointed at
    // the old parent row, unchanged detects an update that left the key alone, and set gives the
    // new child value.
    for (size_t k = 0; k < cols.size(); ++k) {
        const ColumnInfo* c = child.column(cols[k]);
        std::string ref = quote_ident(parent.column(ref_cols[k])->name);
        match += (k ? " AND " : "") + quote_ident(c->name) + " = OLD." + ref;
        // IS makes NULLs compare equal, and COLLATE BINARY makes a change of case alone count as a
        // change even under a case-insensitive collation.
        unchanged += (k ? " AND " : "") + std::string("OLD.") + ref + " IS NEW." + ref + " COLLATE BINARY";
        std::string value = "NULL";
        // Action 1 (CASCADE) on update copies the new parent value. Action 2 (SET_NULL) keeps
        // NULL. Action 3 (SET_DEFAULT) uses the child column's declared default and falls back to
        // NULL when there is none.
        if (action == 1 && !on_delete) value = "NEW." + ref;
        if (action == 3)
            for (const auto& d : child_defs)
                if (iequals(d.name, c->name) && d.default_value)
                    value = "tsql_store(" + tr.table_expr(*d.default_value, nullptr, &c->type) + "," +
                            quote_text(c->type.text()) + "," + quote_text(c->name) + ")";
        set += (k ? ", " : "") + quote_ident(c->name) + " = " + value;
    }
    std::string sql = "CREATE TRIGGER " + action_trigger_name(child.object_id, fk, on_delete) +
                      (on_delete ? " AFTER DELETE ON " : " AFTER UPDATE ON ") + parent.sql_ref;
    if (!on_delete) sql += " WHEN NOT (" + unchanged + ")";
    sql += " BEGIN ";
    // Only a cascading delete removes child rows. For a key on pid referencing id this gives:
    // CREATE TRIGGER ... AFTER DELETE ON parent BEGIN DELETE FROM child WHERE "pid" = OLD."id";
    // END.
    sql += action == 1 && on_delete ? "DELETE FROM " + child.sql_ref : "UPDATE " + child.sql_ref + " SET " + set;
    return sql + " WHERE " + match + "; END";
}

}  // namespace

// Validates the target and column list, writes the sys rows for a permanent table as each part is
// processed, and assembles the SQLite DDL. For a permanent table the DDL is then run along with
// the indexes and triggers; for a #temp table a pooled SQLite table of the same shape is reused
// when one is idle.
void Catalog::create_table(const Statement& st) {
    const ObjectName& n = st.target;
    bool temp = n.temp();
    TableInfo t;
    t.temp = temp;
    t.name = n.name;
    int sid = 0;
    if (temp) {
        if (temp_tables_.count(lower(n.name)))
            throw TsqlError(2714, "42S01", "There is already an object named '" + n.name + "' in the database.");
    } else {
        t.schema = n.schema.empty() ? default_schema_ : n.schema;
        auto s = schema_id(t.schema);
        // The sys schema is refused even though it exists, so user tables cannot sit beside the
        // catalog views.
        if (!s || iequals(t.schema, "sys"))
            throw TsqlError(2760, "42000",
                            "The specified schema name \"" + t.schema +
                                "\" either does not exist or you do not have permission to use it.");
        sid = *s;
        // object_id without a type catches any object with this name, views and constraints
        // included, and not only tables.
        if (find_table(n) || object_id(t.schema + "." + n.name, ""))
            throw TsqlError(2714, "42S01", "There is already an object named '" + n.name + "' in the database.");
        changed_ = true;
        t.object_id = new_object_id();
        t.sql_ref = quote_ident(t.schema + "." + t.name);
    }
    if (st.column_defs.empty()) throw syntax_error(")");

    // Columns named in a PRIMARY KEY are made NOT NULL below, whatever their own definition says.
    std::set<std::string> pk_columns;
    for (const auto& c : st.constraints)
        if (c.kind == ConstraintKind::PrimaryKey)
            for (const auto& col : c.columns) pk_columns.insert(lower(col));
    int identities = 0;
    for (const auto& d : st.column_defs) {
        if (t.column(d.name))
            throw TsqlError(2705, "42S21",
                            "Column names in each table must be unique. Column name '" + d.name +
                                "' in table '" + n.name + "' is specified more than once.");
        ColumnInfo c;
        // Ids follow declaration order from 1, so the index into st.column_defs and into t.columns
        // is column_id - 1.
        c.column_id = static_cast<int>(t.columns.size()) + 1;
        c.name = d.name;
        c.type = d.type;
        c.collation = d.type.is_text() ? (d.collation.empty() ? kDefaultCollation : d.collation) : "";
        c.identity = d.identity;
        // A column is nullable unless it is an identity, part of the primary key, or declared NOT
        // NULL; a column with no nullability given is nullable.
        c.nullable = !(d.identity || pk_columns.count(lower(d.name)) || (d.nullable && !*d.nullable));
        if (d.identity && ++identities > 1)
            throw TsqlError(2744, "42000", "Multiple identity columns specified for table '" + n.name +
                                               "'. Only one identity column per table is allowed.");
        if (d.identity && !d.type.is_integer() && !(d.type.is_exact_numeric() && d.type.scale == 0))
            throw TsqlError(2749, "42000", "Identity column '" + d.name +
                                               "' must be of data type int, bigint, smallint, tinyint, or decimal or numeric with a scale of 0, and constrained to be nonnullable.");
        t.columns.push_back(c);
    }

    Translator tr(*this);
    // The columns and constraints; a #temp table's SQLite name is chosen once they are known.
    std::string ddl = " (";
    std::vector<std::string> catalog_sql;
    // Writes the sys.objects row with the current schema id; it is only called for permanent
    // tables.
    auto add_object = [&](int id, const std::string& name, int parent, const char* type, const char* desc) {
        Query q(db_, "INSERT INTO \"sys.objects\" VALUES (?, ?, NULL, ?, ?, ?, ?, datetime('now'), 0)");
        q.bind(1, name).bind(2, id).bind(3, sid).bind(4, parent).bind(5, type).bind(6, desc);
        q.step();
    };
    if (!temp) add_object(t.object_id, t.name, 0, "U", "USER_TABLE");

    for (size_t i = 0; i < st.column_defs.size(); ++i) {
        const ColumnDef& d = st.column_defs[i];
        const ColumnInfo& c = t.columns[i];
        ddl += (i ? ", " : "") + column_sql(c);
        if (!c.nullable) ddl += " NOT NULL";
        int default_id = 0;
        if (d.identity) {
            if (!temp) {
                Query q(db_, "INSERT INTO \"sys$identity\" VALUES (?, ?, ?, NULL)");
                q.bind(1, t.object_id).bind(2, d.identity_seed).bind(3, d.identity_increment);
                q.step();
                ddl += " DEFAULT (tsql_identity(" + std::to_string(t.object_id) + "))";
            } else {
                ddl += " DEFAULT (tsql_temp_identity(" + quote_text(lower(n.name)) + "," +
                       std::to_string(d.identity_seed) + "," + std::to_string(d.identity_increment) + "))";
            }
        } else if (d.default_value) {
            // The default expression is translated once and wrapped in tsql_store with the
            // column's type and name.
            std::string value = tr.table_expr(*d.default_value, nullptr, &c.type);
            ddl += " DEFAULT (tsql_store(" + value + "," + quote_text(c.type.text()) + "," + quote_text(c.name) + "))";
            if (!temp) {
                default_id = new_object_id();
                // An unnamed default gets DF__<table>__<column>__<suffix>, where the suffix comes
                // from the default's own object id.
                std::string name = d.default_name.empty() ? "DF__" + t.name + "__" + c.name + "__" + hex_suffix(default_id)
                                                          : d.default_name;
                add_object(default_id, name, t.object_id, "D", "DEFAULT_CONSTRAINT");
                Query q(db_, "INSERT INTO \"sys.default_constraints\" VALUES (?, ?, ?, ?, 'D', ?, ?)");
                q.bind(1, name).bind(2, default_id).bind(3, sid).bind(4, t.object_id).bind(5, c.column_id)
                    .bind(6, stored_definition(*d.default_value));
                q.step();
            }
        }
        if (!temp) add_column_row(t.object_id, c, default_id);
    }

    std::vector<KeyInfo> keys;
    std::vector<std::string> checks;
    std::vector<std::string> after_ddl;
    std::vector<std::pair<std::string, std::string>> temp_key_columns;  // (key name, its columns' SQL)
    bool has_pk = false;
    // Index id 1 is kept for the primary key (and 0 for a heap), so unique constraints number from
    // 2.
    int next_index = 2;
    for (const auto& c : st.constraints) {
        for (const auto& col : c.columns)
            if (!t.column(col))
                throw TsqlError(1911, "42000", "Column name '" + col + "' does not exist in the target table or view.");
        // Temp tables get no object ids, so their generated key and check names fall back to
        // position-based suffixes.
        int cid = temp ? 0 : new_object_id();
        std::string cols_sql;
        for (size_t k = 0; k < c.columns.size(); ++k) cols_sql += (k ? "," : "") + quote_ident(t.column(c.columns[k])->name);
        std::string name = c.name;
        switch (c.kind) {
            case ConstraintKind::PrimaryKey:
            case ConstraintKind::Unique: {
                bool pk = c.kind == ConstraintKind::PrimaryKey;
                if (pk && has_pk)
                    throw TsqlError(8110, "42000", "Cannot add multiple PRIMARY KEY constraints to table '" + n.name + "'.");
                has_pk = has_pk || pk;
                // Example: the second unnamed unique key of a #temp table gets UQ__<table>__
                // followed by hex_suffix(2).
                if (name.empty()) name = std::string(pk ? "PK__" : "UQ__") + t.name + "__" + hex_suffix(cid ? cid : static_cast<int>(keys.size()) + 1);
                // Keys are checked once at the end of each statement (as SQL Server
                // does), so SQLite keeps only a plain index for the lookups.
                if (temp)
                    temp_key_columns.emplace_back(name, cols_sql);
                else
                    after_ddl.push_back("CREATE INDEX " + quote_ident(std::to_string(t.object_id) + "$" + name) + " ON " +
                                        quote_ident(t.schema + "." + t.name) + " (" + cols_sql + ")");
                KeyInfo key{name, pk, true, {}};
                for (const auto& col : c.columns) key.columns.push_back(t.column(col)->name);
                keys.push_back(key);
                // A temp key is only remembered, in keys and temp_key_columns; no catalog rows are
                // written for it.
                if (temp) break;
                int index_id = pk ? 1 : next_index++;
                add_object(cid, name, t.object_id, pk ? "PK" : "UQ", pk ? "PRIMARY_KEY_CONSTRAINT" : "UNIQUE_CONSTRAINT");
                Query k(db_, "INSERT INTO \"sys.key_constraints\" VALUES (?, ?, ?, ?, ?, ?)");
                k.bind(1, name).bind(2, cid).bind(3, sid).bind(4, t.object_id).bind(5, pk ? "PK" : "UQ").bind(6, index_id);
                k.step();
                // For a primary key this stores type 1 (CLUSTERED) and is_primary_key 1; a unique
                // constraint stores type 2 (NONCLUSTERED) with is_unique_constraint 1.
                Query ix(db_, "INSERT INTO \"sys.indexes\" VALUES (?, ?, ?, ?, ?, 1, ?, ?, 0, 0, 0, 0)");
                ix.bind(1, t.object_id).bind(2, name).bind(3, index_id).bind(4, pk ? 1 : 2)
                    .bind(5, pk ? "CLUSTERED" : "NONCLUSTERED").bind(6, pk ? 1 : 0).bind(7, pk ? 0 : 1);
                ix.step();
                for (size_t k2 = 0; k2 < c.columns.size(); ++k2) {
                    Query icq(db_, "INSERT INTO \"sys.index_columns\" VALUES (?, ?, ?, ?, ?, ?, 0)");
                    icq.bind(1, t.object_id).bind(2, index_id).bind(3, static_cast<long long>(k2 + 1))
                        .bind(4, t.column(c.columns[k2])->column_id).bind(5, static_cast<long long>(k2 + 1))
                        .bind(6, k2 < c.descending.size() && c.descending[k2] ? 1 : 0);
                    icq.step();
                }
                break;
            }
            case ConstraintKind::ForeignKey: {
                if (temp) break;  // SQL Server skips foreign keys on temp tables
                // A reference to the table being created uses t and only the keys gathered so far.
                // Constraints are handled in order, so a self-referencing key must come after the
                // key it points to.
                bool self = c.ref_table.name == n.name && (c.ref_table.schema.empty() || iequals(c.ref_table.schema, t.schema));
                std::optional<TableInfo> ref = self ? std::optional<TableInfo>(t) : find_table(c.ref_table);
                if (name.empty()) name = "FK__" + t.name + "__" + c.columns[0] + "__" + hex_suffix(cid);
                if (!ref)
                    throw TsqlError(1767, "42000", "Foreign key '" + name + "' references invalid table '" +
                                                       c.ref_table.name + "'.");
                std::vector<std::string> ref_cols = c.ref_columns;
                std::vector<KeyInfo> ref_keys = self ? keys : unique_keys(*ref);
                // Without referenced columns the key points at the primary key's columns; when
                // there is no primary key ref_cols stays empty and fails the size check below.
                if (ref_cols.empty())
                    for (const auto& k : ref_keys)
                        if (k.primary) ref_cols = k.columns;
                bool matched = false;
                // A key matches when it has as many columns as ref_cols and contains each of them,
                // ignoring case and order; for example (b, a) matches a key on (a, b).
                for (const auto& k : ref_keys) {
                    if (k.columns.size() != ref_cols.size()) continue;
                    bool all = true;
                    for (const auto& rc : ref_cols)
                        all = all && std::any_of(k.columns.begin(), k.columns.end(),
                                                 [&](const std::string& x) { return iequals(x, rc); });
                    matched = matched || all;
                }
                if (!matched || ref_cols.size() != c.columns.size())
                    throw TsqlError(1776, "42000", "There are no primary or candidate keys in the referenced table '" +
                                                       ref->display_name() +
                                                       "' that match the referencing column list in the foreign key '" +
                                                       name + "'.");
                // NO ACTION (0) needs no trigger, because it is checked at the end of each
                // statement; every other delete or update action gets one.
                for (bool on_delete : {true, false}) {
                    int action = on_delete ? c.on_delete : c.on_update;
                    if (action != 0)
                        after_ddl.push_back(action_trigger(name, on_delete, action, t, c.columns, *ref, ref_cols,
                                                           st.column_defs, tr));
                }
                add_object(cid, name, t.object_id, "F", "FOREIGN_KEY_CONSTRAINT");
                Query f(db_, "INSERT INTO \"sys.foreign_keys\" VALUES (?, ?, ?, ?, 'F', ?, 1, 0, 0, ?, ?, ?, ?)");
                // kActionDesc is indexed by the action number, giving for example CASCADE for 1.
                f.bind(1, name).bind(2, cid).bind(3, sid).bind(4, t.object_id).bind(5, ref->object_id)
                    .bind(6, c.on_delete).bind(7, kActionDesc[c.on_delete]).bind(8, c.on_update)
                    .bind(9, kActionDesc[c.on_update]);
                f.step();
                for (size_t k = 0; k < c.columns.size(); ++k) {
                    Query fc(db_, "INSERT INTO \"sys.foreign_key_columns\" VALUES (?, ?, ?, ?, ?, ?)");
                    fc.bind(1, cid).bind(2, static_cast<long long>(k + 1)).bind(3, t.object_id)
                        .bind(4, t.column(c.columns[k])->column_id).bind(5, ref->object_id)
                        .bind(6, ref->column(ref_cols[k])->column_id);
                    fc.step();
                }
                break;
            }
            case ConstraintKind::Check: {
                std::string col_part = c.column.empty() ? "" : c.column + "__";
                if (name.empty()) name = "CK__" + t.name + "__" + col_part + hex_suffix(cid ? cid : 1);
                // A #temp table's SQLite constraints go by their place (see temp_check_name): its
                // definition is the same whatever the table is called.
                checks.push_back(name);
                // A temp check is named c$ plus its 1-based place, for example c$2 for the second
                // check, so two #temp tables with the same checks produce the same DDL and can
                // share a pooled table; temp_check_name maps the place back to the T-SQL name.
                ddl += ", CONSTRAINT " + quote_ident(temp ? "c$" + std::to_string(checks.size()) : name) + " CHECK (" +
                       tr.table_expr(*c.check, &t) + ")";
                if (temp) break;
                add_object(cid, name, t.object_id, "C", "CHECK_CONSTRAINT");
                Query q(db_, "INSERT INTO \"sys.check_constraints\" VALUES (?, ?, ?, ?, 'C', 0, ?, ?)");
                q.bind(1, name).bind(2, cid).bind(3, sid).bind(4, t.object_id)
                    .bind(5, c.column.empty() ? 0 : t.column(c.column)->column_id).bind(6, stored_definition(*c.check));
                q.step();
                break;
            }
        }
    }
    // A permanent table without a primary key is recorded as a heap, with index id 0 and no name.
    if (!temp && !has_pk) {
        Query ix(db_, "INSERT INTO \"sys.indexes\" VALUES (?, NULL, 0, 0, 'HEAP', 0, 0, 0, 0, 0, 0, 0)");
        ix.bind(1, t.object_id);
        ix.step();
    }
    ddl += ")";
    // The indexes and triggers in after_ddl name the new table, so they run only after it exists.
    if (!temp) {
        exec_sql(db_, "CREATE TABLE " + quote_ident(t.schema + "." + t.name) + ddl);
        for (const auto& sql : after_ddl) exec_sql(db_, sql);
        return;
    }
    // The pool key is the column DDL, then a newline, then one KEY clause per key, so only tables
    // with the same columns, checks and keys share a pooled SQLite table. An empty key, as for
    // tables with an identity, means the table is never looked up in the pool here.
    std::string pool_key;
    if (!t.identity()) {
        pool_key = ddl + "\n";  // then its keys' columns
        for (const auto& [key_name, cols_sql] : temp_key_columns) pool_key += " KEY (" + cols_sql + ")";
    }
    std::string sql_name;
    auto idle = pool_key.empty() ? temp_pool_->idle.end() : temp_pool_->idle.find(pool_key);
    if (idle != temp_pool_->idle.end()) {
        sql_name = idle->second;
        temp_pool_->idle.erase(idle);
    } else {
        // next_name only grows, so newly made temp tables never reuse a name still in use.
        sql_name = "t$" + std::to_string(++temp_pool_->next_name);
        exec_sql(db_, "CREATE TABLE " + std::string(kTempSchema) + "." + quote_ident(sql_name) + ddl);
    }
    t.sql_ref = std::string(kTempSchema) + "." + quote_ident(sql_name);
    // The key indexes are only stored here; index_temp_keys creates them later, when they are
    // needed.
    std::vector<std::string> key_indexes;
    for (const auto& [key_name, cols_sql] : temp_key_columns)
        key_indexes.push_back("CREATE INDEX " + std::string(kTempSchema) + "." + quote_ident(sql_name + "$" + key_name) +
                              " ON " + quote_ident(sql_name) + " (" + cols_sql + ")");
    temp_tables_[lower(n.name)] = {t, keys, checks, key_indexes, sql_name, pool_key};
    temp_tables_changed();
}

// True when the table has no indexes left to create, or when it is not a known temp table.
bool Catalog::temp_keys_indexed(const TableInfo& t) const {
    auto it = temp_tables_.find(lower(t.name));
    return it == temp_tables_.end() || it->second.key_indexes.empty();
}

// Answers the highest rowid, which max() reads from the rowid order; an empty table gives NULL,
// which reads as 0, and an unknown name also gives 0.
long long Catalog::temp_table_rows(const std::string& name) const {
    auto it = temp_tables_.find(lower(name));
    if (it == temp_tables_.end()) return 0;
    Query q(db_, statements_, "SELECT max(rowid) FROM " + it->second.info.sql_ref);
    return q.step() ? q.i64(0) : 0;
}

// Once its indexes exist the table's SQLite shape no longer matches its pool key, so the key is
// cleared and the table will be dropped instead of pooled.
void Catalog::index_temp_keys(const TableInfo& t) {
    auto it = temp_tables_.find(lower(t.name));
    if (it == temp_tables_.end()) return;
    for (const auto& sql : it->second.key_indexes) exec_sql(db_, sql);
    it->second.key_indexes.clear();
    it->second.pool_key.clear();
}

// Only names of the form c$<n> with n from 1 to the number of checks are mapped, for example c$2
// to the second check's name; anything else, including c$0 or a non-temp table, comes back
// unchanged.
std::string Catalog::temp_check_name(const TableInfo& t, const std::string& sqlite_name) const {
    auto it = temp_tables_.find(lower(t.name));
    if (it == temp_tables_.end() || sqlite_name.rfind("c$", 0) != 0) return sqlite_name;
    size_t place = std::strtoul(sqlite_name.c_str() + 2, nullptr, 10);
    return place >= 1 && place <= it->second.checks.size() ? it->second.checks[place - 1] : sqlite_name;
}

std::optional<TableInfo> Catalog::find_temp_table_by_sql_name(const std::string& sql_name) const {
    for (const auto& [key, table] : temp_tables_)
        if (table.sql_name == sql_name) return table.info;
    return std::nullopt;
}

// Replaces each double-quoted "#name" that is a known temp table with the quoted SQLite name of
// its table, copying string literals and other quoted names unchanged. Without temp tables or any
// "# in the text, sql is returned as it is.
std::string Catalog::with_temp_sql_names(const std::string& sql) const {
    if (temp_tables_.empty() || sql.find("\"#") == std::string::npos) return sql;
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        const size_t quote = sql.find_first_of("'\"", i);
        if (quote == std::string::npos) break;
        out.append(sql, i, quote - i);
        // A string literal or a quoted name, its quotes doubled inside.
        const char q = sql[quote];
        size_t end = quote + 1;
        std::string name;
        // Scans to the closing quote. A doubled quote stays inside the token, and for a
        // double-quoted name it is undoubled into name. An unterminated quote runs to the end of
        // sql.
        while (end < sql.size()) {
            if (sql[end] != q) {
                if (q == '"') name += sql[end];
                ++end;
            } else if (end + 1 < sql.size() && sql[end + 1] == q) {
                if (q == '"') name += q;
                end += 2;
            } else {
                ++end;
                break;
            }
        }
        // A lone "#" is not taken as a temp name; lookup uses the lowercased name, so "#T" finds
        // #t.
        auto it = q == '"' && name.size() > 1 && name[0] == '#' ? temp_tables_.find(lower(name)) : temp_tables_.end();
        if (it != temp_tables_.end()) out += quote_ident(it->second.sql_name);
        else out.append(sql, quote, end - quote);
        i = end;
    }
    // min() keeps the start in range when the last token ended exactly at the end of sql.
    out.append(sql, std::min(i, sql.size()), std::string::npos);
    return out;
}

std::vector<std::string> Catalog::temp_table_names() const {
    std::vector<std::string> names;
    for (const auto& [key, table] : temp_tables_) names.push_back(table.info.name);
    return names;
}

// The entry is removed first, then its SQLite table is handled. A table that cannot be pooled is
// dropped. Inside a transaction it is recorded in retired_temp_tables_ instead of being emptied
// now. Outside one it is pooled, or dropped when the pool is full.
void Catalog::drop_temp_table(const std::string& name, bool outside_transaction) {
    auto it = temp_tables_.find(lower(name));
    if (it == temp_tables_.end()) return;
    const TempTable table = std::move(it->second);
    temp_tables_.erase(it);
    temp_tables_changed();
    if (table.pool_key.empty()) {
        exec_sql(db_, "DROP TABLE IF EXISTS " + table.info.sql_ref);
    } else if (!outside_transaction) {
        retired_temp_tables_[table.sql_name] = table.pool_key;
    } else if (!pool_temp_table(db_, statements_, *temp_pool_, table.sql_name, table.pool_key)) {
        exec_sql(db_, "DROP TABLE " + table.info.sql_ref);
    }
}

// Rebuilds a pooled table's CREATE TABLE from its pool key by cutting at the last newline, which
// drops the KEY clauses that only serve to tell shapes apart.
std::string TempTablePool::made_sql(const std::string& sql_name, const std::string& key) {
    return "CREATE TABLE " + quote_ident(sql_name) + key.substr(0, key.rfind('\n'));
}

// Refuses once kMostIdle tables are idle. Otherwise it empties the table with DELETE, so reuse
// starts with no rows, and files it under its shape.
bool pool_temp_table(sqlite3* db, StatementCache* statements, TempTablePool& pool, const std::string& sql_name,
                     const std::string& key) {
    if (pool.idle.size() >= TempTablePool::kMostIdle) return false;
    Query(db, statements, "DELETE FROM " + std::string(kTempSchema) + "." + quote_ident(sql_name)).step();
    pool.idle.emplace(key, sql_name);
    return true;
}

// Triggers are found by the name SQLite knows the table by: the pooled name in the temp schema's
// sqlite_master, or "schema.name" in the main one.
std::vector<std::string> Catalog::triggers(const TableInfo& t) const {
    std::vector<std::string> names;
    if (t.catalog_view) return names;
    Query q(db_, t.temp ? "SELECT name FROM " + std::string(kTempSchema) +
                             ".sqlite_master WHERE type = 'trigger' AND tbl_name = ? ORDER BY name"
                        : "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? ORDER BY name");
    auto temp = t.temp ? temp_tables_.find(lower(t.name)) : temp_tables_.end();
    q.bind(1, temp != temp_tables_.end() ? temp->second.sql_name : t.schema + "." + t.name);
    while (q.step()) names.push_back(q.text(0));
    return names;
}

// Object ids grow with each new object, so ordering by object_id lists the checks in creation
// order.
std::vector<std::string> Catalog::check_constraints(const TableInfo& t) const {
    if (t.temp) {
        auto it = temp_tables_.find(lower(t.name));
        return it == temp_tables_.end() ? std::vector<std::string>{} : it->second.checks;
    }
    std::vector<std::string> names;
    Query q(db_, "SELECT name FROM \"sys.check_constraints\" WHERE parent_object_id = ? ORDER BY object_id");
    q.bind(1, t.object_id);
    while (q.step()) names.push_back(q.text(0));
    return names;
}

// is_computed is always 0 here; user_type_id uses 256 for sysname so the join in load_table finds
// the sysname row in sys.types.
void Catalog::add_column_row(int object_id, const ColumnInfo& c, int default_id) {
    Query q(db_, "INSERT INTO \"sys.columns\" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
    q.bind(1, object_id).bind(2, c.name).bind(3, c.column_id).bind(4, c.type.system_type_id())
        .bind(5, c.type.name == "sysname" ? 256 : c.type.system_type_id()).bind(6, c.type.max_length())
        .bind(7, c.type.catalog_precision()).bind(8, c.type.catalog_scale());
    if (c.collation.empty()) q.bind_null(9);
    else q.bind(9, c.collation);
    q.bind(10, c.nullable ? 1 : 0).bind(11, c.identity ? 1 : 0).bind(12, default_id);
    q.step();
}

// The new column gets the id after the last one and goes through ALTER TABLE ADD COLUMN. For a
// temp table it is also appended to the in-memory info, and the pool key is cleared so the altered
// table is no longer pooled.
void Catalog::add_column(const Statement& st) {
    auto t = find_table(st.target);
    if (!t || t->catalog_view) throw TsqlError(4902, "42S02", "Cannot find the object \"" + st.target.name +
                                                                   "\" because it does not exist or you do not have permissions.");
    const ColumnDef& d = st.column_defs.at(0);
    if (t->column(d.name))
        throw TsqlError(2705, "42S21", "Column names in each table must be unique. Column name '" + d.name + "' in table '" +
                                           t->name + "' is specified more than once.");
    ColumnInfo c;
    c.column_id = t->columns.empty() ? 1 : t->columns.back().column_id + 1;
    c.name = d.name;
    c.type = d.type;
    c.collation = d.type.is_text() ? (d.collation.empty() ? kDefaultCollation : d.collation) : "";
    if (!t->temp) changed_ = true;
    exec_sql(db_, "ALTER TABLE " + t->sql_ref + " ADD COLUMN " + column_sql(c));
    if (t->temp) {
        temp_tables_[lower(t->name)].info.columns.push_back(c);
        temp_tables_[lower(t->name)].pool_key.clear();
        temp_tables_changed();
    } else {
        add_column_row(t->object_id, c, 0);
    }
}

// Every named column is checked before any is dropped, so a single dependent or unknown column
// aborts the statement with nothing removed.
void Catalog::drop_columns(const Statement& st) {
    auto t = find_table(st.target);
    if (!t || t->catalog_view || t->view)
        throw TsqlError(4902, "42S02", "Cannot find the object \"" + st.target.name +
                                           "\" because it does not exist or you do not have permissions.");
    // A column a key, an index, a constraint or a default depends on stays, as on SQL Server.
    auto depends = [&](const std::string& object, const std::string& name) {
        throw TsqlError(5074, "42000", "The object '" + object + "' is dependent on column '" + name + "'.");
    };
    for (const auto& name : st.columns) {
        const ColumnInfo* c = t->column(name);
        if (!c) throw TsqlError(4924, "42000", "ALTER TABLE DROP COLUMN failed because column '" + name +
                                                   "' does not exist in table '" + t->name + "'.");
        if (t->temp) {
            // For a temp table only its keys count as dependents.
            for (const auto& k : temp_tables_[lower(t->name)].keys)
                for (const auto& kc : k.columns)
                    if (iequals(kc, name)) depends(k.name, name);
            continue;
        }
        for (const auto& f : foreign_keys(*t))
            for (const auto& fc : f.columns)
                if (iequals(fc, name)) depends(f.name, name);
        for (const auto& f : referencing_keys(*t))
            for (const auto& rc : f.ref_columns)
                if (iequals(rc, name)) depends(f.name, name);
        // Any index on the column counts, the primary key and unique constraint indexes included.
        Query ix(db_, "SELECT i.name FROM \"sys.index_columns\" AS ic JOIN \"sys.indexes\" AS i ON i.object_id = "
                      "ic.object_id AND i.index_id = ic.index_id WHERE ic.object_id = ? AND ic.column_id = ?");
        ix.bind(1, t->object_id).bind(2, c->column_id);
        if (ix.step()) depends(ix.text(0), name);
        Query df(db_, "SELECT name FROM \"sys.default_constraints\" WHERE parent_object_id = ? AND parent_column_id = ?");
        df.bind(1, t->object_id).bind(2, c->column_id);
        if (df.step()) depends(df.text(0), name);
        // A table's check names its columns in brackets.
        Query ck(db_, "SELECT name, parent_column_id, definition FROM \"sys.check_constraints\" WHERE parent_object_id = ?");
        ck.bind(1, t->object_id);
        while (ck.step())
            if (ck.i64(1) == c->column_id || lower(ck.text(2)).find("[" + lower(c->name) + "]") != std::string::npos)
                depends(ck.text(0), name);
    }
    if (t->temp) {
        temp_tables_[lower(t->name)].pool_key.clear();
        temp_tables_changed();
    } else {
        changed_ = true;
    }
    // Each column is read again by name, because t was loaded before the drops and still lists all
    // of them.
    for (const auto& name : st.columns) {
        const ColumnInfo c = *t->column(name);
        exec_sql(db_, "ALTER TABLE " + t->sql_ref + " DROP COLUMN " + quote_ident(c.name));
        if (t->temp) {
            auto& cols = temp_tables_[lower(t->name)].info.columns;
            // Only the in-memory info changes for a temp table; a permanent table's row is deleted
            // from sys.columns.
            cols.erase(std::find_if(cols.begin(), cols.end(), [&](const ColumnInfo& x) { return iequals(x.name, name); }));
        } else {
            Query q(db_, "DELETE FROM \"sys.columns\" WHERE object_id = ? AND column_id = ?");
            q.bind(1, t->object_id).bind(2, c.column_id);
            q.step();
        }
    }
}

// A missing view is ignored. Both statements run in one exec_sql call, removing the column rows
// before the object row.
void Catalog::drop_view(const std::string& schema, const std::string& name) {
    auto id = object_id(schema + "." + name, "V");
    if (!id) return;
    changed_ = true;
    exec_sql(db_, "DROP VIEW " + quote_ident(schema + "." + name));
    exec_sql(db_, "DELETE FROM \"sys.columns\" WHERE object_id = " + std::to_string(*id) +
                      "; DELETE FROM \"sys.objects\" WHERE object_id = " + std::to_string(*id));
}

// The view's object row and column rows are written before the SQLite view exists, numbering
// columns from 1 in the given order. A failed CREATE VIEW throws with those rows already written.
void Catalog::create_view(const std::string& schema, const std::string& name, const std::vector<ColumnInfo>& columns,
                          const std::string& select_sql) {
    auto sid = schema_id(schema);
    if (!sid) throw TsqlError(2760, "42000", "The specified schema name \"" + schema + "\" either does not exist.");
    changed_ = true;
    int id = new_object_id();
    Query o(db_, "INSERT INTO \"sys.objects\" VALUES (?, ?, NULL, ?, 0, 'V', 'VIEW', datetime('now'), 0)");
    o.bind(1, name).bind(2, id).bind(3, *sid);
    o.step();
    int column_id = 0;
    for (const auto& c : columns) {
        Query q(db_, "INSERT INTO \"sys.columns\" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)");
        q.bind(1, id).bind(2, c.name).bind(3, ++column_id).bind(4, c.type.system_type_id())
            .bind(5, c.type.name == "sysname" ? 256 : c.type.system_type_id()).bind(6, c.type.max_length())
            .bind(7, c.type.catalog_precision()).bind(8, c.type.catalog_scale());
        if (c.collation.empty()) q.bind_null(9);
        else q.bind(9, c.collation);
        q.bind(10, c.nullable ? 1 : 0);
        q.step();
    }
    exec_sql(db_, "CREATE VIEW " + quote_ident(schema + "." + name) + " AS " + select_sql);
}

// Creates a plain SQLite index; for a unique index it then looks for existing duplicates. A
// permanent table also gets sys.indexes and sys.index_columns rows. A temp table records only a
// unique index, as a key checked at the end of each statement.
void Catalog::create_index(const Statement& st) {
    auto t = find_table(st.target);
    if (!t || t->catalog_view)
        throw TsqlError(1088, "42000", "Cannot find the object \"" + st.target.name +
                                           "\" because it does not exist or you do not have permissions.");
    std::string cols_sql;
    KeyInfo key{st.name, false, false, {}};
    for (size_t k = 0; k < st.index_columns.size(); ++k) {
        const ColumnInfo* c = t->column(st.index_columns[k].first);
        if (!c)
            throw TsqlError(1911, "42000", "Column name '" + st.index_columns[k].first +
                                               "' does not exist in the target table or view.");
        cols_sql += (k ? "," : "") + quote_ident(c->name) + (st.index_columns[k].second ? " DESC" : "");
        key.columns.push_back(c->name);
    }
    auto temp = t->temp ? temp_tables_.find(lower(t->name)) : temp_tables_.end();
    // The extra index changes the temp table's shape, so it will no longer be returned to the
    // pool.
    if (temp != temp_tables_.end()) temp->second.pool_key.clear();
    const std::string table_sql_name = temp != temp_tables_.end() ? temp->second.sql_name : t->schema + "." + t->name;
    // The SQLite index name starts with the object id, and for a temp table also carries its
    // SQLite table name, so equal T-SQL index names on different tables do not collide.
    std::string index_name = std::to_string(t->object_id) + "$" + (t->temp ? table_sql_name + "$" : "") + st.name;
    if (!t->temp) changed_ = true;
    if (!t->temp) {
        // The duplicate name check uses sys.indexes, so it covers only permanent tables.
        Query dup(db_, "SELECT 1 FROM \"sys.indexes\" WHERE object_id = ? AND name = ?");
        dup.bind(1, t->object_id).bind(2, st.name);
        if (dup.step())
            throw TsqlError(1913, "42S11", "The operation failed because an index or statistics with name '" + st.name +
                                               "' already exists on table '" + t->display_name() + "'.");
    }
    // A unique index is checked at the end of each statement, not by SQLite.
    exec_sql(db_, "CREATE INDEX " + (t->temp ? std::string(kTempSchema) + "." : std::string()) +
                      quote_ident(index_name) + " ON " + quote_ident(table_sql_name) +
                      " (" + cols_sql + ")");
    if (st.unique) {
        std::string plain_cols;
        for (size_t k = 0; k < key.columns.size(); ++k) plain_cols += (k ? "," : "") + quote_ident(key.columns[k]);
        // Grouping on the key columns finds any value that appears twice; for rows (1),(2),(2) the
        // group 2 has COUNT 2 and the statement fails.
        Query dup(db_, "SELECT 1 FROM " + t->sql_ref + " GROUP BY " + plain_cols + " HAVING COUNT(*) > 1");
        if (dup.step())
            throw TsqlError(1505, "23000", "The CREATE UNIQUE INDEX statement terminated because a duplicate key was found for the object name '" +
                                               (t->temp ? "dbo." + t->name : t->display_name()) + "' and the index name '" + st.name + "'.");
    }
    if (t->temp) {
        if (st.unique) {
            temp_tables_[lower(t->name)].keys.push_back(key);
            temp_tables_changed();
        }
        return;
    }
    // The new id is one more than the highest so far, and never below 2: with no rows COALESCE
    // gives 1, so the first new index gets 2.
    Query next(db_, "SELECT COALESCE(MAX(index_id), 1) + 1 FROM \"sys.indexes\" WHERE object_id = ?");
    next.bind(1, t->object_id);
    next.step();
    long long index_id = next.i64(0);
    Query ix(db_, "INSERT INTO \"sys.indexes\" VALUES (?, ?, ?, 2, 'NONCLUSTERED', ?, 0, 0, 0, 0, 0, 0)");
    ix.bind(1, t->object_id).bind(2, st.name).bind(3, index_id).bind(4, st.unique ? 1 : 0);
    ix.step();
    for (size_t k = 0; k < key.columns.size(); ++k) {
        Query icq(db_, "INSERT INTO \"sys.index_columns\" VALUES (?, ?, ?, ?, ?, ?, 0)");
        icq.bind(1, t->object_id).bind(2, index_id).bind(3, static_cast<long long>(k + 1))
            .bind(4, t->column(key.columns[k])->column_id).bind(5, static_cast<long long>(k + 1))
            .bind(6, st.index_columns[k].second ? 1 : 0);
        icq.step();
    }
}

// A temp table is dropped outright rather than pooled. A permanent table cannot be dropped while
// another table's foreign key refers to it; its own self-references do not block it.
void Catalog::drop_table(const ObjectName& n) {
    auto t = find_table(n);
    if (!t || t->catalog_view)
        throw TsqlError(3701, "42S02", "Cannot drop the table '" + n.name +
                                           "', because it does not exist or you do not have permission.");
    if (t->temp) {
        exec_sql(db_, "DROP TABLE " + t->sql_ref);
        temp_tables_.erase(lower(t->name));
        temp_tables_changed();
        return;
    }
    for (const auto& f : referencing_keys(*t))
        if (f.parent_table != t->schema + "." + t->name)
            throw TsqlError(3726, "42000", "Could not drop object '" + t->display_name() +
                                               "' because it is referenced by a FOREIGN KEY constraint.");
    changed_ = true;
    std::string id = std::to_string(t->object_id);
    // The action triggers of t's own foreign keys sit on the referenced tables and are named after
    // t's id, so they are dropped by name before the table goes.
    for (const auto& f : foreign_keys(*t))
        for (bool on_delete : {true, false})
            exec_sql(db_, "DROP TRIGGER IF EXISTS " + action_trigger_name(t->object_id, f.name, on_delete));
    exec_sql(db_, "DROP TABLE " + t->sql_ref);
    // One exec_sql call clears every catalog row for the table; the last DELETE also removes the
    // default, key, check and foreign key objects whose parent is the table.
    exec_sql(db_, "DELETE FROM \"sys.foreign_key_columns\" WHERE parent_object_id = " + id +
                      "; DELETE FROM \"sys.foreign_keys\" WHERE parent_object_id = " + id +
                      "; DELETE FROM \"sys.index_columns\" WHERE object_id = " + id +
                      "; DELETE FROM \"sys.indexes\" WHERE object_id = " + id +
                      "; DELETE FROM \"sys.columns\" WHERE object_id = " + id +
                      "; DELETE FROM \"sys.default_constraints\" WHERE parent_object_id = " + id +
                      "; DELETE FROM \"sys.check_constraints\" WHERE parent_object_id = " + id +
                      "; DELETE FROM \"sys.key_constraints\" WHERE parent_object_id = " + id +
                      "; DELETE FROM \"sys$identity\" WHERE object_id = " + id +
                      "; DELETE FROM \"sys.objects\" WHERE object_id = " + id + " OR parent_object_id = " + id);
}

namespace {

// Splits "a.b.c", "[a].[b]", "\"a\".b", "tempdb..#t" into its parts.
std::vector<std::string> split_name(const std::string& s) {
    // Example: tempdb..#t gives "tempdb", "" and "#t", and [a]]b].c gives "a]b" and "c". A doubled
    // closing bracket or quote inside a quoted part stands for one.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '[' || c == '"') {
            char close = c == '[' ? ']' : '"';
            for (++i; i < s.size(); ++i) {
                if (s[i] == close) {
                    if (i + 1 < s.size() && s[i + 1] == close) {
                        parts.back() += close;
                        ++i;
                        continue;
                    }
                    break;
                }
                parts.back() += s[i];
            }
        } else if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

}  // namespace

// Takes at most three parts, database.schema.name; a fourth part gives nullopt.
std::optional<int> Catalog::object_id(const std::string& text, const std::string& type) const {
    std::vector<std::string> parts = split_name(text);
    if (parts.size() > 3) return std::nullopt;
    ObjectName n;
    n.name = parts.back();
    if (parts.size() >= 2) n.schema = parts[parts.size() - 2];
    if (parts.size() == 3) n.database = parts[0];
    if (n.temp()) {
        // Temp tables answer with a negative id, as tempdb objects do to other databases.
        auto it = temp_tables_.find(lower(n.name));
        // An empty type accepts any object, while a temp table answers only to an empty type or
        // "U".
        if (it == temp_tables_.end() || (!type.empty() && !iequals(type, "U"))) return std::nullopt;
        // The id is -1000 minus the table's position in temp_tables_, which is ordered by
        // lowercased name, so adding or dropping another temp table can change it.
        return -1000 - static_cast<int>(std::distance(temp_tables_.begin(), it));
    }
    if (!n.database.empty() && !iequals(n.database, database_)) return std::nullopt;
    Query q(db_, statements_,
            "SELECT o.object_id FROM \"sys.objects\" o JOIN \"sys.schemas\" s ON s.schema_id = o.schema_id "
            "WHERE s.name = ? AND o.name = ? AND (? = '' OR o.type = ?)");
    // Trailing spaces are trimmed, so "U " and "U" look up the same type, and an empty type
    // matches every object through the ? = '' test.
    std::string ty = type;
    while (!ty.empty() && ty.back() == ' ') ty.pop_back();
    q.bind(1, n.schema.empty() ? default_schema_ : n.schema).bind(2, n.name).bind(3, ty).bind(4, ty);
    if (q.step()) return static_cast<int>(q.i64(0));
    return std::nullopt;
}

std::optional<std::string> Catalog::object_name(int id) const {
    Query q(db_, statements_, "SELECT name FROM \"sys.objects\" WHERE object_id = ?");
    q.bind(1, id);
    if (q.step()) return q.text(0);
    return std::nullopt;
}

std::optional<int> Catalog::object_schema_id(int id) const {
    Query q(db_, statements_, "SELECT schema_id FROM \"sys.objects\" WHERE object_id = ?");
    q.bind(1, id);
    if (q.step()) return static_cast<int>(q.i64(0));
    return std::nullopt;
}

std::optional<std::string> Catalog::schema_name(int id) const {
    Query q(db_, statements_, "SELECT name FROM \"sys.schemas\" WHERE schema_id = ?");
    q.bind(1, id);
    if (q.step()) return q.text(0);
    return std::nullopt;
}

// Moves last_value only in the direction of the increment, or sets it when it is still NULL. With
// increment 1 and last_value 10, a value of 7 leaves 10 and a value of 15 stores 15.
void Catalog::bump_identity(int object_id, long long value) {
    Query q(db_, "UPDATE \"sys$identity\" SET last_value = ? WHERE object_id = ? AND (last_value IS NULL OR "
                 "(increment > 0 AND last_value < ?) OR (increment < 0 AND last_value > ?))");
    q.bind(1, value).bind(2, object_id).bind(3, value).bind(4, value);
    q.step();
}

}  // namespace sqlserver_standin
