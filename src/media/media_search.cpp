/*
 * Turns queries and links into uniform JSON rows with a title, a url, a kind and a service.
 * Searches look in the memory cache, then in search_cache_, and then ask the service. Links are
 * sorted by host, and the order of the tests matters: Spotify, then YouTube, then the address
 * check, radio, direct files and the extractor for other sites. The private-address rule acts
 * twice for a user's link, once here before opening it and once as an option passed along with the
 * extraction.
 */
#include "media/media_search.h"

#include "media/format_selection.h"

#include <atomic>

#include "media/json_fields.h"
#include "logging/logger.h"
#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "media/url.h"
#include "media/youtube_search.h"
#include "util/text.h"

namespace velmora::media {

namespace {

// True when at least one format carries a picture, whether alone or together with sound; no
// formats gives false.
bool has_video(const Json& info) {
    const auto formats = formats_from_info(info);
    return std::any_of(formats.begin(), formats.end(),
                       [](const Json& format) { return is_video_only_format(format) || is_combined_video_format(format); });
}

// Expects a host already in lower case. The 12 characters compared include the leading dot, so
// "open.spotify.com" matches and "notspotify.com" does not.
bool is_spotify_host(const std::string& host) {
    return host == SPOTIFY_HOST || host == "spotify.com" ||
           (host.size() > 12 && host.compare(host.size() - 12, 12, ".spotify.com") == 0);
}

// Keeps the objects of the page's "items" array and gives an empty list for another shape. The
// contains test has to come first, because operator[] on a const object must not be used with a
// missing key.
Items items_of(const Json& page) {
    Items items;
    if (page.is_object() && page.contains("items") && page["items"].is_array())
        for (const auto& item : page["items"])
            if (item.is_object()) items.push_back(item);
    return items;
}

// Fills in a missing or null service; a service the row already names stays.
void default_service(Items& rows, const std::string& service) {
    for (auto& row : rows)
        if (!row.contains("service") || row["service"].is_null()) row["service"] = service;
}

// Numbers the MediaSearch instances of this process; atomic because they may be built on different
// threads.
std::atomic<unsigned long long> instance_counter{0};

}  // namespace

// Builds the cache key from what changes the rows. The query is trimmed and casefolded so that
// spellings differing in case share an entry: " Jazz " on youtube, type video, limit 10, offset 0
// gives "jazz|youtube|youtube|video|10|0".
std::string search_key_text(const std::string& query, const std::string& marker, const std::string& service,
                            const std::string& type, int limit, int offset) {
    return util::casefold(util::trim(query)) + "|" + marker + "|" + service + "|" + type + "|" + std::to_string(limit) +
           "|" + std::to_string(offset);
}

// Judges by the extension of the path alone, without opening the link; a query string plays no
// part.
bool is_direct_media_url(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    const std::string path = util::casefold(parsed->path);
    const auto dot = path.rfind('.');
    // A slash after the last dot means the dot is in a folder name: "/v1.mp3/info" is not a direct
    // file, "/v1/song.MP3" is.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    static const std::set<std::string> extensions = {"mp3", "m4a", "aac", "ogg", "opus", "wav", "flac", "mp4", "m4v", "webm"};
    return extensions.contains(path.substr(dot + 1));
}

MediaSearch::MediaSearch(MediaSearchParts parts)
    : config_(std::move(parts.config)),
      data_dir_(parts.data_dir),
      profile_id_(parts.profile_id),
      cookies_(parts.extraction.cookies ? parts.extraction.cookies
               : parts.database          ? std::make_shared<GlobalCookiesStore>(parts.database, parts.data_dir, parts.wall_clock)
                                         : nullptr),
      extraction_([&] {
          // Hands the extraction the same cookies store this object keeps, including one created
          // just above, so both work on one store.
          parts.extraction.cookies = cookies_;
          return std::move(parts.extraction);
      }()),
      spotify_(parts.spotify ? std::move(parts.spotify) : std::make_shared<UnavailableSpotify>()),
      memory_cache_(parts.memory_cache ? *parts.memory_cache : SearchMemoryCache::shared()),
      search_cache_(parts.data_dir, 86400, 300, parts.profile_id, parts.wall_clock),
      stream_cache_(parts.data_dir, 500, parts.profile_id, parts.wall_clock),
      podcast_namespace_("velmora-bot:" + parts.data_dir.string() + ":" + std::to_string(++instance_counter)),
      sniff_(parts.sniff ? std::move(parts.sniff) : [](const std::string& url, const SniffLimits& limits) {
          return sniff_link(url, limits);
      }) {}

bool MediaSearch::is_supported_url(const std::string& value) {
    auto parsed = parse_url(util::trim(value));
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

bool MediaSearch::spotify_available(bool) { return spotify_->available(); }

// The process-wide switch wins over the profile's setting. Without a configuration, a services
// section or the key itself, the answer is no.
bool MediaSearch::private_links_allowed() const {
    if (private_links_allowed_everywhere()) return true;
    if (!config_ || !config_->has_section("services")) return false;
    return config_->section("services").boolean("allow_private_media_links", false);
}

// Throws InvalidInputError when a user's link leads to a refused address. The permission tests
// come first, so a permitted link costs no name lookup. A url that does not parse passes here,
// which is why resolve_url rejects those before calling.
void MediaSearch::check_link_address(const std::string& url, LinkOrigin origin) const {
    if (origin == LinkOrigin::operator_command || private_links_allowed()) return;
    auto parsed = parse_url(url);
    if (parsed && host_resolves_to_private(parsed->host)) {
        vlog::warning("Link recusado: o endereço %s é local ou de rede privada.", parsed->host);
        throw InvalidInputError(PRIVATE_LINK_REFUSED);
    }
}

// Adds the option that has addresses checked during extraction. The exemptions are the same as in
// check_link_address and must stay so; otherwise a link accepted by one step would be refused by
// the other. An empty address list still switches the check on, since the key is present.
Json MediaSearch::link_options(Json options, LinkOrigin origin) const {
    if (origin == LinkOrigin::operator_command || private_links_allowed()) return options;
    Json public_addresses = Json::array();
    for (const auto& address : addresses_treated_as_public()) public_addresses.push_back(address);
    options[PUBLIC_ONLY_OPTION] = Json{{"public", public_addresses}};
    return options;
}

Json MediaSearch::extract(const std::string& url, Json options, std::chrono::milliseconds timeout) {
    return extraction_.extract(url, std::move(options), timeout);
}

void MediaSearch::clear_po_token_cache() { extraction_.clear_po_token_cache(); }

// Asks the service itself, with no cache. A service name other than spotify or youtube_music is
// searched as YouTube.
Items MediaSearch::search_service(const std::string& query, const std::string& service, const std::string& type,
                                  int limit) {
    auto extract_fn = [this](const std::string& url, Json options, std::chrono::milliseconds timeout) {
        return extract(url, std::move(options), timeout);
    };
    if (service == "spotify") {
        if (!spotify_->available()) throw ServiceUnavailableError(SPOTIFY_UNAVAILABLE);
        return items_of(spotify_->search_page(query, type, limit, 0));
    }
    if (service == "youtube_music") {
        // The music search also receives the plain YouTube search as a callback. That lambda
        // refers to the local extract_fn, so it must not be kept beyond this call.
        return search_youtube_music(query, limit, extract_fn, [&](const std::string& q, const std::string& t, int l) {
            return search_youtube(q, t, l, extract_fn);
        });
    }
    return search_youtube(query, type, limit, extract_fn);
}

// A failed search throws before the caches are written, so the next call tries again.
Items MediaSearch::search(const std::string& query, const std::string& service, const std::string& type, int limit) {
    // Spotify's own marker goes into the key, so rows stored under one marker are not returned
    // once the marker changes.
    const std::string marker = service == "spotify" ? spotify_->cache_marker() : service;
    const std::string key = search_key_text(query, marker, service, type, limit, 0);
    if (auto rows = memory_cache_.get(key)) return *rows;
    if (auto rows = search_cache_.get(key)) {
        // Copied to memory so that the next identical search stops at the first lookup.
        memory_cache_.put(key, *rows, SEARCH_TTL);
        return *rows;
    }
    Items rows = search_service(query, service, type, limit);
    // Done before storing, so cached rows already carry their service.
    default_service(rows, service);
    memory_cache_.put(key, rows, SEARCH_TTL);
    search_cache_.put(key, rows);
    return rows;
}

// A negative offset counts as 0, and a limit of 0 or less as 10. Spotify can fetch a page from an
// offset, so its pages get their own key, in the memory cache alone; other services go through
// search.
Items MediaSearch::search_more(const std::string& query, const std::string& service, const std::string& type,
                               int offset, int limit) {
    offset = std::max(0, offset);
    limit = limit <= 0 ? 10 : limit;
    if (service == "spotify") {
        if (!spotify_->available()) throw ServiceUnavailableError(SPOTIFY_UNAVAILABLE);
        const std::string key = search_key_text(query, spotify_->cache_marker(), service, type, limit, offset);
        if (auto rows = memory_cache_.get(key)) return *rows;
        Items rows = items_of(spotify_->search_page(query, type, limit, offset));
        default_service(rows, "spotify");
        memory_cache_.put(key, rows, SEARCH_TTL);
        return rows;
    }
    // These searches have no offset: the list is fetched from its start and the page cut out of
    // it. Offset 10 with limit 10 asks for 20 rows; if 15 come back, end is 15 and rows 10 to 14
    // are returned.
    Items all = search(query, service, type, offset + limit);
    // Needed before the slice: begin() + offset past the end would be undefined.
    if (static_cast<std::size_t>(offset) >= all.size()) return {};
    const auto end = std::min(all.size(), static_cast<std::size_t>(offset + limit));
    return Items(all.begin() + offset, all.begin() + static_cast<std::ptrdiff_t>(end));
}

// Returns one row for a link, except for Spotify, whose rows come as resolve_link gives them.
// Throws InvalidInputError for text that is not an http or https link.
Items MediaSearch::resolve_url(const std::string& raw, LinkOrigin origin) {
    const std::string link = util::trim(raw);
    auto parsed = parse_url(link);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) throw InvalidInputError("Link inválido.");
    const std::string host = util::casefold(parsed->host);
    if (is_spotify_host(host)) {
        if (!spotify_->available()) throw ServiceUnavailableError(SPOTIFY_UNAVAILABLE);
        Items rows = items_of(spotify_->resolve_link(link));
        default_service(rows, "spotify");
        return rows;
    }
    if (!is_youtube_url(link)) {
        // The address check has to stay ahead of resolve_radio, so that a refused link is turned
        // away before the radio test.
        check_link_address(link, origin);
        if (auto radio = resolve_radio(link, origin)) return {*radio};
    }
    if (is_direct_media_url(link)) {
        std::string path = parsed->path;
        // The title is the decoded file name: "/a/My%20Song.mp3" gives "My Song.mp3".
        std::string last = percent_decode(path.substr(path.rfind('/') + 1));
        if (last.empty()) last = "Mídia direta";
        const std::string ext = util::casefold(path.substr(path.rfind('.') + 1));
        const bool video = ext == "mp4" || ext == "m4v" || ext == "webm";
        return {Json{{"title", last}, {"display_title", last}, {"url", link}, {"kind", video ? "video" : "audio"},
                     {"service", "direct"}, {"direct", true}}};
    }
    if (!is_youtube_url(link)) return resolve_site_link(link, origin);
    const std::string service = host == "music.youtube.com" ? "youtube_music" : "youtube";
    const std::string path = parsed->path;
    std::string kind = "video";
    // A list= in the query wins over the path, so a watch link that also names a list is taken as
    // a playlist.
    if (util::casefold(parsed->query).find("list=") != std::string::npos || path.rfind("/playlist", 0) == 0)
        kind = "playlist";
    else
        for (const char* prefix : {"/channel/", "/c/", "/user/", "/@"})
            if (path.rfind(prefix, 0) == 0) kind = "channel";

    if (kind != "video") {
        // The title is what is needed here, so the listing stops after one entry; list_collection
        // fetches the rows later.
        const Json info = extract(link, link_options({{"extract_flat", true}, {"skip_download", true},
                                                      {"noplaylist", false}, {"playlistend", 1}},
                                                     origin));
        std::string title = member_text(info, "title");
        if (title.empty()) title = member_text(info, "playlist_title");
        if (title.empty()) title = kind == "playlist" ? "Playlist" : "Canal";
        return {Json{{"title", title}, {"display_title", title}, {"url", link}, {"kind", kind}, {"service", service}}};
    }
    // With noplaylist set, the answer describes the video itself.
    const Json info =
        extract(link, link_options({{"extract_flat", true}, {"skip_download", true}, {"noplaylist", true}}, origin));
    std::string title = member_text(info, "title");
    if (title.empty()) title = "Sem título";
    std::string url = member_text(info, "webpage_url");
    if (url.empty()) url = link;
    // A missing or non-numeric duration becomes 0, so the field is a number in the row.
    const Json duration = info.contains("duration") && info["duration"].is_number() ? info["duration"] : Json(0);
    return {Json{{"title", title}, {"display_title", title}, {"url", url}, {"kind", "video"}, {"service", service},
                 {"duration", duration}}};
}

// Covers links that are neither Spotify, YouTube, radio nor a direct file. The extractor's answer
// decides whether the row is a playlist, a video or audio.
Items MediaSearch::resolve_site_link(const std::string& link, LinkOrigin origin) {
    Json info;
    try {
        info = extract(link, link_options({{"extract_flat", "in_playlist"}, {"skip_download", true},
                                           {"noplaylist", false}, {"playlistend", 1}},
                                          origin));
    } catch (const ExtractorError& error) {
        // A page the extractor has no use for is a link we cannot play, not a failure of ours.
        if (error.kind() == ExtractorErrorKind::unsupported) throw InvalidInputError("Este tipo de link não é compatível.");
        throw;
    }
    // The site's name: "soundcloud", "bandcamp" (of "Bandcamp:album"), "generic".
    std::string service = util::casefold(member_text(info, "extractor"));
    if (service.empty()) service = util::casefold(member_text(info, "extractor_key"));
    // Without a colon find gives npos and the whole name stays.
    service = service.substr(0, service.find(':'));
    if (service.empty()) service = "link";
    std::string url = member_text(info, "webpage_url");
    // An address that is empty or does not start with http is replaced by the link the user gave.
    if (url.rfind("http", 0) != 0) url = link;
    // Either sign is enough: a type of playlist, or an entries member without that type.
    const bool collection = member_text(info, "_type") == "playlist" || info.contains("entries");
    std::string title = member_text(info, "title");
    if (title.empty()) title = member_text(info, "playlist_title");
    if (collection) {
        if (title.empty()) title = "Playlist";
        return {Json{{"title", title}, {"display_title", title}, {"url", url}, {"kind", "playlist"}, {"service", service}}};
    }
    if (title.empty()) title = "Sem título";
    const Json duration = info.contains("duration") && info["duration"].is_number() ? info["duration"] : Json(0);
    Json item = {{"title", title}, {"display_title", title}, {"url", url}, {"kind", has_video(info) ? "video" : "audio"},
                 {"service", service}, {"duration", duration}};
    // The live key is added when the extractor says true outright; a missing or null is_live
    // leaves it out.
    if (const auto live = info.find("is_live"); live != info.end() && live->is_boolean() && live->get<bool>())
        item["live"] = true;
    return {item};
}

// Lists the rows behind a playlist or channel row such as resolve_url returns. Spotify collections
// are cached, while others are extracted anew on each call. The method is not told who gave the
// link, so it passes the user origin, and the address rule applies unless private links are
// allowed.
Items MediaSearch::list_collection(const Json& entry) {
    const std::string url = member_text(entry, "url");
    if (url.find(SPOTIFY_HOST) != std::string::npos) {
        // The closing 0 and 100 repeat the offset and limit given to list_container below; change
        // them together, or old rows would answer for a different range.
        const std::string key = "collection|" + spotify_->cache_marker() + "|" + url + "|0|100";
        if (auto rows = search_cache_.get(key)) return *rows;
        // Asked after the cache, so a stored collection can still be listed while Spotify is
        // unavailable.
        if (!spotify_->available()) throw ServiceUnavailableError(SPOTIFY_UNAVAILABLE);
        Items rows = items_of(spotify_->list_container(url, 0, 100));
        default_service(rows, "spotify");
        search_cache_.put(key, rows);
        return rows;
    }
    // A channel can hold tens of thousands of videos: the listing is capped and has a deadline.
    const Json info = extract(url,
                              link_options({{"extract_flat", "in_playlist"}, {"skip_download", true},
                                            {"noplaylist", false}, {"ignoreerrors", true},
                                            {"playlistend", MAX_COLLECTION_ROWS}},
                                           LinkOrigin::user),
                              COLLECTION_TIMEOUT);
    // An entry without a service is labelled youtube, but whether bare ids are accepted depends on
    // the url.
    std::string service = member_text(entry, "service");
    if (service.empty()) service = "youtube";
    const bool youtube = is_youtube_url(url);
    Items rows;
    if (!info.contains("entries") || !info["entries"].is_array()) return rows;
    for (const auto& element : info["entries"]) {
        // The cap is applied again here, to the rows kept, so the result holds even if the
        // extractor sends more.
        if (rows.size() >= MAX_COLLECTION_ROWS) break;
        // Skipped one by one, so an unusable element does not cost the rest of the list.
        if (!element.is_object() || element.empty()) continue;
        std::string row_url = member_text(element, "webpage_url");
        if (row_url.empty()) row_url = member_text(element, "url");
        if (row_url.rfind("http", 0) != 0) {
            // Only YouTube's flat entries are bare ids; another site's must name their page.
            const std::string id = member_text(element, "id");
            // A bare id becomes a watch address for YouTube; elsewhere there is no rule for
            // building one, so the element is dropped.
            if (id.empty() || !youtube) continue;
            row_url = watch_url(id);
        }
        std::string title = member_text(element, "title");
        if (title.empty()) title = "Sem título";
        rows.push_back({{"title", title}, {"display_title", title}, {"url", row_url}, {"kind", "video"}, {"service", service}});
    }
    return rows;
}

}  // namespace velmora::media
