#pragma once
// HLS into FFmpeg's standard input: we read the playlist (again and again while it is live), fetch its
// segments in order and write them one after the other. Every address, segments and redirects included,
// passes the same connection checks as any other link, and FFmpeg never opens a connection of its own.
#include <cstdint>

#include "media/stream_record.h"
#include "playback/http_feeder.h"
#include "util/process.h"

namespace velmora::playback {

// A segment larger than this is not media of a live stream or a track: its transfer is cut there.
inline constexpr std::uint64_t HLS_SEGMENT_MAX_BYTES = 64ull * 1024 * 1024;
// Tries of one segment (resumed by byte range after a partial body) before it is skipped.
inline constexpr int HLS_SEGMENT_ATTEMPTS = 3;
// Failed reads in a row of a live playlist after which its address is renewed (and again after as many more).
inline constexpr int HLS_RENEW_AFTER_FAILURES = 3;
// Segments in a row that could not be fetched before a playlist that has ended gives up (a live one goes on).
inline constexpr int HLS_MAX_SKIPPED_SEGMENTS = 5;

// Feeds the HLS playlist at `stream.stream_url` (master or media) into the child's standard input and
// closes it at the end. A live playlist (one without an end mark, whatever the record says) is followed for
// as long as the run is active, starting near its newest segments; reading it again after failures pauses
// as a live radio does; after HLS_RENEW_AFTER_FAILURES of them `renew` is asked for a fresh address. The
// `on_title` hook is not used.
FeedResult feed_hls_stream(util::Process& child, media::StreamRecord stream, const FeedHooks& hooks);

}  // namespace velmora::playback
