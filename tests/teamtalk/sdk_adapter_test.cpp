// The library adapter against the test build of the TeamTalk library (tests/teamtalk/shim), which the adapter
// loads exactly as the vendor's: dlopen, binding file, record size check, records read and written by offset.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform_runtime.h"
#include "support/local_teamtalk.h"
#include "support/local_teamtalk_driver.h"
#include "support/log_capture.h"
#include "teamtalk/local/local_library.h"
#include "teamtalk/sdk/sdk_loader.h"

namespace {

using namespace velmora::teamtalk;
using velmora::testing::LocalServerDriver;
using sdk::ClientEvent;
using sdk::Message;
using velmora::platform::PlatformRuntime;
using velmora::testing::collect_until;
using velmora::testing::command_result;
using velmora::testing::is_event;

// Runs the SDK loader and the adapter against test builds of the library and a local server. The
// loader tests vary the runtime's paths or library build and look at the library returned or the
// error text. The adapter tests share a fixture that starts a server with accounts, a channel and
// a logged-in user, then creates one client instance. A test normally logs in first, sends
// commands through the instance, collects events until the one it waits for, and compares them
// with what the server driver recorded.
PlatformRuntime shim_runtime(const char* root) {
    return PlatformRuntime::detect_for("linux", VELMORA_TEST_SDK_ARCH, root, root);
}

// Returns the message of whatever standard exception the load throws, or an empty string when it
// succeeds. An empty result where a refusal was expected therefore means the library was accepted.
std::string load_error(const PlatformRuntime& runtime) {
    try {
        sdk::load_sdk(runtime);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TEST(SdkLoader, loads_the_library_once_per_binding_and_library) {
    const auto runtime = shim_runtime(VELMORA_TEST_SDK_ROOT);
    ASSERT_TRUE(runtime.library_path && runtime.binding_path) << runtime.describe();
    const auto library = sdk::load_sdk(runtime);
    EXPECT_EQ(library->version(), "5.23.0.5202-shim");
    // Compares shared pointers: the second call must hand back the same object, not an equal one
    // loaded again.
    EXPECT_EQ(sdk::load_sdk(runtime), library);
}

TEST(SdkLoader, refuses_a_library_whose_records_differ_and_names_its_version) {
    const auto runtime = shim_runtime(VELMORA_TEST_SDK_WRONG_SIZE_ROOT);
    ASSERT_TRUE(runtime.library_path && runtime.binding_path);
    const std::string error = load_error(runtime);
    EXPECT_NE(error.find("5.99.1.9999-shim-incompativel"), std::string::npos) << error;
    // An eight-byte difference in one record is enough to refuse the library, since every field is
    // read by offset from the binding.
    EXPECT_NE(error.find("registro User tem 3184 bytes na biblioteca e 3176"), std::string::npos) << error;
    // A refusal is not remembered as a loaded library.
    EXPECT_EQ(load_error(runtime), error);
}

TEST(SdkLoader, without_binding_or_library_says_what_is_missing) {
    auto runtime = shim_runtime(VELMORA_TEST_SDK_ROOT);
    runtime.binding_path.reset();
    EXPECT_EQ(load_error(runtime), "A vinculação oficial do SDK TeamTalk (TeamTalk5.json) não foi encontrada.");
    // A fresh runtime brings the binding path back, so only the library is missing this time and
    // the other message must appear.
    runtime = shim_runtime(VELMORA_TEST_SDK_ROOT);
    runtime.library_path.reset();
    EXPECT_EQ(load_error(runtime), PlatformRuntime::missing_library_message());
}

TEST(SdkLoader, an_override_answers_instead_of_loading) {
    auto stand_in = std::make_shared<local::LocalLibrary>("local");
    // Has neither a library nor a binding path, so a successful load can come only from the
    // override.
    PlatformRuntime nothing;
    {
        sdk::ScopedLibraryOverride scope(stand_in);
        EXPECT_EQ(sdk::load_sdk(nothing), stand_in);
    }
    // The override ends with its scope; the same empty runtime must fail again.
    EXPECT_NE(load_error(nothing), "");
}

TEST(SdkLoader, a_library_without_the_sound_output_functions_loads_and_cannot_hear_talkers) {
    // Must exist before the load, because the warning counted below is written while loading.
    velmora::testing::LogCapture log;
    const auto library = sdk::load_sdk(shim_runtime(VELMORA_TEST_SDK_NO_SOUND_ROOT));
    EXPECT_FALSE(library->has_sound_output());
    EXPECT_EQ(log.count("não oferece TT_InitSoundOutputDevice e TT_CloseSoundOutputDevice"), 1u);
    // Loaded once, warned once.
    EXPECT_EQ(sdk::load_sdk(shim_runtime(VELMORA_TEST_SDK_NO_SOUND_ROOT)), library);
    EXPECT_EQ(log.count("não oferece TT_InitSoundOutputDevice"), 1u);
    auto instance = library->create_instance();
    // Both calls answer false when the library lacks the functions. The same virtual device opens
    // with the full test library further down.
    EXPECT_FALSE(instance->init_sound_output_device(sdk::SOUND_DEVICE_VIRTUAL));
    EXPECT_FALSE(instance->close_sound_output_device());
}

// Each test gets its own server, port and instance, so no events or recorded commands carry over.
// Ana is already in the password-protected channel before the bot logs in, which puts both her and
// the channel among the login events.
class SdkAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = velmora::testing::unique_local_port();
        // The port is what ties the two sides together: the instance later connects to this same
        // number.
        server = LocalServerDriver::start({"127.0.0.1", port, "Servidor Ação", false});
        // The accounts must exist before login_user below. The last argument is the user type,
        // which comes back as 1 in the bot's own User record.
        server->add_account("bot", "segredo", 1);
        server->add_account("ana", "a");
        // The quota needs more than 32 bits, so a shortened field shows up wherever the channel is
        // decoded.
        music = server->add_channel(1, "Música", "chave", 10'000'000'000);
        ana = server->login_user("Ana Ação", "ana", "a");
        server->join(ana, music, "chave");
        library = sdk::load_sdk(shim_runtime(VELMORA_TEST_SDK_ROOT));
        instance = library->create_instance();
    }
    void TearDown() override {
        // Releases the client while the server is still running. The library pointer is a fixture
        // member and lives until after this, so it outlasts the instance created from it.
        instance.reset();
        server->shutdown();
    }

    // Connects, logs in and returns every event up to the end of the login command. Tests that
    // ignore the result still need the call: it empties the queue, so that a later collect_until
    // does not start among the login events.
    std::vector<Message> login() {
        EXPECT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
        const int id = instance->do_login("Velmora Ação", "bot", "segredo", "Velmora-bot");
        return collect_until(*instance, [&](const Message& m) { return velmora::testing::finished(m, id); });
    }

    int port = 0;
    std::shared_ptr<LocalServerDriver> server;
    int music = 0;
    int ana = 0;
    std::shared_ptr<sdk::Library> library;
    std::unique_ptr<sdk::Instance> instance;
};

TEST_F(SdkAdapterTest, decodes_events_with_users_channels_and_flags) {
    const auto events = login();
    // Guards the fixed positions used below: connection, start of the command, the bot itself at
    // 2, the music channel at 4 and Ana at 6, with the end of the command last.
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(events[0].event, ClientEvent::con_success);
    EXPECT_EQ(events[1].event, ClientEvent::cmd_processing);
    EXPECT_TRUE(events[1].active);
    EXPECT_FALSE(events.back().active);
    // The closing event carries the id of the command it ends; login is the first command this
    // instance sends.
    EXPECT_EQ(events.back().source, 1);

    const auto me = std::get<sdk::User>(events[2].payload);
    EXPECT_EQ(me.nickname, "Velmora Ação");
    EXPECT_EQ(me.username, "bot");
    EXPECT_EQ(me.user_type, 1u);
    EXPECT_EQ(me.id, instance->my_user_id());

    const auto channel = std::get<sdk::Channel>(events[4].payload);
    EXPECT_EQ(channel.channel_id, music);
    EXPECT_EQ(channel.parent_id, 1);
    EXPECT_EQ(channel.name, "Música");
    EXPECT_TRUE(channel.has_password);
    EXPECT_EQ(channel.disk_quota, 10'000'000'000);  // beyond 32 bits

    const auto joined = std::get<sdk::User>(events[6].payload);
    EXPECT_EQ(joined.id, ana);
    EXPECT_EQ(joined.nickname, "Ana Ação");
    EXPECT_EQ(joined.channel_id, music);

    // The call returns a command id even though the join will be refused. The refusal comes later
    // as an event whose source is that id, which is how a caller matches the two.
    const int wrong = instance->do_join_channel_by_id(music, "errada");
    const auto refused = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_error); });
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().source, wrong);
    const auto error = std::get<sdk::ClientErrorMsg>(refused.back().payload);
    EXPECT_EQ(error.error_no, sdk::errors::WRONG_CHANNEL_PASSWORD);
    EXPECT_EQ(error.message, "Incorrect channel password");
}

TEST_F(SdkAdapterTest, queries_answer_paths_channels_users_and_properties) {
    login();
    EXPECT_EQ(instance->channel_id_from_path("/Música/"), music);
    // Slashes at the ends are optional when looking up a path, but channel_path gives them back on
    // both sides.
    EXPECT_EQ(instance->channel_id_from_path("Música"), music);
    EXPECT_EQ(instance->channel_path(music), "/Música/");
    EXPECT_EQ(instance->channel_path(1), "/");
    // An unknown channel is an empty optional, distinct from the root, whose path is "/" and whose
    // name is an empty string.
    EXPECT_EQ(instance->channel_path(4040), std::nullopt);
    const auto channels = instance->server_channels();
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 2u);
    EXPECT_EQ((*channels)[0].name, "");
    EXPECT_EQ((*channels)[1].disk_quota, 10'000'000'000);
    const auto properties = instance->server_properties();
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->server_name, "Servidor Ação");
    const auto user = instance->user(ana);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "ana");
    const auto channel = instance->channel(music);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name, "Música");
    EXPECT_EQ(instance->user(777), std::nullopt);
}

TEST_F(SdkAdapterTest, texts_travel_both_ways_and_long_ones_are_cut_on_a_character) {
    login();
    // The bot has to be in the channel for Ana's channel message at the end of this test to reach
    // it.
    ASSERT_EQ(command_result(*instance, instance->do_join_channel_by_id(music, "chave")), 0);

    // 300 × "ã" is 600 bytes; the field keeps 511, which would split the 256th: 255 remain.
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "ã";
    const int id = instance->do_text_message({sdk::TextMsgType::user, instance->my_user_id(), "bot", ana, 0, long_text, false});
    ASSERT_EQ(command_result(*instance, id), 0);
    const auto received = server->texts_received_by(ana);
    ASSERT_EQ(received.size(), 1u);
    // 255 characters of two bytes each; the 511th byte stays unused instead of holding half an
    // "ã".
    EXPECT_EQ(received[0].message.size(), 510u);
    EXPECT_EQ(received[0].message, long_text.substr(0, 510));

    const std::string long_nickname(600, 'n');
    ASSERT_EQ(command_result(*instance, instance->do_change_nickname(long_nickname)), 0);
    const auto me = server->find_user("bot");
    ASSERT_TRUE(me);
    // One-byte letters fill the field completely, so here all 511 bytes are kept.
    EXPECT_EQ(me->nickname, std::string(511, 'n'));

    server->send_private(ana, instance->my_user_id(), "Toca “Canção” 🎵");
    auto got = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_user_textmsg); });
    ASSERT_FALSE(got.empty());
    auto text = std::get<sdk::TextMessage>(got.back().payload);
    EXPECT_EQ(text.message, "Toca “Canção” 🎵");
    EXPECT_EQ(text.type, sdk::TextMsgType::user);
    EXPECT_EQ(text.from_user_id, ana);
    EXPECT_EQ(text.from_username, "ana");
    // The message was addressed to the bot, yet the recipient arrives as 0. The type is what marks
    // a text as private.
    EXPECT_EQ(text.to_user_id, 0);

    server->send_channel(ana, "todos");
    got = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_user_textmsg); });
    ASSERT_FALSE(got.empty());
    text = std::get<sdk::TextMessage>(got.back().payload);
    EXPECT_EQ(text.type, sdk::TextMsgType::channel);
    EXPECT_EQ(text.channel_id, music);
}

TEST_F(SdkAdapterTest, files_are_announced_and_listed_with_64_bit_sizes) {
    login();
    ASSERT_EQ(command_result(*instance, instance->do_join_channel_by_id(music, "chave")), 0);
    // 5,000,000,000 cut to 32 bits would be 705,032,704. The returned record holds the id and time
    // the server assigned, which the event must repeat.
    const auto uploaded = server->upload_file(ana, music, "Álbum.flac", 5'000'000'000);
    const auto events = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_file_new); });
    ASSERT_FALSE(events.empty());
    const auto file = std::get<sdk::RemoteFile>(events.back().payload);
    EXPECT_EQ(file.file_name, "Álbum.flac");
    EXPECT_EQ(file.file_size, 5'000'000'000);
    EXPECT_EQ(file.username, "ana");
    EXPECT_EQ(file.file_id, uploaded.file_id);
    EXPECT_EQ(file.upload_time, uploaded.upload_time);
    const auto listed = instance->channel_files(music);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].file_size, 5'000'000'000);
    const auto root_files = instance->channel_files(1);
    // A channel without files gives a present but empty list, which differs from the query giving
    // no answer.
    ASSERT_TRUE(root_files);
    EXPECT_TRUE(root_files->empty());
}

TEST_F(SdkAdapterTest, audio_blocks_reach_the_server_field_by_field) {
    login();
    ASSERT_EQ(command_result(*instance, instance->do_join_channel_by_id(music, "chave")), 0);
    std::vector<std::int16_t> pcm(1920);
    // A ramp from -2000 to 3757, within 16 bits. Neighbouring samples differ, so shifted data or
    // swapped channels would not compare equal.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 3 - 2000);
    // 960 samples per channel times 2 channels matches the 1920 values in the buffer. The other
    // numbers differ from one another, so a mixed-up field is noticed.
    const sdk::AudioBlock block{7, 48000, 2, pcm.data(), 960, 1920, sdk::STREAMTYPE_VOICE};
    ASSERT_TRUE(instance->insert_audio_block(&block));
    // A null block marks the end of the stream and reaches the server as an entry of its own.
    EXPECT_TRUE(instance->insert_audio_block(nullptr));
    EXPECT_TRUE(instance->enable_voice_transmission(true));
    // While voice transmission is on, inserted audio is refused, so the server ends up with two
    // entries: the first block and the end mark.
    EXPECT_FALSE(instance->insert_audio_block(&block));

    const auto audio = server->audio();
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].stream_id, 7);
    EXPECT_EQ(audio[0].sample_rate, 48000);
    EXPECT_EQ(audio[0].channels, 2);
    EXPECT_EQ(audio[0].samples, 960);
    EXPECT_EQ(audio[0].sample_index, 1920u);
    EXPECT_EQ(audio[0].stream_types, sdk::STREAMTYPE_VOICE);
    EXPECT_EQ(audio[0].pcm, pcm);
    EXPECT_TRUE(audio[1].end_of_stream);
}

TEST_F(SdkAdapterTest, voice_states_arrive_with_the_voice_bit_while_the_virtual_device_is_open) {
    // Held by shared pointer so that the server's clock function and the test see the same
    // instant; nothing moves it but the addition below.
    auto now = std::make_shared<local::Clock::time_point>(local::Clock::now());
    server->set_clock([now] { return *now; });
    EXPECT_TRUE(library->has_sound_output());
    EXPECT_FALSE(instance->init_sound_output_device(0));  // no sound hardware here
    // Opened before login, and the server must still know of it once the bot is a user there.
    ASSERT_TRUE(instance->init_sound_output_device(sdk::SOUND_DEVICE_VIRTUAL));
    login();
    ASSERT_EQ(command_result(*instance, instance->do_join_channel_by_id(music, "chave")), 0);
    EXPECT_TRUE(server->sound_output(instance->my_user_id()));

    const auto state_change = [](const Message& m) { return is_event(m, ClientEvent::user_statechange); };
    std::vector<std::int16_t> pcm(1920, 100);
    const sdk::AudioBlock block{1, 48000, 2, pcm.data(), 960, 0, sdk::STREAMTYPE_VOICE};
    // Ana's audio makes the server report her state; the bot hears of it because both are in the
    // channel and its virtual output is open.
    ASSERT_TRUE(server->send_audio(ana, &block));
    auto heard = collect_until(*instance, state_change);
    ASSERT_FALSE(heard.empty());
    auto user = std::get<sdk::User>(heard.back().payload);
    EXPECT_EQ(user.id, ana);
    EXPECT_EQ(user.nickname, "Ana Ação");
    EXPECT_EQ(user.state, sdk::USERSTATE_VOICE);

    *now += std::chrono::milliseconds(20) + local::LocalServer::VOICE_OFF_DELAY;
    heard = collect_until(*instance, state_change);
    ASSERT_FALSE(heard.empty());
    user = std::get<sdk::User>(heard.back().payload);
    EXPECT_EQ(user.id, ana);
    EXPECT_EQ(user.state, 0u);

    // Closed while still logged in, as the check that follows looks the bot up by its user id.
    EXPECT_TRUE(instance->close_sound_output_device());
    EXPECT_FALSE(server->sound_output(instance->my_user_id()));
}

TEST_F(SdkAdapterTest, lost_connection_and_unreachable_server_arrive_as_events) {
    login();
    server->drop_connection(instance->my_user_id());
    EXPECT_FALSE(collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::con_lost); }).empty());
    // After the loss this instance accepts neither a new connection nor commands: connect answers
    // false and a command gives -1 in place of an id. The next attempt therefore uses a fresh
    // instance.
    EXPECT_FALSE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_EQ(instance->do_change_nickname("x"), -1);

    auto fresh = library->create_instance();
    server->set_reachable(false);
    // True says only that the attempt has begun. That the server cannot be reached is learned from
    // the con_failed event.
    EXPECT_TRUE(fresh->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_FALSE(collect_until(*fresh, [](const Message& m) { return is_event(m, ClientEvent::con_failed); }).empty());
    // With no time to wait and the failure already taken, the queue must be empty: it is reported
    // once.
    EXPECT_FALSE(fresh->get_message(0));
}

}  // namespace

namespace {

// The session polls events and sends commands on its thread while the player inserts audio on another.
TEST_F(SdkAdapterTest, audio_thread_and_event_thread_share_an_instance) {
    login();
    ASSERT_EQ(command_result(*instance, instance->do_join_channel_by_id(music, "chave")), 0);
    std::vector<std::int16_t> pcm(1920, 1);
    // Atomic because the player thread counts in it while the test thread is running commands on
    // the same instance.
    std::atomic<int> accepted{0};
    {
        // 50 blocks are 1 s of audio: the queue takes them all without waiting.
        std::jthread player([&] {
            // A refused block is offered again with the same index. The index moves on only after
            // acceptance, so the 50 blocks are numbered 0, 960, up to 47,040 with no gap.
            for (std::uint32_t index = 0; accepted < 50;) {
                const sdk::AudioBlock block{1, 48000, 2, pcm.data(), 960, index, sdk::STREAMTYPE_VOICE};
                if (instance->insert_audio_block(&block)) {
                    ++accepted;
                    index += 960;
                }
            }
            // Sent after the fiftieth accepted block, which makes it the 51st entry on the server.
            instance->insert_audio_block(nullptr);
        });
        for (int i = 0; i < 20; ++i) {
            // Each status change waits for its own result, so events are being polled here while
            // the player inserts audio.
            EXPECT_EQ(command_result(*instance, instance->do_change_status(sdk::STATUS_NEUTRAL, "Reproduzindo")), 0);
        }
    }
    // The player thread was joined when its scope closed, so the count and the server's records
    // are final from here on.
    EXPECT_EQ(accepted, 50);
    const auto audio = server->audio();
    ASSERT_EQ(audio.size(), 51u);
    EXPECT_EQ(audio[49].sample_index, 49u * 960);
    EXPECT_TRUE(audio[50].end_of_stream);
    EXPECT_EQ(server->status_changes().size(), 20u);
}

}  // namespace
