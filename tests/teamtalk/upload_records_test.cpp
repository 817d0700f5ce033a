// Matching upload outcomes: refusals of the right command on the right instance, confirmations in the
// right channel, and waiters that never hide records from each other.

#include "teamtalk/upload_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "teamtalk/reply_slot.h"
#include "util/clock.h"

namespace {

using namespace velmora::teamtalk;
using namespace std::chrono_literals;
using velmora::util::Clock;
using velmora::util::ManualClock;

// Waits run on a manual clock: a wait of 0 s looks once at what is there; a longer one ends only when the
// test moves time, stops it, or its answer comes.
class UploadRecordsTest : public ::testing::Test {
protected:
    TeamTalkRemoteFile file(int channel, const std::string& name, int id = 1) {
        return {channel, id, name, "bot", 100, "2026/12/15 11:00"};
    }
    std::optional<TeamTalkRemoteFile> wait(const TeamTalkUploadTicket& ticket, const std::string& name,
                                           double seconds = 0.0) {
        return records.wait_upload(ticket, name, clock, clock.now() + Clock::seconds(seconds), stop.get_token());
    }

    ManualClock clock;
    std::stop_source stop;
    UploadRecords records{8};
};

TEST_F(UploadRecordsTest, refusal_matches_only_its_own_command_of_the_same_instance) {
    TeamTalkUploadTicket ticket{5, 7, 2, records.mark()};
    records.add_error(1, {5, 2008, "old instance"});      // same id from the previous instance
    records.add_error(2, {6, 2008, "another command"});
    EXPECT_EQ(wait(ticket, "a.mp3"), std::nullopt);

    records.add_error(2, {5, 2008, "Cota de disco excedida"});
    try {
        wait(ticket, "a.mp3");
        FAIL() << "no refusal";
    } catch (const TeamTalkUploadError& error) {
        EXPECT_EQ(error.command_id(), 5);
        EXPECT_EQ(error.code(), 2008);
        EXPECT_STREQ(error.what(), "O TeamTalk recusou o upload: Cota de disco excedida");
    }
    // Taken: the others stay for their own waiters.
    EXPECT_EQ(records.error_count(), 2u);
}

TEST_F(UploadRecordsTest, refusal_from_before_the_command_left_does_not_count) {
    records.add_error(3, {9, 2008, "earlier command with the same id"});
    TeamTalkUploadTicket ticket{9, 7, 3, records.mark()};
    EXPECT_EQ(wait(ticket, "a.mp3"), std::nullopt);
}

TEST_F(UploadRecordsTest, confirmation_needs_the_name_folded_and_the_channel) {
    TeamTalkUploadTicket ticket{5, 7, 1, records.mark()};
    records.add_file(file(8, "música.mp3"));  // same name, another channel
    records.add_file(file(7, "outra.mp3"));
    EXPECT_EQ(wait(ticket, "/tmp/downloads/música.mp3"), std::nullopt);

    records.add_file(file(7, "Música.MP3", 33));
    auto confirmed = wait(ticket, "/tmp/downloads/música.mp3");
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->file_id, 33);
    EXPECT_EQ(records.file_count(), 2u);
}

TEST_F(UploadRecordsTest, a_file_announced_before_the_upload_does_not_confirm_it) {
    records.add_file(file(7, "a.mp3"));
    TeamTalkUploadTicket ticket{5, 7, 1, records.mark()};
    EXPECT_EQ(wait(ticket, "a.mp3"), std::nullopt);
}

TEST_F(UploadRecordsTest, concurrent_waiters_each_get_their_own_record_at_once) {
    TeamTalkUploadTicket first{1, 7, 1, records.mark()};
    TeamTalkUploadTicket second{2, 7, 1, records.mark()};
    auto long_wait = std::async(std::launch::async, [&] { return wait(first, "first.mp3", 30.0); });
    auto other = std::async(std::launch::async, [&] { return wait(second, "second.mp3", 30.0); });
    ASSERT_TRUE(clock.wait_for_waiters(2));
    records.add_file(file(7, "second.mp3", 2));
    // The waiter for the second file is answered while the first one keeps waiting (time stands still, so
    // only its own file can end its wait).
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    const auto second_file = other.get();
    ASSERT_TRUE(second_file);
    EXPECT_EQ(second_file->file_id, 2);
    EXPECT_EQ(clock.waiters(), 1u);
    records.add_file(file(7, "first.mp3", 1));
    ASSERT_EQ(long_wait.wait_for(5s), std::future_status::ready);
    const auto first_file = long_wait.get();
    ASSERT_TRUE(first_file);
    EXPECT_EQ(first_file->file_id, 1);
}

TEST_F(UploadRecordsTest, a_wait_runs_out_at_its_deadline_on_the_clock) {
    TeamTalkUploadTicket ticket{1, 7, 1, records.mark()};
    auto waiting = std::async(std::launch::async, [&] { return wait(ticket, "x.mp3", 600.0); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_seconds(599.0);
    EXPECT_EQ(clock.waiters(), 1u);
    clock.advance_seconds(1.0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(UploadRecordsTest, stop_ends_a_wait_and_the_journal_is_bounded) {
    TeamTalkUploadTicket ticket{1, 7, 1, records.mark()};
    auto waiting = std::async(std::launch::async, [&] { return wait(ticket, "x.mp3", 600.0); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);

    for (int i = 0; i < 50; ++i) {
        records.add_file(file(3, "f" + std::to_string(i)));
        records.add_error(1, {i, 2006, "x"});
    }
    EXPECT_EQ(records.file_count(), 8u);
    EXPECT_EQ(records.error_count(), 8u);
}

TEST(ReplySlot, answer_deadline_and_the_claim_race) {
    ManualClock clock;
    std::stop_source stop;
    const auto deadline = clock.now() + Clock::seconds(0.5);

    ReplySlot<int> answered;
    answered.put(4);
    EXPECT_EQ(answered.wait(clock, deadline, stop.get_token()), 4);

    // Given up at the deadline before the loop came: the claim fails and the late answer is dropped.
    ReplySlot<int> late;
    auto late_wait = std::async(std::launch::async, [&] { return late.wait(clock, deadline, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_seconds(0.5);
    EXPECT_EQ(late_wait.get(), std::nullopt);
    EXPECT_FALSE(late.claim());
    late.put(5);

    // Claimed before the deadline, answered after it: the waiter, past its deadline, takes the answer.
    ReplySlot<int> claimed;
    ASSERT_TRUE(claimed.claim());
    auto claimed_wait = std::async(std::launch::async, [&] { return claimed.wait(clock, deadline, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_waiters(1));  // already past its deadline: waiting for the claimed answer
    claimed.put(9);
    EXPECT_EQ(claimed_wait.get(), 9);
}

}  // namespace
