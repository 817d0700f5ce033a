#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace velmora::util {

// Starts a named thread. The body's escaping errors are logged as
// "Unhandled exception in thread {name}" with their trace and contained: nothing escapes a thread.
std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body);

// Runs `body` as a thread body would: with the logical name set, errors contained and an alternate
// signal stack for the crash report.
void run_named(const std::string& name, const std::function<void()>& body);

}  // namespace velmora::util
