/*
 * Stores resolved stream records in a JSON file under the source URL and hands them back while
 * their media URL is still usable. put stamps each record with an expiry taken from the URL
 * itself, and get turns down a record that is too close to that time or whose local file has gone.
 * Both locks are taken in the same order in every operation, mutex_ first and then the file's path
 * lock, and are held from load to save so that a read-modify-write is not interleaved. A failed
 * save is logged, not thrown.
 */
#include "media/stream_cache.h"

#include <cmath>

#include "media/json_fields.h"
#include "logging/logger.h"
#include "media/url.h"
#include "util/text.h"

namespace velmora::media {

namespace fs = std::filesystem;

namespace {
constexpr double DEFAULT_LIFETIME = 21600;
// Seconds of validity a record must still have to be served, so the player does not open a URL
// that lapses moments later.
constexpr double EXPIRY_MARGIN = 90;
}  // namespace

// Only the first value of each key is tried. The whole trimmed text must parse as a finite number
// above 1000000000, so "expires=3600", a relative lifetime, is passed over and the next key is
// tried. With no usable key, or text that is not a URL, a now of 1700000000 gives 1700021600.
double stream_url_expiry(const std::string& stream_url, double now) {
    if (auto url = parse_url(stream_url)) {
        for (const char* key : {"expire", "expires", "exp"}) {
            auto values = query_values(url->query, key);
            if (values.empty()) continue;
            char* end = nullptr;
            const std::string text = util::trim(values.front());
            const double value = std::strtod(text.c_str(), &end);
            if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value) && value > 1000000000)
                return value;
        }
    }
    return now + DEFAULT_LIFETIME;
}

StreamCache::StreamCache(const fs::path& directory, std::size_t max_entries, std::string profile_id, WallClock now)
    : file_(directory / "cache" / "stream_cache.json", "stream_cache_"),
      max_entries_(max_entries),
      profile_id_(std::move(profile_id)),
      now_(now ? std::move(now) : system_wall_clock()) {}

// Keeps a disk problem from stopping playback: callers carry on, and the entry is simply not
// persisted.
void StreamCache::save_logged(const Json& entries, const char* failure) {
    try {
        file_.save(entries);
    } catch (const std::exception& error) {
        vlog::warning("%s: %s", failure, error.what());
    }
}

std::optional<Json> StreamCache::get(const std::string& source_url) {
    std::lock_guard own(mutex_);
    std::lock_guard path(file_.path_lock());
    Json entries = file_.load_entries();
    const bool present = entries.contains(source_url);
    Json record = present ? entries.at(source_url) : Json();
    bool live = record.is_object();
    std::error_code ec;
    if (live) {
        // The two file checks cover records that point at disk. An error from fs::exists lands in
        // ec and counts as a missing file instead of throwing.
        const std::string local_file = member_text(record, "local_file");
        const std::string stream_url = member_text(record, "stream_url");
        if (!local_file.empty() && !fs::exists(local_file, ec)) {
            vlog::info("Arquivo local do cache de reprodução não existe mais; stream será preparado novamente.");
            live = false;
        } else if (stream_url.find("://") == std::string::npos &&
                   (fs::path(stream_url).is_absolute() || !local_file.empty()) && !fs::exists(stream_url, ec)) {
            vlog::info("Stream local em cache não existe mais; stream será preparado novamente.");
            live = false;
        }
    }
    const Json expires = live ? record.value("expires_at", Json()) : Json();
    // A missing or non-numeric expires_at counts as expired. A record with 80 seconds left is
    // refused, one with 100 seconds left is served.
    if (live && !(expires.is_number() && expires.get<double>() > now_() + EXPIRY_MARGIN)) live = false;
    if (!live) {
        if (present) {
            // A dead entry is removed on the read that finds it; an absent one causes no write.
            entries.erase(source_url);
            save_logged(entries, "Não foi possível persistir a limpeza do cache de streams expirado");
        }
        return std::nullopt;
    }
    // Set on the returned copy only, after any save; put strips it, so the mark does not reach the
    // file.
    record["_cache_hit"] = true;
    return record;
}

void StreamCache::put(const std::string& source_url, const Json& record) {
    Json entry = record.is_object() ? record : Json::object();
    entry.erase("_cache_hit");
    if (const Json* headers = member(entry, "http_headers"); headers && headers->is_object()) {
        Json kept = Json::object();
        for (auto h = headers->begin(); h != headers->end(); ++h)
            if (util::to_lower_ascii(h.key()) != "cookie") kept[h.key()] = h.value();
        entry["http_headers"] = std::move(kept);
    }
    const double now = now_();
    entry["cached_at"] = now;
    // Overwrites any expiry the caller's record carried, so the stored time always follows from
    // the stream URL.
    entry["expires_at"] = stream_url_expiry(member_text(entry, "stream_url"), now);
    std::lock_guard own(mutex_);
    std::lock_guard path(file_.path_lock());
    Json entries = file_.load_entries();
    entries[source_url] = std::move(entry);
    save_logged(trim_entries(entries, max_entries_), "Não foi possível persistir o cache de streams");
}

void StreamCache::invalidate(const std::string& source_url) {
    std::lock_guard own(mutex_);
    std::lock_guard path(file_.path_lock());
    Json entries = file_.load_entries();
    if (entries.erase(source_url) == 0) return;
    save_logged(entries, "Não foi possível persistir a invalidação do cache de streams");
}

void StreamCache::clear() {
    std::lock_guard own(mutex_);
    std::lock_guard path(file_.path_lock());
    file_.load_entries();
    save_logged(Json::object(), "Não foi possível persistir a limpeza do cache de streams");
}

}  // namespace velmora::media
