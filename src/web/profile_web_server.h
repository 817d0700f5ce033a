#pragma once

// The web manager's HTTP server: one page and a JSON API over the profile store and supervisor, behind a
// login of its own. Requests run on a bounded pool of worker threads; the accepting loop runs on the
// thread "VelmoraBotWebUI" between `start` and `close`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/bot_config.h"
#include "util/clock.h"
#include "web/web_session.h"

namespace velmora::profiles {
class ProfileStore;
class ProfileSupervisor;
}  // namespace velmora::profiles

namespace velmora::web {

class LocalChat;

// The shared cookies as the page manages them. The server answers that cookies are unavailable when it
// has none.
class CookiesGateway {
public:
    virtual ~CookiesGateway() = default;
    virtual bool has() = 0;
    virtual std::string info() = 0;
    // Stores the text of a cookies file and answers the new information text.
    virtual std::string save(const std::string& content) = 0;
    virtual void remove() = 0;
};

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

struct WebServerOptions {
    std::filesystem::path assets_dir;  // the page's files (resource folder/web)
    std::string runtime_system = "linux";
    util::ClockPtr clock = util::steady_clock();
    SessionPolicy session = {};
    ThrottlePolicy throttle = {};
    std::size_t workers = 8;        // request threads
    std::size_t queue_limit = 64;   // accepted connections waiting for a worker; accepting pauses beyond
    std::size_t max_body_bytes = 2 * 1024 * 1024;
    int hash_iterations = 0;        // 0: the default of hash_password
    std::optional<TlsFiles> tls;    // HTTPS when set
    std::shared_ptr<CookiesGateway> cookies;  // null: cookies unavailable
    std::shared_ptr<LocalChat> chat;          // local try-it mode only
    std::function<void()> shutdown;           // the application's end (update installs)
};

class ProfileWebServer {
public:
    // Binds at once to the record's `host` (loopback when absent) and `port` (0: any free port); throws
    // std::runtime_error with the system's text when the address cannot be bound or the page's files are
    // missing.
    ProfileWebServer(std::shared_ptr<profiles::ProfileStore> store,
                     std::shared_ptr<profiles::ProfileSupervisor> supervisor, config::Json record,
                     WebServerOptions options);
    ~ProfileWebServer();
    ProfileWebServer(const ProfileWebServer&) = delete;
    ProfileWebServer& operator=(const ProfileWebServer&) = delete;

    const std::string& host() const;
    int port() const;  // the bound port
    void start();
    // Stops accepting, waits for requests in progress, and ends the thread. Idempotent.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::web
