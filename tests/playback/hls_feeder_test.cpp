#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "playback/cat_child.h"
#include "playback/fault_server.h"
#include "playback/hls_feeder.h"
#include "playback/public_stand_in.h"
#include "playback/stream_spec.h"
#include "util/clock.h"
#include "util/process.h"

namespace {

using namespace velmora::playback;
using velmora::testing::FaultServer;
using velmora::testing::Fault;
using Kind = velmora::testing::Fault::Kind;
using End = FeedResult::End;

// Time that passes at once: every wait of the feeder first runs `on_wait` (the test's live playlist moves
// on), then finds its deadline reached.
class TurnClock final : public velmora::util::Clock {
public:
    explicit TurnClock(std::function<void()> on_wait) : on_wait_(std::move(on_wait)) {}
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, time_point deadline,
                    std::stop_token, const Predicate& done) const override {
        on_wait_();
        {
            std::lock_guard lock(mutex_);
            now_ = std::max(now_, deadline);
        }
        return done();
    }

private:
    std::function<void()> on_wait_;
    mutable std::mutex mutex_;
    mutable time_point now_{};
};

std::string segment_body(int sequence) { return "<segmento " + std::to_string(sequence) + ">"; }

// A media playlist of segments first..last at "/s{n}.ts" (relative), with an end mark when `ended`.
std::string media_playlist(int first, int last, bool ended) {
    std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(first) + "\n";
    for (int n = first; n <= last; ++n) body += "#EXTINF:2.0,\ns" + std::to_string(n) + ".ts\n";
    if (ended) body += "#EXT-X-ENDLIST\n";
    return body;
}

std::string feed_hls_and_collect(const velmora::media::StreamRecord& stream, const FeedHooks& hooks,
                                 FeedResult& result) {
    return velmora::testing::collect_through_cat(
        [&](velmora::util::Process& child) { return feed_hls_stream(child, stream, hooks); }, result);
}

// A master playlist leads to the variant of sound; an ended playlist is written whole, in order, and a
// segment cut short is resumed by range instead of sent again.
TEST(HlsFeeder, AnEndedPlaylistIsWrittenWholeThroughItsMaster) {
    FaultServer server;
    server.serve("/master.m3u8",
                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\nvideo.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\naudio/list.m3u8\n");
    server.serve("/audio/list.m3u8",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXTINF:2,\n" + server.url("/elsewhere/b.ts") +
                     "\n#EXTINF:2,\na.ts?again=1\n#EXT-X-ENDLIST\n");
    const std::string a(5000, 'a'), b(3000, 'b');
    server.serve("/audio/a.ts", a);
    server.serve("/audio/a.ts?again=1", "A");
    server.serve("/elsewhere/b.ts", b);
    // master, playlist, a.ts whole, b.ts cut after 1000 bytes.
    server.script({{}, {}, {}, {Kind::close_after, 1000}});
    FeedResult result;
    const std::string received =
        feed_hls_and_collect(velmora::testing::stream({.url = server.url("/master.m3u8")}), {}, result);
    EXPECT_EQ(result.end, End::complete);
    EXPECT_EQ(received, a + b + "A");
    EXPECT_EQ(result.bytes, received.size());
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/master.m3u8", "/audio/list.m3u8", "/audio/a.ts", "/elsewhere/b.ts",
                                               "/elsewhere/b.ts", "/audio/a.ts?again=1"}));
    EXPECT_EQ(server.requests()[4].range_start, std::optional<std::uint64_t>(1000));
}

// A live playlist is read again and again: it starts near the newest segments, writes each new one once,
// catches up when it fell behind, skips a segment that cannot be fetched, reads again after a failed read,
// and ends only when the playlist gets its end mark.
TEST(HlsFeeder, ALivePlaylistIsFollowedUntilItEnds) {
    FaultServer server;
    for (int n : {13, 14, 15, 16, 17, 18, 19, 40, 41, 42, 43, 45, 46}) server.serve("/s" + std::to_string(n) + ".ts", segment_body(n));
    const std::vector<std::string> windows = {media_playlist(10, 15, false), media_playlist(12, 17, false),
                                              media_playlist(14, 19, false), media_playlist(40, 43, false),
                                              media_playlist(42, 45, false), media_playlist(44, 46, true)};
    server.serve("/live.m3u8", windows[0]);
    std::size_t turn = 0;
    auto clock = std::make_shared<TurnClock>([&] {
        turn = std::min(turn + 1, windows.size() - 1);
        server.serve("/live.m3u8", windows[turn]);
    });
    // The fifth request (the second read of the playlist) is refused.
    server.script({{}, {}, {}, {}, {Kind::status, 0, 503}});
    FeedHooks hooks;
    hooks.clock = clock;
    hooks.backoff_seconds = 0.001;
    FeedResult result;
    auto stream = velmora::testing::stream({.url = server.url("/live.m3u8")});
    stream.live = true;
    stream.hls = true;
    const std::string received = feed_hls_and_collect(stream, hooks, result);
    EXPECT_EQ(result.end, End::complete);
    std::string expected;
    for (int n : {13, 14, 15, 16, 17, 18, 19, 40, 41, 42, 43, 45, 46}) expected += segment_body(n);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(result.reconnects, 1);
}

// A live playlist whose address expired is refused again and again: after three refusals in a row a fresh
// address is asked for, and the stream goes on from there without a segment written twice.
TEST(HlsFeeder, AnExpiredLivePlaylistGetsAFreshAddress) {
    FaultServer server;
    for (int n = 1; n <= 6; ++n) server.serve("/s" + std::to_string(n) + ".ts", segment_body(n));
    server.serve("/assinada.m3u8", media_playlist(1, 4, false));
    server.serve("/renovada.m3u8", media_playlist(3, 6, true));
    // The first read and its three segments, then the old address is refused.
    server.script({{}, {}, {}, {}, {Kind::status, 0, 403}, {Kind::status, 0, 403}, {Kind::status, 0, 403}});
    FeedHooks hooks;
    hooks.clock = std::make_shared<TurnClock>([] {});
    hooks.backoff_seconds = 0.001;
    int renewals = 0;
    hooks.renew = [&](std::uint64_t, const std::string&) -> std::optional<velmora::media::StreamRecord> {
        ++renewals;
        return velmora::testing::stream({.url = server.url("/renovada.m3u8")});
    };
    auto stream = velmora::testing::stream({.url = server.url("/assinada.m3u8")});
    stream.hls = true;
    FeedResult result;
    const std::string received = feed_hls_and_collect(stream, hooks, result);
    EXPECT_EQ(result.end, End::complete);
    EXPECT_EQ(received, segment_body(2) + segment_body(3) + segment_body(4) + segment_body(5) + segment_body(6));
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(result.reconnects, 3);
}

TEST(HlsFeeder, AUserLinkNeverFetchesFromAPrivateAddress) {
    FaultServer outside("127.0.0.2");
    auto local = velmora::testing::local_twin(outside);
    ASSERT_TRUE(local) << "port " << outside.port() << " is taken on 127.0.0.1";
    velmora::testing::PublicStandIn policy;
    local->serve("/s.ts", "segredo");
    local->serve("/list.m3u8", media_playlist(1, 1, true));
    outside.serve("/s.ts", "público");
    outside.redirect("/moved.ts", local->url("/s.ts"));
    outside.serve("/segment-local.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns.ts\n#EXTINF:2,\n" +
                                             local->url("/s.ts") + "\n#EXT-X-ENDLIST\n");
    outside.serve("/segment-moved.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nmoved.ts\n#EXT-X-ENDLIST\n");
    outside.serve("/variant-local.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + local->url("/list.m3u8") + "\n");
    struct Case {
        const char* name;
        std::string path;
        std::string received;
    };
    const Case cases[] = {
        {"a segment on the local network", "/segment-local.m3u8", "público"},
        {"a segment that redirects there", "/segment-moved.m3u8", ""},
        {"a variant playlist there", "/variant-local.m3u8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = velmora::testing::stream({.url = outside.url(c.path)});
        stream.public_only = true;
        stream.hls = true;
        FeedResult result;
        EXPECT_EQ(feed_hls_and_collect(stream, {}, result), c.received);
        EXPECT_EQ(result.end, End::private_address);
    }
    EXPECT_TRUE(local->requests().empty());
}

}  // namespace
