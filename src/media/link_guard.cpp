#include "media/link_guard.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace velmora::media {

namespace {

bool private_v4(const unsigned char* a) {
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 100 && (a[1] & 0xC0) == 64) || a[0] >= 224;
}

bool private_v6(const unsigned char* a) {
    static const unsigned char zero[16] = {};
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, mapped, 12) == 0) return private_v4(a + 12);
    if ((a[0] & 0xFE) == 0xFC) return true;                 // unique local fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true; // link-local fe80::/10
    if (a[0] == 0xFF) return true;                          // multicast
    return false;
}

}  // namespace

bool is_private_address(const std::string& address) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return private_v4(bytes);
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return private_v6(bytes);
    return false;
}

bool host_resolves_to_private(const std::string& host) {
    if (host.empty()) return false;
    if (is_private_address(host)) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool refused = false;
    for (addrinfo* it = found; it && !refused; it = it->ai_next) {
        if (it->ai_family == AF_INET)
            refused = private_v4(reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr));
        else if (it->ai_family == AF_INET6)
            refused = private_v6(reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr.s6_addr);
    }
    ::freeaddrinfo(found);
    return refused;
}

}  // namespace velmora::media
