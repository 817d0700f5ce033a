#pragma once
// Resolving the stream of the item a user chose, with retries, and the texts users see when playback
// cannot start.
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/media_services.h"
#include "media/stream_record.h"
#include "util/clock.h"

namespace velmora::commands {

inline constexpr int STREAM_ATTEMPTS = 3;
// The wait before retry n (from 1) is n times this many seconds.
inline constexpr double STREAM_RETRY_WAIT_SECONDS = 0.8;

inline constexpr const char* PLAYBACK_FAILED_TEXT = "Não foi possível reproduzir este item.";
inline constexpr const char* SESSION_REFUSED_TEXT =
    "O YouTube recusou a sessão atual. Atualize os cookies e tente novamente.";
inline constexpr const char* LOGIN_CONFIRMATION_TEXT =
    "O YouTube pediu confirmação de login. Atualize os cookies e tente novamente.";
inline constexpr const char* YOUTUBE_COOKIES_TEXT =
    "Não foi possível acessar este conteúdo do YouTube. Atualize os cookies e tente novamente.";

// The item that was resolved, its position in the list it came from (without "Ver mais" entries) and
// its stream.
struct ResolvedStream {
    int index = 0;
    Json item;
    media::StreamRecord stream;
};

// Failures that the same request cannot overcome (cookies, a login or bot check, a page to reload): no
// retry is made after them.
bool ends_stream_retries(std::string_view failure);

// What users are told about a playback failure: one of the cookie texts when the failure speaks of
// them, else `fallback`. The failure's own text never reaches users.
std::string playback_error_text(std::string_view failure, std::string_view fallback = PLAYBACK_FAILED_TEXT);

// Resolves the stream of the entry at `index` (clamped) of `list` without its "Ver mais" entries. Only
// that entry is tried, up to `attempts` times: later attempts force a fresh resolution and are preceded
// by clearing the token cache and a wait of 0.8 s × the attempt number on `clock`. Ends with the last
// failure; a stop request ends the waits at once and ends with that failure too.
ResolvedStream resolve_stream_with_retries(MediaProvider& provider, const util::Clock& clock, const Items& list,
                                           int index, std::stop_token stop, int attempts = STREAM_ATTEMPTS);

// A redacted one-line description of the failure being handled (call inside a catch block): its type
// and message, without signed URL parameters, tokens or cookies.
std::string describe_failure();
// The message of the failure being handled; empty for something that is no std::exception.
std::string current_failure_text();

}  // namespace velmora::commands
