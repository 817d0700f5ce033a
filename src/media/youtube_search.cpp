/*
 * Turns a search text into rows for a menu. Videos go through the extractor's own search query,
 * playlists and channels through the YouTube results page, and songs through the YouTube Music
 * search page. The caller passes the extractor in as a function; the `entries` array of its answer
 * is read defensively, converted to row objects and passed through `enrich_item`, which adds the
 * display text. Video and song rows also carry a `_stream_hint` with the extractor's details. A
 * song search that fails or yields nothing usable hands over to the fallback function.
 */
#include "media/youtube_search.h"

#include <cmath>

#include <fmt/format.h>

#include "media/json_fields.h"
#include "logging/logger.h"
#include "media/url.h"
#include "util/text.h"

namespace velmora::media {

namespace {

// Zero and negative limits become 10, so callers can rely on a limit of at least 1; there is no
// upper bound here.
int normal_limit(int limit) { return limit <= 0 ? 10 : limit; }

// `channel` may be an object with a name or a plain text. An object settles the answer through its
// `name`; an empty text or a missing member falls through to `uploader`.
std::string channel_text(const Json& entry) {
    if (const Json* it = member(entry, "channel")) {
        if (it->is_object()) return member_text(*it, "name");
        if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return member_text(entry, "uploader");
}

// An answer without an `entries` array gives an empty array, so callers loop over the result
// without checking. It is returned by value, and the range-for loops that call it keep that
// temporary alive.
Json entries_of(const Json& info) {
    if (info.is_object() && info.contains("entries") && info["entries"].is_array()) return info["entries"];
    return Json::array();
}

std::string entry_id(const Json& entry) {
    std::string id = member_text(entry, "id");
    return id.empty() ? member_text(entry, "videoId") : id;
}

// Artists as the extractor gives them: a list of names or of {"name": ...}, or one text.
std::vector<Json> artists_of(const Json& entry) {
    std::vector<Json> artists;
    // An `artists` array wins even when it is empty; `artist` is read only when `artists` is
    // absent or of another type.
    if (const Json* it = member(entry, "artists"); it && it->is_array()) {
        for (const auto& artist : *it) artists.push_back(artist);
    } else if (auto single = member_text(entry, "artist"); !single.empty()) {
        artists.push_back(single);
    }
    return artists;
}

}  // namespace

// Built with append: GCC 12 at -O2 reports false array bounds on chains of operator+ over literals.
static std::string on_youtube(const char* path, const std::string& rest) {
    std::string url = YOUTUBE_ORIGIN;
    url.append(path).append(rest);
    return url;
}

std::string watch_url(const std::string& id) { return on_youtube("/watch?v=", form_encode(id)); }
std::string playlist_url(const std::string& id) { return on_youtube("/playlist?list=", form_encode(id)); }
std::string channel_url(const std::string& id) { return on_youtube("/channel/", id); }

// Empty text stays empty, which lets callers test the result and try another field. Otherwise
// "/@name" gets the origin in front, "playlist?list=X" gets the origin and a slash, and a text
// starting with "//" gets "https:".
std::string full_yt_url(const std::string& value) {
    if (value.empty() || value.rfind("http", 0) == 0) return value;
    if (value.rfind("//", 0) == 0) return "https:" + value;
    if (value.front() == '/') return on_youtube("", value);
    return on_youtube("/", value);
}

std::string format_duration(const Json& seconds) {
    double value = 0;
    if (seconds.is_number()) {
        value = seconds.get<double>();
    } else if (seconds.is_string()) {
        const std::string t = util::trim(seconds.get<std::string>());
        char* end = nullptr;
        // strtod stops at the first character it cannot use, so "3:45" ends after the 3 and is
        // refused by the end check. An empty text would pass that check, because its start is also
        // its end, and is therefore tested separately.
        value = std::strtod(t.c_str(), &end);
        if (t.empty() || end != t.c_str() + t.size()) return {};
    } else {
        return {};
    }
    // strtod also accepts "inf" and "nan", and converting those to an integer is undefined
    // behaviour.
    if (!std::isfinite(value)) return {};
    const long long total = static_cast<long long>(value);
    if (total <= 0) return {};
    // The fraction is already cut off. For 3725: 3725 / 3600 = 1 hour, the remaining 125 / 60 = 2
    // minutes, and 3725 % 60 = 5 seconds, giving "1:02:05".
    const long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
    return fmt::format("{}:{:02}", minutes, secs);
}

// The row must be a JSON object, since `value` throws on other types. Parts without content are
// left out: title "A", kind "playlist", channel "B" and count 12 give "A — Playlist — B — 12
// itens".
Json enrich_item(Json row) {
    std::string title = member_text(row, "title");
    if (title.empty()) title = "Sem título";
    // A row without `kind` counts as a video, and an unrecognised kind gets the video label too.
    const std::string kind = row.contains("kind") ? member_text(row, "kind") : std::string("video");
    std::vector<std::string> details = {kind == "playlist" ? "Playlist" : kind == "channel" ? "Canal" : "Vídeo"};
    std::string channel = member_text(row, "channel");
    if (channel.empty()) channel = member_text(row, "uploader");
    if (!channel.empty()) details.push_back(channel);
    if (auto duration = format_duration(row.value("duration", Json())); !duration.empty()) details.push_back(duration);
    // The playlist and channel search stores 0 when the count is unknown, so 0 is left out rather
    // than shown as "0 itens".
    if (row.contains("count") && row["count"].is_number() && row["count"].get<double>() != 0)
        details.push_back(fmt::format("{} itens", row["count"].get<long long>()));
    std::string display = title;
    for (const auto& detail : details) display += " — " + detail;
    row["display_title"] = display;
    return row;
}

Items search_youtube(const std::string& raw_query, const std::string& raw_type, int limit, const ExtractFunction& extract) {
    const std::string query = util::trim(raw_query);
    std::string type = util::to_lower_ascii(util::trim(raw_type));
    if (type.empty()) type = "video";
    limit = normal_limit(limit);
    Items rows;
    // An empty query ends here, before the extractor is called.
    if (query.empty()) return rows;

    if (type == "video") {
        Json info;
        try {
            // With limit 5 and query "jazz" this asks for "ytsearch5:jazz". `extract_flat` makes
            // the extractor list the results without opening each video.
            info = extract(fmt::format("ytsearch{}:{}", limit, query),
                           {{"extract_flat", true}, {"skip_download", true}, {"noplaylist", false}}, VIDEO_SEARCH_TIMEOUT);
        } catch (const std::exception& error) {
            vlog::warning("Pesquisa de vídeos no YouTube falhou: %s", error.what());
            return rows;
        }
        for (const auto& entry : entries_of(info)) {
            // `entry.value` further down throws on anything but an object.
            if (!entry.is_object()) continue;
            const std::string id = entry_id(entry);
            std::string url = member_text(entry, "webpage_url");
            // The address is the first of `webpage_url` and `url` that starts with "http", since
            // `url` can hold something other than a full address. Failing both, it is built from
            // the id; an entry with neither is dropped.
            if (url.rfind("http", 0) != 0) url = member_text(entry, "url");
            if (url.rfind("http", 0) != 0) url = id.empty() ? std::string() : watch_url(id);
            if (url.empty()) continue;
            std::string title = member_text(entry, "title");
            const std::string channel = channel_text(entry);
            const Json duration = entry.value("duration", Json());
            Json hint = Json::object();
            // Without an id the hint stays an empty object. It keeps the title as received, even
            // empty, and "" for a null duration, whereas the row itself shows "Sem título" and 0.
            if (!id.empty())
                hint = {{"source", "yt-dlp"}, {"id", id}, {"url", url}, {"title", title},
                        {"channel", channel}, {"duration", duration.is_null() ? Json("") : duration}};
            rows.push_back(enrich_item({{"title", title.empty() ? "Sem título" : title}, {"url", url}, {"kind", "video"},
                                        {"channel", channel}, {"duration", duration.is_null() ? Json(0) : duration},
                                        {"_stream_hint", hint}}));
            // Counts rows kept, so skipped entries do not use up the limit.
            if (static_cast<int>(rows.size()) >= limit) break;
        }
        return rows;
    }

    // Whatever is neither "video" nor "playlist" is searched as channels.
    const bool playlists = type == "playlist";
    // The `sp` text selects playlists or channels and is appended as it stands; only the query
    // goes through `form_encode`.
    const std::string url = on_youtube("/results?search_query=", form_encode(query) + "&sp=" +
                                                                   (playlists ? "EgIQAw%253D%253D" : "EgIQAg%253D%253D"));
    // `playlistend` stops the extractor's listing at the limit. This call may take 60 seconds,
    // three times `VIDEO_SEARCH_TIMEOUT`.
    const Json info = extract(url, {{"extract_flat", true}, {"skip_download", true}, {"noplaylist", false},
                                    {"playlistend", limit}},
                              std::chrono::milliseconds(60000));
    for (const auto& entry : entries_of(info)) {
        if (!entry.is_object() || entry.empty()) continue;
        std::string row_url = full_yt_url(member_text(entry, "url"));
        if (row_url.empty()) row_url = full_yt_url(member_text(entry, "webpage_url"));
        const std::string id = member_text(entry, "id");
        Json count = 0;
        if (playlists) {
            // An address without "list=" does not name a playlist, so it is rebuilt from the id
            // when there is one.
            if (row_url.find("list=") == std::string::npos && !id.empty()) row_url = playlist_url(id);
            // `n_entries` is consulted when `playlist_count` is missing or null. It may itself be
            // null, which becomes 0 when the row is built.
            count = entry.contains("playlist_count") && !entry["playlist_count"].is_null() ? entry["playlist_count"]
                                                                                             : entry.value("n_entries", Json(0));
        } else {
            // An address containing one of these path forms is kept; otherwise the id, if present,
            // gives a "/channel/" address.
            bool has_path = false;
            for (const char* path : {"/channel/", "/@", "/c/", "/user/"})
                has_path = has_path || row_url.find(path) != std::string::npos;
            if (!has_path && !id.empty()) row_url = channel_url(id);
        }
        std::string title = member_text(entry, "title");
        std::string channel = member_text(entry, "uploader");
        if (channel.empty()) channel = member_text(entry, "channel");
        rows.push_back(enrich_item({{"title", title.empty() ? "Sem título" : title}, {"url", row_url},
                                    {"kind", playlists ? "playlist" : "channel"}, {"channel", channel},
                                    {"count", count.is_null() ? Json(0) : count}}));
        if (static_cast<int>(rows.size()) >= limit) break;
    }
    return rows;
}

Items search_youtube_music(const std::string& raw_query, int limit, const ExtractFunction& extract,
                           const FallbackSearch& fallback) {
    const std::string query = util::trim(raw_query);
    limit = normal_limit(limit);
    if (query.empty()) return {};
    Json info;
    try {
        // "#songs" is added after the encoding so that it remains a fragment, which the extractor
        // reads as the section to list; encoded, it would become part of the query.
        info = extract("https://music.youtube.com/search?q=" + form_encode(query) + "#songs",
                       {{"extract_flat", true}, {"skip_download", true}, {"noplaylist", false}, {"playlistend", limit}},
                       VIDEO_SEARCH_TIMEOUT);
    } catch (const std::exception& error) {
        vlog::warning("Pesquisa no YouTube Music falhou; usando pesquisa de vídeos: %s", error.what());
        // The query "jazz" becomes "jazz music", with the limit already normalised. An exception
        // from the fallback itself reaches the caller.
        return fallback(query + " music", "video", limit);
    }
    Items rows;
    for (const auto& entry : entries_of(info)) {
        if (static_cast<int>(rows.size()) >= limit) break;
        if (!entry.is_object()) continue;
        const std::string id = entry_id(entry);
        const std::string title = member_text(entry, "title");
        // Older extractors list song ids without titles: such rows are of no use in a menu.
        if (id.empty() || title.empty()) continue;
        const auto artists = artists_of(entry);
        std::string names;
        Json first_artists = Json::array();
        for (const auto& artist : artists) {
            std::string name = artist.is_object()   ? member_text(artist, "name")
                               : artist.is_string() ? artist.get<std::string>()
                                                    : "";
            // The hint keeps the first eight artists in their received form, including unnamed
            // ones, because this runs before the name check. `names` has no such cap.
            if (first_artists.size() < 8) first_artists.push_back(artist);
            if (name.empty()) continue;
            // The separator goes in front of a name once there is text, so "A", "" and "B" give
            // "A, B".
            names += (names.empty() ? "" : ", ") + name;
        }
        // A missing duration becomes 0 but an explicit null stays null: the hint passes that null
        // on, while the row turns it into 0.
        const Json duration = entry.value("duration", Json(0));
        const std::string url = watch_url(id);
        // The row's title includes the artists, as in "Song - A, B"; the hint keeps the bare
        // title.
        rows.push_back(enrich_item({{"title", names.empty() ? title : title + " - " + names},
                                    {"url", url},
                                    {"kind", "video"},
                                    {"channel", names},
                                    {"duration", duration.is_null() ? Json(0) : duration},
                                    {"_stream_hint",
                                     {{"source", "ytmusic"}, {"videoId", id}, {"id", id}, {"url", url}, {"title", title},
                                      {"artists", first_artists}, {"duration_seconds", duration}}}}));
    }
    if (rows.empty()) return fallback(query + " music", "video", limit);
    return rows;
}

}  // namespace velmora::media
