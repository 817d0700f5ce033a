#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "playback/stream_spec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "playback/fault_server.h"
#include "playback/http_feeder.h"
#include "util/clock.h"
#include "util/process.h"

namespace {

using namespace velmora::playback;
using velmora::testing::FaultServer;
using velmora::testing::Fault;
using Kind = velmora::testing::Fault::Kind;
using End = FeedResult::End;

struct FeedCase {
    const char* name;
    std::vector<Fault> faults;
    bool renewer;
    End end;
    std::size_t delivered;  // bytes the child received; npos: the whole file
    int renewals;
};

// Feeds through `cat`, whose output is exactly what the feeder wrote into its input.
TEST(HttpFeeder, ResumesByRangeAndRenewsWithoutLossOrDuplicate) {
    const std::string body = velmora::testing::counting_wav(48000);  // one second, 192 044 bytes
    const std::size_t all = std::string::npos;
    const FeedCase cases[] = {
        {"clean", {}, true, End::complete, all, 0},
        {"two closes, a reset and a refusal",
         {{Kind::close_after, 10000}, {Kind::reset_after, 30000}, {Kind::status, 0, 403}, {Kind::close_after, 70000}},
         true, End::complete, all, 1},
        {"429 then 401", {{Kind::status, 0, 429}, {Kind::status, 0, 401}}, true, End::complete, all, 2},
        {"whole file to a ranged request", {{Kind::close_after, 5000}, {Kind::ignore_range}}, true,
         End::range_ignored, 5000, 0},
        {"refusal without renewal", {{Kind::close_after, 4000}, {Kind::status, 0, 403}}, false, End::refused, 4000, 0},
        {"slow drip", {{Kind::drip, 32768, 0, std::chrono::milliseconds(5)}}, true, End::complete, all, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        server.serve("/a.wav", body);
        server.serve("/b.wav", body);
        server.script(c.faults);
        velmora::util::Process child({.argv = {"cat"},
                                      .input = velmora::util::StreamMode::pipe,
                                      .output = velmora::util::StreamMode::pipe,
                                      .error = velmora::util::StreamMode::null});
        std::string received;
        std::thread reader([&] {
            char buffer[65536];
            while (true) {
                auto r = child.read(velmora::util::Stream::output, buffer);
                if (r.status != velmora::util::IoStatus::ok) break;
                received.append(buffer, r.size);
            }
        });
        int renewals = 0;
        FeedHooks hooks;
        hooks.backoff_seconds = 0.001;
        if (c.renewer)
            hooks.renew = [&](std::uint64_t, const std::string& reason) -> std::optional<velmora::media::StreamRecord> {
                EXPECT_THAT(reason, ::testing::HasSubstr("ao retomar transferência"));
                ++renewals;
                return velmora::testing::stream({.url = server.url("/b.wav"),
                                                    .headers = {{"Cookie", "renewed=1"}}});
            };
        const FeedResult result =
            feed_http_stream(child, velmora::testing::stream({.url = server.url("/a.wav"), .headers = {{"Cookie", "k=v"}}}), hooks);
        reader.join();
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(renewals, c.renewals);
        const std::size_t expected = c.delivered == all ? body.size() : c.delivered;
        ASSERT_EQ(received.size(), expected);
        EXPECT_TRUE(received == body.substr(0, expected));
        // Every request asks for identity encoding and a range from the bytes delivered so far.
        std::uint64_t last_start = 0;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.headers.at("accept-encoding"), "identity");
            ASSERT_TRUE(request.range_start);
            EXPECT_GE(*request.range_start, last_start);
            last_start = *request.range_start;
            EXPECT_EQ(request.headers.at("cookie"), request.path == "/b.wav" ? "renewed=1" : "k=v");
        }
    }
}

TEST(HttpFeeder, GivesUpAfterTwentyReconnects) {
    const std::string body = velmora::testing::counting_wav(4800);
    FaultServer server;
    server.serve("/a.wav", body);
    std::vector<Fault> faults;
    for (int i = 0; i < 30; ++i) faults.push_back({Kind::close_after, 100});
    server.script(faults);
    velmora::util::Process child({.argv = {"cat"},
                                  .input = velmora::util::StreamMode::pipe,
                                  .output = velmora::util::StreamMode::null,
                                  .error = velmora::util::StreamMode::null});
    FeedHooks hooks;
    hooks.backoff_seconds = 0.001;
    const FeedResult result = feed_http_stream(child, velmora::testing::stream({.url = server.url("/a.wav")}), hooks);
    EXPECT_EQ(result.end, End::gave_up);
    EXPECT_EQ(result.reconnects, HTTP_PIPE_MAX_RECONNECTS);
    EXPECT_EQ(result.bytes, 2100u);
}

// Answers every connection on 127.0.0.1 with the same raw response, then closes it.
class RawResponder {
public:
    explicit RawResponder(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const auto n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                [[maybe_unused]] const auto sent = ::write(client, response_.data(), response_.size());
                ::close(client);
            }
        });
    }
    ~RawResponder() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.wav"; }

private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Byte counts a server may send that fit no 64-bit number: the transfer goes on as for a length it does not know,
// and nothing is thrown through libcurl.
TEST(HttpFeeder, ByteCountsBeyondAnyNumberAreIgnored) {
    const std::string huge = "99999999999999999999999";
    const std::string headers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + huge + "\r\n",
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/" + huge + "\r\nContent-Length: 4\r\n",
    };
    for (const auto& head : headers) {
        SCOPED_TRACE(head);
        RawResponder server(head + "Connection: close\r\n\r\nabcd");
        velmora::util::Process child({.argv = {"cat"},
                                      .input = velmora::util::StreamMode::pipe,
                                      .output = velmora::util::StreamMode::null,
                                      .error = velmora::util::StreamMode::null});
        FeedHooks hooks;
        hooks.backoff_seconds = 0.001;
        const FeedResult result = feed_http_stream(child, velmora::testing::stream({.url = server.url()}), hooks);
        EXPECT_GE(result.bytes, 4u);
        EXPECT_FALSE(result.total) << *result.total;
    }
}

TEST(ReadinessProbe, RefusedOnlyByAuthorisationAndRateStatuses) {
    FaultServer server;
    server.serve("/v", "xy");
    const std::pair<Fault, bool> cases[] = {{{Kind::status, 0, 403}, false}, {{Kind::status, 0, 429}, false},
                                            {{Kind::status, 0, 500}, true},  {{Kind::none}, true}};
    for (const auto& [fault, ready] : cases) {
        server.script({fault});
        EXPECT_EQ(probe_youtube_direct_stream(velmora::testing::stream({.url = server.url("/v")})).ready, ready) << fault.status;
    }
    EXPECT_EQ(server.requests().back().headers.at("range"), "bytes=0-1");
    EXPECT_EQ(probe_youtube_direct_stream(velmora::testing::stream({.url = "/local/file.webm"})).status, "local");
    // Nobody listening: counts as ready.
    EXPECT_TRUE(probe_youtube_direct_stream(velmora::testing::stream({.url = "http://127.0.0.1:1/v"})).ready);
}

TEST(ReadinessProbe, WaitStartsAfterEightSecondsOfRefusalsOrWhenSuperseded) {
    FaultServer server;
    server.serve("/v", "xy");
    std::vector<Fault> refusals(40, Fault{Kind::status, 0, 403});
    server.script(refusals);
    auto clock = std::make_shared<velmora::util::ManualClock>();
    std::atomic<bool> done{false};
    bool answer = false;
    std::thread waiter([&] {
        answer = wait_for_youtube_direct_stream_ready(velmora::testing::stream({.url = server.url("/v")}), [] { return true; }, clock);
        done = true;
    });
    while (!done) {
        if (clock->wait_for_waiters(1, std::chrono::milliseconds(50))) clock->advance(std::chrono::milliseconds(50));
    }
    waiter.join();
    EXPECT_TRUE(answer);
    // Refused every time, FFmpeg starts anyway once a probe comes at or past 8 s: first probe at 1 s, then one
    // 0.75 s after each refusal, so at most 11 (the test moves time while the waiter may still be waking, so
    // time can run ahead of the probes, never behind).
    const std::size_t probes = server.requests().size();
    EXPECT_GE(probes, 1u);
    EXPECT_LE(probes, 11u);

    std::atomic<bool> active{true};
    std::thread superseded([&] {
        answer = wait_for_youtube_direct_stream_ready(velmora::testing::stream({.url = server.url("/v")}), [&] { return active.load(); },
                                                      clock);
    });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    active = false;
    clock->advance(std::chrono::milliseconds(100));
    superseded.join();
    EXPECT_FALSE(answer);
    EXPECT_EQ(server.requests().size(), probes);
}

}  // namespace
