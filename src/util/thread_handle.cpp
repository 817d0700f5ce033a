#include "util/thread_handle.h"

#include "util/thread.h"

namespace velmora::util {
namespace {

// The count of live threads, never destroyed: the last detached threads may end while the process exits.
struct LiveThreads {
    std::mutex mutex;  // guards count
    std::condition_variable changed;
    int count = 0;
};
LiveThreads& live() {
    static LiveThreads& instance = *new LiveThreads();
    return instance;
}

}  // namespace

void ThreadHandle::mark_ended() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }
    std::lock_guard lock(live().mutex);
    --live().count;
    live().changed.notify_all();
}

std::shared_ptr<ThreadHandle> ThreadHandle::start(std::string name, std::function<void()> body) {
    std::shared_ptr<ThreadHandle> handle(new ThreadHandle(std::move(name)));
    // Counted before it starts, so that a wait for every thread never misses one that is starting.
    {
        std::lock_guard lock(live().mutex);
        ++live().count;
    }
    std::thread thread;
    try {
        thread = std::thread([handle, body = std::move(body)] {
            {
                std::lock_guard lock(handle->mutex_);
                handle->id_ = std::this_thread::get_id();
            }
            run_named(handle->name_, body);
            handle->mark_ended();
        });
    } catch (...) {
        // No thread (the system refused one): it never runs, so it ends here.
        handle->mark_ended();
        throw;
    }
    {
        std::lock_guard lock(handle->mutex_);
        handle->id_ = thread.get_id();
    }
    thread.detach();
    return handle;
}

bool ThreadHandle::wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout, [this] { return done_; });
}

bool ThreadHandle::alive() const {
    std::lock_guard lock(mutex_);
    return !done_;
}

bool ThreadHandle::is_current() const {
    std::lock_guard lock(mutex_);
    return id_ == std::this_thread::get_id();
}

int ThreadHandle::live_count() {
    std::lock_guard lock(live().mutex);
    return live().count;
}

bool ThreadHandle::wait_all(std::chrono::duration<double> timeout) {
    std::unique_lock lock(live().mutex);
    return live().changed.wait_for(lock, timeout, [] { return live().count == 0; });
}

}  // namespace velmora::util
