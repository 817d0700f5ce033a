#pragma once
// Links from chat must not make the bot fetch addresses of its own machine or network. The link is checked
// when it is opened, and every connection a fetch for it makes is checked again where it is made (see
// connect_guard.h and the extractor worker), so neither a redirect nor a name that resolves anew reaches a
// private address.
#include <functional>
#include <string>
#include <vector>

struct sockaddr;

namespace velmora::media {

inline constexpr const char* PRIVATE_LINK_REFUSED =
    "Este link aponta para um endereço local ou de rede privada e não é permitido.";

// The extractor option that makes the worker check every address it connects to for one request; its value
// is {"public": [the addresses tests treat as public]}.
inline constexpr const char* PUBLIC_ONLY_OPTION = "_velmora_public_only";

// Loopback, private, link-local, shared, unspecified, multicast and broadcast addresses (IPv4 and IPv6,
// IPv4-mapped included).
bool is_private_address(const std::string& address);
// What a user's link may not reach: a private address, unless tests made it stand for a public one.
bool is_refused_destination(const std::string& address);
bool is_refused_destination(const sockaddr* address);
// True when any address the host resolves to is refused (a literal address is checked as it is). A host
// that does not resolve is not private: fetching it fails anyway.
bool host_resolves_to_private(const std::string& host);
// The host's addresses as the fetches of user links see them: the system's resolver, or the test's.
std::vector<std::string> resolve_host(const std::string& host);

// The local try-it mode, where only the operator talks to the bots: every profile accepts private links.
void set_private_links_allowed_everywhere(bool allowed);
bool private_links_allowed_everywhere();

// Tests only. Loopback fixtures that stand for public hosts, so that the real rule still runs on this
// machine; and a resolver that replaces the system's for the link check and for the connections of guarded
// transfers (to play a name that resolves differently the second time).
struct LinkGuardTestPolicy {
    std::vector<std::string> public_addresses;
    std::function<std::vector<std::string>(const std::string& host)> resolver;
};
void set_link_guard_test_policy(LinkGuardTestPolicy policy);
std::vector<std::string> addresses_treated_as_public();
bool has_test_resolver();

}  // namespace velmora::media
