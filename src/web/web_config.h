#pragma once

// The web manager's stored settings (port, bind address, login) and session secret, kept in the database's
// settings table, plus what the start reads from the environment and the port suggestion of the set-up.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/bot_config.h"

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::web {

using config::Json;

inline constexpr int DEFAULT_WEB_PORT = 10000;
inline constexpr const char* ALL_INTERFACES = "0.0.0.0";
inline constexpr const char* LOOPBACK = "127.0.0.1";

// A start or a set-up that cannot go on; the text is meant for the operator.
class WebSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system's defaults of the record (Linux: enabled, all interfaces; elsewhere: off, loopback).
Json default_web_config(const std::string& system);
// The saved record (`web_config`, else the older `linux_web_config`); an empty map unless it is a map with
// a non-empty `port`.
Json load_web_config(const storage::BotDatabase& database);
void save_web_config(storage::BotDatabase& database, const Json& record);
// Defaults overlaid with the saved record.
Json effective_web_config(const storage::BotDatabase& database, const std::string& system);
// The record's port as an integer (DEFAULT_WEB_PORT when absent or empty); throws WebSetupError when it is
// not a whole number.
int record_port(const Json& record);
// True when the record has a password hash or an older clear password.
bool record_has_password(const Json& record);

// The secret that signs session cookies: `web_secret` (else `linux_web_secret`), made from 32 random
// bytes as 64 hexadecimal digits and stored when neither exists.
std::string load_or_create_session_secret(storage::BotDatabase& database);

// The environment as the start sees it. The password is read once and removed from the process's
// environment at once, so no child process ever inherits it.
struct WebEnvironment {
    std::optional<std::string> port;
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> password;

    static WebEnvironment take_from_process();
};

// The live copy of the record that the server reads at each login and the program-settings route replaces.
class LiveWebConfig {
public:
    explicit LiveWebConfig(Json record) : record_(std::move(record)) {}
    Json get() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    void replace(Json record) {
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
    }

private:
    mutable std::mutex mutex_;
    Json record_;
};

// A port is free when an IPv4 TCP socket with address reuse binds to it on all interfaces.
bool port_is_free(int port);
// The preferred port, 10000..10005, then 10006..10150 (repeats skipped, 1..65535 only); the first free one,
// else a port the system assigns. `is_free` is replaceable for tests.
int suggest_port(int preferred = DEFAULT_WEB_PORT, const std::function<bool(int)>& is_free = port_is_free);

}  // namespace velmora::web
