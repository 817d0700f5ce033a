// The music stepping back while someone talks, on a manual clock: who counts, the hold, live settings.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "playback/talk_ducking.h"
#include "util/clock.h"
#include "util/timer.h"

namespace {

using namespace std::chrono_literals;
using velmora::config::Json;
using velmora::playback::DuckingSettings;

class TalkDucking : public ::testing::Test {
protected:
    std::shared_ptr<velmora::playback::TalkDucking> make(int percent, std::chrono::milliseconds release = 800ms,
                                                         std::vector<std::string> ignored = {}) {
        return velmora::playback::TalkDucking::create({percent, release, std::move(ignored)},
                                                      [this](double share) { shares.push_back(share); }, clock);
    }
    // Moves the clock and lets the ducking see the time, as its timer would at a deadline.
    void pass(velmora::playback::TalkDucking& ducking, std::chrono::milliseconds time) {
        clock->advance(time);
        ducking.release_due();
    }

    std::shared_ptr<velmora::util::ManualClock> clock = std::make_shared<velmora::util::ManualClock>();
    std::vector<double> shares;  // every share handed to the player, in order
};

TEST_F(TalkDucking, a_talker_steps_the_music_back_and_it_returns_only_after_the_hold) {
    auto ducking = make(30);
    ducking->voice(5, "Ana", true);
    EXPECT_EQ(shares, std::vector<double>{0.3});
    ducking->voice(5, "Ana", true);  // the same state again changes nothing
    pass(*ducking, 10s);
    EXPECT_EQ(shares, std::vector<double>{0.3});

    ducking->voice(5, "Ana", false);
    EXPECT_EQ(ducking->release_deadline(), clock->now() + 800ms);
    pass(*ducking, 799ms);
    EXPECT_EQ(ducking->share(), 0.3);
    pass(*ducking, 1ms);
    EXPECT_EQ(shares, (std::vector<double>{0.3, 1.0}));
    EXPECT_FALSE(ducking->release_deadline());
}

TEST_F(TalkDucking, the_music_stays_back_while_anyone_still_talks_and_a_new_voice_ends_the_hold) {
    auto ducking = make(30);
    ducking->voice(5, "Ana", true);
    ducking->voice(6, "Bruno", true);
    ducking->voice(5, "Ana", false);
    EXPECT_FALSE(ducking->release_deadline());
    pass(*ducking, 5s);
    EXPECT_EQ(ducking->share(), 0.3);

    ducking->voice(6, "Bruno", false);
    pass(*ducking, 500ms);
    ducking->voice(5, "Ana", true);  // talks again within the hold
    pass(*ducking, 2s);
    EXPECT_EQ(ducking->share(), 0.3);
    // Leaving the channel counts as falling silent: the hold starts from there.
    ducking->forget(5);
    pass(*ducking, 799ms);
    EXPECT_EQ(ducking->share(), 0.3);
    pass(*ducking, 1ms);
    EXPECT_EQ(shares, (std::vector<double>{0.3, 1.0}));
}

TEST_F(TalkDucking, ignored_nicknames_and_the_bot_itself_never_step_the_music_back) {
    auto ducking = make(30, 800ms, {" Bruna ", "", "Rádio Eco"});
    struct Case {
        int user;
        const char* nickname;
        bool own;
    };
    for (const Case& c : {Case{7, "bruna", false}, Case{8, "  BRUNA", false}, Case{9, "rádio eco", false},
                          Case{1, "Velmora", true}}) {
        SCOPED_TRACE(c.nickname);
        ducking->voice(c.user, c.nickname, true, c.own);
        EXPECT_TRUE(shares.empty());
    }
    ducking->voice(5, "Ana", true);
    EXPECT_EQ(shares, std::vector<double>{0.3});
    ducking->voice(5, "Ana", false);
    pass(*ducking, 800ms);
    EXPECT_EQ(shares, (std::vector<double>{0.3, 1.0}));

    // The list changes live: Bruna, still talking, counts once she is off it, and not once she is on it again.
    ducking->set_ignored({"Rádio Eco"});
    EXPECT_EQ(ducking->share(), 0.3);
    ducking->set_ignored({"bruna", "RÁDIO ECO"});
    pass(*ducking, 800ms);
    EXPECT_EQ(shares, (std::vector<double>{0.3, 1.0, 0.3, 1.0}));
}

TEST_F(TalkDucking, the_share_and_the_hold_change_live_and_zero_gives_the_volume_back_at_once) {
    auto ducking = make(30, 800ms);
    ducking->voice(5, "Ana", true);
    ducking->set_percent(50);
    EXPECT_EQ(ducking->share(), 0.5);
    ducking->voice(5, "Ana", false);
    ducking->set_percent(20);  // within the hold
    EXPECT_EQ(ducking->share(), 0.2);
    ducking->set_percent(0);
    EXPECT_EQ(shares, (std::vector<double>{0.3, 0.5, 0.2, 1.0}));
    EXPECT_FALSE(ducking->release_deadline());
    EXPECT_FALSE(ducking->enabled());

    // Off, voices are not heard; on again, a talker from before does not count until it is heard anew.
    ducking->voice(6, "Bruno", true);
    ducking->set_percent(40);
    EXPECT_EQ(ducking->share(), 1.0);
    ducking->voice(6, "Bruno", true);
    EXPECT_EQ(ducking->share(), 0.4);

    // A hold of zero gives the volume back as the last voice ends; a new hold applies to the next pause.
    ducking->set_release(0ms);
    ducking->voice(6, "Bruno", false);
    EXPECT_EQ(ducking->share(), 1.0);
    ducking->set_release(200ms);
    ducking->voice(6, "Bruno", true);
    ducking->voice(6, "Bruno", false);
    pass(*ducking, 199ms);
    EXPECT_EQ(ducking->share(), 0.4);
    pass(*ducking, 1ms);
    EXPECT_EQ(ducking->share(), 1.0);
}

TEST_F(TalkDucking, a_lost_session_gives_the_volume_back_at_once_and_a_closed_one_says_nothing) {
    auto ducking = make(30);
    ducking->voice(5, "Ana", true);
    ducking->clear();
    EXPECT_EQ(shares, (std::vector<double>{0.3, 1.0}));
    EXPECT_FALSE(ducking->release_deadline());
    ducking->close();
    ducking->voice(5, "Ana", true);
    EXPECT_EQ(shares.size(), 2u);
}

TEST(DuckingSettings, values_from_the_page_or_the_profile_are_read_leniently) {
    for (const auto& [value, percent] : std::vector<std::pair<Json, int>>{
             {30, 30}, {"45", 45}, {" 12 ", 12}, {29.6, 30}, {-5, 0}, {250, 100}, {"muito", 7}, {nullptr, 7}, {true, 7}}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(DuckingSettings::percent_from(value, 7), percent);
    }
    for (const auto& [value, ms] : std::vector<std::pair<Json, long long>>{
             {800, 800}, {"1500", 1500}, {-1, 0}, {10'000'000, 60000}, {"x", 900}, {nullptr, 900}}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(DuckingSettings::release_from(value, 900ms).count(), ms);
    }
    EXPECT_EQ(DuckingSettings::ignored_from(Json::array({" Ana ", 3, "", "Bruno"})),
              (std::vector<std::string>{"Ana", "Bruno"}));
    EXPECT_EQ(DuckingSettings::ignored_from("Ana\n\n Rádio Eco \r\n"), (std::vector<std::string>{"Ana", "Rádio Eco"}));
    EXPECT_TRUE(DuckingSettings::ignored_from(nullptr).empty());
}

// The hold ends on the timer's thread when the clock reaches it.
TEST(TalkDuckingTimer, the_timer_ends_the_hold_at_its_deadline) {
    auto clock = std::make_shared<velmora::util::ManualClock>();
    auto timer = std::make_shared<velmora::util::Timer>("VelmoraBotTimer", clock);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> shares;
    auto ducking = velmora::playback::TalkDucking::create(
        {30, 800ms, {}},
        [&](double share) {
            std::lock_guard lock(mutex);
            shares.push_back(share);
            changed.notify_all();
        },
        clock, timer);
    ducking->voice(5, "Ana", true);
    ducking->voice(5, "Ana", false);
    ASSERT_EQ(timer->pending(), 1u);
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(800ms);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return shares.size() == 2; }));
    EXPECT_EQ(shares, (std::vector<double>{0.3, 1.0}));
    lock.unlock();
    timer->stop();
}

}  // namespace
