#pragma once
// Fetching a media file by plain HTTP (podcast episodes, links to media files) into a job's folder, on
// libcurl. Bounded three ways: a size cap (refused at once when announced, cut off when reached), a stall
// limit (no byte for that long ends the fetch, however long a flowing transfer takes) and a stop token (the
// manager's close). A user's link (`public_only`) never connects to a local or private address, redirects
// included. A fetch that fails leaves no partial file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "downloads/media_finishing.h"
#include "media/stream_record.h"
#include "util/clock.h"

namespace velmora::downloads {

// Bytes asked of the connection and written to the file at a time.
inline constexpr std::size_t DIRECT_FETCH_READ_BYTES = 262144;
inline constexpr std::uint64_t DIRECT_FETCH_DEFAULT_MAX_BYTES = 1ULL << 30;  // 1 GiB
inline constexpr std::chrono::seconds DIRECT_FETCH_DEFAULT_STALL{60};

struct DirectFetchLimits {
    std::uint64_t max_bytes = DIRECT_FETCH_DEFAULT_MAX_BYTES;
    // The longest time without a byte (of the answer's headers or body) before the fetch fails; it covers
    // the connection and the wait for the answer too.
    util::Clock::duration stall_timeout = DIRECT_FETCH_DEFAULT_STALL;
    util::ClockPtr clock = util::steady_clock();
    // Called on the fetching thread after each block is written: bytes so far, the announced length when the
    // answer has one. May be empty.
    std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)> on_progress;
};

// The extension of the URL's path, lower-cased with its dot (".mp3"), when it has one of at most 8
// characters with the dot, made of letters and digits only (so that nothing of a URL can name another
// folder or an invalid file); else ".bin".
std::string direct_source_extension(std::string_view url);

// Where a direct fetch writes: `target` is "stem.<format>"; `written` is the target itself when the URL's
// extension is the format's and finishing is not deferred, else "stem.download<source extension>".
struct DirectFile {
    std::filesystem::path target;
    std::filesystem::path written;
};
DirectFile plan_direct_file(std::string_view url, const std::filesystem::path& directory, std::string_view stem,
                            TargetFormat format, bool defer_finishing);

// One GET of `stream.stream_url` with the stream's headers (redirects followed, http and https only) into
// `file`, copied in blocks of DIRECT_FETCH_READ_BYTES. Answers the bytes written. DownloadError on failure
// (`stopped`, `too_large`, `stalled`, `private_address`, `http_status`, `network` (an empty body among them),
// `file_system`), after which `file` does not exist.
std::uint64_t fetch_to_file(const media::StreamRecord& stream, const std::filesystem::path& file,
                            const DirectFetchLimits& limits, std::stop_token stop = {});

// A direct fetch of one item.
struct DirectDownload {
    media::StreamRecord stream;  // URL, headers, `duration` (scales the conversion's deadline), `public_only`
    std::filesystem::path directory;
    std::string stem;            // a unique stem (download_names.h)
    TargetFormat format = TargetFormat::mp3;
    bool defer_finishing = false;  // a list's items are finished after all are fetched
};

// Fetches the item (plan_direct_file, fetch_to_file) and answers the file that holds it: with finishing
// deferred, the written file; else the target, converted from the written file when they differ
// (finish_direct_media). DownloadError on failure; no file of this call is left behind then.
std::filesystem::path download_direct_stream(const DirectDownload& request, const DirectFetchLimits& limits,
                                             const FinishingContext& finishing, std::stop_token stop = {});

}  // namespace velmora::downloads
