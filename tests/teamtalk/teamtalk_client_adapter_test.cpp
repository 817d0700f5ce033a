// The session through the program's own library loading and adapter, over the test build of the vendor
// library (which reaches the local server): the same records and events as the vendor's C interface.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/platform_runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "teamtalk/client_harness.h"
#include "teamtalk/message_splitter.h"

namespace {

using namespace velmora::teamtalk;
using velmora::testing::ClientHarness;
using velmora::testing::TempDir;
using Json = velmora::config::Json;
using Kind = local::CommandRecord::Kind;

velmora::platform::PlatformRuntime shim(const char* root) {
    return velmora::platform::PlatformRuntime::detect_for("linux", VELMORA_TEST_SDK_ARCH, root, root);
}

TEST(TeamTalkClientAdapter, a_session_through_the_vendor_interface) {
    ClientHarness h;
    TempDir dir;
    const int lobby = h.server->add_channel(1, "Sala de Música", "", 1 << 20);
    h.set("channel", "/Sala de Música/");
    auto& client = h.make_client(velmora::platform::PlatformRuntime::detect_for(
        "linux", VELMORA_TEST_SDK_ARCH, VELMORA_TEST_SDK_ROOT, VELMORA_TEST_SDK_ROOT));
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    // The status text follows the `joined` event.
    EXPECT_TRUE(h.eventually([&] { return h.statuses().back() == "Conectado e presente no canal /Sala de Música/."; }));
    EXPECT_EQ(h.recorded("channels").back().event.payload["server_name"], "Servidor de teste");

    // A private text in; a long accented reply out in the splitter's pieces.
    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->join(ana, lobby);
    h.server->send_private(ana, h.bot_id(), "tocar canção");
    ASSERT_TRUE(h.eventually([&] { return h.received().size() == 1; }));
    EXPECT_EQ(h.received()[0].text, "tocar canção");
    EXPECT_EQ(h.received()[0].user.nickname, "Ana");
    EXPECT_EQ(h.received()[0].user.channel_id, lobby);

    std::string reply;
    while (reply.size() < 1000) reply += "ação ";
    client.send_private_id(ana, reply);
    const auto expected = split_message(reply);
    ASSERT_TRUE(h.eventually([&] { return h.server->texts_received_by(ana).size() == expected.size(); }));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(h.server->texts_received_by(ana)[i].message, expected[i]);
    }

    // Voice blocks keep their stream id and positions through the records.
    std::vector<std::uint8_t> pcm(3840, 3);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.insert_audio(pcm, 48000, 2, 960));
    const auto audio = h.server->audio();
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1].stream_id, 1);
    EXPECT_EQ(audio[1].sample_index, 960u);

    // An upload confirmed by its new file, then a refusal with the server's code.
    velmora::testing::write_file(dir / "Canção.mp3", std::string(500, 'c'));
    const auto upload = h.waiting_call([&] { return client.upload_file((dir / "Canção.mp3").string()); });
    EXPECT_EQ(h.waiting_call([&] { return client.wait_uploaded_file(upload, "canção.mp3", 10.0); }).size, 500);
    velmora::testing::write_file(dir / "grande.mp3", std::string(2 << 20, 'g'));
    const auto refused = h.waiting_call([&] { return client.upload_file((dir / "grande.mp3").string()); });
    try {
        h.waiting_call([&] { return client.wait_uploaded_file(refused, "grande.mp3", 10.0); });
        FAIL() << "no refusal";
    } catch (const TeamTalkUploadError& error) {
        EXPECT_EQ(error.code(), 2008);
    }
    const auto info = h.waiting_call([&] { return client.channel_info(); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->disk_quota, 1 << 20);
    EXPECT_EQ(h.waiting_call([&] { return client.list_channel_files(); }).size(), 1u);
}

// Who talks, through the vendor interface: the session opens the virtual sound device and hands on the voices
// of its channel, until it is told to stop listening.
TEST(TeamTalkClientAdapter, voices_of_the_channel_reach_the_session_while_it_listens) {
    ClientHarness h;
    std::mutex mutex;
    std::vector<TeamTalkVoice> voices;
    auto& client = h.make_client(shim(VELMORA_TEST_SDK_ROOT));
    client.set_voice_handler([&](const TeamTalkVoice& voice) {
        std::lock_guard lock(mutex);
        voices.push_back(voice);
    });
    client.set_listening_to_talkers(true);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    EXPECT_TRUE(client.listening_to_talkers());
    EXPECT_TRUE(h.server->sound_output(h.bot_id()));

    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->join(ana, h.server->root_channel_id());
    std::vector<std::int16_t> pcm(1920, 5);
    const sdk::AudioBlock block{1, 48000, 2, pcm.data(), 960, 0, sdk::STREAMTYPE_VOICE};
    ASSERT_TRUE(h.server->send_audio(ana, &block));
    ASSERT_TRUE(h.eventually([&] {
        std::lock_guard lock(mutex);
        return voices.size() == 1;
    }));
    // An idle session does not move the clock: the test lets the voice's half second pass.
    h.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(h.eventually([&] {
        std::lock_guard lock(mutex);
        return voices.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(voices[0].user.id, ana);
        EXPECT_EQ(voices[0].user.nickname, "Ana");
        EXPECT_TRUE(voices[0].talking);
        EXPECT_FALSE(voices[0].own);
        EXPECT_EQ(voices[1].user.id, ana);
        EXPECT_FALSE(voices[1].talking);
    }

    client.set_listening_to_talkers(false);
    EXPECT_FALSE(client.listening_to_talkers());
    EXPECT_FALSE(h.server->sound_output(h.bot_id()));
}

// A library without the sound device functions: no listening, one warning, and the session works as ever.
TEST(TeamTalkClientAdapter, a_library_without_the_sound_device_still_serves_the_session) {
    velmora::testing::LogCapture log;
    ClientHarness h;
    auto& client = h.make_client(shim(VELMORA_TEST_SDK_NO_SOUND_ROOT));
    client.set_listening_to_talkers(true);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    EXPECT_FALSE(client.listening_to_talkers());
    EXPECT_FALSE(h.server->sound_output(h.bot_id()));
    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->send_private(ana, h.bot_id(), "oi");
    ASSERT_TRUE(h.eventually([&] { return h.received().size() == 1; }));

    h.server->drop_connection(h.bot_id());
    ASSERT_TRUE(h.eventually([&] { return h.joined(2); }));
    EXPECT_FALSE(client.listening_to_talkers());
    EXPECT_EQ(log.count("Não foi possível iniciar o dispositivo de som virtual"), 1u);
}

}  // namespace
