#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "media/search_cache.h"
#include "media/stream_cache.h"
#include "support/temp_dir.h"
#include "util/clock.h"

using velmora::media::Items;
using velmora::media::Json;
using velmora::media::SearchCache;
using velmora::media::SearchMemoryCache;
using velmora::media::StreamCache;
using velmora::media::stream_url_expiry;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

constexpr double NOW = 2000000000;

struct Files {
    TempDir dir;
    double now = NOW;
    velmora::media::WallClock clock() {
        return [this] { return now; };
    }
    std::filesystem::path stream_file() const { return dir / "cache" / "stream_cache.json"; }
    std::filesystem::path search_file() const { return dir / "cache" / "search_cache.json"; }
};

Json record(const std::string& url) { return {{"stream_url", url}, {"title", "t"}, {"duration", 1}, {"http_headers", Json::object()}}; }

TEST(StreamCacheFile, EntriesLiveUntilNinetySecondsBeforeTheUrlsExpiry) {
    struct Case {
        const char* name;
        std::string url;
        double last_hit_after;  // seconds after storing when the entry is still served
    };
    const Case cases[] = {
        {"expire two days ahead", "https://cdn/x?expire=" + std::to_string(static_cast<long long>(NOW + 172800)), 172800 - 91},
        {"no expiry key: six hours", "https://cdn/x?a=1", 21600 - 91},
        {"small expire value ignored", "https://cdn/x?expire=12345", 21600 - 91},
        {"exp key", "https://cdn/x?exp=" + std::to_string(static_cast<long long>(NOW + 1000)), 1000 - 91},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Files f;
        StreamCache cache(f.dir.path(), 500, "p", f.clock());
        cache.put("src", record(c.url));
        f.now = NOW + c.last_hit_after;
        auto hit = cache.get("src");
        ASSERT_TRUE(hit);
        EXPECT_EQ((*hit)["_cache_hit"], true);
        f.now += 2;
        EXPECT_FALSE(cache.get("src"));
        EXPECT_EQ(Json::parse(read_file(f.stream_file()))["entries"].size(), 0u);  // the miss removed it
    }
    EXPECT_EQ(stream_url_expiry("not a url", 5), 5 + 21600);
}

TEST(StreamCacheFile, KeepsTheNewestFiveHundredAndNoCookie) {
    Files f;
    // 499 older entries already on disk (oldest first), then two new ones: the 501st pushes out the oldest.
    Json seeded = Json::object();
    for (int i = 0; i < 499; ++i) {
        Json r = record("https://cdn/" + std::to_string(i));
        r["cached_at"] = NOW + i;
        r["expires_at"] = NOW + 21600;
        seeded["k" + std::to_string(i)] = r;
    }
    write_file(f.stream_file(), Json({{"version", 1}, {"entries", seeded}}).dump());
    StreamCache cache(f.dir.path(), 500, "p", f.clock());
    for (int i = 499; i < 501; ++i) {
        f.now = NOW + i;
        Json r = record("https://cdn/" + std::to_string(i));
        r["http_headers"] = {{"User-Agent", "UA"}, {"COOKIE", "segredo=1"}};
        cache.put("k" + std::to_string(i), r);
    }
    const Json stored = Json::parse(read_file(f.stream_file()));
    EXPECT_EQ(stored["version"], 1);
    EXPECT_EQ(stored["entries"].size(), 500u);
    EXPECT_FALSE(stored["entries"].contains("k0"));
    EXPECT_EQ(stored["entries"].begin().key(), "k500");  // newest first
    EXPECT_EQ(stored["entries"]["k500"]["http_headers"], Json({{"User-Agent", "UA"}}));
    struct stat info{};
    ASSERT_EQ(::stat(f.stream_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StreamCacheFile, ACorruptFileIsSetAsideAndRebuilt) {
    Files f;
    std::filesystem::create_directories(f.stream_file().parent_path());
    write_file(f.stream_file(), "{not json");
    StreamCache cache(f.dir.path(), 500, "p", f.clock());
    EXPECT_FALSE(cache.get("src"));
    EXPECT_EQ(read_file(f.dir / "cache" / "stream_cache.json.corrupt"), "{not json");
    cache.put("src", record("https://cdn/a"));
    EXPECT_TRUE(cache.get("src"));
}

TEST(StreamCacheFile, InvalidatingAnAbsentKeyLeavesTheFileUntouched) {
    Files f;
    StreamCache cache(f.dir.path(), 500, "p", f.clock());
    cache.put("a", record("https://cdn/a"));
    const auto before = std::filesystem::last_write_time(f.stream_file());
    const std::string content = read_file(f.stream_file());
    cache.invalidate("absent");
    EXPECT_EQ(read_file(f.stream_file()), content);
    EXPECT_EQ(std::filesystem::last_write_time(f.stream_file()), before);
    cache.invalidate("a");
    EXPECT_FALSE(cache.get("a"));
}

TEST(SearchCacheFile, ExpiredEntriesLeaveTheFileAtTheirLookup) {
    Files f;
    SearchCache cache(f.dir.path(), 86400, 300, "p", f.clock());
    cache.put("q|youtube", {Json{{"title", "um"}}});
    f.now += 86399;
    EXPECT_EQ(cache.get("q|youtube"), (Items{Json{{"title", "um"}}}));
    f.now += 1;
    EXPECT_FALSE(cache.get("q|youtube"));
    EXPECT_FALSE(Json::parse(read_file(f.search_file()))["entries"].contains("q|youtube"));
}

TEST(SearchCacheFile, TwoInstancesStoringAtOnceBothKeepTheirEntries) {
    Files f;
    SearchCache first(f.dir.path(), 86400, 300, "a", f.clock());
    SearchCache second(f.dir.path(), 86400, 300, "b", f.clock());
    std::thread one([&] {
        for (int i = 0; i < 20; ++i) first.put("a" + std::to_string(i), {Json{{"n", i}}});
    });
    std::thread two([&] {
        for (int i = 0; i < 20; ++i) second.put("b" + std::to_string(i), {Json{{"n", i}}});
    });
    one.join();
    two.join();
    EXPECT_EQ(Json::parse(read_file(f.search_file()))["entries"].size(), 40u);
}

TEST(SearchMemoryCache, EntriesExpireAndTheLeastRecentlyUsedLeaveBeyondTheBound) {
    auto clock = std::make_shared<velmora::util::ManualClock>();
    SearchMemoryCache cache(2, clock);
    cache.put("a", {Json{{"n", 1}}}, 300);
    cache.put("b", {Json{{"n", 2}}}, 300);
    cache.put("ignored", {Json{{"n", 9}}}, 0);
    EXPECT_TRUE(cache.get("a"));  // a is now more recent than b
    cache.put("c", {Json{{"n", 3}}}, 300);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.get("b"));
    clock->advance_seconds(299);
    EXPECT_TRUE(cache.get("c"));
    clock->advance_seconds(1);
    EXPECT_FALSE(cache.get("c"));
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
