// What the pacing thread logs: never written on the thread itself (a destination that blocks does not hold up a
// step), traces left unresolved there, and every record named after the profile whose task logged it, so the
// profile's journal shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "logging/logger.h"
#include "logging/realtime.h"
#include "logging/thread_name.h"
#include "playback/pcm_pacer.h"
#include "profiles/profile_log_sink.h"
#include "profiles/profile_monitor.h"
#include "storage/bot_database.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace velmora::playback {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = PcmPacer::Clock;

// Keeps every record with the name of the thread that wrote it; while closed, a write of a pacing record waits
// (as a full disk or a locked database would).
class BlockingSink : public logging::Sink {
public:
    struct Written {
        logging::Record record;
        std::string writer;
    };

    void write(const logging::Record& record, const std::string&) override {
        std::unique_lock lock(mutex_);
        if (record.thread.starts_with(PcmPacer::THREAD_NAME)) {
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        written_.push_back({record, logging::thread_name()});
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_blocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return blocked_ > 0; });
    }
    std::vector<Written> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int blocked_ = 0;
    std::vector<Written> written_;
};

// Adds a destination for the test's life; an open destination and an emptied writer are left behind.
class PacerLog : public ::testing::Test {
protected:
    void attach(std::shared_ptr<logging::Sink> sink) {
        logging::add_sink(sink);
        sinks_.push_back(std::move(sink));
    }
    void TearDown() override {
        if (blocking_) blocking_->open();
        logging::flush();
        for (const auto& sink : sinks_) logging::remove_sink(sink);
    }
    std::shared_ptr<BlockingSink> blocking() {
        blocking_ = std::make_shared<BlockingSink>();
        attach(blocking_);
        return blocking_;
    }

private:
    std::vector<std::shared_ptr<logging::Sink>> sinks_;
    std::shared_ptr<BlockingSink> blocking_;
};

TEST_F(PacerLog, StepsGoOnWhileADestinationBlocksAndRecordsNameTheirProfile) {
    logging::set_level(logging::Level::debug);
    auto sink = blocking();
    PcmPacer pacer;
    // The first task logs, asks again at once, then fails: the pacer logs the failure with its trace.
    int calls = 0;
    pacer.add(
        [&](Clock::time_point now) -> std::optional<Clock::time_point> {
            vlog::info("bloco %s enviado", ++calls);
            if (calls == 2) throw std::runtime_error("falha do passo");
            return now;
        },
        "radio-0000aaaa");
    std::promise<void> second_ran;
    pacer.add(
        [&](Clock::time_point) -> std::optional<Clock::time_point> {
            vlog::warning("outro perfil");
            second_ran.set_value();
            return std::nullopt;
        },
        "bot-0000bbbb");

    // The destination holds the first record, and still every step ran.
    ASSERT_TRUE(sink->wait_blocked());
    ASSERT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
    sink->open();
    ASSERT_TRUE(logging::flush());

    std::vector<BlockingSink::Written> pacing;
    for (const auto& written : sink->written())
        if (written.record.thread.starts_with(PcmPacer::THREAD_NAME)) pacing.push_back(written);
    auto find = [&](const std::string& message) -> const BlockingSink::Written* {
        for (const auto& written : pacing)
            if (written.record.message == message) return &written;
        return nullptr;
    };
    struct Expected {
        std::string message;
        std::string thread;
    };
    for (const auto& expected : std::vector<Expected>{
             {"bloco 1 enviado", "VelmoraPCMPacer-radio-0000aaaa"},
             {"bloco 2 enviado", "VelmoraPCMPacer-radio-0000aaaa"},
             {"Falha inesperada no ritmo do envio de áudio", "VelmoraPCMPacer-radio-0000aaaa"},
             {"outro perfil", "VelmoraPCMPacer-bot-0000bbbb"},
         }) {
        const auto* written = find(expected.message);
        ASSERT_NE(written, nullptr) << expected.message;
        EXPECT_EQ(written->record.thread, expected.thread);
        EXPECT_EQ(written->writer, "VelmoraLogWriter") << "written on the pacing thread";
    }
    // The trace names the error and gives the frames as addresses within their objects, without names.
    const auto& trace = find("Falha inesperada no ritmo do envio de áudio")->record.trace;
    EXPECT_THAT(trace, HasSubstr("std::runtime_error: falha do passo"));
    EXPECT_THAT(trace, HasSubstr("names not resolved on a real-time thread"));
    EXPECT_THAT(trace, HasSubstr("+0x"));
    EXPECT_THAT(trace, Not(HasSubstr("PcmPacer::run")));
}

TEST_F(PacerLog, TheProfileJournalShowsThePacingLines) {
    testing::TempDir dir;
    auto database = std::make_shared<storage::BotDatabase>(dir / "velmora-bot.db");
    auto journal = std::make_shared<profiles::SQLiteProfileLogHandler>(profiles::journal_writer(database),
                                                                       "radio-0000aaaa");
    attach(journal);
    {
        PcmPacer pacer;
        std::promise<void> ran;
        pacer.add(
            [&](Clock::time_point) -> std::optional<Clock::time_point> {
                vlog::warning("SDK TeamTalk recusou bloco PCM no perfil %s", "radio-0000aaaa");
                ran.set_value();
                return std::nullopt;
            },
            "radio-0000aaaa");
        ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    }
    ASSERT_TRUE(logging::flush());
    journal->close();
    const auto rows = testing::SqliteProbe(dir / "velmora-bot.db")
                          .texts("SELECT message FROM ui_events WHERE kind='technical_log' AND "
                                 "profile_id='radio-0000aaaa'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0], HasSubstr(" WARNING VelmoraPCMPacer-radio-0000aaaa root SDK TeamTalk recusou bloco PCM no "
                                   "perfil radio-0000aaaa"));
}

}  // namespace
}  // namespace velmora::playback
