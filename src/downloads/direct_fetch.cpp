/*
 * Downloads one media address over HTTP or HTTPS into a file and, where needed, hands it on to be
 * finished in the target format. download_direct_stream plans the file names, lets fetch_to_file
 * do the transfer and then calls the finishing step, unless that is deferred or the source already
 * has the right extension. fetch_to_file drives libcurl from its own loop, while the header and
 * body callbacks leave their findings in a shared DirectTransfer. Once the loop has ended, those
 * findings are judged in a fixed order and turned into a DownloadError. The file is removed on
 * every such failure, since it is kept only after a successful close.
 */
#include "downloads/direct_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "downloads/download_error.h"
#include "logging/logger.h"
#include "media/connect_guard.h"
#include "media/link_guard.h"
#include "media/url.h"
#include "playback/ffmpeg_command.h"
#include "playback/http_feeder.h"
#include "util/text.h"

namespace velmora::downloads {

namespace fs = std::filesystem;

namespace {

// Longest wait of one poll of the transfer: how soon a stall is noticed on a test's manual clock.
constexpr int DIRECT_FETCH_POLL_MS = 100;
constexpr long DIRECT_FETCH_MAX_REDIRECTS = 10;
constexpr std::size_t MAX_SOURCE_EXTENSION = 8;  // with the dot

// libcurl's global set-up must run once before its handles are used, and call_once makes downloads
// starting on several threads wait for it.
void ensure_curl_for_downloads() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "500 MB", "1,5 GB".
std::string download_size_text(std::uint64_t bytes) {
    constexpr double MIB = 1024.0 * 1024.0;
    // Units are powers of 1024: 1610612736 bytes become "1.5 GB" and then "1,5 GB", with the
    // decimal comma of the messages.
    if (bytes >= (1ULL << 30)) {
        std::string text = fmt::format("{:.1f} GB", static_cast<double>(bytes) / (MIB * 1024.0));
        if (const auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
        return text;
    }
    if (bytes >= (1ULL << 20)) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / MIB);
    // Rounds up, so that a small size does not read as zero: 1 byte gives "1 KB" and 1025 bytes
    // give "2 KB".
    return fmt::format("{} KB", (bytes + 1023) / 1024);
}

// The file being written: closed and, unless kept, removed when the fetch ends.
class PartialDownload {
public:
    // Opening truncates a file already at the path. A failure does not throw; the caller has to
    // check file() before using it.
    explicit PartialDownload(fs::path path) : path_(std::move(path)) {
        // "e": close-on-exec, so no child started meanwhile holds the file open.
        file_ = std::fopen(path_.c_str(), "wbe");
    }
    ~PartialDownload() {
        if (file_) std::fclose(file_);
        if (!kept_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    std::FILE* file() const { return file_; }
    // Closes the file; false when what was written did not all reach it.
    bool close() {
        // fclose flushes what is still buffered, so a full disk may show up only here. The stream
        // is gone even when fclose fails, so the pointer is cleared either way and the destructor
        // does not close it twice.
        const bool ok = file_ && std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
};

// What the callbacks of one transfer see and decide.
struct DirectTransfer {
    // libcurl reports a callback's refusal only as a general write error, so the callback notes
    // the real reason here before it returns 0.
    enum class Abort { none, announced_too_large, too_large, http_status, write_failed };

    std::FILE* file = nullptr;
    const DirectFetchLimits* limits = nullptr;
    long status = 0;  // of the answer being read (each redirect starts a new one)
    std::optional<std::uint64_t> content_length;
    std::uint64_t bytes = 0;
    // Time of the last header line or body chunk, on the limits' clock. It is set before the
    // transfer starts, so time spent connecting counts towards a stall as well.
    util::Clock::time_point last_progress{};
    Abort abort = Abort::none;
};

// Accepts the text only if all of it is a number that fits: "12a", "-1", an empty text and a value
// past 64 bits are refused.
bool direct_fetch_count(std::string_view text, std::uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && !text.empty();
}

// Nothing may be thrown through libcurl's C frames: the callbacks only note what they find.
size_t on_direct_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<DirectTransfer*>(user);
    const std::string_view line(data, size * count);
    t.last_progress = t.limits->clock->now();
    // A status line opens a new answer, so the length announced by a redirect must not be held
    // against the answer that follows it. In "HTTP/1.1 200 OK" the three characters after the
    // first space give 200; a status that cannot be read counts as 0.
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        std::uint64_t status = 0;
        t.status = space != std::string_view::npos && direct_fetch_count(line.substr(space + 1, 3), status)
                       ? static_cast<long>(status)
                       : 0;
        t.content_length.reset();
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // The end of one answer's headers: redirects and interim answers pass, the final one is judged now,
        // before a byte of its body is taken.
        if (t.status >= 400) {
            t.abort = DirectTransfer::Abort::http_status;
            return 0;
        }
        // A length equal to the limit is still allowed. Lengths of redirects and error answers are
        // not compared, as their bodies are not the file.
        if (t.status >= 200 && t.status < 300 && t.content_length && *t.content_length > t.limits->max_bytes) {
            t.abort = DirectTransfer::Abort::announced_too_large;
            return 0;
        }
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    if (util::to_lower_ascii(util::trim(line.substr(0, colon))) == "content-length") {
        std::uint64_t length = 0;
        // An unreadable length stays unknown, and the count in on_direct_body then enforces the
        // limit alone.
        if (direct_fetch_count(util::trim(line.substr(colon + 1)), length)) t.content_length = length;
    }
    return line.size();
}

size_t on_direct_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<DirectTransfer*>(user);
    const size_t length = size * count;
    // libcurl discards the bodies of redirects it follows, so a 3xx body seen here belongs to a
    // final answer, such as a redirect without a Location header. It must not be saved as media.
    if (t.status < 200 || t.status >= 300) {
        t.abort = DirectTransfer::Abort::http_status;
        return 0;
    }
    // The limit holds even when the server announced no length or a wrong one. With a limit of
    // 1000 and 900 bytes written, a chunk of 100 passes and one of 101 aborts before any of it is
    // written. The subtraction cannot wrap, because bytes never passes the limit.
    if (length > t.limits->max_bytes - t.bytes) {
        t.abort = DirectTransfer::Abort::too_large;
        return 0;
    }
    if (std::fwrite(data, 1, length, t.file) != length) {
        t.abort = DirectTransfer::Abort::write_failed;
        return 0;
    }
    t.bytes += length;
    t.last_progress = t.limits->clock->now();
    if (t.limits->on_progress) {
        // A listener that throws is logged and the download goes on. It runs inside the transfer,
        // so a slow one holds up receiving.
        try {
            t.limits->on_progress(t.bytes, t.content_length);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Falha no aviso de progresso do download direto");
        }
    }
    return length;
}

struct CurlEasyForDownload {
    CURL* curl = nullptr;
    // libcurl does not copy this list, so it has to live as long as the transfer uses it and is
    // freed here.
    curl_slist* headers = nullptr;
    CurlEasyForDownload() {
        ensure_curl_for_downloads();
        curl = curl_easy_init();
    }
    ~CurlEasyForDownload() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
    CurlEasyForDownload(const CurlEasyForDownload&) = delete;
    CurlEasyForDownload& operator=(const CurlEasyForDownload&) = delete;
};

struct CurlMultiForDownload {
    CURLM* multi = curl_multi_init();
    CURL* attached = nullptr;
    ~CurlMultiForDownload() {
        // An easy handle has to leave its multi handle before either is cleaned up.
        if (attached) curl_multi_remove_handle(multi, attached);
        if (multi) curl_multi_cleanup(multi);
    }
    CurlMultiForDownload() = default;
    CurlMultiForDownload(const CurlMultiForDownload&) = delete;
    CurlMultiForDownload& operator=(const CurlMultiForDownload&) = delete;
};

[[noreturn]] void fail_direct_fetch(DownloadError::Kind kind, const std::string& message) { throw DownloadError(kind, message); }

}  // namespace

std::string direct_source_extension(std::string_view url) {
    const auto parsed = media::parse_url(url);
    // An address that does not parse is cut at its first "?" or "#", so that a dot in the query is
    // not taken for an extension.
    std::string_view path = parsed ? std::string_view(parsed->path) : url.substr(0, url.find_first_of("?#"));
    path = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const auto dot = path.rfind('.');
    // Leading dots make no extension (".mp3" is a name).
    if (dot == std::string_view::npos || path.find_first_not_of('.') >= dot) return ".bin";
    const std::string extension = util::to_lower_ascii(path.substr(dot));
    if (extension.size() < 2 || extension.size() > MAX_SOURCE_EXTENSION) return ".bin";
    for (std::size_t i = 1; i < extension.size(); ++i) {
        const char c = extension[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ".bin";
    }
    return extension;
}

DirectFile plan_direct_file(std::string_view url, const fs::path& directory, std::string_view stem,
                            TargetFormat format, bool defer_finishing) {
    const std::string target_extension = "." + std::string(format_extension(format));
    const std::string source_extension = direct_source_extension(url);
    DirectFile plan;
    plan.target = directory / (std::string(stem) + target_extension);
    // With stem "song" and target extension ".mp3", an MP3 source is written straight to
    // "song.mp3" and a WAV source to "song.download.wav". Deferred finishing uses the ".download"
    // name even when the extensions match, which leaves the target name free.
    // download_direct_stream compares the two paths to see whether finishing is still due.
    plan.written = source_extension == target_extension && !defer_finishing
                       ? plan.target
                       : directory / (std::string(stem) + ".download" + source_extension);
    return plan;
}

std::uint64_t fetch_to_file(const media::StreamRecord& stream, const fs::path& path, const DirectFetchLimits& limits,
                            std::stop_token stop) {
    const std::string label = playback::safe_stream_label(stream.stream_url);
    // Comes before the file is opened, so a job that was already stopped leaves an existing file
    // at the path untouched.
    if (stop.stop_requested()) fail_direct_fetch(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
    PartialDownload partial(path);
    if (!partial.file()) {
        vlog::error("Não foi possível criar o arquivo do download direto %s: %s", path.filename().string(),
                    std::generic_category().message(errno));
        fail_direct_fetch(DownloadError::Kind::file_system, "Não foi possível gravar o arquivo baixado.");
    }
    vlog::info("Baixando mídia direta: %s", label);

    // A copy, so that a missing clock can be filled in. The callbacks reach it through
    // transfer.limits, so it has to live until the transfer is over.
    DirectFetchLimits checked = limits;
    if (!checked.clock) checked.clock = util::steady_clock();
    DirectTransfer transfer;
    transfer.file = partial.file();
    transfer.limits = &checked;
    transfer.last_progress = checked.clock->now();

    media::ConnectGuard guard;  // outlives the transfer
    // The multi handle is declared after the easy one and so is destroyed first, detaching the
    // easy handle while that still exists.
    CurlEasyForDownload easy;
    CurlMultiForDownload multi;
    if (!easy.curl || !multi.multi) fail_direct_fetch(DownloadError::Kind::network, "Não foi possível baixar o arquivo.");
    CURL* curl = easy.curl;
    curl_easy_setopt(curl, CURLOPT_URL, stream.stream_url.c_str());
    // Both settings are needed: the first covers the address itself, the second where redirects
    // lead, so a redirect to another scheme such as file: fails.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (stream.public_only) guard.apply(curl, stream.stream_url);
    // Asks for the body unencoded. No decoding is set up on this handle, so a compressed answer
    // would land in the file as it came.
    for (const auto& line : playback::media_request_headers(stream, {"Accept-Encoding: identity"}))
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, DIRECT_FETCH_MAX_REDIRECTS);
    // Keeps libcurl from using signals, which affect the whole process and do not suit a program
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(DIRECT_FETCH_READ_BYTES));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_direct_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_direct_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle(multi.multi, curl);
    multi.attached = curl;

    bool stopped = false;
    bool stalled = false;
    CURLcode code = CURLE_OK;
    {
        // Wakes the poll at once when the manager closes; ends before the multi handle does.
        std::stop_callback wake(stop, [handle = multi.multi] { curl_multi_wakeup(handle); });
        int running = 1;
        while (true) {
            if (curl_multi_perform(multi.multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            // Tested before the stop and the stall, so a transfer that has just ended is judged by
            // its own result. A callback that returned 0 also ends the transfer and leads here.
            if (running == 0) break;
            if (stop.stop_requested()) {
                stopped = true;
                break;
            }
            // Measures silence, not total time: with a time-out of 30 s, a server sending
            // something every 20 s is not cut off, however long the file takes.
            if (checked.clock->now() - transfer.last_progress >= checked.stall_timeout) {
                stalled = true;
                break;
            }
            curl_multi_poll(multi.multi, nullptr, 0, DIRECT_FETCH_POLL_MS, nullptr);
        }
        int left = 0;
        // libcurl delivers the transfer's result only through this queue. After a stop or a stall
        // there is usually no such message and code stays CURLE_OK, which is why those two have
        // flags of their own.
        while (CURLMsg* message = curl_multi_info_read(multi.multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
    }
    long final_status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &final_status);

    // The order of these checks matters: a refused connection or a callback's abort also leaves a
    // general libcurl error in code, so the specific reasons have to be asked before code is.
    if (stopped) {
        vlog::info("Download direto cancelado após %s byte(s): %s", transfer.bytes, label);
        fail_direct_fetch(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
    }
    if (guard.refused()) {
        vlog::warning("Download direto recusado: %s", media::PRIVATE_LINK_REFUSED);
        fail_direct_fetch(DownloadError::Kind::private_address, media::PRIVATE_LINK_REFUSED);
    }
    if (transfer.abort == DirectTransfer::Abort::announced_too_large ||
        transfer.abort == DirectTransfer::Abort::too_large) {
        // The length can be read without a test below, because this abort is set only when one was
        // announced.
        const bool announced = transfer.abort == DirectTransfer::Abort::announced_too_large;
        vlog::warning("Download direto passa do limite de %s byte(s) (%s %s): %s", checked.max_bytes,
                      announced ? "anunciado" : "recebido",
                      announced ? std::to_string(*transfer.content_length) : "mais que isso", label);
        fail_direct_fetch(DownloadError::Kind::too_large,
                   "O arquivo passa do limite de " + download_size_text(checked.max_bytes) + " para downloads.");
    }
    if (stalled) {
        vlog::warning("Download direto parado sem receber dados por %.0f s após %s byte(s): %s",
                      std::chrono::duration<double>(checked.stall_timeout).count(), transfer.bytes, label);
        fail_direct_fetch(DownloadError::Kind::stalled, "O download parou de receber dados e foi interrompido.");
    }
    if (transfer.abort == DirectTransfer::Abort::write_failed) {
        vlog::error("Não foi possível gravar o download direto %s: %s", path.filename().string(),
                    std::generic_category().message(errno));
        fail_direct_fetch(DownloadError::Kind::file_system, "Não foi possível gravar o arquivo baixado.");
    }
    const long status = transfer.status ? transfer.status : final_status;
    // The second half catches final answers that ended normally without a body, such as a 304,
    // which on_direct_body never saw. A 204 passes here and fails below for having no data.
    if (transfer.abort == DirectTransfer::Abort::http_status || (code == CURLE_OK && (status < 200 || status >= 300))) {
        vlog::warning("Download direto recusado pelo servidor: HTTP %s (%s)", status, label);
        fail_direct_fetch(DownloadError::Kind::http_status,
                   "O servidor recusou o download (HTTP " + std::to_string(status) + ").");
    }
    // Covers connection and name errors, too many redirects, and a connection closed before the
    // announced length had arrived.
    if (code != CURLE_OK) {
        vlog::warning("Falha no download direto após %s byte(s): %s (%s)", transfer.bytes, curl_easy_strerror(code),
                      label);
        fail_direct_fetch(DownloadError::Kind::network, "Não foi possível baixar o arquivo do endereço informado.");
    }
    if (transfer.bytes == 0) {
        vlog::warning("Download direto terminou sem dados: %s", label);
        fail_direct_fetch(DownloadError::Kind::network, "O servidor não enviou nenhum dado do arquivo.");
    }
    // Must come before keep(): if the last buffered bytes cannot be written, the destructor still
    // removes the incomplete file.
    if (!partial.close()) {
        vlog::error("Não foi possível gravar o download direto %s", path.filename().string());
        fail_direct_fetch(DownloadError::Kind::file_system, "Não foi possível gravar o arquivo baixado.");
    }
    partial.keep();
    vlog::info("Download direto concluído: %s byte(s) em %s", transfer.bytes, path.filename().string());
    return transfer.bytes;
}

fs::path download_direct_stream(const DirectDownload& request, const DirectFetchLimits& limits,
                                const FinishingContext& finishing, std::stop_token stop) {
    const DirectFile plan = plan_direct_file(request.stream.stream_url, request.directory, request.stem,
                                             request.format, request.defer_finishing);
    fetch_to_file(request.stream, plan.written, limits, stop);
    // With deferred finishing the caller gets the raw download and has to finish it later.
    if (request.defer_finishing || plan.written == plan.target) return plan.written;
    try {
        // If finishing fails or is stopped, the raw download is of no more use and is removed
        // before the error goes on to the caller unchanged.
        finish_direct_media(plan.written, plan.target, request.format, request.stream.duration, finishing, stop);
    } catch (...) {
        std::error_code ignored;
        fs::remove(plan.written, ignored);
        throw;
    }
    return plan.target;
}

}  // namespace velmora::downloads
