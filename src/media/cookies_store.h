#pragma once
// YouTube cookies pasted by an administrator, kept in the database for every profile. The extractor gets
// a private temporary copy of the file for each extraction; the player gets a Cookie header. Cookie
// values never reach a log or a command line.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "media/cache_file.h"

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::media {

inline constexpr int EXPIRY_WARNING_DAYS = 14;

struct CookiesInfo {
    bool ok = false;
    int count = 0;
    std::vector<std::string> domains;
    std::string user;
    std::optional<double> min_expiry;
    std::optional<double> max_expiry;
    bool has_session_cookies = false;
    std::string error;
};

struct CookiesExpiry {
    std::string status;  // "no_cookies", "error", "ok", "expired", "expiring_soon"
    std::optional<int> days_left;
    std::string message;
};

// A cookie file that exists, owner-only, for as long as this object lives.
class TemporaryCookieFile {
public:
    explicit TemporaryCookieFile(const std::string& content);
    ~TemporaryCookieFile();
    TemporaryCookieFile(const TemporaryCookieFile&) = delete;
    TemporaryCookieFile& operator=(const TemporaryCookieFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Holds no state besides the database: every call reads the settings entry afresh.
class GlobalCookiesStore {
public:
    static constexpr const char* SETTINGS_KEY = "global_youtube_cookies";

    GlobalCookiesStore(std::shared_ptr<storage::BotDatabase> database, std::filesystem::path data_root = {},
                       WallClock now = system_wall_clock());

    bool has_cookies() const;
    std::string get_content() const;
    // MediaError "Informe o conteúdo do arquivo de cookies." for a blank text, "O banco local do
    // Velmora-bot não está disponível." without a database.
    void save_content(const std::string& text);
    void clear();
    // Absent when nothing is stored.
    std::unique_ptr<TemporaryCookieFile> temporary_cookie_file() const;
    CookiesInfo parse_info() const;
    std::string cookie_header(bool include_google = true) const;
    CookiesExpiry check_expiry();
    std::string info_text();

private:
    std::shared_ptr<storage::BotDatabase> database_;
    std::filesystem::path data_root_;
    WallClock now_;
};

}  // namespace velmora::media
