#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/clock.h"

namespace velmora::util {

struct ThreadPoolOptions {
    // Time of the bounded wait in `close`.
    ClockPtr clock = steady_clock();
    // How long `close` waits for running tasks to end after asking them to stop.
    Clock::duration close_grace = std::chrono::seconds(2);
    // Held until the pool and every worker are gone, an abandoned one included: what tasks reach by
    // reference can live here.
    std::shared_ptr<const void> keep_alive = {};
    // A worker with nothing to do for this long ends; the next task starts one again.
    Clock::duration idle_timeout = std::chrono::seconds(30);
    // Time of the idle timeout; the steady clock when empty. Apart from `clock` so that a test's manual
    // clock of the close counts no idle worker among its waiters.
    ClockPtr idle_clock = {};
};

// Up to a fixed number of named worker threads taking tasks from one queue, first in, first out.
//
// Workers start with the tasks: a task queued while every worker is busy starts one more, up to the
// count, and a worker that found nothing to do for `idle_timeout` ends. An idle pool holds no thread.
//
// A task that throws is logged with its trace and contained; the worker goes on with the next task.
// Nothing waits for a task's result.
//
// Every task gets the pool's stop token. A task that waits (a child program, a network answer, a timer)
// waits on that token too, so that closing the pool ends the wait at once.
//
// `close` is what lets an owner die safely, and it never hangs:
// 1. no task starts afterwards; queued tasks are dropped, their captures released at once;
// 2. the running tasks are asked to stop (their token);
// 3. it waits for them at most the grace time. A task still running then is abandoned: its worker is
//    detached and ends on its own when the task returns. The worker holds shared ownership of the pool's
//    state, so that stays valid; what the task itself touches after its slow call must be held the same
//    way, or the task must look at its token and leave its owner alone once a stop was requested.
// A task may itself call `close` (through whatever owns the pool): it then waits for the other running
// tasks as above, returns, and its own task carries on to its end on a worker that nobody joins.
// Later calls of `close` return at once once an earlier one has finished or given up waiting.
class ThreadPool {
public:
    using Task = std::function<void(std::stop_token)>;

    // At most `workers` threads (at least one), all named `name`; none is started before the first task.
    ThreadPool(std::string name, std::size_t workers, ThreadPoolOptions options = {});
    ~ThreadPool();  // close()

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; false (and the task dropped) once the pool is closed.
    bool submit(Task task);
    // For tasks that never wait: they ignore the stop token.
    bool submit(std::function<void()> task);

    // Closes with the grace time of the options. True when no task of this pool was still running
    // (other than the caller's own) when it returned.
    bool close();
    bool close(Clock::duration grace);

    bool closed() const;
    std::size_t queued() const;
    std::size_t running() const;
    // Worker threads alive now, busy or idle.
    std::size_t threads() const;

private:
    struct State;
    static void run_worker(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace velmora::util
