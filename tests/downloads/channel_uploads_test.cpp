// The channel side of downloads over the real session and the in-process TeamTalk server.
//
// The bot's account is an administrator there, so the server itself would let it remove anyone's file:
// only the bot's own records keep other people's files (and files of a second client on the bot's own
// login) in place.

#include "downloads/channel_uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "storage/bot_database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "teamtalk/client_harness.h"

namespace {

namespace config = velmora::config;
namespace downloads = velmora::downloads;
namespace storage = velmora::storage;
namespace teamtalk = velmora::teamtalk;
namespace util = velmora::util;
using downloads::ChannelUploads;
using downloads::FileAlreadyInChannelError;
using teamtalk::TeamTalkRemoteFile;
using teamtalk::TeamTalkUploadError;
using velmora::testing::ClientHarness;
using velmora::testing::LocalServerDriver;
using velmora::testing::LogCapture;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using Json = config::Json;

constexpr double WALL_START = 1.8e9;  // seconds since the epoch at the start of every test

// The bot's session, counting its listings so that a test can step time once per look.
class CountingSession final : public downloads::ChannelFileSession {
public:
    // Calls are passed on unchanged to the wrapped session, which this object keeps alive by
    // sharing its ownership.
    explicit CountingSession(std::shared_ptr<downloads::ChannelFileSession> real) : real_(std::move(real)) {}

    std::string login_name() const override { return real_->login_name(); }
    downloads::ServerAddress server() const override { return real_->server(); }
    int current_channel_id() override { return real_->current_channel_id(); }
    std::optional<teamtalk::TeamTalkChannelInfo> channel_info(int channel_id) override {
        return real_->channel_info(channel_id);
    }
    std::optional<std::vector<TeamTalkRemoteFile>> list_files(int channel_id) override {
        // The count rises after the real listing has returned, so a test that sees the number
        // knows that look at the server is complete. The mutex is not held during the call, so
        // listings() stays usable meanwhile.
        auto files = real_->list_files(channel_id);
        {
            std::lock_guard lock(mutex_);
            ++listings_;
        }
        listed_.notify_all();
        return files;
    }
    teamtalk::TeamTalkUploadTicket upload_file(const std::string& local_path, int channel_id) override {
        return real_->upload_file(local_path, channel_id);
    }
    TeamTalkRemoteFile wait_uploaded_file(const teamtalk::TeamTalkUploadTicket& upload,
                                          const std::string& file_name) override {
        return real_->wait_uploaded_file(upload, file_name);
    }
    int delete_file(int channel_id, int file_id) override { return real_->delete_file(channel_id, file_id); }

    // Waits (real time, bounded) until `count` listings were made.
    bool wait_listings(int count) {
        // The condition is "at least", so a listing made before this call counts as well and
        // cannot be missed.
        std::unique_lock lock(mutex_);
        return listed_.wait_for(lock, std::chrono::seconds(10), [&] { return listings_ >= count; });
    }
    int listings() {
        std::lock_guard lock(mutex_);
        return listings_;
    }

private:
    std::shared_ptr<downloads::ChannelFileSession> real_;
    std::mutex mutex_;  // guards listings_
    std::condition_variable listed_;
    int listings_ = 0;
};

// The bot in channel "Arquivos" with a ChannelUploads over its session. ChannelUploads runs on a manual
// clock of its own (scheduled removals, the wait for removed files), and the wall time of its records
// moves with it (`pass`).
class UploadsFixture {
public:
    explicit UploadsFixture(std::int64_t quota = 10000) {
        channel = h.server->add_channel(1, "Arquivos", "", quota);
        h.set("channel", "/Arquivos");
        {
            // The session may read the same document from another thread, so it is edited under
            // its mutex. Tests about removal by age put their own value in with set_ttl().
            std::lock_guard lock(h.document->mutex);
            h.document->data["downloads"] = Json{{"uploaded_file_ttl_seconds", 0}};
        }
        db->upsert_profile("perfil", "Perfil", Json::object());
        h.start();
        EXPECT_TRUE(h.eventually([&] { return h.joined(); }));
        // Comes after the join because ChannelUploads works through a session that is already in
        // the channel.
        open();
    }

    // A new ChannelUploads on the same database: the bot started again.
    void open() {
        ChannelUploads::Options options;
        options.clock = clock;
        // Copies the shared pointer into the callback, so it reads the same time that pass() and
        // the tests change.
        options.wall_seconds = [wall = wall] { return wall->load(); };
        // A new counting session starts again at zero listings, while the database and both clocks
        // carry on from before.
        session = std::make_shared<CountingSession>(
            std::make_shared<downloads::TeamTalkChannelFiles>(*h.client, h.settings()));
        uploads = std::make_unique<ChannelUploads>(
            "perfil", session, config::ConfigSection(h.document, "downloads"), db,
            [this](const std::string& status, const std::string& progress) {
                // The callback can run on a thread other than the test's, hence the lock around
                // the list.
                std::lock_guard lock(mutex);
                statuses.push_back(status + " | " + progress);
            },
            options);
    }

    void set_ttl(long long seconds) {
        config::ConfigSection(h.document, "downloads").set("uploaded_file_ttl_seconds", seconds);
    }
    void pass(double seconds) {
        // The wall time moves first because advancing the clock can wake the removal worker. In
        // the other order it could wake, read the old wall time and find the record not yet due.
        wall->store(wall->load() + seconds);
        clock->advance_seconds(seconds);
    }
    // Calls the session through ChannelUploads on the test's thread (time of the session moves meanwhile).
    template <typename Call>
    auto call(Call body) {
        // While this guard lives, the harness moves the session's own clock. Calls that wait for
        // an answer from the server depend on it, and it is released after the body has returned.
        auto waiting = h.ticker.waiting();
        return body();
    }
    TeamTalkRemoteFile upload(const std::string& name, std::int64_t size) {
        // The file's length is what counts against the channel's quota, so its content is filler.
        write_file(dir / name, std::string(static_cast<std::size_t>(size), 'x'));
        return call([&] { return uploads->upload_with_quota_recovery(dir / name, channel); });
    }
    // A file of Ana's, or of a second client logged in on the bot's own login ("twin").
    int foreign(const std::string& who, const std::string& name, std::int64_t size) {
        // Logs the user in on first use and keeps the id for later files. The twin uses the bot's
        // own account, so the login name the server shows cannot tell its files from the bot's.
        int& user = who == "ana" ? ana_ : twin_;
        if (user == 0) {
            user = who == "ana" ? h.server->login_user("Ana", "ana", "a")
                                : h.server->login_user("Gêmea", "bot", "segredo");
            h.server->join(user, channel);
        }
        return h.server->upload_file(user, channel, name, size).file_id;
    }

    std::set<std::string> names() const {
        std::set<std::string> result;
        for (const auto& file : h.server->files_in(channel)) result.insert(file.file_name);
        return result;
    }
    std::vector<int> commands(teamtalk::local::CommandRecord::Kind kind) const {
        std::vector<int> ids;
        // The server's log keeps the order of the commands, so the ids also show which file was
        // dealt with first.
        for (const auto& c : h.server->commands()) {
            if (c.kind == kind) ids.push_back(c.file_id);
        }
        return ids;
    }
    std::vector<int> deleted_ids() const { return commands(teamtalk::local::CommandRecord::Kind::delete_file); }
    // Records are looked up by profile, server address, port and channel, so files sent to another
    // server or channel do not count.
    std::size_t records() const { return db->channel_uploads("perfil", "127.0.0.1", h.port, channel).size(); }

    ClientHarness h;
    TempDir dir;
    std::shared_ptr<storage::BotDatabase> db = std::make_shared<storage::BotDatabase>(dir / "velmora-bot.db");
    std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
    std::shared_ptr<std::atomic<double>> wall = std::make_shared<std::atomic<double>>(WALL_START);
    int channel = 0;
    std::mutex mutex;  // guards statuses
    std::vector<std::string> statuses;
    std::shared_ptr<CountingSession> session;
    std::unique_ptr<ChannelUploads> uploads;  // last: closed first

private:
    int ana_ = 0;
    int twin_ = 0;
};

TEST(ChannelUploads, a_channel_without_file_space_is_refused_by_asking_only) {
    UploadsFixture f;
    const int closed = f.h.server->add_channel(1, "Sem arquivos", "", 0);
    // Three answers are told apart: a quota of 0 is closed, a positive one is open, and a channel
    // the client does not know is treated as open.
    EXPECT_TRUE(f.call([&] { return f.uploads->channel_upload_disabled(closed); }));
    EXPECT_FALSE(f.call([&] { return f.uploads->channel_upload_disabled(f.channel); }));
    EXPECT_FALSE(f.call([&] { return f.uploads->channel_upload_disabled(9999); }));  // unknown: usable
    // Goes through what the server received, to show that the question was answered without a
    // trial upload or removal.
    for (const auto& command : f.h.server->commands()) {
        EXPECT_NE(command.kind, teamtalk::local::CommandRecord::Kind::send_file);
        EXPECT_NE(command.kind, teamtalk::local::CommandRecord::Kind::delete_file);
    }
}

TEST(ChannelUploads, anyones_file_of_the_expected_stem_or_zip_name_blocks_the_download) {
    UploadsFixture f;
    f.foreign("ana", "Song.MP3", 10);
    f.foreign("twin", "Coleção Ação.zip", 10);
    f.foreign("ana", "notas", 10);
    struct Case {
        const char* stem;
        const char* zip_name;
        const char* found;
    };
    const Case cases[] = {
        {"song", "", "Song.MP3"},
        {"  SONG ", "", "Song.MP3"},
        {"Song (2)", "", ""},
        {"Song.MP3", "", ""},  // a stem is compared with names without their extension
        {"", "/tmp/velmora-bot-download-x/coleção ação.ZIP", "Coleção Ação.zip"},
        {"Coleção Ação", "", "Coleção Ação.zip"},
        {"notas", "", "notas"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The comparison ignores case, accented letters included, and blanks around the stem: "
        // SONG " finds "Song.MP3". For the archive only the last part of the path counts, so the
        // temporary folder in front of it does not matter.
        EXPECT_EQ(f.call([&] { return f.uploads->existing_channel_file(f.channel, c.stem, c.zip_name); }), c.found)
            << c.stem << " / " << c.zip_name;
    }
    // Channel 0 means no channel. It is asked outside call(), so the session's clock is not being
    // moved and the empty answer has to come without waiting on the server.
    EXPECT_EQ(f.uploads->existing_channel_file(0, "song", ""), "");
}

TEST(ChannelUploads, a_name_taken_at_upload_time_is_file_already_in_channel) {
    UploadsFixture f;
    f.foreign("ana", "Dup.mp3", 10);
    // Caught by hand because both the file name it carries and the message shown to the user are
    // checked.
    try {
        f.upload("Dup.mp3", 20);
        FAIL() << "the upload went through";
    } catch (const FileAlreadyInChannelError& error) {
        EXPECT_EQ(error.file_name(), "Dup.mp3");
        EXPECT_EQ(std::string(error.what()), "Este arquivo já está disponível no canal: Dup.mp3");
    }
    // The file in the way is Ana's, so nothing may be deleted for it, and an upload that did not
    // happen must leave no record.
    EXPECT_TRUE(f.deleted_ids().empty());
    EXPECT_EQ(f.records(), 0u);
}

// On 2008 the bot's recorded files go, oldest recorded first, unless that cannot help; nobody else's ever.
TEST(ChannelUploads, a_full_file_space_removes_only_recorded_own_files_when_that_makes_room) {
    struct Own {
        const char* name;
        double recorded_at;  // seconds after the start, by our clock
    };
    struct Case {
        const char* label;
        std::int64_t quota;
        std::int64_t foreign_size;  // Ana's file and the twin's file, each
        std::vector<Own> own;       // uploaded in this order, 200 bytes each
        std::int64_t new_size;
        bool empty_login;
        std::vector<const char*> removed;  // in the order of removal; none: the upload fails with 2008
    };
    // In the first case 2 * 100 + 3 * 200 = 800 of 1000 bytes are used, so 300 more do not fit.
    // Removing a.mp3 alone would leave 400 free, yet all three go: the recovery clears the bot's
    // recorded files and does not stop at just enough. In the third, the others hold 700, and 700
    // + 350 is over 1000 even with the bot's file gone, so it stays.
    const Case cases[] = {
        {"own files go oldest first", 1000, 100, {{"c.mp3", 300}, {"a.mp3", 100}, {"b.mp3", 200}}, 300, false,
         {"a.mp3", "b.mp3", "c.mp3"}},
        {"the file alone is larger than the quota", 1000, 100, {{"a.mp3", 100}}, 1200, false, {}},
        {"others' files leave no room", 1000, 350, {{"a.mp3", 100}}, 350, false, {}},
        {"nothing recorded: the twin's file stays", 1000, 450, {}, 200, false, {}},
        {"empty login", 1000, 100, {{"c.mp3", 300}, {"a.mp3", 100}, {"b.mp3", 200}}, 300, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadsFixture f(c.quota);
        LogCapture log;
        f.foreign("ana", "alheio.mp3", c.foreign_size);
        f.foreign("twin", "gêmeo.mp3", c.foreign_size);
        std::map<std::string, int> ids;
        for (const auto& own : c.own) {
            // Sets the recorded time directly, and it may go backwards: c.mp3 is uploaded first
            // but recorded at 300, a.mp3 second at 100. Removal must follow the recorded times and
            // not the order of upload.
            f.wall->store(WALL_START + own.recorded_at);
            ids[own.name] = f.upload(own.name, 200).file_id;
        }
        // The login is cleared after the uploads, so records do exist and the empty name alone
        // must hold the removal back.
        if (c.empty_login) f.h.set("username", "");
        // Counting from here leaves out the bot's earlier uploads, so the difference covers the
        // new file only.
        const std::size_t sends_before = f.commands(teamtalk::local::CommandRecord::Kind::send_file).size();

        std::optional<TeamTalkRemoteFile> uploaded;
        std::optional<int> refusal;
        try {
            uploaded = f.upload("novo.mp3", c.new_size);
        } catch (const TeamTalkUploadError& error) {
            refusal = error.code();
        }

        std::vector<int> expected_ids;
        // The ids are listed in the expected order of removal, so the comparison below checks the
        // order as well as the choice.
        for (const char* name : c.removed) expected_ids.push_back(ids[name]);
        EXPECT_EQ(f.deleted_ids(), expected_ids);
        EXPECT_TRUE(f.names().contains("alheio.mp3"));
        EXPECT_TRUE(f.names().contains("gêmeo.mp3"));
        const std::size_t sends = f.commands(teamtalk::local::CommandRecord::Kind::send_file).size() - sends_before;
        // An empty list marks the cases that must fail: one attempt, the server's refusal passed
        // on to the caller, no file lost and no status about freeing space.
        if (c.removed.empty()) {
            EXPECT_EQ(refusal, 2008);
            EXPECT_EQ(sends, 1u);
            for (const auto& own : c.own) EXPECT_TRUE(f.names().contains(own.name)) << own.name;
            EXPECT_TRUE(f.statuses.empty());
            continue;
        }
        ASSERT_TRUE(uploaded) << "refused with " << refusal.value_or(0);
        EXPECT_EQ(uploaded->name, "novo.mp3");
        // The first attempt is refused and the second succeeds once the space is free.
        EXPECT_EQ(sends, 2u);
        for (const char* name : c.removed) {
            EXPECT_FALSE(f.names().contains(name)) << name;
            EXPECT_EQ(log.count(std::string("Arquivo do bot removido para recuperar upload "
                                            "(limite de arquivos do canal): ") + name),
                      1u);
        }
        EXPECT_EQ(f.statuses, std::vector<std::string>{
                                  "Limite de arquivos do canal atingido; tentando liberar espaço do bot... | " +
                                  std::to_string(c.removed.size()) + " arquivo(s) removido(s)"});
        // The records of the removed files have to go along with the files, or later clean-ups
        // would look for them again.
        EXPECT_EQ(f.records(), 1u);  // only the new upload's
        EXPECT_EQ(log.count("Alguns arquivos removidos ainda aparecem"), 0u);
    }
}

TEST(ChannelUploads, the_scheduled_removal_takes_the_bots_file_after_the_ttl_and_leaves_the_others) {
    UploadsFixture f;
    LogCapture log;
    f.set_ttl(3600);
    f.foreign("ana", "alheio.mp3", 10);
    f.foreign("twin", "gêmeo.mp3", 10);
    const TeamTalkRemoteFile file = f.upload("velho.mp3", 10);
    f.uploads->schedule_delete(file);

    // One second short of the limit of 3600, so neither the worker nor a direct clean-up may touch
    // the file yet.
    f.pass(3599);
    EXPECT_EQ(f.call([&] { return f.uploads->cleanup_expired_uploads(f.channel); }), 0);
    EXPECT_TRUE(f.names().contains("velho.mp3"));
    {
        auto waiting = f.h.ticker.waiting();  // our worker calls the session
        // Brings the age to exactly 3600, which already counts as expired.
        f.pass(1);
        ASSERT_TRUE(f.h.eventually([&] { return !f.names().contains("velho.mp3"); }));
        // The record is waited for separately, because the file can vanish from the server a
        // moment before the worker updates the database.
        ASSERT_TRUE(f.h.eventually([&] { return f.records() == 0; }));
    }
    EXPECT_EQ(f.deleted_ids(), std::vector<int>{file.file_id});
    EXPECT_EQ(f.names(), (std::set<std::string>{"alheio.mp3", "gêmeo.mp3"}));
    EXPECT_EQ(log.count("Arquivo enviado pelo bot removido do canal após 3600 segundo(s): velho.mp3"), 1u);
    const auto record = log.find("Arquivo enviado pelo bot removido");
    ASSERT_TRUE(record);
    // The thread's name shows that the scheduled worker made the removal, not the clean-up call
    // made earlier on the test's thread.
    EXPECT_EQ(record->thread, "VelmoraBotDeleteUpload-perfil");
}

// Ages come from our records: the server's file time (local time of the stand-in, shifted by its zone)
// must change nothing, and a removal missed while the bot was stopped is made before the next upload.
TEST(ChannelUploads, a_missed_removal_is_caught_up_after_a_restart_in_any_time_zone) {
    const char* saved = std::getenv("TZ");
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const char* zone : {"UTC", "America/Sao_Paulo", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // The C library takes up the new zone here, before the fixture starts the server and makes
        // any file times.
        tzset();
        {
            UploadsFixture f;
            f.set_ttl(3600);
            f.foreign("ana", "alheio.mp3", 10);
            f.foreign("twin", "gêmeo.mp3", 10);
            const TeamTalkRemoteFile lost = f.upload("perdido.mp3", 10);
            f.uploads->schedule_delete(lost);
            EXPECT_EQ(f.call([&] { return f.uploads->cleanup_expired_uploads(f.channel); }), 0);

            // Stopped before the time moves; otherwise the worker could make the removal itself
            // and leave nothing to catch up on.
            f.uploads.reset();  // the bot stops before the removal is due
            f.pass(7200);
            EXPECT_TRUE(f.names().contains("perdido.mp3"));
            f.open();
            // The age is now 7200 against a limit of 3600, and the new instance knows the file
            // from the database alone. The result is the number of files removed.
            EXPECT_EQ(f.call([&] { return f.uploads->cleanup_expired_uploads(f.channel); }), 1);
            f.upload("novo.mp3", 10);
            EXPECT_EQ(f.names(), (std::set<std::string>{"alheio.mp3", "gêmeo.mp3", "novo.mp3"}));
            EXPECT_EQ(f.deleted_ids(), std::vector<int>{lost.file_id});
        }
    }
    // The zone belongs to the whole process, so it is put back for the tests that follow, and a
    // variable that was unset is removed again and not left empty.
    if (previous) {
        setenv("TZ", previous->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ChannelUploads, after_a_server_restart_a_recorded_id_naming_another_file_removes_nothing) {
    UploadsFixture f;
    f.set_ttl(3600);
    const TeamTalkRemoteFile mine = f.upload("velho.mp3", 10);
    f.uploads->schedule_delete(mine);

    // The server starts again: file ids start over, and the twin's new file gets the recorded id.
    f.h.server->shutdown();
    // The same port is used because the client reconnects there, and because the records are tied
    // to address and port.
    auto restarted = LocalServerDriver::start({"127.0.0.1", f.h.port, "Servidor de teste", false});
    // The new server gets the harness's clock, so it keeps the same time as the session.
    restarted->set_clock([shared = f.h.clock] { return shared->now(); });
    restarted->add_account("bot", "segredo", 2);
    restarted->add_account("ana", "a");
    // The channel must get its former id as well, or the old record would not be looked up for it.
    ASSERT_EQ(restarted->add_channel(1, "Arquivos", "", 10000), f.channel);
    f.h.server = restarted;
    ASSERT_TRUE(f.h.eventually([&] { return f.h.joined(2); }));
    // The twin was not logged in before, so this signs it in on the new server. Its file takes the
    // id the bot's lost file had, so the id agrees and the name does not.
    ASSERT_EQ(f.foreign("twin", "gêmeo.mp3", 10), mine.file_id);

    {
        auto waiting = f.h.ticker.waiting();
        f.pass(3600);
        ASSERT_TRUE(f.h.eventually([&] { return f.records() == 0; }));  // the record's file is gone
    }
    // The record has been dropped without any delete command: an id that now names another file is
    // no permission to remove it.
    EXPECT_TRUE(f.deleted_ids().empty());
    EXPECT_EQ(f.names(), std::set<std::string>{"gêmeo.mp3"});
}

TEST(ChannelUploads, an_empty_login_never_removes_by_age) {
    UploadsFixture f;
    LogCapture log;
    f.set_ttl(3600);
    // Uploaded and scheduled while the login is still set, so there is a due record for the worker
    // to find.
    f.uploads->schedule_delete(f.upload("meu.mp3", 10));
    f.h.set("username", "");
    f.pass(7200);
    // The message proves that the worker did wake and decline; without it an untouched file might
    // just mean that nothing had run yet.
    ASSERT_TRUE(f.h.eventually([&] {
        return log.count("Limpeza de arquivos TeamTalk ignorada porque o usuário de login do bot está vazio") >= 1;
    }));
    EXPECT_EQ(f.call([&] { return f.uploads->cleanup_expired_uploads(f.channel); }), 0);
    EXPECT_TRUE(f.names().contains("meu.mp3"));
    EXPECT_TRUE(f.deleted_ids().empty());
    // The record is kept, so the file is still known as the bot's own.
    EXPECT_EQ(f.records(), 1u);
}

TEST(ChannelUploads, the_wait_for_removed_files_looks_every_quarter_second_until_its_time_out_or_close) {
    UploadsFixture f;
    LogCapture log;
    const int stays = f.foreign("ana", "alheio.mp3", 10);
    auto waiting = f.h.ticker.waiting();

    std::atomic<bool> done = false;
    std::optional<bool> left;
    std::thread waiter([&] {
        // The first id stays in the channel and 777 is not there, so the warning checked below
        // must name the first alone.
        left = f.uploads->wait_until_files_leave_channel(f.channel, {stays, 777}, 5.0);
        done = true;
    });
    // One step of 0.25 s per look, taken once the waiter sleeps after that look.
    int steps = 0;
    for (int look = 1; look <= 40; ++look) {
        ASSERT_TRUE(f.session->wait_listings(look));
        // Waits until the waiter sleeps on the manual clock before moving it; a step taken earlier
        // would pass before the waiter counted it. The flag is checked too, as a waiter that has
        // finished will not sleep again.
        while (!done && !f.clock->wait_for_waiters(1, std::chrono::milliseconds(20))) {
        }
        if (done) break;
        f.clock->advance_seconds(0.25);
        ++steps;
    }
    waiter.join();
    EXPECT_EQ(left, false);
    EXPECT_EQ(steps, 20);  // 5 s in steps of 0.25 s
    // One look at the start and one after each of the 20 steps; the last falls on the 5-second
    // limit itself.
    EXPECT_EQ(f.session->listings(), 21);
    EXPECT_EQ(log.matching("Alguns arquivos removidos ainda aparecem na listagem do TeamTalk:"),
              std::vector<std::string>{"Alguns arquivos removidos ainda aparecem na listagem do TeamTalk: " +
                                       std::to_string(stays)});

    // Closing ends a wait at once.
    left.reset();
    // The clock is not moved during this wait, so its 60 seconds cannot run out and closing is
    // what ends it.
    std::thread stopped([&] { left = f.uploads->wait_until_files_leave_channel(f.channel, {stays}, 60.0); });
    // Closing must meet a wait that is under way, so the test goes on only when the thread is
    // asleep on the clock.
    ASSERT_TRUE(f.clock->wait_for_waiters(1));
    f.uploads->close();
    stopped.join();
    // An interrupted wait reports false, the same as a time-out: the file was not seen to leave.
    EXPECT_EQ(left, false);
}

}  // namespace
