#pragma once
// Loopback fixtures for the private-address rule: 127.0.0.2 stands for a public host, so the real rule
// refuses 127.0.0.1 at connect time.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/link_guard.h"
#include "playback/fault_server.h"

namespace velmora::testing {

class PublicStandIn {
public:
    explicit PublicStandIn(std::function<std::vector<std::string>(const std::string&)> resolver = {}) {
        media::set_link_guard_test_policy({{"127.0.0.2"}, std::move(resolver)});
    }
    ~PublicStandIn() { media::set_link_guard_test_policy({}); }
    PublicStandIn(const PublicStandIn&) = delete;
    PublicStandIn& operator=(const PublicStandIn&) = delete;
};

// A server on 127.0.0.1 on the same port as `outside`, as the address a rebound name would lead to.
inline std::unique_ptr<FaultServer> local_twin(const FaultServer& outside) {
    try {
        return std::make_unique<FaultServer>("127.0.0.1", outside.port());
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

}  // namespace velmora::testing
