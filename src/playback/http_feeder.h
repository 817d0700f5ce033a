#pragma once
// The program's own HTTP reader for FFmpeg (libcurl): it writes the media into FFmpeg's standard input,
// resumes interrupted transfers by byte range and renews refused URLs, so no byte is ever sent twice.
// Also the readiness probe of freshly signed YouTube media URLs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/stream_record.h"
#include "util/clock.h"
#include "util/process.h"

namespace velmora::playback {

inline constexpr std::size_t HTTP_PIPE_CHUNK_BYTES = 65536;
inline constexpr std::chrono::seconds HTTP_PIPE_TIMEOUT{30};
inline constexpr int HTTP_PIPE_MAX_RECONNECTS = 20;
// Bytes one connection delivers that show the stream flowing again: the reconnect budget starts over, so a
// long live stream survives any number of drops that each follow real progress.
inline constexpr std::uint64_t HTTP_PIPE_STEADY_BYTES = 262144;
// Bytes of one connection that show a live transmission flowing: the pauses between calls start over.
inline constexpr std::uint64_t HTTP_PIPE_LIVE_FLOWING_BYTES = 16384;
// The longest pause between two calls of a live transmission that keeps failing.
inline constexpr double HTTP_PIPE_LIVE_LONGEST_PAUSE_SECONDS = 10.0;

struct FeedResult;

struct FeedHooks {
    // False once the run is superseded (an unbound feeder has none and runs until the child or the transfer
    // ends).
    std::function<bool()> active;
    // A renewed stream record after a refusal (bytes transferred, reason), or nothing.
    std::function<std::optional<media::StreamRecord>(std::uint64_t bytes, const std::string& reason)> renew;
    // Called with the result just before FFmpeg's input is closed, so the player knows why the input ended
    // before FFmpeg can report its own end.
    std::function<void(const FeedResult&)> before_close;
    // A live transmission's song title changed (ICY metadata); on the feeder's thread, never empty... unless
    // the station cleared its title, which is reported as an empty text.
    std::function<void(const std::string& title)> on_title;
    // Cuts the pauses between reconnects short (the player is closing).
    std::stop_token stop;
    // Time of the pauses between reconnects; `backoff` is the pause per reconnect made (at most 2 s).
    util::ClockPtr clock = util::steady_clock();
    double backoff_seconds = 0.25;
};

struct FeedResult {
    // `private_address`: a connection for a user's link (a stream marked `public_only`) would have reached a
    // local or private address, at the first request, a redirect or a reconnect; nothing was sent to it.
    // `restart_at_position`: a renewed URL was not provably the file already half sent (another length or
    // validator, or none to compare): the bytes delivered so far are all FFmpeg gets, and the item has to
    // start again at its time position on the renewed URL.
    enum class End {
        complete,
        finished,
        range_ignored,
        refused,
        failed,
        broken_pipe,
        superseded,
        gave_up,
        private_address,
        restart_at_position
    };
    End end = End::failed;
    std::uint64_t bytes = 0;
    int reconnects = 0;  // all of them; the budget of HTTP_PIPE_MAX_RECONNECTS counts since the last steady flow
    std::optional<std::uint64_t> total;
};

// Feeds `stream` into the child's standard input and closes it at the end, however the transfer ends.
FeedResult feed_http_stream(util::Process& child, media::StreamRecord stream, const FeedHooks& hooks);

// The request headers for the media: the stream's own (non-empty names), with User-Agent "Mozilla/5.0" and
// Accept "*/*" unless present, then `extra`.
std::vector<std::string> media_request_headers(const media::StreamRecord& stream,
                                               const std::vector<std::string>& extra);

struct ProbeResult {
    bool ready = true;
    std::string status;  // the HTTP status, "local", or the kind of failure
};
// One ranged GET of two bytes with a 2 s time-out: refused only on 401, 403 and 429 (a `public_only` stream
// whose connection is refused counts as ready: the feeder then reports it).
ProbeResult probe_youtube_direct_stream(const media::StreamRecord& stream,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

struct ReadinessTiming {
    double initial_delay = 1.0;
    double retry_delay = 0.75;
    double give_up_after = 8.0;
};
// Waits until a probe finds the stream ready or the wait ran out; false when the run was superseded
// (`active` turned false) first.
bool wait_for_youtube_direct_stream_ready(const media::StreamRecord& stream, const std::function<bool()>& active,
                                          const util::ClockPtr& clock, const ReadinessTiming& timing = {});

}  // namespace velmora::playback
