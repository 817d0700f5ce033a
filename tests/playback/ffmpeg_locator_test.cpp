/*
 * Checks how an FFmpeg executable is found, tried, chosen and replaced after a crash, using
 * folders and shell scripts made in a temporary directory. Candidates are collected from a
 * description of the machine, prepared by running them and dropping failures and duplicates, then
 * handed out by a selector. Verdicts, crashes and successes are kept in tables shared by the whole
 * process, so the fixture clears them around each of its tests. Scripts append to a `runs` file,
 * which lets a test tell a remembered verdict from a fresh run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "playback/ffmpeg_locator.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::playback;
using velmora::testing::TempDir;

// Links made to this path dangle when no FFmpeg is installed there.
constexpr const char* SYSTEM_FFMPEG = "/usr/bin/ffmpeg";

// Parent folders are made first because creating a link does not make them; a second link at the
// same place throws.
void link_ffmpeg(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(SYSTEM_FFMPEG, at);
}

// A stand-in FFmpeg: a shell script that notes each run in `runs` and answers -version with 0 and the PCM
// smoke test as `smoke` says ("ok", "error" for a build without lavfi, "segv" for a crash).
fs::path fake_ffmpeg(const fs::path& at, const fs::path& runs, const std::string& smoke) {
    fs::create_directories(at.parent_path());
    // Any word other than "ok" and "error" gives the crash. The script signals itself, so its
    // parent sees death by a signal and not an exit code.
    std::string action = smoke == "ok" ? "exit 0" : smoke == "error" ? "echo 'no lavfi' >&2; exit 1" : "kill -SEGV $$";
    // The run is noted before `-version` is looked at, so both calls count. The temporary stream
    // closes at the end of this statement, so the script is complete and no longer open for
    // writing before anything runs it.
    std::ofstream(at) << "#!/bin/sh\necho run >> '" << runs.string() << "'\n"
                      << "if [ \"$1\" = -version ]; then exit 0; fi\n" << action << "\n";
    fs::permissions(at, fs::perms::owner_all);
    return at;
}

// A file that was never written counts as zero runs.
std::size_t runs_in(const fs::path& runs) {
    std::ifstream in(runs);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

class FfmpegLocator : public ::testing::Test {
protected:
    // Cleared before as well as after, so that entries left by tests outside this fixture cannot
    // change the order or the verdicts here.
    void SetUp() override { reset_ffmpeg_tables_for_test(); }
    void TearDown() override { reset_ffmpeg_tables_for_test(); }

    // System and architecture are fixed, so the expected folders do not depend on the host running
    // the test.
    FfmpegSources sources(std::map<std::string, std::string> env = {}) {
        FfmpegSources s;
        s.base_dir = dir.path() / "resources";
        s.app_root = dir.path() / "program";
        fs::create_directories(s.base_dir);
        fs::create_directories(s.app_root);
        s.system = "linux";
        s.architecture = "x86_64";
        // `env` is captured by copy because the function outlives this call. Names not in the map
        // read as unset, whatever the real environment holds.
        s.getenv = [env](const std::string& name) -> std::optional<std::string> {
            auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        return s;
    }

    TempDir dir;
};

TEST(FfmpegRuntimeMatch, RejectsOtherArchitecturesUnderFfmpegFolders) {
    // A foreign architecture folder counts only below `ffmpeg` and the running system's own
    // folder, at any depth and in any case. That is why `linux/build/x86` is refused while
    // `windows/arm64` passes this check.
    const std::pair<const char*, bool> cases[] = {
        {"/opt/app/assets/ffmpeg/linux/x86_64/ffmpeg", true}, {"/opt/app/assets/ffmpeg/linux/arm64/ffmpeg", false},
        {"/opt/app/assets/ffmpeg/linux/ffmpeg", true},        {"/opt/tools/ffmpeg-7/bin/ffmpeg", true},
        {"/opt/app/assets/ffmpeg/linux/build/x86/ffmpeg", false}, {"/opt/app/assets/FFmpeg/Linux/ARM64/ffmpeg", false},
        {"/opt/app/assets/ffmpeg/windows/arm64/ffmpeg", true},
    };
    for (const auto& [path, matches] : cases)
        EXPECT_EQ(ffmpeg_matches_runtime(path, "linux", "x86_64"), matches) << path;
    EXPECT_EQ(ffmpeg_architecture_name("aarch64"), "arm64");
    EXPECT_EQ(ffmpeg_architecture_name("i686"), "x86");
    // An unknown machine name falls back to x86_64.
    EXPECT_EQ(ffmpeg_architecture_name("riscv64"), "x86_64");
}

TEST_F(FfmpegLocator, CollectsFromAssetsOnlyAndSkipsOtherArchitectures) {
    // The configured path does not exist, yet collecting still lists it, and first; it is dropped
    // only in preparation.
    auto s = sources({{"VELMORA_BOT_FFMPEG", (dir.path() / "missing").string()}});
    const fs::path assets = s.base_dir / "assets" / "ffmpeg";
    link_ffmpeg(assets / "linux" / "x86_64" / "ffmpeg");
    link_ffmpeg(assets / "linux" / "arm64" / "ffmpeg");
    link_ffmpeg(assets / "tools" / "ffmpeg-6");
    // Beside the assets, in the program folder and its data root: never searched.
    link_ffmpeg(s.app_root / "data" / "ffmpeg");
    link_ffmpeg(s.base_dir / "runtime" / "ffmpeg");
    const auto raw = collect_ffmpeg_candidates(s);
    EXPECT_EQ(raw.front(), dir.path() / "missing");
    // Skips the configured path, which lies outside the assets.
    for (const auto& path : std::vector<fs::path>(raw.begin() + 1, raw.end())) {
        EXPECT_EQ(path.string().find("arm64"), std::string::npos) << path;
        EXPECT_NE(path.string().find("/assets/ffmpeg/"), std::string::npos) << path;
    }
    const auto kept = prepare_ffmpeg_candidates(raw);
    // The x86_64 build and the versioned one; the links all reach one executable, listed once.
    ASSERT_EQ(kept.size(), 1u);
    // Only the base is made canonical, since the temporary folder may itself lie behind a link.
    // The candidate keeps its own name and is not replaced by the target of its link.
    EXPECT_EQ(kept[0], fs::canonical(s.base_dir) / "assets/ffmpeg/linux/x86_64/ffmpeg");
}

TEST_F(FfmpegLocator, SystemFfmpegOnlyWhenAllowed) {
    // PATH is the same in each case, so the flag alone decides. Case and outer blanks do not
    // matter, and the Portuguese "sim" counts as yes.
    const std::pair<const char*, bool> cases[] = {{"Sim ", true}, {"1", true}, {"TRUE", true}, {"no", false}, {"", false}};
    for (const auto& [flag, allowed] : cases) {
        auto s = sources({{"VELMORA_BOT_ALLOW_SYSTEM_FFMPEG", flag}, {"PATH", "/nowhere:/usr/bin"}});
        const auto raw = collect_ffmpeg_candidates(s);
        const bool has = std::find(raw.begin(), raw.end(), fs::path(SYSTEM_FFMPEG)) != raw.end();
        EXPECT_EQ(has, allowed) << '"' << flag << '"';
    }
}

TEST_F(FfmpegLocator, ValidationVerdictsAreKeptForTheProcess) {
    const fs::path runs = dir.path() / "runs";
    const fs::path no_lavfi = fake_ffmpeg(dir.path() / "a" / "ffmpeg", runs, "error");
    const fs::path crashing = fake_ffmpeg(dir.path() / "b" / "ffmpeg", runs, "segv");
    velmora::testing::LogCapture log;
    // A smoke test that ends with an ordinary error is tolerated, as a build may lack lavfi; only
    // the crash rejects a candidate and is logged.
    EXPECT_TRUE(validate_ffmpeg_executable(no_lavfi));
    EXPECT_FALSE(validate_ffmpeg_executable(crashing));
    EXPECT_EQ(log.count("Candidato de FFmpeg rejeitado por falhar no teste interno de PCM"), 1u);
    // Two candidates times two runs each, `-version` and the smoke test. Direct validation keeps
    // no verdict, so the first preparation below adds four more, making 8, and the second adds
    // none.
    EXPECT_EQ(runs_in(runs), 4u);
    // Preparation validates each once and remembers both verdicts: no further runs.
    EXPECT_EQ(prepare_ffmpeg_candidates({crashing, no_lavfi}), std::vector<fs::path>{no_lavfi});
    EXPECT_EQ(runs_in(runs), 8u);
    EXPECT_EQ(prepare_ffmpeg_candidates({crashing, no_lavfi}), std::vector<fs::path>{no_lavfi});
    EXPECT_EQ(runs_in(runs), 8u);
}

TEST_F(FfmpegLocator, CrashCodesJudgedAlikeEverywhere) {
    // A death by signal is a negative number, or 128 plus the signal when a shell reports it: 128
    // + 11 = 139. The last value does not fit a signed 32-bit integer, hence `long long`.
    for (long long code : {-11LL, -6LL, -7LL, 139LL, 3221225477LL}) EXPECT_TRUE(is_crash_end_code(code)) << code;
    // Ordinary exit codes and the kill and terminate signals, -9 and -15, must not condemn a
    // build.
    for (long long code : {0LL, 1LL, -9LL, -15LL, -20LL, -1LL}) EXPECT_FALSE(is_crash_end_code(code)) << code;
    EXPECT_EQ(end_code_of({std::nullopt, 11}), -11);
    EXPECT_EQ(end_code_of({3, std::nullopt}), 3);
}

TEST_F(FfmpegLocator, CrashMovesToNextCandidateForEveryLaterPlayer) {
    auto s = sources();
    const fs::path runs = dir.path() / "runs";
    const fs::path assets = s.base_dir / "assets" / "ffmpeg";
    // Two separate files, not links to one, or preparation would merge them and leave nothing to
    // move on to.
    fake_ffmpeg(assets / "linux" / "x86_64" / "ffmpeg", runs, "ok");
    fake_ffmpeg(assets / "ffmpeg-b", runs, "ok");
    FfmpegSelector first(s, "p1");
    const auto a = first.executable();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->filename(), "ffmpeg");
    EXPECT_TRUE(first.try_next_after_crash());
    EXPECT_EQ(first.selected()->filename(), "ffmpeg-b");
    // No candidate after b: b stays in use, and one crashing file does not condemn the last build for the
    // process. a stays condemned.
    EXPECT_FALSE(first.try_next_after_crash());
    EXPECT_EQ(first.selected()->filename(), "ffmpeg-b");
    // A new selector on the same sources shows that the crash was recorded for the process and not
    // just in `first`: only one candidate is left.
    FfmpegSelector later(s, "p2");
    ASSERT_TRUE(later.executable().has_value());
    EXPECT_EQ(later.executable()->filename(), "ffmpeg-b");
    EXPECT_EQ(later.candidates().size(), 1u);
}

TEST_F(FfmpegLocator, SuccessfulExecutablesComeFirst) {
    auto s = sources();
    const fs::path runs = dir.path() / "runs";
    const fs::path assets = s.base_dir / "assets" / "ffmpeg";
    fake_ffmpeg(assets / "ffmpeg-b", runs, "ok");
    const fs::path c = fake_ffmpeg(assets / "ffmpeg-c", runs, "ok");
    // With no success recorded, b precedes c, so the change below can come only from the recorded
    // success.
    EXPECT_EQ(FfmpegSelector(s, "p1").executable()->filename(), "ffmpeg-b");
    remember_ffmpeg_success(c);
    // Recording the same path again must do no harm.
    remember_ffmpeg_success(c);
    EXPECT_EQ(FfmpegSelector(s, "p2").executable()->filename(), "ffmpeg-c");
}

TEST_F(FfmpegLocator, NonExecutableMadeExecutableOnlyInsideAssets) {
    auto s = sources({{"VELMORA_BOT_FFMPEG", (dir.path() / "outside" / "ffmpeg").string()}});
    const fs::path runs = dir.path() / "runs";
    const fs::path inside = fake_ffmpeg(s.base_dir / "assets" / "ffmpeg" / "ffmpeg", runs, "ok");
    const fs::path outside = fake_ffmpeg(dir.path() / "outside" / "ffmpeg", runs, "ok");
    // The scripts were created executable, so the permission is taken away again from both.
    fs::permissions(inside, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
    // Preparing the outside file by itself shows that it is refused, not merely placed behind
    // another candidate.
    const auto kept = prepare_ffmpeg_candidates({outside});
    EXPECT_TRUE(kept.empty());
    FfmpegSelector selector(s, "p");
    ASSERT_TRUE(selector.executable());
    EXPECT_EQ(fs::canonical(*selector.executable()), fs::canonical(inside));
    // The refused file must also be left as it was, still without its execute permission.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(FfmpegEnvironment, LibraryFoldersBesideTheExecutableAndNeverTheLaunchers) {
    TempDir dir;
    fs::create_directories(dir / "bin" / "lib");
    fs::create_directories(dir / "lib");
    // Only the `_ORIG` variable is set here. Its value comes last in the search path, after the
    // `lib` folder beside the executable and the one beside its parent folder.
    auto env = ffmpeg_environment(dir / "bin" / "ffmpeg", [](const std::string& name) -> std::optional<std::string> {
        if (name == "LD_LIBRARY_PATH_ORIG") return "/orig";
        return std::nullopt;
    });
    EXPECT_EQ(env["LD_LIBRARY_PATH"], (dir / "bin" / "lib").string() + ":" + (dir / "lib").string() + ":/orig");
    EXPECT_EQ(env["LD_LIBRARY_PATH_ORIG"], std::nullopt);
    auto bare = ffmpeg_environment(std::nullopt, [](const std::string&) { return std::optional<std::string>(); });
    // Checked before the lookup, because `[]` on a map adds an empty entry for a missing key and
    // the comparison would then hold either way. The entry must exist with no value even when no
    // executable is given.
    ASSERT_TRUE(bare.contains("LD_LIBRARY_PATH"));
    EXPECT_EQ(bare["LD_LIBRARY_PATH"], std::nullopt);
}

}  // namespace
