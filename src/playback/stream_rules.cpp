/*
 * Stateless checks and arithmetic that classify how a run failed and size the pause before another
 * attempt; the caller supplies the retry count.
 */
#include "playback/stream_rules.h"

#include <algorithm>

#include "playback/ffmpeg_command.h"
#include "playback/ffmpeg_locator.h"
#include "util/text.h"

namespace velmora::playback {

bool looks_like_youtube_early_403(const std::string& error_tail, double position, const media::StreamRecord& stream) {
    if (position > 1.0) return false;
    // The needles are lower case, so the tail is folded first and "403 Forbidden" matches too.
    const std::string folded = util::casefold(error_tail);
    if (folded.find("403 forbidden") == std::string::npos && folded.find("server returned 403") == std::string::npos)
        return false;
    return needs_youtube_signature_delay(stream);
}

double youtube_early_403_wait_seconds(int retries_used) { return std::min(12.0, 8.0 + 2.0 * retries_used); }

// The cap is reached at retries_used 5: 0.25 * 6 = 1.5.
double early_end_renewal_delay_seconds(int retries_used) { return std::min(1.5, 0.25 * (retries_used + 1)); }

bool crash_blames_the_build(int end_code, double position) { return is_crash_end_code(end_code) && position < 1.0; }

}  // namespace velmora::playback
