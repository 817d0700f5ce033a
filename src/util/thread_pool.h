#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmora::util {

// A fixed set of named worker threads taking tasks from one queue, first in, first out.
//
// A task that throws is logged with its trace and contained; the worker goes on with the next task.
// Nothing waits for a task's result.
//
// `close` is what lets an owner die safely: queued tasks are dropped (their captures released at once),
// running tasks are waited for, and no task starts afterwards. A task may itself call `close` (through
// whatever owns the pool): it then waits for the other running tasks, returns, and its own task carries
// on to its end on a worker that is no longer joined by anyone; the worker holds shared ownership of the
// pool's state, so it stays valid however long that takes.
class ThreadPool {
public:
    using Task = std::function<void()>;

    // Starts `workers` threads (at least one), all named `name`.
    ThreadPool(std::string name, std::size_t workers);
    ~ThreadPool();  // close()

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; false (and the task dropped) once the pool is closed.
    bool submit(Task task);
    // Cancels the queued tasks and waits for the running ones (except the caller's own). Idempotent.
    void close();

    bool closed() const;
    std::size_t queued() const;
    std::size_t running() const;

private:
    struct State;
    static void run_worker(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace velmora::util
