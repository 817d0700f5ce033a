// Internet radio links through the media search, against a loopback station: told apart by their answer,
// played from the first address that answers, and again from a saved item that kept only the link.
#include <gtest/gtest.h>

#include "config/bot_config.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "media/media_search.h"
#include "platform/app_paths.h"
#include "support/radio_station.h"
#include "support/temp_dir.h"

namespace radio_resolution_test {

using velmora::media::Json;
using velmora::media::MediaSearch;
using velmora::testing::RadioStation;
using velmora::testing::RadioStationOptions;

struct RadioSearch {
    // Links to the loopback station count as private, so the default lets them through, and
    // passing false gives the refusal test a search that rejects them.
    explicit RadioSearch(bool allow_private = true) {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        velmora::media::MediaSearchParts parts;
        parts.config =
            velmora::config::BotConfig::from_data({{"services", {{"allow_private_media_links", allow_private}}}});
        parts.data_dir = data.path();
        parts.extraction.counters = std::make_shared<velmora::media::ClientCounters>();
        parts.extraction.token_cache = std::make_shared<velmora::media::PoTokenCache>();
        search = std::make_unique<MediaSearch>(std::move(parts));
    }
    // Declared before `search` and so destroyed after it: the folder handed over as data_dir
    // outlives the search that uses it.
    velmora::testing::TempDir data;
    std::unique_ptr<MediaSearch> search;
};

RadioStationOptions station_options() {
    RadioStationOptions options;
    options.audio = std::string(32768, '\x55');  // never decoded here
    options.name = "Rádio Teste";
    options.bytes_per_second = 0;
    return options;
}

TEST(RadioResolution, StationsAndTheirPlaylistsBecomeRadioEntries) {
    RadioStation station(station_options());
    // No serve() call registers this path, so it has the right host and port but no station behind
    // it.
    const std::string dead = station.url("/fora-do-ar");
    // The dead address comes first on purpose: code that simply took File1 would fail the checks
    // on the playlist below.
    station.serve("/lista.pls", "[playlist]\nFile1=" + dead + "\nFile2=" + station.stream_url() + "\n", "audio/x-scpls");
    station.serve("/lista.m3u", "#EXTM3U\n#EXTINF:-1,Rádio Teste\n" + station.stream_url() + "\n", "audio/x-mpegurl");
    station.serve("/musica.mp3", std::string(4096, '\x55'), "audio/mpeg");
    RadioSearch r;

    const Json direct = r.search->resolve_url(station.stream_url()).at(0);
    EXPECT_EQ(direct["kind"], "radio");
    EXPECT_EQ(direct["service"], "radio");
    EXPECT_EQ(direct["title"], "Rádio Teste");
    // The key has to be missing altogether; a duration stored as null or 0 would fail here.
    EXPECT_FALSE(direct.contains("duration"));
    const auto record = r.search->stream(direct);
    EXPECT_EQ(record.stream_url, station.stream_url());
    EXPECT_TRUE(record.live);

    // The playlist's dead first station is passed over; a saved item keeps only the link and still plays.
    const Json listed = r.search->resolve_url(station.url("/lista.pls")).at(0);
    // Resolving keeps both addresses in playlist order, the dead one included. The choice between
    // them is left to stream(), which has to skip the first.
    EXPECT_EQ(listed["stream_candidates"], Json::array({dead, station.stream_url()}));
    EXPECT_EQ(r.search->stream(listed).stream_url, station.stream_url());
    // There is no stream_candidates here, so stream() has to get from the playlist link to the
    // working station by itself.
    const Json saved = {{"title", "Rádio Teste"}, {"url", station.url("/lista.pls")}, {"kind", "radio"}, {"service", "radio"}};
    EXPECT_EQ(r.search->stream(saved).stream_url, station.stream_url());
    EXPECT_EQ(r.search->resolve_url(station.url("/lista.m3u")).at(0)["kind"], "radio");

    // A file of known length stays a direct file.
    const Json file = r.search->resolve_url(station.url("/musica.mp3")).at(0);
    EXPECT_EQ(file["service"], "direct");
}

TEST(RadioResolution, AStationOnThisMachineIsRefusedToUsers) {
    RadioStation station(station_options());
    RadioSearch r(false);
    try {
        r.search->resolve_url(station.stream_url());
        // Without this line the test would pass silently when nothing is thrown.
        ADD_FAILURE() << "a private station was accepted";
    } catch (const velmora::media::InvalidInputError& error) {
        EXPECT_STREQ(error.what(), velmora::media::PRIVATE_LINK_REFUSED);
    }
    // The error text alone would also fit a refusal that came after a connection, so the station's
    // own record shows that the check runs before any request.
    EXPECT_TRUE(station.requests().empty()) << "nothing is sent to a refused address";
}

}  // namespace radio_resolution_test
