/*
 * Keeps the updater's record between runs in a JSON file and uses a lock file to keep two updates
 * from running together. Reading is tolerant and falls back to an empty state, while writing
 * replaces the whole document through a temporary file and a rename. The two classes do not call
 * each other: StateFile takes no lock, so a caller that reads, changes and writes back should hold
 * an UpdateLock throughout, or a concurrent write can be lost.
 */
#include "extractor_update/update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "extractor_update/package_copy.h"
#include "logging/logger.h"

namespace velmora::extractor_update {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Needs a JSON object; read() makes sure of that before calling it.
std::string text_member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An empty result keeps "not recorded" apart from a stored 0.
std::optional<double> number_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found != object.end() && found->is_number()) return found->get<double>();
    return std::nullopt;
}

}  // namespace

fs::path component_root(const fs::path& data_root) { return data_root / "runtime" / "components" / "media-extractor"; }

// path_ is built from the member root_, because the parameter has been moved from by then. root_
// must therefore stay declared before path_.
StateFile::StateFile(fs::path root, WallClock wall_clock)
    : root_(std::move(root)), path_(root_ / "state.json"), wall_clock_(std::move(wall_clock)) {}

UpdateState StateFile::read() const {
    std::error_code ec;
    // No file yet is the normal first run, so it gives the empty state without a warning.
    if (!fs::exists(path_, ec)) return {};
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, broken JSON gives a discarded value, which then fails the object
    // test below.
    const Json document = Json::parse(text.str(), nullptr, false);
    if (!in || !document.is_object()) {
        vlog::warning("Estado da atualização do extrator ilegível em %s; ignorado.", path_.string());
        return {};
    }
    UpdateState state;
    state.active_path = text_member(document, "active_path");
    state.active_version = text_member(document, "active_version");
    state.latest_version = text_member(document, "latest_version");
    state.last_checked = number_member(document, "last_checked");
    state.last_ok = number_member(document, "last_ok");
    state.rejected_version = text_member(document, "rejected_version");
    return state;
}

// Empty members are left out, so clearing one in the state removes its key from the file, and
// read() returns it as empty again.
void StateFile::write(const UpdateState& state) const {
    fs::create_directories(root_);
    Json document = Json::object();
    if (!state.active_path.empty()) document["active_path"] = state.active_path;
    if (!state.active_version.empty()) document["active_version"] = state.active_version;
    if (!state.latest_version.empty()) document["latest_version"] = state.latest_version;
    if (state.last_checked) document["last_checked"] = *state.last_checked;
    if (state.last_ok) document["last_ok"] = *state.last_ok;
    if (!state.rejected_version.empty()) document["rejected_version"] = state.rejected_version;
    // The clock counts seconds: 12.5 becomes 12500. With the process id this keeps processes from
    // writing to the same temporary file.
    const auto millis = static_cast<long long>(wall_clock_() * 1000);
    const fs::path temp = root_ / ("state-" + std::to_string(::getpid()) + "-" + std::to_string(millis) + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // Invalid UTF-8 is replaced, since dump() would otherwise throw on it.
        out << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        // Brings write errors to light before the rename, so an incomplete document does not
        // replace the good one.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw UpdateError("não foi possível gravar " + temp.string());
        }
    }
    // Both names are in the same folder, so the rename replaces the old file in one step and a
    // reader sees either the old document or the new one.
    fs::rename(temp, path_);
}

// Creating the file exclusively is what takes the lock. The second attempt runs only after a stale
// file was removed. Other errors, such as a folder that cannot be written, also give an empty
// result.
std::optional<UpdateLock> UpdateLock::acquire(const fs::path& root, const WallClock& wall_clock) {
    std::error_code ec;
    fs::create_directories(root, ec);
    const fs::path path = root / "update.lock";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string pid = std::to_string(::getpid());
            // The process id is only informative; the lock does not depend on it, so a failed
            // write is accepted.
            [[maybe_unused]] const auto written = ::write(fd, pid.data(), pid.size());
            return UpdateLock(path, fd);
        }
        if (errno != EEXIST || attempt > 0) break;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) break;
        // The clock must share the epoch of file times. The file's time is not renewed while the
        // lock is held, so STALE_SECONDS has to exceed the longest update. A negative age, after
        // the clock was set back, counts as fresh.
        const double age = wall_clock() - static_cast<double>(info.st_mtim.tv_sec);
        if (age <= STALE_SECONDS) break;
        vlog::info("Trava antiga da atualização do extrator (%s s) descartada.", static_cast<long long>(age));
        fs::remove(path, ec);
    }
    vlog::debug("Outra atualização do extrator está em andamento; nada a fazer agora.");
    return std::nullopt;
}

// The source is left with -1, so its destructor does not remove the file that the new owner still
// holds.
UpdateLock::UpdateLock(UpdateLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

// Removing the file is what releases the lock. After a crash it stays behind until acquire() finds
// it older than STALE_SECONDS.
UpdateLock::~UpdateLock() {
    if (fd_ < 0) return;
    ::close(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
}

}  // namespace velmora::extractor_update
