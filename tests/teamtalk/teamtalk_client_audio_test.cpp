// The voice stream through the session, voice transmission, and the instance's lifetime against the
// calls other threads make.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>

#include "support/log_capture.h"
#include "teamtalk/client_harness.h"
#include "util/thread_reaper.h"

namespace {

using namespace velmora::teamtalk;
using namespace std::chrono_literals;
using velmora::testing::ClientHarness;
using velmora::testing::LocalServerDriver;
using velmora::testing::LogCapture;

constexpr int BLOCK_FRAMES = 960;

std::vector<local::AudioEntry> audio_of(const LocalServerDriver& server, int stream_id) {
    std::vector<local::AudioEntry> found;
    for (const auto& e : server.audio()) {
        if (e.stream_id == stream_id || (stream_id == 0 && e.end_of_stream)) found.push_back(e);
    }
    return found;
}

class Pcm {
public:
    Pcm() : data_(BLOCK_FRAMES * 4, 1) {}
    std::span<const std::uint8_t> span() const { return data_; }

private:
    std::vector<std::uint8_t> data_;
};

// Offers one block until it is taken, as the player does; the server's queue drains as the clock moves.
bool offer_until_accepted(ClientHarness& h, const Pcm& pcm, int* refusals = nullptr) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (h.client->insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES)) return true;
        if (refusals) ++*refusals;
        h.clock->advance(2ms);
    }
    return false;
}

TEST(TeamTalkClientAudio, streams_carry_their_ids_and_sample_indexes_to_the_server) {
    ClientHarness h;
    Pcm pcm;
    auto& client = h.make_client();
    EXPECT_FALSE(client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES));  // not connected yet
    EXPECT_FALSE(client.insert_audio(std::nullopt, 48000, 2, BLOCK_FRAMES));
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES));
    EXPECT_TRUE(client.insert_audio(std::nullopt, 48000, 2, BLOCK_FRAMES));
    auto first = audio_of(*h.server, 1);
    ASSERT_EQ(first.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i].sample_index, static_cast<std::uint32_t>(i * BLOCK_FRAMES));
        EXPECT_EQ(first[i].sample_rate, 48000);
        EXPECT_EQ(first[i].channels, 2);
        EXPECT_EQ(first[i].samples, BLOCK_FRAMES);
        EXPECT_EQ(first[i].stream_types, sdk::STREAMTYPE_VOICE);
    }
    EXPECT_EQ(audio_of(*h.server, 0).size(), 1u);  // the end of the stream

    // A small queue refuses blocks; each is offered again with the index it had.
    h.server->set_audio_queue_capacity(50ms);
    int refusals = 0;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(offer_until_accepted(h, pcm, &refusals));
    EXPECT_GT(refusals, 0);
    EXPECT_GT(h.server->refused_audio_blocks(), 0);
    auto second = audio_of(*h.server, 2);
    ASSERT_EQ(second.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(second[i].sample_index, static_cast<std::uint32_t>(i * BLOCK_FRAMES));

    // A new instance after a loss starts again at stream 1.
    h.server->drop_connection(h.bot_id());
    ASSERT_TRUE(h.eventually([&] { return h.joined(2); }));
    ASSERT_TRUE(offer_until_accepted(h, pcm));
    ASSERT_FALSE(h.server->audio().empty());
    const auto last = h.server->audio().back();
    EXPECT_EQ(last.stream_id, 1);
    EXPECT_EQ(last.sample_index, 0u);
}

TEST(TeamTalkClientAudio, voice_transmission_reports_the_librarys_answer) {
    LogCapture log;
    ClientHarness h;
    Pcm pcm;
    auto& client = h.make_client();
    EXPECT_TRUE(client.set_transmitting(true));  // no instance yet: only the flag, which a new instance resets
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    const int bot = h.bot_id();

    // While an inserted stream is active the library refuses, and nothing changes: the stream goes on.
    ASSERT_TRUE(client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES));
    EXPECT_FALSE(client.set_transmitting(true));
    EXPECT_FALSE(h.server->voice_transmission(bot));
    EXPECT_TRUE(client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES));
    EXPECT_EQ(log.count("TeamTalk não confirmou a mudança de transmissão de voz para ativada"), 1u);

    // Once the stream has ended, transmission goes on, and inserted blocks are refused until it is off.
    EXPECT_TRUE(client.insert_audio(std::nullopt, 48000, 2, BLOCK_FRAMES));
    EXPECT_TRUE(client.set_transmitting(true));
    EXPECT_TRUE(h.server->voice_transmission(bot));
    EXPECT_FALSE(client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES));
    EXPECT_TRUE(client.set_transmitting(false));
    EXPECT_FALSE(h.server->voice_transmission(bot));
    EXPECT_TRUE(client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES));
}

TEST(TeamTalkClientAudio, a_block_shorter_than_it_claims_never_reaches_the_library) {
    LogCapture log;
    ClientHarness h;
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    // One sample short: the library would read two bytes past its end.
    const std::vector<std::uint8_t> short_block(BLOCK_FRAMES * 4 - 2, 1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.insert_audio(short_block, 48000, 2, BLOCK_FRAMES));
    EXPECT_TRUE(h.server->audio().empty());
    EXPECT_EQ(h.server->refused_audio_blocks(), 0);
    EXPECT_EQ(log.count("Bloco PCM recusado antes do TeamTalk"), 1u);

    // The stream itself is untouched: the next whole block starts it at index 0.
    ASSERT_TRUE(client.insert_audio(Pcm().span(), 48000, 2, BLOCK_FRAMES));
    const auto audio = h.server->audio();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].sample_index, 0u);
}

class CheckedLibrary final : public sdk::Library, public std::enable_shared_from_this<CheckedLibrary> {
public:
    explicit CheckedLibrary(std::shared_ptr<sdk::Library> inner) : inner_(std::move(inner)) {}
    std::string version() override { return inner_->version(); }
    std::unique_ptr<sdk::Instance> create_instance() override;
    bool has_sound_output() override { return inner_->has_sound_output(); }

    std::function<void()> before_create;
    std::function<void()> before_text;  // called inside every text command, on the loop thread
    std::atomic<int> violations{0};
    std::atomic<int> closed{0};
    std::atomic<int> connects{0};
    std::atomic<int> created{0};

private:
    std::shared_ptr<sdk::Library> inner_;
};

// Wraps a local instance and notes any call that reaches it once its closing has begun.
class CheckedInstance final : public sdk::Instance {
public:
    // Holds what it counts into: an instance may outlive the test's client, in its reader's last wait.
    CheckedInstance(std::unique_ptr<sdk::Instance> inner, std::shared_ptr<CheckedLibrary> library)
        : inner_(std::move(inner)), library_(std::move(library)), violations_(library_->violations),
          closed_(library_->closed), connects_(library_->connects), before_text_(library_->before_text) {}

    bool connect(const std::string& host, int tcp, int udp, int ltcp, int ludp, bool encrypted) override {
        Call c(*this);
        ++connects_;
        return inner_->connect(host, tcp, udp, ltcp, ludp, encrypted);
    }
    bool disconnect() override { Call c(*this); return inner_->disconnect(); }
    bool close() override {
        if (closing_.exchange(true) || active_ > 0) ++violations_;
        ++closed_;
        return inner_->close();
    }
    std::optional<sdk::Message> get_message(int wait_ms) override { Call c(*this); return inner_->get_message(wait_ms); }
    int do_login(const std::string& n, const std::string& u, const std::string& p, const std::string& c2) override {
        Call c(*this);
        return inner_->do_login(n, u, p, c2);
    }
    int do_change_status(int mode, const std::string& text) override { Call c(*this); return inner_->do_change_status(mode, text); }
    int do_change_nickname(const std::string& n) override { Call c(*this); return inner_->do_change_nickname(n); }
    int do_join_channel_by_id(int id, const std::string& p) override { Call c(*this); return inner_->do_join_channel_by_id(id, p); }
    int do_text_message(const sdk::TextMessage& m) override {
        Call c(*this);
        if (before_text_) before_text_();
        return inner_->do_text_message(m);
    }
    int do_send_file(int ch, const std::string& path) override { Call c(*this); return inner_->do_send_file(ch, path); }
    int do_delete_file(int ch, int id) override { Call c(*this); return inner_->do_delete_file(ch, id); }
    int my_user_id() override { Call c(*this); return inner_->my_user_id(); }
    int my_channel_id() override { Call c(*this); return inner_->my_channel_id(); }
    int channel_id_from_path(const std::string& p) override { Call c(*this); return inner_->channel_id_from_path(p); }
    std::optional<std::string> channel_path(int id) override { Call c(*this); return inner_->channel_path(id); }
    std::optional<sdk::User> user(int id) override { Call c(*this); return inner_->user(id); }
    std::optional<sdk::Channel> channel(int id) override { Call c(*this); return inner_->channel(id); }
    std::optional<std::vector<sdk::Channel>> server_channels() override { Call c(*this); return inner_->server_channels(); }
    std::optional<sdk::ServerProperties> server_properties() override { Call c(*this); return inner_->server_properties(); }
    std::optional<std::vector<sdk::RemoteFile>> channel_files(int id) override { Call c(*this); return inner_->channel_files(id); }
    bool insert_audio_block(const sdk::AudioBlock* b) override { Call c(*this); return inner_->insert_audio_block(b); }
    bool enable_voice_transmission(bool on) override { Call c(*this); return inner_->enable_voice_transmission(on); }
    bool init_sound_output_device(int id) override { Call c(*this); return inner_->init_sound_output_device(id); }
    bool close_sound_output_device() override { Call c(*this); return inner_->close_sound_output_device(); }

private:
    struct Call {
        explicit Call(CheckedInstance& i) : self(i) {
            ++self.active_;
            if (self.closing_) ++self.violations_;
        }
        ~Call() { --self.active_; }
        CheckedInstance& self;
    };

    std::unique_ptr<sdk::Instance> inner_;
    std::shared_ptr<CheckedLibrary> library_;
    std::atomic<int>& violations_;
    std::atomic<int>& closed_;
    std::atomic<int>& connects_;
    const std::function<void()>& before_text_;
    std::atomic<int> active_{0};
    std::atomic<bool> closing_{false};
};

std::unique_ptr<sdk::Instance> CheckedLibrary::create_instance() {
    if (before_create) before_create();
    ++created;
    return std::make_unique<CheckedInstance>(inner_->create_instance(), shared_from_this());
}

TEST(TeamTalkClientConcurrency, replacing_and_closing_instances_never_overlaps_other_threads_calls) {
    ClientHarness h;
    auto checked = std::make_shared<CheckedLibrary>(h.library);
    h.library = nullptr;
    auto options = h.options(false);
    options.library = [checked](const velmora::platform::PlatformRuntime&) { return checked; };
    auto& client = h.make_client_with(options);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    std::atomic<bool> done{false};
    Pcm pcm;
    std::jthread player([&] {
        while (!done) {
            client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES);
            client.current_channel_id();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (std::size_t round = 2; round <= 8; ++round) {
        h.server->drop_connection(h.bot_id());
        ASSERT_TRUE(h.eventually([&] { return h.joined(round); })) << round;
    }
    // The last loss, closed from another thread while the loop is replacing the instance: held inside the
    // making of the new one, after the old one is gone and before the new one is installed.
    std::latch making(1);
    std::latch release(1);
    std::atomic<bool> held{false};
    checked->before_create = [&] {
        if (held.exchange(true)) return;
        making.count_down();
        release.wait();
    };
    const int made = checked->created;
    h.server->drop_connection(h.bot_id());
    making.wait();
    std::async(std::launch::async, [&] { client.close(); }).get();
    release.count_down();
    h.stop();
    done = true;
    player.join();
    h.client.reset();
    // Readers still inside the library's event wait close the instances they hold when it ends.
    velmora::util::ThreadReaper::shared().join_all();

    EXPECT_EQ(checked->violations, 0);
    EXPECT_EQ(checked->created, made + 1);
    EXPECT_EQ(checked->closed, checked->created);
    // The instance made after the close was never connected: the close kept it out.
    EXPECT_EQ(checked->connects, made);
    EXPECT_EQ(h.server->connection_count(), 0);
}

TEST(TeamTalkClientConcurrency, audio_and_queries_go_on_while_a_command_is_inside_the_library) {
    ClientHarness h;
    auto checked = std::make_shared<CheckedLibrary>(h.library);
    auto options = h.options(false);
    options.library = [checked](const velmora::platform::PlatformRuntime&) { return checked; };
    auto& client = h.make_client_with(options);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    const int ana = h.server->login_user("Ana", "ana", "a");

    std::latch inside(1);
    std::latch release(1);
    checked->before_text = [&] {
        inside.count_down();
        release.wait();
    };
    client.send_private_id(ana, "resposta longa");
    inside.wait();  // the loop is inside the library's text command

    auto player = std::async(std::launch::async, [&] {
        Pcm pcm;
        bool accepted = client.insert_audio(pcm.span(), 48000, 2, BLOCK_FRAMES);
        return accepted && client.current_channel_id() == 1;
    });
    // Bounded only so that a regression fails instead of hanging: with one lock the call never returns.
    const bool went_on = player.wait_for(10s) == std::future_status::ready;
    release.count_down();
    ASSERT_TRUE(went_on) << "the audio thread waited for the loop's command";
    EXPECT_TRUE(player.get());
    ASSERT_TRUE(h.eventually([&] { return h.server->texts_received_by(ana).size() == 1; }));
    checked->before_text = nullptr;  // the latches it waits on end with this test
}

TEST(TeamTalkClientConcurrency, close_while_an_instance_is_being_made_leaves_it_unconnected) {
    ClientHarness h;
    auto checked = std::make_shared<CheckedLibrary>(h.library);
    std::latch creating(1);
    std::latch closed(1);
    checked->before_create = [&] {
        creating.count_down();
        closed.wait();
    };
    TeamTalkClient::Options options;
    options.library = [checked](const velmora::platform::PlatformRuntime&) { return checked; };
    TeamTalkClient client(h.settings(), velmora::platform::PlatformRuntime{},
                          [](const TeamTalkUser&, const std::string&, const std::string&) {}, {}, {}, options);

    auto connecting = std::async(std::launch::async, [&] { client.connect(); });
    creating.wait();
    client.close();
    closed.count_down();
    EXPECT_THROW(connecting.get(), TeamTalkError);

    EXPECT_EQ(checked->created, 1);
    EXPECT_EQ(checked->connects, 0);
    EXPECT_EQ(checked->closed, 1);
    EXPECT_EQ(h.server->connection_count(), 0);
    EXPECT_FALSE(client.insert_audio(Pcm().span(), 48000, 2, BLOCK_FRAMES));
}

}  // namespace
