/*
 * Keeps login state in the browser instead of on the server: a session becomes JSON, then
 * base64url text, then a cookie value with an HMAC appended. Reading goes the other way and checks
 * the signature before it decodes anything, then the age limits, then the login fingerprint. One
 * secret signs cookies, form tokens and fingerprints, kept apart by a leading tag. The login
 * throttle is separate, holds its counts in memory under a mutex, and so starts empty with each
 * process.
 */
#include "web/web_session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "web/password_hash.h"

namespace velmora::web {

namespace {

constexpr std::string_view BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes no padding: one leftover byte gives two characters and two give three. The single byte
// 0x61 becomes YQ, from the six-bit values 24 and 16.
std::string base64url(std::string_view data) {
    std::string out;
    std::size_t i = 0;
    while (i + 3 <= data.size()) {
        // Without the unsigned casts, bytes from 0x80 up could widen to negative numbers and spoil
        // the neighbouring bits.
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += BASE64URL[(v >> shift) & 63];
        i += 3;
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
        if (rest == 2) out += BASE64URL[(v >> 6) & 63];
    }
    return out;
}

// Collects six bits per character and emits a byte once eight are there. For YQ, 24 and 16 make
// 1552 in twelve bits; shifted right by four that is 97, and the last four bits are dropped.
// Padding or any other character outside the alphabet gives nullopt.
std::optional<std::string> unbase64url(std::string_view text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = BASE64URL.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        // Old bits run off the top of the unsigned value harmlessly, since only the lowest bits
        // are read.
        v = (v << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string random_nonce() {
    unsigned char bytes[18];
    // 18 bytes encode to exactly 24 characters. A failing generator throws, so no session is made
    // with a predictable nonce.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Não foi possível gerar dados aleatórios.");
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Domain separation: one secret signs several kinds of text.
std::string tagged(std::string_view tag, std::string_view data) {
    std::string out(tag);
    // The zero byte marks where the tag ends, so no tag can run into the data that follows it.
    out += '\0';
    out += data;
    return out;
}

}  // namespace

// The member clock_ is read here, not the moved-from parameter; this relies on clock_ being
// declared before clock_at_start_.
SessionKeeper::SessionKeeper(std::string secret, SessionPolicy policy, util::ClockPtr clock)
    : secret_(std::move(secret)),
      policy_(policy),
      clock_(std::move(clock)),
      epoch_at_start_(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()),
      clock_at_start_(clock_->now()) {}

// The system clock is read once, at construction. If that was 1000 and the injected clock has
// moved 90 seconds since, the answer is 1090.
std::int64_t SessionKeeper::now() const {
    return epoch_at_start_ +
           std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - clock_at_start_).count();
}

std::string SessionKeeper::sign(const std::string& data) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    return hex(mac, length);
}

// The zero byte before each field keeps their borders distinct: user ab with c after it signs
// differently from a with bc. A missing field counts as empty. Sessions store the result, so
// changing the field list or its order logs everyone out.
std::string SessionKeeper::login_fingerprint(const config::Json& record) const {
    auto text = [&](const char* key) {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string data = "login";
    for (const char* key : {"username", "password_hash", "password"}) {
        data += '\0';
        data += text(key);
    }
    return sign(data).substr(0, 32);
}

WebSession SessionKeeper::fresh(bool authenticated, const config::Json& record) const {
    WebSession session;
    session.authenticated = authenticated;
    session.nonce = random_nonce();
    session.issued_at = session.seen_at = now();
    // An anonymous session has no fingerprint, so a change of login leaves it valid.
    if (authenticated) session.login = login_fingerprint(record);
    return session;
}

std::string SessionKeeper::encode(const WebSession& session) const {
    const config::Json body = {{"a", session.authenticated}, {"n", session.nonce}, {"i", session.issued_at},
                               {"s", session.seen_at}, {"l", session.login}};
    const std::string data = base64url(body.dump());
    // The signature covers the encoded text, not the JSON, so it can be checked without decoding.
    return data + "." + sign(tagged("session", data));
}

std::optional<WebSession> SessionKeeper::read(const std::string& cookie_value, const config::Json& record) const {
    const auto dot = cookie_value.find('.');
    // Oversized values are turned away before any signature is computed.
    if (dot == std::string::npos || cookie_value.size() > 1024) return std::nullopt;
    const std::string data = cookie_value.substr(0, dot);
    if (!constant_time_equals(cookie_value.substr(dot + 1), sign(tagged("session", data)))) return std::nullopt;
    const auto json_text = unbase64url(data);
    if (!json_text) return std::nullopt;
    // Malformed JSON, a missing key or a wrong type throws, and the handler turns each into no
    // session.
    try {
        const auto body = config::Json::parse(*json_text);
        WebSession session;
        session.authenticated = body.at("a").get<bool>();
        session.nonce = body.at("n").get<std::string>();
        session.issued_at = body.at("i").get<std::int64_t>();
        session.seen_at = body.at("s").get<std::int64_t>();
        session.login = body.at("l").get<std::string>();
        const std::int64_t t = now();
        // Reaching a limit already ends the session: with the default two idle hours, 7199 seconds
        // pass and 7200 do not.
        if (t - session.issued_at >= policy_.absolute.count() || t - session.seen_at >= policy_.idle.count())
            return std::nullopt;
        if (session.authenticated && !constant_time_equals(session.login, login_fingerprint(record)))
            return std::nullopt;
        return session;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool SessionKeeper::needs_refresh(const WebSession& session) const {
    return now() - session.seen_at >= policy_.refresh_after.count();
}

// Max-Age restarts with each cookie written, so it does not enforce the absolute limit; read does
// that from issued_at, which stays inside the signed text.
std::string SessionKeeper::set_cookie(const WebSession& session, bool secure) const {
    return std::string(COOKIE_NAME) + "=" + encode(session) + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
           std::to_string(policy_.absolute.count()) + (secure ? "; Secure" : "");
}

std::string SessionKeeper::clear_cookie(bool secure) const {
    // The name and path must match those in set_cookie, or the browser would keep the old cookie.
    return std::string(COOKIE_NAME) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" + (secure ? "; Secure" : "");
}

// Derived from the nonce alone, so nothing is stored per form, and the token stays the same when a
// cookie is renewed with the same nonce.
std::string SessionKeeper::csrf_token(const WebSession& session) const {
    return sign(tagged("csrf", session.nonce)).substr(0, 43);
}

LoginThrottle::LoginThrottle(ThrottlePolicy policy, util::ClockPtr clock) : policy_(policy), clock_(std::move(clock)) {}

bool LoginThrottle::blocked(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(address);
    return it != entries_.end() && clock_->now() < it->second.blocked_until;
}

void LoginThrottle::failed(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    // Only an address without an entry needs room; a known one is updated even when the map is
    // full.
    if (entries_.size() >= policy_.max_addresses && !entries_.count(address)) {
        // Forget addresses whose window and lockout are over; when none are, the oldest failure goes.
        std::erase_if(entries_, [&](const auto& item) {
            return now - item.second.first_failure > policy_.window && now >= item.second.blocked_until;
        });
        if (entries_.size() >= policy_.max_addresses) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.first_failure < oldest->second.first_failure) oldest = it;
            entries_.erase(oldest);
        }
    }
    Entry& entry = entries_[address];
    // An old entry starts over only when both its window and its lockout have passed, which also
    // resets the lockout length.
    if (entry.failures == 0 || (now - entry.first_failure > policy_.window && now >= entry.blocked_until)) {
        entry = Entry{};
        entry.first_failure = now;
    }
    ++entry.failures;
    if (entry.failures >= policy_.free_attempts) {
        // With the defaults, failures one to four cost nothing, the fifth locks for 30 seconds,
        // the sixth for 60 and the seventh for 120.
        entry.last_lockout = entry.last_lockout.count() == 0 ? policy_.lockout
                                                             : std::min(entry.last_lockout * 2, policy_.max_lockout);
        entry.blocked_until = now + entry.last_lockout;
    }
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    // The lockout length goes with the entry, so a later series of failures starts again from the
    // free attempts.
    entries_.erase(address);
}

}  // namespace velmora::web
