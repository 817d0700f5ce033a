#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/bot_config.h"
#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/media_search.h"
#include "media/stand_in.h"
#include "platform/app_paths.h"
#include "storage/bot_database.h"

using velmora::media::ClientCounters;
using velmora::media::GlobalCookiesStore;
using velmora::media::Json;
using velmora::media::MediaError;
using velmora::media::MediaSearch;
using velmora::media::MediaSearchParts;
using velmora::media::PoTokenCache;
using velmora::media::SearchMemoryCache;
using velmora::media::StreamRecord;
using velmora::testing::client_of;
using velmora::testing::read_file;
using velmora::testing::rule;
using velmora::testing::StandIn;
using velmora::testing::TempDir;

namespace {

// The duration is clock text on purpose: 3 * 60 + 5 = 185 seconds is what a record must show when
// the extractor gives no duration. The link also serves as the cache key in the tests below.
const Json VIDEO_ENTRY = {{"title", "Entrada"}, {"url", "https://www.youtube.com/watch?v=abc"}, {"duration", "3:05"}};

// Wraps one format in the shape of a worker answer. It sets a title but no duration, so the title
// comes from the extractor and the length from the entry.
Json probe_with(Json format) {
    return {{"info", {{"title", "Do extrator"}, {"formats", Json::array({std::move(format)})}}}};
}
// An audio-only format: "vcodec" is "none". The lower-case "cookie" header tests that names are
// compared without regard to case when shared cookies are added.
Json audio_format(const std::string& url) {
    return {{"format_id", "251"}, {"url", url}, {"acodec", "opus"}, {"vcodec", "none"}, {"protocol", "https"},
            {"http_headers", {{"User-Agent", "UA"}, {"cookie", "do-formato=1"}}}};
}

// Owns everything a search borrows. The search holds a pointer to `memory` and a clock that reads
// `now` through `this`, so the fixture has to outlive each search it makes.
struct StreamFixture {
    StandIn stand_in;
    TempDir data;
    std::shared_ptr<velmora::storage::BotDatabase> database =
        std::make_shared<velmora::storage::BotDatabase>(data / "velmora-bot.db");
    SearchMemoryCache memory{16};
    std::shared_ptr<ClientCounters> counters = std::make_shared<ClientCounters>();
    // In Unix seconds, and 100000 seconds before the expire=2000100000 of the YouTube link used
    // below, so that link still counts as fresh.
    double now = 2000000000;

    // Each call makes a new pool and token cache but shares the database, the memory cache and the
    // counters with the fixture's other searches.
    std::unique_ptr<MediaSearch> search() {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        MediaSearchParts parts;
        parts.data_dir = data.path();
        parts.database = database;
        parts.extraction.pool = stand_in.pool();
        parts.extraction.settings.source_address = "system";
        parts.extraction.counters = counters;
        parts.extraction.token_cache = std::make_shared<PoTokenCache>();
        parts.memory_cache = &memory;
        parts.wall_clock = [this] { return now; };
        return std::make_unique<MediaSearch>(std::move(parts));
    }
    // Compares names exactly, so "cookie" and "Cookie" are told apart. The marker text separates a
    // missing header from one with an empty value.
    std::string header(const StreamRecord& record, const std::string& name) const {
        for (const auto& [key, value] : record.http_headers)
            if (key == name) return value;
        return "<absent>";
    }
};

TEST(StreamResolution, ADirectLinkPlaysAsItIsAndIsCachedUnderItsUrl) {
    StreamFixture f;
    auto search = f.search();
    const Json entry = {{"title", "Arquivo"}, {"url", "https://media.example/a.mp3"}, {"duration", 12}};
    const StreamRecord record = search->stream(entry);
    EXPECT_EQ(record.stream_url, "https://media.example/a.mp3");
    EXPECT_TRUE(record.http_headers.empty());
    EXPECT_EQ(record.transport, "");
    EXPECT_EQ(record.duration, 12);
    EXPECT_FALSE(record.cache_hit);
    EXPECT_TRUE(search->stream(entry).cache_hit);
    // Neither call reached the extractor: the first used the link as it stands and the second came
    // from the cache.
    EXPECT_TRUE(f.stand_in.requests().empty());
}

TEST(StreamResolution, AYouTubeStreamCarriesPlaybackHeadersAndTheCookieIsNeverStored) {
    StreamFixture f;
    // One line in the Netscape cookie format, with tabs between domain, subdomain flag, path,
    // secure flag, expiry, name and value. The name and value become "SID=segredo" in a Cookie
    // header.
    GlobalCookiesStore(f.database).save_content(".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tsegredo\n");
    const std::string url = "https://rr1.googlevideo.com/videoplayback?c=ANDROID&expire=2000100000";
    // The rule answers only requests with processing switched off, which is how the probe is sent.
    // The probe already gives the format's address, so one request is enough.
    f.stand_in.rules({rule({{"process", false}}, probe_with(audio_format(url)))});
    auto search = f.search();
    const StreamRecord record = search->stream(VIDEO_ENTRY);
    EXPECT_EQ(record.stream_url, url);
    EXPECT_EQ(record.title, "Do extrator");
    EXPECT_EQ(record.duration, 185);  // the entry's clock text, as the extractor gave none
    EXPECT_EQ(record.transport, "direct_youtube");
    // The client named is the one the probe asked with, although the link itself says c=ANDROID.
    EXPECT_EQ(record.youtube_client, "web");
    EXPECT_EQ(f.header(record, "Referer"), "https://www.youtube.com/");
    EXPECT_EQ(f.header(record, "Origin"), "https://www.youtube.com");
    EXPECT_EQ(f.header(record, "Accept"), "*/*");
    EXPECT_EQ(f.header(record, "User-Agent"), "UA");
    EXPECT_EQ(f.header(record, "cookie"), "do-formato=1");
    EXPECT_EQ(f.header(record, "Cookie"), "<absent>");  // "cookie" was there already

    const auto file = f.data / "cache" / "stream_cache.json";
    // Neither the format's own cookie nor the shared one may reach the disk, so the raw file text
    // is searched for both values.
    const std::string stored = read_file(file);
    EXPECT_EQ(stored.find("do-formato"), std::string::npos);
    EXPECT_EQ(stored.find("segredo"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 lets only the owner read
    // and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // From the cache: the stored headers plus today's shared cookies.
    const StreamRecord hit = search->stream(VIDEO_ENTRY);
    EXPECT_TRUE(hit.cache_hit);
    // The format's "cookie" was left out when the record was stored, so nothing blocks the shared
    // cookies now, and they are added at the time of the hit.
    EXPECT_EQ(f.header(hit, "Cookie"), "SID=segredo");
    EXPECT_EQ(f.header(hit, "User-Agent"), "UA");
    EXPECT_EQ(f.stand_in.requests().size(), 1u);
}

TEST(StreamResolution, AFormatKnownOnlyByIdIsFetchedWithTheProbesClientFirst) {
    StreamFixture f;
    // The rules overlap: the second would match the web client's probe too, so the web failure has
    // to stand ahead of it. The format it returns has an id but no address, which forces a further
    // request for format 140.
    f.stand_in.rules({rule({{"client", "web"}, {"process", false}}, {{"error", {{"message", "HTTP Error 403"}, {"download_error", true}}}}),
                      rule({{"process", false}}, probe_with({{"format_id", "140"}, {"acodec", "mp4a"}, {"vcodec", "none"}})),
                      rule({{"format", "140"}}, {{"info", {{"url", "https://cdn.example/140"}, {"title", "T"}}}})});
    const StreamRecord record = f.search()->stream(VIDEO_ENTRY);
    EXPECT_EQ(record.stream_url, "https://cdn.example/140");
    const auto requests = f.stand_in.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3]["options"]["format"], "140");
    // The fetch starts with the client whose probe succeeded, not with web, the first client in
    // the configured order. This last request also has processing on, unlike a probe.
    EXPECT_EQ(client_of(requests[3]), "android");
    EXPECT_EQ(requests[3]["process"], true);
}

TEST(StreamResolution, FailuresGiveTheirSentences) {
    struct Case {
        const char* name;
        Json rules;
        const char* message;
    };
    // In the first case the worker reports a login challenge. In the second it answers properly,
    // but with a single video-only format ("acodec" is "none"), so nothing is left to play.
    const Case cases[] = {
        {"bot challenge",
         {rule(Json::object(), {{"error", {{"kind", "bot_challenge"}, {"message", "Sign in to confirm you're not a bot"},
                                           {"download_error", true}}}})},
         "O YouTube pediu confirmação de login. Importe cookies atualizados e tente novamente."},
        {"no audio format",
         {rule(Json::object(), probe_with({{"format_id", "137"}, {"url", "https://cdn/v"}, {"vcodec", "avc1"}, {"acodec", "none"}}))},
         "Não foi encontrado um formato de áudio disponível para este conteúdo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no cached record or client counter carries over from the
        // one before.
        StreamFixture f;
        f.stand_in.rules(c.rules);
        auto search = f.search();
        try {
            search->stream(VIDEO_ENTRY);
            FAIL();
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // A failure must leave no record behind, or the next attempt could be answered from the
        // cache.
        EXPECT_FALSE(search->stream_cache().get(VIDEO_ENTRY["url"]));
    }
}

// A site's live stream comes as an HLS playlist: the record says so, and that it is live, from the cache too.
TEST(StreamResolution, ALiveStreamOfASiteIsMarkedLiveAndHls) {
    StreamFixture f;
    Json probe = probe_with({{"format_id", "hls-96"}, {"url", "https://live.example/audio.m3u8"}, {"acodec", "mp4a.40.2"},
                             {"vcodec", "none"}, {"protocol", "m3u8_native"}});
    // The live flag belongs to the whole item, beside "formats", while the HLS mark follows from
    // the format's protocol.
    probe["info"]["is_live"] = true;
    f.stand_in.rules({rule(Json::object(), probe)});
    auto search = f.search();
    // An address, not a name: the link check resolves nothing.
    const Json entry = {{"url", "https://203.0.113.5/canal"}, {"title", "Palco"}};
    // The first pass resolves and the second reads the cache, so both flags have to survive being
    // stored.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "resolved" : "cached");
        const StreamRecord record = search->stream(entry);
        EXPECT_EQ(record.stream_url, "https://live.example/audio.m3u8");
        EXPECT_TRUE(record.live);
        EXPECT_TRUE(record.hls);
    }
    EXPECT_EQ(f.stand_in.requests().size(), 1u);
}

TEST(StreamResolution, StaleCachedRecordsAreDiscardedAndResolvedAgain) {
    struct Case {
        const char* name;
        Json record;
    };
    // Three kinds of record that must not be played: a local path where a URL belongs, a record
    // with a local transport, and a link bound to an IPv6 address. In the last, %3A is an encoded
    // colon, so the address reads 2001:db8::1.
    const Case cases[] = {
        {"bare file path", {{"stream_url", "/var/cache/velmora/a.webm"}, {"title", "x"}}},
        {"legacy local transport", {{"stream_url", "https://cdn/x"}, {"transport", "local_cache"}}},
        {"IPv6-bound CDN URL", {{"stream_url", "https://rr2.googlevideo.com/videoplayback?ip=2001%3Adb8%3A%3A1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFixture f;
        f.stand_in.rules({rule(Json::object(), probe_with(audio_format("https://rr1.googlevideo.com/videoplayback?ip=1.2.3.4")))});
        auto search = f.search();
        // Put straight into the cache under the link that stream() looks up, so the call below
        // meets the stale record first.
        search->stream_cache().put(VIDEO_ENTRY["url"], c.record);
        EXPECT_EQ(search->stream(VIDEO_ENTRY).stream_url, "https://rr1.googlevideo.com/videoplayback?ip=1.2.3.4");
        // One request shows that the stale record was dropped and the extractor asked again.
        EXPECT_EQ(f.stand_in.requests().size(), 1u);
    }
}

TEST(StreamResolution, SuccessiveRefreshesWalkThroughTheConfiguredClients) {
    StreamFixture f;
    Json rules = Json::array();
    // Each client gets its own address and its own rule, so any of them can succeed and the order
    // of use is decided by the search alone.
    for (const char* client : {"web", "android", "ios", "mweb", "tv"})
        rules.push_back(rule({{"client", client}}, probe_with(audio_format(std::string("https://cdn/") + client))));
    f.stand_in.rules(rules);
    auto search = f.search();
    std::vector<std::string> used = {search->stream(VIDEO_ENTRY).youtube_client};
    // One stream() call and five refreshes give six results for five clients, so the last one
    // wraps round to web.
    for (int i = 0; i < 5; ++i) used.push_back(search->refresh_stream(VIDEO_ENTRY).youtube_client);
    EXPECT_EQ(used, (std::vector<std::string>{"web", "android", "ios", "mweb", "tv", "web"}));
}

}  // namespace
