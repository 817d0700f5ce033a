#pragma once
// What the player does about the way particular sites and FFmpeg builds fail: rules that come from watching
// them, kept apart from the player's own flow.
#include <string>

#include "media/stream_record.h"

namespace velmora::playback {

// A freshly signed direct YouTube URL that FFmpeg found refused with 403 within the first second: the same URL
// usually works after a pause, so it is tried again before the stream is renewed.
bool looks_like_youtube_early_403(const std::string& error_tail, double position, const media::StreamRecord& stream);
// The pause before that retry: 8, 10, then 12 s.
double youtube_early_403_wait_seconds(int retries_used);
// The pause before an early end's stream is renewed: 0.25, 0.5, 0.75 s, at most 1.5 s.
double early_end_renewal_delay_seconds(int retries_used);
// A crash within the first second of a run is the build's fault, not the media's: another build may take over.
// Later in a song, the stream is renewed instead.
bool crash_blames_the_build(int end_code, double position);

}  // namespace velmora::playback
