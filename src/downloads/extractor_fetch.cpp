/*
 * Gets one media item in two steps: a probe asks the extraction service which format suits the
 * mode, then the download worker pool fetches with exactly that format. fetch_with_extractor
 * drives both. Links outside YouTube get one probe and one download, while YouTube links loop over
 * the configured clients and their attempts, keeping each client's probed format for its later
 * attempts. Failures travel as exceptions: extractor download errors let the loop go on, and other
 * errors leave it.
 */
#include "downloads/extractor_fetch.h"

#include <map>
#include <optional>

#include "logging/logger.h"
#include "media/errors.h"
#include "media/format_selection.h"

namespace velmora::downloads {

namespace {

// Longest a probe may take (the same bound as the searches' extractions).
constexpr std::chrono::milliseconds FETCH_PROBE_TIMEOUT{90000};

// The format the probe of `options` finds for `mode`; fails the item without one.
std::string probed_format(media::ExtractionService& extraction, const ExtractorFetch& fetch, const Json& options,
                          const std::stop_token& stop) {
    const Json info = extraction.extract(fetch.url, media::probe_options(options), FETCH_PROBE_TIMEOUT, stop);
    const std::string format = media::best_selector(info, fetch.mode);
    if (format.empty()) {
        vlog::error("Sondagem de download não retornou formato %s utilizável para %s. %s", fetch.mode, fetch.url,
                    media::probe_summary(info));
        throw media::MediaError(no_format_message(fetch.mode));
    }
    vlog::info("Formato selecionado para download %s: %s", fetch.mode, format);
    return format;
}

std::vector<std::filesystem::path> fetched_files(media::WorkerPool& downloads, const ExtractorFetch& fetch,
                                                 Json options, const std::stop_token& stop) {
    media::DownloadRequest request;
    request.url = fetch.url;
    request.options = std::move(options);
    request.stall_timeout = fetch.stall_timeout;
    request.on_progress = fetch.on_progress;
    media::DownloadResult result = downloads.download(request, stop);
    // Callers may take the first file without checking, so an empty result has to end here as an
    // error.
    if (result.files.empty()) throw media::MediaError("O download não gerou arquivo.");
    return result.files;
}

}  // namespace

std::string no_format_message(const std::string& mode) {
    return mode == "video" ? "Não foi encontrado um formato de vídeo disponível para este conteúdo."
                           : "Não foi encontrado um formato de áudio disponível para este conteúdo.";
}

std::vector<std::filesystem::path> fetch_with_extractor(media::ExtractionService& extraction,
                                                        media::WorkerPool& downloads, const ExtractorFetch& fetch,
                                                        std::stop_token stop) {
    Json options = fetch.options;
    if (!media::is_youtube_url(fetch.url)) {
        // The right side is evaluated first, so the probe still sees the caller's own "format",
        // which its answer then replaces.
        options["format"] = probed_format(extraction, fetch, options, stop);
        return fetched_files(downloads, fetch, std::move(options), stop);
    }
    // Set before the loop so that the copy made for each attempt, and the probe built from it,
    // carry the same address.
    if (const std::string address = extraction.source_address_for(fetch.url); !address.empty())
        options["source_address"] = address;

    const std::vector<std::string>& clients = extraction.youtube_clients();
    const int attempts = extraction.youtube_client_attempts();
    std::optional<media::ExtractorError> last;
    std::map<std::string, std::string> probed;  // client -> the format its probe chose
    for (std::size_t c = 0; c < clients.size(); ++c) {
        const std::string& client = clients[c];
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (stop.stop_requested()) throw media::MediaError("O download foi cancelado.");
            // A fresh copy per attempt keeps one client's arguments and format out of the next
            // client's try.
            Json attempt_options = options;
            attempt_options["extractor_args"] =
                extraction.youtube_extractor_args(fetch.url, options.value("extractor_args", Json::object()), client);
            try {
                if (!probed.contains(client)) {
                    // Only this client: the probe must see what this attempt will fetch.
                    Json probe = attempt_options;
                    probe["_preferred_youtube_client"] = client;
                    Json skip = Json::array();
                    // With clients a, b, c and b on trial, the skip list becomes [a, c].
                    for (const auto& other : clients)
                        if (other != client) skip.push_back(other);
                    probe["_skip_youtube_clients"] = std::move(skip);
                    // If the probe throws, no map entry is made, so the client's next attempt
                    // probes again.
                    probed[client] = probed_format(extraction, fetch, probe, stop);
                }
                attempt_options["format"] = probed[client];
                return fetched_files(downloads, fetch, std::move(attempt_options), stop);
            } catch (const media::ExtractorError& error) {
                // Only download errors are worth another attempt or client; other extractor errors
                // go straight to the caller.
                if (!error.download_error()) throw;
                if (media::is_format_unavailable_error(error.what())) {
                    vlog::warning("Download informou formato indisponível após sondagem; abortando retries de máscara "
                                  "para este item.");
                    throw;
                }
                last = error;
                // Affects the log line only: after the last attempt of the last client there is
                // nothing left to announce.
                const bool very_last = c + 1 == clients.size() && attempt == attempts;
                if (!very_last)
                    vlog::warning("Download YouTube com cliente %s falhou na tentativa %s/%s; tentando novamente ou "
                                  "usando próxima máscara.",
                                  client, attempt, attempts);
            }
        }
    }
    // The caller sees the most recent failure. The generic message after it is reached only when
    // no attempt ran, as with an empty client list.
    if (last) throw *last;
    throw media::MediaError("Nao foi possivel baixar este item do YouTube.");
}

}  // namespace velmora::downloads
