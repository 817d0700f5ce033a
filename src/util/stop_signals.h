#pragma once

#include <chrono>

namespace velmora::util {

// SIGINT and SIGTERM ask the process to end. The handlers only note the signal and wake the waiter,
// so the main thread can close everything in order.
void install_stop_signal_handlers();
// Waits at most `timeout` for a stop signal; true when one arrived (now or before).
bool wait_for_stop_signal(std::chrono::milliseconds timeout);
// The signal number that asked the process to end, 0 when none did.
int received_stop_signal();

}  // namespace velmora::util
