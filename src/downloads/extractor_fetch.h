#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/extraction.h"
#include "media/worker_pool.h"

namespace velmora::downloads {

using Json = nlohmann::ordered_json;

// One item fetched by the media extractor into a folder.
struct ExtractorFetch {
    std::string url;
    std::string mode = "audio";  // "audio" or "video"
    // The fetch options (outtmpl with an escaped stem, retries, merge_output_format, ffmpeg_location,
    // cookiefile, the JavaScript runtime's options...). `format` is always the probe's choice.
    Json options = Json::object();
    std::function<void(const Json& record)> on_progress;
    std::chrono::milliseconds stall_timeout{60000};
};

// Fetches the item: a probe chooses the format (the best for the mode), then the download worker fetches
// it. A YouTube link goes through the player clients in order with their attempts each, every attempt with
// that client's arguments and a format its own probe chose (probed again at a later attempt only while no
// probe of that client has worked); the extractor's "format not available" after a probe ends every try at
// once. Answers the files the extractor wrote; a fetch that wrote nothing fails.
// Failures: media::MediaError / ExtractorError, with the Portuguese sentence where we make one.
std::vector<std::filesystem::path> fetch_with_extractor(media::ExtractionService& extraction,
                                                        media::WorkerPool& downloads, const ExtractorFetch& fetch,
                                                        std::stop_token stop = {});

// "Não foi encontrado um formato de áudio|vídeo disponível para este conteúdo."
std::string no_format_message(const std::string& mode);

}  // namespace velmora::downloads
