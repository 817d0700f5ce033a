#pragma once
// The steady clock moved forward on demand, so a session's command pacing (a gap of 120 ms or more between
// commands) never holds a reply back in the session benchmarks: pacing is not what they measure.
#include <atomic>
#include <chrono>

#include "util/clock.h"

namespace velmora::bench {

class SkippingClock final : public util::Clock {
public:
    time_point now() const override { return base_->now() + offset(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                    std::stop_token stop, const Predicate& done) const override {
        return base_->wait_until(lock, cv, deadline - offset(), std::move(stop), done);
    }
    void skip(std::chrono::seconds length) { offset_ += length.count(); }

private:
    duration offset() const { return std::chrono::seconds(offset_.load()); }
    util::ClockPtr base_ = util::steady_clock();
    std::atomic<long long> offset_{0};
};

}  // namespace velmora::bench
