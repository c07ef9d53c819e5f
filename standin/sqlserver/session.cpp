#include "session.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <random>
#include <strings.h>
#include <thread>
#include <unordered_map>

#include "memory_temp_files.h"
#include "row_source.h"
#include "sql_functions.h"
#include "text_styles.h"
#include "translator.h"
#include "tsql_parser.h"

namespace sqlserver_standin {

// Destruction goes through done(), so a Prepared left in scope on an error path still gives its
// statement back to the cache or finalizes it.
Prepared::~Prepared() { done(); }

void Prepared::done() {
    // With a cache the statement goes back to the connection's statement cache under its SQL text,
    // together with the set of tables it reads; without one it is finalized, and sqlite3_finalize
    // accepts a null statement.
    if (cache) cache->release(sql, st, std::move(reads));
    else sqlite3_finalize(st);
    // Clearing st means a later call, such as the destructor's after an explicit done(), never
    // hands the same statement over a second time.
    st = nullptr;
}

namespace {

// The free pages of a connection's #temp tables' database (4 KB each) it keeps between sessions.
constexpr long long kKeptFreeTempPages = 256;

// Takes its argument by value and lowers it in place, byte by byte; the cast to unsigned char
// keeps std::tolower defined for bytes above 127. The result is the case-insensitive key used for
// cursor, savepoint, procedure, dbfile and #temp table names.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The verb SQL Server names in constraint-conflict messages ("The INSERT statement conflicted with
// ..."); every kind not listed, such as a cursor's query or an EXEC, reads as SELECT.
const char* statement_word(StmtKind k) {
    switch (k) {
        case StmtKind::Insert: return "INSERT";
        case StmtKind::Update: return "UPDATE";
        case StmtKind::Delete: return "DELETE";
        case StmtKind::Merge: return "MERGE";
        case StmtKind::AlterTableCheck: return "ALTER TABLE";
        default: return "SELECT";
    }
}

// Raised when the file's write lock, or SQLite's own lock, is not had within lock_timeout_.
TsqlError lock_timeout_error() { return TsqlError(1222, "HYT00", "Lock request time out period exceeded."); }

// Built fresh at each throw; the code that raises it either calls rollback_all first or leaves
// that to run_statement, which rolls back on any 1205 it sees.
TsqlError deadlock_victim() {
    return TsqlError(1205, "40001",
                     "Transaction (Process ID 52) was deadlocked on lock resources with another process and has been "
                     "chosen as the deadlock victim. Rerun the transaction.",
                     13, 51);
}

// Binds one Value at a 1-based placeholder index. Text and blobs go in with SQLITE_TRANSIENT, so
// SQLite copies the bytes and v may change or go away once the call returns.
void bind_value(sqlite3_stmt* st, int index, const Value& v) {
    switch (v.kind) {
        case Value::Null: sqlite3_bind_null(st, index); break;
        case Value::Int: sqlite3_bind_int64(st, index, v.i); break;
        case Value::Real: sqlite3_bind_double(st, index, v.r); break;
        case Value::Text: sqlite3_bind_text(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
        case Value::Blob: sqlite3_bind_blob(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    }
}

// Reads column c of the current row by its storage class, not its declared type. Text and blobs
// take their length from sqlite3_column_bytes, so embedded zero bytes are kept; SQLite returns a
// null pointer for a zero-length blob, which becomes an empty blob here. NULL and any other class
// read as Value::null().
Value column_value(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: return Value::integer(sqlite3_column_int64(st, c));
        case SQLITE_FLOAT: return Value::real(sqlite3_column_double(st, c));
        case SQLITE_TEXT:
            return Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                           sqlite3_column_bytes(st, c)));
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(st, c);
            return Value::blob(p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(st, c)) : "");
        }
        default: return Value::null();
    }
}

// Renders the written values of a key's columns as SQL Server's duplicate-key messages show them:
// comma-separated, an absent or NULL value as <NULL>, integers in decimal, reals through
// format_real, blobs as 0x and two upper-case hex digits per byte, text as it stands. Column names
// are matched case-insensitively. Example: columns {id, code} with written {ID: 7, code: a
// one-byte blob of value 10} give "7, 0x0A".
std::string duplicate_value_text(const std::vector<std::string>& columns,
                                 const std::map<std::string, Value, std::less<>>& written) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ", ";
        auto it = std::find_if(written.begin(), written.end(), [&](const auto& kv) { return iequals(kv.first, columns[i]); });
        if (it == written.end() || it->second.is_null()) out += "<NULL>";
        else if (it->second.kind == Value::Int) out += std::to_string(it->second.i);
        else if (it->second.kind == Value::Real) out += format_real(it->second.r);
        else if (it->second.kind == Value::Blob) {
            // Each byte is split into its high half (c >> 4) and its low half (c & 15); the byte
            // 171 becomes "AB".
            static const char* hex = "0123456789ABCDEF";
            out += "0x";
            for (unsigned char c : it->second.s) out += std::string{hex[c >> 4], hex[c & 15]};
        } else
            out += it->second.s;
    }
    return out;
}

}  // namespace

// Reads a fault list of the form item|item|..., each item being native, native:nth or
// native:nth:pattern. Empty items are skipped, so a doubled or trailing bar adds nothing. Example:
// "1205:3:insert|547:1" gives a deadlock on the third statement whose text contains "insert" and a
// foreign-key error on the first statement of all. An item that does not parse, names another
// error or has nth below 1 throws invalid_argument naming the item.
std::vector<FaultSpec> parse_faults(const std::string& text) {
    std::vector<FaultSpec> out;
    size_t start = 0;
    // The condition lets start reach the text's size, so the item after a final bar is visited
    // (and skipped as empty); the loop ends at the break once no bar follows.
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        std::string item = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!item.empty()) {
            FaultSpec f;
            size_t a = item.find(':');
            size_t b = a == std::string::npos ? std::string::npos : item.find(':', a + 1);
            try {
                // Both std::invalid_argument and std::out_of_range from stoi are caught below and
                // reported as one bad-setting error; b - a - 1 is the length of the field between
                // the two colons.
                f.native = std::stoi(item.substr(0, a));
                if (a != std::string::npos) f.nth = std::stoi(item.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
            } catch (const std::exception&) {
                throw std::invalid_argument("bad fault setting '" + item + "'");
            }
            // The pattern is everything after the second colon, so it may itself contain colons.
            if (b != std::string::npos) f.pattern = item.substr(b + 1);
            // Only deadlock (1205), duplicate key (2627) and foreign-key conflict (547) can be
            // injected; check_fault builds each of them.
            if (f.nth < 1 || (f.native != 1205 && f.native != 2627 && f.native != 547))
                throw std::invalid_argument("bad fault setting '" + item + "' (errors 1205, 2627 or 547; N from 1)");
            out.push_back(f);
        }
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

// Accepts 1 to 9 decimal digits only: no sign, no blanks, no unit. Nine digits keep the value
// below 10^9, well within long, so stol cannot overflow. Example: "5000" gives five seconds, while
// "" or "-1" throws invalid_argument.
std::chrono::milliseconds parse_lock_timeout(const std::string& text) {
    bool digits = !text.empty() && text.size() <= 9 &&
                  std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits) throw std::invalid_argument("bad lock timeout '" + text + "' (milliseconds)");
    return std::chrono::milliseconds(std::stol(text));
}

Session::Session(const std::string& data_dir, const std::string& database, std::vector<FaultSpec> faults,
                 std::chrono::milliseconds lock_timeout)
    : database_(database), lock_timeout_(lock_timeout), faults_(std::move(faults)) {
    // The name becomes a file name under data_dir: 1 to 128 letters, digits, '_' or '-', so it can
    // hold neither a path separator nor a dot; anything else fails the login with 4060 before any
    // file is touched.
    bool valid = !database.empty() && database.size() <= 128;
    for (char c : database)
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    if (!valid)
        throw TsqlError(4060, "42000", "Cannot open database \"" + database + "\" requested by the login. The login failed.", 11);
    char resolved[PATH_MAX];
    // realpath resolves links and relative parts of the data directory; when it fails, the
    // directory is used as given. Example: data_dir "./data" and database "shop" give "<absolute
    // directory>/shop.sqlite".
    std::string path = std::string(realpath(data_dir.c_str(), resolved) ? resolved : data_dir.c_str()) + "/" + database + ".sqlite";
    // file_ supplies what the rest of the session relies on: the write lock, the pool of idle
    // connections, the catalog cache and the bookkeeping of writers and waits.
    file_ = DatabaseFile::of(path);
    // take_connection yields an idle connection from the pool, or null when a new one must be
    // opened.
    conn_ = file_->take_connection();
    // A pooled connection was handed back by a session that found the catalog or made it.
    const bool pooled = conn_ != nullptr;
    // Any failure from here on rolls back a transaction the catalog set-up left open, lets the
    // write lock go and drops the connection instead of pooling it; the error is passed on.
    try {
        if (!conn_) open_connection(path);
        db_ = conn_->db;
        conn_->session = this;
        // Set again for every session, pooled or new: the previous session's destructor cleared
        // the handler, and its user data must be this session, whose lock_timeout_ and busy_since_
        // on_busy reads.
        sqlite3_busy_handler(db_, &Session::on_busy, this);
        // Tells whether the catalog's sys.objects table exists in the file.
        auto has_catalog = [&] {
            Prepared p;
            sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE name = 'sys.objects'", -1, &p.st, nullptr);
            return sqlite3_step(p.st) == SQLITE_ROW;
        };
        // Only a new connection looks. The test runs once without the lock and again under it, so
        // two sessions opening a new file at once initialise the catalog only once: the second
        // finds it committed by the first.
        if (!pooled && !has_catalog()) {
            begin_locked(false);
            if (!has_catalog()) Catalog::initialise(db_);
            exec_sql(db_, "COMMIT");
            end_writing();
        }
    } catch (...) {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        end_writing();
        // The connection is dropped here and never given back to the pool.
        conn_.reset();
        throw;
    }
    // The catalog is built only after the file has one; it reads through the file's shared catalog
    // cache and is tied to the connection's statement cache (watch_schema) and to its pool of
    // emptied #temp tables (use_temp_pool).
    catalog_ = std::make_unique<Catalog>(db_, database, file_->catalog_cache());
    catalog_->watch_schema(conn_->statements);
    catalog_->use_temp_pool(&conn_->temp_tables);
    // The update hook comes last, so nothing the catalog set-up wrote reaches on_change.
    sqlite3_update_hook(db_, &Session::on_change, this);
}

void Session::open_connection(const std::string& path) {
    sqlite3* db = nullptr;
    // The file is opened read-write and created when missing, through memory_temp_files_vfs.
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's per-connection mutex, so the connection must be used
    // from one thread at a time; conn_->session marks which session has it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        memory_temp_files_vfs()) != SQLITE_OK) {
        // When SQLite could not allocate a handle db stays null and sqlite3_close(nullptr) does
        // nothing; otherwise the handle is closed after its message is read.
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw TsqlError(4060, "08001", "Cannot open database \"" + database_ + "\" requested by the login. The login failed. (" + msg + ")", 11);
    }
    // From here the connection is owned by conn_, so a throw below is cleaned up by the
    // constructor, which resets conn_.
    conn_ = std::make_unique<Connection>(db);
    sqlite3_busy_handler(db, &Session::on_busy, this);
    // Every identifier is emitted double-quoted: an unknown one must be an
    // error (207), never silently a string.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Extended result codes let map_sqlite_error tell SQLITE_CONSTRAINT_PRIMARYKEY, _UNIQUE,
    // _NOTNULL and _CHECK apart; code that needs only the primary code masks it with 0xFF, as
    // begin_locked and run_raw do.
    sqlite3_extended_result_codes(db, 1);
    // SQLite's Bloom filters ahead of a join's automatic index hash a text by its length, whatever
    // the collation: 'a' = 'a ' (trailing blanks do not count in `=`) would then match only where
    // the index is not the one probed. They are turned off, so that a join answers alike in
    // either order, as SQL Server's plans do.
    constexpr int kBloomFilterOptimizations = 0x00080000 | 0x00100000;  // SQLITE_BloomFilter, SQLITE_BloomPulldown
    sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, kBloomFilterOptimizations);
    // Both registrations belong to the connection, so a pooled connection already carries them and
    // the constructor does not repeat them.
    register_functions(*conn_);
    register_row_source(db);
    // Foreign keys are checked by the session at the end of each statement;
    // their actions are triggers, which may cascade through one table. A
    // commit reaches the operating system, not the disk: writers would
    // otherwise take turns on the disk's flushes, which SQL Server shares
    // between the commits of one moment.
    // #temp tables live in memory (memory_temp_files_vfs); the pages of those
    // dropped are handed back when the session ends (see ~Session).
    exec_sql(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF; "
                 "PRAGMA recursive_triggers = ON");
    // A private database that lives in memory (memory_temp_files_vfs) and goes with the connection.
    const std::string temp = kTempSchema;
    // INCREMENTAL auto-vacuum on the attached schema is what lets the destructor's
    // incremental_vacuum give back the pages of dropped #temp tables; it is set in the same call
    // as the ATTACH, before any table is made there.
    exec_sql(db, "ATTACH DATABASE '' AS " + temp + "; PRAGMA " + temp + ".auto_vacuum = INCREMENTAL");
    // Row versions pile up with every change: with SQLite's default page cache (2 MB) a big
    // push reads the history back from the file, where SQL Server keeps it in memory. Up to
    // 32 MB per connection, taken only as pages are read.
    exec_sql(db, "PRAGMA cache_size = -32768");
    // The same for the #temp tables: beyond SQLite's default 2 MB their pages would be spilled
    // into the in-memory file and copied back at every turn of the cache. The database file is
    // read through the page cache, not a mapping: with many sessions at once each connection's
    // mapping faults its pages in again after every remap, which cost 16 clients a fifth more
    // processor time per push for a few percent off a big initial pull.
    exec_sql(db, "PRAGMA " + temp + ".cache_size = -32768");
}

// Prepares through the connection's statement cache: #temp names are first rewritten to their
// SQLite names, the cache is given the catalog's current schema versions before the lookup, and
// p.reads receives the tables the statement reads. A session without the write lock then waits for
// a writer of those tables, throwing 1222 or 1205 through waited; the SQLite result code is
// returned for the caller to map.
int Session::prepare(const std::string& sql, Prepared& p) {
    p.cache = &conn_->statements;
    p.sql = catalog_->with_temp_sql_names(sql);
    p.cache->set_versions(catalog_->schema_versions());
    int rc = p.cache->prepare(p.sql, &p.st, &p.reads);
    // A reader waits for the writer that changed what it reads, as for its
    // row locks, and then reads what that writer committed.
    if (rc == SQLITE_OK && !write_locked_ && !p.reads->empty()) waited(file_->wait_for_writer(*p.reads, lock_timeout_));
    return rc;
}

void Session::on_change(void* self, int op, const char* db, const char* table, sqlite3_int64 rowid) {
    // SQLite calls this for each row inserted, updated or deleted in a rowid table of this
    // connection. Under the write lock, the first write to each table of the main database in this
    // lock period is reported to the file; written_tables_ keeps that to once per table and is
    // emptied by end_writing. Writes to the #temp schema are never reported.
    auto* s = static_cast<Session*>(self);
    if (s->write_locked_ && std::strcmp(db, "main") == 0 && s->written_tables_.insert(table).second)
        s->file_->note_write(table);
    // tracking_ is set only while run_dml or run_rowwise step their writes; writes at other times
    // (DDL, TRUNCATE, procedure work, catalog set-up) are not recorded.
    if (!s->tracking_) return;
    // Changes are grouped by schema and table name, the key check_constraints turns back into a
    // table through table_of.
    TableChanges& c = s->changes_[{db, table}];
    // Inserts and updates add the row's rowid to be checked against the table's own keys and
    // foreign keys.
    if (op != SQLITE_DELETE) c.written.push_back(rowid);
    // Updates and deletes may take away a key that other rows refer to, which sends
    // check_constraints looking for orphans in the referring tables. Example: one UPDATE of rowid
    // 5 leaves written = {5} and keys_removed = true.
    if (op != SQLITE_INSERT) c.keys_removed = true;
}

Session::~Session() {
    // A result still streaming is cut off from the session: its statement goes back to the cache
    // now, while the connection is still open, and session_ is cleared so that its finish no
    // longer touches this session.
    if (open_stream_) {
        // The result outlives the connection: the rows read so far stay readable.
        open_stream_->statement_.done();
        open_stream_->session_ = nullptr;
    }
    // A session without a connection has nothing to roll back or give back.
    if (!conn_) return;
    // An unfinished transaction never reaches the pool: it is rolled back and the write lock
    // released before anything else.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    end_writing();
    // The #temp tables that may wait, emptied, for a later session's table of their definition.
    std::map<std::string, std::string> poolable;  // SQLite name -> definition
    // A live #temp table may be pooled when the catalog gave it a pool key; the catalog's retired
    // #temp tables are added with their definitions. Both map the SQLite name to the definition.
    for (const auto& [name, table] : catalog_->temp_tables())
        if (!table.pool_key.empty()) poolable[table.sql_name] = table.pool_key;
    poolable.insert(catalog_->retired_temp_tables().begin(), catalog_->retired_temp_tables().end());
    // The catalog goes first; from here on only the raw connection and its caches are used.
    catalog_.reset();
    // Both callbacks carry this session as user data; they are cleared so the next user of a
    // pooled connection cannot reach a destroyed session before installing its own.
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_busy_handler(db_, nullptr, nullptr);
    conn_->session = nullptr;
    // The connection goes back to the pool as a new one would be: its #temp tables die with
    // the session, or wait emptied in the connection's pool of them. The statements that look
    // are kept with the connection; a session that left nothing behind has nothing more to do.
    const std::string temp = kTempSchema;
    TempTablePool& pool = conn_->temp_tables;
    std::set<std::string> idle, indexed;
    // Tables already idle in the pool are left as they are, neither pooled again nor dropped.
    for (const auto& [key, name] : pool.idle) idle.insert(name);
    std::vector<std::string> to_drop;
    long long free_pages_count = 0;
    {
        // Prepares through the connection's statement cache, so these two queries stay kept with
        // the connection for the next session's destructor.
        auto kept = [&](const std::string& sql, Prepared& p) {
            p.cache = &conn_->statements;
            p.sql = sql;
            return p.cache->prepare(sql, &p.st, &p.reads) == SQLITE_OK;
        };
        Prepared tables, free_pages;
        // Each early return below leaves conn_ set, so the connection is destroyed with the
        // session instead of being given back.
        if (!kept("SELECT type, name, tbl_name, sql FROM " + temp + ".sqlite_master WHERE type IN ('table', 'index')",
                  tables))
            return;
        std::vector<std::pair<std::string, std::string>> made;  // name, sql
        // One pass over the temp schema's catalog: an index only marks its table (tbl_name, column
        // 2) as indexed; a table is kept with its CREATE text for the test below.
        while (sqlite3_step(tables.st) == SQLITE_ROW) {
            auto text = [&](int i) {
                const unsigned char* v = sqlite3_column_text(tables.st, i);
                return std::string(v ? reinterpret_cast<const char*>(v) : "");
            };
            if (text(0) == "index") indexed.insert(text(2));
            else made.emplace_back(text(1), text(3));
        }
        // The cursor over sqlite_master is released before pool_temp_table and the drops run their
        // own statements.
        tables.done();
        try {
            // A table goes to the pool only if it has a pool key, carries no index, still has
            // exactly the CREATE text made_sql gives for its definition, and pool_temp_table
            // accepts it; every other table not already idle is dropped.
            for (const auto& [name, sql] : made) {
                if (idle.count(name)) continue;
                auto p = poolable.find(name);
                // Only a table as it was made, without indexes, while the pool has room.
                if (p == poolable.end() || indexed.count(name) || sql != TempTablePool::made_sql(name, p->second) ||
                    !pool_temp_table(db_, &conn_->statements, pool, name, p->second))
                    to_drop.push_back(name);
            }
        } catch (const std::exception&) {
            // A failure while pooling leaves the connection unpooled, as above.
            return;
        }
        // freelist_count is the number of unused pages in the temp database.
        if (!kept("PRAGMA " + temp + ".freelist_count", free_pages) || sqlite3_step(free_pages.st) != SQLITE_ROW) return;
        free_pages_count = sqlite3_column_int64(free_pages.st, 0);
    }
    // Example: nothing to drop and 200 free pages (under 256, about 1 MB of 4 KB pages) hands the
    // connection back as it is; 300 free pages, or any table to drop, goes through the drops and
    // the vacuum below first.
    if (to_drop.empty() && free_pages_count <= kKeptFreeTempPages) {
        file_->give_back(std::move(conn_));
        return;
    }
    // The current journal mode is read so that it can be put back after the drops run without one.
    std::string journal_mode;
    {
        Prepared mode;
        if (sqlite3_prepare_v2(db_, ("PRAGMA " + temp + ".journal_mode").c_str(), -1, &mode.st, nullptr) != SQLITE_OK ||
            sqlite3_step(mode.st) != SQLITE_ROW)
            return;
        journal_mode = reinterpret_cast<const char*>(sqlite3_column_text(mode.st, 0));
    }
    // Nothing of this is ever rolled back (a failure closes the connection instead): without a
    // journal the drops do not copy the pages of the tables they free.
    std::string drop = "PRAGMA " + temp + ".journal_mode = OFF;";
    for (const auto& name : to_drop) drop += " DROP TABLE " + temp + "." + quote_ident(name) + ";";
    // A pooled connection keeps no memory of the big #temp tables it once held.
    drop += " PRAGMA " + temp + ".incremental_vacuum; PRAGMA " + temp + ".journal_mode = " + journal_mode;
    // If any drop, the vacuum or the restore of the journal mode fails, the connection is not
    // pooled.
    if (sqlite3_exec(db_, drop.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return;
    file_->give_back(std::move(conn_));
}

void Session::rollback_all() {
    // A stream still reading is read to its end first, so the rows it would deliver come from the
    // snapshot being ended and its statement no longer runs when ROLLBACK does.
    settle_stream();
    // SQLite may hold a transaction while trancount_ is 0 (one begun for a snapshot or a lock), so
    // both are tested and either is rolled back.
    if (trancount_ > 0 || !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Only a T-SQL transaction has #temp bookkeeping to undo; temp_committed_ was filled by
    // release_snapshot and temp_at_begin_ by BEGIN TRANSACTION.
    if (trancount_ > 0) {
        // #temp tables a fresh snapshot made durable go now; the catalog
        // knows the ones the transaction began with again.
        for (const auto& name : temp_committed_)
            sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + std::string(kTempSchema) + "." + quote_ident(name)).c_str(), nullptr,
                         nullptr, nullptr);
        // The catalog's #temp tables return to those present at BEGIN TRANSACTION; temp_at_begin_
        // is moved out and stays unused until the next outermost BEGIN fills it again.
        catalog_->restore_temp_tables(std::move(temp_at_begin_));
    }
    // The count drops to zero whatever its depth, the dbfile txids of the transaction are
    // forgotten and the write lock, if held, is released.
    trancount_ = 0;
    current_txids_.clear();
    end_writing();
}

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    // A suffix longer than s never matches.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Statements that change the table they name (and an OUTPUT INTO table).
bool writes_target(StmtKind kind) {
    // SELECT, DECLARE, SET, cursor, transaction and control-flow statements fall to false; EXEC
    // and CREATE SCHEMA are judged by writes_database on their own.
    switch (kind) {
        case StmtKind::Insert:
        case StmtKind::Update:
        case StmtKind::Delete:
        case StmtKind::Merge:
        case StmtKind::Truncate:
        case StmtKind::CreateTable:
        case StmtKind::CreateIndex:
        case StmtKind::DropTable:
        case StmtKind::AlterTableAdd:
        case StmtKind::AlterTableDropColumn:
        case StmtKind::AlterTableCheck: return true;
        default: return false;
    }
}

// Whether the statement writes the database itself, not only #temp tables,
// or reads it under update locks (which only a writer may hold here).
// UPDATE/DELETE through an alias count as writes whatever the alias names.
bool writes_database(const Statement& st) {
    // A statement marked with update_locks counts as a writer even when it only reads.
    if (st.update_locks) return true;
    // Example: INSERT INTO #t counts only when it has an OUTPUT INTO a table of the database,
    // while UPDATE dbo.t always counts.
    if (writes_target(st.kind)) return !st.target.temp() || (st.output && st.output->into && !st.output->target.temp());
    // EXEC counts as a write for every procedure except one whose name ends in $z$getproperty;
    // run_exec's other two procedures insert or update rows.
    if (st.kind == StmtKind::Exec) return !ends_with(lower(st.target.name), "$z$getproperty");
    return st.kind == StmtKind::CreateSchema;
}

}  // namespace

int Session::on_busy(void* self, int count) {
    // Another process holds the lock: poll briefly, within the lock timeout.
    auto* s = static_cast<Session*>(self);
    // SQLite calls this with count 0 on the first retry of each wait, which starts the clock. Once
    // lock_timeout_ has passed it returns 0 and SQLite reports SQLITE_BUSY; until then it sleeps
    // 200 µs for the first 20 retries and 2 ms after that and asks for another try. Example: with
    // a 1000 ms timeout, about 4 ms of short polls and some 498 longer ones come before it gives
    // up.
    auto now = std::chrono::steady_clock::now();
    if (count == 0) s->busy_since_ = now;
    if (now - s->busy_since_ >= s->lock_timeout_) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(count < 20 ? 200 : 2000));
    return 1;
}

void Session::waited(DatabaseFile::Wait how) {
    // Turns DatabaseFile's wait outcome into SQL Server's error: a timeout is 1222, a deadlock
    // 1205; any other outcome returns and the caller goes on.
    if (how == DatabaseFile::Wait::TimedOut) throw lock_timeout_error();
    // The waiter that finds the cycle is its victim: run_statement rolls its transaction back.
    if (how == DatabaseFile::Wait::Deadlock) throw deadlock_victim();
}

// Takes the file's write lock, within lock_timeout_, before SQLite's: BEGIN IMMEDIATE then starts
// a write transaction at once. statement_alone is true only from run_writing_alone, for a
// statement outside any transaction, and is passed through to acquire.
void Session::begin_locked(bool statement_alone) {
    waited(file_->acquire(lock_timeout_, statement_alone));
    write_locked_ = true;
    // If another process holds SQLite's lock, on_busy polls within the same timeout.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db_);
        // The file lock goes before the error is thrown, so a failed BEGIN leaves the session
        // holding nothing; the message was read first. SQLITE_BUSY in the low byte of the extended
        // code becomes 1222, anything else 50000 with SQLite's message.
        end_writing();
        if ((rc & 0xFF) == SQLITE_BUSY) throw lock_timeout_error();
        throw TsqlError(50000, "HY000", msg);
    }
}

void Session::end_writing() {
    // Does nothing without the lock, so every exit path may call it. Clearing written_tables_
    // makes the next lock period report each table's first write to the file again.
    if (!write_locked_) return;
    write_locked_ = false;
    written_tables_.clear();
    file_->release();
    // Catalog changes are made under the lock: committed or gone now.
    if (catalog_) catalog_->transaction_ended();
}

void Session::lock_for_writing() {
    // Inside a T-SQL transaction that does not yet hold the write lock, takes it as
    // lock_in_transaction does; outside one, or with the lock held, it does nothing.
    if (trancount_ > 0 && !write_locked_) lock_in_transaction();
}

// Three things pin the snapshot: a #temp table that existed at BEGIN TRANSACTION was written
// (temp_touched_), a SAVE TRANSACTION was taken (temp_at_savepoint_ not empty), or SQLite already
// holds a write transaction on main. Any of them makes lock_in_transaction lock the old snapshot
// instead of moving to the newest.
bool Session::snapshot_movable() const {
    // Committing SQLite's transaction must not make anything durable that a
    // rollback could not take back: only #temp tables the transaction made.
    return !temp_touched_ && temp_at_savepoint_.empty() && sqlite3_txn_state(db_, "main") != SQLITE_TXN_WRITE;
}

// Both callers first check snapshot_movable().
void Session::release_snapshot() {
    // SQLite's transaction holds nothing but the snapshot and #temp tables
    // this transaction made; a rollback drops those.
    exec_sql(db_, "COMMIT");
    // After COMMIT the #temp tables this transaction created are durable in SQLite; their SQLite
    // names go to temp_committed_ so that rollback_all can drop them by hand. A created name no
    // longer in the catalog is skipped.
    for (const auto& name : temp_created_)
        if (auto it = catalog_->temp_tables().find(name); it != catalog_->temp_tables().end())
            temp_committed_.insert(it->second.sql_name);
}

void Session::refresh_snapshot() {
    // Read committed for a transaction that only reads: when SQLite holds a transaction on main
    // and it may move, it is committed and a deferred BEGIN opened, so the next read sees every
    // commit made since. A pinned snapshot, or no SQLite transaction at all, is left as it is.
    if (sqlite3_txn_state(db_, "main") == SQLITE_TXN_NONE || !snapshot_movable()) return;
    release_snapshot();
    exec_sql(db_, "BEGIN");
}

// For a statement that writes its target, records what its #temp writes mean for the snapshot:
// CREATE TABLE #x adds x to temp_created_, and a write to a #temp table that existed at BEGIN
// TRANSACTION and was not made in it sets temp_touched_. Example: BEGIN; CREATE TABLE #u; INSERT
// #u leaves the snapshot movable, while an INSERT into a #t older than the BEGIN pins it.
void Session::note_temp_writes(const Statement& st) {
    auto note = [&](const ObjectName& n) {
        if (!n.temp()) return;
        std::string key = lower(n.name);
        if (st.kind == StmtKind::CreateTable) temp_created_.insert(key);
        else if (temp_at_begin_.count(key) && !temp_created_.count(key)) temp_touched_ = true;
    };
    if (!writes_target(st.kind)) return;
    // An alias may name one of them.
    if ((st.kind == StmtKind::Update || st.kind == StmtKind::Delete) && st.from && !temp_at_begin_.empty())
        temp_touched_ = true;
    note(st.target);
    // The OUTPUT INTO table is a written target too.
    if (st.output && st.output->into) note(st.output->target);
}

void Session::before_statement_in_transaction(const Statement& st) {
    // Noted first, so that the snapshot test below already counts this statement's own #temp
    // writes.
    note_temp_writes(st);
    // A transaction cannot say that it will write: the stand-in learns it
    // from the statement that opened it. A writer whose snapshot is pinned
    // by then takes the lock on what it read, which fails once another writer
    // committed since; so one opened like a transaction that wrote on a
    // pinned snapshot queues for the write lock before it reads. Others read
    // what is committed without the lock, as under SQL Server's row locks,
    // and take it at their first write.
    const bool opens = opener_.empty() && st.kind != StmtKind::SetOption && st.kind != StmtKind::Declare &&
                       st.kind != StmtKind::SetVariable && st.kind != StmtKind::SaveTran;
    // The opener is the first statement of the transaction that does real work; SET options,
    // DECLARE, SET @v and SAVE TRAN do not count. Its text is the key under which the file
    // remembers transactions that turned out to write.
    if (opens) {
        opener_ = st.text;
        // A transaction opened by text the file knows as a writer's takes the lock before its
        // first read.
        if (file_->opens_writer(opener_)) return lock_in_transaction();
    }
    if (writes_database(st)) {
        // Taken before lock_in_transaction, which may release the snapshot and so change the
        // answer.
        const bool pinned = !snapshot_movable();
        lock_in_transaction();
        // A writer that had to lock a pinned snapshot is remembered by its opening text, so the
        // next transaction opened the same way queues for the lock before it reads.
        if (pinned && !opener_.empty()) file_->remember_writer(opener_);
        return;
    }
    // Read committed: a statement that only reads sees what is committed as it starts.
    refresh_snapshot();
}

// Takes the write lock for an open T-SQL transaction, in one of two ways depending on whether its
// snapshot may move.
void Session::lock_in_transaction() {
    if (snapshot_movable()) {
        // The writer queues for the lock, then reads and writes the newest data.
        if (!sqlite3_get_autocommit(db_)) release_snapshot();
        // If the lock cannot be had, a deferred BEGIN reopens SQLite's transaction, so the session
        // still has one while trancount_ says a transaction is open; the error then goes on.
        try {
            begin_locked(false);
        } catch (...) {
            sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
            throw;
        }
        return;
    }
    // A savepoint or a #temp table written since the transaction began pins
    // the snapshot: the lock is taken on it, which fails once another writer
    // has committed since it was taken.
    waited(file_->acquire(lock_timeout_, false));
    write_locked_ = true;
    // The UPDATE changes no row (WHERE 0), but as a write it makes SQLite turn its read
    // transaction into a write transaction on the pinned snapshot; SQLite refuses when that
    // snapshot is no longer the newest, and the session then becomes the deadlock victim with its
    // transaction rolled back.
    if (sqlite3_exec(db_, "UPDATE \"sys$meta\" SET value = value WHERE 0", nullptr, nullptr, nullptr) != SQLITE_OK) {
        rollback_all();
        throw deadlock_victim();
    }
}

void Session::run_writing_alone(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    // Outside a transaction a writing statement is a transaction of its own.
    begin_locked(true);
    try {
        dispatch(st, params, out);
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw deadlock_victim();
    } catch (...) {
        // Any failure rolls back whatever SQLite still has open and releases the lock before the
        // error goes on.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        end_writing();
        throw;
    }
    end_writing();
}

void Session::bind_all(sqlite3_stmt* st, const std::vector<Value>& params) {
    // Placeholders 1 to params.size() take the caller's parameters in order; a placeholder above
    // kVariableBase is variable slot i - kVariableBase - 1 of var_values_, the numbering declare
    // gives out. Example: the first declared variable is placeholder kVariableBase + 1 and reads
    // var_values_[0]. A placeholder neither covers is left unbound, which SQLite reads as NULL.
    int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n; ++i) {
        if (i <= static_cast<int>(params.size())) bind_value(st, i, params[i - 1]);
        else if (i > kVariableBase && i - kVariableBase - 1 < static_cast<int>(var_values_.size()))
            bind_value(st, i, var_values_[i - kVariableBase - 1]);
    }
}

namespace {
// A SELECT with nothing else, built once on first use; errors raised outside a real statement
// (expressions, conditions, cursors, streams) are labelled with it, so their messages read as a
// SELECT's.
const Statement& select_statement() {
    static const Statement st = [] {
        Statement s;
        s.kind = StmtKind::Select;
        return s;
    }();
    return st;
}
}  // namespace

// Evaluates one expression by running "SELECT <expr>" through prepare, so it uses the statement
// cache and the same writer wait as any query. converted_to is handed to the translator with the
// expression, and type, when given, receives the translator's T-SQL type for it. Returns the
// single value; a prepare or step error, or no row at all, throws the mapped error.
Value Session::evaluate(const Expr& e, const std::vector<Value>& params, std::optional<TsqlType>* type,
                        const TsqlType* converted_to) {
    Translator tr = translator();
    std::string sql = "SELECT " + tr.table_expr(e, nullptr, converted_to);
    if (type) *type = tr.expression_type(e);
    Prepared p;
    if (prepare(sql, p) != SQLITE_OK)
        throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), select_statement(), std::nullopt);
    bind_all(p.st, params);
    int rc = sqlite3_step(p.st);
    if (rc == SQLITE_ROW) return column_value(p.st, 0);
    throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), select_statement(), std::nullopt);
}

bool Session::condition(const Expr& e, const std::vector<Value>& params) {
    // A predicate that is NULL (unknown) is not true.
    Translator tr = translator();
    // Wrapped in CASE WHEN, so an unknown predicate yields 0 and the answer is always 0 or 1.
    std::string sql = "SELECT CASE WHEN " + tr.table_expr(e, nullptr) + " THEN 1 ELSE 0 END";
    Prepared p;
    if (prepare(sql, p) != SQLITE_OK)
        throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), select_statement(), std::nullopt);
    bind_all(p.st, params);
    if (sqlite3_step(p.st) != SQLITE_ROW)
        throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), select_statement(), std::nullopt);
    return sqlite3_column_int64(p.st, 0) != 0;
}

// Stores v in a declared variable's slot, converted to the variable's declared type; an undeclared
// name throws. When the source type is known, the target is text and the source type has text
// styles, a non-NULL value is first written out as text in the source type's default style.
// cast_source(from, type) goes to convert_value when the source type is known, 0 otherwise.
void Session::assign(const std::string& name, const Value& v, const std::optional<TsqlType>& from) {
    auto it = vars_.find(name);
    if (it == vars_.end()) throw undeclared_variable(name);
    const TsqlType& type = it->second.type;
    const bool styled = from && type.is_text() && has_text_styles(*from) && !v.is_null();
    var_values_[it->second.param - kVariableBase - 1] =
        convert_value(styled ? Value::text(styled_text(v, *from, default_text_style(*from))) : v, type, true,
                      from ? cast_source(*from, type) : 0);
}

void Session::run_block(const std::vector<Statement>& body, const std::vector<Value>& params, ExecOutcome& out) {
    // Statements run in order; the first error stops the block and goes on to the caller.
    for (const auto& st : body) run_statement(st, params, out);
}

// For a branch that is not run: its statements are still compiled once, so their compile errors
// surface, and every DECLARE in it, at any depth of nesting, still creates its variable as NULL
// without its initial value, since a T-SQL variable lives from its DECLARE to the end of the batch
// whatever the control flow.
void Session::pass_over(const std::vector<Statement>& body) {
    compile_unrun_once(body);
    // The lambda takes itself as a parameter in order to recurse through body and else_body.
    auto declare_all = [this](const auto& self, const std::vector<Statement>& statements) -> void {
        for (const Statement& st : statements) {
            for (const auto& d : st.declarations) declare(d);
            self(self, st.body);
            self(self, st.else_body);
        }
    };
    declare_all(declare_all, body);
}

bool Session::declare(const VariableDecl& d) {
    // Returns false when the name already has a slot (a DECLARE met again); otherwise the next
    // slot is added, numbered kVariableBase + 1 + its index, and set to NULL. Example: the third
    // variable declared gets kVariableBase + 3 and var_values_[2].
    if (vars_.count(d.name)) return false;
    vars_[d.name] = {kVariableBase + 1 + static_cast<int>(var_values_.size()), d.type};
    var_values_.push_back(Value::null());
    return true;
}

void Session::compile_unrun_once(const std::vector<Statement>& body) {
    // Compiles each body at most once per batch, keyed by its address; compiled_bodies_ belongs to
    // the batch's Scope. It works on a copy of the variables, so declarations met while compiling
    // do not become real ones; a body with a deferred statement is not marked and is tried again
    // when next met.
    if (body.empty() || compiled_bodies_.count(&body)) return;
    VariableMap known = vars_;
    if (compile_unrun(body, known)) compiled_bodies_.insert(&body);
}

// Prepares, and at once finalizes, the translation of each statement, only to raise the errors SQL
// Server gives at compile time before anything runs; nested IF, WHILE and blocks recurse. Returns
// whether every statement compiled, false when any was deferred.
bool Session::compile_unrun(const std::vector<Statement>& body, VariableMap& vars) {
    bool whole = true;
    auto compile = [&](const std::string& sql, const Statement& st) {
        sqlite3_stmt* prepared = nullptr;
        const std::string named = catalog_->with_temp_sql_names(sql);
        // Prepared directly, not through the statement cache, and finalized right away: nothing is
        // kept and no writer is waited for.
        const int rc = sqlite3_prepare_v2(db_, named.c_str(), static_cast<int>(named.size()), &prepared, nullptr);
        sqlite3_finalize(prepared);
        if (rc != SQLITE_OK) throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), st, std::nullopt);
    };
    for (const Statement& st : body) {
        Translator tr(*catalog_, false, &vars);
        try {
            switch (st.kind) {
                case StmtKind::Select:
                case StmtKind::DeclareCursor: compile(tr.select(*st.select).sql, st); break;
                case StmtKind::Insert:
                case StmtKind::Update:
                case StmtKind::Delete:
                case StmtKind::Merge:
                    // The same choice as dispatch makes: MERGE, OUTPUT and UPDATE ... FROM go
                    // through a match set, the others through one plain statement.
                    if (st.kind == StmtKind::Merge || st.output || (st.kind == StmtKind::Update && st.from))
                        compile(tr.match_set(st, {}).sql, st);
                    else
                        compile(st.kind == StmtKind::Insert ? tr.insert(st).sql
                                : st.kind == StmtKind::Update ? tr.update(st).sql
                                                              : tr.remove(st).sql,
                                st);
                    break;
                case StmtKind::Declare:
                    // Declared first: an initial value whose compilation is deferred (a table
                    // made later) leaves the variables declared for what follows.
                    for (const auto& d : st.declarations)
                        vars.emplace(d.name, VariableSlot{kVariableBase + 1 + static_cast<int>(vars.size()), d.type});
                    for (const auto& d : st.declarations)
                        if (d.init) compile("SELECT " + tr.table_expr(*d.init, nullptr, &d.type), st);
                    break;
                case StmtKind::SetVariable:
                    // SET of an undeclared variable fails here, before any statement of the batch
                    // runs.
                    if (!vars.count(st.set[0].first))
                        throw undeclared_variable(st.set[0].first);
                    compile("SELECT " + tr.table_expr(*st.set[0].second, nullptr), st);
                    break;
                case StmtKind::Exec:
                    for (const auto& a : st.exec_args) compile("SELECT " + tr.table_expr(*a.value, nullptr), st);
                    break;
                // The condition is compiled as condition() runs it, then both branches, whichever
                // will be taken.
                case StmtKind::If:
                case StmtKind::While:
                    compile("SELECT CASE WHEN " + tr.table_expr(*st.where, nullptr) + " THEN 1 ELSE 0 END", st);
                    whole = compile_unrun(st.body, vars) && whole;
                    whole = compile_unrun(st.else_body, vars) && whole;
                    break;
                case StmtKind::Block: whole = compile_unrun(st.body, vars) && whole; break;
                default: break;
            }
        } catch (const TsqlError& e) {
            // A table missing when the batch began (a #temp table it creates) defers the
            // statement's compilation to its run; an explicit identity value is checked against
            // IDENTITY_INSERT as it stands then.
            const int n = e.native();
            // A statement naming a #temp table that did not exist when the batch began
            // (compiled_temp_tables_ was filled in Scope) is deferred whatever its error, as is
            // 208, an invalid object; 544 and 545 are deferred as well. Any other error fails the
            // batch before it runs.
            const auto& named = tr.temp_tables_named();
            const bool deferred = n == 208 || std::any_of(named.begin(), named.end(), [&](const std::string& t) {
                                      return !compiled_temp_tables_.count(t);
                                  });
            if (!deferred && n != 544 && n != 545) throw;
            // A deferred statement leaves its body unmarked.
            whole = false;
        }
    }
    return whole;
}

long long Session::temp_identity(const std::string& table, long long seed, long long increment) {
    // Each #temp table's identity counter lives as long as the session: the first call returns the
    // seed, every later one adds the increment. Example: seed 10 and increment 5 give 10, 15, 20.
    auto it = temp_identity_.find(table);
    if (it == temp_identity_.end()) return temp_identity_[table] = seed;
    return it->second += increment;
}

ExecOutcome Session::execute_text(const std::string& sql, const std::vector<Value>& params) {
    return execute(parse_batch(sql), params);
}

ExecOutcome Session::execute(const Batch& batch, const std::vector<Value>& params, bool own_scope) {
    // Rows still to be read hold the connection, as on SQL Server without MARS.
    if (open_stream_) throw TsqlError(0, "HY000", kConnectionBusyMessage);
    // Variables and cursors belong to one batch; a batch run from inside
    // another (a procedure's work) has its own.
    struct Scope {
        // Scope swaps the session's variables, their values, cursors, compiled #temp names and
        // compiled bodies, the streamable statement and the batch id out into its members, and its
        // destructor swaps them back even when the batch throws; the batch starts with empty ones,
        // and an outer batch finds its own again after a nested one.
        Session& s;
        VariableMap vars;
        std::vector<Value> values;
        std::map<std::string, Cursor> cursors;
        std::set<std::string> temp_tables;
        std::set<const std::vector<Statement>*> bodies;
        // The one SELECT allowed to stream: the batch's last statement, and only when streaming_
        // is set; null otherwise.
        const Statement* streamable;
        // batch.shared_id, the key under which translated() keeps this batch's translations; 0
        // keeps none.
        unsigned long long batch_id;
        Scope(Session& x, const Statement* last, unsigned long long id) : s(x), streamable(last), batch_id(id) {
            vars.swap(s.vars_);
            values.swap(s.var_values_);
            cursors.swap(s.cursors_);
            temp_tables.swap(s.compiled_temp_tables_);
            bodies.swap(s.compiled_bodies_);
            std::swap(streamable, s.streamable_);
            std::swap(batch_id, s.batch_id_);
            // The #temp tables that exist as the batch starts; a statement naming any other is
            // deferred by compile_unrun.
            for (const auto& name : s.catalog_->temp_table_names()) s.compiled_temp_tables_.insert(lower(name));
        }
        ~Scope() {
            vars.swap(s.vars_);
            values.swap(s.var_values_);
            cursors.swap(s.cursors_);
            temp_tables.swap(s.compiled_temp_tables_);
            bodies.swap(s.compiled_bodies_);
            std::swap(streamable, s.streamable_);
            std::swap(batch_id, s.batch_id_);
        }
    } scope(*this, streaming_ && !batch.statements.empty() ? &batch.statements.back() : nullptr, batch.shared_id);
    // The end of a prepared or parameterised execution, also when it fails: the temp
    // tables it created go, the SET options it changed are as it found them (as at the end
    // of a procedure), and its row count stays behind.
    struct ExecutionScope {
        Session& s;
        bool own;
        std::set<std::string> before;
        bool nocount = false;
        std::string identity_insert;
        // Only an execution with its own scope records anything: the #temp tables present at its
        // start and the NOCOUNT and IDENTITY_INSERT settings to restore.
        ExecutionScope(Session& x, bool o) : s(x), own(o) {
            if (!own) return;
            for (const auto& name : s.catalog_->temp_table_names()) before.insert(lower(name));
            nocount = s.nocount_;
            identity_insert = s.identity_insert_;
        }
        ~ExecutionScope() {
            if (!own) return;
            s.nocount_ = nocount;
            s.identity_insert_ = identity_insert;
            // Every #temp table that appeared during the execution is dropped; the second argument
            // tells whether neither a T-SQL nor an SQLite transaction is open.
            for (const auto& name : s.catalog_->temp_table_names()) {
                if (before.count(lower(name))) continue;
                // A result still streaming from the table is read ahead before it goes.
                s.settle_stream();
                try {
                    s.catalog_->drop_temp_table(name, s.trancount_ == 0 && sqlite3_get_autocommit(s.db_));
                } catch (const std::exception&) {
                    // Nothing to undo: the execution's own error is the one reported.
                }
            }
            // @@ROWCOUNT reads 0 after the execution, and a stream still open will not set it when
            // it ends.
            s.rowcount_ = 0;
            if (s.open_stream_) s.open_stream_->sets_rowcount_ = false;
        }
    } execution(*this, own_scope);
    ExecOutcome out;
    // Kept for the transaction-count check below.
    const int trancount_at_start = trancount_;
    for (const auto& st : batch.statements) {
        // An error ends the batch here: statements after a failing one do not run.
        run_statement(st, params, out);
        // Outside a transaction every statement is a transaction of its own.
        if (trancount_ == 0) current_txids_.clear();
    }
    // A procedure call (as the drivers run a parameterised batch) must leave the
    // transaction count as it found it; the transaction itself stays as it is.
    if (own_scope && trancount_ != trancount_at_start)
        throw TsqlError(266, "25000",
                        "Transaction count after EXECUTE indicates a mismatching number of BEGIN and COMMIT statements. "
                        "Previous count = " + std::to_string(trancount_at_start) +
                            ", current count = " + std::to_string(trancount_) + ".");
    // Set only for a batch of one UPDATE or DELETE that touched no row and returned no result set.
    out.no_rows_affected = batch.statements.size() == 1 && out.results.empty() &&
                           (batch.statements[0].kind == StmtKind::Update || batch.statements[0].kind == StmtKind::Delete) &&
                           rowcount_ == 0;
    return out;
}

void Session::check_fault(const Statement& st) {
    // Checks each configured fault against the statement: a fault with a pattern counts only
    // statements whose text contains it, ignoring case, and fires on exactly its nth counted
    // statement, so each fires at most once per session. Example: "2627:2:insert" raises a
    // duplicate key on the second statement whose text contains "insert".
    for (auto& f : faults_) {
        if (!f.pattern.empty() && lower(st.text).find(lower(f.pattern)) == std::string::npos) continue;
        if (++f.seen != f.nth) continue;
        // An injected failure reports no rows affected.
        rowcount_ = 0;
        if (f.native == 1205) {
            // The injected deadlock rolls back the whole transaction before it is thrown, as a
            // real one does.
            rollback_all();
            throw deadlock_victim();
        }
        // The message names the statement's table when it is an INSERT, UPDATE or DELETE of a
        // known table, "dbo.fault_injected" otherwise.
        std::string object = "dbo.fault_injected";
        if (st.kind == StmtKind::Insert || st.kind == StmtKind::Update || st.kind == StmtKind::Delete) {
            if (auto t = catalog_->find_table(st.target)) object = t->display_name();
        }
        TsqlError e = f.native == 2627
                          ? TsqlError(2627, "23000",
                                      "Violation of PRIMARY KEY constraint 'PK_fault_injected'. Cannot insert duplicate "
                                      "key in object '" + object + "'. The duplicate key value is (injected).", 14)
                          : TsqlError(547, "23000",
                                      std::string("The ") + statement_word(st.kind) +
                                          " statement conflicted with the FOREIGN KEY constraint \"FK_fault_injected\". "
                                          "The conflict occurred in database \"" + database_ + "\", table \"" + object + "\".");
        e.add_terminated();
        throw e;
    }
}

void Session::run_statement(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    catalog_->next_statement();
    try {
        // Outside a transaction, a statement that writes the database and does not yet hold the
        // lock runs as a transaction of its own; the statements of an IF or WHILE body come back
        // here one by one and are each judged alone.
        if (!write_locked_ && writes_database(st) && trancount_ == 0) return run_writing_alone(st, params, out);
        // Inside a transaction without the lock, the statement first decides whether to lock, to
        // queue or to refresh the snapshot.
        if (!write_locked_ && trancount_ > 0) before_statement_in_transaction(st);
        dispatch(st, params, out);
    } catch (const TsqlError& e) {
        // A deadlock victim's transaction is rolled back whole, its snapshot with it.
        if (e.native() == 1205) rollback_all();
        throw;
    }
}

void Session::dispatch(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    // Under SHOWPLAN_TEXT nothing runs but the SET that changes it; a SELECT yields its plan
    // instead of its rows and every other statement is skipped silently.
    if (showplan_ && !(st.kind == StmtKind::SetOption && st.name == "SHOWPLAN_TEXT")) {
        if (st.kind == StmtKind::Select) run_showplan(st, out);
        return;
    }
    // Control-flow statements are not counted by check_fault; the statements they run are, as each
    // reaches dispatch.
    if (st.kind != StmtKind::If && st.kind != StmtKind::While && st.kind != StmtKind::Block) check_fault(st);
    switch (st.kind) {
        case StmtKind::Select: return run_select(st, params, out);
        case StmtKind::Insert:
        case StmtKind::Update:
        case StmtKind::Delete:
            // UPDATE ... FROM writes each target row once, also through a view.
            if (st.output || (st.kind == StmtKind::Update && st.from)) return run_rowwise(st, params, out);
            return run_dml(st, params, out);
        case StmtKind::Merge: return run_rowwise(st, params, out);
        case StmtKind::Exec: return run_exec(st, params, out);
        case StmtKind::Declare:
            for (const auto& d : st.declarations) {
                // The parser refused a name declared twice in the batch; a DECLARE that runs
                // again (in a loop) keeps the variable and assigns only its initial value.
                Value init = d.init ? evaluate(*d.init, params, nullptr, &d.type) : Value::null();
                // A new variable is always assigned, NULL without an initial value; one met again
                // keeps its value unless the DECLARE has an initial value.
                if (declare(d) || d.init) assign(d.name, init);
            }
            return;
        case StmtKind::SetVariable: {
            auto var = vars_.find(st.set[0].first);
            // The value is evaluated as converted to the variable's type when the variable is
            // known; an unknown name then fails in assign.
            Value v = evaluate(*st.set[0].second, params, nullptr, var != vars_.end() ? &var->second.type : nullptr);
            assign(st.set[0].first, v);
            // SET @v leaves @@ROWCOUNT at 1.
            rowcount_ = 1;
            return;
        }
        case StmtKind::If: {
            const bool taken = condition(*st.where, params);
            // The branch not taken is passed over first, so its variables exist before the taken
            // branch runs.
            pass_over(taken ? st.else_body : st.body);
            return run_block(taken ? st.body : st.else_body, params, out);
        }
        case StmtKind::While:
            // A loop whose condition is false at the start still compiles its body and declares
            // its variables; otherwise the body runs and the condition is evaluated again after
            // each pass.
            if (!condition(*st.where, params)) return pass_over(st.body);
            do run_block(st.body, params, out);
            while (condition(*st.where, params));
            return;
        case StmtKind::Block: return run_block(st.body, params, out);
        case StmtKind::DeclareCursor: {
            // Cursor names are compared without case. The cursor keeps a pointer to the
            // statement's SELECT, which lives in the batch; cursors_ goes out with the batch's
            // Scope.
            std::string name = lower(st.name);
            if (cursors_.count(name))
                throw TsqlError(16915, "42000", "A cursor with the name '" + st.name + "' already exists.");
            cursors_[name].query = st.select.get();
            return;
        }
        case StmtKind::OpenCursor:
        case StmtKind::FetchCursor:
        case StmtKind::CloseCursor:
        case StmtKind::DeallocateCursor: {
            auto it = cursors_.find(lower(st.name));
            if (it == cursors_.end())
                throw TsqlError(16916, "42000", "A cursor with the name '" + st.name + "' does not exist.");
            // Every later kind first needs an existing cursor (16916); DEALLOCATE then works
            // whether the cursor is open or not.
            Cursor& c = it->second;
            if (st.kind == StmtKind::DeallocateCursor) {
                cursors_.erase(it);
                return;
            }
            // FETCH and CLOSE need an open cursor (16917), OPEN a closed one (16905).
            if (st.kind == StmtKind::CloseCursor || st.kind == StmtKind::FetchCursor) {
                if (!c.open) throw TsqlError(16917, "42000", "Cursor is not open.");
            }
            if (st.kind == StmtKind::CloseCursor) {
                c.open = false;
                c.rows.clear();
                return;
            }
            if (st.kind == StmtKind::OpenCursor) {
                if (c.open) throw TsqlError(16905, "42000", "The cursor is already open.");
                // A FAST_FORWARD cursor over a snapshot of its query's rows.
                Prepared p;
                // All rows of the query are read into the cursor at OPEN, with their T-SQL column
                // types, so later changes to the tables are not seen and FETCH only walks the
                // copy.
                c.types = query_rows(*c.query, select_statement(), params, p, c.rows).column_types;
                c.open = true;
                c.next = 0;
                rowcount_ = 0;
                return;
            }
            // Past the last row @@FETCH_STATUS becomes -1 and the INTO variables keep their
            // values.
            if (c.next >= c.rows.size()) {
                fetch_status_ = -1;
                return;
            }
            const auto& row = c.rows[c.next++];
            // The INTO list must name exactly as many variables as the row has columns.
            if (st.columns.size() != row.size())
                throw TsqlError(16924, "42000", "Cursorfetch: The number of variables declared in the INTO list must match that of selected columns.");
            for (size_t k = 0; k < row.size(); ++k)
                assign(st.columns[k], row[k], k < c.types.size() ? c.types[k] : std::nullopt);
            fetch_status_ = 0;
            rowcount_ = 1;
            return;
        }
        case StmtKind::BeginTran:
        case StmtKind::CommitTran:
        case StmtKind::RollbackTran:
        case StmtKind::SaveTran:
            run_transaction(st);
            rowcount_ = 0;
            return;
        case StmtKind::SetOption:
            // Of the SET options only NOCOUNT and SHOWPLAN_TEXT change anything here; every other
            // one is accepted and has no effect.
            if (st.name == "NOCOUNT") nocount_ = st.on;
            if (st.name == "SHOWPLAN_TEXT") showplan_ = st.on;
            rowcount_ = 0;
            return;
        case StmtKind::SetIdentityInsert: {
            auto t = catalog_->find_table(st.target);
            if (!t) throw TsqlError(208, "42S02", "Invalid object name '" + st.target.name + "'.");
            if (!t->identity())
                throw TsqlError(8106, "42000", "Table '" + t->display_name() + "' does not have the identity property. Cannot perform SET operation.");
            // IDENTITY_INSERT is held by one table per session, keyed by its lowered display name:
            // ON for a second table fails with 8107, ON for the same table again is accepted, and
            // OFF for a table that does not hold it changes nothing.
            std::string key = lower(t->display_name());
            if (st.on && !identity_insert_.empty() && identity_insert_ != key)
                throw TsqlError(8107, "42000", "IDENTITY_INSERT is already ON for table '" + database_ + "." + identity_insert_ +
                                                   "'. Cannot perform SET operation for table '" + t->display_name() + "'.");
            identity_insert_ = st.on ? key : (identity_insert_ == key ? "" : identity_insert_);
            rowcount_ = 0;
            return;
        }
        case StmtKind::AlterTableCheck:
            run_alter_check(st);
            rowcount_ = 0;
            return;
        case StmtKind::Truncate: {
            auto t = catalog_->find_table(st.target);
            if (!t || t->catalog_view || t->view)
                throw TsqlError(4701, "42S02", "Cannot find the object \"" + st.target.name +
                                                   "\" because it does not exist or you do not have permissions.");
            // TRUNCATE is a plain DELETE of every row, inside whatever transaction is open;
            // @@ROWCOUNT then reads 0.
            exec_sql(db_, "DELETE FROM " + t->sql_ref);
            rowcount_ = 0;
            return;
        }
        case StmtKind::AlterTableDropColumn:
        case StmtKind::CreateSchema:
        case StmtKind::CreateTable:
        case StmtKind::CreateIndex:
        case StmtKind::DropTable:
        case StmtKind::AlterTableAdd: {
            // DDL runs in the savepoint tsql_statement, so a failure halfway through takes back
            // every catalog row it wrote while the enclosing transaction stays open.
            exec_sql(db_, "SAVEPOINT tsql_statement");
            try {
                if (st.kind == StmtKind::CreateSchema) catalog_->create_schema(st.name);
                else if (st.kind == StmtKind::CreateTable) {
                    catalog_->create_table(st);
                    // A #temp table may be one an earlier one left emptied: it checks its constraints.
                    if (auto t = st.target.temp() ? catalog_->find_table(st.target) : std::nullopt) nocheck_.erase(t->sql_ref);
                } else if (st.kind == StmtKind::CreateIndex) catalog_->create_index(st);
                else if (st.kind == StmtKind::DropTable) catalog_->drop_table(st.target);
                else if (st.kind == StmtKind::AlterTableDropColumn) catalog_->drop_columns(st);
                else catalog_->add_column(st);
            } catch (...) {
                // The savepoint is rolled back to and then released, so it does not stay on
                // SQLite's savepoint stack.
                sqlite3_exec(db_, "ROLLBACK TO tsql_statement; RELEASE tsql_statement", nullptr, nullptr, nullptr);
                throw;
            }
            exec_sql(db_, "RELEASE tsql_statement");
            rowcount_ = 0;
            return;
        }
    }
}

void Session::run_transaction(const Statement& st) {
    switch (st.kind) {
        case StmtKind::BeginTran:
            // Only the outermost BEGIN TRANSACTION opens SQLite's transaction, deferred, and
            // resets the bookkeeping: the #temp tables at its start, the #temp flags, the
            // savepoint copies and the opener; a nested one only raises the count.
            if (trancount_ == 0) {
                exec_sql(db_, "BEGIN");
                temp_at_begin_ = catalog_->temp_tables();
                temp_touched_ = false;
                temp_created_.clear();
                temp_committed_.clear();
                temp_at_savepoint_.clear();
                opener_.clear();
            }
            ++trancount_;
            return;
        case StmtKind::CommitTran:
            if (trancount_ == 0)
                throw TsqlError(3902, "25000", "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
            // Only the outermost COMMIT commits; an inner one only lowers the count. A failed
            // COMMIT rolls everything back and reports 1205.
            if (trancount_ == 1) {
                int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) {
                    rollback_all();
                    throw deadlock_victim();
                }
                current_txids_.clear();
                temp_at_savepoint_.clear();
                // Opened like a writer but wrote nothing (a pull that found nothing to
                // stamp): the next one opened so reads before it queues.
                if (write_locked_ && written_tables_.empty() && !opener_.empty()) file_->forget_writer(opener_);
                end_writing();
            }
            --trancount_;
            return;
        case StmtKind::SaveTran:
            if (trancount_ == 0)
                throw TsqlError(628, "25000", "Cannot issue SAVE TRANSACTION when there is no active transaction.");
            // Savepoint names are lowered and quoted; the catalog's #temp tables are copied under
            // the name, and a second SAVE TRANSACTION with the same name replaces the copy.
            exec_sql(db_, "SAVEPOINT " + quote_ident(lower(st.name)));
            temp_at_savepoint_[lower(st.name)] = catalog_->temp_tables();
            return;
        default:
            if (trancount_ == 0)
                throw TsqlError(3903, "25000", "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
            // A named ROLLBACK goes back to the savepoint and leaves the transaction and its count
            // open, with the #temp tables as copied at that savepoint. When ROLLBACK TO fails, for
            // example with no savepoint of that name, everything is rolled back instead.
            if (!st.name.empty()) {
                if (sqlite3_exec(db_, ("ROLLBACK TO " + quote_ident(lower(st.name))).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
                    auto saved = temp_at_savepoint_.find(lower(st.name));
                    if (saved != temp_at_savepoint_.end()) catalog_->restore_temp_tables(saved->second);
                    return;
                }
            }
            // An unnamed ROLLBACK ends the transaction whatever the nesting depth.
            rollback_all();
            return;
    }
}

template <typename Make>
Translation Session::translated(const void* node, bool identity_insert, Make make) {
    // Translations are reused only within a shared batch (batch_id_ not 0). The key is the batch,
    // the address of the parse node and the IDENTITY_INSERT flag, and a kept translation counts
    // only while the schema version, the #temp generation and the variables match, as the cache
    // compares them.
    if (!batch_id_) {
        Translator tr = translator(identity_insert);
        return make(tr);
    }
    const TranslationCache::Key key{batch_id_, node, identity_insert};
    const int version = catalog_->schema_versions().first;
    if (const Translation* kept = conn_->translations.find(key, version, catalog_->temp_generation(), vars_)) return *kept;
    Translator tr = translator(identity_insert);
    Translation t = make(tr);
    // A version this connection's own schema change made may come back with
    // other changes after a rollback.
    if (version >= 0 && !conn_->statements.schema_changed_in_transaction()) {
        // The #temp generation is recorded only when the translation used #temp tables, so one
        // that uses none survives #temp tables being made or dropped.
        std::optional<unsigned long long> temp_generation;
        if (tr.used_temp_tables()) temp_generation = catalog_->temp_generation();
        conn_->translations.keep(key, {version, temp_generation, vars_}, t);
    }
    return t;
}

// Translates or reuses a kept translation, prepares and binds, leaving the statement ready to step
// in p; the translation is returned for its column types and target.
Translation Session::prepare_query(const Select& sel, const Statement& st, const std::vector<Value>& params,
                                   Prepared& p) {
    Translation t = translated(&sel, false, [&](Translator& tr) { return tr.select(sel); });
    if (prepare(t.sql, p) != SQLITE_OK)
        throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), st, std::nullopt);
    bind_all(p.st, params);
    return t;
}

void Session::read_rows(sqlite3_stmt* prepared, const Statement& st, std::vector<std::vector<Value>>& rows) {
    int rc;
    // Steps to the end, keeping every row; on an error @@ROWCOUNT becomes 0 and the mapped error
    // is thrown, with the rows read so far left in rows.
    while ((rc = sqlite3_step(prepared)) == SQLITE_ROW) {
        // Counted per row: a kept statement is prepared again when the schema changed.
        const int ncols = sqlite3_data_count(prepared);
        std::vector<Value> row;
        row.reserve(ncols);
        for (int c = 0; c < ncols; ++c) row.push_back(column_value(prepared, c));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        rowcount_ = 0;
        throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), st, std::nullopt);
    }
}

Translation Session::query_rows(const Select& sel, const Statement& st, const std::vector<Value>& params, Prepared& p,
                                std::vector<std::vector<Value>>& rows) {
    Translation t = prepare_query(sel, st, params, p);
    read_rows(p.st, st, rows);
    return t;
}

RowStream::~RowStream() {
    // A finished or settled stream has no statement left and nothing to do.
    if (!statement_.st) return;
    // Closed before its end: @@ROWCOUNT counts the rows not read too.
    int rc;
    while ((rc = sqlite3_step(statement_.st)) == SQLITE_ROW) ++rows_;
    // Either way finish releases the statement and frees the session for its next batch.
    finish(rc == SQLITE_DONE ? rows_ : 0);
}

void RowStream::finish(long long rowcount) {
    // The statement goes back to the cache first; only an attached stream then sets @@ROWCOUNT
    // (unless an ExecutionScope cleared sets_rowcount_) and detaches itself. A second call finds
    // no session and only calls done() again.
    statement_.done();
    if (!session_) return;
    if (sets_rowcount_) session_->rowcount_ = rowcount;
    session_->open_stream_ = nullptr;
    session_ = nullptr;
}

bool RowStream::step(std::vector<Value>& row) {
    int rc = sqlite3_step(statement_.st);
    if (rc == SQLITE_ROW) {
        // The column count is read from each row, as read_rows does.
        int ncols = sqlite3_data_count(statement_.st);
        row.clear();
        row.reserve(ncols);
        for (int c = 0; c < ncols; ++c) row.push_back(column_value(statement_.st, c));
        ++rows_;
        return true;
    }
    if (rc == SQLITE_DONE) {
        // At the end the stream finishes with the rows it stepped through, those queued in
        // read_ahead_ included.
        finish(rows_);
        return false;
    }
    // The session, the code and the message are taken before finish, which detaches the session
    // and releases the statement; the error is then labelled as a SELECT's.
    Session& session = *session_;
    int code = sqlite3_extended_errcode(session.db_);
    std::string msg = sqlite3_errmsg(session.db_);
    finish(0);
    throw session.map_sqlite_error(code, msg, select_statement(), std::nullopt);
}

bool RowStream::next(std::vector<Value>& row) {
    // Rows read ahead come first, then live rows; once the statement is gone a stored error is
    // thrown once, and after that the stream only reports its end.
    if (!read_ahead_.empty()) {
        row = std::move(read_ahead_.front());
        read_ahead_.pop_front();
        return true;
    }
    if (statement_.st) return step(row);
    if (error_) {
        TsqlError e = std::move(*error_);
        error_.reset();
        throw e;
    }
    return false;
}

void Session::settle_stream() {
    // Reads the open stream's remaining rows into its read-ahead queue so the connection is free
    // for what comes next; the stream finishes itself on the way, clearing open_stream_. An error
    // is kept in the stream for next() to throw after the queued rows.
    RowStream* stream = open_stream_;
    if (!stream) return;
    try {
        std::vector<Value> row;
        while (stream->step(row)) stream->read_ahead_.push_back(std::move(row));
    } catch (const TsqlError& e) {
        stream->error_ = e;
    }
}

void Session::run_select(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    Prepared p;
    ResultSet rs;
    Translation t = prepare_query(*st.select, st, params, p);
    int ncols = sqlite3_column_count(p.st);
    const auto& items = st.select->cores[0].items;
    // A SELECT that assigns variables returns no result set.
    bool assigning = std::any_of(items.begin(), items.end(), [](const SelectItem& i) { return !i.assign.empty(); });
    if (assigning) {
        // SELECT @a = ..., @b = ...: no result set; the last row wins, no row changes nothing.
        if (!std::all_of(items.begin(), items.end(), [](const SelectItem& i) { return !i.assign.empty(); }))
            throw TsqlError(141, "42000", "A SELECT statement that assigns a value to a variable must not be combined with data-retrieval operations.", 15);
        // Every row is stepped so that @@ROWCOUNT counts them all, though only the last is
        // assigned, each value with its column's type as source.
        read_rows(p.st, st, rs.rows);
        if (!rs.rows.empty())
            for (size_t k = 0; k < items.size(); ++k)
                assign(items[k].assign, rs.rows.back()[k], k < t.column_types.size() ? t.column_types[k] : std::nullopt);
        rowcount_ = static_cast<long long>(rs.rows.size());
        return;
    }
    std::vector<std::optional<TsqlType>> types(ncols);
    for (int c = 0; c < ncols; ++c) {
        // Every column starts as int, replaced below. A type comes from the translation when it
        // has one per column, else from SQLite's declared type of a plain column reference when
        // type_from_text recognises it; the rest stay unknown for now.
        rs.columns.push_back({sqlite3_column_name(p.st, c), make_type("int")});
        if (static_cast<int>(t.column_types.size()) == ncols && t.column_types[c]) types[c] = *t.column_types[c];
        else if (const char* decl = sqlite3_column_decltype(p.st, c); decl && type_from_text(decl))
            types[c] = *type_from_text(decl);
    }
    // Only the batch's streamable statement streams, and only when every column's type is known
    // beforehand, since a stream cannot look at its values to type them.
    if (&st == streamable_ && std::all_of(types.begin(), types.end(), [](const auto& x) { return x.has_value(); })) {
        for (int c = 0; c < ncols; ++c) rs.columns[c].type = *types[c];
        // The first row is read now: an error before it fails the execution.
        rs.stream.reset(new RowStream(*this, std::move(p)));
        // open_stream_ makes the session refuse a new batch until the stream is read, settled or
        // destroyed.
        open_stream_ = rs.stream.get();
        std::vector<Value> first;
        // A query with no rows finishes its stream already here.
        if (rs.stream->step(first)) rs.stream->read_ahead_.push_back(std::move(first));
        out.results.push_back(std::move(rs));
        return;
    }
    // Otherwise all rows are read into memory and the unknown columns are typed by their values.
    read_rows(p.st, st, rs.rows);
    for (int c = 0; c < ncols; ++c) {
        if (types[c]) {
            rs.columns[c].type = *types[c];
            continue;
        }
        // Typed by the first value that is not NULL.
        for (const auto& row : rs.rows) {
            const Value& v = row[c];
            if (v.is_null()) continue;
            // Int gives bigint, Real float, Text nvarchar and Blob varbinary, the last two with
            // length -1; a column that is NULL in every row stays int.
            rs.columns[c].type = v.kind == Value::Int ? make_type("bigint")
                                 : v.kind == Value::Real ? make_type("float")
                                 : v.kind == Value::Text ? make_type("nvarchar", -1)
                                                         : make_type("varbinary", -1);
            break;
        }
    }
    rowcount_ = static_cast<long long>(rs.rows.size());
    out.results.push_back(std::move(rs));
}

// Under SET SHOWPLAN_TEXT ON a query is not run: one row per step of the plan SQLite made for
// its translation (SCAN or SEARCH of each table, and how), nested steps indented.
void Session::run_showplan(const Statement& st, ExecOutcome& out) {
    // The translation is the one the query would run, taken from the same cache.
    Translation t = translated(st.select.get(), false, [&](Translator& tr) { return tr.select(*st.select); });
    Prepared p;
    // Prepared directly, not through the statement cache; EXPLAIN QUERY PLAN returns the plan's
    // steps as rows of id, parent, an unused column and the detail text.
    const std::string sql = "EXPLAIN QUERY PLAN " + t.sql;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &p.st, nullptr) != SQLITE_OK)
        throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), st, std::nullopt);
    ResultSet rs;
    rs.columns.push_back({"StmtText", make_type("nvarchar", -1)});
    std::map<int, int> depth;  // of each step by its id
    while (sqlite3_step(p.st) == SQLITE_ROW) {
        const int id = sqlite3_column_int(p.st, 0), parent = sqlite3_column_int(p.st, 1);
        // A step whose parent was not seen (the top level, parent 0) has depth 0 and a child is
        // one deeper than its parent. Example: steps with ids 2 (parent 0) and 5 (parent 2) get
        // depths 0 and 1, the second indented by two spaces.
        depth[id] = depth.count(parent) ? depth[parent] + 1 : 0;
        const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(p.st, 3));
        rs.rows.push_back({Value::text(std::string(2 * depth[id], ' ') + (detail ? detail : ""))});
    }
    rowcount_ = static_cast<long long>(rs.rows.size());
    out.results.push_back(std::move(rs));
}

namespace {

// An OUTPUT expression as evaluated per written row: INSERTED.c and DELETED.c
// become parameters 1..n and n+1..2n (n = the target's columns), every other
// column reference a parameter after those, collected in `refs` for the match
// set to select.
ExprP output_expr(const Expr& e, const TableInfo& target, std::vector<const Expr*>& refs) {
    // A subquery anywhere in an OUTPUT expression is refused as a syntax error, 102.
    if (e.sub) throw TsqlError(102, "42000", "Incorrect syntax near 'OUTPUT'.", 15);
    // The new node carries every field of the old one but its arguments, which are rebuilt below
    // from the converted children.
    auto c = std::make_unique<Expr>();
    c->kind = e.kind;
    c->text = e.text;
    c->names = e.names;
    c->type = e.type;
    c->param = e.param;
    c->negated = e.negated;
    c->distinct = e.distinct;
    c->star = e.star;
    c->has_operand = e.has_operand;
    c->has_else = e.has_else;
    const int n = static_cast<int>(target.columns.size());
    if (e.kind == ExprKind::Column) {
        bool ins = e.names.size() == 2 && iequals(e.names[0], "INSERTED");
        bool del = e.names.size() == 2 && iequals(e.names[0], "DELETED");
        c->kind = ExprKind::Param;
        if (ins || del) {
            const ColumnInfo* col = target.column(e.names[1]);
            if (!col) throw TsqlError(207, "42S22", "Invalid column name '" + e.names[1] + "'.");
            // The parameter is the column's index in the target, plus n for DELETED. Example: with
            // target columns (a, b, c), INSERTED.b becomes param 1, DELETED.b param 4, and the
            // first other column referenced param 6, the next 7; run_rowwise binds after values,
            // then before values, then the referenced values, in that order.
            c->param = static_cast<int>(col - target.columns.data()) + (del ? n : 0);
            c->type = col->type;
        } else {
            // Any other column, of the source or without a qualifier, takes the next slot after
            // the 2n and is added to refs for the match set to select.
            c->param = 2 * n + static_cast<int>(refs.size());
            refs.push_back(&e);
        }
        return c;
    }
    for (const auto& a : e.args) c->args.push_back(output_expr(*a, target, refs));
    return c;
}

// Marks the target columns an OUTPUT expression reads as INSERTED.c.
void mark_inserted(const Expr& e, const TableInfo& target, std::vector<bool>& used) {
    // Walks the whole expression: each INSERTED.c that names a target column marks c; an unknown
    // name is left for output_expr to report.
    if (e.kind == ExprKind::Column && e.names.size() == 2 && iequals(e.names[0], "INSERTED"))
        if (const ColumnInfo* col = target.column(e.names[1])) used[col - target.columns.data()] = true;
    for (const auto& a : e.args) mark_inserted(*a, target, used);
}

// CHECK constraints of the tables written are off while the table is NOCHECK.
struct CheckConstraintsOff {
    sqlite3* db;
    bool on;
    CheckConstraintsOff(sqlite3* d, bool off) : db(d), on(off) {
        if (on) exec_sql(db, "PRAGMA ignore_check_constraints = ON");
    }
    ~CheckConstraintsOff() {
        if (on) sqlite3_exec(db, "PRAGMA ignore_check_constraints = OFF", nullptr, nullptr, nullptr);
    }
};

}  // namespace

void Session::run_dml(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    // The IDENTITY_INSERT target is looked up only when some table has it on; identity_insert is
    // true only when this statement names that table.
    std::optional<TableInfo> target = identity_insert_.empty() ? std::nullopt : catalog_->find_table(st.target);
    bool identity_insert = target && lower(target->display_name()) == identity_insert_;
    Translation t = translated(&st, identity_insert, [&](Translator& tr) {
        return st.kind == StmtKind::Insert ? tr.insert(st) : st.kind == StmtKind::Update ? tr.update(st) : tr.remove(st);
    });
    // written_ holds the values map_sqlite_error shows in a duplicate-key message; it is emptied
    // for this statement.
    written_.clear();
    // CHECK constraints are off for the statement when its target is NOCHECK.
    CheckConstraintsOff checks_off(db_, t.target && nocheck_.count(t.target->sql_ref));
    // The statement runs in the savepoint tsql_statement, which is rolled back to when the
    // statement or its checks fail, so a failing statement leaves its transaction as it was.
    exec_sql(db_, "SAVEPOINT tsql_statement");
    // The rows of parameters the statement reads through tsql_rows, as the parameters would
    // be bound (one not given reads as NULL).
    std::vector<std::vector<Value>> parameter_rows;
    RowRefs source;
    // For a multi-row VALUES the translation reads its rows from tsql_rows: each expression of a
    // row is a parameter, taken from params by its index or NULL when out of range. The rows are
    // kept in parameter_rows, declared before p so that they outlive the statement reading them
    // through source.
    if (t.rows_of_parameters) {
        parameter_rows.reserve(st.values.size());
        for (const auto& row : st.values) {
            std::vector<Value> values;
            values.reserve(row.size());
            for (const auto& e : row)
                values.push_back(e->param >= 0 && e->param < static_cast<int>(params.size()) ? params[e->param] : Value::null());
            parameter_rows.push_back(std::move(values));
        }
        for (const auto& row : parameter_rows) source.push_back(&row);
    }
    Prepared p;
    int rc = prepare(t.sql, p);
    if (rc == SQLITE_OK) {
        // A statement reading tsql_rows gets the row set at placeholder 1; any other gets the
        // parameters one by one.
        if (t.rows_of_parameters) bind_rows(p.st, 1, &source);
        else bind_all(p.st, params);
        // Only rows written while the statement steps are tracked; any rows it returns are
        // ignored.
        changes_.clear();
        tracking_ = true;
        while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
        }
        tracking_ = false;
    }
    if (rc == SQLITE_DONE) {
        // Keys and foreign keys are checked only after the statement ran to its end, over every
        // row it wrote.
        try {
            check_constraints(st);
        } catch (const TsqlError&) {
            // The statement is released before the rollback.
            p.done();
            sqlite3_exec(db_, "ROLLBACK TO tsql_statement; RELEASE tsql_statement", nullptr, nullptr, nullptr);
            rowcount_ = 0;
            throw;
        }
    }
    if (rc != SQLITE_DONE) {
        // Code and message are read before done() and the rollback, whose own calls could replace
        // them.
        int code = sqlite3_extended_errcode(db_);
        std::string msg = sqlite3_errmsg(db_);
        p.done();
        sqlite3_exec(db_, "ROLLBACK TO tsql_statement; RELEASE tsql_statement", nullptr, nullptr, nullptr);
        rowcount_ = 0;
        throw map_sqlite_error(code, msg, st, t.target);
    }
    // The changed-row count is taken before any other statement runs on the connection.
    long long changes = sqlite3_changes(db_);
    p.done();
    // After an INSERT with explicit identity values, the table's largest identity value is passed
    // to bump_identity.
    if (identity_insert && st.kind == StmtKind::Insert && target->identity()) {
        Prepared m;
        sqlite3_prepare_v2(db_, ("SELECT MAX(" + quote_ident(target->identity()->name) + ") FROM " + target->sql_ref).c_str(),
                           -1, &m.st, nullptr);
        if (sqlite3_step(m.st) == SQLITE_ROW && sqlite3_column_type(m.st, 0) != SQLITE_NULL)
            catalog_->bump_identity(target->object_id, sqlite3_column_int64(m.st, 0));
    }
    // A failed RELEASE rolls the whole transaction back and is reported as a deadlock victim.
    if (sqlite3_exec(db_, "RELEASE tsql_statement", nullptr, nullptr, nullptr) != SQLITE_OK) {
        rollback_all();
        throw deadlock_victim();
    }
    // @@ROWCOUNT and the outcome's count are both the changed rows.
    rowcount_ = changes;
    out.row_count = changes;
}

namespace {

// Runs one statement of the stand-in's own SQL (the native procedures' work).
long long run_raw(sqlite3* db, const std::string& sql, const std::vector<Value>& binds = {}, Value* result = nullptr) {
    // Prepares and steps one statement directly, binding binds at 1, 2, and so on. A row gives its
    // first column: returned when it is an integer, 0 otherwise, and stored in result; no row
    // stores NULL and returns 0. A busy or locked connection becomes 1205, other failures 50000
    // with SQLite's message.
    Prepared p;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &p.st, nullptr) != SQLITE_OK)
        throw TsqlError(50000, "42000", std::string("procedure failed: ") + sqlite3_errmsg(db));
    for (size_t i = 0; i < binds.size(); ++i) bind_value(p.st, static_cast<int>(i + 1), binds[i]);
    int rc = sqlite3_step(p.st);
    if (rc == SQLITE_ROW) {
        Value v = column_value(p.st, 0);
        if (result) *result = v;
        return v.kind == Value::Int ? v.i : 0;
    }
    if (rc != SQLITE_DONE) {
        if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) throw deadlock_victim();
        throw TsqlError(50000, "42000", std::string("procedure failed: ") + sqlite3_errmsg(db));
    }
    if (result) *result = Value::null();
    return 0;
}

std::string dbfile_table(const std::string& dbfile, const std::string& kind) {
    // Builds the quoted SQLite name of one of a dbfile's tables: dbfile "f" and kind "t$tx" give
    // the identifier tavrin.f$t$tx, quoted. table_of in check_constraints reads the part before
    // the first dot of such a name as its schema.
    return quote_ident("tavrin." + dbfile + "$" + kind);
}

uint64_t random64() {
    // One generator per thread, seeded once from std::random_device on its first use there, so
    // threads never share its state.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen();
}

}  // namespace

std::optional<long long> Session::peek_txid(const std::string& dbfile) const {
    // dbfile names are compared without case.
    auto it = current_txids_.find(lower(dbfile));
    if (it == current_txids_.end()) return std::nullopt;
    return it->second;
}

long long Session::allocate_txid(const std::string& dbfile) {
    std::string tx = dbfile_table(dbfile, "t$tx"), rules = dbfile_table(dbfile, "t$rules");
    // A txid and nothing more: rstamp and rebaseid stay NULL until the store stores them.
    run_raw(db_, "INSERT INTO " + tx + " (txid) SELECT COALESCE(MAX(txid), 0) + 1 FROM " + tx);
    // The new txid is the largest before plus 1, or 1 for an empty table, read back as MAX(txid).
    // Through EXEC this runs as a write (writes_database), under the write lock, so no other
    // session moves the maximum between the two statements.
    long long txid = run_raw(db_, "SELECT MAX(txid) FROM " + tx);
    // The txid stands for this dbfile until the transaction ends: execute clears current_txids_
    // after each statement outside a transaction, and rollback_all on a rollback.
    current_txids_[lower(dbfile)] = txid;
    // The counter row equals MAX(txid) and COUNT(*) of the transactions; a
    // layout made by hand without the rules table has none.
    if (!catalog_->find_table(ObjectName{"", "tavrin", dbfile + "$t$rules"})) return txid;
    // The row with sit = 123 is updated to the new txid and transaction count; the INSERT after it
    // adds such a row only when none exists.
    run_raw(db_, "UPDATE " + rules + " SET txid = ?1, i = (SELECT COUNT(*) FROM " + tx + ") WHERE sit = 123",
            {Value::integer(txid)});
    run_raw(db_, "INSERT INTO " + rules + " (sit, act, txid, i) SELECT 123, 0, ?1, (SELECT COUNT(*) FROM " + tx +
                     ") WHERE NOT EXISTS (SELECT 1 FROM " + rules + " WHERE sit = 123)",
            {Value::integer(txid)});
    return txid;
}

long long Session::current_txid(const std::string& dbfile) {
    if (auto t = peek_txid(dbfile)) return *t;
    return allocate_txid(dbfile);
}

void Session::run_exec(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    // The per-dbfile procedures, as native code: <dbfile>$z$GetTxId,
    // <dbfile>$z$GetGen and <dbfile>$z$GetProperty.
    struct Proc {
        const char* suffix;
        std::vector<std::pair<const char*, bool>> params;  // name, OUTPUT
    };
    // Each procedure is recognised by the lower-case suffix of its name; params lists its formal
    // parameters in position order, each with whether it may be passed OUTPUT.
    static const Proc procs[] = {
        {"$z$gettxid", {{"@TXID", true}}},
        {"$z$getgen", {{"@GENERATION", true}}},
        {"$z$getproperty", {{"@KEY", false}, {"@VAL", true}, {"@DEFAULT_VAL", false}}},
    };
    auto not_found = [&] { return TsqlError(2812, "42000", "Could not find stored procedure '" + st.target.name + "'."); };
    std::string name = lower(st.target.name);
    const Proc* proc = nullptr;
    for (const auto& p : procs)
        if (name.size() > strlen(p.suffix) && name.compare(name.size() - strlen(p.suffix), std::string::npos, p.suffix) == 0)
            proc = &p;
    // Only the schema tavrin, or none, is accepted; an unknown procedure and an unknown dbfile
    // both give 2812.
    if (!proc || !(st.target.schema.empty() || iequals(st.target.schema, "tavrin"))) throw not_found();
    // The dbfile keeps the case the EXEC wrote it in.
    std::string dbfile = st.target.name.substr(0, st.target.name.size() - strlen(proc->suffix));
    if (!catalog_->find_table(ObjectName{"", "tavrin", dbfile + "$t$tx"})) throw not_found();

    // Arguments by name or position; an argument comes back only when the EXEC says OUTPUT.
    std::vector<const ExecArg*> args(proc->params.size(), nullptr);
    // Arguments are placed by position unless named; a name is compared upper-case with the formal
    // names, so @key finds @KEY. An unknown name gives 8145, an argument beyond the last parameter
    // 8144, OUTPUT on an input-only parameter 8162; a later argument for the same slot replaces an
    // earlier one.
    for (size_t i = 0; i < st.exec_args.size(); ++i) {
        const ExecArg& a = st.exec_args[i];
        size_t k = i;
        if (!a.name.empty()) {
            std::string n = a.name;
            std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::toupper(c); });
            k = proc->params.size();
            for (size_t j = 0; j < proc->params.size(); ++j)
                if (n == proc->params[j].first) k = j;
            if (k == proc->params.size())
                throw TsqlError(8145, "42000", a.name + " is not a parameter for procedure " + st.target.name + ".");
        }
        if (k >= proc->params.size())
            throw TsqlError(8144, "42000", "Procedure or function " + st.target.name + " has too many arguments specified.");
        if (a.output && !proc->params[k].second)
            throw TsqlError(8162, "42000", "The formal parameter \"" + std::string(proc->params[k].first) +
                                               "\" was not declared as an OUTPUT parameter, but the actual parameter passed in requested output.");
        args[k] = &a;
    }
    // An argument not given reads as NULL.
    auto input = [&](size_t k) { return args[k] ? evaluate(*args[k]->value, params) : Value::null(); };
    // A value goes back only to an argument passed OUTPUT: to the client's output parameter when
    // it is a parameter marker, to the variable when it is a variable; any other expression gets
    // nothing.
    auto give_back = [&](size_t k, const Value& v) {
        const ExecArg* a = args[k];
        if (!a || !a->output) return;
        if (a->value->kind == ExprKind::Param) out.outputs[a->value->param] = v;
        else if (a->value->kind == ExprKind::Variable) assign(a->value->text, v);
    };

    // Whether the procedure runs outside any transaction, in which case a failure also forgets the
    // txid it may have allocated.
    bool own = trancount_ == 0;
    // The procedure's writes sit in their own savepoint, so a failure halfway takes all of them
    // back.
    exec_sql(db_, "SAVEPOINT tsql_procedure");
    try {
        // proc points into procs, so comparing the suffix pointers tells which procedure it is.
        if (proc->suffix == procs[0].suffix) {
            give_back(0, Value::integer(allocate_txid(dbfile)));
        } else if (proc->suffix == procs[1].suffix) {
            std::string tx = dbfile_table(dbfile, "t$tx"), gen = dbfile_table(dbfile, "t$gen");
            long long generation;
            // When some transactions have no generation yet, they all get a new one, one above
            // both the highest generation recorded and the highest a transaction holds. Example:
            // highest recorded 4 and highest held 3 give 5. The generation row is stored with a
            // random id and the current time.
            if (run_raw(db_, "SELECT COUNT(*) FROM " + tx + " WHERE generation IS NULL") > 0) {
                // Transactions committed since the last generation form a new one.
                generation = run_raw(db_, "SELECT MAX(g) FROM (SELECT COALESCE(MAX(generation), 0) + 1 AS g FROM " + gen +
                                              " UNION ALL SELECT COALESCE(MAX(generation), 0) + 1 FROM " + tx + ")");
                run_raw(db_, "UPDATE " + tx + " SET generation = ?1 WHERE generation IS NULL", {Value::integer(generation)});
                // Shifting out the top bit keeps the random id within the non-negative range of a
                // signed 64-bit integer.
                run_raw(db_, "INSERT INTO " + gen + " (generation, id, ts) VALUES (?1, ?2, ?3)",
                        {Value::integer(generation), Value::integer(static_cast<long long>(random64() >> 1)),
                         Value::text(current_datetime_text(false, 3))});
            } else {
                // Nothing new: the newest transaction's generation, so that an idle
                // dbfile does not look like a late transaction.
                generation = run_raw(db_, "SELECT COALESCE((SELECT generation FROM " + tx +
                                              " ORDER BY txid DESC LIMIT 1), (SELECT MAX(generation) FROM " + gen + "), 0)");
                // Nothing recorded anywhere gives generation 1, stored with a fresh random id and
                // the time, so the answer is never 0.
                if (generation == 0) {
                    generation = 1;
                    run_raw(db_, "INSERT INTO " + gen + " (generation, id, ts) VALUES (1, ?1, ?2)",
                            {Value::integer(static_cast<long long>(random64() >> 1)), Value::text(current_datetime_text(false, 3))});
                }
            }
            give_back(0, Value::integer(generation));
        } else {
            // The value stored under @KEY in the dbfile's properties table, or @DEFAULT_VAL when
            // there is none or it is NULL, comes back through @VAL converted to nvarchar of length
            // 32.
            Value key = input(0), fallback = input(2), v;
            run_raw(db_, "SELECT value FROM " + dbfile_table(dbfile, "t$props") + " WHERE name = ?1", {key}, &v);
            give_back(1, convert_value(v.is_null() ? fallback : v, make_type("nvarchar", 32), true));
        }
        exec_sql(db_, "RELEASE tsql_procedure");
        // With procedure_results_ set, a one-row result set of status 0 and rows 0 follows.
        if (procedure_results_) {
            ResultSet status;
            status.columns = {{"status", make_type("int"), false}, {"rows", make_type("int"), false}};
            status.rows.push_back({Value::integer(0), Value::integer(0)});
            out.results.push_back(std::move(status));
        }
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK TO tsql_procedure; RELEASE tsql_procedure", nullptr, nullptr, nullptr);
        if (own) current_txids_.clear();
        throw;
    }
    // A procedure leaves @@ROWCOUNT at 0.
    rowcount_ = 0;
}

namespace {
// Below this many rows written to a table, each is checked on its own.
constexpr size_t kRowsCheckedOneByOne = 256;
// A #temp table gets its key indexes once it holds this many rows; until then its keys are
// checked over the whole table (see Catalog::index_temp_keys).
constexpr sqlite3_int64 kIndexedTempRows = 512;
}  // namespace

// Checks what the statement wrote, table by table: duplicate values in each unique key among the
// written rows, written rows whose foreign key finds no referenced row, and, when keys were
// removed, rows of referring tables left pointing at nothing. The first failure throws with SQL
// Server's number and message; the callers roll back to their savepoint.
void Session::check_constraints(const Statement& st) {
    std::map<std::pair<std::string, std::string>, TableChanges> changes;
    // changes_ is taken over and left empty for the next statement.
    changes.swap(changes_);
    const std::string word = statement_word(st.kind);
    auto table_of = [&](const std::pair<std::string, std::string>& key) -> std::optional<TableInfo> {
        // A #temp table is found by its SQLite name; a main table's SQLite name is schema.name,
        // split at its first dot. Tables named sys. and names without a dot are not checked.
        if (key.first == kTempSchema) return catalog_->find_temp_table_by_sql_name(key.second);
        size_t dot = key.second.find('.');
        if (key.first != "main" || dot == std::string::npos || key.second.compare(0, 4, "sys.") == 0) return std::nullopt;
        return catalog_->find_table(ObjectName{"", key.second.substr(0, dot), key.second.substr(dot + 1)});
    };
    // The key values of the current row, by column name, for the duplicate-key message.
    auto fetch_row = [&](sqlite3_stmt* q, const std::vector<std::string>& cols) {
        std::map<std::string, Value, std::less<>> row;
        for (size_t k = 0; k < cols.size(); ++k) row[cols[k]] = column_value(q, static_cast<int>(k));
        return row;
    };
    auto prepare_check = [&](Prepared& p, const std::string& sql) {
        // A check that cannot be prepared fails with 50000.
        if (prepare(sql, p) != SQLITE_OK)
            throw TsqlError(50000, "42000", std::string("constraint check failed: ") + sqlite3_errmsg(db_));
    };
    // With many rows written, a large share of the table, one pass over the
    // whole table costs less than a lookup per row. It only tells whether
    // any row breaks the constraint: the rows are then looked at one by one,
    // so that the error names the same row.
    // A #temp table without its key indexes is checked whole; once it has grown, it gets them.
    auto whole_table_first = [&](const TableInfo& t, size_t written) {
        // Example: 300 rows written into a table whose largest rowid is 2000 gives 300 × 8 = 2400
        // ≥ 2000, so a pass over the whole table comes first; 300 into 10000 rows goes straight to
        // the lookups per row, and fewer than 256 rows always does. A #temp table without key
        // indexes and under 512 rows is always passed over whole; at 512 or more it gets its
        // indexes and follows the same rule. The row count is taken as the largest rowid.
        const bool unindexed = t.temp && !catalog_->temp_keys_indexed(t);
        if (written < kRowsCheckedOneByOne && !unindexed) return false;
        Prepared q;
        prepare_check(q, "SELECT max(rowid) FROM " + t.sql_ref);
        const sqlite3_int64 rows = sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_int64(q.st, 0) : 0;
        if (unindexed) {
            if (rows < kIndexedTempRows) return true;
            catalog_->index_temp_keys(t);
        }
        return written >= kRowsCheckedOneByOne && static_cast<sqlite3_int64>(written) * 8 >= rows;
    };
    auto any_row = [&](const std::string& sql) {
        Prepared q;
        prepare_check(q, sql);
        return sqlite3_step(q.st) == SQLITE_ROW;
    };
    for (const auto& [key, change] : changes) {
        std::optional<TableInfo> t = table_of(key);
        if (!t || t->catalog_view) continue;
        // Messages name a #temp table as dbo.<name>.
        std::string object = t->temp ? "dbo." + t->name : t->display_name();
        const bool whole_table = whole_table_first(*t, change.written.size());
        if (!change.written.empty()) {
            // A key may hold one NULL: NULLs compare equal here (IS), as in GROUP BY.
            for (const auto& k : catalog_->unique_keys(*t)) {
                // For a key (x, y) the loop builds, with quoted names, cols "a.x, a.y", same " AND
                // b.x IS a.x AND b.y IS a.y" and grouped "x, y".
                std::string cols, same, grouped;
                for (size_t i = 0; i < k.columns.size(); ++i) {
                    std::string c = quote_ident(k.columns[i]);
                    cols += (i ? ", " : "") + std::string("a.") + c;
                    same += " AND b." + c + " IS a." + c;
                    grouped += (i ? ", " : "") + c;
                }
                // In a whole-table pass, no group of equal keys means no written row can be a
                // duplicate, and the lookups per row are skipped.
                if (whole_table &&
                    !any_row("SELECT 1 FROM " + t->sql_ref + " GROUP BY " + grouped + " HAVING COUNT(*) > 1 LIMIT 1"))
                    continue;
                Prepared q;
                // A written row fails when another row of the table has the same key; the rows are
                // tried in the order they were written, so the error names the first of them.
                prepare_check(q, "SELECT " + cols + " FROM " + t->sql_ref + " AS a WHERE a.rowid = ?1 AND EXISTS (SELECT 1 FROM " +
                                     t->sql_ref + " AS b WHERE b.rowid <> a.rowid" + same + ")");
                for (sqlite3_int64 rowid : change.written) {
                    sqlite3_reset(q.st);
                    sqlite3_bind_int64(q.st, 1, rowid);
                    // A rowid written and then deleted by the same statement finds no row and
                    // passes.
                    if (sqlite3_step(q.st) != SQLITE_ROW) continue;
                    std::string value = duplicate_value_text(k.columns, fetch_row(q.st, k.columns));
                    // A unique index without a constraint gives 2601; a PRIMARY KEY or UNIQUE
                    // constraint gives 2627.
                    TsqlError e = !k.constraint
                                      ? TsqlError(2601, "23000", "Cannot insert duplicate key row in object '" + object +
                                                                     "' with unique index '" + k.name +
                                                                     "'. The duplicate key value is (" + value + ").", 14)
                                      : TsqlError(2627, "23000",
                                                  std::string("Violation of ") + (k.primary ? "PRIMARY KEY" : "UNIQUE KEY") +
                                                      " constraint '" + k.name + "'. Cannot insert duplicate key in object '" +
                                                      object + "'. The duplicate key value is (" + value + ").", 14);
                    e.add_terminated();
                    throw e;
                }
            }
        }
        // A foreign key with a NULL column is not checked.
        auto orphan_condition = [](const ForeignKeyInfo& f) {
            // Example: key (x, y) referencing (p1, p2) of "r" gives c.x IS NOT NULL AND c.y IS NOT
            // NULL AND NOT EXISTS (SELECT 1 FROM "r" AS p WHERE p.p1 = c.x AND p.p2 = c.y), with
            // every name quoted.
            std::string sql, match;
            for (size_t i = 0; i < f.columns.size(); ++i) {
                sql += "c." + quote_ident(f.columns[i]) + " IS NOT NULL AND ";
                match += (i ? " AND " : "") + std::string("p.") + quote_ident(f.ref_columns[i]) + " = c." + quote_ident(f.columns[i]);
            }
            return sql + "NOT EXISTS (SELECT 1 FROM " + quote_ident(f.referenced_table) + " AS p WHERE " + match + ")";
        };
        auto conflict = [&](const ForeignKeyInfo& f, bool referencing) {
            // referencing is true for a written row whose key finds nothing: the message names the
            // referenced table and its columns. It is false for a removed key still referred to:
            // the message names the referring table and its columns. A key within one table says
            // SAME TABLE, and a column is named only for a one-column key.
            bool self = f.parent_table == f.referenced_table;
            const std::string& table = referencing ? f.referenced_table : f.parent_table;
            const auto& cols = referencing ? f.ref_columns : f.columns;
            std::string kind = referencing ? (self ? "FOREIGN KEY SAME TABLE" : "FOREIGN KEY")
                                           : (self ? "SAME TABLE REFERENCE" : "REFERENCE");
            TsqlError e(547, "23000", "The " + word + " statement conflicted with the " + kind + " constraint \"" + f.name +
                                          "\". The conflict occurred in database \"" + database_ + "\", table \"" + table + "\"" +
                                          (cols.size() == 1 ? ", column '" + cols[0] + "'" : "") + ".");
            e.add_terminated();
            return e;
        };
        if (!change.written.empty())
            for (const auto& f : catalog_->foreign_keys(*t)) {
                // As with unique keys, a clean whole-table pass skips the lookups per row.
                if (whole_table && !any_row("SELECT 1 FROM " + t->sql_ref + " AS c WHERE " + orphan_condition(f) + " LIMIT 1"))
                    continue;
                Prepared q;
                prepare_check(q, "SELECT 1 FROM " + t->sql_ref + " AS c WHERE c.rowid = ?1 AND " + orphan_condition(f));
                for (sqlite3_int64 rowid : change.written) {
                    sqlite3_reset(q.st);
                    sqlite3_bind_int64(q.st, 1, rowid);
                    if (sqlite3_step(q.st) == SQLITE_ROW) throw conflict(f, true);
                }
            }
        // Removed keys are checked over every referring row at once; there is no written row to
        // name, so the first orphan found is enough.
        if (change.keys_removed)
            for (const auto& f : catalog_->referencing_keys(*t)) {
                Prepared q;
                prepare_check(q, "SELECT 1 FROM " + quote_ident(f.parent_table) + " AS c WHERE " + orphan_condition(f) + " LIMIT 1");
                if (sqlite3_step(q.st) == SQLITE_ROW) throw conflict(f, false);
            }
    }
}

TsqlError Session::map_sqlite_error(int rc, const std::string& msg, const Statement& st,
                                    const std::optional<TableInfo>& target) {
    int native;
    std::string sqlstate, text;
    if (decode_function_error(msg, native, sqlstate, text)) {
        TsqlError e(native, sqlstate, text);
        // These decoded errors are marked with add_terminated; the others are returned as decoded.
        if (native == 8152 || native == 241 || native == 242 || native == 8115 || native == 245 || native == 8169 ||
            native == 8114 || native == 8134 || native == 220 || native == 244 || native == 248)
            e.add_terminated();
        return e;
    }
    // A busy or locked connection rolls the whole transaction back and makes the session the
    // deadlock victim.
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
        rollback_all();
        return deadlock_victim();
    }
    std::string word = statement_word(st.kind);
    std::string object = target ? (target->temp ? "dbo." + target->name : target->display_name()) : "";
    auto after = [&](const std::string& prefix) {
        size_t p = msg.find(prefix);
        return p == std::string::npos ? std::string() : msg.substr(p + prefix.size());
    };
    // SQLite lists the columns as "table.col, table.col" after "constraint failed: "; each
    // column's name is the part after its last dot. Example: "UNIQUE constraint failed: dbo.t.a,
    // dbo.t.b" gives a and b.
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE) {
        std::vector<std::string> cols;
        std::string list = after("constraint failed: ");
        size_t start = 0;
        while (start < list.size()) {
            size_t comma = list.find(", ", start);
            std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            cols.push_back(item.substr(item.rfind('.') + 1));
            if (comma == std::string::npos) break;
            start = comma + 2;
        }
        std::optional<KeyInfo> key;
        // The target's unique key with the same columns, in any order and case, names the
        // constraint, and with several the last listed wins; with none the name is "?" and the
        // parsed columns are used for the values.
        if (target)
            for (const auto& k : catalog_->unique_keys(*target)) {
                if (k.columns.size() != cols.size()) continue;
                if (std::all_of(cols.begin(), cols.end(), [&](const std::string& c) {
                        return std::any_of(k.columns.begin(), k.columns.end(), [&](const std::string& x) { return iequals(x, c); });
                    }))
                    key = k;
            }
        std::string name = key ? key->name : "?";
        // The values come from written_, the row the statement was writing.
        std::string value = duplicate_value_text(key ? key->columns : cols, written_);
        // 2601 only for a known unique index without a constraint; otherwise 2627, which says
        // UNIQUE KEY only for a key known not to be primary, so an unknown key reads as PRIMARY
        // KEY.
        TsqlError e = key && !key->constraint
                          ? TsqlError(2601, "23000", "Cannot insert duplicate key row in object '" + object +
                                                         "' with unique index '" + name + "'. The duplicate key value is (" +
                                                         value + ").", 14)
                          : TsqlError(2627, "23000",
                                      std::string("Violation of ") + (key && !key->primary ? "UNIQUE KEY" : "PRIMARY KEY") +
                                          " constraint '" + name + "'. Cannot insert duplicate key in object '" + object +
                                          "'. The duplicate key value is (" + value + ").", 14);
        e.add_terminated();
        return e;
    }
    if (rc == SQLITE_CONSTRAINT_NOTNULL) {
        // The column follows the last dot of "NOT NULL constraint failed: table.col"; a #temp
        // table is shown as tempdb.dbo.<name>, any other as <database>.<object>.
        std::string item = after("constraint failed: ");
        std::string col = item.substr(item.rfind('.') + 1);
        std::string table = target && target->temp ? "tempdb.dbo." + target->name : database_ + "." + object;
        TsqlError e(515, "23000", "Cannot insert the value NULL into column '" + col + "', table '" + table +
                                      "'; column does not allow nulls. " + word + " fails.");
        e.add_terminated();
        return e;
    }
    if (rc == SQLITE_CONSTRAINT_CHECK) {
        std::string name = after("constraint failed: ");
        std::string column;
        // A #temp table's constraint name goes through the catalog's temp_check_name; for any
        // other table the constrained column is looked up in sys.check_constraints and sys.columns
        // and named when found.
        if (target && target->temp) name = catalog_->temp_check_name(*target, name);
        if (target && !target->temp) {
            Prepared p;
            sqlite3_prepare_v2(db_,
                               "SELECT c.name FROM \"sys.check_constraints\" k JOIN \"sys.columns\" c ON c.object_id = "
                               "k.parent_object_id AND c.column_id = k.parent_column_id WHERE k.name = ?",
                               -1, &p.st, nullptr);
            sqlite3_bind_text(p.st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(p.st) == SQLITE_ROW) column = reinterpret_cast<const char*>(sqlite3_column_text(p.st, 0));
        }
        TsqlError e(547, "23000", "The " + word + " statement conflicted with the CHECK constraint \"" + name +
                                      "\". The conflict occurred in database \"" + database_ + "\", table \"" + object + "\"" +
                                      (column.empty() ? "" : ", column '" + column + "'") + ".");
        e.add_terminated();
        return e;
    }
    // "no such column: a.b" gives 207 for b; the ambiguous-column, missing-table and compound
    // ORDER BY messages map as below.
    if (msg.rfind("no such column: ", 0) == 0) {
        std::string col = msg.substr(16);
        return TsqlError(207, "42S22", "Invalid column name '" + col.substr(col.rfind('.') + 1) + "'.");
    }
    if (msg.rfind("ambiguous column name: ", 0) == 0)
        return TsqlError(209, "42000", "Ambiguous column name '" + msg.substr(23) + "'.");
    if (msg.rfind("no such table: ", 0) == 0) return TsqlError(208, "42S02", "Invalid object name '" + msg.substr(15) + "'.");
    if (msg.find("ORDER BY term does not match any column in the result set") != std::string::npos)
        return TsqlError(104, "42000", "ORDER BY items must appear in the select list if the statement contains a UNION, "
                                       "INTERSECT or EXCEPT operator.");
    return not_run_here(msg);
}

// ALTER TABLE ... NOCHECK marks the table, so its CHECK constraints are off during later writes
// through CheckConstraintsOff; CHECK clears the mark, and WITH CHECK (st.unique set) also checks
// the rows already there. A missing table, a view or a catalog view fails with 4902.
void Session::run_alter_check(const Statement& st) {
    auto t = catalog_->find_table(st.target);
    if (!t || t->catalog_view || t->view)
        throw TsqlError(4902, "42S02", "Cannot find the object \"" + st.target.name +
                                           "\" because it does not exist or you do not have permissions.");
    if (!st.on) {
        nocheck_.insert(t->sql_ref);
        return;
    }
    nocheck_.erase(t->sql_ref);
    if (!st.unique || t->columns.empty()) return;
    // WITH CHECK: the rows already there must satisfy the constraints again;
    // rewriting every column of every row makes SQLite evaluate them all.
    std::string sets;
    // Example: columns (a, b) give SET "a" = "a", "b" = "b".
    for (const auto& c : t->columns) sets += (sets.empty() ? "" : ", ") + quote_ident(c.name) + " = " + quote_ident(c.name);
    exec_sql(db_, "SAVEPOINT tsql_statement");
    // Run in the savepoint tsql_statement; on failure the rewrite is undone, the table goes back
    // to NOCHECK, and the constraint error is mapped with this table as target.
    int rc = sqlite3_exec(db_, ("UPDATE " + t->sql_ref + " SET " + sets).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        int code = sqlite3_extended_errcode(db_);
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK TO tsql_statement; RELEASE tsql_statement", nullptr, nullptr, nullptr);
        nocheck_.insert(t->sql_ref);
        throw map_sqlite_error(code, msg, st, t);
    }
    exec_sql(db_, "RELEASE tsql_statement");
}

// Runs MERGE, UPDATE ... FROM and writes with OUTPUT in two steps: one query, the match set, reads
// every target row to act on with its clause, old values, new values and referenced OUTPUT values;
// then deletes, updates and inserts are applied, set-wise through tsql_rows or row by row. OUTPUT
// rows are evaluated from before and after values, any OUTPUT INTO table is written, and
// everything runs in the savepoint tsql_statement, checked by check_constraints before release.
void Session::run_rowwise(const Statement& st, const std::vector<Value>& params, ExecOutcome& out) {
    std::optional<TableInfo> named = catalog_->find_table(st.target);
    // UPDATE alias ... FROM: the target is the table the alias names.
    std::vector<const Expr*> refs;
    // outputs are the OUTPUT expressions rewritten by output_expr; output_names are the result's
    // column names.
    std::vector<ExprP> outputs;
    std::vector<std::string> output_names;
    // IDENTITY_INSERT applies when the table the statement names holds it.
    bool identity_insert = named && !identity_insert_.empty() && lower(named->display_name()) == identity_insert_;
    Translator tr = translator(identity_insert);
    // The target must be known before the OUTPUT can be read; a first pass
    // without references finds it.
    std::optional<TableInfo> target = st.kind == StmtKind::Update && st.from ? tr.match_set(st, {}).target : named;
    // No table found gives 208.
    if (!target) throw TsqlError(208, "42S02", "Invalid object name '" + st.target.name + "'.");
    if (st.output) {
        for (const auto& item : st.output->items) {
            // A star expands to one column per target column, each built as a column reference
            // under the star's qualifier; with an empty qualifier output_expr treats each as a
            // reference to be selected, not as INSERTED or DELETED.
            if (item.star) {
                for (const auto& c : target->columns) {
                    Expr col;
                    col.kind = ExprKind::Column;
                    col.names = {item.star_qualifier, c.name};
                    outputs.push_back(output_expr(col, *target, refs));
                    output_names.push_back(c.name);
                }
                continue;
            }
            outputs.push_back(output_expr(*item.expr, *target, refs));
            // A column is named by its alias, else by the column name of a plain column reference,
            // else left empty.
            output_names.push_back(!item.alias.empty() ? item.alias
                                   : item.expr->kind == ExprKind::Column ? item.expr->names.back()
                                                                          : "");
        }
    }
    // The match set's rows hold, as the code reads them: row[0] the target row's key (rowid, or
    // z_rv for a view), row[1] the clause number with 0 for none, the old values from old_offset,
    // each clause's new values from its value_offset and the OUTPUT references from refs_offset.
    Translator::MatchSet m = tr.match_set(st, refs);
    const TableInfo& t = *m.target;
    const int ncols = static_cast<int>(t.columns.size());

    std::vector<std::vector<Value>> rows;
    {
        Prepared p;
        // The match set is read whole before anything is written, so the writes never change what
        // it returns.
        if (prepare(m.sql, p) != SQLITE_OK)
            throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), st, m.target);
        bind_all(p.st, params);
        int rc;
        while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
            const int n = sqlite3_data_count(p.st);
            std::vector<Value> row;
            row.reserve(static_cast<size_t>(n));
            for (int c = 0; c < n; ++c) row.push_back(column_value(p.st, c));
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            rowcount_ = 0;
            throw map_sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), st, m.target);
        }
    }
    // One action per target row: a MERGE whose target row matches two source
    // rows fails; UPDATE ... FROM writes such a row once.
    std::vector<const std::vector<Value>*> actions[3];  // deletes, updates, inserts
    // Keys of target rows already given an update or delete; integer keys are written in decimal,
    // others as their text.
    std::set<std::string> acted;
    auto action_of = [&](int clause) {
        if (st.kind == StmtKind::Update) return MergeAction::Update;
        return st.merge_clauses[clause - 1].action;
    };
    for (const auto& row : rows) {
        // A matched row with clause 0, where no clause applies, does nothing.
        long long clause = row[1].kind == Value::Int ? row[1].i : 0;
        if (clause == 0) continue;
        MergeAction a = action_of(static_cast<int>(clause));
        // Inserts have no target row yet and are never duplicates.
        if (a != MergeAction::Insert) {
            std::string key = row[0].kind == Value::Int ? std::to_string(row[0].i) : row[0].s;
            if (!acted.insert(key).second) {
                // UPDATE ... FROM keeps the first source row matched for a target row and skips
                // the rest; MERGE fails with 8672.
                if (st.kind == StmtKind::Update) continue;
                rowcount_ = 0;
                TsqlError e(8672, "42000",
                            "The MERGE statement attempted to UPDATE or DELETE the same row more than once. This happens "
                            "when a target row matches more than one source row. A MERGE statement cannot UPDATE/DELETE "
                            "the same row of the target table multiple times. Refine the ON clause to ensure a target row "
                            "matches at most one source row, or use the GROUP BY clause to group the source rows.");
                e.add_terminated();
                throw e;
            }
        }
        // actions holds pointers into rows, which is not changed from here on, grouped as deletes,
        // updates and inserts.
        actions[a == MergeAction::Delete ? 0 : a == MergeAction::Update ? 1 : 2].push_back(&row);
    }

    // A view's rows are addressed by its z_rv column, a table's by rowid.
    const std::string where_row = std::string(" WHERE ") + (t.view ? "\"z_rv\"" : "rowid") + " = ?";
    std::vector<std::vector<Value>> output_rows;
    long long affected = 0;
    std::string into_sql, into_rows_sql;
    std::optional<TableInfo> into;
    if (st.output && st.output->into) {
        // The OUTPUT INTO table must exist and have no foreign key in either direction (332), no
        // triggers (331) and no enabled CHECK constraints (333); a NOCHECK table counts as having
        // none enabled.
        into = catalog_->find_table(st.output->target);
        if (!into) throw TsqlError(208, "42S02", "Invalid object name '" + st.output->target.name + "'.");
        // SQL Server compiles no OUTPUT INTO a table that a foreign key or an enabled
        // CHECK constraint could make refuse rows, or whose triggers would see them.
        const std::string target_text = "The target table '" + st.output->target.name + "' of the OUTPUT INTO clause ";
        std::vector<ForeignKeyInfo> keys = catalog_->foreign_keys(*into), referencing = catalog_->referencing_keys(*into);
        keys.insert(keys.end(), referencing.begin(), referencing.end());
        if (!keys.empty())
            throw TsqlError(332, "42000", target_text + "cannot be on either side of a (primary key, foreign key) "
                                          "relationship. Found reference constraint '" + keys[0].name + "'.");
        if (!catalog_->triggers(*into).empty())
            throw TsqlError(331, "42000", target_text + "cannot have any enabled triggers.");
        std::vector<std::string> checks = nocheck_.count(into->sql_ref) ? std::vector<std::string>{}
                                                                          : catalog_->check_constraints(*into);
        if (!checks.empty())
            throw TsqlError(333, "42000", target_text + "cannot have any enabled check constraints or any enabled "
                                          "rules. Found check constraint or rule '" + checks[0] + "'.");
        // The INSERT into that table is built as an ordinary INSERT whose values are parameters 0,
        // 1, ... for the output columns, and translated once for all rows.
        Statement ins;
        ins.kind = StmtKind::Insert;
        ins.target = st.output->target;
        ins.columns = st.output->columns;
        std::vector<ExprP> values;
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto v = std::make_unique<Expr>();
            v->kind = ExprKind::Param;
            v->param = static_cast<int>(i);
            values.push_back(std::move(v));
        }
        ins.values.push_back(std::move(values));
        into_sql = translator().insert(ins).sql;
        // The same INSERT over rows of parameters: one statement writes every output row.
        if (static_cast<int>(outputs.size()) <= kRowSourceColumns) {
            // A second, identical row of parameters lets the translator choose its tsql_rows form;
            // into_rows_sql is kept only when it did.
            std::vector<ExprP> again;
            for (size_t i = 0; i < outputs.size(); ++i) {
                auto v = std::make_unique<Expr>();
                v->kind = ExprKind::Param;
                v->param = static_cast<int>(i);
                again.push_back(std::move(v));
            }
            ins.values.push_back(std::move(again));
            Translation rows_form = translator().insert(ins);
            if (rows_form.rows_of_parameters) into_rows_sql = rows_form.sql;
        }
    }

    exec_sql(db_, "SAVEPOINT tsql_statement");
    // Stops tracking, rolls back to the savepoint, zeroes @@ROWCOUNT and throws e.
    auto fail = [&](const TsqlError& e) {
        tracking_ = false;
        sqlite3_exec(db_, "ROLLBACK TO tsql_statement; RELEASE tsql_statement", nullptr, nullptr, nullptr);
        rowcount_ = 0;
        throw e;
    };
    // Every row of one clause runs the same text: each is compiled once (with
    // the triggers it fires) for the whole statement.
    std::map<std::string, Prepared> compiled;
    // Runs a text prepared once per statement with binds at 1, 2, and so on; bindings are cleared
    // first, so a placeholder not given reads NULL. A returned row is handed back, otherwise an
    // empty vector, and the statement is reset after each use; errors are mapped with about as
    // table and as as statement.
    auto step_raw = [&](const std::string& sql, const std::vector<Value>& binds, const std::optional<TableInfo>& about,
                        const Statement& as) {
        Prepared& p = compiled[sql];
        int rc = p.st ? SQLITE_OK : prepare(sql, p);
        if (rc == SQLITE_OK) {
            sqlite3_reset(p.st);
            sqlite3_clear_bindings(p.st);
            for (size_t i = 0; i < binds.size(); ++i) bind_value(p.st, static_cast<int>(i + 1), binds[i]);
            rc = sqlite3_step(p.st);
        }
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            int code = sqlite3_extended_errcode(db_);
            std::string msg = sqlite3_errmsg(db_);
            if (p.st) sqlite3_reset(p.st);
            throw map_sqlite_error(code, msg, as, about);
        }
        std::vector<Value> row;
        if (rc == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(p.st); ++c) row.push_back(column_value(p.st, c));
        sqlite3_reset(p.st);
        return row;
    };
    // The rows of each clause are applied by one statement reading them from
    // tsql_rows: SQLite then journals each page the statement changes once,
    // where a statement per row journals the pages its row (and the triggers
    // it fires) change again for every row. With OUTPUT the statement returns
    // the values it wrote (RETURNING: as the write left them, before any
    // trigger, as SQL Server's OUTPUT shows them). A view's rows are written
    // through its INSTEAD OF trigger, one by one.
    const bool set_wise = !t.view && (rows.empty() || static_cast<int>(rows[0].size()) <= kRowSourceColumns);
    // Runs a text prepared once per statement over a set of rows bound at placeholder 1 as
    // tsql_rows; an empty set does nothing, and returned rows are kept only when asked for.
    auto step_set = [&](const std::string& sql, const RowRefs& set, std::vector<std::vector<Value>>* returned) {
        if (set.empty()) return;
        Prepared& p = compiled[sql];
        int rc = p.st ? SQLITE_OK : prepare(sql, p);
        if (rc == SQLITE_OK) {
            sqlite3_reset(p.st);
            bind_rows(p.st, 1, &set);
            while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
                if (!returned) continue;
                const int n = sqlite3_data_count(p.st);
                std::vector<Value> row;
                row.reserve(static_cast<size_t>(n));
                for (int c = 0; c < n; ++c) row.push_back(column_value(p.st, c));
                returned->push_back(std::move(row));
            }
        }
        if (rc != SQLITE_DONE) {
            int code = sqlite3_extended_errcode(db_);
            std::string msg = sqlite3_errmsg(db_);
            if (p.st) sqlite3_reset(p.st);
            throw map_sqlite_error(code, msg, st, m.target);
        }
        sqlite3_reset(p.st);
        sqlite3_clear_bindings(p.st);
    };
    std::string column_list;
    // Every target column, quoted, in order.
    for (const auto& c : t.columns) column_list += (column_list.empty() ? "" : ", ") + quote_ident(c.name);
    // The values each updated or inserted row has after the statement's write, for OUTPUT:
    // those of the columns it reads as INSERTED (a big value is not carried for nothing).
    std::map<const std::vector<Value>*, std::vector<Value>> after_of;
    // inserted_used[c] tells whether OUTPUT reads column c as INSERTED; an unqualified or INSERTED
    // star reads them all.
    std::vector<bool> inserted_used(ncols, false);
    if (st.output)
        for (const auto& item : st.output->items) {
            if (item.star && (item.star_qualifier.empty() || iequals(item.star_qualifier, "INSERTED")))
                inserted_used.assign(ncols, true);
            if (!item.star && item.expr) mark_inserted(*item.expr, t, inserted_used);
        }
    std::string returning = "rowid";
    for (int c = 0; c < ncols; ++c)
        if (inserted_used[c]) returning += ", " + quote_ident(t.columns[c].name);
    // Spreads a RETURNING row (rowid first) back over all target columns, NULL where unused.
    // Example: with only b of (a, b, c) used, RETURNING gives rowid and b, and the after values
    // are (NULL, b, NULL).
    auto after_values = [&](const std::vector<Value>& returned) {
        std::vector<Value> after(ncols, Value::null());
        size_t at = 1;
        for (int c = 0; c < ncols; ++c)
            if (inserted_used[c]) after[c] = returned[at++];
        return after;
    };
    auto apply_set_wise = [&] {
        // Deletes go first, all in one statement, the rowids taken from column c0 of their rows.
        step_set("DELETE FROM " + t.sql_ref + " WHERE rowid IN (SELECT c0 FROM tsql_rows(?1))",
                 RowRefs(actions[0].begin(), actions[0].end()), nullptr);
        for (int kind = 1; kind < 3; ++kind) {
            // Without OUTPUT, the clauses in their order, each over its rows in
            // the order they matched. With OUTPUT, the rows strictly in the
            // order they matched (runs of one clause), as a row at a time
            // wrote them: the row versions they make are numbered alike.
            std::vector<std::pair<long long, RowRefs>> runs;
            // Example: updates matched under clauses 1, 1, 2, 1 run, with OUTPUT, as three
            // statements (clause 1 with two rows, clause 2, clause 1) and, without OUTPUT, as two
            // (clause 1 with three rows, then clause 2).
            if (st.output) {
                for (const auto* rowp : actions[kind]) {
                    if (runs.empty() || runs.back().first != (*rowp)[1].i) runs.emplace_back((*rowp)[1].i, RowRefs{});
                    runs.back().second.push_back(rowp);
                }
            } else {
                std::map<long long, RowRefs> by_clause;
                for (const auto* rowp : actions[kind]) by_clause[(*rowp)[1].i].push_back(rowp);
                runs.assign(by_clause.begin(), by_clause.end());
            }
            for (const auto& [clause, set] : runs) {
                // The clause's SET or INSERT columns, and where its values begin in a match-set
                // row.
                const auto& cols = m.clause_columns[clause - 1];
                const int at = m.value_offset[clause - 1];
                std::string sql;
                if (kind == 1) {
                    for (size_t i = 0; i < cols.size(); ++i)
                        sql += (i ? ", " : "") + quote_ident(cols[i]->name) + " = r." + row_source_column(at + static_cast<int>(i));
                    // Each tsql_rows row is joined to its target row by the rowid in c0, so every
                    // target row takes its own source row's values.
                    sql = "UPDATE " + t.sql_ref + " SET " + sql + " FROM tsql_rows(?1) AS r WHERE " + t.sql_ref + ".rowid = r.c0";
                    if (!st.output) {
                        step_set(sql, set, nullptr);
                        continue;
                    }
                    // Every target row is updated once: its rowid finds its source row.
                    std::vector<std::vector<Value>> returned;
                    // The rows come back with rowid first, which finds the source row each belongs
                    // to.
                    step_set(sql + " RETURNING " + returning, set, &returned);
                    std::unordered_map<long long, std::vector<Value>> by_rowid;
                    for (auto& r : returned) by_rowid.emplace(r[0].i, after_values(r));
                    for (const auto* rowp : set) {
                        auto it = by_rowid.find((*rowp)[0].i);
                        if (it == by_rowid.end()) throw TsqlError(50000, "HY000", "MERGE: an updated row was not returned");
                        after_of[rowp] = std::move(it->second);
                    }
                } else if (cols.empty()) {
                    // An INSERT with no columns cannot read tsql_rows: each row runs DEFAULT
                    // VALUES alone and, with OUTPUT, reads the new row back by its rowid.
                    for (const auto* rowp : set) {
                        step_raw("INSERT INTO " + t.sql_ref + " DEFAULT VALUES", {}, m.target, st);
                        if (st.output)
                            after_of[rowp] = step_raw("SELECT " + column_list + " FROM " + t.sql_ref + " WHERE rowid = ?",
                                                      {Value::integer(sqlite3_last_insert_rowid(db_))}, m.target, st);
                    }
                } else {
                    std::string names, values;
                    for (size_t i = 0; i < cols.size(); ++i) {
                        names += (i ? ", " : "") + quote_ident(cols[i]->name);
                        values += (i ? ", r." : "r.") + row_source_column(at + static_cast<int>(i));
                    }
                    // The clause's values are the match-set columns from value_offset on, read as
                    // tsql_rows' columns.
                    sql = "INSERT INTO " + t.sql_ref + " (" + names + ") SELECT " + values + " FROM tsql_rows(?1) AS r";
                    if (!st.output) {
                        step_set(sql, set, nullptr);
                        continue;
                    }
                    // The rows are inserted, and returned, in the order tsql_rows holds them.
                    std::vector<std::vector<Value>> returned;
                    step_set(sql + " RETURNING " + returning, set, &returned);
                    if (returned.size() != set.size())
                        throw TsqlError(50000, "HY000", "MERGE: the inserted rows were not all returned");
                    for (size_t i = 0; i < set.size(); ++i) after_of[set[i]] = after_values(returned[i]);
                }
            }
        }
        // Every action counts, a deleted row as much as an inserted one.
        affected = static_cast<long long>(actions[0].size() + actions[1].size() + actions[2].size());
        if (!st.output) return;
        for (int kind = 0; kind < 3; ++kind) {
            for (const auto* rowp : actions[kind]) {
                const auto& row = *rowp;
                // OUTPUT binds, in output_expr's order: after values (all NULL for a delete),
                // before values (all NULL for an insert), then the referenced values; after_of is
                // moved from, since each row is read once.
                std::vector<Value> binds = kind == 0 ? std::vector<Value>(ncols, Value::null()) : std::move(after_of[rowp]);
                for (int c = 0; c < ncols; ++c) binds.push_back(kind == 2 ? Value::null() : row[m.old_offset + c]);
                for (size_t r = 0; r < refs.size(); ++r) binds.push_back(row[m.refs_offset + r]);
                std::vector<Value> out_row;
                out_row.reserve(outputs.size());
                // Each output expression is evaluated as a SELECT of its own, once per row.
                for (const auto& e : outputs) out_row.push_back(evaluate(*e, binds));
                output_rows.push_back(std::move(out_row));
            }
        }
    };
    try {
        // CHECK constraints are off when the target or the OUTPUT INTO table is NOCHECK.
        CheckConstraintsOff checks_off(db_, nocheck_.count(t.sql_ref) || (into && nocheck_.count(into->sql_ref)));
        changes_.clear();
        tracking_ = true;
        if (set_wise) apply_set_wise();
        // The row-by-row path, for views and for rows too wide for tsql_rows, runs deletes, then
        // updates, then inserts, each row by a statement of its own.
        for (int kind = 0; kind < 3 && !set_wise; ++kind) {
            for (const auto* rowp : actions[kind]) {
                const auto& row = *rowp;
                int clause = static_cast<int>(row[1].i);
                const auto& cols = m.clause_columns[clause - 1];
                const int at = m.value_offset[clause - 1];
                std::vector<Value> after(ncols, Value::null()), before(ncols, Value::null());
                if (kind != 2)
                    for (int c = 0; c < ncols; ++c) before[c] = row[m.old_offset + c];
                if (kind == 0) {
                    step_raw("DELETE FROM " + t.sql_ref + where_row, {row[0]}, m.target, st);
                } else if (kind == 1) {
                    std::string sql = "UPDATE " + t.sql_ref + " SET ";
                    std::vector<Value> binds;
                    for (size_t i = 0; i < cols.size(); ++i) {
                        sql += (i ? ", " : "") + quote_ident(cols[i]->name) + " = ?";
                        binds.push_back(row[at + i]);
                    }
                    binds.push_back(row[0]);
                    step_raw(sql + where_row, binds, m.target, st);
                    if (st.output) {
                        // A view's row gets a new z_rv when its version changes:
                        // its new values are the old ones with the SET applied.
                        if (t.view) {
                            after = before;
                            for (size_t i = 0; i < cols.size(); ++i)
                                after[cols[i] - t.columns.data()] = row[at + i];
                        } else {
                            // For a table the after values are read back from the row just
                            // written.
                            after = step_raw("SELECT " + column_list + " FROM " + t.sql_ref + where_row, {row[0]}, m.target, st);
                        }
                    }
                } else {
                    std::string sql = "INSERT INTO " + t.sql_ref;
                    std::vector<Value> binds;
                    if (cols.empty()) {
                        sql += " DEFAULT VALUES";
                    } else {
                        std::string names, marks;
                        for (size_t i = 0; i < cols.size(); ++i) {
                            names += (i ? ", " : "") + quote_ident(cols[i]->name);
                            marks += i ? ", ?" : "?";
                            binds.push_back(row[at + i]);
                        }
                        sql += " (" + names + ") VALUES (" + marks + ")";
                    }
                    step_raw(sql, binds, m.target, st);
                    if (st.output)
                        after = step_raw("SELECT " + column_list + " FROM " + t.sql_ref + " WHERE rowid = ?",
                                         {Value::integer(sqlite3_last_insert_rowid(db_))}, m.target, st);
                }
                // affected counts each row acted on.
                ++affected;
                if (!st.output) continue;
                std::vector<Value> binds = after;
                binds.insert(binds.end(), before.begin(), before.end());
                for (size_t r = 0; r < refs.size(); ++r) binds.push_back(row[m.refs_offset + r]);
                std::vector<Value> out_row;
                for (const auto& e : outputs) out_row.push_back(evaluate(*e, binds));
                output_rows.push_back(std::move(out_row));
            }
        }
        if (into) {
            Statement as;
            as.kind = StmtKind::Insert;
            // More than one output row is inserted by one statement when the tsql_rows form
            // exists; otherwise each row runs into_sql alone.
            if (!into_rows_sql.empty() && output_rows.size() > 1) {
                const RowRefs set = [&] {
                    RowRefs refs_of_rows;
                    for (const auto& r : output_rows) refs_of_rows.push_back(&r);
                    return refs_of_rows;
                }();
                Prepared& p = compiled[into_rows_sql];
                int rc = p.st ? SQLITE_OK : prepare(into_rows_sql, p);
                if (rc == SQLITE_OK) {
                    bind_rows(p.st, 1, &set);
                    while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
                    }
                }
                if (rc != SQLITE_DONE) {
                    int code = sqlite3_extended_errcode(db_);
                    std::string msg = sqlite3_errmsg(db_);
                    if (p.st) sqlite3_reset(p.st);
                    throw map_sqlite_error(code, msg, as, into);
                }
                sqlite3_reset(p.st);
                sqlite3_clear_bindings(p.st);
            } else {
                for (const auto& r : output_rows) step_raw(into_sql, r, into, as);
            }
        }
        // Tracking stops first; the rows the OUTPUT INTO table got were tracked too, so
        // check_constraints covers them as well as the target's.
        tracking_ = false;
        check_constraints(st);
    } catch (const TsqlError& e) {
        // fail rolls back and throws; any other exception is handled alike but leaves @@ROWCOUNT
        // as it is.
        fail(e);
    } catch (...) {
        tracking_ = false;
        sqlite3_exec(db_, "ROLLBACK TO tsql_statement; RELEASE tsql_statement", nullptr, nullptr, nullptr);
        throw;
    }
    // As in run_dml, an insert with explicit identity values passes the table's largest identity
    // value to bump_identity.
    if (identity_insert && t.identity() && !actions[2].empty()) {
        Prepared mx;
        sqlite3_prepare_v2(db_, ("SELECT MAX(" + quote_ident(t.identity()->name) + ") FROM " + t.sql_ref).c_str(), -1, &mx.st,
                           nullptr);
        if (sqlite3_step(mx.st) == SQLITE_ROW && sqlite3_column_type(mx.st, 0) != SQLITE_NULL)
            catalog_->bump_identity(t.object_id, sqlite3_column_int64(mx.st, 0));
    }
    // A failed RELEASE rolls the whole transaction back and is reported as a deadlock victim.
    if (sqlite3_exec(db_, "RELEASE tsql_statement", nullptr, nullptr, nullptr) != SQLITE_OK) {
        rollback_all();
        throw deadlock_victim();
    }
    // A plain OUTPUT becomes a result set, each column typed by its first non-NULL value and int
    // when all are NULL.
    if (st.output && !st.output->into) {
        ResultSet rs;
        for (size_t i = 0; i < outputs.size(); ++i) {
            ResultColumn c;
            c.name = output_names[i];
            c.type = make_type("int");
            for (const auto& r : output_rows)
                if (!r[i].is_null()) {
                    c.type = r[i].kind == Value::Int ? make_type("bigint") : r[i].kind == Value::Real ? make_type("float")
                             : r[i].kind == Value::Text ? make_type("nvarchar", -1) : make_type("varbinary", -1);
                    break;
                }
            rs.columns.push_back(c);
        }
        rs.rows = std::move(output_rows);
        out.results.push_back(std::move(rs));
    }
    // @@ROWCOUNT and the outcome's count are the rows acted on.
    rowcount_ = affected;
    out.row_count = affected;
}

}  // namespace sqlserver_standin
