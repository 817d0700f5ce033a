#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::util {

// Owns threads whose first owner has gone while they finish a bounded wait that nothing can cut short
// (the TeamTalk library's event wait), so that the first owner's stop never waits for it. Adopted threads
// are asked to stop and joined, one after another, by the reaper's own thread, which runs only while it
// holds one ("VelmoraThreadReaper").
class ThreadReaper {
public:
    ThreadReaper() = default;
    ~ThreadReaper();  // join_all()
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;

    void adopt(std::jthread thread);
    // Joins every adopted thread and the reaper's own; the program calls it before it leaves.
    void join_all();
    // Adopted threads not joined yet.
    std::size_t pending() const;

    // The process's reaper. Never destroyed before the program's own join_all: static destruction
    // joins whatever is left.
    static ThreadReaper& shared();

private:
    void join_adopted();

    mutable std::mutex mutex_;  // guards adopted_, joining_ and joiner_
    std::deque<std::jthread> adopted_;
    std::size_t joining_ = 0;  // taken from adopted_ by the joiner, not joined yet
    bool joiner_running_ = false;
    std::jthread joiner_;
};

}  // namespace velmora::util
