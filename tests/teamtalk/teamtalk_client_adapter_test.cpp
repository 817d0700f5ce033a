// The session through the program's own library loading and adapter, over the test build of the vendor
// library (which reaches the local server): the same records and events as the vendor's C interface.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform_runtime.h"
#include "support/temp_dir.h"
#include "teamtalk/client_harness.h"
#include "teamtalk/message_splitter.h"

namespace {

using namespace velmora::teamtalk;
using velmora::testing::ClientHarness;
using velmora::testing::TempDir;
using Json = velmora::config::Json;
using Kind = local::CommandRecord::Kind;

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

}  // namespace
