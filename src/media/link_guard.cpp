/*
 * Decides whether an address or a host is closed to a link by testing the raw address bytes
 * against reserved ranges. Names go through resolve_host, and the addresses found go through
 * is_refused_destination, which lets those listed in the test policy pass. That policy sits behind
 * policy_mutex and is handed out as copies. The switch for private links is a separate atomic that
 * the checks here do not read, so callers have to consult it themselves.
 */
#include "media/link_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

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

std::atomic<bool> allowed_everywhere{false};

std::mutex policy_mutex;  // guards test_policy
LinkGuardTestPolicy test_policy;

// Returns a copy so that a resolver runs after the lock is released: policy_mutex is not
// recursive, and a resolver that asked for the policy while it was held would deadlock.
LinkGuardTestPolicy current_test_policy() {
    std::lock_guard lock(policy_mutex);
    return test_policy;
}

std::string numeric_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

// Text that is not a numeric address, a host name included, gives false.
bool is_private_address(const std::string& address) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return private_v4(bytes);
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return private_v6(bytes);
    return false;
}

bool is_refused_destination(const std::string& address) {
    if (!is_private_address(address)) return false;
    const auto public_ones = addresses_treated_as_public();
    // The match is by exact text, so a listed address must be spelled like the one being checked.
    return std::find(public_ones.begin(), public_ones.end(), address) == public_ones.end();
}

bool is_refused_destination(const sockaddr* address) {
    // Only Internet addresses are connected to for a link; anything else (a local socket) is refused.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return true;
    return is_refused_destination(numeric_text(address));
}

std::vector<std::string> resolve_host(const std::string& host) {
    if (auto resolver = current_test_policy().resolver) return resolver(host);
    std::vector<std::string> found_addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return found_addresses;
    for (addrinfo* it = found; it; it = it->ai_next) {
        const std::string text = numeric_text(it->ai_addr);
        if (!text.empty()) found_addresses.push_back(text);
    }
    ::freeaddrinfo(found);
    return found_addresses;
}

bool host_resolves_to_private(const std::string& host) {
    if (host.empty()) return false;
    // A numeric host needs no lookup, so the test resolver is not asked about it either.
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1)
        return is_refused_destination(host);
    const auto addresses = resolve_host(host);
    return std::any_of(addresses.begin(), addresses.end(),
                       [](const std::string& address) { return is_refused_destination(address); });
}

void set_private_links_allowed_everywhere(bool allowed) { allowed_everywhere = allowed; }
bool private_links_allowed_everywhere() { return allowed_everywhere; }

void set_link_guard_test_policy(LinkGuardTestPolicy policy) {
    std::lock_guard lock(policy_mutex);
    test_policy = std::move(policy);
}

std::vector<std::string> addresses_treated_as_public() {
    std::lock_guard lock(policy_mutex);
    return test_policy.public_addresses;
}

bool has_test_resolver() {
    std::lock_guard lock(policy_mutex);
    return static_cast<bool>(test_policy.resolver);
}

}  // namespace velmora::media
