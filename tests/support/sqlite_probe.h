#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace velmora::testing {

// A raw connection to a database file, so tests see what is really stored (and can corrupt or lock it)
// without going through the code under test.
class SqliteProbe {
public:
    explicit SqliteProbe(const std::filesystem::path& path);
    ~SqliteProbe();
    SqliteProbe(const SqliteProbe&) = delete;
    SqliteProbe& operator=(const SqliteProbe&) = delete;

    void exec(const std::string& sql);
    long long integer(const std::string& sql);
    double real(const std::string& sql);
    // First column of every row, NULL as an empty string.
    std::vector<std::string> texts(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace velmora::testing
