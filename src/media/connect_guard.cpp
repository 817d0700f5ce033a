#include "media/connect_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "logging/logger.h"
#include "media/link_guard.h"
#include "media/url.h"

namespace velmora::media {

namespace {

std::string address_text(const curl_sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const auto* raw = reinterpret_cast<const sockaddr*>(&address->addr);
    if (address->family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr, text, sizeof text);
    else if (address->family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr, text, sizeof text);
    return text[0] ? std::string(text) : std::string("?");
}

}  // namespace

ConnectGuard::~ConnectGuard() {
    if (pinned_) curl_slist_free_all(pinned_);
}

curl_socket_t ConnectGuard::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<ConnectGuard*>(self);
    if (is_refused_destination(reinterpret_cast<const sockaddr*>(&address->addr))) {
        guard->refused_address_ = address_text(address);
        vlog::warning("Conexão recusada para link de usuário: o endereço %s é local ou de rede privada.",
                      guard->refused_address_);
        return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void ConnectGuard::apply(CURL* curl, const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &ConnectGuard::open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    if (!has_test_resolver()) return;
    const auto parsed = parse_url(url);
    if (!parsed) return;
    const std::string port = !parsed->port.empty() ? parsed->port : parsed->scheme == "https" ? "443" : "80";
    std::string entry = parsed->host + ":" + port + ":";
    const auto addresses = resolve_host(parsed->host);
    if (addresses.empty()) return;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    if (pinned_) curl_slist_free_all(pinned_);
    pinned_ = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned_);
}

}  // namespace velmora::media
