/*
 * Joins threads in the background so that the code handing them over need not wait. adopt queues a
 * thread and starts a joiner if none is running; join_adopted drains the queue in order, then
 * ends. The mutex is not held during a join.
 */
#include "util/thread_reaper.h"

#include <utility>

#include "util/thread.h"

namespace velmora::util {

ThreadReaper::~ThreadReaper() { join_all(); }

ThreadReaper& ThreadReaper::shared() {
    static ThreadReaper reaper;
    return reaper;
}

void ThreadReaper::adopt(std::jthread thread) {
    // Joining an empty handle would throw in the joiner.
    if (!thread.joinable()) return;
    thread.request_stop();
    std::jthread finished;
    {
        std::lock_guard lock(mutex_);
        adopted_.push_back(std::move(thread));
        if (joiner_running_) return;
        // The previous joiner has said it is done and only returns: joining it is immediate.
        finished = std::move(joiner_);
        joiner_running_ = true;
        joiner_ = start_thread("VelmoraThreadReaper", [this](std::stop_token) { join_adopted(); });
    }
}

void ThreadReaper::join_adopted() {
    for (;;) {
        std::jthread next;
        {
            std::lock_guard lock(mutex_);
            if (adopted_.empty()) {
                // Cleared under the lock that saw the queue empty, so a concurrent adopt is either
                // served by this joiner or starts another.
                joiner_running_ = false;
                return;
            }
            next = std::move(adopted_.front());
            adopted_.pop_front();
            ++joining_;
        }
        next.join();
        std::lock_guard lock(mutex_);
        --joining_;
    }
}

void ThreadReaper::join_all() {
    std::deque<std::jthread> adopted;
    std::jthread joiner;
    {
        std::lock_guard lock(mutex_);
        adopted = std::move(adopted_);
        adopted_.clear();
        joiner = std::move(joiner_);
    }
    for (auto& thread : adopted) {
        thread.join();
    }
    // Joined without the lock, which the joiner needs to lower joining_ and finish.
    if (joiner.joinable()) joiner.join();
    // A joiner started meanwhile by another adopt is joined by the next join_all.
}

std::size_t ThreadReaper::pending() const {
    std::lock_guard lock(mutex_);
    return adopted_.size() + joining_;
}

}  // namespace velmora::util
