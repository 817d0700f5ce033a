#pragma once

#include <chrono>

namespace velmora::util {

// SIGINT and SIGTERM ask the process to end. The handlers only note the signal and wake the waiter,
// so the main thread can close everything in order. Also ignores SIGPIPE (below).
void install_stop_signal_handlers();
// SIGPIPE is ignored process-wide: writing to a pipe or socket whose reader is gone is an error value
// (EPIPE), not the end of the process. Idempotent; the stop handlers and every child start call it.
void ignore_sigpipe();
// Waits at most `timeout` for a stop signal; true when one arrived (now or before).
bool wait_for_stop_signal(std::chrono::milliseconds timeout);
// The signal number that asked the process to end, 0 when none did.
int received_stop_signal();

}  // namespace velmora::util
