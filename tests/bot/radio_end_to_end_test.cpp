// An internet radio over the TeamTalk stand-in: a loopback station with ICY titles, a PLS whose first entry is
// dead, and a station that drops its listeners every few seconds. Real FFmpeg decodes what the bot hears.
#include "bot/bot_end_to_end.h"
#include "support/radio_station.h"

#include <set>

#include "support/log_capture.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
using ::testing::HasSubstr;

// Five seconds of an MP3 tone at 128 kb/s: the station paces it at 16000 bytes a second.
std::string station_audio(const std::filesystem::path& dir) {
    const auto file = dir / "estacao.mp3";
    auto result = velmora::util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=330:sample_rate=44100:duration=5", "-ac", "2", "-b:a", "128k", "-y", file.string()},
         .output = velmora::util::StreamMode::null});
    EXPECT_TRUE(result.ok()) << result.error;
    return read_file(file);
}

// Three-second MPEG-TS segments of a tone and the live playlist listing them (no end mark), as an HLS
// station serves them. FFmpeg starts decoding MPEG-TS from a pipe after five seconds of it: the three
// segments a listener joins with hold more.
struct HlsStation {
    std::string playlist;
    std::vector<std::pair<std::string, std::string>> segments;  // name, bytes
};

HlsStation hls_station(const std::filesystem::path& dir) {
    const auto list = dir / "hls" / "ao-vivo.m3u8";
    std::filesystem::create_directories(list.parent_path());
    auto result = velmora::util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=15", "-ac", "2", "-c:a", "aac", "-b:a", "96k",
                  "-f", "hls", "-hls_time", "3", "-hls_list_size", "0", "-hls_playlist_type", "event",
                  "-hls_segment_filename", (list.parent_path() / "parte%d.ts").string(), "-y", list.string()},
         .output = velmora::util::StreamMode::null});
    EXPECT_TRUE(result.ok()) << result.error;
    HlsStation station;
    for (const auto& line : velmora::util::split_lines(read_file(list))) {
        if (line.rfind("#EXT-X-ENDLIST", 0) == 0) continue;  // a station never ends
        station.playlist += line + "\n";
        if (!line.empty() && line.front() != '#') station.segments.emplace_back(line, read_file(list.parent_path() / line));
    }
    return station;
}

class RadioEndToEnd : public BotEndToEnd {
protected:
    void start_bot() {
        const MediaBot started = start_media_bot();
        ASSERT_NE(started.bot, 0);
        ana = started.listener;
        bot_user = started.bot;
    }
    std::vector<std::string> say(const std::string& text, std::size_t count = 1) {
        return say_as(ana, bot_user, text, count);
    }
    // Opens a link and chooses to play it; the last answer.
    std::string play_link(const std::string& link) {
        const auto menu = say(link, 2);
        EXPECT_THAT(menu.back(), HasSubstr("O que deseja fazer com"));
        return say("1", 2).back();
    }
    bool status_seen(const std::string& text) {
        return server->wait_until(
            [&] {
                for (const auto& change : server->status_changes())
                    if (change.value == text) return true;
                return false;
            },
            20s);
    }
    std::size_t audio_blocks() { return server->audio().size(); }

    int ana = 0, bot_user = 0;
};

TEST_F(RadioEndToEnd, AStationPlaysWithItsSongTitlesAndCannotBeSought) {
    RadioStationOptions options;
    options.audio = station_audio(dir.path());
    options.name = "Rádio Ipê";
    options.name_encoding = TitleEncoding::latin1;
    options.schedule = {{"Artista - Primeira canção", TitleEncoding::utf8, 2}};
    RadioStation station(std::move(options));
    start_bot();

    EXPECT_EQ(play_link(station.stream_url()), "Reproduzindo: Rádio Ipê");
    ASSERT_TRUE(server->wait_until([&] { return audio_blocks() > 50; }, 20s));
    EXPECT_TRUE(status_seen("Reproduzindo: Rádio Ipê — Artista - Primeira canção"));
    station.set_title(StationTitle{"Ação - Segunda canção", TitleEncoding::latin1});
    EXPECT_TRUE(status_seen("Reproduzindo: Rádio Ipê — Ação - Segunda canção"));
    const std::string info = say("info").back();
    EXPECT_THAT(info, HasSubstr("Tocando agora: Ação - Segunda canção"));
    EXPECT_THAT(info, HasSubstr("Serviço: Rádio"));
    EXPECT_EQ(say("sf 30").back(), "Não é possível avançar ou retroceder em uma transmissão ao vivo.");
    EXPECT_EQ(say("dl").back(), "Não é possível baixar uma transmissão ao vivo.");
    for (const auto& request : station.requests()) {
        if (request.path == "/stream") {
            EXPECT_EQ(request.headers.count("range"), 0u);
        }
    }
}

TEST_F(RadioEndToEnd, APlaylistWhoseFirstStationIsDeadPlaysTheSecond) {
    RadioStationOptions options;
    options.audio = station_audio(dir.path());
    options.name = "Segunda Estação";
    RadioStation station(std::move(options));
    // The playlist's answer names no station (no icy-name): its entries' title does.
    station.serve("/lista.pls",
                  "[playlist]\r\nNumberOfEntries=2\r\nFile1=http://127.0.0.1:" + std::to_string(station.port()) +
                      "/fora-do-ar\r\nTitle1=Segunda Estação\r\nFile2=" + station.stream_url() + "\r\nTitle2=Segunda Estação\r\n",
                  "audio/x-scpls");
    start_bot();

    EXPECT_EQ(play_link(station.url("/lista.pls")), "Reproduzindo: Segunda Estação");
    ASSERT_TRUE(server->wait_until([&] { return audio_blocks() > 50; }, 20s));
    std::size_t dead = 0;
    for (const auto& request : station.requests()) dead += request.path == "/fora-do-ar" ? 1 : 0;
    EXPECT_GE(dead, 1u) << "the first entry was tried first";
}

// An HLS station: the bot reads its live playlist and segments itself, joins near the newest ones and shows
// the time on air instead of a position.
TEST_F(RadioEndToEnd, AnHlsStationPlaysWithItsTimeOnAir) {
    RadioStationOptions options;
    options.name = "Estação HLS";
    RadioStation station(std::move(options));
    const HlsStation hls = hls_station(dir.path());
    ASSERT_GE(hls.segments.size(), 4u);
    station.serve("/ao-vivo.m3u8", hls.playlist, "application/vnd.apple.mpegurl");
    for (const auto& [name, bytes] : hls.segments) station.serve("/" + name, bytes, "video/mp2t");
    start_bot();
    velmora::testing::LogCapture log;

    EXPECT_EQ(play_link(station.url("/ao-vivo.m3u8")), "Reproduzindo: 127.0.0.1") << log.text();
    ASSERT_TRUE(server->wait_until([&] { return audio_blocks() > 100; }, 20s));
    EXPECT_THAT(say("timer").back(), ::testing::StartsWith("Tempo no ar: 0:0"));
    const std::string info = say("info").back();
    EXPECT_THAT(info, HasSubstr("Tipo: Rádio ao vivo"));
    EXPECT_THAT(info, HasSubstr("Tempo no ar: "));
    EXPECT_EQ(say("sb 5").back(), "Não é possível avançar ou retroceder em uma transmissão ao vivo.");
    std::set<std::string> fetched;
    for (const auto& request : station.requests()) fetched.insert(request.path);
    std::set<std::string> expected{"/ao-vivo.m3u8"};
    for (std::size_t i = hls.segments.size() - 3; i < hls.segments.size(); ++i) expected.insert("/" + hls.segments[i].first);
    EXPECT_EQ(fetched, expected) << "joined three segments before the newest";
}

// A station that drops every listener after about a second of audio plays on: the item never ends.
TEST_F(RadioEndToEnd, AStationThatKeepsDroppingKeepsPlaying) {
    RadioStationOptions options;
    options.audio = station_audio(dir.path());
    options.name = "Estação Instável";
    options.drop_after = 20000;
    RadioStation station(std::move(options));
    start_bot();

    EXPECT_EQ(play_link(station.stream_url()), "Reproduzindo: Estação Instável");
    auto stream_requests = [&] {
        std::size_t count = 0;
        for (const auto& request : station.requests()) count += request.path == "/stream" ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(server->wait_until([&] { return stream_requests() >= 5; }, 30s)) << stream_requests();
    const std::size_t blocks = audio_blocks();
    ASSERT_TRUE(server->wait_until([&] { return audio_blocks() > blocks + 50; }, 20s));
    const velmora::config::Json current = bot()->player().playback_snapshot()["current"];
    ASSERT_TRUE(current.is_object());
    EXPECT_EQ(current["kind"], "radio");
}

}  // namespace
