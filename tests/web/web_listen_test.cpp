// "Ouvir" over real HTTP: the route that streams a running profile's audio to the page.

#include <httplib.h>

#include <atomic>
#include <thread>

#include "listen/ogg_opus_reader.h"
#include "support/gate.h"
#include "web/web_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class WebListen : public WebTest {
protected:
    // A running profile whose (fake) bot has a listening stream.
    std::string running_profile(const std::string& nickname = "Alpha") {
        const std::string id = add(nickname);
        supervisor->start(id);
        EXPECT_NE(bot_of(id), nullptr);
        EXPECT_TRUE(wait_state(id, "Conectando"));
        return id;
    }

    // Streams the route as the page's audio element would, until `enough` bytes came (then hangs up) or the
    // server ends the answer. Answers the status and the bytes.
    // `received`, when given, follows how many bytes came so far.
    std::pair<int, std::string> listen(const std::string& id, std::size_t enough, const std::string& cookie,
                                       std::atomic<std::size_t>* received = nullptr) {
        httplib::Client http("127.0.0.1", server->port());
        http.set_read_timeout(10);
        httplib::Headers headers{{"Range", "bytes=0-"}};
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        std::string body;
        int status = 0;
        auto result = http.Get(
            "/api/profile/" + id + "/listen", headers,
            [&](const httplib::Response& response) {
                status = response.status;
                return true;
            },
            [&](const char* data, std::size_t length) {
                body.append(data, length);
                if (received) *received = body.size();
                return body.size() < enough;
            });
        if (result) status = result->status;
        return {status, body};
    }
};

TEST_F(WebListen, OnlyALoggedInSessionHearsARunningProfile) {
    start_server();
    const std::string id = running_profile();
    auto [status, body] = listen(id, 1, "");
    EXPECT_EQ(status, 401);
    EXPECT_FALSE(bot_of(id)->listen_->encoding());

    WebClient& me = logged_in();
    const std::string stopped = add("Parado");
    auto refused = me.get("/api/profile/" + stopped + "/listen");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["error"], "Este perfil não está em execução. Ligue o perfil para ouvi-lo.");
    EXPECT_EQ(me.get("/api/profile/nenhum/listen").status, 404);

    auto [ok, stream] = listen(id, 4000, me.cookie());
    EXPECT_EQ(ok, 200) << "the whole stream, whatever range was asked for";
    ASSERT_GE(stream.size(), 4000u);
    EXPECT_EQ(stream.substr(0, 4), "OggS");
    const OggStreamRead read = read_ogg_stream(stream);
    ASSERT_GE(read.packets.size(), 3u);
    EXPECT_EQ(read.packets[0].substr(0, 8), "OpusHead");
    EXPECT_EQ(read.skipped, 0);
    // Hanging up is noticed: the encoder stops within a second.
    EXPECT_TRUE(eventually([&] { return !bot_of(id)->listen_->encoding(); }, 1000ms));
}

TEST_F(WebListen, TheFourthListenerIsRefusedAndStoppingTheProfileEndsEveryStream) {
    start_server();
    WebClient& me = logged_in();
    const std::string id = running_profile();
    auto stream = bot_of(id)->listen_;
    std::vector<std::thread> listeners;
    std::vector<std::pair<int, std::string>> heard(3);
    for (int i = 0; i < 3; ++i)
        listeners.emplace_back([&, i] { heard[i] = listen(id, 100 * 1000 * 1000, me.cookie()); });
    ASSERT_TRUE(eventually([&] { return stream->listeners() == 3; }));

    auto fourth = me.get("/api/profile/" + id + "/listen");
    EXPECT_EQ(fourth.status, 429);
    EXPECT_EQ(fourth.json()["error"], "Muitas pessoas já estão ouvindo este perfil.");

    supervisor->stop(id);
    for (auto& listener : listeners) listener.join();  // each answer ended: nobody hangs
    for (const auto& [status, body] : heard) {
        EXPECT_EQ(status, 200);
        const OggStreamRead read = read_ogg_stream(body);
        ASSERT_FALSE(read.pages.empty());
        EXPECT_TRUE(read.pages.back().eos) << "the stream ends with its last page";
    }
    EXPECT_FALSE(stream->encoding());
    EXPECT_EQ(me.get("/api/profile/" + id + "/listen").status, 409);
}

TEST_F(WebListen, ClosingTheManagerEndsAListenersAnswer) {
    start_server();
    WebClient& me = logged_in();
    const std::string id = running_profile();
    auto stream = bot_of(id)->listen_;
    std::pair<int, std::string> heard;
    std::atomic<std::size_t> received{0};
    std::thread listener([&] { heard = listen(id, 100 * 1000 * 1000, me.cookie(), &received); });
    const bool flowing = eventually([&] { return received > 0; });
    const auto started = std::chrono::steady_clock::now();
    server->close();
    listener.join();
    ASSERT_TRUE(flowing);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the manager's end does not wait for a listener";
    EXPECT_EQ(heard.second.substr(0, 4), "OggS");
    EXPECT_TRUE(eventually([&] { return !stream->encoding(); }, 1000ms));
}

}  // namespace
}  // namespace velmora::testing
