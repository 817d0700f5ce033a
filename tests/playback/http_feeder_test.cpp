/*
 * Runs the HTTP feeder against loopback servers that close, reset, refuse or redirect, and checks
 * that the child process gets the right bytes and that the feed ends for the right reason. A test
 * first gives the server its files and a list of faults, then feeds a `cat` child, and last
 * compares the FeedResult with the received bytes and the recorded requests. Faults are used up
 * one per request, so their order is the order of the connections. The hooks play the part of the
 * player: they hand out a renewed address, stop the feed or note how it ended. The last two tests
 * cover the readiness probe and the wait built on it, the latter on a clock moved by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "playback/stream_spec.h"

#include <atomic>
#include <memory>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "media/link_guard.h"
#include "playback/cat_child.h"
#include "playback/fault_server.h"
#include "playback/public_stand_in.h"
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
    // When false, `renew` stays unset, and a refusal ends the feed because there is no other
    // address to turn to.
    bool renewer;
    End end;
    std::size_t delivered;  // bytes the child received; npos: the whole file
    int renewals;
};

// Feeds `stream` through `cat` and answers what the child received.
std::string feed_and_collect(const velmora::media::StreamRecord& stream, const FeedHooks& hooks, FeedResult& result) {
    return velmora::testing::collect_through_cat(
        [&](velmora::util::Process& child) { return feed_http_stream(child, stream, hooks); }, result);
}

// Feeds through `cat`, whose output is exactly what the feeder wrote into its input.
TEST(HttpFeeder, ResumesByRangeAndRenewsWithoutLossOrDuplicate) {
    const std::string body = velmora::testing::counting_wav(48000);  // one second, 192 044 bytes
    const std::size_t all = std::string::npos;
    // In the second row the first answer ends at byte 10000, the next is reset at 40000 or
    // earlier, the 403 brings the renewed address, and that one breaks once more before the rest
    // arrives. In the fourth row a 200 answers a request from byte 5000; writing it would repeat
    // the first 5000 bytes, so the feed ends there.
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
        // A new server for each row, so that faults and recorded requests of one row do not leak
        // into the next.
        FaultServer server;
        server.serve("/a.wav", body);
        server.serve("/b.wav", body);
        server.script(c.faults);
        int renewals = 0;
        FeedHooks hooks;
        hooks.backoff_seconds = 0.001;
        if (c.renewer)
            hooks.renew = [&](std::uint64_t, const std::string& reason) -> std::optional<velmora::media::StreamRecord> {
                EXPECT_THAT(reason, ::testing::HasSubstr("ao retomar transferência"));
                ++renewals;
                // The renewed record brings its own cookie, so the check below can tell whether
                // the headers changed together with the address.
                return velmora::testing::stream({.url = server.url("/b.wav"),
                                                    .headers = {{"Cookie", "renewed=1"}}});
            };
        FeedResult result;
        const std::string received = feed_and_collect(
            velmora::testing::stream({.url = server.url("/a.wav"), .headers = {{"Cookie", "k=v"}}}), hooks, result);
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(renewals, c.renewals);
        const std::size_t expected = c.delivered == all ? body.size() : c.delivered;
        ASSERT_EQ(received.size(), expected);
        // Compared inside EXPECT_TRUE, so that a failure does not print close to 200 KB of binary
        // data.
        EXPECT_TRUE(received == body.substr(0, expected));
        // Every request asks for identity encoding and a range from the bytes delivered so far.
        std::uint64_t last_start = 0;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.headers.at("accept-encoding"), "identity");
            // Even the first request carries a range, from byte 0. The assertion stops the test
            // before the value is read from an empty optional.
            ASSERT_TRUE(request.range_start);
            // Equal starts are allowed: a refused request delivers nothing, so the next one asks
            // from the same byte.
            EXPECT_GE(*request.range_start, last_start);
            last_start = *request.range_start;
            EXPECT_EQ(request.headers.at("cookie"), request.path == "/b.wav" ? "renewed=1" : "k=v");
        }
    }
}

// Each connection brings 100 bytes, too few to count as steady flow, so every drop uses up part of
// the budget. The first call plus twenty reconnects make 21 connections and 2100 bytes, far from
// the 19244 of the file, and the 30 faults outlast them.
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

// A refusal mid-file renews the URL; the rest comes from it only when it is provably the same file.
TEST(HttpFeeder, ARenewedUrlResumesOnlyOnTheSameFile) {
    const std::string body = velmora::testing::counting_wav(48000);
    const std::string etag_a = "ETag: \"a\"", etag_b = "ETag: \"b\"";
    const std::string monday = "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string tuesday = "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT";
    struct Case {
        const char* name;
        std::string renewed;
        std::vector<std::string> old_headers, new_headers;
        bool same;
    };
    // A validator that only one side sends proves no difference, so the length decides. With 400
    // more bytes the total in the answer is 192444 instead of 192044, which is enough to reject
    // the file without any validator.
    const Case cases[] = {
        {"same length, no validator", body, {}, {}, true},
        {"same length and ETag", body, {etag_a}, {etag_a}, true},
        {"a validator on one side only", body, {etag_a}, {}, true},
        {"another length", body + std::string(400, '\x01'), {}, {}, false},
        {"same length, another ETag", body, {etag_a}, {etag_b}, false},
        {"same length, another Last-Modified", body, {monday}, {tuesday}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        server.serve("/a.wav", body, c.old_headers);
        server.serve("/b.wav", c.renewed, c.new_headers);
        // The first answer stops after 40000 bytes and the second request is refused, so the
        // renewed address is asked for the rest from byte 40000 on.
        server.script({{Kind::close_after, 40000}, {Kind::status, 0, 403}});
        FeedHooks hooks;
        hooks.backoff_seconds = 0.001;
        hooks.renew = [&](std::uint64_t, const std::string&) -> std::optional<velmora::media::StreamRecord> {
            return velmora::testing::stream({.url = server.url("/b.wav")});
        };
        std::vector<std::uint64_t> restarts;
        // Notes just the endings that ask for a restart, so an ordinary end leaves the list empty.
        // The position counts the bytes already written to the child.
        hooks.before_close = [&](const FeedResult& ending) {
            if (ending.end == End::restart_at_position) restarts.push_back(ending.bytes);
        };
        FeedResult result;
        const std::string received =
            feed_and_collect(velmora::testing::stream({.url = server.url("/a.wav")}), hooks, result);
        if (c.same) {
            EXPECT_EQ(result.end, End::complete);
            EXPECT_TRUE(received == body);
            EXPECT_TRUE(restarts.empty());
        } else {
            // Not a byte of the other file reaches FFmpeg; the player is told to restart by time.
            EXPECT_EQ(result.end, End::restart_at_position);
            EXPECT_EQ(result.bytes, 40000u);
            EXPECT_TRUE(received == body.substr(0, 40000));
            // One entry, so the hook reported the restart once, at the byte where the old file
            // broke off.
            EXPECT_EQ(restarts, std::vector<std::uint64_t>{40000});
        }
    }
}

TEST(HttpFeeder, DropsAfterSteadyFlowNeverUseUpTheReconnectBudget) {
    // A long live stream: more drops than the budget, each after the stream flowed steadily again.
    const std::size_t steady = HTTP_PIPE_STEADY_BYTES + 4096;
    const int drops = HTTP_PIPE_MAX_RECONNECTS + 5;
    // A frame has four bytes, hence the division. The body is about `drops` + 1 portions long:
    // every scripted drop cuts off a full portion and one more is left for the answer that
    // completes the file.
    const std::string body = velmora::testing::counting_wav(steady * (drops + 1) / 4);
    FaultServer server;
    server.serve("/live.wav", body);
    server.script(std::vector<Fault>(drops, Fault{Kind::close_after, steady}));
    velmora::util::Process child({.argv = {"cat"},
                                  .input = velmora::util::StreamMode::pipe,
                                  .output = velmora::util::StreamMode::null,
                                  .error = velmora::util::StreamMode::null});
    FeedHooks hooks;
    hooks.backoff_seconds = 0.001;
    const FeedResult result = feed_http_stream(child, velmora::testing::stream({.url = server.url("/live.wav")}), hooks);
    EXPECT_EQ(result.end, End::complete);
    // The result counts all drops, also those no longer held against the budget, so it can exceed
    // HTTP_PIPE_MAX_RECONNECTS.
    EXPECT_EQ(result.reconnects, drops);
    EXPECT_EQ(result.bytes, body.size());
}

// A live transmission is joined anew after every drop and every end, without a byte range, until the
// listener stops it: it never ends by itself.
TEST(HttpFeeder, ALiveTransmissionIsCalledAgainUntilStopped) {
    const std::string body = velmora::testing::counting_wav(4800);
    FaultServer server;
    server.serve("/radio", body);
    // Once these three are used up the server sends the whole body each time. For a file that
    // would be the end; for a live stream it is one more reason to call again.
    server.script({{Kind::close_after, 1000}, {Kind::reset_after, 500}, {Kind::status, 0, 503}});
    velmora::util::Process child({.argv = {"cat"},
                                  .input = velmora::util::StreamMode::pipe,
                                  .output = velmora::util::StreamMode::null,
                                  .error = velmora::util::StreamMode::null});
    FeedHooks hooks;
    hooks.backoff_seconds = 0.001;
    // The server records a request before it answers, so this turns false as soon as the sixth
    // call arrives, possibly in the middle of its body. Six calls are the first one and five
    // reconnects.
    hooks.active = [&] { return server.requests().size() < 6; };
    auto stream = velmora::testing::stream({.url = server.url("/radio")});
    stream.live = true;
    const FeedResult result = feed_http_stream(child, stream, hooks);
    EXPECT_EQ(result.end, End::superseded);
    EXPECT_EQ(result.reconnects, 5);
    // Two whole answers after the drops and the refusal; the sixth call is cut short by the stop.
    EXPECT_GE(result.bytes, 1000 + 500 + 2 * body.size());
    EXPECT_LE(result.bytes, 1000 + 500 + 3 * body.size());
    for (const auto& request : server.requests()) EXPECT_FALSE(request.range_start) << "a live call asks no range";
}

using velmora::testing::local_twin;
using velmora::testing::PublicStandIn;

TEST(HttpFeeder, AUserLinkNeverConnectsToAPrivateAddress) {
    const std::string body = velmora::testing::counting_wav(4800);
    FaultServer outside("127.0.0.2");
    auto local = local_twin(outside);
    ASSERT_TRUE(local) << "port " << outside.port() << " is taken on 127.0.0.1";
    outside.serve("/a.wav", body);
    local->serve("/router.wav", body);
    outside.redirect("/moved.wav", local->url("/router.wav"));
    std::atomic<int> answers{0};
    // A name that answers the public address to the link check, then the local one to the fetch.
    PublicStandIn policy([&](const std::string& host) -> std::vector<std::string> {
        if (host != "rebound.test") return {};
        // The first answer goes to the link check below, which must therefore run before any fetch
        // of this name. Later lookups get the local address.
        return {++answers == 1 ? "127.0.0.2" : "127.0.0.1"};
    });
    ASSERT_FALSE(velmora::media::host_resolves_to_private("rebound.test"));
    // Only the local server has this path, so a connection that got through would deliver a full
    // file and show up in its requests.
    const std::string rebound = "http://rebound.test:" + std::to_string(outside.port()) + "/router.wav";

    struct Case {
        const char* name;
        std::string url;
        End end;
    };
    const Case cases[] = {
        {"a public file", outside.url("/a.wav"), End::complete},
        {"a public page that redirects to the local network", outside.url("/moved.wav"), End::private_address},
        {"a name rebound to the local network", rebound, End::private_address},
        {"a private address itself", local->url("/router.wav"), End::private_address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = velmora::testing::stream({.url = c.url});
        // Marks the link as a user's; without it the redirect is followed, as the end of this test
        // shows.
        stream.public_only = true;
        FeedHooks hooks;
        hooks.backoff_seconds = 0.001;
        FeedResult result;
        const std::string received = feed_and_collect(stream, hooks, result);
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(received.size(), c.end == End::complete ? body.size() : 0u);
        // The readiness probe goes no further: refused, it counts as ready and leaves the refusal to the feeder.
        EXPECT_TRUE(probe_youtube_direct_stream(stream).ready);
    }
    // Checked before the last part, which reaches the local server on purpose.
    EXPECT_TRUE(local->requests().empty());
    EXPECT_EQ(answers.load(), 3);  // the check, the fetch, the probe

    // The operator's own check is not a user's link: the same redirect is followed.
    FeedResult followed;
    const std::string received = feed_and_collect(velmora::testing::stream({.url = outside.url("/moved.wav")}), {}, followed);
    EXPECT_EQ(followed.end, End::complete);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_EQ(local->requests().size(), 1u);
}

// Answers every connection on 127.0.0.1 with the same raw response, then closes it.
class RawResponder {
public:
    // The response is sent as it stands, so it can carry lengths that do not match its body;
    // FaultServer works them out from the real size. The port is left at 0 for the kernel to
    // choose and is read back once the socket listens.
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
            // Serves one client after another until accept fails, which the destructor brings
            // about.
            while (true) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                std::string request;
                char buffer[4096];
                // The request is read to its blank line before the answer goes out. Closing a
                // socket with unread input can send a reset, and the client might then lose the
                // response.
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
    // On Linux, shutting down a listening socket wakes a thread blocked in accept, which makes the
    // join possible. The descriptor is closed after the join, so its number cannot be reused while
    // the thread still has it.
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
    // One row has the oversized number as the length of the answer, the other as the total of the
    // file next to a correct length of 4.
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
        // At least four, not exactly: every further request would get the same four bytes again.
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
        // Replaces the list for each row, and a probe sends one request, so each row meets exactly
        // its own fault.
        server.script({fault});
        EXPECT_EQ(probe_youtube_direct_stream(velmora::testing::stream({.url = server.url("/v")})).ready, ready) << fault.status;
    }
    // The probe asks for two bytes, enough to learn the status without fetching the file. The next
    // probes do not reach this server, so this stays its last request.
    EXPECT_EQ(server.requests().back().headers.at("range"), "bytes=0-1");
    EXPECT_EQ(probe_youtube_direct_stream(velmora::testing::stream({.url = "/local/file.webm"})).status, "local");
    // Nobody listening: counts as ready.
    EXPECT_TRUE(probe_youtube_direct_stream(velmora::testing::stream({.url = "http://127.0.0.1:1/v"})).ready);
}

TEST(ReadinessProbe, WaitStartsAfterEightSecondsOfRefusalsOrWhenSuperseded) {
    FaultServer server;
    server.serve("/v", "xy");
    // More refusals than the wait can use up, so it cannot end through a good answer.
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
        // Time moves in 50 ms steps, and just when the waiter is blocked on the clock. The
        // real-time limit brings the loop back to `done` once no wait follows.
        if (clock->wait_for_waiters(1, std::chrono::milliseconds(50))) clock->advance(std::chrono::milliseconds(50));
    }
    waiter.join();
    EXPECT_TRUE(answer);
    // Refused every time, FFmpeg starts anyway once a probe comes at or past 8 s: first probe at 1 s, then one
    // 0.75 s after each refusal, so at most 11 (the test moves time while the waiter may still be waking, so
    // time can run ahead of the probes, never behind).
    const std::size_t probes = server.requests().size();
    EXPECT_GE(probes, 1u);
    // The tenth probe is due at 1 + 9 * 0.75 = 7.75 s, still too early, and the eleventh at 8.5 s.
    EXPECT_LE(probes, 11u);

    std::atomic<bool> active{true};
    std::thread superseded([&] {
        answer = wait_for_youtube_direct_stream_ready(velmora::testing::stream({.url = server.url("/v")}), [&] { return active.load(); },
                                                      clock);
    });
    // The waiter must be in its first wait before the flag changes. The clock then moves 100 ms,
    // far less than the second before the first probe, so it wakes, finds itself superseded and
    // answers false without another request.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    active = false;
    clock->advance(std::chrono::milliseconds(100));
    superseded.join();
    EXPECT_FALSE(answer);
    EXPECT_EQ(server.requests().size(), probes);
}

}  // namespace
