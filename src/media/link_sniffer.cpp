/*
 * Runs one HTTP transfer with libcurl and ends it as soon as enough is known. The callbacks share
 * one SniffState: header lines fill its answer, body pieces are added up to the limit, and the
 * progress callback watches the stop token. When the body callback ends the transfer itself it
 * sets a flag, by which sniff_link tells that deliberate end from a failure. Headers come before
 * the body, so sound without a length is recognised at the first body piece.
 */
#include "media/link_sniffer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "media/connect_guard.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "util/text.h"

namespace velmora::media {

namespace {

constexpr long SNIFF_MAX_REDIRECTS = 5;

struct SniffState {
    LinkAnswer answer;
    std::size_t body_limit = 0;
    bool enough = false;  // the body limit was reached: the transfer was ended on purpose
    std::stop_token stop;
};

// libcurl hands over one header line per call and takes a return other than the full size as an
// error, so skipped lines return n too.
std::size_t sniff_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<SniffState*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // A status line starts the headers of a new response (after a redirect or a 100 Continue).
    if (line.rfind("HTTP/", 0) == 0) {
        state->answer.headers.clear();
        state->answer.has_length = false;
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = util::trim(line.substr(0, colon));
    std::string value = util::trim(line.substr(colon + 1));
    // Noted before the cap of 100 headers and before name is moved from, so a length that comes
    // late in a long list still counts.
    if (util::casefold(name) == "content-length") state->answer.has_length = true;
    if (state->answer.headers.size() < 100) state->answer.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

// A body of sound without a length (a station): its headers say all there is to know.
bool endless_sound(const LinkAnswer& answer) {
    if (answer.has_length) return false;
    for (const auto& [name, value] : answer.headers) {
        const std::string key = util::casefold(name);
        if (key.rfind("icy-", 0) == 0) return true;
        if (key != "content-type") continue;
        // Parameters are cut off: "audio/mpeg; charset=utf-8" becomes "audio/mpeg". Playlist types
        // can also start with audio/ but are finite text, so they do not count as endless.
        const std::string type = util::casefold(util::trim(std::string_view(value).substr(0, value.find(';'))));
        if (type.rfind("audio/", 0) == 0 && type.find("mpegurl") == std::string::npos && type != "audio/x-scpls")
            return true;
    }
    return false;
}

std::size_t sniff_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<SniffState*>(user);
    const std::size_t n = size * count;
    // The stored body does not grow past the limit, so the subtraction cannot wrap. With a limit
    // of 32768, 30000 bytes held and 16384 arriving, room is 2768 and that much is added.
    const std::size_t room = state->body_limit - state->answer.body.size();
    state->answer.body.append(data, std::min(n, room));
    if (state->answer.body.size() >= state->body_limit || endless_sound(state->answer)) {
        state->enough = true;
        return 0;  // an endless body is never read to its end
    }
    return n;
}

// A non-zero return makes libcurl abort, and sniff_link then reports the link as one that could
// not be opened.
int sniff_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<SniffState*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

std::string header_value(const LinkAnswer& answer, std::string_view name) {
    const std::string wanted = util::casefold(name);
    for (const auto& [key, value] : answer.headers)
        if (util::casefold(key) == wanted) return value;
    return {};
}

LinkAnswer sniff_link(const std::string& url, const SniffLimits& limits, std::stop_token stop) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw MediaError("Não foi possível abrir este link.");
    CURL* curl = handle.get();
    SniffState state;
    state.body_limit = std::max<std::size_t>(1, limits.body_bytes);
    state.stop = std::move(stop);
    ConnectGuard guard;  // outlives the transfer
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (limits.public_only) guard.apply(curl, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, SNIFF_MAX_REDIRECTS);
    // Keeps libcurl from using signals for its timeouts, which do not mix well with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, redirects included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0 (X11; Linux x86_64) Velmora-bot");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append returns the head of the grown list, so a reset without the release would
    // free the list it is about to hold. A null return leaves the old list intact and drops that
    // one line.
    for (const auto& line : limits.headers)
        if (curl_slist* list = curl_slist_append(headers.get(), line.c_str())) {
            (void)headers.release();  // the same list, grown (or a new one when it was empty)
            headers.reset(list);
        }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, sniff_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sniff_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    // The progress callback is not called unless NOPROGRESS is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, sniff_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    const CURLcode code = curl_easy_perform(curl);
    // Checked ahead of the transfer's result: a refused connection also fails the transfer and
    // would otherwise end in the general MediaError.
    if (guard.refused()) throw InvalidInputError(PRIVATE_LINK_REFUSED);
    char* final_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
    // The pointer belongs to the curl handle, so its text is copied before the handle goes.
    state.answer.final_url = final_url ? final_url : url;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &state.answer.status);
    // An endless body ends the transfer by a timeout or by our own limit: what came is the answer.
    const bool answered = state.answer.status > 0 &&
                          (code == CURLE_OK || state.enough || code == CURLE_OPERATION_TIMEDOUT);
    if (!answered || state.answer.status >= 400) throw MediaError("Não foi possível abrir este link.");
    return std::move(state.answer);
}

}  // namespace velmora::media
