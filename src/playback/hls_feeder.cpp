#include "playback/hls_feeder.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "logging/logger.h"
#include "media/connect_guard.h"
#include "media/errors.h"
#include "media/hls_playlist.h"
#include "media/link_guard.h"
#include "media/link_sniffer.h"
#include "playback/curl_handle.h"
#include "playback/ffmpeg_command.h"
#include "util/text.h"

namespace velmora::playback {

namespace {

constexpr long HLS_MAX_REDIRECTS = 5;
constexpr std::chrono::milliseconds HLS_PLAYLIST_TIMEOUT{10000};

enum class SegmentEnd { done, failed, private_address, broken_pipe, superseded };

struct SegmentTransfer {
    util::Process* child = nullptr;
    const FeedHooks* hooks = nullptr;
    std::uint64_t start = 0;  // the byte the request asked to begin at
    long status = 0;
    bool decided = false;
    bool unusable = false;  // an error status, or a whole body where the rest was asked for
    bool too_big = false;
    bool broken_pipe = false;
    bool superseded = false;
    std::uint64_t bytes = 0;  // of this request's body, written to the child
};

bool hls_run_active(util::Process& child, const FeedHooks& hooks) {
    if (hooks.active && !hooks.active()) return false;
    if (hooks.stop.stop_requested()) return false;
    return !child.try_wait().has_value();
}

size_t hls_segment_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<SegmentTransfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        transfer.status =
            space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
    return size * count;
}

size_t hls_segment_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<SegmentTransfer*>(user);
    const size_t length = size * count;
    if (!transfer.decided) {
        transfer.decided = true;
        const bool expected = transfer.start > 0 ? transfer.status == 206 : transfer.status >= 200 && transfer.status < 300;
        if (!expected) {
            transfer.unusable = true;
            return 0;
        }
    }
    if (!hls_run_active(*transfer.child, *transfer.hooks)) {
        transfer.superseded = true;
        return 0;
    }
    if (transfer.start + transfer.bytes + length > HLS_SEGMENT_MAX_BYTES) {
        transfer.too_big = true;
        return 0;
    }
    if (transfer.child->write(std::string_view(data, length)) != util::IoStatus::ok) {
        transfer.broken_pipe = true;
        return 0;
    }
    transfer.bytes += length;
    return length;
}

int hls_segment_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<SegmentTransfer*>(user);
    if (transfer.hooks->active && !transfer.hooks->active()) {
        transfer.superseded = true;
        return 1;
    }
    return transfer.hooks->stop.stop_requested() ? 1 : 0;
}

// One segment (or an initialisation section) into the child, resumed by byte range after a partial body,
// so no byte reaches FFmpeg twice.
SegmentEnd fetch_segment(util::Process& child, const std::string& url, const media::StreamRecord& stream,
                         const FeedHooks& hooks, std::uint64_t& written) {
    std::uint64_t offset = 0;
    for (int attempt = 1; attempt <= HLS_SEGMENT_ATTEMPTS; ++attempt) {
        SegmentTransfer transfer;
        transfer.child = &child;
        transfer.hooks = &hooks;
        transfer.start = offset;
        media::ConnectGuard guard;  // outlives the handle
        CurlHandle handle;
        CURL* curl = handle.curl;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (stream.public_only) guard.apply(curl, url);
        std::vector<std::string> extra{"Accept-Encoding: identity"};
        if (offset > 0) extra.push_back("Range: bytes=" + std::to_string(offset) + "-");
        handle.set_headers(media_request_headers(stream, extra));
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, HLS_MAX_REDIRECTS);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(HTTP_PIPE_TIMEOUT.count()));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(HTTP_PIPE_TIMEOUT.count()));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, hls_segment_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, hls_segment_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, hls_segment_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        const CURLcode code = curl_easy_perform(curl);
        offset += transfer.bytes;
        written += transfer.bytes;
        if (transfer.superseded) return SegmentEnd::superseded;
        if (guard.refused()) return SegmentEnd::private_address;
        if (transfer.broken_pipe) return SegmentEnd::broken_pipe;
        if (code == CURLE_OK && transfer.decided && !transfer.unusable) return SegmentEnd::done;
        if (code == CURLE_OK && !transfer.decided && transfer.status >= 200 && transfer.status < 300)
            return SegmentEnd::done;  // an empty segment
        if (transfer.too_big) {
            vlog::warning("Segmento HLS maior que o limite; cortado em %s byte(s): %s", offset, safe_stream_label(url));
            return SegmentEnd::done;
        }
        vlog::info("Segmento HLS não veio inteiro (%s, HTTP %s) após %s byte(s); tentativa %s de %s: %s",
                   curl_easy_strerror(code), transfer.status, offset, attempt, HLS_SEGMENT_ATTEMPTS,
                   safe_stream_label(url));
        if (transfer.unusable && offset > 0) break;  // the rest cannot be asked for alone
    }
    return SegmentEnd::failed;
}

struct PlaylistAnswer {
    std::string body;
    std::string final_url;
};

PlaylistAnswer fetch_playlist(const std::string& url, const media::StreamRecord& stream, const FeedHooks& hooks) {
    media::SniffLimits limits;
    limits.body_bytes = media::HLS_PLAYLIST_MAX_BYTES;
    limits.timeout = HLS_PLAYLIST_TIMEOUT;
    limits.public_only = stream.public_only;
    limits.headers = media_request_headers(stream, {});
    media::LinkAnswer answer = media::sniff_link(url, limits, hooks.stop);
    return {std::move(answer.body), std::move(answer.final_url)};
}

}  // namespace

FeedResult feed_hls_stream(util::Process& child, media::StreamRecord stream, const FeedHooks& hooks) {
    vlog::info("Transferindo playlist HLS para o FFmpeg por pipe: %s", safe_stream_label(stream.stream_url));
    FeedResult result;
    std::string playlist_url = stream.stream_url;
    bool master_read = false;
    bool following = false;             // a media playlist without an end mark was read: it is live
    std::optional<std::uint64_t> next;  // the sequence number of the next segment to write
    std::string init_written;           // the initialisation section the segments written so far follow
    int failures = 0;                   // playlist reads in a row that failed
    int skipped = 0;                    // segments in a row that could not be fetched
    auto pause_after_failure = [&] {
        const double seconds = std::min(HTTP_PIPE_LIVE_LONGEST_PAUSE_SECONDS, hooks.backoff_seconds * failures);
        return hooks.clock->sleep_for(util::Clock::seconds(seconds), hooks.stop);
    };
    try {
        while (true) {
            if (!hls_run_active(child, hooks)) {
                result.end = FeedResult::End::superseded;
                break;
            }
            PlaylistAnswer answer;
            std::string failure;
            try {
                answer = fetch_playlist(playlist_url, stream, hooks);
                if (!media::is_hls_playlist(answer.body)) failure = "a resposta não é uma playlist HLS";
            } catch (const media::InvalidInputError&) {
                vlog::warning("Playlist HLS recusada: %s", media::PRIVATE_LINK_REFUSED);
                result.end = FeedResult::End::private_address;
                break;
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) {
                ++failures;
                ++result.reconnects;
                // A playlist never read fails for good; a live one is read again, with growing pauses.
                if (!following) {
                    vlog::error("Falha ao ler a playlist HLS (%s): %s", failure, safe_stream_label(playlist_url));
                    result.end = FeedResult::End::failed;
                    break;
                }
                vlog::info("Falha ao ler de novo a playlist HLS (%s); tentando de novo.", failure);
                // A signed playlist address expires after hours: after a few refusals in a row a fresh one is
                // asked for (a station's own address is simply checked again).
                if (failures % HLS_RENEW_AFTER_FAILURES == 0 && hooks.renew) {
                    if (auto renewed = hooks.renew(result.bytes, "playlist HLS recusada: " + failure);
                        renewed && !renewed->stream_url.empty()) {
                        stream.stream_url = renewed->stream_url;
                        stream.http_headers = renewed->http_headers;
                        playlist_url = stream.stream_url;
                        master_read = false;
                        vlog::info("Endereço da playlist HLS renovado: %s", safe_stream_label(playlist_url));
                        continue;
                    }
                }
                if (!pause_after_failure()) {
                    result.end = FeedResult::End::superseded;
                    break;
                }
                continue;
            }
            if (media::is_hls_master_playlist(answer.body)) {
                const auto chosen = master_read ? std::nullopt
                                                : media::choose_hls_audio(media::parse_hls_master(answer.body, answer.final_url));
                if (!chosen) {
                    vlog::error("Playlist HLS principal sem variante reproduzível: %s", safe_stream_label(playlist_url));
                    result.end = FeedResult::End::failed;
                    break;
                }
                master_read = true;
                playlist_url = *chosen;
                continue;
            }
            const media::HlsMediaPlaylist playlist = media::parse_hls_media(answer.body, answer.final_url);
            if (playlist.encrypted) {
                vlog::error("Playlist HLS cifrada não é compatível: %s", safe_stream_label(playlist_url));
                result.end = FeedResult::End::failed;
                break;
            }
            failures = 0;
            following = !playlist.ended;
            if (!playlist.segments.empty()) {
                const std::uint64_t first = playlist.segments.front().sequence;
                const std::uint64_t last = playlist.segments.back().sequence;
                if (!next) {
                    next = media::hls_start_sequence(playlist);
                } else if (*next < first) {
                    vlog::info("Playlist HLS avançou além do que foi tocado; pulando %s segmento(s).", first - *next);
                    next = first;
                } else if (*next > last + 1) {
                    vlog::info("Numeração da playlist HLS recomeçou; seguindo do ponto ao vivo.");
                    next = media::hls_start_sequence(playlist);
                }
            }
            bool wrote = false;
            std::optional<FeedResult::End> ended;
            for (const auto& segment : playlist.segments) {
                if (next && segment.sequence < *next) continue;
                if (!hls_run_active(child, hooks)) {
                    ended = FeedResult::End::superseded;
                    break;
                }
                SegmentEnd outcome = SegmentEnd::done;
                if (!segment.init_url.empty() && segment.init_url != init_written) {
                    outcome = fetch_segment(child, segment.init_url, stream, hooks, result.bytes);
                    if (outcome == SegmentEnd::done) init_written = segment.init_url;
                }
                if (outcome == SegmentEnd::done) outcome = fetch_segment(child, segment.url, stream, hooks, result.bytes);
                next = segment.sequence + 1;
                if (outcome == SegmentEnd::done) {
                    wrote = true;
                    skipped = 0;
                    continue;
                }
                if (outcome == SegmentEnd::failed) {
                    vlog::warning("Segmento HLS %s pulado: %s", segment.sequence, safe_stream_label(segment.url));
                    if (++skipped >= HLS_MAX_SKIPPED_SEGMENTS && !following) {
                        ended = FeedResult::End::gave_up;
                        break;
                    }
                    continue;
                }
                ended = outcome == SegmentEnd::private_address ? FeedResult::End::private_address
                        : outcome == SegmentEnd::broken_pipe   ? FeedResult::End::broken_pipe
                                                               : FeedResult::End::superseded;
                break;
            }
            if (ended) {
                if (*ended == FeedResult::End::private_address)
                    vlog::warning("Segmento HLS recusado: %s", media::PRIVATE_LINK_REFUSED);
                result.end = *ended;
                break;
            }
            if (playlist.ended) {
                result.end = FeedResult::End::complete;
                break;
            }
            // A live playlist is read again after a target duration, or half of it when nothing new came.
            double wait = playlist.target_duration > 0 ? playlist.target_duration : 2.0;
            if (!wrote) wait /= 2;
            if (!hooks.clock->sleep_for(util::Clock::seconds(wait), hooks.stop)) {
                result.end = FeedResult::End::superseded;
                break;
            }
        }
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Falha ao transferir HLS para o FFmpeg por pipe");
        result.end = FeedResult::End::failed;
    }
    if (hooks.before_close) hooks.before_close(result);
    child.close_input();
    return result;
}

}  // namespace velmora::playback
