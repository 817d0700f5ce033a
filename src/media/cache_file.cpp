/*
 * Keeps a JSON object of cache entries on disk. Loading turns an absent or unusable file into an
 * empty object, and saving replaces the file in one step through a temporary one, so readers find
 * either the old or the new content. Objects opened on the same path share one mutex from a
 * process-wide registry; loading and saving do not take it themselves. Trimming works on entries
 * in memory and touches no file.
 */
#include "media/cache_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "logging/logger.h"
#include "storage/private_files.h"

namespace velmora::media {

namespace fs = std::filesystem;

// Seconds with their fraction since the system clock's epoch: comparable across restarts, but they
// jump when the clock is set.
WallClock system_wall_clock() {
    return [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
}

namespace {

// Nothing removes registry entries, so the address kept in path_lock_ stays valid while the
// registry exists.
std::recursive_mutex& lock_for(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<fs::path, std::unique_ptr<std::recursive_mutex>> registry;
    std::error_code ec;
    // Different spellings of one path must reach the same mutex: "a/../b.json" and "b.json" give
    // one key. The weak form also accepts a file that does not exist yet.
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (key.empty()) key = path;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

}  // namespace

// The lock is looked up from path_, since the parameter has been moved from; path_ must therefore
// stay declared before path_lock_.
CacheFile::CacheFile(fs::path path, std::string temp_prefix)
    : path_(std::move(path)), temp_prefix_(std::move(temp_prefix)), path_lock_(&lock_for(path_)) {}

Json CacheFile::load_entries() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return Json::object();
    std::ostringstream buffer;
    buffer << in.rdbuf();
    in.close();
    // With exceptions off, a syntax error yields a discarded value, which is no object and so
    // takes the same way out as a wrong layout.
    Json document = Json::parse(buffer.str(), nullptr, false);
    if (document.is_object() && document.contains("entries") && document["entries"].is_object())
        return std::move(document["entries"]);
    fs::path aside = path_;
    aside += ".corrupt";
    std::error_code ec;
    // Once moved, the bad file is not met again by the next load. An earlier .corrupt file is
    // replaced, and a failed rename is ignored.
    fs::rename(path_, aside, ec);
    vlog::warning("Arquivo de cache ilegível separado como %s; será recriado.", aside.filename().string());
    return Json::object();
}

void CacheFile::save(const Json& entries) const {
    const fs::path folder = path_.parent_path();
    storage::create_private_directories(folder);
    // The same folder keeps the final rename within one file system, where it is atomic.
    std::string name = (folder / (temp_prefix_ + "XXXXXX.json")).string();
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    // The 5 is the length of ".json" after the six X's, which mkstemps overwrites in the buffer.
    const int fd = ::mkstemps(tmpl.data(), 5);  // mode 0600
    if (fd < 0)
        throw fs::filesystem_error("mkstemps", folder, std::error_code(errno, std::generic_category()));
    const fs::path temp(tmpl.data());
    bool open = true;
    try {
        const Json document = {{"version", 1}, {"entries", entries}};
        // Invalid UTF-8 is replaced instead of making the dump throw.
        const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw fs::filesystem_error("write", temp, std::error_code(errno, std::generic_category()));
            // A write may accept only part: after 4096 of 10000 bytes, the next call starts at
            // 4096.
            written += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename, or a power cut could leave the final
        // name on incomplete content.
        if (::fsync(fd) != 0) throw fs::filesystem_error("fsync", temp, std::error_code(errno, std::generic_category()));
        // Cleared before closing: if the rename throws, a second close could hit a descriptor
        // reused by another thread.
        open = false;
        ::close(fd);
        fs::rename(temp, path_);
    } catch (...) {
        if (open) ::close(fd);
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

// Keeps the newest entries, newest first: times 30, 10 and 20 with limit 2 leave 30 and 20. An
// entry without a numeric cached_at counts as 0, so it goes before dated ones; ties keep their
// order.
Json trim_entries(const Json& entries, std::size_t limit) {
    std::vector<std::pair<std::string, const Json*>> ordered;
    for (auto it = entries.begin(); it != entries.end(); ++it) ordered.emplace_back(it.key(), &it.value());
    auto cached_at = [](const Json* entry) {
        return entry->is_object() && entry->contains("cached_at") && (*entry)["cached_at"].is_number()
                   ? (*entry)["cached_at"].get<double>()
                   : 0.0;
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const auto& a, const auto& b) { return cached_at(a.second) > cached_at(b.second); });
    Json kept = Json::object();
    // The keys come from one object, so they are distinct: appending skips the ordered map's linear search
    // for an existing key, which made trimming a full cache quadratic.
    auto& object = kept.get_ref<Json::object_t&>();
    // The smaller of the two counts, so a huge limit reserves no more than there are entries.
    object.reserve(std::min(limit, ordered.size()));
    for (std::size_t i = 0; i < ordered.size() && i < limit; ++i)
        object.emplace_back(ordered[i].first, *ordered[i].second);
    return kept;
}

}  // namespace velmora::media
