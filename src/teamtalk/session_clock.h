#pragma once

#include <chrono>
#include <stop_token>

namespace velmora::teamtalk {

// The session's monotonic time. Pacing, the flood pause, the reconnect interval and reply deadlines are
// all measured on it. A speed above 1 runs session time faster than real time, so tests exercise
// six-second pauses in a fraction of that; the program always uses speed 1.
class SessionClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    SessionClock() : SessionClock(1.0) {}
    explicit SessionClock(double speed);

    time_point now() const;
    // The real (steady clock) instant at which session time reaches `t`.
    time_point real_time(time_point t) const;
    double speed() const { return speed_; }

    // Waits until `deadline` or until a stop is requested; true when the deadline came first.
    bool sleep_until(time_point deadline, std::stop_token stop) const;
    bool sleep_for(duration length, std::stop_token stop) const;

    static duration seconds(double value);

private:
    double speed_;
    time_point origin_;
};

}  // namespace velmora::teamtalk
