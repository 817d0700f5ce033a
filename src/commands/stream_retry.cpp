/*
 * Obtains the stream of one chosen item, trying again after failures that may pass, and turns
 * failure texts into messages fit for users. `resolve_stream_with_retries` drives the rest: inside
 * its catch block it reads the raw message for `ends_stream_retries` to judge and logs the
 * redacted line from `describe_failure`. The last exception is kept and thrown on, so a caller can
 * pass its message to `playback_error_text`.
 */
#include "commands/stream_retry.h"

#include <algorithm>
#include <exception>

#include "commands/item_fields.h"
#include "logging/logger.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "playback/ffmpeg_command.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

// `fragments` must be written in folded form, since callers fold the text but not the fragments.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> fragments) {
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](std::string_view fragment) { return util::contains(text, fragment); });
}

}  // namespace

bool ends_stream_retries(std::string_view failure) {
    if (util::contains(failure, media::PRIVATE_LINK_REFUSED)) return true;  // the address will not change
    const std::string folded = util::casefold(failure);
    return contains_any(folded, {"cookies", "confirmação de login", "not a bot", "page needs to be reloaded",
                                 "needs to be reloaded"});
}

// The tests run from specific to general and the first match wins. A text with "not a bot",
// "cookies" and "youtube" gets the login message, because that test precedes the one for cookies;
// "cookies" without "youtube" gets the fallback.
std::string playback_error_text(std::string_view failure, std::string_view fallback) {
    if (util::contains(failure, media::PRIVATE_LINK_REFUSED)) return media::PRIVATE_LINK_REFUSED;
    const std::string folded = util::casefold(failure);
    if (contains_any(folded, {"youtube recusou a sessão atual", "atualize os cookies"})) return SESSION_REFUSED_TEXT;
    if (contains_any(folded, {"confirmação de login", "not a bot"})) return LOGIN_CONFIRMATION_TEXT;
    if (util::contains(folded, "cookies") && util::contains(folded, "youtube")) return YOUTUBE_COOKIES_TEXT;
    return std::string(fallback);
}

std::string current_failure_text() {
    try {
        // Throws the exception being handled again to learn its type. Outside a catch block there
        // is none, and this would end the program through `std::terminate`.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

std::string describe_failure() {
    // Line ends at the tail are cut before the inner ones become spaces, so "a\nb\n" gives "a b"
    // without a trailing space, and a text made only of line ends counts as empty.
    std::string text = logging::describe_exception(std::current_exception());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text.empty() ? std::string("falha desconhecida") : playback::redact_secrets(text);
}

ResolvedStream resolve_stream_with_retries(MediaProvider& provider, const util::Clock& clock, const Items& list,
                                           int index, std::stop_token stop, int attempts) {
    // "Ver mais" entries are dropped first; the index counts in what remains.
    Items playable;
    playable.reserve(list.size());
    for (const Json& entry : list)
        if (!is_more_entry(entry)) playable.push_back(entry);
    // Must precede the clamp: with no entries its upper bound would be -1, below the lower one,
    // which `std::clamp` does not allow.
    if (playable.empty()) throw media::MediaError("Nenhum item disponível para reprodução.");

    ResolvedStream resolved;
    // With a list of A, a "Ver mais" entry and B, index 1 means B; an index of 9 is clamped to 1,
    // also B.
    resolved.index = std::clamp(index, 0, static_cast<int>(playable.size()) - 1);
    resolved.item = playable[static_cast<std::size_t>(resolved.index)];
    const std::string title = item_title(resolved.item);
    // At least one attempt is made even for zero or a negative count, so `last` is set whenever
    // the loop is left without a stream.
    attempts = std::max(1, attempts);

    std::exception_ptr last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            resolved.stream = provider.stream(resolved.item, attempt > 1);
            return resolved;
        } catch (...) {
            // Kept because the handler ends before the wait; a bare `throw;` after the loop would
            // have nothing to throw again.
            last = std::current_exception();
            const std::string failure = current_failure_text();
            vlog::warning("Falha ao obter o stream (tentativa %d/%d) de %s: %s", attempt, attempts, title,
                          describe_failure());
            // Leaving here on the last attempt skips a cache clearing and a wait that no further
            // attempt would use.
            if (ends_stream_retries(failure) || attempt == attempts) break;
        }
        // A failure to clear the cache is only logged: it neither stops the retries nor replaces
        // `last`.
        try {
            provider.clear_po_token_cache();
        } catch (...) {
            vlog::warning("Não foi possível limpar o cache de tokens: %s", describe_failure());
        }
        // With the default three attempts the waits are 0.8 s and 1.6 s. A false result ends the
        // loop, and the failure already caught is reported.
        if (!clock.sleep_for(util::Clock::seconds(STREAM_RETRY_WAIT_SECONDS * attempt), stop)) break;
    }
    std::rethrow_exception(last);
}

}  // namespace velmora::commands
