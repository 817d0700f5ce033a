/*
 * Keeps profiles, favorites, events, settings and upload records in one SQLite file. A typical
 * call takes the write lock if it writes, borrows a connection through a Lease, prepares a
 * Statement on it, binds the values and steps; leaving the scope undoes these in reverse order.
 * That order matters: a Statement must be declared after its Lease, so that it is finalized before
 * the connection can go to another thread. JSON values are stored as text and, outside
 * transactions, are converted before the lock is taken or after the lease ends. SQLite failures
 * surface as DatabaseError.
 */
#include "storage/bot_database.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sqlite3.h>
#include <string_view>

#include "logging/logger.h"
#include "storage/private_files.h"
#include "util/text.h"
#include "util/loop_guard.h"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 30000;

// Wall-clock seconds since the Unix epoch with a fraction. The clock can be set back, so these
// times alone do not prove the order of two rows.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The connection's own message is more specific than the generic text for the code, but it
// describes the latest failure on that connection, so this has to run before any other call on it.
[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
    throw DatabaseError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Compact, non-ASCII kept; invalid UTF-8 in a value (a media title, say) is replaced rather than failing.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Empty or damaged text is logged and becomes an absent value, so one bad row does not make a
// whole read fail. Each caller decides what stands in for it: nothing, a fallback or an empty
// object.
std::optional<Json> parse_stored(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Falha ao ler JSON persistido no banco local");
        return std::nullopt;
    }
}

// One prepared statement; every value from outside reaches SQLite only through a bind.
class Statement {
public:
    // The length is passed along, so the text needs no terminating zero. Only the first statement
    // of `sql` is compiled; scripts with several go through exec(). When preparing fails there is
    // no statement to finalize, so it does no harm that the destructor will not run.
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) throw_sqlite(db, rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& text(int index, std::string_view value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
        // to_json_text() result in update_config() may be bound. Indexes start at 1 and match ?1,
        // ?2 and so on in the SQL.
        return check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    }
    Statement& optional_text(int index, const std::optional<std::string>& value) {
        return value ? text(index, *value) : check(sqlite3_bind_null(stmt_, index));
    }
    Statement& integer(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
    Statement& real(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }

    // True while a row is available.
    bool step() {
        // Any result other than a row or the end, including a busy time-out or a broken
        // constraint, becomes an exception, so false always means that the statement finished.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw_sqlite(db_, rc);
    }
    // Runs a statement that returns no rows; the number of rows it changed.
    int run() {
        while (step()) {
        }
        // Counts only rows the statement changed directly: 0 when a WHERE matched nothing or DO
        // NOTHING skipped the insert. Rows removed by a foreign key cascade are not included. The
        // bool results of the writers rest on this count.
        return sqlite3_changes(db_);
    }

    std::string column_text(int column) const {
        // The text is fetched before its size because sqlite3_column_bytes reports the size of the
        // current form, which the first call may convert to UTF-8. The bytes are copied, since
        // SQLite's pointer dies with the next step or the finalize. SQL NULL comes back as an
        // empty string.
        const auto* bytes = sqlite3_column_text(stmt_, column);
        if (!bytes) return {};
        return std::string(reinterpret_cast<const char*>(bytes),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    std::int64_t column_integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double column_real(int column) const { return sqlite3_column_double(stmt_, column); }

private:
    Statement& check(int rc) {
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
        return *this;
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DatabaseError(rc, text);
    }
}

// Runs each time a database object is built, so every statement needs IF NOT EXISTS; a column
// added to a CREATE TABLE here does not reach a file that already has the table. Favorites and
// channel uploads cascade with their profile, while ui_events has no foreign key, so its rows
// outlive the profile and may have no profile at all.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    config_json TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS favorites (
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    scope_key TEXT NOT NULL,
    item_key TEXT NOT NULL,
    item_json TEXT NOT NULL,
    position INTEGER NOT NULL,
    created_at REAL NOT NULL,
    PRIMARY KEY (profile_id, scope_key, item_key)
);
CREATE INDEX IF NOT EXISTS idx_favorites_order ON favorites(profile_id, scope_key, position);
CREATE TABLE IF NOT EXISTS ui_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id TEXT,
    kind TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ui_events_profile ON ui_events(profile_id, kind, id);
CREATE INDEX IF NOT EXISTS idx_ui_events_retention ON ui_events(profile_id, id);
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS channel_uploads (
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    server_host TEXT NOT NULL,
    server_port INTEGER NOT NULL,
    channel_id INTEGER NOT NULL,
    file_id INTEGER NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    uploaded_at REAL NOT NULL,
    PRIMARY KEY (profile_id, server_host, server_port, channel_id, file_id)
);
)sql";

}  // namespace

// Lends connections: one caller at a time per connection. Idle ones are kept up to a small bound and
// the rest closed when handed back, so the number of open files follows the calls in flight, not the
// number of threads that ever called.
class BotDatabase::Pool {
public:
    // Opens nothing yet: the file is first touched by open(), which lets the BotDatabase
    // constructor prepare folder and file after building the pool.
    Pool(fs::path path, std::size_t max_idle) : path_(std::move(path)), max_idle_(max_idle) {}
    ~Pool() { close_idle(); }

    // Takes the connection handed back last, or opens a new one when none is idle. There is no
    // upper limit on connections in use; `max_idle_` bounds only those kept afterwards.
    sqlite3* acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                sqlite3* db = idle_.back();
                idle_.pop_back();
                return db;
            }
        }
        // Opened outside the mutex, so a slow open, which may wait for a file lock, does not hold
        // up callers that could take or return an idle connection.
        return open();
    }

    // The connection must come back without an open transaction or live statement, because the
    // next borrower uses it as it is. With the default bound of 4, a fifth one returned while four
    // are idle is closed.
    void release(sqlite3* db) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < max_idle_) {
                idle_.push_back(db);
                return;
            }
        }
        sqlite3_close_v2(db);
    }

    void close_idle() {
        std::vector<sqlite3*> idle;
        {
            std::lock_guard lock(mutex_);
            // Swapping the list out keeps the mutex short and leaves the pool usable. Connections
            // on loan are not touched and may become idle again when they return.
            idle.swap(idle_);
        }
        for (sqlite3* db : idle) sqlite3_close_v2(db);
    }

    // A new connection with the program's settings.
    sqlite3* open() {
        sqlite3* db = nullptr;
        // NOMUTEX drops SQLite's per-connection locking, which is possible because the pool lends
        // a connection to one caller at a time. Sharing one handle between threads would break
        // that condition.
        int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // A failed open can still yield a handle: its message is read first, then it is
            // closed. Closing a null handle does nothing.
            std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close_v2(db);
            throw DatabaseError(rc, message);
        }
        try {
            sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
            exec(db, "PRAGMA busy_timeout=30000");
            std::string mode;
            try {
                // SQLite answers with the mode now in force, which need not be the one asked for,
                // so the answer is compared and not just the result code. An error here leaves
                // `mode` empty: the database still works without WAL, and the case is only logged.
                Statement journal(db, "PRAGMA journal_mode=WAL");
                if (journal.step()) mode = util::to_lower_ascii(journal.column_text(0));
            } catch (const DatabaseError&) {
                mode.clear();
            }
            if (mode != "wal" && !wal_warned_.exchange(true))
                vlog::warning("SQLite WAL indisponível para %s; usando journal padrão", path_.string());
            // In WAL mode this syncs less often than FULL: a power cut may lose the latest commits
            // but does not damage the database.
            exec(db, "PRAGMA synchronous=NORMAL");
            // This setting belongs to the connection and not to the file, so each new connection
            // needs it. Without it, deleting a profile would leave its favorites and upload
            // records behind.
            exec(db, "PRAGMA foreign_keys=ON");
        } catch (...) {
            sqlite3_close_v2(db);
            throw;
        }
        return db;
    }

private:
    const fs::path path_;
    const std::size_t max_idle_;
    std::mutex mutex_;  // guards idle_
    std::vector<sqlite3*> idle_;
    std::atomic<bool> wal_warned_{false};  // the warning is logged once per database object
};

// Ties a borrowed connection to a scope, so it returns to the pool on early returns and exceptions
// too. If acquiring throws, no Lease exists and nothing is handed back.
class BotDatabase::Lease {
public:
    explicit Lease(Pool& pool) : pool_(pool), db_(acquire(pool)) {}
    ~Lease() { pool_.release(db_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* get() const { return db_; }

private:
    // Every statement runs on a lease: the one place that sees a session loop reach the disk.
    static sqlite3* acquire(Pool& pool) {
        // Checked before the pool is touched, so a refused call neither opens a connection nor
        // takes one out of the idle list.
        util::check_not_on_session_loop("BotDatabase (SQLite)");
        return pool.acquire();
    }

    Pool& pool_;
    sqlite3* db_;
};

// The pool is built from the member `path_` because the parameter has already been moved from;
// this relies on `path_` being declared before `pool_` in the class. The folder and the file have
// to exist with their narrow modes before create_schema() makes SQLite open them.
BotDatabase::BotDatabase(fs::path path, DatabaseOptions options)
    : path_(std::move(path)), options_(options),
      pool_(std::make_unique<Pool>(path_, options.max_idle_connections)) {
    if (path_.has_parent_path()) create_private_directories(path_.parent_path());
    // SQLite gives its -wal and -shm companions the mode of the main file: creating that one 0600
    // keeps the stored passwords and secrets owner-only.
    create_private_file(path_);
    create_schema();
}

// Defined here because Pool is complete only in this file, which the unique_ptr needs to delete
// it. Pool's destructor closes the idle connections, so no call may still be running.
BotDatabase::~BotDatabase() = default;

void BotDatabase::create_schema() {
    std::lock_guard lock(write_mutex_);
    // Goes around Lease, so the session loop check does not apply here, and the connection is
    // closed on both paths without entering the pool.
    sqlite3* db = pool_->open();  // a short-lived connection of its own
    try {
        exec(db, SCHEMA);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    sqlite3_close_v2(db);
}

void BotDatabase::close() { pool_->close_idle(); }

// ---- profiles -------------------------------------------------------------------------------------

std::vector<ProfileRow> BotDatabase::list_profiles() const {
    Lease lease(*pool_);
    Statement st(lease.get(), "SELECT id, name, enabled FROM profiles ORDER BY name COLLATE NOCASE, id");
    std::vector<ProfileRow> rows;
    while (st.step()) rows.push_back({st.column_text(0), st.column_text(1), st.column_integer(2) != 0});
    return rows;
}

std::optional<ProfileRow> BotDatabase::get_profile(const std::string& id) const {
    Lease lease(*pool_);
    Statement st(lease.get(), "SELECT id, name, enabled FROM profiles WHERE id = ?1");
    st.text(1, id);
    if (!st.step()) return std::nullopt;
    return ProfileRow{st.column_text(0), st.column_text(1), st.column_integer(2) != 0};
}

// `sql` must take one text parameter and return the JSON in its first column. The text is copied
// out and the connection handed back before parsing, so a large document does not keep it busy. A
// missing row and unreadable text both give an absent result; only the latter is logged.
std::optional<Json> BotDatabase::stored_json(const char* sql, const std::string& key) const {
    std::string text;
    {
        Lease lease(*pool_);
        Statement st(lease.get(), sql);
        st.text(1, key);
        if (!st.step()) return std::nullopt;
        text = st.column_text(0);
    }
    return parse_stored(text);
}

std::optional<Json> BotDatabase::get_config(const std::string& id) const {
    return stored_json("SELECT config_json FROM profiles WHERE id = ?1", id);
}

void BotDatabase::upsert_profile(const std::string& id, const std::string& name, const Json& document,
                                 bool enabled) {
    // Converted before the lock is taken, so a large document does not delay other writers.
    const std::string json = to_json_text(document);
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    // ON CONFLICT ... DO UPDATE changes the row in place: INSERT OR REPLACE would delete it first and,
    // with foreign keys on, take the profile's favorites with it.
    Statement st(lease.get(),
                 "INSERT INTO profiles (id, name, enabled, config_json, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
                 "ON CONFLICT(id) DO UPDATE SET name = excluded.name, enabled = excluded.enabled, "
                 "config_json = excluded.config_json, updated_at = excluded.updated_at");
    // ?5 fills both time columns, so a new profile starts with equal times. On a conflict the
    // update list leaves out created_at, and the old value stays.
    st.text(1, id).text(2, name).integer(3, enabled ? 1 : 0).text(4, json).real(5, now_seconds());
    st.run();
}

bool BotDatabase::insert_profile(const std::string& id, const std::string& name, const Json& document,
                                 bool enabled) {
    const std::string json = to_json_text(document);
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "INSERT INTO profiles (id, name, enabled, config_json, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(id) DO NOTHING");
    st.text(1, id).text(2, name).integer(3, enabled ? 1 : 0).text(4, json).real(5, now_seconds());
    // A taken id makes the insert a no-op with 0 changed rows, hence false. Test and insert are
    // one statement, so two callers using the same id cannot both get true.
    return st.run() > 0;
}

bool BotDatabase::update_profile(const std::string& id, const std::string& name, const Json& document,
                                 bool enabled) {
    const std::string json = to_json_text(document);
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "UPDATE profiles SET name = ?2, enabled = ?3, config_json = ?4, updated_at = ?5 WHERE id = ?1");
    st.text(1, id).text(2, name).integer(3, enabled ? 1 : 0).text(4, json).real(5, now_seconds());
    // A matched row counts as changed even when the new values equal the old ones, so false means
    // that the id does not exist.
    return st.run() > 0;
}

// `edit` runs with the write lock and the transaction held, so it should be short. It must not
// write through this object: the re-entrant lock would let it in, but the nested call would borrow
// another connection and wait out the 30 s for the file lock held here.
bool BotDatabase::update_config(const std::string& id, const ConfigEdit& edit) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    sqlite3* db = lease.get();
    // IMMEDIATE takes the write lock at once (waiting out the busy time-out), so the read below already
    // sees what every other writer committed and nobody commits in between.
    exec(db, "BEGIN IMMEDIATE");
    // The BEGIN stays outside the try: if it fails, there is no transaction to roll back.
    try {
        std::optional<ProfileRow> found;
        std::string text;
        {
            // The inner block finalizes the SELECT before the transaction ends and before `edit`
            // runs.
            Statement st(db, "SELECT name, enabled, config_json FROM profiles WHERE id = ?1");
            st.text(1, id);
            if (st.step()) {
                found = ProfileRow{id, st.column_text(0), st.column_integer(1) != 0};
                text = st.column_text(2);
            }
        }
        if (!found) {
            // Ends the transaction before the lease hands the connection back, as the next
            // borrower could not begin its own otherwise.
            exec(db, "ROLLBACK");
            return false;
        }
        ProfileRow row = *found;
        Json document = parse_stored(text).value_or(Json::object());
        // Text can be valid JSON and still not an object, such as `[1]` or `null`. It is replaced
        // as well, so `edit` can set keys without checking the type.
        if (!document.is_object()) document = Json::object();
        edit(document, row);
        // Undoes any change `edit` made to the id; the UPDATE below uses the `id` argument in its
        // WHERE and never writes that column.
        row.id = id;
        {
            Statement st(db, "UPDATE profiles SET name = ?2, enabled = ?3, config_json = ?4, updated_at = ?5 "
                             "WHERE id = ?1");
            st.text(1, id).text(2, row.name).integer(3, row.enabled ? 1 : 0).text(4, to_json_text(document))
                .real(5, now_seconds());
            st.run();
        }
        exec(db, "COMMIT");
        return true;
    } catch (...) {
        // The connection goes back to the pool: it must not stay inside the transaction.
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // SQLite ends the transaction by itself on some errors, which is why autocommit is tested
        // first. The ROLLBACK avoids the throwing exec(), so a second failure cannot replace the
        // error passed on here.
        throw;
    }
}

// Changes the name column only and leaves the stored document alone. An unknown id is silently
// ignored, as in update_profile_enabled().
void BotDatabase::update_profile_name(const std::string& id, const std::string& name) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(), "UPDATE profiles SET name = ?2, updated_at = ?3 WHERE id = ?1");
    st.text(1, id).text(2, name).real(3, now_seconds());
    st.run();
}

void BotDatabase::update_profile_enabled(const std::string& id, bool enabled) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(), "UPDATE profiles SET enabled = ?2, updated_at = ?3 WHERE id = ?1");
    st.text(1, id).integer(2, enabled ? 1 : 0).real(3, now_seconds());
    st.run();
}

void BotDatabase::delete_profile(const std::string& id) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    // The foreign keys remove the profile's favorites and upload records in the same statement.
    // Its events stay, and an unknown id changes nothing.
    Statement st(lease.get(), "DELETE FROM profiles WHERE id = ?1");
    st.text(1, id);
    st.run();
}

// ---- favorites ------------------------------------------------------------------------------------

std::vector<Json> BotDatabase::favorite_rows(const std::string& profile_id, const std::string& scope_key) const {
    // Rows are collected as text first and parsed after the lease ends, so the connection is free
    // during the parsing.
    std::vector<std::string> texts;
    {
        Lease lease(*pool_);
        Statement st(lease.get(),
                     "SELECT item_json FROM favorites WHERE profile_id = ?1 AND scope_key = ?2 "
                     "ORDER BY position, created_at, rowid");
        st.text(1, profile_id).text(2, scope_key);
        while (st.step()) texts.push_back(st.column_text(0));
    }
    std::vector<Json> items;
    items.reserve(texts.size());
    // An unreadable item keeps its place as an empty object. Dropping it would shift the later
    // entries, and favorite_remove_index() would then delete a different item from the one the
    // caller saw at that index.
    for (const auto& text : texts) items.push_back(parse_stored(text).value_or(Json::object()));
    return items;
}

bool BotDatabase::favorite_contains(const std::string& profile_id, const std::string& scope_key,
                                    const std::string& item_key) const {
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "SELECT 1 FROM favorites WHERE profile_id = ?1 AND scope_key = ?2 AND item_key = ?3");
    st.text(1, profile_id).text(2, scope_key).text(3, item_key);
    return st.step();
}

bool BotDatabase::favorite_add(const std::string& profile_id, const std::string& scope_key,
                               const std::string& item_key, const Json& item) {
    // An unknown profile breaks the foreign key and throws; DO NOTHING covers only a repeated item
    // key, which keeps its old content and position.
    const std::string json = to_json_text(item);
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    // Test, next position and insert in one statement: atomic even against other database objects and
    // processes on the same file, not only against this object's writers.
    Statement st(lease.get(),
                 "INSERT INTO favorites (profile_id, scope_key, item_key, item_json, position, created_at) "
                 "SELECT ?1, ?2, ?3, ?4, COALESCE(MAX(position), -1) + 1, ?5 FROM favorites "
                 "WHERE profile_id = ?1 AND scope_key = ?2 "
                 "ON CONFLICT(profile_id, scope_key, item_key) DO NOTHING");
    // The next position is the highest one plus 1: an empty list gives -1 + 1 = 0, and positions
    // 0, 1, 4 give 5. Gaps left by removals are not filled, so a new item lands at the end.
    st.text(1, profile_id).text(2, scope_key).text(3, item_key).text(4, json).real(5, now_seconds());
    return st.run() > 0;
}

bool BotDatabase::favorite_remove_item(const std::string& profile_id, const std::string& scope_key,
                                       const std::string& item_key) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(), "DELETE FROM favorites WHERE profile_id = ?1 AND scope_key = ?2 AND item_key = ?3");
    st.text(1, profile_id).text(2, scope_key).text(3, item_key);
    return st.run() > 0;
}

void BotDatabase::favorite_remove_index(const std::string& profile_id, const std::string& scope_key,
                                        std::int64_t index) {
    // Held across the read and the delete, so no other writer of this object can shift the list
    // between finding the key and removing it.
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    std::vector<std::string> keys;
    {
        // The sort order must stay the same as in favorite_rows(), because the index refers to
        // that list.
        Statement st(lease.get(),
                     "SELECT item_key FROM favorites WHERE profile_id = ?1 AND scope_key = ?2 "
                     "ORDER BY position, created_at, rowid");
        st.text(1, profile_id).text(2, scope_key);
        while (st.step()) keys.push_back(st.column_text(0));
    }
    // The sign is tested before the cast, which would turn -1 into a huge number. With three keys,
    // index 2 removes the last one and index 3 throws.
    if (index < 0 || static_cast<std::uint64_t>(index) >= keys.size())
        throw std::out_of_range("Índice de favorito inválido: " + std::to_string(index));
    Statement st(lease.get(), "DELETE FROM favorites WHERE profile_id = ?1 AND scope_key = ?2 AND item_key = ?3");
    st.text(1, profile_id).text(2, scope_key).text(3, keys[static_cast<size_t>(index)]);
    st.run();
}

// ---- events ---------------------------------------------------------------------------------------

void BotDatabase::add_event(const std::optional<std::string>& profile_id, const std::string& kind,
                            const std::string& message) {
    // One lock covers the insert, the counter and the pruning. prune_events() takes it again on
    // the same thread, which is why the mutex is recursive.
    std::lock_guard lock(write_mutex_);
    {
        // The block returns the connection before prune_events() borrows one, so the pair can work
        // with a single connection.
        Lease lease(*pool_);
        Statement st(lease.get(), "INSERT INTO ui_events (profile_id, kind, message, created_at) VALUES (?1, ?2, ?3, ?4)");
        st.optional_text(1, profile_id).text(2, kind).text(3, message).real(4, now_seconds());
        st.run();
    }
    if (options_.event_retention == 0) return;
    // Events without a profile share the counter under the empty optional. A missing entry starts
    // at 0, and the counts live in memory only, so a new database object counts afresh.
    std::size_t& count = inserts_since_prune_[profile_id];
    // With the default 500, inserts 1 to 499 return here and the 500th prunes. An interval of 0 is
    // treated as 1 and prunes after each insert.
    if (++count < std::max<std::size_t>(options_.prune_interval, 1)) return;
    // Reset before pruning: if that throws, the event is already stored and the next attempt comes
    // after another full interval.
    count = 0;
    prune_events(profile_id);
}

// The subquery skips the newest `event_retention` ids and returns the next one, the newest row to
// drop. Keeping 3 of ids 1 to 5 skips 5, 4 and 3, finds 2 and deletes 1 and 2. With 3 rows or
// fewer it yields NULL, and comparing with NULL deletes nothing. IS, unlike =, also matches the
// NULL profile.
void BotDatabase::prune_events(const std::optional<std::string>& profile_id) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "DELETE FROM ui_events WHERE profile_id IS ?1 AND id <= "
                 "(SELECT id FROM ui_events WHERE profile_id IS ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    st.optional_text(1, profile_id).integer(2, static_cast<std::int64_t>(options_.event_retention));
    st.run();
}

// ---- settings -------------------------------------------------------------------------------------

std::optional<Json> BotDatabase::setting_get(const std::string& key) const {
    return stored_json("SELECT value_json FROM app_settings WHERE key = ?1", key);
}

// A stored JSON null counts as a value and is returned; the fallback serves only for a missing key
// or unreadable text.
Json BotDatabase::setting_get(const std::string& key, Json fallback) const {
    auto value = setting_get(key);
    return value ? std::move(*value) : std::move(fallback);
}

void BotDatabase::setting_set(const std::string& key, const Json& value) {
    const std::string json = to_json_text(value);
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at");
    st.text(1, key).text(2, json).real(3, now_seconds());
    st.run();
}

void BotDatabase::setting_delete(const std::string& key) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    // Deleting a missing key changes nothing and is no error.
    Statement st(lease.get(), "DELETE FROM app_settings WHERE key = ?1");
    st.text(1, key);
    st.run();
}

// ---- channel uploads ------------------------------------------------------------------------------

void BotDatabase::channel_upload_add(const ChannelUploadRow& row) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "INSERT INTO channel_uploads (profile_id, server_host, server_port, channel_id, file_id, file_name, "
                 "file_size, uploaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                 "ON CONFLICT(profile_id, server_host, server_port, channel_id, file_id) DO UPDATE SET "
                 "file_name = excluded.file_name, file_size = excluded.file_size, uploaded_at = excluded.uploaded_at");
    // `uploaded_at` comes from the caller and not from now_seconds(), so the caller's row stays
    // equal to the stored one and can later be passed to channel_upload_remove(). The host is
    // stored as given, and lookups compare it exactly.
    st.text(1, row.profile_id).text(2, row.server_host).integer(3, row.server_port).integer(4, row.channel_id)
        .integer(5, row.file_id).text(6, row.file_name).integer(7, row.file_size).real(8, row.uploaded_at);
    st.run();
}

std::vector<ChannelUploadRow> BotDatabase::channel_uploads(const std::string& profile_id,
                                                           const std::string& server_host, int server_port,
                                                           int channel_id) const {
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "SELECT file_id, file_name, file_size, uploaded_at FROM channel_uploads "
                 "WHERE profile_id = ?1 AND server_host = ?2 AND server_port = ?3 AND channel_id = ?4 "
                 "ORDER BY uploaded_at, file_id");
    st.text(1, profile_id).text(2, server_host).integer(3, server_port).integer(4, channel_id);
    std::vector<ChannelUploadRow> rows;
    while (st.step()) {
        // The profile, server and channel are filled from the arguments, since the WHERE clause
        // already fixed them. Column numbers follow the SELECT list and must change together with
        // it.
        rows.push_back({profile_id, server_host, server_port, channel_id, static_cast<int>(st.column_integer(0)),
                        st.column_text(1), st.column_integer(2), st.column_real(3)});
    }
    return rows;
}

// Compares every column, not only the key. If file id 7 was read and then recorded again with a
// new upload time, the old row no longer matches: the result is false and the newer record stays.
bool BotDatabase::channel_upload_remove(const ChannelUploadRow& row) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*pool_);
    Statement st(lease.get(),
                 "DELETE FROM channel_uploads WHERE profile_id = ?1 AND server_host = ?2 AND server_port = ?3 "
                 "AND channel_id = ?4 AND file_id = ?5 AND file_name = ?6 AND file_size = ?7 AND uploaded_at = ?8");
    st.text(1, row.profile_id).text(2, row.server_host).integer(3, row.server_port).integer(4, row.channel_id)
        .integer(5, row.file_id).text(6, row.file_name).integer(7, row.file_size).real(8, row.uploaded_at);
    return st.run() > 0;
}

}  // namespace velmora::storage
