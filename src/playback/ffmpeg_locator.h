#pragma once
// Which FFmpeg executable a player runs: candidates from fixed places, each proved once per process by two
// short child runs, ordered by past success, with a switch to the next candidate after a crash.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace velmora::playback {

// Where candidates come from. The defaults are the program's; tests point them elsewhere.
struct FfmpegSources {
    std::filesystem::path base_dir;  // the player's base directory (the resource folder)
    std::filesystem::path app_root;  // the folder of the program; empty: the program folder
    std::filesystem::path bundle_dir;  // where a one-file package unpacked itself; empty: none
    // Reads an environment variable (VELMORA_BOT_FFMPEG, VELMORA_BOT_ALLOW_SYSTEM_FFMPEG); nothing when unset.
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::string system;        // "linux" or "windows"; empty: this system
    std::string architecture;  // "x86_64", "x86", "arm64"; empty: this machine
};

// "linux"/"windows" and the architecture names used under assets/ffmpeg.
std::string ffmpeg_system_name();
std::string ffmpeg_architecture_name(std::string_view machine);

// Whether a path fits this system and architecture (a build under assets/ffmpeg/linux/arm64 does not fit
// linux/x86_64).
bool ffmpeg_matches_runtime(const std::filesystem::path& path, const std::string& system,
                            const std::string& architecture);

// Raw candidates in order of preference (missing files included; preparation drops them).
std::vector<std::filesystem::path> collect_ffmpeg_candidates(const FfmpegSources& sources);
// Keeps the usable ones (validated at most once per executable per process), de-duplicated, ordered by
// success count.
std::vector<std::filesystem::path> prepare_ffmpeg_candidates(const std::vector<std::filesystem::path>& raw);
// The two proving runs: -version and a 50 ms PCM smoke test.
bool validate_ffmpeg_executable(const std::filesystem::path& executable);

// A child that ended this way crashed: killed by a crash signal, or reporting a segmentation fault or an
// access violation as its exit code. Validation and playback judge crashes by this one rule.
bool is_crash_end_code(long long end_code);
// The end code of a child: its exit code, or minus the signal that killed it.
int end_code_of(const util::ExitStatus& status);

// Environment changes for every FFmpeg child: the library folders beside the executable (and the search path
// a launcher kept aside) as LD_LIBRARY_PATH, never the launcher's own.
std::map<std::string, std::optional<std::string>> ffmpeg_environment(
    const std::optional<std::filesystem::path>& executable,
    const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

// Process-wide verdicts, bad marks and success counts.
void remember_ffmpeg_success(const std::optional<std::filesystem::path>& executable);
void mark_ffmpeg_bad(const std::filesystem::path& executable);
std::map<std::string, int> ffmpeg_success_counts();
// Forgets every verdict, mark and count (tests).
void reset_ffmpeg_tables_for_test();

// One player's choice. Self-synchronised: `select` may run child programs and holds only this object's
// lock meanwhile, never the player's.
class FfmpegSelector {
public:
    FfmpegSelector(FfmpegSources sources, std::string instance_name);

    // The selected executable, selecting one first when none is.
    std::optional<std::filesystem::path> executable();
    std::optional<std::filesystem::path> selected() const;
    // After a crash at the start of a run: when another usable candidate follows, the selected executable is
    // marked bad for the process and the next one takes over (true). With none left it stays in use, unmarked.
    bool try_next_after_crash();
    std::vector<std::filesystem::path> candidates() const;
    const FfmpegSources& sources() const { return sources_; }

private:
    std::optional<std::filesystem::path> select_locked(bool next);

    FfmpegSources sources_;
    std::string instance_name_;
    mutable std::mutex mutex_;  // guards the three below
    std::vector<std::filesystem::path> candidates_;
    int index_ = -1;
    std::optional<std::filesystem::path> selected_;
};

}  // namespace velmora::playback
