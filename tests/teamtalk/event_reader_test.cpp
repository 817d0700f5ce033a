// The reader of one library instance: nothing waits for the library's event wait, and the instance is
// closed only after that wait, by the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "teamtalk/event_reader.h"
#include "util/thread_reaper.h"

namespace {

using namespace std::chrono_literals;
using velmora::teamtalk::EventInbox;
using velmora::teamtalk::EventReader;
namespace sdk = velmora::teamtalk::sdk;

// An instance whose event wait ends only when the test lets it: with an event, or empty.
class GatedInstance final : public sdk::Instance {
public:
    ~GatedInstance() override { ++destroyed_; }

    // Notifies under the lock: the reader may destroy this instance as soon as its wait ends.
    void answer(std::optional<sdk::Message> message) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(message));
        changed_.notify_all();
    }
    void wait_until_waiting(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waits_ >= count; });
    }
    std::optional<sdk::Message> get_message(int wait_ms) override {
        std::unique_lock lock(mutex_);
        last_wait_ms = wait_ms;
        ++waits_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !answers_.empty(); });
        auto answer = std::move(answers_.front());
        answers_.erase(answers_.begin());
        return answer;
    }

    std::atomic<int> last_wait_ms{0};
    inline static std::atomic<int> destroyed_{0};

    bool connect(const std::string&, int, int, int, int, bool) override { return true; }
    bool disconnect() override { return true; }
    bool close() override { return true; }
    int do_login(const std::string&, const std::string&, const std::string&, const std::string&) override { return -1; }
    int do_change_status(int, const std::string&) override { return -1; }
    int do_change_nickname(const std::string&) override { return -1; }
    int do_join_channel_by_id(int, const std::string&) override { return -1; }
    int do_text_message(const sdk::TextMessage&) override { return -1; }
    int do_send_file(int, const std::string&) override { return -1; }
    int do_delete_file(int, int) override { return -1; }
    int my_user_id() override { return 0; }
    int my_channel_id() override { return 0; }
    int channel_id_from_path(const std::string&) override { return 0; }
    std::optional<std::string> channel_path(int) override { return std::nullopt; }
    std::optional<sdk::User> user(int) override { return std::nullopt; }
    std::optional<sdk::Channel> channel(int) override { return std::nullopt; }
    std::optional<std::vector<sdk::Channel>> server_channels() override { return std::nullopt; }
    std::optional<sdk::ServerProperties> server_properties() override { return std::nullopt; }
    std::optional<std::vector<sdk::RemoteFile>> channel_files(int) override { return std::nullopt; }
    bool insert_audio_block(const sdk::AudioBlock*) override { return false; }
    bool enable_voice_transmission(bool) override { return false; }
    bool init_sound_output_device(int) override { return false; }
    bool close_sound_output_device() override { return false; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<sdk::Message>> answers_;
    int waits_ = 0;
};

sdk::Message event(sdk::ClientEvent kind) {
    sdk::Message message;
    message.event = kind;
    return message;
}

TEST(EventReader, HandsEventsOnTaggedWithTheSessionAndWaitsAsLongAsAsked) {
    EventInbox inbox;
    auto instance = std::make_shared<GatedInstance>();
    std::optional<EventInbox::Entry> entry;
    {
        EventReader reader(inbox, instance, 7, 2000ms, "VelmoraBotEvents-test");
        instance->answer(event(sdk::ClientEvent::con_success));
        entry = inbox.wait({});
        instance->wait_until_waiting(2);
    }
    instance->answer(std::nullopt);  // ends the wait of the reader that was let go
    velmora::util::ThreadReaper::shared().join_all();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->session, 7u);
    EXPECT_EQ(entry->message.event, sdk::ClientEvent::con_success);
    EXPECT_EQ(instance->last_wait_ms, 2000);
}

TEST(EventReader, LettingGoNeverWaitsForTheWaitAndTheReaderClosesTheInstanceAfterIt) {
    const int destroyed_before = GatedInstance::destroyed_;
    EventInbox inbox;
    auto instance = std::make_shared<GatedInstance>();
    GatedInstance* raw = instance.get();
    {
        EventReader reader(inbox, instance, 1, 2000ms, "VelmoraBotEvents-test");
        instance.reset();  // the session lets go first: the reader holds the last reference
        raw->wait_until_waiting(1);
    }  // returns while the wait still runs: nothing to join here
    EXPECT_EQ(GatedInstance::destroyed_, destroyed_before) << "closed under a wait in progress";
    EXPECT_EQ(velmora::util::ThreadReaper::shared().pending(), 1u);

    // An event read after the session let go reaches nobody, and the wait's end closes the instance.
    raw->answer(event(sdk::ClientEvent::cmd_user_textmsg));
    velmora::util::ThreadReaper::shared().join_all();
    EXPECT_EQ(GatedInstance::destroyed_, destroyed_before + 1);
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_EQ(velmora::util::ThreadReaper::shared().pending(), 0u);
}

}  // namespace
