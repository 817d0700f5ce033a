#pragma once
// A downloaded list leaves as one ZIP file: every finished file under "<folder>/<file name>", stored as it
// is when the media is already compressed (deflating an MP3 or a video costs time and saves nothing) and
// deflated otherwise (WAV). A size cap for the whole list keeps the archive within what the channel takes.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "downloads/media_finishing.h"

namespace velmora::downloads {

// Media whose data is already compressed (mp3, m4a, aac, ogg, opus, flac, mp4, m4v, mkv, webm, mov...),
// by the file's extension in any case; these are stored without compression.
bool is_compressed_media(const std::filesystem::path& file);

struct ZipPacking {
    std::vector<std::filesystem::path> packed;    // in the archive, in the order given
    std::vector<std::filesystem::path> left_out;  // past the size cap, or unreadable
};

// Writes a new ZIP file at `zip_path` (replacing one there) with `files` in order, each under
// `folder_name` + "/" + its file name (UTF-8 names). The folder name passes safe_filename and backslashes in
// file names become blanks, so no entry leaves the folder when the archive is unpacked. A file that would take the total of the files' sizes past
// `max_total_bytes` is left out (logged) and the next ones are still tried. DownloadError when nothing could
// be packed (`too_large` when the cap left everything out, else `file_system`), when the archive cannot be
// written (`file_system`) or on a stop request (`stopped`); no ZIP file is left then.
ZipPacking pack_collection_zip(const std::filesystem::path& zip_path, std::string_view folder_name,
                               const std::vector<std::filesystem::path>& files, std::uint64_t max_total_bytes,
                               std::stop_token stop = {});

// One fetched item of a list, its finishing deferred.
struct FetchedListItem {
    std::filesystem::path file;
    double duration_seconds = 0;  // 0: unknown (scales the conversion's deadline)
};

// The end of a whole-list job once its items were fetched into `folder` (failed items already skipped):
// each file is finished (finalize_downloaded_media) after the status "Finalizando arquivos no formato
// escolhido..." with "i/n: file name"; a file that fails is logged and left out. Then the status
// "Compactando download da lista..." with the ZIP's name, and the finished files are packed into `zip_path`
// under the folder's name. Answers what was packed. DownloadError `nothing_left`: "Nenhum item da lista pôde
// ser baixado." when `fetched` is empty, "Nenhum item baixado pôde ser finalizado." when no file could be
// finished; a stop request ends it with `stopped`; packing failures as pack_collection_zip.
ZipPacking finish_collection(const std::vector<FetchedListItem>& fetched, const std::filesystem::path& folder,
                             const std::filesystem::path& zip_path, TargetFormat format,
                             const FinishingContext& finishing, std::uint64_t max_total_bytes,
                             std::stop_token stop = {});

}  // namespace velmora::downloads
