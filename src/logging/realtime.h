#pragma once

#include <chrono>

namespace velmora::logging {

// Marks the calling thread, for its life, as one that must never wait (the pacing thread, which may run at
// real-time priority): its records go to an asynchronous writer (async_writer.h) instead of the destinations,
// and its traces carry the frames' addresses within their objects instead of names (resolving names reads the
// debug information, about a second). Starts the writer, so that the thread's first record need not.
void mark_realtime_thread();
bool is_realtime_thread();

// Waits until the records handed to the asynchronous writer before the call are written, at most `limit`;
// true when they are.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Writes what the asynchronous writer holds and ends its thread; a later record of a real-time thread starts
// it again.
void stop_async_writer();

}  // namespace velmora::logging
