#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/bot_config.h"
#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "media/media_search.h"
#include "media/stand_in.h"
#include "platform/app_paths.h"
#include "storage/bot_database.h"

using velmora::config::BotConfig;
using velmora::media::ClientCounters;
using velmora::media::GlobalCookiesStore;
using velmora::media::InvalidInputError;
using velmora::media::Items;
using velmora::media::Json;
using velmora::media::LinkOrigin;
using velmora::media::MediaError;
using velmora::media::MediaSearch;
using velmora::media::MediaSearchParts;
using velmora::media::PoTokenCache;
using velmora::media::SearchMemoryCache;
using velmora::media::ServiceUnavailableError;
using velmora::testing::client_of;
using velmora::testing::rule;
using velmora::testing::StandIn;
using velmora::testing::TempDir;

namespace {

Json entries(const std::vector<Json>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row);
    return {{"info", {{"entries", list}}}};
}
// Numbering starts at 1, so the row at index 10 is "Vídeo 11". The 59 seconds show up as "0:59" in
// display titles.
Json video_rows(int count) {
    Json rows = Json::array();
    for (int i = 1; i <= count; ++i)
        rows.push_back({{"id", "v" + std::to_string(i)}, {"url", "https://www.youtube.com/watch?v=v" + std::to_string(i)},
                        {"title", "Vídeo " + std::to_string(i)}, {"channel", "Canal"}, {"duration", 59}});
    return {{"info", {{"entries", rows}}}};
}

// MediaSearch gets a pointer to the memory cache and clocks that capture this fixture, so the
// fixture must stay in place and outlive each MediaSearch it builds. The tests ensure this by
// declaring it first.
struct SearchFixture {
    StandIn stand_in;
    TempDir data;
    std::shared_ptr<velmora::storage::BotDatabase> database =
        std::make_shared<velmora::storage::BotDatabase>(data / "velmora-bot.db");
    SearchMemoryCache memory{64};
    std::shared_ptr<ClientCounters> counters = std::make_shared<ClientCounters>();
    // Both clocks return this fixed value, so cached entries do not age with real time during a
    // test.
    double now = 2000000000;
    bool allow_private = true;

    std::unique_ptr<MediaSearch> search() {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        MediaSearchParts parts;
        // allow_private is read at this point: changing it later has no effect on a MediaSearch
        // already built, so a test sets the flag before it calls search().
        parts.config = BotConfig::from_data({{"services", {{"allow_private_media_links", allow_private}}}});
        // No link of these tests answers: none is a radio, and nothing leaves the machine.
        parts.sniff = [](const std::string&, const velmora::media::SniffLimits&) -> velmora::media::LinkAnswer {
            throw velmora::media::MediaError("sem rede nos testes");
        };
        parts.data_dir = data.path();
        parts.database = database;
        parts.extraction.pool = stand_in.pool();
        parts.extraction.settings.source_address = "system";
        parts.extraction.counters = counters;
        parts.extraction.token_cache = std::make_shared<PoTokenCache>();
        parts.extraction.wall_clock = [this] { return now; };
        parts.memory_cache = &memory;
        parts.wall_clock = [this] { return now; };
        return std::make_unique<MediaSearch>(std::move(parts));
    }
    // Lists the URLs in the order they were requested, repeats included, so comparing with a
    // one-element list also proves that no second request was made.
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& request : stand_in.requests()) out.push_back(request["url"]);
        return out;
    }
};

std::vector<std::string> row_titles(const Items& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["title"]);
    return out;
}

TEST(MediaSearch, TheSameQueryInAnotherCaseIsServedFromMemoryThenFromDisk) {
    SearchFixture f;
    f.stand_in.rules({rule({{"url_contains", "ytsearch"}}, video_rows(2))});
    auto search = f.search();
    // Outer blanks and letter case are ignored when looking for a stored result, yet the extractor
    // gets the trimmed text in its original case, as the recorded "ytsearch10:Lo-Fi Beats" shows.
    // The 10 is the requested number of rows.
    const Items rows = search->search("  Lo-Fi Beats ", "youtube", "video", 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["service"], "youtube");
    EXPECT_EQ(rows[0]["display_title"], "Vídeo 1 — Vídeo — Canal — 0:59");
    EXPECT_EQ(rows[0]["_stream_hint"]["id"], "v1");
    EXPECT_EQ(search->search("lo-fi beats", "youtube", "video", 10), rows);
    EXPECT_EQ(f.urls(), std::vector<std::string>{"ytsearch10:Lo-Fi Beats"});

    f.memory.clear();  // another process: only the file is left
    EXPECT_EQ(f.search()->search("LO-FI BEATS", "youtube", "video", 10), rows);
    // Still the one request from the start: neither the second spelling nor the new instance with
    // an empty memory went to the extractor.
    EXPECT_EQ(f.stand_in.requests().size(), 1u);
}

TEST(MediaSearch, MoreResultsRunTheLargerSearchAndSliceIt) {
    SearchFixture f;
    f.stand_in.rules({rule({{"url_contains", "ytsearch"}}, video_rows(20))});
    // Ten rows already shown plus ten more make one search for 20, of which only the last ten are
    // returned: "Vídeo 11" to "Vídeo 20".
    const Items more = f.search()->search_more("rock", "youtube", "video", 10, 10);
    EXPECT_EQ(f.urls(), std::vector<std::string>{"ytsearch20:rock"});
    ASSERT_EQ(more.size(), 10u);
    EXPECT_EQ(more.front()["title"], "Vídeo 11");
    EXPECT_EQ(more.back()["title"], "Vídeo 20");
}

TEST(MediaSearch, AFailedVideoSearchGivesNoRows) {
    SearchFixture f;
    // The empty condition matches any request. The network error ends as an empty list and not as
    // an exception, so the caller cannot tell it from a search without hits.
    f.stand_in.rules({rule(Json::object(), {{"error", {{"kind", "network"}, {"message", "offline"}, {"download_error", true}}}})});
    EXPECT_TRUE(f.search()->search("rock", "youtube", "video", 10).empty());
}

TEST(MediaSearch, SongSearchJoinsArtistsAndFallsBackToVideosWithMusic) {
    SearchFixture f;
    // The first rule fits only this query, with its space written as "+". The later search for
    // "forró" therefore finds no rule for its music request and falls through to the ytsearch one.
    f.stand_in.rules({rule({{"url_contains", "music.youtube.com/search?q=samba+antigo"}},
                           entries({{{"id", "s1"}, {"title", "Aquarela"}, {"artists", {"Toquinho", "Vinicius"}},
                                     {"duration", 220}}})),
                      rule({{"url_contains", "ytsearch"}}, video_rows(1))});
    auto search = f.search();
    const Items songs = search->search("samba antigo", "youtube_music", "song", 10);
    ASSERT_EQ(songs.size(), 1u);
    // The artists are joined with commas and put after the title; the same joined text serves as
    // the channel.
    EXPECT_EQ(songs[0]["title"], "Aquarela - Toquinho, Vinicius");
    EXPECT_EQ(songs[0]["channel"], "Toquinho, Vinicius");
    EXPECT_EQ(songs[0]["service"], "youtube_music");
    EXPECT_EQ(songs[0]["_stream_hint"]["source"], "ytmusic");

    // Music unreachable (no rule answers it): a video search for the text plus " music".
    const Items fallback = search->search("forró", "youtube_music", "song", 5);
    EXPECT_EQ(row_titles(fallback), std::vector<std::string>{"Vídeo 1"});
    EXPECT_EQ(f.urls().back(), "ytsearch5:forró music");
}

TEST(MediaSearch, PlaylistAndChannelRowsGetFullUrls) {
    SearchFixture f;
    // The two searches go to results pages that differ in their sp parameter, and the rules tell
    // them apart by it. The playlist row has a bare id as its url, the channel row a path without
    // a host; both must come out as full addresses. The empty object among the channels is
    // dropped, which leaves one row.
    f.stand_in.rules({rule({{"url_contains", "sp=EgIQAw%253D%253D"}},
                           entries({{{"id", "PL1"}, {"url", "PL1"}, {"title", "Lista"}, {"playlist_count", 12}}})),
                      rule({{"url_contains", "sp=EgIQAg%253D%253D"}},
                           entries({{{"id", "UC1"}, {"url", "/@canal"}, {"title", "Canal"}}, Json::object()}))});
    auto search = f.search();
    const Items lists = search->search("mpb", "youtube", "playlist", 10);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["url"], "https://www.youtube.com/playlist?list=PL1");
    EXPECT_EQ(lists[0]["display_title"], "Lista — Playlist — 12 itens");
    const Items channels = search->search("mpb", "youtube", "channel", 10);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]["url"], "https://www.youtube.com/@canal");
    // For these pages the row limit travels as playlistend, whereas a video search puts it in the
    // ytsearch prefix.
    EXPECT_EQ(f.stand_in.requests()[0]["options"]["playlistend"], 10);
}

TEST(MediaSearch, LinksResolveByKind) {
    SearchFixture f;
    // A link such as "watch?v=x&list=PL9" matches both rules. The list rule stands first, and its
    // title is the one expected below.
    f.stand_in.rules({rule({{"url_contains", "list="}}, {{"info", {{"title", "Minha lista"}}}}),
                      rule({{"url_contains", "watch"}},
                           {{"info", {{"title", "Clipe"}, {"webpage_url", "https://www.youtube.com/watch?v=x"}, {"duration", 61}}}})});
    auto search = f.search();
    // The file extension, in either case, settles this link: the title is the decoded last part of
    // the path and the url stays as given. The extractor is not asked, which is why the first
    // recorded request further down belongs to the playlist link.
    const Items direct = search->resolve_url("https://media.example/pasta/Minha%20M%C3%BAsica.MP3");
    EXPECT_EQ(direct.at(0), Json({{"title", "Minha Música.MP3"}, {"display_title", "Minha Música.MP3"},
                                  {"url", "https://media.example/pasta/Minha%20M%C3%BAsica.MP3"}, {"kind", "audio"},
                                  {"service", "direct"}, {"direct", true}}));
    const Items list = search->resolve_url("  https://www.youtube.com/watch?v=x&list=PL9 ");
    EXPECT_EQ(list.at(0)["kind"], "playlist");
    EXPECT_EQ(list.at(0)["url"], "https://www.youtube.com/watch?v=x&list=PL9");
    EXPECT_EQ(list.at(0)["title"], "Minha lista");
    // One entry is enough to learn the playlist's title; its rows are fetched only when the
    // collection is listed.
    EXPECT_EQ(f.stand_in.requests().at(0)["options"]["playlistend"], 1);
    const Items music = search->resolve_url("https://music.youtube.com/watch?v=x");
    EXPECT_EQ(music.at(0)["service"], "youtube_music");
    EXPECT_EQ(music.at(0)["duration"], 61);

    struct Bad {
        const char* link;
        const char* message;
    };
    // A wrong scheme and plain text are invalid links. The vimeo.com one is well formed, but no
    // rule answers for it, so it gets the message for an unsupported link.
    for (const Bad& bad : {Bad{"ftp://x/y.mp3", "Link inválido."}, Bad{"não é link", "Link inválido."},
                           Bad{"https://vimeo.com/123", "Este tipo de link não é compatível."}}) {
        try {
            search->resolve_url(bad.link);
            ADD_FAILURE() << bad.link;
        } catch (const InvalidInputError& error) {
            EXPECT_STREQ(error.what(), bad.message);
        }
    }
    // Counted before and compared after: the two Spotify calls must fail without a request to the
    // extractor.
    const auto made = f.stand_in.requests().size();
    EXPECT_THROW(search->resolve_url("https://open.spotify.com/track/1"), ServiceUnavailableError);
    EXPECT_THROW(search->search("x", "spotify", "track", 10), ServiceUnavailableError);
    EXPECT_EQ(f.stand_in.requests().size(), made);
}

// Any other site goes to the extractor: its title, duration and site name; its collections are listed like
// YouTube's, each row keeping its own page; what the extractor does not know is an unsupported link.
TEST(MediaSearch, LinksOfOtherSitesGoThroughTheExtractor) {
    SearchFixture f;
    // The service is the extractor's name in lower case, cut at the colon: "Bandcamp:album" gives
    // "bandcamp". The album's middle entry has an id but no page address; for another site no
    // address can be built from an id, so that row is left out.
    f.stand_in.rules(
        {rule({{"url_contains", "soundcloud.com/banda/faixa"}},
              {{"info", {{"title", "Faixa"}, {"duration", 185.5}, {"extractor_key", "Soundcloud"},
                         {"webpage_url", "https://soundcloud.com/banda/faixa"},
                         {"formats", {{{"format_id", "mp3"}, {"url", "https://cdn/f.mp3"}, {"acodec", "mp3"},
                                       {"vcodec", "none"}}}}}}}),
         rule({{"url_contains", "bandcamp.com/album"}},
              {{"info", {{"_type", "playlist"}, {"title", "Disco"}, {"extractor", "Bandcamp:album"},
                         {"entries", {{{"url", "https://banda.bandcamp.com/track/um"}, {"title", "Um"}},
                                      {{"id", "sem-pagina"}, {"title", "Sem página"}},
                                      {{"url", "https://banda.bandcamp.com/track/dois"}, {"title", "Dois"}}}}}}}),
         rule({{"url_contains", "ao-vivo"}}, {{"info", {{"title", "Palco"}, {"extractor", "generic"}, {"is_live", true}}}})});
    auto search = f.search();

    const Items track = search->resolve_url("https://soundcloud.com/banda/faixa");
    // Comparing the whole row also shows that the formats are not copied into it and that the half
    // second of the duration is kept.
    EXPECT_EQ(track.at(0), Json({{"title", "Faixa"}, {"display_title", "Faixa"}, {"url", "https://soundcloud.com/banda/faixa"},
                                 {"kind", "audio"}, {"service", "soundcloud"}, {"duration", 185.5}}));
    const Items album = search->resolve_url("https://banda.bandcamp.com/album/disco");
    EXPECT_EQ(album.at(0)["kind"], "playlist");
    EXPECT_EQ(album.at(0)["service"], "bandcamp");
    std::vector<std::string> rows;
    // The resolved row is itself the input for the listing, so the url and service it carries must
    // be enough to find the collection again.
    for (const auto& row : search->list_collection(album.at(0))) rows.push_back(row["title"].get<std::string>() + " " + row["url"].get<std::string>());
    EXPECT_EQ(rows, (std::vector<std::string>{"Um https://banda.bandcamp.com/track/um", "Dois https://banda.bandcamp.com/track/dois"}));
    const Items live = search->resolve_url("https://example.com/ao-vivo");
    EXPECT_EQ(live.at(0)["service"], "generic");
    EXPECT_EQ(live.at(0)["live"], true);
    try {
        search->resolve_url("https://example.com/nada-aqui");
        ADD_FAILURE() << "an unsupported page was accepted";
    } catch (const InvalidInputError& error) {
        EXPECT_STREQ(error.what(), "Este tipo de link não é compatível.");
    }
}

TEST(MediaSearch, UserLinksToPrivateAddressesAreRefusedUnlessTheProfileAllowsThem) {
    SearchFixture f;
    f.allow_private = false;
    auto search = f.search();
    EXPECT_EQ(BotConfig::template_config().section("services").get("allow_private_media_links"), false);
    // Loopback by number, by name and in IPv6, two private ranges and a link-local address. Both
    // entry points are tried because a row can reach stream() without having passed through
    // resolve_url().
    for (const char* link : {"http://127.0.0.1:8080/a.mp3", "http://localhost/a.mp3", "http://[::1]/a.ogg",
                             "http://192.168.0.10/a.mp3", "http://169.254.169.254/a.mp3", "http://10.1.2.3/x.webm"}) {
        EXPECT_THROW(search->resolve_url(link), InvalidInputError) << link;
        EXPECT_THROW(search->stream({{"url", link}, {"direct", true}}), InvalidInputError) << link;
    }
    // The origin is given per call: an operator's command may use the private address on the same
    // instance that refuses it to users.
    EXPECT_EQ(search->stream({{"url", "http://127.0.0.1/a.mp3"}}, {}, false, LinkOrigin::operator_command).stream_url,
              "http://127.0.0.1/a.mp3");
    // What the operator's check cached is still refused to users.
    EXPECT_THROW(search->stream({{"url", "http://127.0.0.1/a.mp3"}}), InvalidInputError);

    // What users fetch is checked again at every connection: the record is marked for the player, the
    // extractor's requests for the worker.
    const Json public_file = {{"url", "http://203.0.113.5/a.mp3"}, {"direct", true}};
    // The address is a literal from a range reserved for documentation, so no name needs resolving
    // and it counts as public. The same record gives different marks for the two origins, so a
    // result stored for one must not bring its mark to the other.
    EXPECT_TRUE(search->stream(public_file).public_only);
    EXPECT_FALSE(search->stream(public_file, {}, false, LinkOrigin::operator_command).public_only);
    f.stand_in.rules({rule({{"url_contains", "watch"}}, {{"info", {{"title", "Clipe"}}}})});
    search->resolve_url("https://www.youtube.com/watch?v=x");
    // The profile exempts no address, so the list is empty; the option's presence alone switches
    // on the worker's check.
    EXPECT_EQ(f.stand_in.requests().back()["options"][velmora::media::PUBLIC_ONLY_OPTION], Json({{"public", Json::array()}}));

    // The local try-it mode accepts private links on every profile.
    velmora::media::set_private_links_allowed_everywhere(true);
    // The existing instance obeys the switch at once, so the switch is read at the time of the
    // call and not when MediaSearch is built.
    EXPECT_EQ(search->resolve_url("http://127.0.0.1:8080/a.mp3").size(), 1u);
    EXPECT_FALSE(search->stream(public_file).public_only);
    // The switch is global and outlives the test; left on, it would make later refusal checks in
    // the same process fail. The checks between the two calls are EXPECTs, which do not return
    // early and skip this line.
    velmora::media::set_private_links_allowed_everywhere(false);

    f.allow_private = true;
    // A new instance is needed for the changed profile. It shares the earlier caches, so the
    // unmarked stream on the next line also shows that the mark is worked out anew.
    EXPECT_EQ(f.search()->resolve_url("http://127.0.0.1:8080/a.mp3").size(), 1u);
    EXPECT_FALSE(f.search()->stream(public_file).public_only);
    f.search()->resolve_url("https://www.youtube.com/watch?v=y");
    // The option has to be absent and not merely empty, since an empty list still means that
    // connections are checked.
    EXPECT_FALSE(f.stand_in.requests().back()["options"].contains(velmora::media::PUBLIC_ONLY_OPTION));
    EXPECT_FALSE(velmora::media::is_private_address("8.8.8.8"));
    EXPECT_TRUE(velmora::media::is_private_address("::ffff:10.0.0.1"));
    EXPECT_TRUE(velmora::media::is_private_address("fd00::1"));
}

TEST(MediaSearch, ACollectionListsItsEntriesWithACap) {
    SearchFixture f;
    // Four entries, two usable: a bare id becomes a watch address and a missing title becomes "Sem
    // título", but an entry with neither url nor id is dropped, as is the empty one.
    f.stand_in.rules({rule({{"url_contains", "playlist"}},
                           entries({{{"id", "a1"}, {"url", "a1"}, {"title", "Um"}},
                                    {{"url", "https://www.youtube.com/watch?v=b2"}},
                                    {{"title", "sem nada"}},
                                    Json::object()}))});
    const Items rows = f.search()->list_collection({{"url", "https://www.youtube.com/playlist?list=PL"}, {"service", "youtube_music"}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["url"], "https://www.youtube.com/watch?v=a1");
    EXPECT_EQ(rows[1]["title"], "Sem título");
    EXPECT_EQ(rows[1]["service"], "youtube_music");
    const Json options = f.stand_in.requests().at(0)["options"];
    // "in_playlist" lists the entries without opening each video's page, and playlistend applies
    // the cap in the extractor itself, so a huge playlist is not read to its end.
    EXPECT_EQ(options["extract_flat"], "in_playlist");
    EXPECT_EQ(options["playlistend"], velmora::media::MAX_COLLECTION_ROWS);
}

}  // namespace
