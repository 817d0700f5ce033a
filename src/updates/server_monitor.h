#pragma once

#include <mutex>

namespace velmora::updates {

// Availability of the maker's remote service, passed around by the supervisor, the bots and the search
// service. It starts no thread and nothing checks the service through it yet; it only holds two flags.
class ServerMonitor {
public:
    bool online() const {
        std::lock_guard lock(mutex_);
        return online_;
    }
    bool available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }
    void set_state(bool online, bool available) {
        std::lock_guard lock(mutex_);
        online_ = online;
        available_ = available;
    }
    void close() {}

private:
    mutable std::mutex mutex_;  // guards both flags
    bool online_ = false;
    bool available_ = false;
};

}  // namespace velmora::updates
