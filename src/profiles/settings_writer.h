#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmora::profiles {

// Writes of profile settings that a bot's session loop asks for (a confirmed channel change): run in
// order on one thread ("VelmoraBotSettingsWriter"), so the loop never waits on the database. The thread
// starts with the first write and stays until `close`.
//
// `close` runs what is still queued (each write is one short transaction), then ends the thread; later
// writes run at once on the caller's thread, so none is lost.
class SettingsWriter {
public:
    static constexpr const char* THREAD_NAME = "VelmoraBotSettingsWriter";

    SettingsWriter() = default;
    ~SettingsWriter();  // close()
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    void submit(std::function<void()> write);
    // Waits (at most `limit`) until every write queued so far has run.
    bool flush(std::chrono::milliseconds limit);
    void close();

private:
    void run(std::stop_token stop);
    void run_one(const std::function<void()>& write);

    std::mutex mutex_;  // guards writes_, busy_, closed_ and thread_
    std::condition_variable_any changed_;
    std::deque<std::function<void()>> writes_;
    bool busy_ = false;
    bool closed_ = false;
    std::jthread thread_;
};

}  // namespace velmora::profiles
