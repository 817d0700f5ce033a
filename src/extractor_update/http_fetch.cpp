/*
 * Runs blocking libcurl transfers whose bytes pass through one callback, either into a string or
 * into a file and a digest. Both public functions fill a Sink on their own stack and lend it to
 * transfer(), which checks the address, configures a fresh handle and turns each failure into an
 * UpdateError. The callbacks note in the Sink why they stopped, since libcurl itself reports only
 * a general code; transfer() therefore reads those flags before the code.
 */
#include "extractor_update/http_fetch.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "extractor_update/package_copy.h"
#include "extractor_update/package_index.h"

namespace velmora::extractor_update {

namespace {

// A long because curl_easy_setopt is variadic and reads a long for this option; another integer
// type would be misread.
constexpr long CHUNK_BYTES = 262144;

// The pointers are borrowed and must outlive the transfer; a null one switches that output off.
// max_bytes starts at 0, which refuses any non-empty body, so a caller has to set it.
struct Sink {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
    EVP_MD_CTX* digest = nullptr;
    std::uint64_t received = 0;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    bool write_failed = false;
    std::stop_token stop;
};

// Counts a chunk before storing it, so the outputs never hold more than max_bytes. With a limit of
// 10 and 8 bytes received, a chunk of 4 makes 12 and none of it is kept; a body of exactly 10
// passes.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    sink->received += n;
    if (sink->received > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer with an error
    }
    if (sink->text) sink->text->append(data, n);
    if (sink->file && std::fwrite(data, 1, n, sink->file) != n) {
        sink->write_failed = true;
        return 0;
    }
    if (sink->digest) EVP_DigestUpdate(sink->digest, data, n);
    return n;
}

// libcurl calls this regularly even while no data arrives, so a stop request also ends a stalled
// transfer. A non-zero result aborts it, and transfer() then reports that as a network failure.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Sink*>(user)->stop.stop_requested() ? 1 : 0;
}

void transfer(const std::string& url, Sink& sink, const TransferLimits& limits) {
    if (url.empty()) throw UpdateError("endereço vazio");
    // Both conditions are needed: the test flag alone does not open plain HTTP to other hosts.
    const bool plain_allowed = limits.loopback_http_for_tests && is_loopback_http_url(url);
    if (!plain_allowed && !is_https_index_url(url))
        throw UpdateError("endereço recusado, só https:// é aceito: " + index_url_for_log(url));
    static std::once_flag init;
    // Global setup has to be finished before a handle is created, and threads may arrive here
    // together; call_once makes the others wait.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw UpdateError("curl_easy_init falhou");
    CURL* c = curl.get();
    const long idle = static_cast<long>(limits.idle_timeout.count());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_allowed ? "http,https" : "https");
    // Redirect targets have their own protocol list, so an accepted https address cannot lead on
    // to another scheme.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, plain_allowed ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, idle);
    // Together with the next option: less than 1 byte per second over the idle time, 12 seconds by
    // default, ends the transfer. A slow but moving download has no overall deadline.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, CHUNK_BYTES);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Velmora-bot");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Progress reporting is off by default; without this the progress callback, and with it the
    // stop request, would not be served.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    const CURLcode code = curl_easy_perform(c);
    if (sink.too_large) throw UpdateError("resposta maior que o limite de " + std::to_string(limits.max_bytes) + " bytes");
    if (sink.write_failed) throw UpdateError("falha ao gravar o arquivo baixado");
    if (code != CURLE_OK) throw UpdateError(std::string("falha de rede: ") + curl_easy_strerror(code));
    // An HTTP error such as 404 still ends with CURLE_OK, and its body has already reached the
    // sink. The callers discard that output when this throws.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw UpdateError("resposta HTTP " + std::to_string(status) + " de " + url);
}

}  // namespace

std::string fetch_text(const std::string& url, const TransferLimits& limits, std::stop_token stop) {
    std::string body;
    Sink sink{.text = &body, .max_bytes = limits.max_bytes, .stop = std::move(stop)};
    transfer(url, sink, limits);
    return body;
}

// The digest is fed the same chunks as the file, so the file need not be read again. The result is
// only returned; comparing it with a published value is up to the caller.
std::string download_file(const std::string& url, const std::filesystem::path& file, const TransferLimits& limits,
                          std::stop_token stop) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw UpdateError("SHA-256 indisponível");
    // Mode "wb" empties a file that already exists at this path, so its earlier content is gone
    // even if the transfer then fails.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), std::fclose);
    if (!out) throw UpdateError("não foi possível criar " + file.string());
    Sink sink{.file = out.get(), .digest = digest.get(), .max_bytes = limits.max_bytes, .stop = std::move(stop)};
    try {
        transfer(url, sink, limits);
        // Forces out buffered bytes so that a full disk is noticed here; the smart pointer
        // discards the result of fclose.
        if (std::fflush(out.get()) != 0) throw UpdateError("falha ao gravar o arquivo baixado");
    } catch (...) {
        // Closes the file before removing it. A removal error is ignored so that the original
        // exception reaches the caller.
        out.reset();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64
        // characters.
        text += hex[value[i] >> 4];
        text += hex[value[i] & 15];
    }
    return text;
}

}  // namespace velmora::extractor_update
