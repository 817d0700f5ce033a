// The download manager over the in-process TeamTalk server: real FFmpeg, media on a loopback server, the
// stand-in extractor worker. A user asks, the file lands in the channel in the profile's format, and every
// way a job can end answers that user once.
#include "downloads/bot_download_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "downloads/channel_file_session.h"
#include "downloads/media_files.h"
#include "downloads/zip_reading.h"
#include "media/media_search.h"
#include "media/stand_in.h"
#include "platform/app_paths.h"
#include "playback/fault_server.h"
#include "storage/bot_database.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "teamtalk/client_harness.h"

namespace download_manager_test {

namespace fs = std::filesystem;
namespace dl = velmora::downloads;
using namespace std::chrono_literals;
using velmora::config::BotConfig;
using velmora::config::Json;
using velmora::teamtalk::TeamTalkUser;
using velmora::testing::ClientHarness;
using velmora::testing::FaultServer;
using velmora::testing::read_file;
using velmora::testing::rule;
using velmora::testing::StandIn;
using velmora::testing::TempDir;
using velmora::testing::write_file;

const std::string DOWNLOAD_FAILED = "Não foi possível concluir o download.";

// The default duration of one second matches the length of the generated media, as the probe in
// the first download test confirms.
Json item(const std::string& title, const std::string& url, double duration = 1) {
    return {{"title", title}, {"url", url}, {"duration", duration}, {"kind", "video"}};
}

// The defaults with `downloads` over them; links to this machine allowed (the media is on loopback).
BotConfig profile_config(Json downloads) {
    // The application paths are process-wide state, so they are set before the configuration is
    // built.
    velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    return BotConfig::from_data({{"downloads", std::move(downloads)}, {"services", {{"allow_private_media_links", true}}}});
}

// The id 7 is what the replies are recorded under, hence the "7: " at the start of each expected
// reply.
TeamTalkUser bia() {
    TeamTalkUser user;
    user.id = 7;
    user.nickname = "Bia";
    user.username = "bia";
    return user;
}

// A bot session in channel "Arquivos" (file space `quota`) with a download manager over it.
class Manager {
public:
    // The default quota is also a value under test: the extractor fetch is expected to carry the
    // same 50'000'000 as its size bound.
    explicit Manager(std::int64_t quota = 50'000'000, Json downloads = Json::object(),
                     dl::DownloadManagerOptions options = {})
        : config(profile_config(std::move(downloads))) {
        // The channel has to exist before the client starts, because the session joins it by path
        // as part of connecting.
        channel = h.server->add_channel(1, "Arquivos", "", quota);
        h.set("channel", "/Arquivos");
        // Uploads wait for the server in real time here: the test's clock would stand still under them.
        auto client_options = h.options();
        client_options.clock = velmora::util::steady_clock();
        h.make_client_with(client_options);
        h.start();
        // Jobs deliver into the channel the bot is in, so the fixture waits for the join before it
        // builds the manager.
        EXPECT_TRUE(h.eventually([&] { return h.joined(); }));
        db->upsert_profile("perfil", "Perfil", Json::object());
        velmora::media::MediaSearchParts parts;
        parts.config = config;
        parts.data_dir = data.path();
        parts.profile_id = "perfil";
        parts.extraction.pool = stand_in.pool();
        parts.extraction.downloads = stand_in.pool();
        parts.extraction.counters = std::make_shared<velmora::media::ClientCounters>();
        parts.extraction.token_cache = std::make_shared<velmora::media::PoTokenCache>();
        search = std::make_shared<velmora::media::MediaSearch>(std::move(parts));
        // Set after the caller's options are taken, so the jobs' folders land under this directory
        // whatever a test passes in. That lets temporary_folders_left() look in a single place.
        options.limits.temporary_root = temporary.path();
        manager = std::make_unique<dl::BotDownloadManager>(
            dl::DownloadManagerParts{
                .profile_id = "perfil",
                .config = config,
                .search = search,
                .snapshot = [this] { return snapshot(); },
                .ffmpeg = [this] { return ffmpeg; },
                .session = std::make_shared<dl::TeamTalkChannelFiles>(*h.client, h.settings()),
                .database = db,
                .reply =
                    [this](const TeamTalkUser& user, std::string text) {
                        // Replies arrive while the test thread may be waiting in wait_replies(),
                        // so the list is changed under the mutex and the waiter is woken. The user
                        // id is stored in front of the text so that a reply to the wrong user
                        // would show.
                        std::lock_guard lock(mutex);
                        replies.push_back(std::to_string(user.id) + ": " + text);
                        changed.notify_all();
                    },
                .on_status =
                    [this](std::string text) {
                        // No notification is needed here, since no test waits on the status list.
                        std::lock_guard lock(mutex);
                        statuses.push_back(std::move(text));
                    },
            },
            std::move(options));
    }
    // The callbacks use this object's mutex, lists and snapshot, so the manager is closed while
    // all of them still exist.
    ~Manager() { manager->close(); }

    // Replaces what the bot is playing. A job that was already asked for must go on with its own
    // item, which the queue test relies on when it calls this between requests.
    void play(Json current, std::vector<Json> items = {}, Json collection = nullptr) {
        std::lock_guard lock(mutex);
        playing = {{"current", current}, {"items", items}, {"source_collection", collection}};
    }
    Json snapshot() {
        // A copy is returned under the lock, so the manager can read it while a test calls play()
        // again.
        std::lock_guard lock(mutex);
        return playing;
    }
    std::string ask(bool whole = false, const std::string& mode = "audio") {
        return manager->enqueue_current(asker, whole, mode);
    }
    // The replies once there are `count` (bounded real wait: jobs run FFmpeg).
    std::vector<std::string> wait_replies(std::size_t count, std::chrono::seconds limit = 60s) {
        // When the limit passes, whatever has arrived is returned, so callers check the size
        // before they index into the result.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return replies.size() >= count; });
        return replies;
    }
    std::vector<std::string> status_events() {
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::vector<std::string> channel_files() const {
        std::vector<std::string> names;
        // The names come from the server itself and not from the client's view, so they show what
        // really arrived.
        for (const auto& file : h.server->files_in(channel)) names.push_back(file.file_name);
        return names;
    }
    // What the server received as that file, written out for ffprobe and libzip.
    fs::path received(const std::string& name) {
        // A missing upload is reported without ending the test, because this function has to
        // return a path. The copy is then empty and the later probe fails on it.
        const auto bytes = h.server->uploaded_content(name);
        EXPECT_TRUE(bytes) << name << " was not uploaded";
        const fs::path copy = data / ("recebido-" + name);
        write_file(copy, bytes.value_or(""));
        return copy;
    }
    bool temporary_folders_left() const { return !fs::is_empty(temporary.path()); }

    // Members are destroyed in reverse order, so the manager goes first and the harness, which
    // owns the client and server, goes last.
    ClientHarness h;
    TempDir data, temporary;
    std::shared_ptr<velmora::storage::BotDatabase> db =
        std::make_shared<velmora::storage::BotDatabase>(data / "velmora-bot.db");
    StandIn stand_in;
    FaultServer media;
    velmora::testing::MediaFiles files;
    // The manager gets this through a callback that reads the member on each call, so a test can
    // swap the executable after construction.
    dl::FfmpegSetup ffmpeg = velmora::testing::system_finishing().ffmpeg;
    BotConfig config;
    std::shared_ptr<velmora::media::MediaSearch> search;
    int channel = 0;
    TeamTalkUser asker = bia();

    std::mutex mutex;  // guards the members below
    std::condition_variable changed;
    Json playing = Json::object();
    std::vector<std::string> replies;
    std::vector<std::string> statuses;

    std::unique_ptr<dl::BotDownloadManager> manager;  // last: closed first
};

// The stand-in's answers for a video page: a probe with one format of each kind, and a fetch writing `media`.
Json page_rules(const fs::path& media, Json extra = Json::array()) {
    // The extra rules go in front and take precedence over the general ones below. A test can thus
    // add a fetch rule with the very same match and have it replace the normal answer.
    Json rules = std::move(extra);
    // Format 18 carries sound and picture while 140 carries sound alone, so the chosen id reveals
    // whether the audio or the video mode was applied.
    rules.push_back(rule({{"download", false}},
                         {{"info",
                           {{"title", "Página"},
                            {"formats",
                             {{{"format_id", "18"}, {"url", "https://cdn/18"}, {"acodec", "mp4a"}, {"vcodec", "avc1"},
                               {"protocol", "https"}},
                              {{"format_id", "140"}, {"url", "https://cdn/140"}, {"acodec", "mp4a"},
                               {"vcodec", "none"}, {"protocol", "https"}}}}}}}));
    rules.push_back(rule({{"download", true}}, {{"media", media.string()}}));
    return rules;
}

// The item itself carries no live flag in any case; the flag has to come from the stream next to
// it. A null stream counts as not live, and a null current item gives no selection at all.
TEST(DownloadSelectionOf, TheCurrentItemIsLiveWhenItsStreamIs) {
    const Json item = {{"title", "Palco"}, {"url", "https://www.youtube.com/watch?v=ao-vivo"}};
    const struct {
        const char* name;
        Json stream;
        bool live;
    } cases[] = {{"live stream", {{"stream_url", "https://x/a.m3u8"}, {"live", true}}, true},
                 {"recorded stream", {{"stream_url", "https://x/a.webm"}, {"live", false}}, false},
                 {"no stream yet", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selection =
            velmora::downloads::DownloadSelection::from_snapshot({{"current", item}, {"stream", c.stream}});
        ASSERT_TRUE(selection);
        // The default makes an absent flag and an explicit false equivalent.
        EXPECT_EQ(selection->item.value("live", false), c.live);
        EXPECT_EQ(selection->item["title"], "Palco");
    }
    EXPECT_FALSE(velmora::downloads::DownloadSelection::from_snapshot({{"current", nullptr}}));
}

TEST(BotDownloadManager, ADirectItemArrivesInTheChannelAsAnMp3AndInfoSaysSo) {
    Manager m;
    m.media.serve("/tom.m4a", read_file(m.files.m4a()));
    m.play(item("Tom: Ao Vivo?", m.media.url("/tom.m4a")));

    // The reply quotes the title as it stands, while the file name further down has lost the colon
    // and the question mark, which many file systems refuse.
    EXPECT_EQ(m.ask(), "Download iniciado: Tom: Ao Vivo?.");
    const auto replies = m.wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "7: Download concluído e enviado ao canal: Tom Ao Vivo.mp3");
    EXPECT_EQ(m.channel_files(), std::vector<std::string>{"Tom Ao Vivo.mp3"});
    // The source is an M4A, so finding the mp3 codec in the received file shows that it was
    // converted and not just renamed.
    const auto probe = velmora::testing::probe_media(m.received("Tom Ao Vivo.mp3"));
    EXPECT_EQ(probe.codec.at("audio"), "mp3");
    // The tolerance leaves room for the padding that MP3 encoding adds to a clip.
    EXPECT_NEAR(probe.duration, 1.0, 0.2);

    EXPECT_EQ(m.status_events(), (std::vector<std::string>{"Baixando arquivo... 1/1: Tom: Ao Vivo?",
                                                           "Enviando arquivo para o canal... Tom Ao Vivo.mp3"}));
    const std::string info = m.manager->info_status();
    // The checks from here on do not wait, so they hold only if the manager has gone idle, noted
    // the last file and removed its folder by the time the reply is sent.
    EXPECT_NE(info.find("Estado: Nenhum download em andamento."), std::string::npos) << info;
    EXPECT_NE(info.find("Último arquivo enviado: Tom Ao Vivo.mp3"), std::string::npos) << info;
    EXPECT_FALSE(m.manager->is_busy());
    EXPECT_FALSE(m.temporary_folders_left());
}

// The extractor's file is the one it names, written under the escaped stem; a video stays MP4 (copied).
TEST(BotDownloadManager, AVideoFromTheExtractorKeepsATitleWithPercentSigns) {
    Manager m;
    m.stand_in.rules(page_rules(m.files.mp4()));
    m.play(item("100% Hits %(id)s", "https://example.com/watch/1"));

    // The mode is given in capitals on purpose: it must be understood regardless of case.
    EXPECT_EQ(m.ask(false, "VIDEO"), "Download iniciado: 100% Hits %(id)s.");
    const auto replies = m.wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "7: Download concluído e enviado ao canal: 100% Hits %(id)s.mp4");
    const auto probe = velmora::testing::probe_media(m.received("100% Hits %(id)s.mp4"));
    // The codecs are those of an untouched MP4, in line with copying the streams instead of
    // encoding them again.
    EXPECT_EQ(probe.codec.at("video"), "h264");
    EXPECT_EQ(probe.codec.at("audio"), "aac");

    const auto requests = m.stand_in.requests();
    // One request asks for the page's information and the second fetches the chosen format.
    ASSERT_EQ(requests.size(), 2u);
    const Json& fetched = requests[1]["options"];
    // A video needs sound and picture, and 18 is the offered format that has both.
    EXPECT_EQ(fetched["format"], "18");
    EXPECT_EQ(fetched["merge_output_format"], "mp4");
    EXPECT_EQ(fetched["ffmpeg_location"], "/usr/bin/ffmpeg");
    EXPECT_EQ(fetched["max_filesize"], 50'000'000) << "the channel's quota bounds the fetch";
    // The output name is a template in which % starts a field, so a percent sign from the title is
    // doubled. "100% Hits %(id)s" becomes "100%% Hits %%(id)s", while the final %(ext)s stays a
    // live field for the extractor to fill in.
    EXPECT_NE(fetched["outtmpl"].get<std::string>().find("/100%% Hits %%(id)s.%(ext)s"), std::string::npos);
    EXPECT_FALSE(m.temporary_folders_left());
}

TEST(BotDownloadManager, RepliesForTheQueueAndForEachWayAJobEnds) {
    Manager m;
    // The first fetch waits for this file to appear, which holds the job in progress for as long
    // as the test needs.
    const fs::path release = m.data / "release";
    // The percentage comes wrapped in terminal colour codes and with a leading space; the status
    // text expected below has neither.
    const Json progress = Json::array(
        {{{"status", "downloading"}, {"_percent_str", "\x1b[0;94m 42.0%\x1b[0m"}, {"_speed_str", "1.00MiB/s"}}});
    Json slow = {{"progress", progress}, {"wait_for", release.string()}, {"media", m.files.mp3().string()}};
    Json broken = {{"error", {{"kind", "extractor"}, {"message", "HTTP 500"}, {"download_error", true}}}};
    // The "lenta" rule would also match the third job's address, but that job is expected to end
    // before any fetch because its file is already there.
    m.stand_in.rules(page_rules(m.files.mp3(), Json::array({rule({{"download", true}, {"url_contains", "lenta"}}, slow),
                                                            rule({{"download", true}, {"url_contains", "quebrada"}},
                                                                 broken)})));

    // Nothing was played yet, so the snapshot is an empty object and the request is refused
    // straight away.
    EXPECT_EQ(m.ask(), "Nada está tocando.");

    // The first job shows its progress while the extractor works; the next ones wait their turn.
    m.play(item("Lenta", "https://example.com/lenta"));
    EXPECT_EQ(m.ask(), "Download iniciado: Lenta.");
    // Seeing the progress proves that the first job is running. Without this wait the positions 1
    // and 2 expected below would depend on timing.
    ASSERT_TRUE(m.h.eventually([&] { return m.manager->info_status().find("42.0%") != std::string::npos; }, 30s));
    EXPECT_TRUE(m.manager->is_busy());
    EXPECT_NE(m.manager->info_status().find("Progresso: 1/1: Lenta — 42.0% — 1.00MiB/s"), std::string::npos)
        << m.manager->info_status();
    m.play(item("Quebrada", "https://example.com/quebrada"));
    EXPECT_EQ(m.ask(), "Download colocado na fila: Quebrada. Posição na fila: 1.");
    // The address differs but the title is the same, so a match can come only from the file name
    // the title leads to.
    m.play(item("Lenta", "https://example.com/lenta-de-novo"));
    EXPECT_EQ(m.ask(), "Download colocado na fila: Lenta. Posição na fila: 2.");
    EXPECT_NE(m.manager->info_status().find("Na fila: 2"), std::string::npos);
    // Creating the file lets the held fetch finish, and the queue then moves on by itself.
    write_file(release, "");

    auto replies = m.wait_replies(3);
    // The replies come in the order of the requests, and the failed second job does not keep the
    // third from running.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "7: Download concluído e enviado ao canal: Lenta.mp3");
    EXPECT_EQ(replies[1], "7: " + DOWNLOAD_FAILED);
    // Anyone's file of the same stem counts: nothing is fetched again.
    EXPECT_EQ(replies[2], "7: Este arquivo já está disponível no canal: Lenta.mp3");

    // A channel without file space refuses before fetching.
    const std::size_t requests = m.stand_in.requests().size();
    m.h.server->set_disk_quota(m.channel, 0);
    // The manager sees the quota through the client, so the test waits until the server's change
    // has reached it. Asking earlier could still find the old space.
    ASSERT_TRUE(m.h.eventually([&] { return m.h.client->channel_info(m.channel)->disk_quota == 0; }));
    m.play(item("Outra", "https://example.com/outra"));
    m.ask();
    replies = m.wait_replies(4);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3], "7: Não é possível baixar neste canal porque ele está configurado com 0 KB para arquivos.");
    // An unchanged count shows that the refusal came before even the probe of the page.
    EXPECT_EQ(m.stand_in.requests().size(), requests);
    EXPECT_FALSE(m.temporary_folders_left());
}

TEST(BotDownloadManager, AListOfFiveWithTwoFailuresGivesOneZipOfTheOtherThree) {
    Manager m;
    std::vector<Json> items;
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/faixa" + std::to_string(i) + ".mp3";
        // Tracks 2 and 4 are not served, so their downloads fail while the others go through.
        if (i != 2 && i != 4) m.media.serve(path, read_file(m.files.mp3()));
        items.push_back(item("Faixa " + std::to_string(i), m.media.url(path)));
    }
    m.play(items[0], items, {{"title", "Minha lista"}, {"kind", "playlist"}, {"url", "https://example.com/lista"}});

    EXPECT_EQ(m.ask(true), "Download iniciado: Minha lista.");
    const auto replies = m.wait_replies(1);
    // A list gets a single reply, and the two failed tracks add none of their own.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "7: Download concluído e enviado ao canal: Minha lista.zip");
    // The collection's title names both the archive and the folder inside it, and the entries keep
    // the titles of their items.
    const auto entries = velmora::testing::read_back_zip(m.received("Minha lista.zip"));
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Minha lista/Faixa 1.mp3", "Minha lista/Faixa 3.mp3",
                                               "Minha lista/Faixa 5.mp3"}));
    // The sources are already MP3, so the entry must equal the served bytes exactly; a second
    // encoding would change them.
    EXPECT_EQ(entries.at("Minha lista/Faixa 3.mp3").content, read_file(m.files.mp3()));
    EXPECT_FALSE(m.temporary_folders_left());
}

// Each kind of stuck work ends within its own limit with the failure reply.
TEST(BotDownloadManager, StuckWorkEndsWithTheFailureWithinItsLimits) {
    TempDir scripts;
    const fs::path stuck_ffmpeg = scripts / "ffmpeg";
    // With exec the sleep takes the shell's place, so killing the started process ends the sleep
    // too and leaves no child behind.
    write_file(stuck_ffmpeg, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(stuck_ffmpeg, fs::perms::owner_all);

    struct Case {
        std::string name;
        std::string url;
        Json downloads;
    };
    const std::vector<Case> cases{
        {"an endless body stops at the size cap", "/radio.mp3", {{"max_file_size_mb", 1}}},
        {"an extractor fetch without progress stalls", "https://example.com/parada", Json::object()},
        {"a conversion that never ends meets its deadline", "/tom.m4a", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dl::DownloadManagerOptions options;
        // Limits of about a second keep the cases short. With nothing added per second of media,
        // the conversion deadline stays at its one-second floor whatever the item's duration is.
        options.limits.extractor_stall = 1s;
        options.limits.finishing.floor = 1s;
        options.limits.finishing.per_media_second = 0;
        options.limits.finishing.kill_grace = 100ms;
        Manager m(50'000'000, c.downloads, options);
        if (c.name.starts_with("a conversion")) m.ffmpeg.executable = stuck_ffmpeg;
        m.media.serve("/tom.m4a", read_file(m.files.m4a()));
        m.media.serve("/radio.mp3", read_file(m.files.mp3()));
        if (c.name.starts_with("an endless")) m.media.script({{.kind = velmora::testing::Fault::Kind::endless}});
        // This rule matters to the case with the example.com address; the other two take their
        // media directly from the loopback server.
        m.stand_in.rules(page_rules(m.files.mp3(), Json::array({rule({{"download", true}}, {{"hang", true}})})));
        // Cases that begin with a slash are paths on the media server, whose full address is known
        // only once it is running.
        m.play(item("Preso", c.url.starts_with("/") ? m.media.url(c.url) : c.url));

        const auto began = std::chrono::steady_clock::now();
        m.ask();
        const auto replies = m.wait_replies(1);
        // The bound is well under the 60 seconds wait_replies() allows, so an expired wait cannot
        // pass for a job that ended by its own limit.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], "7: " + DOWNLOAD_FAILED);
        EXPECT_TRUE(m.channel_files().empty());
        EXPECT_FALSE(m.temporary_folders_left());
    }
}

TEST(BotDownloadManager, ClosingMidDownloadIsQuickAndLeavesNoChildAndNoFolder) {
    Manager m;
    m.stand_in.rules(page_rules(m.files.mp3(), Json::array({rule({{"download", true}}, {{"hang", true}})})));
    m.play(item("Longa", "https://example.com/longa"));
    // Asked twice so that closing meets one job at work and another still in the queue.
    m.ask();
    m.ask();
    // The marker appears once the worker hangs, and its content is the process id used below to
    // see whether it has gone.
    ASSERT_TRUE(m.h.eventually([&] { return fs::exists(m.stand_in.hang_marker()); }, 30s));
    const int worker = std::stoi(read_file(m.stand_in.hang_marker()));
    // The folder must exist now; otherwise its absence after closing would prove nothing.
    ASSERT_TRUE(m.temporary_folders_left());

    const auto began = std::chrono::steady_clock::now();
    // The fixture's destructor closes the manager again, so a second close has to be harmless.
    m.manager->close();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // There is no waiting here: the folder has to be gone by the time close() returns.
    EXPECT_FALSE(m.temporary_folders_left());
    EXPECT_TRUE(m.h.eventually([&] { return velmora::testing::process_gone(worker); }, 5s));
    // Allows one second for a reply that must not come; an empty result after the full wait is the
    // success.
    EXPECT_TRUE(m.wait_replies(1, 1s).empty()) << "a cancelled job answers nobody";
    EXPECT_EQ(m.manager->enqueue_current(m.asker), DOWNLOAD_FAILED);
}

}  // namespace download_manager_test
