// The loopback radio station, read by libcurl as the feeder reads media, and its body split by the demuxer.
#include "support/radio_station.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "playback/icy_metadata.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

// What one fetch brought back. The body holds the bytes as received, metadata included, so byte
// counts are checked against it and the sound against audio.
struct RadioFetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string audio;                  // the body without its metadata (when the answer had icy-metaint)
    std::vector<std::string> titles;    // in order
};

// The tests fill this by position as address, metadata wish, limit and title callback, so the
// order of the fields matters.
struct RadioFetchRequest {
    std::string url;
    bool icy = false;
    std::size_t limit = 0;  // body bytes after which the client leaves (0: to the end)
    // Called with each title as it arrives; false makes the client leave.
    std::function<bool(const std::string&)> on_title;
};

// Ties the two callbacks of one transfer together and points at objects owned by radio_fetch and
// its caller. The demuxer stays empty until the first body chunk, when the headers have told the
// metadata interval.
struct RadioFetchState {
    const RadioFetchRequest* request = nullptr;
    RadioFetched* out = nullptr;
    std::optional<playback::IcyDemuxer> demuxer;
    bool leave = false;
};

std::size_t radio_test_on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<RadioFetchState*>(user);
    const std::string line(data, size * count);
    // Splits at the first colon, so colons within the value stay; the status line and the closing
    // blank line have none and are skipped. A repeated name keeps its last value.
    if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        value.erase(0, value.find_first_not_of(' '));
        state.out->headers[name] = value;
    }
    // libcurl aborts the transfer if a header callback returns anything but the size it was given.
    return size * count;
}

std::size_t radio_test_on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<RadioFetchState*>(user);
    RadioFetched& out = *state.out;
    std::string_view chunk(data, size * count);
    // Cuts the chunk to what the limit still allows: with a limit of 20000 and 16000 bytes held, a
    // chunk of 8000 gives 4000. The subtraction cannot go below zero, because reaching the limit
    // ends the transfer.
    if (state.request->limit > 0) chunk = chunk.substr(0, state.request->limit - out.body.size());
    out.body.append(chunk);
    if (!state.demuxer) {
        // An icy-metaint that is missing or cannot be parsed leaves 0, the interval for a body
        // without metadata.
        std::size_t metaint = 0;
        if (auto found = out.headers.find("icy-metaint"); found != out.headers.end())
            metaint = playback::parse_icy_metaint(found->second).value_or(0);
        state.demuxer.emplace(metaint, [&state](std::string_view block) {
            // A block without a title is passed over, whereas an empty title is recorded, as the
            // expected list with "" shows.
            auto title = playback::icy_stream_title(block);
            if (!title) return;
            state.out->titles.push_back(*title);
            // Only a flag is set, as the demuxer is still in the middle of the chunk: the rest of
            // the chunk is split before the transfer stops.
            if (state.request->on_title && !state.request->on_title(*title)) state.leave = true;
        });
    }
    state.demuxer->feed(chunk, out.audio);
    // Returning 0 for a chunk with bytes makes libcurl stop with CURLE_WRITE_ERROR, which is how
    // the tests recognise that the client left by itself.
    if (state.leave || (state.request->limit > 0 && out.body.size() >= state.request->limit)) return 0;
    return size * count;
}

RadioFetched radio_fetch(const RadioFetchRequest& request) {
    RadioFetched out;
    RadioFetchState state{&request, &out, std::nullopt};
    CURL* curl = curl_easy_init();
    curl_slist* headers = request.icy ? curl_slist_append(nullptr, "Icy-MetaData: 1") : nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for timeouts, which matters because one test fetches on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, radio_test_on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, radio_test_on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    out.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // The list must outlive the transfer, so it is freed only here; a null list is accepted as
    // well.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

// `audio` repeated from its start to `size` bytes.
std::string radio_repeated(const std::string& audio, std::size_t size) {
    // The audio must not be empty unless the size is 0, or the loop would add nothing and never
    // end. "abc" to 7 bytes gives "abcabca".
    std::string out;
    while (out.size() < size) out.append(audio, 0, std::min(audio.size(), size - out.size()));
    return out;
}

class RadioStationTest : public ::testing::Test {
protected:
    // The tone is encoded once for the whole suite. One second at 64 kbit/s is about 8000 bytes,
    // so the longer fetches make the station repeat it.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);  // before clients start on several threads
        folder_ = new TempDir;
        const auto path = *folder_ / "tone.mp3";
        const auto made = run_process("/usr/bin/ffmpeg",
                                      {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "libmp3lame",
                                       "-b:a", "64k", "-y", path.string()});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        mp3_ = read_file(path);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // A rate of 0 turns pacing off, so tests that need a rate set it themselves.
    RadioStationOptions options() const {
        RadioStationOptions station;
        station.audio = mp3_;
        station.bytes_per_second = 0;
        return station;
    }

    static inline TempDir* folder_ = nullptr;
    static inline std::string mp3_;
};

TEST_F(RadioStationTest, MetadataRequestedGivesTheAudioAndTheTitlesInOrder) {
    ASSERT_GT(mp3_.size(), 4000u);
    // The frame without its title is 28 bytes long; the letters fill the rest of the largest
    // block, so nothing is left to pad.
    const std::string long_title(playback::ICY_MAX_METADATA_BYTES - std::string("StreamTitle='';StreamUrl='';").size(), 'L');
    auto station_options = options();
    station_options.metaint = 1000;
    station_options.name = "Rádio Ação";
    station_options.name_encoding = TitleEncoding::latin1;
    // The true flag makes a short title travel in a block of the largest size: its length byte is
    // 0xff, checked in the raw body below. The apostrophes in it also test that a title does not
    // end at its first quote.
    station_options.schedule = {{"Primeira – Música", TitleEncoding::utf8, 2, false},
                                {"Canção Latina", TitleEncoding::latin1, 1, false},
                                {"Guns N' Roses - Don't Cry", TitleEncoding::utf8, 1, true},
                                {long_title, TitleEncoding::utf8, 1, false},
                                {"", TitleEncoding::utf8, 1, false}};
    RadioStation station(station_options);
    // Set before the client connects, yet expected last: the set title follows once the schedule
    // has run out.
    station.set_title(StationTitle{"Ao vivo"});

    const std::size_t audio_bytes = 12 * 1000 + 500;
    // The limit counts metadata too: 12500 bytes of audio hold 12 metadata blocks, two of them
    // full-size at 1 + 4080 bytes, and 256 bytes for each of the 12 cover the rest. That makes
    // 12500 + 8162 + 3072 = 23734 bytes.
    RadioFetched got = radio_fetch({station.stream_url(), true, audio_bytes + 2 * 4081 + 12 * 256, {}});

    EXPECT_EQ(got.code, CURLE_WRITE_ERROR);  // the client left
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers["icy-metaint"], "1000");
    EXPECT_EQ(got.headers["content-type"], "audio/mpeg");
    EXPECT_NE(got.headers["icy-name"], "Rádio Ação");  // Latin-1 on the wire
    EXPECT_EQ(playback::icy_text(got.headers["icy-name"]), "Rádio Ação");
    ASSERT_GE(got.audio.size(), audio_bytes);
    // Compares from the first byte, so a metadata byte left in the audio, or an audio byte lost,
    // fails.
    EXPECT_EQ(got.audio, radio_repeated(mp3_, got.audio.size()));
    EXPECT_EQ(got.titles, (std::vector<std::string>{"Primeira – Música", "Canção Latina", "Guns N' Roses - Don't Cry",
                                                    long_title, "", "Ao vivo"}));
    // The maximum-size block went out whole.
    EXPECT_NE(got.body.find(std::string(1, '\xff') + "StreamTitle='Guns N' Roses"), std::string::npos);
    const auto requests = station.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/stream");
    EXPECT_EQ(requests[0].headers.at("icy-metadata"), "1");
}

// The schedule is there to show that a client that did not ask gets none of it. The extra 17 bytes
// take the read past three full copies of the tone into a fourth.
TEST_F(RadioStationTest, WithoutTheRequestHeaderTheBodyIsOnlyAudio) {
    auto station_options = options();
    station_options.schedule = {{"Nunca enviado", TitleEncoding::utf8, 1000, false}};
    RadioStation station(station_options);
    RadioFetched got = radio_fetch({station.stream_url(), false, 3 * mp3_.size() + 17, {}});
    EXPECT_EQ(got.headers.count("icy-metaint"), 0u);
    EXPECT_EQ(got.headers["icy-name"], "Rádio Velmora");
    EXPECT_EQ(got.body, radio_repeated(mp3_, 3 * mp3_.size() + 17));
    EXPECT_TRUE(got.titles.empty());
}

TEST_F(RadioStationTest, ATitleSetWhileAClientListensReachesIt) {
    auto station_options = options();
    station_options.metaint = 512;
    RadioStation station(station_options);
    station.set_title(StationTitle{"Um"});
    RadioFetchRequest request{station.stream_url(), true, 2'000'000, {}};
    // Runs inside the body callback while the transfer is still open, so the second title is set
    // in the middle of the stream.
    request.on_title = [&](const std::string& title) {
        if (title == "Um") station.set_title(StationTitle{"Dois é", TitleEncoding::latin1});
        return title == "Um";
    };
    RadioFetched got = radio_fetch(request);
    EXPECT_EQ(got.code, CURLE_WRITE_ERROR);  // left at the second title, long before the byte limit
    EXPECT_EQ(got.titles, (std::vector<std::string>{"Um", "Dois é"}));
    EXPECT_EQ(got.audio, radio_repeated(mp3_, got.audio.size()));
}

// With no client limit the fetch ends when the station closes, which libcurl reports as success
// here. The 5000 bytes include metadata, so the audio is shorter. The second round shows that the
// byte count, the schedule and the audio start afresh on each connection.
TEST_F(RadioStationTest, DropsEachConnectionAfterTheConfiguredBytes) {
    auto station_options = options();
    station_options.drop_after = 5000;
    station_options.metaint = 1000;
    station_options.schedule = {{"Queda", TitleEncoding::utf8, 1, false}};
    RadioStation station(station_options);
    for (int round = 0; round < 2; ++round) {
        RadioFetched got = radio_fetch({station.stream_url(), true, 0, {}});
        EXPECT_EQ(got.code, CURLE_OK) << round;
        EXPECT_EQ(got.body.size(), 5000u) << round;
        EXPECT_EQ(got.titles, std::vector<std::string>{"Queda"}) << round;
        EXPECT_EQ(got.audio, radio_repeated(mp3_, got.audio.size())) << round;
    }
    EXPECT_EQ(station.requests().size(), 2u);
}

TEST_F(RadioStationTest, ServesStaticFilesAndRecordsTheRequests) {
    RadioStation station(options());
    const std::string playlist = "[playlist]\nFile1=" + station.stream_url() + "\nNumberOfEntries=1\n";
    station.serve("/radio.pls", playlist, "audio/x-scpls");
    station.serve("/live/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n", "application/vnd.apple.mpegurl");

    // Metadata is asked for although this is a static file, which must come back without an
    // interval.
    RadioFetched pls = radio_fetch({station.url("/radio.pls"), true, 0, {}});
    EXPECT_EQ(pls.code, CURLE_OK);
    EXPECT_EQ(pls.status, 200);
    EXPECT_EQ(pls.body, playlist);
    EXPECT_EQ(pls.headers["content-type"], "audio/x-scpls");
    EXPECT_EQ(pls.headers.count("icy-metaint"), 0u);
    RadioFetched hls = radio_fetch({station.url("/live/index.m3u8"), false, 0, {}});
    EXPECT_EQ(hls.headers["content-type"], "application/vnd.apple.mpegurl");
    RadioFetched missing = radio_fetch({station.url("/nada"), false, 0, {}});
    EXPECT_EQ(missing.status, 404);

    // Requests are kept in order of arrival, the one answered with 404 included.
    const auto requests = station.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/radio.pls");
    EXPECT_EQ(requests[0].headers.at("icy-metadata"), "1");
    EXPECT_EQ(requests[1].path, "/live/index.m3u8");
    EXPECT_EQ(requests[1].headers.count("icy-metadata"), 0u);
    EXPECT_EQ(requests[2].path, "/nada");
}

TEST_F(RadioStationTest, ServesSeveralClientsAtOnce) {
    auto station_options = options();
    station_options.metaint = 700;
    // At 200000 bytes a second, 20000 bytes take about a tenth of a second, which gives the
    // clients time to overlap.
    station_options.bytes_per_second = 200000;
    station_options.schedule = {{"A", TitleEncoding::utf8, 1, false}, {"B", TitleEncoding::latin1, 1, false}};
    RadioStation station(station_options);
    // Sized before the threads start, so each writes its own element with no lock and no
    // reallocation; the results are read only after the joins. Client 1 does not ask for metadata,
    // the others do.
    std::vector<RadioFetched> results(3);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < results.size(); ++i)
        clients.emplace_back([&, i] { results[i] = radio_fetch({station.stream_url(), i != 1, 20000, {}}); });
    for (auto& client : clients) client.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].body.size(), 20000u) << i;
        EXPECT_EQ(results[i].audio, radio_repeated(mp3_, results[i].audio.size())) << i;
        const std::vector<std::string> titles = i != 1 ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{};
        EXPECT_EQ(results[i].titles, titles) << i;
    }
}

TEST_F(RadioStationTest, PacesTheBodyAtItsRate) {
    auto station_options = options();
    // 20000 bytes at 40000 a second take 500 ms; the 400 ms floor leaves 100 ms, or 4000 bytes,
    // for the lead. The 5 second ceiling is loose enough for a slow machine.
    station_options.bytes_per_second = 40000;
    RadioStation station(station_options);
    const auto started = std::chrono::steady_clock::now();
    RadioFetched got = radio_fetch({station.stream_url(), false, 20000, {}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.body.size(), 20000u);
    // Half a second of audio, less the small lead the station allows.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(RadioStationTest, StopsPromptlyWhileAClientHoldsTheStreamWithoutReading) {
    auto station = std::make_unique<RadioStation>(options());  // unpaced: the socket buffers fill up
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(station->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /stream HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The first byte shows the station streaming; the client then reads nothing until the station is gone.
    pollfd entry{fd, POLLIN, 0};
    // Polling tells that data is there without taking it out of the socket.
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);

    const auto started = std::chrono::steady_clock::now();
    station.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // The connection was closed: what was buffered drains, then the end.
    char buffer[65536];
    // Starts at 1 so that the loop runs, and a poll that times out leaves a positive value, which
    // fails the check. An orderly close gives 0 and a reset gives -1; both count as the end.
    ssize_t n = 1;
    while (n > 0 && ::poll(&entry, 1, 10000) == 1) n = ::recv(fd, buffer, sizeof buffer, 0);
    EXPECT_LE(n, 0);
    ::close(fd);
}

}  // namespace
}  // namespace velmora::testing
