#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::util {

// A detached, named thread that can be waited for with a time limit. Used where a thread may fail to
// end in time (a bot stuck in the vendor library): the owner gives up waiting, and the process can
// still exit because nothing is left joinable. The body must hold shared ownership of what it uses.
class ThreadHandle {
public:
    // Throws (std::system_error) when the system refuses a thread; it is then not counted as live.
    static std::shared_ptr<ThreadHandle> start(std::string name, std::function<void()> body);

    // True when the thread ended within `timeout`.
    bool wait_for(std::chrono::duration<double> timeout) const;
    bool alive() const;
    // True when called on this thread itself.
    bool is_current() const;
    const std::string& name() const { return name_; }

    // Threads started here that have not ended yet, process-wide.
    static int live_count();
    // Waits until every such thread has ended; false when some are still running after `timeout`.
    static bool wait_all(std::chrono::duration<double> timeout);

private:
    explicit ThreadHandle(std::string name) : name_(std::move(name)) {}
    // The thread has ended (or never started): waiters are told and it leaves the live count.
    void mark_ended();

    std::string name_;
    mutable std::mutex mutex_;  // guards done_ and id_
    mutable std::condition_variable ended_;
    bool done_ = false;
    std::thread::id id_;
};

}  // namespace velmora::util
