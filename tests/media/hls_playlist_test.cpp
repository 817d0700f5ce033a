/*
 * Checks how HLS playlists are recognised, parsed and turned into something to play. A body is
 * first classed by its tags as no HLS, media or master; a media playlist is parsed into numbered
 * segments, from which the starting number is taken, and a master gives the URL of the playlist to
 * use for sound. The parsers also get the playlist's own URL, because relative addresses are
 * resolved against it. The inputs are strings written in the tests, so nothing is downloaded and
 * no state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include "media/hls_playlist.h"

namespace {

using namespace velmora::media;

TEST(HlsPlaylist, RecognisesPlaylistsByTheirTags) {
    struct Case {
        const char* name;
        std::string body;
        bool hls;
        bool master;
    };
    // A master counts as HLS as well, so both flags are true for it. The byte-order mark and CRLF
    // line ends must not hide the first tag. "#EXTM3U" alone is not enough, as station lists use
    // it too, and an "#EXT-X-" inside a page is not enough without that first line.
    const Case cases[] = {
        {"media playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\na.ts\n", true, false},
        {"master with a byte-order mark and CRLF", "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8\r\n",
         true, true},
        {"a plain station list is no HLS", "#EXTM3U\n#EXTINF:-1,Rádio\nhttp://r.example/stream\n", false, false},
        {"a page", "<html>#EXT-X-</html>", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_hls_playlist(c.body), c.hls);
        EXPECT_EQ(is_hls_master_playlist(c.body), c.master);
    }
}

TEST(HlsPlaylist, MediaPlaylistGivesItsSegmentsInOrderWithTheirNumbers) {
    // Numbers count up from 1041 with each #EXTINF entry. The #EXT-X-MAP applies to the segments
    // after it, METHOD=NONE means no encryption, and the commas in a title or a query must not cut
    // the duration or the URL.
    const std::string body =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:1041\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n"
        "#EXTINF:3.968,\nseg1041.m4s\n"
        "#EXT-X-KEY:METHOD=NONE\n"
        "#EXTINF:4.011,title, with comma\n/abs/seg1042.m4s?token=a,b\n"
        "#EXTINF:4,\nftp://elsewhere/seg1043.m4s\n"  // not http(s): dropped, but its number is used up
        "#EXTINF:4,\nhttps://cdn.example/seg1044.m4s\n"
        "#EXT-X-ENDLIST\n";
    // A relative name replaces the last part of the base path, so seg1041.m4s lands under /live/;
    // a leading slash replaces the whole path. The base's own "?k=1" is not carried over to the
    // segments.
    const HlsMediaPlaylist playlist = parse_hls_media(body, "https://radio.example/live/audio.m3u8?k=1");
    EXPECT_DOUBLE_EQ(playlist.target_duration, 4);
    EXPECT_EQ(playlist.media_sequence, 1041u);
    EXPECT_TRUE(playlist.ended);
    EXPECT_FALSE(playlist.encrypted);
    // Four entries minus the ftp one. Being fatal, this check protects the indexing below.
    ASSERT_EQ(playlist.segments.size(), 3u);
    EXPECT_EQ(playlist.segments[0].url, "https://radio.example/live/seg1041.m4s");
    EXPECT_EQ(playlist.segments[0].init_url, "https://radio.example/live/init.mp4");
    EXPECT_DOUBLE_EQ(playlist.segments[0].duration, 3.968);
    EXPECT_EQ(playlist.segments[1].url, "https://radio.example/abs/seg1042.m4s?token=a,b");
    EXPECT_EQ(playlist.segments[1].sequence, 1042u);
    // The third kept segment is 1044 and not 1043: a number belongs to the place in the playlist,
    // not to the index in the vector.
    EXPECT_EQ(playlist.segments[2].sequence, 1044u);
    EXPECT_EQ(playlist.segments[2].url, "https://cdn.example/seg1044.m4s");
    EXPECT_EQ(hls_start_sequence(playlist), 1041u) << "an ended playlist plays from its start";

    // A real method sets the flag, in contrast to METHOD=NONE above.
    const HlsMediaPlaylist encrypted =
        parse_hls_media("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\na.ts\n", "http://h/x.m3u8");
    EXPECT_TRUE(encrypted.encrypted);
}

TEST(HlsPlaylist, ALivePlaylistStartsThreeSegmentsBeforeItsEnd) {
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:500\n";
    // Gives segments 500 to 505 without an #EXT-X-ENDLIST, so the playlist is live. Its last three
    // are 503, 504 and 505, hence a start at 503.
    for (int i = 0; i < 6; ++i) body += "#EXTINF:2,\ns" + std::to_string(500 + i) + ".ts\n";
    const HlsMediaPlaylist live = parse_hls_media(body, "http://h/p.m3u8");
    EXPECT_FALSE(live.ended);
    EXPECT_EQ(hls_start_sequence(live), 503u);
    // With a single segment, three back from the end would be 7, which is not in the playlist; the
    // start stays at the first number, 9. The target duration is absent here too.
    const HlsMediaPlaylist short_live = parse_hls_media("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:2,\na.ts\n", "http://h/p");
    EXPECT_EQ(hls_start_sequence(short_live), 9u);
}

TEST(HlsPlaylist, MasterChoosesThePlaylistOfItsSound) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> chosen;
    };
    // In the first case the variant's AUDIO names group "a", and DEFAULT=YES wins over the
    // rendition listed earlier. In the second, 192000 wins among the sound-only variants although
    // the one with video has 5000000. If each variant carries a picture, the choice turns round
    // and the lowest bandwidth wins, 300000. The last case has a stream tag with no address line
    // after it, so there is nothing to choose.
    const Case cases[] = {
        {"the default audio rendition",
         "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"en.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"pt\",DEFAULT=YES,URI=\"pt.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"a\"\nv.m3u8\n",
         "http://h/live/pt.m3u8"},
        {"the richest variant of sound only",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\nlow.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,CODECS=\"avc1.640028,mp4a.40.2\",RESOLUTION=1920x1080\nhd.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=192000,CODECS=\"mp4a.40.2\"\nhigh.m3u8\n",
         "http://h/live/high.m3u8"},
        {"without codecs or resolution a variant counts as sound",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\na64.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=128000\na128.m3u8\n",
         "http://h/live/a128.m3u8"},
        {"a video only: its smallest variant",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhd.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=256x144\nsd.m3u8\n",
         "http://h/live/sd.m3u8"},
        {"nothing playable", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_hls_audio(parse_hls_master(c.body, "http://h/live/master.m3u8")), c.chosen);
    }
}

TEST(HlsPlaylist, AHugePlaylistKeepsItsNewestSegments) {
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    // The segments share one name, so only their numbers tell them apart. Without a media sequence
    // tag they start at 0; ten too many means 0 to 9 are dropped and the first one kept is 10.
    for (std::size_t i = 0; i < HLS_MAX_SEGMENTS + 10; ++i) body += "#EXTINF:1,\ns.ts\n";
    const HlsMediaPlaylist playlist = parse_hls_media(body, "http://h/p.m3u8");
    ASSERT_EQ(playlist.segments.size(), HLS_MAX_SEGMENTS);
    EXPECT_EQ(playlist.segments.front().sequence, 10u);
}

}  // namespace
