/*
 * Scales the steady clock by a fixed factor around an origin taken at construction. now()
 * stretches the real time elapsed since that origin, real_time() divides by the same factor to go
 * back, and both sleeps turn their session deadline into a real one before blocking.
 */
#include "teamtalk/session_clock.h"

#include <condition_variable>
#include <mutex>

namespace velmora::teamtalk {

using std::chrono::steady_clock;

SessionClock::SessionClock(double speed) : speed_(speed > 0 ? speed : 1.0), origin_(steady_clock::now()) {}

SessionClock::time_point SessionClock::now() const {
    time_point real = steady_clock::now();
    if (speed_ == 1.0) return real;
    // At speed 10, 600 ms after the origin reads as 6 s.
    return origin_ + std::chrono::duration_cast<duration>((real - origin_) * speed_);
}

SessionClock::time_point SessionClock::real_time(time_point t) const {
    if (speed_ == 1.0) return t;
    return origin_ + std::chrono::duration_cast<duration>((t - origin_) / speed_);
}

bool SessionClock::sleep_until(time_point deadline, std::stop_token stop) const {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Only a stop request or the deadline ends this wait.
    wake.wait_until(lock, stop, real_time(deadline), [] { return false; });
    // A stop wins even when the deadline has passed too.
    return !stop.stop_requested();
}

bool SessionClock::sleep_for(duration length, std::stop_token stop) const {
    return sleep_until(now() + length, stop);
}

SessionClock::duration SessionClock::seconds(double value) {
    return std::chrono::duration_cast<duration>(std::chrono::duration<double>(value));
}

}  // namespace velmora::teamtalk
