// The private-address rule: every range is refused whole, and the addresses just outside it are not.

#include <gtest/gtest.h>

#include "media/link_guard.h"

namespace {

using velmora::media::is_private_address;

TEST(LinkGuard, PrivateRangesAreRefusedWholeAndEndAtTheirEdges) {
    struct Case {
        const char* address;
        bool refused;
    };
    const Case cases[] = {
        // 172.16.0.0/12 reaches 172.31 (Docker's and many VPNs' networks).
        {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.17.0.2", true}, {"172.24.10.1", true},
        {"172.31.255.255", true}, {"172.32.0.0", false},
        {"9.255.255.255", false}, {"10.0.0.1", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
        {"126.255.255.255", false}, {"127.0.0.1", true}, {"127.8.9.10", true}, {"128.0.0.0", false},
        {"169.253.255.255", false}, {"169.254.0.1", true}, {"169.254.255.255", true}, {"169.255.0.0", false},
        {"192.167.255.255", false}, {"192.168.0.1", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
        // Shared address space 100.64.0.0/10.
        {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
        {"0.0.0.0", true}, {"1.0.0.1", false}, {"223.255.255.255", false}, {"224.0.0.1", true},
        {"255.255.255.255", true}, {"8.8.8.8", false},
        // IPv4 inside IPv6 follows the IPv4 rule.
        {"::ffff:172.20.0.1", true}, {"::ffff:172.32.0.1", false}, {"::ffff:10.0.0.1", true},
        {"::", true}, {"::1", true}, {"::2", false}, {"fc00::1", true}, {"fd12:3456::1", true},
        {"fe80::1", true}, {"febf::1", true}, {"fec0::1", false}, {"ff02::1", true}, {"2001:db8::1", false},
        // Not an address: names are resolved by the caller first.
        {"exemplo.com", false}, {"", false}, {"172.16.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_address(c.address), c.refused) << c.address;
}

}  // namespace
