#pragma once
// Links from chat must not make the bot fetch addresses of its own machine or network.
#include <string>

namespace velmora::media {

inline constexpr const char* PRIVATE_LINK_REFUSED =
    "Este link aponta para um endereço local ou de rede privada e não é permitido.";

// Loopback, private, link-local, shared, unspecified, multicast and broadcast addresses (IPv4 and IPv6,
// IPv4-mapped included).
bool is_private_address(const std::string& address);
// True when any address the host resolves to is private (a literal address is checked as it is). A host
// that does not resolve is not private: fetching it fails anyway.
bool host_resolves_to_private(const std::string& host);

}  // namespace velmora::media
