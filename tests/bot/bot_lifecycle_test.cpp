/*
 * Checks how a bot starts and shuts down when its TeamTalk library can never be loaded. Each
 * failed load counts an attempt and leads to a status text, and a manual clock stands in for real
 * waiting, so a retry interval of a whole day passes at once. One test runs the bot on a second
 * thread and steps it through two attempts; the other closes it while a submitted command is still
 * blocked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bot/velmora_bot.h"
#include "commands/command_controller.h"
#include "platform/app_paths.h"
#include "support/gate.h"
#include "support/system_ffmpeg.h"
#include "util/clock.h"

namespace {

using velmora::testing::system_ffmpeg;
using namespace std::chrono_literals;
using velmora::bot::BotParams;
using velmora::bot::VelmoraBot;
using velmora::config::BotConfig;
using velmora::config::Json;
using velmora::testing::eventually;
using velmora::testing::Gate;
using velmora::util::ManualClock;

// A bot whose TeamTalk library can never be loaded, on a manual clock.
struct UnconnectableBot {
    explicit UnconnectableBot(Json reconnect_seconds) {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        BotParams params{.config = BotConfig::from_data({{"teamtalk", {{"reconnect_seconds", reconnect_seconds}}}}),
                         .runtime = {"linux", "x86_64", {}, {}}};
        params.clock = clock;
        // The bot runs on another thread than the test, so the status list is written and read
        // under the mutex.
        params.on_event = [this](const std::string& kind, const Json& payload) {
            std::lock_guard lock(mutex);
            if (kind == "status") statuses.push_back(payload.get<std::string>());
        };
        velmora::teamtalk::TeamTalkClient::Options options;
        options.library = [this](const velmora::platform::PlatformRuntime&)
            -> std::shared_ptr<velmora::teamtalk::sdk::Library> {
            // Counted before the throw, so a failed load is still an attempt.
            ++attempts;
            throw std::runtime_error("biblioteca ausente");
        };
        bot = std::make_shared<VelmoraBot>(std::move(params), std::move(options), system_ffmpeg());
    }
    std::string last_status() {
        std::lock_guard lock(mutex);
        return statuses.empty() ? std::string() : statuses.back();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::atomic<int> attempts{0};
    std::mutex mutex;
    std::vector<std::string> statuses;
    // Declared last and therefore destroyed first: the callbacks given to the bot use the other
    // members through this.
    std::shared_ptr<VelmoraBot> bot;
};

TEST(BotLifecycle, InitialConnectionRetriesWaitTheBoundedIntervalAndStopAtClose) {
    // 2 is taken as it is, 0 and an empty string give 10, 3e9 is cut to 86400 (one day) and -5 is
    // raised to 1.
    const std::pair<Json, int> cases[] = {{2, 2}, {0, 10}, {"", 10}, {3e9, 86400}, {-5, 1}};
    for (const auto& [setting, interval] : cases) {
        SCOPED_TRACE(setting.dump());
        UnconnectableBot t(setting);
        std::thread runner([&] { t.bot->run(); });
        // Parked: the retry wait (a bot without an open menu waits for no expiry).
        ASSERT_TRUE(t.clock->wait_for_waiters(1));
        EXPECT_EQ(t.attempts.load(), 1);
        EXPECT_EQ(t.last_status(),
                  "Não foi possível conectar; nova tentativa em " + std::to_string(interval) + " segundo(s).");
        t.clock->advance(std::chrono::seconds(interval));
        ASSERT_TRUE(eventually([&] { return t.attempts.load() == 2; }));
        ASSERT_TRUE(t.clock->wait_for_waiters(1));
        // The second attempt has failed and the runner is parked again, so close() has to end that
        // wait or join() would hang.
        t.bot->close();
        runner.join();
        EXPECT_EQ(t.attempts.load(), 2) << "no attempt after close";
    }
}

TEST(BotLifecycle, CloseAbandonsWorkStuckInASlowCallAfterTheGrace) {
    UnconnectableBot t(1);
    auto gate = std::make_shared<Gate>();
    // The job holds its own references to the gate and this flag, because it outlives the bot.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started{false};
    t.bot->commands().submit_reply({1, "Ana", "ana", 1, 0}, "stuck", [gate, returned, &started](std::stop_token) {
        started = true;
        gate->wait();  // a vendor call that does not return, say
        *returned = true;
        return std::string("tarde");
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::atomic<bool> closed{false};
    // close() blocks this thread while the grace runs on the manual clock, so another thread has
    // to move the time: 200 ms for every 2 ms slept.
    std::thread mover([&] {
        while (!closed) {
            t.clock->advance(200ms);
            std::this_thread::sleep_for(2ms);
        }
    });
    t.bot->close();
    closed = true;
    mover.join();
    // The gate is still shut, so close() came back without the job having finished.
    EXPECT_FALSE(returned->load());
    t.bot.reset();  // the owner lets go of the bot while the abandoned work still runs
    gate->open();
    EXPECT_TRUE(eventually([&] { return returned->load(); }));
}

}  // namespace
