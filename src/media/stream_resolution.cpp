// Turning a media item into what the player opens, and resolving again when the CDN refuses it.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "media/json_fields.h"
#include "logging/logger.h"
#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/format_selection.h"
#include "media/media_search.h"
#include "media/stream_record_json.h"
#include "media/url.h"
#include "media/youtube_search.h"
#include "util/text.h"

namespace velmora::media {

namespace {

// Seconds from a number, or from a clock text "1:02:05" / "3:45" as search rows carry it.
double seconds_of(const Json& value) {
    if (value.is_number()) return std::isfinite(value.get<double>()) ? value.get<double>() : 0;
    if (!value.is_string()) return 0;
    double total = 0;
    std::string part;
    // The added colon flushes the last part through the same branch as the others. "1:02:05" runs
    // 1, then 1*60+2 = 62, then 62*60+5 = 3725.
    for (char c : value.get<std::string>() + ":") {
        if (c != ':') {
            // One foreign character, a sign or space included, makes the whole text count as
            // unknown, which is 0.
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return 0;
            part += c;
            continue;
        }
        // Covers the empty text and doubled colons such as "3::45".
        if (part.empty()) return 0;
        total = total * 60 + std::strtod(part.c_str(), nullptr);
        part.clear();
    }
    return total;
}

// The extractor's duration wins when positive, otherwise the entry's own is used. entry must be an
// object, because value() throws on other types; info may be null, as the direct and feed paths
// pass it.
double duration_of(const Json& info, const Json& entry) {
    double seconds = info.is_object() ? seconds_of(info.value("duration", Json())) : 0;
    if (seconds <= 0) seconds = seconds_of(entry.value("duration", Json()));
    return seconds > 0 ? seconds : 0;
}

// Header names are compared without regard to case, so an extractor's "referer" stops a second
// "Referer" from being added.
bool has_header(const Json& headers, const char* name) {
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (util::to_lower_ascii(it.key()) == util::to_lower_ascii(name)) return true;
    return false;
}

StreamRecord record_from(const Json& json) { return stream_record_from_json(json); }

// The client of a stream: the record's own, else the `c` parameter of its URL.
std::string client_of(const StreamRecord& record) {
    std::string client = util::casefold(util::trim(record.youtube_client));
    if (!client.empty()) return client;
    auto c = first_query_value(record.stream_url, "c");
    if (!c) return {};
    client = util::casefold(util::trim(*c));
    // Both URL values are recorded as "web", the name under which the client is later skipped. A
    // client named in the record itself is returned above without this mapping.
    if (client == "tvhtml5" || client == "web") return "web";
    return client;
}

bool ipv6_bound_cdn_url(const std::string& stream_url) {
    auto parsed = parse_url(stream_url);
    if (!parsed || util::casefold(parsed->host).find("googlevideo.com") == std::string::npos) return false;
    // The "ip" parameter holds the address the URL was issued for. query_values has already
    // decoded it, so a colon, which IPv4 text does not have, shows IPv6 even when it was sent as
    // %3A.
    auto ip = query_values(parsed->query, "ip");
    return !ip.empty() && ip.front().find(':') != std::string::npos;
}

}  // namespace

// Only fills gaps: a header the extractor supplied is kept, since it may belong to the client that
// produced the URL. A null value, such as operator[] creates for a missing key, becomes an object
// first.
void MediaSearch::complete_youtube_headers(Json& headers) const {
    if (!headers.is_object()) headers = Json::object();
    if (!has_header(headers, "Referer")) headers["Referer"] = std::string(YOUTUBE_ORIGIN) + "/";
    if (!has_header(headers, "Origin")) headers["Origin"] = YOUTUBE_ORIGIN;
    if (!has_header(headers, "Accept")) headers["Accept"] = "*/*";
    if (!has_header(headers, "Cookie") && cookies_) {
        const std::string cookie = cookies_->cookie_header();
        if (!cookie.empty()) {
            headers["Cookie"] = cookie;
            vlog::debug("FFmpeg receberá cookies globais para reprodução direta do YouTube: %s cookie(s).",
                        std::count(cookie.begin(), cookie.end(), '='));
        }
    }
}

// Notes which client last served a source, so that failed_clients_for_refresh can blame it if the
// stream is refused. A record without a client leaves the earlier note in place.
void MediaSearch::remember_stream_client(const std::string& source_url, const StreamRecord& record) {
    const std::string client = client_of(record);
    if (client.empty()) return;
    std::lock_guard lock(mutex_);
    last_client_[source_url] = client;
}

// Builds the set of clients to avoid on the next attempt: those that failed before for this source
// plus the one that served it last. The set grows with each refresh and is stored back for the
// next one.
std::set<std::string> MediaSearch::failed_clients_for_refresh(const std::string& source_url) {
    std::lock_guard lock(mutex_);
    std::set<std::string> failed = failed_clients_[source_url];
    auto last = last_client_.find(source_url);
    if (last != last_client_.end() && !last->second.empty()) failed.insert(last->second);
    const auto& configured = extraction_.youtube_clients();
    const bool all = std::all_of(configured.begin(), configured.end(), [&](const auto& c) { return failed.contains(c); });
    // Skipping every client would leave none to try, so the round starts over with only the latest
    // one excluded. With clients a and b, the first refresh skips {a}; after b fails too, {a, b}
    // is full and shrinks to {b}, which gives a another chance.
    if (all) {
        failed.clear();
        if (last != last_client_.end() && !last->second.empty()) failed.insert(last->second);
    }
    if (!failed.empty()) failed_clients_[source_url] = failed;
    return failed;
}

void MediaSearch::invalidate_stream(const Json& entry) {
    const std::string url = member_text(entry, "url");
    if (!url.empty()) stream_cache_.invalidate(url);
}

// Works in up to two extractions. The probe lists the formats and one is selected; if that format
// already has a URL, the probe's data is enough, otherwise a second extraction asks for the format
// by its selector. The skip list goes into both, so the second cannot fall back to a client the
// first avoided.
Json MediaSearch::extract_stream_result(const Json& entry, const std::set<std::string>& skip, LinkOrigin origin) {
    const std::string url = member_text(entry, "url");
    Json skip_list = Json::array();
    for (const auto& client : skip) skip_list.push_back(client);
    const Json probe = extract(url, link_options(probe_options({{"_skip_youtube_clients", skip_list}}), origin));
    auto selected = selected_stream_format(probe, "audio");
    std::string selector = selected ? format_id(*selected) : std::string();
    const std::string selected_url = selected ? member_text(*selected, "url") : std::string();
    // Needed only when no format was selected, or the selected one has neither an id nor a URL.
    if (selector.empty() && selected_url.empty()) selector = best_selector(probe, "audio");
    if (selector.empty() && selected_url.empty()) {
        vlog::warning("Sondagem de mídia não retornou formato de áudio reproduzível para %s. %s", url, probe_summary(probe));
        throw MediaError("Não foi encontrado um formato de áudio disponível para este conteúdo.");
    }
    vlog::info("Formato selecionado para reprodução de áudio: %s", selected ? format_summary(&*selected) : selector);
    // The format's own headers come before the probe's, as they belong to the exact URL that will
    // be opened.
    Json headers = selected && selected->contains("http_headers") && (*selected)["http_headers"].is_object()
                       ? (*selected)["http_headers"]
                   : probe.contains("http_headers") && probe["http_headers"].is_object() ? probe["http_headers"]
                                                                                        : Json::object();
    Json result;
    if (!selected_url.empty()) {
        // The format's fields overwrite the probe's of the same name. URL, headers and client are
        // then set explicitly, so the values settled above hold whatever the format carried.
        result = probe;
        for (auto it = selected->begin(); it != selected->end(); ++it) result[it.key()] = it.value();
        result["url"] = selected_url;
        result["http_headers"] = headers;
        result["_velmora_youtube_client"] = probe.value("_velmora_youtube_client", Json(""));
    } else {
        Json options = {{"format", selector}, {"noplaylist", true}, {"skip_download", true}, {"_skip_youtube_clients", skip_list}};
        // The selector was picked from formats this client returned, so the second extraction is
        // asked to prefer the same client.
        if (auto client = member_text(probe, "_velmora_youtube_client"); !client.empty())
            options["_preferred_youtube_client"] = client;
        result = extract(url, link_options(options, origin));
        if (!result.contains("http_headers") || !result["http_headers"].is_object()) result["http_headers"] = headers;
    }
    const std::string stream_url = member_text(result, "url");
    if (stream_url.empty()) throw MediaError("Não foi possível obter a URL direta de reprodução.");
    const bool youtube = is_youtube_url(url);
    // An empty header map from the second extraction falls back to the headers found by the probe.
    // YouTube headers are completed after this choice, so they are added to whichever map won.
    Json final_headers = result["http_headers"].is_object() && !result["http_headers"].empty() ? result["http_headers"] : headers;
    if (youtube) complete_youtube_headers(final_headers);
    std::string title = member_text(result, "title");
    if (title.empty()) title = member_text(entry, "title");
    Json record = {{"stream_url", stream_url}, {"title", title}, {"duration", duration_of(result, entry)},
                   {"http_headers", final_headers}, {"transport", youtube ? "direct_youtube" : "direct_stream"}};
    StreamRecord typed = record_from(record);
    // A live stream of a site comes as an HLS playlist: our feeder follows it, and the live rules apply.
    typed.hls = member_text(result, "protocol").starts_with("m3u8");
    // Read from the probe, because the result of the second extraction may describe just one
    // format. A value that is not boolean leaves live false.
    if (const Json* live = member(probe, "is_live"); live && live->is_boolean()) typed.live = live->get<bool>();
    typed.youtube_client = member_text(result, "_velmora_youtube_client");
    // youtube_client is empty here, so client_of falls through to the "c" parameter of the stream
    // URL.
    if (typed.youtube_client.empty()) typed.youtube_client = client_of(typed);
    return stream_record_to_json(typed);
}

// Entry point for playback. Radio entries go their own way; the rest pass through resolve_stream.
// public_only is set on the way out because cached records do not carry it and the same record can
// serve callers of different origin.
StreamRecord MediaSearch::stream(const Json& entry, const std::set<std::string>& skip, bool force_refresh,
                                 LinkOrigin origin) {
    if (member_text(entry, "kind") == "radio") return radio_stream(entry, origin);
    StreamRecord record = resolve_stream(entry, skip, force_refresh, origin);
    record.public_only = origin == LinkOrigin::user && !private_links_allowed();
    return record;
}

// Tries the cheapest source first: cache, then a direct URL, then Spotify, then the extractor.
// Each route that resolves something new stores it under the entry's own URL, so the next call
// ends at the cache.
StreamRecord MediaSearch::resolve_stream(const Json& entry, const std::set<std::string>& skip, bool force_refresh,
                                         LinkOrigin origin) {
    const std::string source = member_text(entry, "url");
    // Checked before the cache too: a record cached for the operator's own check must not serve users.
    if (!is_youtube_url(source) && source.find(SPOTIFY_HOST) == std::string::npos) check_link_address(source, origin);
    // Dropping the entry before the lookup is what turns a forced refresh into a miss.
    if (force_refresh) invalidate_stream(entry);
    if (auto cached = stream_cache_.get(source)) {
        const std::string stream_url = member_text(*cached, "stream_url");
        // A record that points at a file on disk, by its transport or by a URL without "://", is
        // not played from here. It is invalidated and control falls through to a fresh resolution
        // below.
        if (member_text(*cached, "transport") == "local_cache" ||
            (!stream_url.empty() && stream_url.find("://") == std::string::npos)) {
            vlog::info("Stream em cache de reprodução local descartado; preparando URL direta.");
            stream_cache_.invalidate(source);
#ifdef __linux__
        } else if (ipv6_bound_cdn_url(stream_url)) {
            vlog::info("Stream em cache vinculado a IPv6 descartado para evitar 403 no FFmpeg Linux.");
            stream_cache_.invalidate(source);
#endif
        } else {
            // The Cookie header is never stored; the shared cookies of now go with a YouTube stream.
            if (member_text(*cached, "transport") == "direct_youtube")
                complete_youtube_headers((*cached)["http_headers"]);
            StreamRecord record = record_from(*cached);
            // Done on a hit as well, because last_client_ lives in memory and a refused cached
            // stream must still be traced to its client.
            remember_stream_client(source, record);
            return record;
        }
    }

    // contains() has to come first: operator[] on a const JSON object requires the key to exist.
    // The flag is what download_source sets for feed media.
    const bool direct = (entry.contains("direct") && entry["direct"].is_boolean() && entry["direct"].get<bool>()) ||
                        is_direct_media_url(source);
    if (direct) {
        // The source is already the media, so the record has no headers, transport or client.
        StreamRecord record;
        record.stream_url = source;
        record.title = member_text(entry, "title");
        record.duration = duration_of(Json(), entry);
        stream_cache_.put(source, stream_record_to_json(record));
        return record;
    }
    if (source.find(SPOTIFY_HOST) != std::string::npos) {
        // With UnavailableSpotify this call throws and the error goes to the caller. A Spotify
        // source still in the cache has been answered before this point.
        const Json playback = spotify_->playback(source, podcast_namespace_);
        const Json metadata = playback.contains("item") && playback["item"].is_object() ? playback["item"] : entry;
        if (const std::string media = member_text(playback, "media_url"); !media.empty()) {
            StreamRecord record;
            record.stream_url = media;
            record.title = member_text(metadata, "title");
            record.duration = duration_of(Json(), metadata);
            stream_cache_.put(source, stream_record_to_json(record));
            return record;
        }
        // spotify_equivalent stores the record and its client under the Spotify URL itself, so
        // neither is repeated here.
        return record_from(spotify_equivalent(metadata, source, skip));
    }
    Json resolved;
    try {
        resolved = extract_stream_result(entry, skip, origin);
    } catch (const ExtractorError& error) {
        if (error.download_error() && is_youtube_bot_challenge(error.what())) {
            if (is_youtube_url(source))
                throw MediaError("O YouTube pediu confirmação de login. Importe cookies atualizados e tente novamente.");
            // Another site's challenge: neither YouTube nor its cookies have anything to do with it.
            throw MediaError("Não foi possível reproduzir este item.");
        }
        // Other extractor errors pass on unchanged, with their type intact.
        throw;
    }
    StreamRecord record = record_from(resolved);
    remember_stream_client(source, record);
    // The cache's copy loses its Cookie header in put, while the record returned now keeps it.
    stream_cache_.put(source, resolved);
    return record;
}

// Called when a stream was refused. The failed clients must be collected first, since stream()
// overwrites the last client, and the cache entry must go before stream() runs or the refused URL
// would come straight back.
StreamRecord MediaSearch::refresh_stream(const Json& entry) {
    const std::string source = member_text(entry, "url");
    const auto skip = failed_clients_for_refresh(source);
    invalidate_stream(entry);
    StreamRecord record = stream(entry, skip);
    if (!record.youtube_client.empty()) vlog::info("Stream renovado usando cliente YouTube: %s", record.youtube_client);
    return record;
}

// Finds a YouTube recording for a Spotify track: builds search queries from the metadata, gathers
// candidates and returns the first that resolves to a stream. Candidates are not scored, so the
// order of queries and services decides the preference.
Json MediaSearch::spotify_equivalent(const Json& metadata, const std::string& spotify_url,
                                     const std::set<std::string>& skip) {
    std::string artists;
    if (metadata.contains("artists") && metadata["artists"].is_array()) {
        for (const auto& artist : metadata["artists"])
            if (artist.is_string()) artists += (artists.empty() ? "" : ", ") + artist.get<std::string>();
    } else {
        artists = member_text(metadata, "artist");
    }
    const std::string title = member_text(metadata, "title");
    // Joins the parts that are not blank with single spaces, so a missing artist gives "Title
    // audio" without a leading space.
    auto joined = [](std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& part : parts)
            if (!util::trim(part).empty()) out += (out.empty() ? "" : " ") + util::trim(part);
        return out;
    };
    std::vector<std::string> queries;
    const std::string first = member_text(metadata, "search_query");
    // Goes from the narrowest query to the widest. A search_query in the metadata replaces only
    // the first, and queries equal apart from case are searched once.
    for (const auto& query : {first.empty() ? joined({artists, title, "official audio"}) : first,
                              joined({artists, title, "audio"}), joined({artists, title})}) {
        if (query.empty()) continue;
        if (std::none_of(queries.begin(), queries.end(), [&](const auto& q) { return util::equals_folded(q, query); }))
            queries.push_back(query);
    }
    Items candidates;
    // A URL found by several searches is kept at its first, best-ranked place, so no candidate is
    // resolved twice.
    std::set<std::string> seen;
    for (const auto& query : queries)
        for (const auto& [service, type] : {std::pair{"youtube_music", "song"}, std::pair{"youtube", "video"}}) {
            try {
                for (auto& row : search(query, service, type, 8))
                    if (auto url = member_text(row, "url"); !url.empty() && seen.insert(url).second)
                        candidates.push_back(row);
            } catch (const std::exception&) {
                // A failed search costs only its own rows; the other service and queries still
                // run.
                vlog::warning("Falha ao buscar equivalência local para Spotify: serviço=%s consulta=%s", service, query);
            }
        }
    // Also guarantees that the loop below runs at least once, so last holds an exception when the
    // loop ends without returning.
    if (candidates.empty()) throw MediaError("Não foi possível localizar uma versão correspondente.");
    bool bot_challenge = false;
    std::exception_ptr last;
    for (const auto& candidate : candidates) {
        try {
            StreamRecord record = stream(candidate, skip);
            // The listener sees the Spotify title, not that of the video that was found.
            if (!title.empty()) record.title = title;
            remember_stream_client(spotify_url, record);
            Json json = stream_record_to_json(record);
            // The candidate may itself have come from the cache, but its record is new for the
            // Spotify URL and must not be reported as a hit.
            json.erase("_cache_hit");
            stream_cache_.put(spotify_url, json);
            vlog::info("Equivalência Spotify selecionada: %s -> %s", title.empty() ? spotify_url : title,
                       member_text(candidate, "title").empty() ? member_text(candidate, "url")
                                                               : member_text(candidate, "title"));
            return json;
        } catch (const std::exception& error) {
            // resolve_stream has usually replaced the extractor's error by then, so its own
            // Portuguese message is matched too. Changing that wording there means changing it
            // here.
            bot_challenge = bot_challenge || is_youtube_bot_challenge(error.what()) ||
                            util::contains(util::casefold(error.what()), "confirmação de login");
            last = std::current_exception();
            vlog::info("Equivalência Spotify rejeitada; tentando próximo candidato: %s", error.what());
        }
    }
    if (bot_challenge)
        throw MediaError("Não foi possível preparar a equivalência no YouTube. Importe cookies atualizados e tente novamente.");
    // No candidate worked and no login challenge was seen, so the caller gets the last candidate's
    // own error.
    std::rethrow_exception(last);
}

// Gives the downloader an entry it can fetch. Entries outside Spotify pass through untouched, feed
// media becomes a direct entry, and a track becomes the first search hit. Unlike
// spotify_equivalent, it does not test whether that hit can be resolved.
Json MediaSearch::download_source(const Json& entry) {
    const std::string source = member_text(entry, "url");
    if (source.find(SPOTIFY_HOST) == std::string::npos) return entry;
    const Json playback = spotify_->playback(source, podcast_namespace_);
    const Json metadata = playback.contains("item") && playback["item"].is_object() ? playback["item"] : entry;
    if (const std::string media = member_text(playback, "media_url"); !media.empty()) {
        std::string title = member_text(metadata, "title");
        if (title.empty()) title = member_text(entry, "title");
        if (title.empty()) title = "Sem título";
        std::string kind = member_text(metadata, "kind");
        if (kind.empty()) kind = member_text(entry, "kind");
        if (kind.empty()) kind = "episode";
        // "direct" makes resolve_stream take the URL as it is, without the extractor.
        return {{"title", title}, {"display_title", title}, {"url", media}, {"kind", kind}, {"service", "direct"},
                {"direct", true}, {"duration", duration_of(metadata, entry)}};
    }
    std::string query = member_text(metadata, "search_query");
    if (query.empty())
        query = member_text(metadata, "artist") + " " + member_text(metadata, "title") + " official audio";
    Items rows = search(query, "youtube_music", "song", 10);
    // Plain YouTube videos are searched only when the music search gives no rows.
    if (rows.empty()) rows = search(query, "youtube", "video", 10);
    if (rows.empty()) throw MediaError("Não foi possível localizar uma versão correspondente para download.");
    return rows.front();
}

}  // namespace velmora::media
