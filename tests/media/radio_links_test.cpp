// Internet radio links: what an answer is, the PLS and M3U playlists a station hands out, their addresses,
// and the station's queue entry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/radio_links.h"

namespace {

using namespace velmora::media;

const char* answer_name(RadioAnswer answer) {
    switch (answer) {
        case RadioAnswer::not_radio: return "not_radio";
        case RadioAnswer::stream: return "stream";
        case RadioAnswer::pls: return "pls";
        case RadioAnswer::m3u: return "m3u";
        case RadioAnswer::hls: return "hls";
    }
    return "?";
}

std::vector<std::string> urls_of(const RadioPlaylist& playlist) {
    std::vector<std::string> urls;
    for (const auto& entry : playlist.entries) urls.push_back(entry.url);
    return urls;
}

TEST(RadioLinks, AnswersAreClassifiedByWhatTheServerSends) {
    struct Case {
        const char* label;
        const char* url;
        int status;
        RadioHeaders headers;
        bool has_length;
        std::string body;
        RadioAnswer expected;
    };
    const std::string mpeg_bytes("\xFF\xFB\x90\x64\x00\x00", 6);
    const std::string media_playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\nseg1.ts\n";
    const std::string master_playlist =
        "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\r\nhi/index.m3u8\r\n";
    const std::string sequence_playlist = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1042\nhttp://cdn.example/seg1042.aac\n";
    const std::string station_m3u = "#EXTM3U\n#EXTINF:-1,Rádio Exemplo\nhttp://radio.example:8000/live\n";
    const Case cases[] = {
        // Endless audio bodies.
        {"icecast mp3", "http://radio.example:8000/live", 200,
         {{"Content-Type", "audio/mpeg"}, {"icy-name", "Exemplo"}}, false, mpeg_bytes, RadioAnswer::stream},
        {"type with parameters, any case", "http://radio.example/aac", 200,
         {{"content-type", "Audio/AACP; rate=44100"}}, false, mpeg_bytes, RadioAnswer::stream},
        {"icecast ogg", "http://radio.example/live.ogg", 200, {{"Content-Type", "application/ogg"}}, false, "OggS",
         RadioAnswer::stream},
        {"icy header alone", "http://radio.example/;", 200,
         {{"Content-Type", "application/octet-stream"}, {"ICY-METAINT", "16000"}}, false, mpeg_bytes,
         RadioAnswer::stream},
        {"server sends audio under a .pls address", "http://radio.example/radio.pls", 200,
         {{"Content-Type", "audio/mpeg"}}, false, mpeg_bytes, RadioAnswer::stream},
        // Files and pages are not stations.
        {"audio file of known length", "http://files.example/song.mp3", 200, {{"Content-Type", "audio/mpeg"}}, true,
         mpeg_bytes, RadioAnswer::not_radio},
        {"icy headers on a body of known length", "http://radio.example/x", 200,
         {{"Content-Type", "application/octet-stream"}, {"icy-br", "128"}}, true, mpeg_bytes, RadioAnswer::not_radio},
        {"shoutcast status page", "http://radio.example:8000/", 200,
         {{"Content-Type", "text/html; charset=utf-8"}, {"icy-notice1", "SHOUTcast"}}, false, "<html>",
         RadioAnswer::not_radio},
        {"html under a .pls address", "http://radio.example/radio.pls", 200, {{"Content-Type", "text/html"}}, false,
         "<html>login</html>", RadioAnswer::not_radio},
        {"missing stream", "http://radio.example/live", 404, {{"Content-Type", "audio/mpeg"}}, false, "",
         RadioAnswer::not_radio},
        {"plain text", "http://example.com/notes", 200, {{"Content-Type", "text/plain"}}, false, "hello",
         RadioAnswer::not_radio},
        {"no headers at all", "http://example.com/x", 200, {}, false, "", RadioAnswer::not_radio},
        // PLS by type, by body and by address.
        {"scpls type", "http://radio.example/listen", 200, {{"Content-Type", "audio/x-scpls"}}, true,
         "[playlist]\nFile1=http://radio.example:8000/live\n", RadioAnswer::pls},
        {"body after BOM and blank lines", "http://radio.example/listen", 200, {{"Content-Type", "text/plain"}}, true,
         "\xEF\xBB\xBF \r\n\r\n[Playlist]\r\nFile1=http://radio.example/live\r\n", RadioAnswer::pls},
        {".PLS address with a query", "http://radio.example/Radio.PLS?sid=1", 200,
         {{"Content-Type", "application/octet-stream"}}, true, "", RadioAnswer::pls},
        // Plain M3U only when it lists stream addresses.
        {"mpegurl listing a stream", "http://radio.example/listen", 200, {{"Content-Type", "audio/x-mpegurl"}}, true,
         "http://radio.example:8000/live\n", RadioAnswer::m3u},
        {".m3u address as text", "http://radio.example/radio.m3u", 200, {{"Content-Type", "text/plain"}}, true,
         station_m3u, RadioAnswer::m3u},
        {"#EXTM3U body under another type", "http://radio.example/get?format=m3u", 200,
         {{"Content-Type", "application/octet-stream"}}, true, station_m3u, RadioAnswer::m3u},
        {"tag names inside a title", "http://radio.example/x.m3u", 200, {{"Content-Type", "audio/mpegurl"}}, true,
         "#EXTM3U\n#EXTINF:-1,#EXT-X-STREAM-INF fans\nhttp://radio.example/live\n", RadioAnswer::m3u},
        {"album of relative files", "http://files.example/album.m3u", 200, {{"Content-Type", "audio/x-mpegurl"}},
         true, "#EXTM3U\n01 - Intro.mp3\n02 - Song.mp3\n", RadioAnswer::not_radio},
        {"local files only", "http://files.example/list.m3u", 200, {{"Content-Type", "audio/x-mpegurl"}}, false,
         "file:///home/user/a.mp3\nC:\\Music\\b.mp3\n", RadioAnswer::not_radio},
        // HLS, master and media playlists alike.
        {"media playlist", "http://cdn.example/live/index", 200,
         {{"Content-Type", "application/vnd.apple.mpegurl"}}, true, media_playlist, RadioAnswer::hls},
        {"master playlist", "http://cdn.example/live/master", 200, {{"Content-Type", "application/x-mpegurl"}}, true,
         master_playlist, RadioAnswer::hls},
        {"media sequence under audio/mpegurl", "http://cdn.example/a", 200, {{"Content-Type", "audio/mpegurl"}}, true,
         sequence_playlist, RadioAnswer::hls},
        {"HLS body as text", "http://cdn.example/b", 200, {{"Content-Type", "text/plain"}}, true,
         "\xEF\xBB\xBF" + master_playlist, RadioAnswer::hls},
        {".m3u8 address", "https://cdn.example/live/INDEX.M3U8?token=abc", 200,
         {{"Content-Type", "application/octet-stream"}}, true, "", RadioAnswer::hls},
        {"missing .m3u8", "https://cdn.example/live/index.m3u8", 403, {{"Content-Type", "text/plain"}}, false, "",
         RadioAnswer::not_radio},
    };
    for (const auto& c : cases) {
        RadioHttpAnswer answer{c.url, c.status, c.headers, c.has_length, c.body};
        EXPECT_STREQ(answer_name(classify_radio_answer(answer)), answer_name(c.expected)) << c.label;
    }
}

TEST(RadioLinks, ClassificationReadsOnlyTheBodysFirstBytes) {
    // The stream address lies past the peek: the playlist lists nothing the classifier saw.
    std::string body = "#EXTM3U\n" + std::string(RADIO_BODY_PEEK, '#') + "\nhttp://radio.example/live\n";
    RadioHttpAnswer answer{"http://radio.example/list", 200, {{"Content-Type", "audio/x-mpegurl"}}, true, body};
    EXPECT_EQ(classify_radio_answer(answer), RadioAnswer::not_radio);
    body = "#EXTM3U\nhttp://radio.example/live\n" + std::string(RADIO_BODY_PEEK, '#');
    answer.body_start = body;
    EXPECT_EQ(classify_radio_answer(answer), RadioAnswer::m3u);
}

TEST(RadioLinks, PlsEntriesFollowTheirNumbersWithTitlesAndOnlyWebAddresses) {
    const std::string body =
        "\xEF\xBB\xBF[playlist]\r\n"
        "; comment\r\n"
        "PlaylistName=R\xE1" "dio Exemplo\r\n"
        "NumberOfEntries=6\r\n"
        "\r\n"
        "File10=http://backup.example/live\r\n"
        "Title10=Reserva\r\n"
        "File2=stream/aac\r\n"
        "file1=http://radio.example:8000/mp3\r\n"
        "TITLE1=(#1 - 12/500) Rádio Exemplo MP3\r\n"
        "Title2=Vers\xE3o AAC\r\n"
        "File3=ftp://radio.example/live\r\n"
        "File4=file:///etc/passwd\r\n"
        "File5=http://radio.example:8000/mp3\r\n"
        "Length1=-1\r\n"
        "Version=2\r\n";
    const RadioPlaylist playlist = parse_pls(body, "http://radio.example/listen/station.pls?id=7");
    EXPECT_EQ(playlist.title, "Rádio Exemplo");
    ASSERT_EQ(playlist.entries.size(), 3u);
    EXPECT_EQ(playlist.entries[0].url, "http://radio.example:8000/mp3");
    EXPECT_EQ(playlist.entries[0].title, "Rádio Exemplo MP3");
    EXPECT_EQ(playlist.entries[1].url, "http://radio.example/listen/stream/aac");
    EXPECT_EQ(playlist.entries[1].title, "Versão AAC");
    EXPECT_EQ(playlist.entries[2].url, "http://backup.example/live");
    EXPECT_EQ(playlist.entries[2].title, "Reserva");
    // Every text in the entry is valid UTF-8, so the entry can be stored and sent.
    const auto entry = radio_entry(radio_station_title({}, &playlist, "http://radio.example/"),
                                   "http://radio.example/listen/station.pls?id=7", urls_of(playlist));
    EXPECT_NO_THROW((void)entry.dump());
}

TEST(RadioLinks, M3uEntriesKeepOrderTitlesAndResolveAgainstThePlaylist) {
    const std::string body =
        "\xEF\xBB\xBF#EXTM3U\r\n"
        "#PLAYLIST:Minhas r\xE1" "dios\r\n"
        "\r\n"
        "#EXTINF:-1 tvg-name=\"a,b\" group-title=\"Not\xED" "cias, Brasil\",Not\xED" "cias 24h\r\n"
        "../aac/hi?x=1#frag\r"
        "#EXTINF:-1,Descartada\n"
        "rtmp://radio.example/live\n"
        "//cdn.example/mp3\n"
        "#EXTINF:-1,Raiz\n"
        "/root stream\n"
        "# just a comment\n"
        "HTTPS://Other.example/Live\n"
        "C:\\Music\\local.mp3\n";
    const RadioPlaylist playlist = parse_m3u(body, "https://radio.example/lists/br/all.m3u");
    EXPECT_EQ(playlist.title, "Minhas rádios");
    const std::vector<std::string> expected = {"https://radio.example/lists/aac/hi?x=1", "https://cdn.example/mp3",
                                               "https://radio.example/root%20stream", "HTTPS://Other.example/Live"};
    EXPECT_EQ(urls_of(playlist), expected);
    ASSERT_EQ(playlist.entries.size(), 4u);
    EXPECT_EQ(playlist.entries[0].title, "Notícias 24h");
    // The title of the dropped rtmp entry does not slide onto the next address.
    EXPECT_EQ(playlist.entries[1].title, "");
    EXPECT_EQ(playlist.entries[2].title, "Raiz");
    EXPECT_EQ(playlist.entries[3].title, "");
}

TEST(RadioLinks, PlaylistsAreCappedInEntriesAndInBodySize) {
    std::string pls = "[playlist]\n";
    std::string m3u = "#EXTM3U\n";
    // PLS written from the last number down: entries still come in number order.
    for (int i = 120; i >= 1; --i)
        pls += "File" + std::to_string(i) + "=http://radio.example/s" + std::to_string(i) + "\n";
    for (int i = 1; i <= 120; ++i) m3u += "http://radio.example/s" + std::to_string(i) + "\n";
    const RadioPlaylist playlists[] = {parse_pls(pls, "http://radio.example/a.pls"),
                                       parse_m3u(m3u, "http://radio.example/a.m3u")};
    for (const auto& playlist : playlists) {
        ASSERT_EQ(playlist.entries.size(), RADIO_PLAYLIST_MAX_ENTRIES);
        EXPECT_EQ(playlist.entries.front().url, "http://radio.example/s1");
        EXPECT_EQ(playlist.entries.back().url, "http://radio.example/s" + std::to_string(RADIO_PLAYLIST_MAX_ENTRIES));
    }
    // An address cut by the size limit is not taken for a shorter one.
    std::string long_body = "#EXTM3U\n" + std::string(RADIO_BODY_PEEK - 30, '#') + "\n";
    long_body += "http://radio.example/a-station-address-crossing-the-limit\nhttp://radio.example/after\n";
    EXPECT_TRUE(parse_m3u(long_body, "http://radio.example/list.m3u").entries.empty());
}

TEST(RadioLinks, AddressesResolveLikeABrowserAndOnlyWebSchemesSurvive) {
    const std::string base = "http://radio.example:8000/a/b/list.m3u?token=1";
    struct Case {
        const char* reference;
        const char* expected;
    };
    const Case cases[] = {
        {"stream", "http://radio.example:8000/a/b/stream"},
        {"./s?x=1#frag", "http://radio.example:8000/a/b/s?x=1"},
        {"../c/./d", "http://radio.example:8000/a/c/d"},
        {"../../../../x", "http://radio.example:8000/x"},
        {"/root/../top", "http://radio.example:8000/top"},
        {"?q=2", "http://radio.example:8000/a/b/list.m3u?q=2"},
        {"//other.example/s", "http://other.example/s"},
        {"  https://other.example/live  ", "https://other.example/live"},
        {"http://other.example/r\xE1" "dio ao vivo", "http://other.example/r%E1dio%20ao%20vivo"},
        {"ftp://radio.example/live", ""},
        {"file:///etc/passwd", ""},
        {"mms://radio.example/live", ""},
        {"javascript:alert(1)", ""},
        {"data:audio/mpeg;base64,AAAA", ""},
        {"C:\\Music\\a.mp3", ""},
        {"http:relative", ""},
        {"http://", ""},
        {"http://radio.example/a\x01" "b", ""},
        {"#only-a-fragment", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_radio_address(base, c.reference), c.expected) << c.reference;
    // Relative addresses need a web base.
    EXPECT_EQ(resolve_radio_address("file:///music/list.m3u", "a.mp3"), "");
    EXPECT_EQ(resolve_radio_address("", "a.mp3"), "");
    EXPECT_EQ(resolve_radio_address("https://radio.example", "live"), "https://radio.example/live");
}

TEST(RadioLinks, ServerTextsBecomeOneLineOfValidUtf8) {
    EXPECT_EQ(radio_text("R\xE1" "dio Ol\xE9"), "Rádio Olé");
    EXPECT_EQ(radio_text("Rádio Olé"), "Rádio Olé");
    EXPECT_EQ(radio_text("\xEF\xBB\xBF  Linha\r\nDois\t "), "Linha  Dois");
    EXPECT_EQ(radio_text("A\x85" "B"), "A B");  // C1 control in Latin-1
    const std::string long_title = radio_text(std::string(199, 'x') + "ção");
    EXPECT_LE(long_title.size(), 200u);
    EXPECT_EQ(long_title, std::string(199, 'x'));
}

TEST(RadioLinks, StationTitleComesFromIcyNameThenPlaylistThenHost) {
    RadioPlaylist playlist;
    playlist.entries.push_back({"http://radio.example/live", "Primeira"});
    EXPECT_EQ(radio_station_title({{"Icy-Name", "R\xE1" "dio Ol\xE9"}}, &playlist, "http://radio.example/"),
              "Rádio Olé");
    EXPECT_EQ(radio_station_title({{"icy-name", "   "}}, &playlist, "http://radio.example/"), "Primeira");
    playlist.title = "Lista";
    EXPECT_EQ(radio_station_title({}, &playlist, "http://radio.example/"), "Lista");
    EXPECT_EQ(radio_station_title({}, nullptr, "http://Radio.Example:8000/live"), "radio.example");
}

TEST(RadioLinks, StationEntryIsLiveWithCandidatesInOrder) {
    const auto entry = radio_entry("Rádio Exemplo", "http://radio.example/listen.pls",
                                   {"http://radio.example:8000/mp3", "http://backup.example/live"});
    EXPECT_EQ(entry.at("title"), "Rádio Exemplo");
    EXPECT_EQ(entry.at("display_title"), "Rádio Exemplo");
    EXPECT_EQ(entry.at("url"), "http://radio.example/listen.pls");
    EXPECT_EQ(entry.at("stream_url"), "http://radio.example:8000/mp3");
    EXPECT_EQ(entry.at("stream_candidates"),
              nlohmann::ordered_json::array({"http://radio.example:8000/mp3", "http://backup.example/live"}));
    EXPECT_EQ(entry.at("kind"), "radio");
    EXPECT_EQ(entry.at("service"), "radio");
    EXPECT_EQ(entry.at("live"), true);
    EXPECT_FALSE(entry.contains("duration"));
    // A stream link is its own candidate.
    const auto direct = radio_entry("", "http://radio.example:8000/live", {});
    EXPECT_EQ(direct.at("title"), "Rádio");
    EXPECT_EQ(direct.at("stream_candidates"), nlohmann::ordered_json::array({"http://radio.example:8000/live"}));
}

}  // namespace
