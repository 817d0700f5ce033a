#include "playback/ffmpeg_locator.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fnmatch.h>
#include <set>

#include "logging/logger.h"
#include "platform/app_paths.h"
#include "util/text.h"

namespace velmora::playback {

namespace fs = std::filesystem;

namespace {

const std::set<std::string> KNOWN_ARCHITECTURES = {"x86", "arm64", "x86_64"};

// The process-wide tables. The lock is held only around table accesses, never during a child run.
struct Tables {
    std::recursive_mutex mutex;
    std::map<std::string, bool> verdicts;
    std::set<std::string> bad;
    std::map<std::string, int> successes;
};

Tables& tables() {
    static Tables instance;
    return instance;
}

std::string executable_key(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path.string() : resolved.string();
}

std::optional<std::string> read_env(const FfmpegSources& sources, const std::string& name) {
    if (sources.getenv) return sources.getenv(name);
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string executable_name(const std::string& system) { return system == "windows" ? "ffmpeg.exe" : "ffmpeg"; }

// The asset folders of every search root: the only places searched recursively and whose files may be
// made executable. The program folder and the data root beside it are never walked.
std::vector<fs::path> asset_folders(const FfmpegSources& sources) {
    std::vector<fs::path> roots;
    const fs::path app_root = sources.app_root.empty() ? platform::app_paths().program_folder : sources.app_root;
    std::set<fs::path> seen;
    for (const fs::path& root : {sources.bundle_dir, sources.base_dir, app_root}) {
        if (root.empty()) continue;
        std::error_code error;
        fs::path resolved = fs::canonical(root, error);
        if (error || !fs::is_directory(resolved, error) || !seen.insert(resolved).second) continue;
        roots.push_back(resolved / "assets" / "ffmpeg");
    }
    return roots;
}

std::optional<fs::path> find_on_path(const FfmpegSources& sources, const std::string& name) {
    const auto path = read_env(sources, "PATH");
    if (!path) return std::nullopt;
    for (std::string_view rest = *path; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& folders) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return false;
    for (const fs::path& folder : folders) {
        const fs::path base = fs::weakly_canonical(folder, error);
        if (error) continue;
        auto [end, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
        if (end == base.end()) return true;
    }
    return false;
}

std::string first_chars(const std::string& text, std::size_t count) {
    std::string clean = util::trim(util::sanitize_utf8(text));
    return std::string(util::utf8_prefix(clean, count));
}

}  // namespace

std::string ffmpeg_system_name() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

std::string ffmpeg_architecture_name(std::string_view machine) {
    const std::string name = util::to_lower_ascii(machine);
    if (name == "arm64" || name == "aarch64") return "arm64";
    if (name == "x86" || name == "i386" || name == "i686") return "x86";
    return "x86_64";
}

bool ffmpeg_matches_runtime(const fs::path& path, const std::string& system, const std::string& architecture) {
    // The folders are resolved, not the file: a build may be a link into a system folder.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path.parent_path(), error) / path.filename();
    if (error) resolved = path;
    std::vector<std::string> parts;
    for (const auto& part : resolved) parts.push_back(util::casefold(part.string()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] != "ffmpeg") continue;
        const std::vector<std::string> tail(parts.begin() + static_cast<long>(i) + 1, parts.end());
        const auto system_at = std::find(tail.begin(), tail.end(), system);
        if (system_at == tail.end()) continue;
        if (system_at + 1 != tail.end() && KNOWN_ARCHITECTURES.contains(*(system_at + 1)) &&
            *(system_at + 1) != architecture)
            return false;
        for (const auto& part : tail)
            if (KNOWN_ARCHITECTURES.contains(part) && part != architecture) return false;
    }
    return true;
}

std::vector<fs::path> collect_ffmpeg_candidates(const FfmpegSources& sources) {
    const std::string system = sources.system.empty() ? ffmpeg_system_name() : sources.system;
    std::string architecture = sources.architecture;
    if (architecture.empty()) {
        struct utsname info {};
        architecture = ffmpeg_architecture_name(uname(&info) == 0 ? info.machine : "x86_64");
    }
    const std::string exe = executable_name(system);
    std::vector<fs::path> raw;
    if (auto chosen = read_env(sources, "VELMORA_BOT_FFMPEG"); chosen && !chosen->empty()) raw.emplace_back(*chosen);

    const std::vector<fs::path> folders = asset_folders(sources);
    for (const fs::path& folder : folders) {
        for (const fs::path& dir : {folder / system / architecture, folder / system, folder}) {
            std::error_code error;
            if (fs::is_directory(dir, error)) raw.push_back(dir / exe);
        }
    }

    // The recursive search stays inside the asset folders.
    for (const fs::path& folder : folders) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) continue;
        try {
            std::vector<fs::path> entries;
            for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
                 it != fs::recursive_directory_iterator(); ++it)
                entries.push_back(it->path());
            std::sort(entries.begin(), entries.end());
            for (const char* pattern : {"ffmpeg.exe", "ffmpeg", "ffmpeg-*", "ffmpeg_*"}) {
                for (const fs::path& entry : entries) {
                    const std::string name = entry.filename().string();
                    if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
                    const bool windows_name = util::to_lower_ascii(name).ends_with(".exe");
                    if (windows_name != (system == "windows")) continue;
                    if (!ffmpeg_matches_runtime(entry, system, architecture)) continue;
                    raw.push_back(entry);
                }
            }
        } catch (const std::exception&) {
            vlog::exception(vlog::Level::warning, "Falha ao procurar FFmpeg em %s", folder.string());
        }
    }

    if (auto allow = read_env(sources, "VELMORA_BOT_ALLOW_SYSTEM_FFMPEG")) {
        const std::string flag = util::to_lower_ascii(util::trim(*allow));
        if (flag == "1" || flag == "sim" || flag == "yes" || flag == "true") {
            if (auto system_ffmpeg = find_on_path(sources, exe)) {
                vlog::warning("FFmpeg do sistema permitido explicitamente por VELMORA_BOT_ALLOW_SYSTEM_FFMPEG.");
                raw.push_back(*system_ffmpeg);
            }
        }
    }
    return raw;
}

namespace {

std::vector<fs::path> prepare(const std::vector<fs::path>& raw, const std::vector<fs::path>& chmod_folders) {
    Tables& t = tables();
    std::vector<fs::path> kept;
    std::set<std::string> kept_keys;
    for (const fs::path& candidate : raw) {
        std::error_code error;
        if (candidate.empty() || !fs::is_regular_file(candidate, error)) continue;
        const std::string key = executable_key(candidate);
        std::optional<bool> verdict;
        {
            std::lock_guard lock(t.mutex);
            if (t.bad.contains(key)) {
                vlog::debug("Ignorando FFmpeg já marcado como instável nesta execução: %s", candidate.string());
                continue;
            }
            if (auto found = t.verdicts.find(key); found != t.verdicts.end()) verdict = found->second;
        }
        if (!verdict) {
            bool valid = false;
            try {
#ifndef _WIN32
                if (::access(candidate.c_str(), X_OK) != 0 && under_any(candidate, chmod_folders)) {
                    struct stat info {};
                    if (::stat(candidate.c_str(), &info) != 0 ||
                        ::chmod(candidate.c_str(), (info.st_mode & 07777) | 0700) != 0)
                        vlog::warning("Não foi possível ajustar permissão de execução do FFmpeg: %s",
                                      candidate.string());
                }
#endif
                valid = validate_ffmpeg_executable(candidate);
            } catch (const std::exception&) {
                vlog::exception(vlog::Level::warning, "Candidato de FFmpeg inválido ou sem permissão de execução: %s",
                                candidate.string());
                valid = false;
            }
            std::lock_guard lock(t.mutex);
            t.verdicts[key] = valid;
            verdict = valid;
        }
        if (*verdict && kept_keys.insert(key).second) kept.push_back(candidate);
    }
    const auto counts = ffmpeg_success_counts();
    const bool any = std::any_of(kept.begin(), kept.end(), [&](const fs::path& p) {
        auto found = counts.find(executable_key(p));
        return found != counts.end() && found->second > 0;
    });
    if (any) {
        std::stable_sort(kept.begin(), kept.end(), [&](const fs::path& a, const fs::path& b) {
            auto count = [&](const fs::path& p) {
                auto found = counts.find(executable_key(p));
                return found == counts.end() ? 0 : found->second;
            };
            return count(a) > count(b);
        });
    }
    return kept;
}

}  // namespace

std::vector<fs::path> prepare_ffmpeg_candidates(const std::vector<fs::path>& raw) { return prepare(raw, {}); }

bool validate_ffmpeg_executable(const fs::path& executable) {
    const auto environment = ffmpeg_environment(executable);
    util::ProcessSpec version{.argv = {executable.string(), "-version"},
                              .environment = environment,
                              .input = util::StreamMode::null,
                              .output = util::StreamMode::null,
                              .error = util::StreamMode::null};
    util::RunOptions version_options;
    version_options.timeout = std::chrono::seconds(5);
    const util::RunResult first = util::run_process(version, version_options);
    if (!first.finished()) throw std::runtime_error("FFmpeg -version excedeu o tempo limite");
    if (!first.status.success()) {
        vlog::warning("Candidato de FFmpeg rejeitado: %s retornou %s em -version", executable.string(),
                      end_code_of(first.status));
        return false;
    }
    util::ProcessSpec smoke{.argv = {executable.string(), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "anullsrc=r=48000:cl=stereo", "-t", "0.05", "-f", "s16le", "-acodec",
                                     "pcm_s16le", "-ar", "48000", "-ac", "2", "pipe:1"},
                            .environment = environment,
                            .input = util::StreamMode::null,
                            .output = util::StreamMode::null,
                            .error = util::StreamMode::pipe};
    util::RunOptions smoke_options;
    smoke_options.timeout = std::chrono::seconds(8);
    const util::RunResult second = util::run_process(smoke, smoke_options);
    if (!second.finished()) throw std::runtime_error("teste interno de PCM do FFmpeg excedeu o tempo limite");
    if (second.status.success()) return true;
    const int code = end_code_of(second.status);
    if (second.status.signaled() || is_crash_end_code(code)) {
        vlog::warning("Candidato de FFmpeg rejeitado por falhar no teste interno de PCM: %s retornou %s. %s",
                      executable.string(), code, first_chars(second.error, 500));
        return false;
    }
    vlog::debug("Teste interno de PCM do FFmpeg não confirmou lavfi em %s (código %s), mas -version funcionou; "
                "mantendo candidato. %s",
                executable.string(), code, first_chars(second.error, 500));
    return true;
}

bool is_crash_end_code(long long end_code) {
    static const std::set<long long> crashes = {-SIGSEGV, -SIGBUS, -SIGILL, -SIGFPE, -SIGABRT, 139, 3221225477LL};
    return crashes.contains(end_code);
}

int end_code_of(const util::ExitStatus& status) {
    if (status.code) return *status.code;
    if (status.signal) return -*status.signal;
    return 0;
}

std::map<std::string, std::optional<std::string>> ffmpeg_environment(
    const std::optional<fs::path>& executable,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    std::map<std::string, std::optional<std::string>> changes;
#ifndef _WIN32
    std::vector<std::string> folders;
    if (executable) {
        std::error_code error;
        const fs::path parent = fs::absolute(*executable, error).parent_path();
        for (const fs::path& lib : {parent / "lib", parent.parent_path() / "lib"})
            if (fs::is_directory(lib, error)) folders.push_back(lib.string());
    }
    std::optional<std::string> original;
    if (getenv) {
        original = getenv("LD_LIBRARY_PATH_ORIG");
    } else if (const char* value = std::getenv("LD_LIBRARY_PATH_ORIG")) {
        original = value;
    }
    if (original) folders.push_back(*original);
    if (folders.empty()) {
        changes["LD_LIBRARY_PATH"] = std::nullopt;
    } else {
        std::string joined;
        for (const auto& folder : folders) joined += (joined.empty() ? "" : ":") + folder;
        changes["LD_LIBRARY_PATH"] = joined;
    }
    changes["LD_LIBRARY_PATH_ORIG"] = std::nullopt;
#else
    (void)executable;
    (void)getenv;
#endif
    return changes;
}

void remember_ffmpeg_success(const std::optional<fs::path>& executable) {
    if (!executable) return;
    const std::string key = executable_key(*executable);
    std::lock_guard lock(tables().mutex);
    ++tables().successes[key];
}

void mark_ffmpeg_bad(const fs::path& executable) {
    const std::string key = executable_key(executable);
    std::lock_guard lock(tables().mutex);
    tables().bad.insert(key);
    tables().verdicts[key] = false;
}

std::map<std::string, int> ffmpeg_success_counts() {
    std::lock_guard lock(tables().mutex);
    return tables().successes;
}

void reset_ffmpeg_tables_for_test() {
    std::lock_guard lock(tables().mutex);
    tables().verdicts.clear();
    tables().bad.clear();
    tables().successes.clear();
}

FfmpegSelector::FfmpegSelector(FfmpegSources sources, std::string instance_name)
    : sources_(std::move(sources)), instance_name_(std::move(instance_name)) {}

std::optional<fs::path> FfmpegSelector::select_locked(bool next) {
    if (candidates_.empty()) candidates_ = prepare(collect_ffmpeg_candidates(sources_), asset_folders(sources_));
    if (candidates_.empty()) return std::nullopt;
    const int last = static_cast<int>(candidates_.size()) - 1;
    if (next || index_ < 0) index_ = std::min(index_ + 1, last);
    std::set<std::string> bad;
    {
        std::lock_guard lock(tables().mutex);
        bad = tables().bad;
    }
    while (index_ <= last && bad.contains(executable_key(candidates_[static_cast<std::size_t>(index_)]))) ++index_;
    if (index_ > last) {
        index_ = last;
        return std::nullopt;
    }
    const fs::path chosen = candidates_[static_cast<std::size_t>(index_)];
    vlog::info("FFmpeg selecionado para o perfil %s: %s", instance_name_, chosen.string());
    return chosen;
}

std::optional<fs::path> FfmpegSelector::executable() {
    std::lock_guard lock(mutex_);
    if (!selected_) selected_ = select_locked(false);
    return selected_;
}

std::optional<fs::path> FfmpegSelector::selected() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

std::vector<fs::path> FfmpegSelector::candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
}

bool FfmpegSelector::try_next_after_crash() {
    std::lock_guard lock(mutex_);
    std::set<std::string> bad;
    {
        std::lock_guard tables_lock(tables().mutex);
        bad = tables().bad;
    }
    bool another = false;
    for (int i = index_ + 1; i < static_cast<int>(candidates_.size()) && !another; ++i)
        another = !bad.contains(executable_key(candidates_[static_cast<std::size_t>(i)]));
    if (!another) {
        // One media file that crashes the last usable build does not condemn it for the whole process.
        if (selected_)
            vlog::warning("FFmpeg encerrou por falha, mas não há outro executável; mantendo: %s", selected_->string());
        return false;
    }
    if (selected_) {
        mark_ffmpeg_bad(*selected_);
        vlog::warning("FFmpeg marcado como instável após encerramento por falha: %s", selected_->string());
    }
    auto next = select_locked(true);
    if (!next) return false;
    selected_ = next;
    vlog::warning("FFmpeg anterior falhou no início; alternando para outro executável: %s", next->string());
    return true;
}

}  // namespace velmora::playback
