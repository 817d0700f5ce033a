/*
 * Runs the built executable as a separate process and judges it by exit status, output, log file
 * and database; the functions that choose the data root and prepare the environment are called
 * directly. Tests that need files get a program folder in a temporary directory, so what the
 * program writes beside itself stays out of the build tree. Environment changes made here affect
 * the whole test process, hence the fixture that saves and restores them. The headless test first
 * fills a store, closes it and hands it to the program, then follows the event journal until
 * SIGTERM ends the run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "platform/app_paths.h"
#include "platform/platform_runtime.h"
#include "profiles/profile_store.h"
#include "support/sqlite_probe.h"
#include "startup/runtime_environment.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::read_file;
using velmora::testing::run_process;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// A program folder of its own: the executable, the default document and, when asked, a file where the
// TeamTalk library is looked for (nothing loads it before a profile starts).
fs::path make_program_folder(const TempDir& dir, bool with_library) {
    fs::path program = dir / "programa";
    fs::create_directories(program);
    fs::copy_file(VELMORA_BOT_EXECUTABLE, program / "velmora-bot");
    fs::copy_file(fs::path(VELMORA_SOURCE_DIR) / "config.example.json", program / "config.example.json");
    struct utsname info {};
    uname(&info);
    // The FFmpeg the build ships beside the program: every bot checks it before it connects.
    const fs::path ffmpeg = fs::path("assets/ffmpeg/linux") / velmora::platform::normalize_architecture(info.machine);
    fs::create_directories(program / ffmpeg);
    // The target is made absolute because a relative one would be looked up from the link's own
    // folder, not from the current directory.
    fs::create_symlink(fs::canonical(fs::path(VELMORA_BOT_EXECUTABLE).parent_path() / ffmpeg / "ffmpeg"),
                       program / ffmpeg / "ffmpeg");
    if (with_library) {
        // An empty file is enough to be found, but no loader accepts it as a library, so bots that
        // try it fail to connect.
        write_file(program / "assets/teamtalk/linux" / velmora::platform::normalize_architecture(info.machine) /
                       "libTeamTalk5.so",
                   "");
    }
    return program;
}

TEST(EntryPoint, HelpAndUsageErrors) {
    auto help = run_process(VELMORA_BOT_EXECUTABLE, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("Velmora-bot 0.2.2-alpha para TeamTalk 5"));
    EXPECT_THAT(help.out, HasSubstr("Pasta de dados do Velmora-bot"));
    EXPECT_THAT(help.out, HasSubstr("Inicia o bot sem abrir a configuração"));
    EXPECT_THAT(help.out, ::testing::Not(HasSubstr("--check-playback")));

    // The first case is an unknown option, the second a known one without its value. Both end with
    // status 2, apart from the 1 of a program that started and then failed.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--nada"}, {"--data-dir"}}) {
        auto bad = run_process(VELMORA_BOT_EXECUTABLE, args);
        EXPECT_EQ(bad.exit_status, 2) << args[0];
        EXPECT_THAT(bad.err, HasSubstr("uso: velmora-bot")) << args[0];
        EXPECT_THAT(bad.err, HasSubstr("erro")) << args[0];
    }
}

TEST(EntryPoint, HeadlessWithEmptyStoreFailsWithItsMessageAndLeavesTheDataRootReady) {
    TempDir dir;
    fs::path program = make_program_folder(dir, true);
    fs::path data = dir / "dados";
    auto result = run_process(program / "velmora-bot", {"--run", "--data-dir", data.string()},
                              {{"HOME", data.string()}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("Nenhum perfil foi criado ainda. Use a interface principal do Velmora-bot "
                                      "para criar o primeiro perfil."));

    for (const char* name : {"home", "config", "cache", "state"}) EXPECT_TRUE(fs::is_directory(data / "runtime" / name));
    struct stat info {};
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must admit
    // the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto lines = velmora::util::split_lines(read_file(data / "velmora-bot.log"));
    // The first group is the level and the second the message. Lines of a trace do not have this
    // shape, so the search below passes over them.
    const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (\w+) MainThread root (.*)$)");
    // Starts at the number of lines, meaning "not found". The assertion after the loop then fails
    // both for a missing record and for one with nothing after it, which also keeps lines[fatal +
    // 1] within range.
    size_t fatal = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, record) && m[1] == "CRITICAL" &&
            m[2] == "Unhandled fatal failure in Velmora-bot")
            fatal = i;
    }
    ASSERT_LT(fatal + 1, lines.size()) << read_file(data / "velmora-bot.log");
    EXPECT_THAT(lines[fatal + 1], HasSubstr("Nenhum perfil foi criado ainda"));  // the trace follows
    EXPECT_THAT(read_file(data / "velmora-bot.log"), HasSubstr("CRITICAL MainThread root Velmora-bot exited with code 1"));
    EXPECT_THAT(read_file(data / "velmora-bot.log"), HasSubstr("INFO MainThread root Starting Velmora-bot on linux/"));

    // Opened after the program has ended, and read-only so that the check changes nothing. WAL
    // mode is stored in the database file, so a new connection still reports the mode the program
    // chose.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data / "velmora-bot.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    // SQLite's own tables, such as sqlite_sequence, are left out, so that only the program's
    // tables are compared.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::string> tables;
    while (sqlite3_step(stmt) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // The statement has to be finalized before the close: sqlite3_close refuses to close a
    // connection that still has one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(tables, (std::vector<std::string>{"app_settings", "channel_uploads", "favorites", "profiles", "ui_events"}));
}

TEST(EntryPoint, MissingTeamTalkLibraryIsFatalAndLoggedUnderTheDefaultDataRoot) {
    TempDir dir;
    fs::path program = make_program_folder(dir, false);
    // No --data-dir and an empty VELMORA_BOT_DATA_DIR: the data root is `data` beside the executable.
    auto result = run_process(program / "velmora-bot", {"--run"}, {{"VELMORA_BOT_DATA_DIR", ""}});
    EXPECT_EQ(result.exit_status, 1);
    // The expected text is taken from the function that supplies it, so a new wording needs no
    // change here.
    EXPECT_THAT(result.err, HasSubstr(velmora::platform::PlatformRuntime::missing_library_message()));
    EXPECT_THAT(read_file(program / "data/velmora-bot.log"), HasSubstr("biblioteca ausente"));
}

// Saves the variables that these tests overwrite and puts them back afterwards. Without that,
// later tests in the same process and the programs they start would inherit folders that no longer
// exist.
class RuntimeEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "VELMORA_BOT_DATA_DIR"}) {
            const char* value = std::getenv(name);
            // Unset and empty are kept apart, since TearDown has to remove the one and set the
            // other again.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
    TempDir dir;
};

TEST_F(RuntimeEnvironment, HomeMovesOnlyWhenItIsUnsetOrOneOfOurFolders) {
    fs::path data = dir / "data";
    fs::path program = dir / "prog";
    fs::create_directories(program);
    fs::create_directories(dir / "user-home");
    struct Case {
        std::optional<std::string> home;
        bool moved;
    };
    // Only a home of the user's own is left alone. The data root, the program folder, an unset
    // HOME and an empty one all lead to runtime/home.
    const Case cases[] = {{(dir / "user-home").string(), false}, {data.string(), true}, {program.string(), true},
                          {std::nullopt, true}, {std::string(), true}};
    for (const auto& c : cases) {
        if (c.home) {
            setenv("HOME", c.home->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        // Set again on every pass, because the call before has replaced it. Unlike HOME, the XDG
        // folders move in every case, whatever they held.
        setenv("XDG_CONFIG_HOME", "/somewhere/else", 1);
        velmora::startup::prepare_linux_runtime(data, program);
        // The case's own home is read only where HOME is expected to stay, and that case has a
        // value; the unset case never gets there.
        EXPECT_EQ(std::string(std::getenv("HOME")), c.moved ? (data / "runtime/home").string() : *c.home)
            << (c.home ? *c.home : "unset");
        EXPECT_EQ(std::string(std::getenv("XDG_CONFIG_HOME")), (data / "runtime/config").string());
        EXPECT_EQ(std::string(std::getenv("XDG_CACHE_HOME")), (data / "runtime/cache").string());
        EXPECT_EQ(std::string(std::getenv("XDG_STATE_HOME")), (data / "runtime/state").string());
    }
}

TEST_F(RuntimeEnvironment, DataRootChoice) {
    using velmora::startup::resolve_data_root;
    fs::path program = dir / "prog";
    fs::create_directories(dir / "home");
    setenv("HOME", (dir / "home").c_str(), 1);
    // The tilde stands for the HOME set just above. The folder does not exist yet, and resolving
    // the path does not require it.
    EXPECT_EQ(resolve_data_root(std::string("~/bots"), program), dir / "home/bots");
    setenv("VELMORA_BOT_DATA_DIR", "", 1);
    // An empty variable counts as none, so the choice falls to the folder beside the program.
    EXPECT_EQ(resolve_data_root(std::nullopt, program), program / "data");
    setenv("VELMORA_BOT_DATA_DIR", (dir / "env").c_str(), 1);
    EXPECT_EQ(resolve_data_root(std::nullopt, program), dir / "env");
    // The variable still names another folder here, so this shows that the argument wins. A
    // relative path starts at the current directory and not at the program folder.
    EXPECT_EQ(resolve_data_root(std::string("explicit"), program), fs::current_path() / "explicit");
    // Links are resolved.
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(resolve_data_root((dir / "link").string(), program), dir / "real");
}

}  // namespace

namespace {

TEST(HeadlessMode, StartsTheEnabledProfilesInTurnAndEndsCleanlyOnSigterm) {
    TempDir dir;
    fs::path program = make_program_folder(dir, true);  // a library file that cannot load: bots keep retrying
    fs::path data = dir / "dados";
    std::vector<std::string> enabled;
    std::string disabled;
    {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        // The store lives only inside this block, so it is destroyed before the program opens the
        // same database. The ids are all that is kept for the checks.
        velmora::profiles::ProfileStore store(data);
        for (const char* name : {"Primeiro", "Segundo"})
            enabled.push_back(store.create({{"nickname", name}, {"reconnect_seconds", 1}, {"auto_start", true}}).id);
        disabled = store.create({{"nickname", "Parado"}, {"auto_start", false}}).id;
    }
    // The output goes to a file that the assertions below print, as it is the first thing to look
    // at when the program does not get going.
    auto process = velmora::testing::start_process(program / "velmora-bot", {"--run", "--data-dir", data.string()},
                                                   dir / "saida.txt");
    // The program runs in a process of its own, so its journal is all there is to watch; the spacing of
    // the starts is the supervisor's (ProfileSupervisor's tests run it on a manual clock).
    auto started = [&] {
        // A new probe is opened for each look, and the order of the ids is the order in which the
        // starts were recorded.
        velmora::testing::SqliteProbe probe(data / "velmora-bot.db");
        return probe.texts("SELECT profile_id FROM ui_events WHERE kind='detail' AND message='Perfil iniciado.' "
                           "ORDER BY id");
    };
    // Each profile checks its FFmpeg before it connects: wait until both have started and tried.
    auto tried = [&] {
        velmora::testing::SqliteProbe probe(data / "velmora-bot.db");
        // This counts failures over all profiles. With a retry every second, one profile alone
        // could reach two, so the loop below also asks for two recorded starts.
        return probe.integer("SELECT COUNT(*) FROM ui_events WHERE kind='technical_log' AND "
                             "message LIKE '%Initial TeamTalk connection failed%'") >= 2;
    };
    // Another process's file can only be looked at again and again; the limit only keeps a broken build
    // from hanging.
    bool ready = false;
    // 1200 looks with 50 ms between them allow about a minute.
    for (int look = 0; look < 1200 && !ready; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready = tried() && started().size() >= 2;
    }
    EXPECT_TRUE(ready) << read_file(dir / "saida.txt");
    // One after the other, in the store's order, the disabled one not at all.
    const std::vector<std::string> order = started();
    // Has to stop the test when it fails, because the next line takes the first two entries
    // without checking again.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2), enabled);
    EXPECT_THAT(order, ::testing::Not(::testing::Contains(disabled)));

    process->signal(SIGTERM);
    auto status = process->wait(std::chrono::seconds(10));
    // An empty status means that the ten seconds ran out. The test must end here, as there would
    // be no value to read below.
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(dir / "saida.txt");
    // A failing run logs this phrase with its code, as the empty store test expects; an orderly
    // end must not.
    EXPECT_THAT(read_file(data / "velmora-bot.log"), ::testing::Not(HasSubstr("exited with code")));
    velmora::testing::SqliteProbe probe(data / "velmora-bot.db");
    // Exactly one such line for each of the two started profiles: the later attempts to connect do
    // not write it again.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM ui_events WHERE message='Conectando ao servidor TeamTalk...'"), 2)
        << ::testing::PrintToString(probe.texts("SELECT kind || ': ' || message FROM ui_events ORDER BY id"));
    // Closing stops every profile of the store, the one that never started included.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM ui_events WHERE message='Perfil desligado.'"), 3);
    // The profiles' own log lines reached their journals.
    EXPECT_GE(probe.integer("SELECT COUNT(*) FROM ui_events WHERE kind='technical_log' AND "
                            "message LIKE '%Initial TeamTalk connection failed%'"),
              2);
}

}  // namespace
