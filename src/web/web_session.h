#pragma once

// The web manager's login session: a cookie signed with HMAC-SHA256 under the stored secret. It carries its
// issue and last-use times (idle and absolute limits), a random nonce from which the anti-forgery token
// is derived, and a fingerprint of the login it was made under, so a change of user name or password
// revokes every session made before. Times are seconds since the epoch, read through the injectable clock,
// so sessions survive restarts and tests move time.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/bot_config.h"
#include "util/clock.h"

namespace velmora::web {

struct SessionPolicy {
    std::chrono::seconds idle{std::chrono::hours(2)};
    std::chrono::seconds absolute{std::chrono::hours(24)};
    // A session in use gets a fresh cookie (new last-use time) at most this often.
    std::chrono::seconds refresh_after{60};
};

struct WebSession {
    bool authenticated = false;
    std::string nonce;
    std::int64_t issued_at = 0;
    std::int64_t seen_at = 0;
    std::string login;  // fingerprint of the login, authenticated sessions only
};

class SessionKeeper {
public:
    static constexpr const char* COOKIE_NAME = "velmora_session";

    SessionKeeper(std::string secret, SessionPolicy policy, util::ClockPtr clock);

    std::int64_t now() const;
    WebSession fresh(bool authenticated, const config::Json& record) const;
    // The session in a cookie value when its signature holds and it has not expired; an authenticated
    // session also needs the fingerprint of `record` (the live login).
    std::optional<WebSession> read(const std::string& cookie_value, const config::Json& record) const;
    std::string encode(const WebSession& session) const;
    bool needs_refresh(const WebSession& session) const;
    // The Set-Cookie value: HttpOnly, SameSite=Strict, Path=/, Secure over HTTPS.
    std::string set_cookie(const WebSession& session, bool secure) const;
    std::string clear_cookie(bool secure) const;
    std::string csrf_token(const WebSession& session) const;
    std::string login_fingerprint(const config::Json& record) const;

private:
    std::string sign(const std::string& data) const;

    std::string secret_;
    SessionPolicy policy_;
    util::ClockPtr clock_;
    // Epoch seconds at construction and the clock's time then: `now` adds what the clock moved since.
    std::int64_t epoch_at_start_;
    util::Clock::time_point clock_at_start_;
};

// Failed logins per address: after `free_attempts` failures inside `window`, further attempts are refused
// for `lockout`, doubled at each new failure up to `max_lockout`. A success clears the address.
struct ThrottlePolicy {
    int free_attempts = 5;
    std::chrono::seconds window{std::chrono::minutes(15)};
    std::chrono::seconds lockout{30};
    std::chrono::seconds max_lockout{std::chrono::minutes(15)};
    std::size_t max_addresses = 10000;
};

class LoginThrottle {
public:
    LoginThrottle(ThrottlePolicy policy, util::ClockPtr clock);
    // True while the address must wait.
    bool blocked(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Entry {
        int failures = 0;
        util::Clock::time_point first_failure{};
        util::Clock::time_point blocked_until{};
        std::chrono::seconds last_lockout{0};
    };

    ThrottlePolicy policy_;
    util::ClockPtr clock_;
    std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry> entries_;
};

}  // namespace velmora::web
