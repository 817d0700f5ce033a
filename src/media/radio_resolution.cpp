// Internet radios among the links: told apart by what their server answers, and played from the first of
// their addresses that answers with the transmission.
#include <deque>

#include "logging/logger.h"
#include "media/errors.h"
#include "media/json_fields.h"
#include "media/media_search.h"
#include "media/radio_links.h"

namespace velmora::media {

namespace {

// Only `body_start` borrows from `answer`, so `answer` must outlive the result while the body is
// being read.
RadioHttpAnswer radio_answer_of(const LinkAnswer& answer) {
    RadioHttpAnswer http;
    http.final_url = answer.final_url;
    http.status = static_cast<int>(answer.status);
    http.headers = answer.headers;
    http.has_content_length = answer.has_length;
    http.body_start = answer.body;
    return http;
}

// Falls back from "stream_candidates" to "stream_url" and then to "url", so an entry that holds
// only its link still gives one address. Items that are empty or not strings are skipped, and the
// result is empty when no field helps.
std::vector<std::string> radio_candidates(const Json& entry) {
    std::vector<std::string> candidates;
    if (const Json* listed = member(entry, "stream_candidates"); listed && listed->is_array())
        for (const auto& candidate : *listed)
            if (candidate.is_string() && !candidate.get<std::string>().empty()) candidates.push_back(candidate);
    if (candidates.empty()) {
        std::string single = member_text(entry, "stream_url");
        if (single.empty()) single = member_text(entry, "url");
        if (!single.empty()) candidates.push_back(single);
    }
    return candidates;
}

}  // namespace

// Returns an entry only if the link answers as a radio; nullopt leaves the link to the caller's
// other ways of playing it. A refused address is the exception: it is thrown, not reported as
// nullopt.
std::optional<Json> MediaSearch::resolve_radio(const std::string& link, LinkOrigin origin) {
    SniffLimits limits;
    // The same cap the classifier and the parsers use, so no more is asked for than they would
    // read.
    limits.body_bytes = RADIO_BODY_PEEK;
    // Private addresses are ruled out only for links that come from a user, and only while the
    // setting does not allow them.
    limits.public_only = origin == LinkOrigin::user && !private_links_allowed();
    LinkAnswer answer;
    try {
        answer = sniff_(link, limits);
    } catch (const InvalidInputError&) {
        throw;  // a private address: refused, whoever would try next
    } catch (const std::exception& error) {
        // Not answered as a radio: the extractor (or the direct file) has its own say.
        vlog::debug("Link não respondeu à verificação de rádio: %s", error.what());
        return std::nullopt;
    }
    const RadioHttpAnswer http = radio_answer_of(answer);
    switch (classify_radio_answer(http)) {
        case RadioAnswer::stream:
            // The entry keeps the user's link as "url", while the address reached after redirects
            // is the one to play.
            return radio_entry(radio_station_title(answer.headers, nullptr, link), link, {answer.final_url});
        case RadioAnswer::pls:
        case RadioAnswer::m3u: {
            const RadioPlaylist playlist = classify_radio_answer(http) == RadioAnswer::pls
                                               ? parse_pls(answer.body, answer.final_url)
                                               : parse_m3u(answer.body, answer.final_url);
            // A PLS is recognised without checking its addresses, so it can arrive here with none
            // that are usable.
            if (playlist.entries.empty()) return std::nullopt;
            std::vector<std::string> candidates;
            for (const auto& entry : playlist.entries) candidates.push_back(entry.url);
            return radio_entry(radio_station_title(answer.headers, &playlist, link), link, candidates);
        }
        case RadioAnswer::hls:
            return radio_entry(radio_station_title(answer.headers, nullptr, link), link, {answer.final_url});
        case RadioAnswer::not_radio:
            return std::nullopt;
    }
    return std::nullopt;
}

// Tries the addresses in order and returns a record for the first one that answers as a stream or
// HLS. Failed requests and other kinds of answer move on to the next address.
StreamRecord MediaSearch::radio_stream(const Json& entry, LinkOrigin origin) {
    SniffLimits limits;
    limits.body_bytes = RADIO_BODY_PEEK;
    limits.public_only = origin == LinkOrigin::user && !private_links_allowed();
    // A favorite or a queued station keeps only its link: a playlist link answers with the playlist again,
    // whose stations are then tried in its order (one level deep, so playlists cannot chain).
    std::deque<std::string> candidates;
    for (auto& candidate : radio_candidates(entry)) candidates.push_back(std::move(candidate));
    // Set once for the whole call, not per address: after one playlist has been opened, any
    // further one is skipped as not transmitting.
    bool expanded = false;
    while (!candidates.empty()) {
        // Moved out before pop_front, which destroys the element.
        const std::string candidate = std::move(candidates.front());
        candidates.pop_front();
        // Runs for every address, including those a playlist supplied, and before any request is
        // made. It stands outside the try, so a refusal here ends the call instead of moving on.
        check_link_address(candidate, origin);
        try {
            const LinkAnswer answer = sniff_(candidate, limits);
            const RadioHttpAnswer http = radio_answer_of(answer);
            const RadioAnswer kind = classify_radio_answer(http);
            if ((kind == RadioAnswer::pls || kind == RadioAnswer::m3u) && !expanded) {
                expanded = true;
                const RadioPlaylist playlist = kind == RadioAnswer::pls ? parse_pls(answer.body, answer.final_url)
                                                                        : parse_m3u(answer.body, answer.final_url);
                // Walking backwards while pushing to the front keeps the playlist's order ahead of
                // what was waiting: A, B before C is built as B C, then A B C.
                for (auto it = playlist.entries.rbegin(); it != playlist.entries.rend(); ++it)
                    candidates.push_front(it->url);
                continue;
            }
            if (kind != RadioAnswer::stream && kind != RadioAnswer::hls) {
                vlog::warning("Endereço da rádio não transmite áudio: %s", answer.final_url);
                continue;
            }
            StreamRecord record;
            record.stream_url = answer.final_url;
            record.title = member_text(entry, "title");
            record.live = true;
            record.hls = kind == RadioAnswer::hls;
            record.transport = "radio";
            record.public_only = limits.public_only;
            return record;
        } catch (const InvalidInputError&) {
            // Must precede the general handler, which would turn a refusal into a mere skip to the
            // next address.
            throw;
        } catch (const std::exception& error) {
            vlog::warning("Endereço da rádio não respondeu (%s); tentando o próximo.", error.what());
        }
    }
    // Reached when every address has failed, or when the entry held none.
    throw MediaError("Não foi possível conectar a esta rádio.");
}

}  // namespace velmora::media
