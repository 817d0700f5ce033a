/*
 * Carries an HTTP body into a child process's standard input through libcurl, and probes whether
 * an address answers before playback starts. feed_http_stream runs one transfer per loop turn: the
 * header callback fills a Response, the body callback judges it on the first chunk and then writes
 * to the child, and the loop reads the flags left there to resume, renew, or end. The count of
 * bytes written is shared by the turns of a file and is the offset of the next range request. Live
 * streams skip offsets and identity checks and are simply joined again. The readiness wait repeats
 * the probe until it passes, time runs out or the caller loses interest.
 */
#include "playback/http_feeder.h"

#include "playback/icy_metadata.h"
#include "playback/curl_handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "logging/logger.h"
#include "media/connect_guard.h"
#include "media/link_guard.h"
#include "playback/ffmpeg_command.h"
#include "util/text.h"

namespace velmora::playback {

namespace {

// `name` must be given in lower case, since only the record's side is lowered before comparing.
bool has_header(const media::StreamRecord& stream, std::string_view name) {
    return std::any_of(stream.http_headers.begin(), stream.http_headers.end(),
                       [&](const auto& header) { return util::to_lower_ascii(header.first) == name; });
}

// Answers that a fresh address may cure: the feed asks for a renewal on them and the probe counts
// them as not ready. Other error statuses, such as 404, end a file's transfer instead.
bool refusal(long status) { return status == 401 || status == 403 || status == 429; }

// What tells one file from another across URLs: its length and the server's validators.
struct FileIdentity {
    // Empty means unknown here, and same_file then refuses the match. An empty validator below
    // only means there is nothing to compare.
    std::optional<std::uint64_t> total;
    std::string etag;
    std::string last_modified;
};

// One response of the transfer, as the callbacks see it.
struct Response {
    // The child and the hooks are borrowed from feed_http_stream and must outlive the transfer.
    util::Process* child = nullptr;
    const FeedHooks* hooks = nullptr;
    // The first byte asked for: 0 for a live stream, otherwise the bytes already written to the
    // child.
    std::uint64_t start = 0;
    long status = 0;
    std::string content_range;
    std::optional<std::uint64_t> content_length;
    std::string etag;
    std::string last_modified;
    const FileIdentity* expected = nullptr;  // after a renewal mid-file: what the renewed URL must be
    bool differs = false;
    // Set on the first body chunk, so the answer is judged once. It stays false when a response
    // has no body, which the loop uses to tell an unchecked answer from a checked one.
    bool decided = false;
    bool refused = false;
    bool http_error = false;
    bool range_ignored = false;
    bool superseded = false;
    bool broken_pipe = false;
    // Counted only after the child took the chunk, and in bytes as received, metadata included.
    std::uint64_t body_bytes = 0;
    // A live transmission's metadata: the interval its server announced, the demuxer once the body starts,
    // the audio of the chunk at hand, and the last title reported (shared by every connection of the feed).
    std::optional<std::size_t> icy_metaint;
    // One per connection, because the announced interval counts from the start of each body.
    std::optional<IcyDemuxer> icy;
    std::string icy_audio;
    std::optional<std::string>* last_title = nullptr;
};

// A missing `active` hook means the run is still wanted. A child that has exited ends the transfer
// too, as nobody is left to read.
bool still_active(const Response& r) {
    if (r.hooks->active && !r.hooks->active()) return false;
    return !r.child->try_wait().has_value();
}

// A header's byte count: digits only, within 64 bits.
bool whole_count(std::string_view text, std::uint64_t& value) {
    // from_chars stops at the first bad character, so "12a" yields 12 with no error; comparing the
    // stop position rejects it. `value` may have been written even then, so use it only when this
    // returns true.
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && !text.empty();
}

// libcurl calls this for every header line, with its line ending and without a terminating null.
// Returning anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& r = *static_cast<Response*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect, or an interim one): start over.
        const auto space = line.find(' ');
        // For "HTTP/1.1 206 Partial Content" the space is at 8, so the three characters from 9
        // give 206. The copy into a string supplies the null that strtol needs.
        r.status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        // Without this, a field the final response lacks would keep the redirect's value, and
        // total_from and same_file would judge the media by it.
        r.content_range.clear();
        r.content_length.reset();
        r.etag.clear();
        r.last_modified.clear();
        r.icy_metaint.reset();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    const std::string name = util::to_lower_ascii(util::trim(line.substr(0, colon)));
    // The trim also takes off the line ending, without which whole_count would reject the number.
    const std::string value = util::trim(line.substr(colon + 1));
    if (name == "content-range") r.content_range = value;
    if (name == "etag") r.etag = value;
    if (name == "last-modified") r.last_modified = value;
    // Parsed without exceptions: nothing may be thrown through libcurl's C frames.
    if (std::uint64_t length = 0; name == "content-length" && whole_count(value, length)) r.content_length = length;
    if (name == "icy-metaint") r.icy_metaint = parse_icy_metaint(value);
    return size * count;
}

std::optional<std::uint64_t> total_from(const Response& r, std::uint64_t transferred);

// The renewed URL answers for the same file when its length is the one known and no validator that both
// answers carry differs; without a length on both sides nothing proves it.
bool same_file(const Response& r, const FileIdentity& known) {
    // `expected` is only set once bytes were sent, so start is above 0 and the length has to come
    // from Content-Range. With 5000 known, "bytes 1000-4999/5000" passes and "bytes
    // 1000-5999/6000" does not.
    const auto total = total_from(r, r.start);
    if (!total || !known.total || *total != *known.total) return false;
    if (!known.etag.empty() && !r.etag.empty() && known.etag != r.etag) return false;
    return known.last_modified.empty() || r.last_modified.empty() || known.last_modified == r.last_modified;
}

// Returning less than `length` makes libcurl stop with a write error, whatever the reason. Each
// early return therefore sets a flag first, and the loop goes by the flags or the status, not by
// that error code.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& r = *static_cast<Response*>(user);
    const size_t length = size * count;
    if (!r.decided) {
        // Judged here rather than in on_header because the final status is settled only once a
        // body begins. It must come before the write, or an error page would reach the child as
        // media.
        r.decided = true;
        if (refusal(r.status)) {
            r.refused = true;
            return 0;
        }
        if (r.status >= 400) {
            r.http_error = true;
            return 0;
        }
        // A 200 to a request for a later byte carries the file from its beginning; writing it
        // would repeat what the child already has. At start 0 a plain 200 is fine.
        if (r.status == 200 && r.start > 0) {
            r.range_ignored = true;
            return 0;
        }
        if (r.expected && !same_file(r, *r.expected)) {
            r.differs = true;
            return 0;
        }
    }
    if (!still_active(r)) {
        r.superseded = true;
        return 0;
    }
    std::string_view audio(data, length);
    // last_title is set for live streams only, so a file's bytes pass untouched even if its server
    // sends an interval.
    if (r.icy_metaint && r.last_title) {
        if (!r.icy) {
            // The callback holds a reference to `r`, which must stay where it is until the demuxer
            // is gone. Comparing with the shared last title keeps a reconnect from reporting the
            // same song again.
            r.icy.emplace(*r.icy_metaint, [&r](std::string_view block) {
                std::optional<std::string> title = icy_stream_title(block);
                if (!title || *r.last_title == title) return;
                *r.last_title = title;
                // Nothing may be thrown through libcurl's C frames.
                try {
                    if (r.hooks->on_title) r.hooks->on_title(*title);
                } catch (...) {
                }
            });
        }
        r.icy_audio.clear();
        r.icy->feed(audio, r.icy_audio);
        audio = r.icy_audio;
    }
    // A chunk can be all metadata and leave no audio; that counts as a success without a write.
    const util::IoStatus written = audio.empty() ? util::IoStatus::ok : r.child->write(audio);
    if (written != util::IoStatus::ok) {
        r.broken_pipe = true;
        return 0;
    }
    // For a file this equals what was written, which keeps the next range offset exact. For a live
    // stream it also counts the metadata taken out.
    r.body_bytes += length;
    return length;
}

// libcurl calls this even while no data arrives, so a silent connection is dropped soon after the
// run stops being active, when on_body would not be called at all.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& r = *static_cast<Response*>(user);
    if (r.hooks->active && !r.hooks->active()) {
        r.superseded = true;
        return 1;
    }
    return 0;
}

std::optional<std::uint64_t> total_from(const Response& r, std::uint64_t transferred) {
    if (const auto slash = r.content_range.rfind('/'); slash != std::string::npos) {
        if (std::uint64_t value = 0; whole_count(std::string_view(r.content_range).substr(slash + 1), value) && value > 0)
            return value;
    }
    if (r.status == 200 && r.start == 0 && transferred == 0 && r.content_length && *r.content_length > 0)
        return r.content_length;
    return std::nullopt;
}

std::string total_text(const std::optional<std::uint64_t>& total) {
    return total ? std::to_string(*total) : std::string("?");
}

}  // namespace

// The record's own headers win: the default User-Agent and Accept go in only where it has none.
// Entries with an empty name are dropped.
std::vector<std::string> media_request_headers(const media::StreamRecord& stream,
                                               const std::vector<std::string>& extra) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : stream.http_headers)
        if (!name.empty()) lines.push_back(name + ": " + value);
    if (!has_header(stream, "user-agent")) lines.emplace_back("User-Agent: Mozilla/5.0");
    if (!has_header(stream, "accept")) lines.emplace_back("Accept: */*");
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

// `stream` is taken by value because a renewal overwrites its address and headers while the loop
// runs.
FeedResult feed_http_stream(util::Process& child, media::StreamRecord stream, const FeedHooks& hooks) {
    vlog::info("Linux: transferindo stream HTTP/HTTPS para o FFmpeg por pipe para evitar falha na camada HTTP "
               "interna do FFmpeg.");
    FeedResult result;
    int budget_used = 0;  // reconnects since the stream last flowed steadily
    // Holds the validators only; the length is kept in result.total, and the two are joined when
    // `expected` is built.
    FileIdentity known;
    std::optional<std::string> last_title;  // of a live transmission, across its connections
    std::optional<FileIdentity> expected;  // set by a renewal after bytes were sent, until an answer proves it
    // The pause grows with the reconnects in a row. With backoff_seconds at 0.5, the third waits
    // 1.5 s, and for a file the sixth would be 3 s but is held to 2. A stop request is handed to
    // the sleep so that it can cut it short.
    auto pause = [&] {
        const double longest = stream.live ? HTTP_PIPE_LIVE_LONGEST_PAUSE_SECONDS : 2.0;
        const double seconds = std::min(longest, hooks.backoff_seconds * budget_used);
        hooks.clock->sleep_for(util::Clock::seconds(seconds), hooks.stop);
    };
    try {
        while (true) {
            if ((hooks.active && !hooks.active()) || hooks.stop.stop_requested() || child.try_wait()) {
                result.end = FeedResult::End::superseded;
                break;
            }
            Response r;
            r.child = &child;
            r.hooks = &hooks;
            // A live transmission is joined anew at each connection: no byte range to resume, no file to match.
            r.start = stream.live ? 0 : result.bytes;
            r.expected = expected && !stream.live ? &*expected : nullptr;
            r.last_title = stream.live ? &last_title : nullptr;
            // Declared before the handle so that it is destroyed after it.
            media::ConnectGuard guard;  // outlives the handle
            CurlHandle handle;
            CURL* curl = handle.curl;
            curl_easy_setopt(curl, CURLOPT_URL, stream.stream_url.c_str());
            if (stream.public_only) guard.apply(curl, stream.stream_url);
            // Identity encoding keeps the bytes received equal to the file's bytes, on which
            // offsets and lengths rest. A file asks for a range even at byte 0, so that a server
            // supporting ranges states the full length in Content-Range.
            handle.set_headers(media_request_headers(
                stream, stream.live ? std::vector<std::string>{"Accept-Encoding: identity", "Icy-MetaData: 1"}
                                    : std::vector<std::string>{"Accept-Encoding: identity",
                                                               "Range: bytes=" + std::to_string(result.bytes) + "-"}));
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(HTTP_PIPE_TIMEOUT.count()));
            // Less than one byte a second for the whole timeout counts as a stall and ends with
            // CURLE_OPERATION_TIMEDOUT, which is resumable below. No limit is put on the total
            // time, as a transfer may last as long as the playback.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(HTTP_PIPE_TIMEOUT.count()));
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(HTTP_PIPE_CHUNK_BYTES));
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
            // libcurl does not call the progress function unless this is turned off.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &r);
            const CURLcode code = curl_easy_perform(curl);

            const std::uint64_t before = result.bytes;
            // Added before any check, so each way out reports what the child really received.
            result.bytes += r.body_bytes;
            // The order of these checks matters: the reasons that end a live stream as well come
            // first, since the live branch below always reconnects.
            if (r.superseded) {
                result.end = FeedResult::End::superseded;
                break;
            }
            if (guard.refused()) {
                vlog::warning("Transferência HTTP para o FFmpeg recusada: %s", media::PRIVATE_LINK_REFUSED);
                result.end = FeedResult::End::private_address;
                break;
            }
            if (r.differs) {
                vlog::warning("A URL renovada não é o mesmo arquivo (tamanho %s, agora %s); o item recomeça pela "
                              "posição de tempo após %s byte(s).",
                              total_text(expected ? expected->total : std::nullopt),
                              total_text(total_from(r, r.start)), result.bytes);
                result.end = FeedResult::End::restart_at_position;
                break;
            }
            if (r.broken_pipe) {
                vlog::debug("FFmpeg fechou a entrada do pipe HTTP após %s byte(s)", result.bytes);
                result.end = FeedResult::End::broken_pipe;
                break;
            }
            if (stream.live) {
                // A station that dropped, refused or went quiet is called again, with growing pauses, for as
                // long as the listener keeps it playing; audio flowing again starts the pauses over.
                if (r.body_bytes >= HTTP_PIPE_LIVE_FLOWING_BYTES) budget_used = 0;
                ++result.reconnects;
                ++budget_used;
                vlog::info("Transmissão ao vivo interrompida (%s, HTTP %s) após %s byte(s); conectando de novo.",
                           curl_easy_strerror(code), r.status, r.body_bytes);
                pause();
                continue;
            }
            // Tests the status and not a flag from on_body, because a refusal without a body never
            // calls it.
            if (refusal(r.status) && r.body_bytes == 0) {
                if (budget_used >= HTTP_PIPE_MAX_RECONNECTS || !hooks.renew) {
                    vlog::error("Falha ao transferir stream HTTP/HTTPS para o FFmpeg por pipe: HTTP %s", r.status);
                    result.end = FeedResult::End::refused;
                    break;
                }
                auto renewed = hooks.renew(result.bytes, "HTTP " + std::to_string(r.status) + " ao retomar transferência");
                if (!renewed) {
                    vlog::error("Falha ao transferir stream HTTP/HTTPS para o FFmpeg por pipe: HTTP %s", r.status);
                    result.end = FeedResult::End::refused;
                    break;
                }
                // An empty renewed address keeps the old one, but the headers are replaced as a
                // whole.
                if (!renewed->stream_url.empty()) stream.stream_url = renewed->stream_url;
                stream.http_headers = renewed->http_headers;
                // Bytes already sent bind the rest to the same file: the next answer has to prove it.
                if (result.bytes > 0 && !expected) expected = FileIdentity{result.total, known.etag, known.last_modified};
                ++result.reconnects;
                ++budget_used;
                pause();
                continue;
            }
            if (r.range_ignored) {
                vlog::warning("Servidor ignorou Range ao retomar pipe HTTP do FFmpeg após %s byte(s); encerrando "
                              "transferência para evitar duplicar mídia.",
                              result.bytes);
                result.end = FeedResult::End::range_ignored;
                break;
            }
            const bool answered = r.status >= 200 && r.status < 300;
            // A reset in the middle of a body, a short body and a stalled one are resumed alike; a failure
            // before any answer, or an error status, ends the transfer.
            const bool resumable = code == CURLE_OK || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                                   code == CURLE_OPERATION_TIMEDOUT || code == CURLE_GOT_NOTHING;
            // Stops made by on_body come back as a write error, which is not in the list; those
            // not handled above have an error status and end here.
            if (!answered || !resumable) {
                vlog::error("Falha ao transferir stream HTTP/HTTPS para o FFmpeg por pipe: %s (HTTP %s)",
                            curl_easy_strerror(code), r.status);
                result.end = FeedResult::End::failed;
                break;
            }
            // Once learned, the length stays when a later answer does not state it.
            if (auto total = total_from(r, before)) result.total = total;
            // An answer without a body was never compared with `expected`, so it proves nothing
            // and the check stays due.
            if (r.decided) {
                expected.reset();  // the answer was checked before its first byte went on
                if (!r.etag.empty()) known.etag = r.etag;
                if (!r.last_modified.empty()) known.last_modified = r.last_modified;
            }
            // Only a connection that carried enough bytes clears the count, so a server that drops
            // after a few bytes each time still uses up its reconnects.
            if (r.body_bytes >= HTTP_PIPE_STEADY_BYTES) budget_used = 0;
            vlog::debug("Pipe HTTP do FFmpeg: status=%s início=%s total=%s reconexões=%s", r.status, r.start,
                        total_text(result.total), result.reconnects);
            if (result.total && result.bytes >= *result.total) {
                vlog::debug("Transferência HTTP para pipe do FFmpeg concluída: %s byte(s)", result.bytes);
                result.end = FeedResult::End::complete;
                break;
            }
            // With no length known, a clean close may still be a short body. The loop asks again
            // from the next byte, and a successful answer that brings nothing marks the end.
            if (!result.total && r.body_bytes == 0) {
                vlog::debug("Transferência HTTP para pipe do FFmpeg terminou sem novos bytes: %s byte(s)", result.bytes);
                result.end = FeedResult::End::finished;
                break;
            }
            if (budget_used >= HTTP_PIPE_MAX_RECONNECTS) {
                vlog::warning("Transferência HTTP para pipe do FFmpeg parou antes do fim após %s reconexões: %s/%s "
                              "byte(s).",
                              result.reconnects, result.bytes, total_text(result.total));
                result.end = FeedResult::End::gave_up;
                break;
            }
            ++result.reconnects;
            ++budget_used;
            vlog::info("Transferência HTTP para pipe do FFmpeg fechou antes do fim; retomando do byte %s (%s/%s).",
                       result.bytes, result.bytes, total_text(result.total));
            pause();
        }
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Falha ao transferir stream HTTP/HTTPS para o FFmpeg por pipe");
        result.end = FeedResult::End::failed;
    }
    // Runs on every way out of the loop, the caught exception included. The hook sees the result
    // while the input is still open; closing it then gives the child its end of file.
    if (hooks.before_close) hooks.before_close(result);
    child.close_input();
    return result;
}

// Ready means not refused: 404 or 500 pass, and so does a timeout or a failed connection, leaving
// the feed or FFmpeg to meet the error. An address without "://" is taken as local and not
// requested.
ProbeResult probe_youtube_direct_stream(const media::StreamRecord& stream, std::chrono::milliseconds timeout) {
    if (stream.stream_url.find("://") == std::string::npos) return {true, "local"};
    struct Probe {
        long status = 0;
        bool got_byte = false;
    } probe;
    media::ConnectGuard guard;
    CurlHandle handle;
    CURL* curl = handle.curl;
    curl_easy_setopt(curl, CURLOPT_URL, stream.stream_url.c_str());
    if (stream.public_only) guard.apply(curl, stream.stream_url);
    handle.set_headers(media_request_headers(stream, {"Range: bytes=0-1"}));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &probe);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning 0 makes the transfer end in a write error, so the outcome is read from the
    // status before the code is looked at.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void* user) -> size_t {
        static_cast<Probe*>(user)->got_byte = true;
        return 0;  // one read is enough
    });
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &probe.status);
    if (probe.status > 0) return {!refusal(probe.status), std::to_string(probe.status)};
    vlog::debug("Sonda do stream direto do YouTube falhou (%s); seguindo como pronto.", curl_easy_strerror(code));
    return {true, code == CURLE_OPERATION_TIMEDOUT ? "timeout" : curl_easy_strerror(code)};
}

// Returns false only when `active` says no; giving up also returns true, so playback starts
// anyway. `active` is called unchecked and must not be empty.
bool wait_for_youtube_direct_stream_ready(const media::StreamRecord& stream, const std::function<bool()>& active,
                                          const util::ClockPtr& clock, const ReadinessTiming& timing) {
    const auto began = clock->now();
    auto due = began + util::Clock::seconds(timing.initial_delay);
    int attempts = 0;
    std::string last_status = "desconhecido";
    while (true) {
        // Sleeps in slices of at most 0.1 s so that a cancelled run is noticed quickly.
        while (clock->now() < due) {
            if (!active()) return false;
            clock->sleep_for(std::min<util::Clock::duration>(due - clock->now(), util::Clock::seconds(0.1)), {});
        }
        // With no delay to wait for, the loop above does not run and this is the only check before
        // the probe.
        if (!active()) return false;
        ++attempts;
        const ProbeResult result = probe_youtube_direct_stream(stream);
        last_status = result.status;
        const double waited = std::chrono::duration<double>(clock->now() - began).count();
        if (result.ready) {
            vlog::info("Stream direto do YouTube validado antes do FFmpeg em %.2fs (%s tentativa(s), status HTTP %s).",
                       waited, attempts, result.status);
            return true;
        }
        // Tested after a probe, so at least one is made. With an initial delay of 1 s, retries
        // every 2 s, a limit of 5 s and instant refusals, the probes fall at 1, 3 and 5 s and the
        // third gives up.
        if (waited >= timing.give_up_after) {
            vlog::warning("Stream direto do YouTube ainda recusado após %.2fs (%s tentativa(s), último status HTTP "
                          "%s); iniciando FFmpeg com recuperação ativa.",
                          waited, attempts, last_status);
            return true;
        }
        vlog::info("Stream direto do YouTube ainda não está pronto (status HTTP %s); aguardando antes de iniciar o "
                   "FFmpeg.",
                   result.status);
        // Counted from the end of the probe, so a slow answer does not shorten the wait.
        due = clock->now() + util::Clock::seconds(timing.retry_delay);
    }
}

}  // namespace velmora::playback
