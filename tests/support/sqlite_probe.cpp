/*
 * Runs SQL straight through the SQLite C API on one connection, opened by the constructor and
 * closed by the destructor. Queries read through a statement wrapper that prepares on construction
 * and finalizes on scope exit, so a throw halfway through reading still releases the statement.
 * Failing to open, prepare, step or execute ends in a std::runtime_error.
 */
#include "support/sqlite_probe.h"

#include <sqlite3.h>
#include <stdexcept>

namespace velmora::testing {

namespace {

struct Stmt {
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("probe: ") + sqlite3_errmsg(db) + ": " + sql);
    }
    ~Stmt() { sqlite3_finalize(stmt); }
    bool step() {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("probe: ") + sqlite3_errstr(rc));
    }
    sqlite3_stmt* stmt = nullptr;
};

}  // namespace

SqliteProbe::SqliteProbe(const std::filesystem::path& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually sets the handle even when opening fails. The message is copied before the
        // close frees it, and the destructor does not run after this throw.
        std::string message = db_ ? sqlite3_errmsg(db_) : "open failed";
        sqlite3_close_v2(db_);
        throw std::runtime_error("probe: " + message);
    }
    // A lock held by another connection is waited for up to 30 s before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db_, 30000);
}

SqliteProbe::~SqliteProbe() { sqlite3_close_v2(db_); }

void SqliteProbe::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "exec failed";
        sqlite3_free(error);
        throw std::runtime_error("probe: " + message + ": " + sql);
    }
}

long long SqliteProbe::integer(const std::string& sql) {
    Stmt st(db_, sql);
    if (!st.step()) throw std::runtime_error("probe: no row: " + sql);
    return sqlite3_column_int64(st.stmt, 0);
}

double SqliteProbe::real(const std::string& sql) {
    Stmt st(db_, sql);
    if (!st.step()) throw std::runtime_error("probe: no row: " + sql);
    return sqlite3_column_double(st.stmt, 0);
}

std::vector<std::string> SqliteProbe::texts(const std::string& sql) {
    Stmt st(db_, sql);
    std::vector<std::string> out;
    while (st.step()) {
        const auto* text = sqlite3_column_text(st.stmt, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    return out;
}

}  // namespace velmora::testing
