#include "util/thread_handle.h"

#include "util/thread.h"

namespace velmora::util {
namespace {

std::mutex live_mutex;  // guards live_threads
std::condition_variable live_changed;
int live_threads = 0;

}  // namespace

std::shared_ptr<ThreadHandle> ThreadHandle::start(std::string name, std::function<void()> body) {
    std::shared_ptr<ThreadHandle> handle(new ThreadHandle(std::move(name)));
    {
        std::lock_guard lock(live_mutex);
        ++live_threads;
    }
    std::thread thread([handle, body = std::move(body)] {
        {
            std::lock_guard lock(handle->mutex_);
            handle->id_ = std::this_thread::get_id();
        }
        run_named(handle->name_, body);
        {
            std::lock_guard lock(handle->mutex_);
            handle->done_ = true;
            handle->ended_.notify_all();
        }
        std::lock_guard lock(live_mutex);
        --live_threads;
        live_changed.notify_all();
    });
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
    std::lock_guard lock(live_mutex);
    return live_threads;
}

bool ThreadHandle::wait_all(std::chrono::duration<double> timeout) {
    std::unique_lock lock(live_mutex);
    return live_changed.wait_for(lock, timeout, [] { return live_threads == 0; });
}

}  // namespace velmora::util
