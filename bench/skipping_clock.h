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

// The steady clock run a thousand times faster: the command pacing's gaps and pauses then last a thousandth
// of their time. For a benchmark in which other users' replies keep taking the pacing slot, so that skipping
// forward before one request cannot free it: what is measured is the loop, not the pacing.
class FastClock final : public util::Clock {
public:
    static constexpr int SPEED = 1000;

    time_point now() const override { return origin_ + (base_->now() - origin_) * SPEED; }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                    std::stop_token stop, const Predicate& done) const override {
        const time_point real = base_->now();
        const duration ahead = deadline > now() ? (deadline - now()) / SPEED : duration::zero();
        return base_->wait_until(lock, cv, real + ahead, std::move(stop), done);
    }

private:
    util::ClockPtr base_ = util::steady_clock();
    time_point origin_ = base_->now();
};

}  // namespace velmora::bench
