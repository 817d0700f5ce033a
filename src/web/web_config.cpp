/*
 * Keeps the web panel's record and session secret in the settings table, turns the stored port
 * into a number and looks for ports that can be bound. A saved record counts only when it carries
 * a port; it is then laid over the system's defaults key by key, so a partial record still yields
 * a host and login fields. Reads fall back to the older linux_ keys while writes use the current
 * names, so a newly saved record takes over from the older one.
 */
#include "web/web_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

#include "storage/bot_database.h"
#include "util/text.h"

namespace velmora::web {

Json default_web_config(const std::string& system) {
    // The match is exact: "Linux" with a capital would get the defaults of the other systems.
    const bool linux_system = system == "linux";
    return Json{{"enabled", linux_system},
                {"host", linux_system ? ALL_INTERFACES : LOOPBACK},
                {"port", DEFAULT_WEB_PORT},
                {"auth_mode", "custom"},
                {"username", ""},
                {"password_hash", ""}};
}

namespace {

// Tests only that a port is present, not that it is valid: text such as "abc" passes here and is
// refused later by record_port.
bool usable_record(const std::optional<Json>& value) {
    if (!value || !value->is_object()) return false;
    const auto port = value->find("port");
    if (port == value->end() || port->is_null()) return false;
    return !(port->is_string() && port->get<std::string>().empty());
}

bool empty_value(const std::optional<Json>& value) {
    return !value || value->is_null() || (value->is_object() && value->empty()) ||
           (value->is_string() && value->get<std::string>().empty());
}

}  // namespace

Json load_web_config(const storage::BotDatabase& database) {
    std::optional<Json> value = database.setting_get("web_config");
    if (empty_value(value)) value = database.setting_get("linux_web_config");
    return usable_record(value) ? *value : Json::object();
}

void save_web_config(storage::BotDatabase& database, const Json& record) { database.setting_set("web_config", record); }

Json effective_web_config(const storage::BotDatabase& database, const std::string& system) {
    Json record = default_web_config(system);
    const Json saved = load_web_config(database);
    // Whole top-level values are replaced, with no merging inside them, and a saved null also wins
    // over the default.
    for (const auto& [key, value] : saved.items()) record[key] = value;
    return record;
}

int record_port(const Json& record) {
    const auto port = record.find("port");
    if (port == record.end() || port->is_null()) return DEFAULT_WEB_PORT;
    if (port->is_number_integer()) return port->get<int>();
    if (port->is_string()) {
        const std::string text = util::trim(port->get<std::string>());
        if (text.empty()) return DEFAULT_WEB_PORT;
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) return value;
    }
    // Reached by text such as "80a", where parsing stops before the end, and by JSON values such
    // as 8080.5 or true. Text such as " 8080 " is trimmed and accepted above.
    throw WebSetupError("A porta da interface web salva não é um número inteiro.");
}

bool record_has_password(const Json& record) {
    auto non_empty = [&](const char* key) {
        const auto it = record.find(key);
        // Empty text counts as no password, so the defaults, whose hash is empty, answer false.
        return it != record.end() && it->is_string() && !it->get<std::string>().empty();
    };
    return non_empty("password_hash") || non_empty("password");
}

std::string load_or_create_session_secret(storage::BotDatabase& database) {
    // An existing secret is returned as it is, since a new one would invalidate the cookies signed
    // with it.
    for (const char* key : {"web_secret", "linux_web_secret"}) {
        const auto value = database.setting_get(key);
        if (value && value->is_string() && !value->get<std::string>().empty()) return value->get<std::string>();
    }
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw WebSetupError("Não foi possível gerar o segredo da sessão web.");
    static constexpr char digits[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3A adds "3a".
        secret += digits[b >> 4];
        secret += digits[b & 0xF];
    }
    database.setting_set("web_secret", secret);
    return secret;
}

WebEnvironment WebEnvironment::take_from_process() {
    auto read = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    // The values are copied into strings before unsetenv runs, because getenv's pointers lead into
    // the environment itself. Call this before other threads start: changing the environment while
    // another thread reads it is not thread-safe.
    WebEnvironment environment{read("VELMORA_BOT_WEB_PORT"), read("VELMORA_BOT_WEB_HOST"),
                               read("VELMORA_BOT_WEB_USER"), read("VELMORA_BOT_WEB_PASSWORD")};
    ::unsetenv("VELMORA_BOT_WEB_PASSWORD");
    return environment;
}

bool port_is_free(int port) {
    // Port 0 has to be refused here, because bind would accept it and pick some other port.
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding is enough for the test, so nothing listens. The socket is closed again, so the
    // answer holds only for this moment. A port the process lacks the right to bind also counts as
    // not free.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

namespace {

// Binding with the port left at zero makes the system choose one, which getsockname then reads
// back. A failure at any step gives the default port, with no promise that it is free.
int system_assigned_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return DEFAULT_WEB_PORT;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = DEFAULT_WEB_PORT;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

int suggest_port(int preferred, const std::function<bool(int)>& is_free) {
    // The preferred port goes first, then the fixed range from its start: if 10002 is preferred
    // but taken, 10000 is tried next, not 10003.
    std::vector<int> candidates = {preferred};
    for (int port = 10000; port <= 10150; ++port) candidates.push_back(port);
    std::set<int> tried;
    for (int port : candidates) {
        // With 10000 preferred, the range's own 10000 is skipped, so is_free is asked once per
        // port. A preferred value outside the range, such as 65536, never reaches is_free.
        if (!tried.insert(port).second || port < 1 || port > 65535) continue;
        if (is_free(port)) return port;
    }
    return system_assigned_port();
}

}  // namespace velmora::web
