/*
 * Turns the fetched files of a list into one ZIP archive. finish_collection finishes the files one
 * by one, going on past single failures, and hands the results to pack_collection_zip, which names
 * them to libzip as entries and has the archive written in one go at the end. Until that final
 * close the source files must stay where they are, because libzip reads their contents only then.
 * The stop token is looked at before packing starts and again by a libzip callback during the
 * write, and failures that end the job come out as DownloadError.
 */
#include "downloads/collection_zip.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "downloads/download_error.h"
#include "downloads/download_names.h"
#include "downloads/download_texts.h"
#include "logging/logger.h"
#include "util/text.h"

namespace velmora::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> COMPRESSED_MEDIA_EXTENSIONS{
    "mp3", "m4a", "aac", "ogg", "oga", "opus", "flac", "mp4", "m4v", "mkv", "webm", "mov", "avi", "zip",
};

constexpr const char* ZIP_WRITE_FAILED_TEXT = "Não foi possível compactar os arquivos da lista.";

// libzip asks this while it writes the archive: non-zero cancels.
int collection_zip_cancelled(zip_t*, void* state) {
    return static_cast<const std::stop_token*>(state)->stop_requested() ? 1 : 0;
}

// The archive being written: discarded (nothing written) unless it was closed.
class ZipArchiveWriter {
public:
    explicit ZipArchiveWriter(const fs::path& path) {
        int error = 0;
        // ZIP_TRUNCATE makes libzip ignore the contents of an archive already at the path instead
        // of adding to it. On failure there is no handle to ask for the reason, so the text has to
        // be built from the bare error code.
        archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive_) {
            zip_error_t description;
            zip_error_init_with_code(&description, error);
            vlog::error("Não foi possível criar o ZIP da lista %s: %s", path.filename().string(),
                        zip_error_strerror(&description));
            zip_error_fini(&description);
        }
    }
    ~ZipArchiveWriter() {
        // Reached with a live handle when packing throws before close(), for example because no
        // file could be added.
        if (archive_) zip_discard(archive_);
    }
    ZipArchiveWriter(const ZipArchiveWriter&) = delete;
    ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;

    zip_t* get() const { return archive_; }
    // Writes the archive; on failure it is discarded and the error's text answered.
    std::optional<std::string> close() {
        if (zip_close(archive_) == 0) {
            archive_ = nullptr;
            return std::nullopt;
        }
        // A failed zip_close leaves the handle open and still owning its error text, so the text
        // is copied before the discard frees it.
        std::string error = zip_strerror(archive_);
        zip_discard(archive_);
        archive_ = nullptr;
        return error;
    }

private:
    zip_t* archive_ = nullptr;
};

}  // namespace

bool is_compressed_media(const fs::path& file) {
    std::string extension = util::to_lower_ascii(file.extension().string());
    if (extension.empty()) return false;
    // The table holds extensions without the dot: "Song.MP3" gives ".mp3" and is looked up as
    // "mp3".
    extension.erase(0, 1);
    for (const std::string_view known : COMPRESSED_MEDIA_EXTENSIONS)
        if (extension == known) return true;
    return false;
}

ZipPacking pack_collection_zip(const fs::path& zip_path, std::string_view folder_name,
                               const std::vector<fs::path>& files, std::uint64_t max_total_bytes,
                               std::stop_token stop) {
    if (stop.stop_requested()) throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
    ZipArchiveWriter writer(zip_path);
    if (!writer.get()) throw DownloadError(DownloadError::Kind::file_system, ZIP_WRITE_FAILED_TEXT);

    // Entry names must not climb out of the folder when the archive is unpacked.
    const std::string folder = safe_filename(folder_name);
    ZipPacking packing;
    std::uint64_t total = 0;
    bool capped = false;
    for (const fs::path& file : files) {
        std::error_code error;
        const std::uint64_t size = fs::file_size(file, error);
        if (error) {
            vlog::error("Arquivo da lista não pôde ser lido para o ZIP: %s (%s)", file.filename().string(),
                        error.message());
            packing.left_out.push_back(file);
            continue;
        }
        // Written as a subtraction so that it cannot overflow: total grows only by sizes that
        // passed this test, so it stays within the cap. With a cap of 100 and a total of 70, a
        // file of 30 still fits, one of 31 is left out, and a later one of 10 is still taken.
        if (size > max_total_bytes - total) {
            vlog::warning("Arquivo da lista ficou fora do ZIP: %s passaria do limite de %s byte(s) da lista.",
                          file.filename().string(), max_total_bytes);
            packing.left_out.push_back(file);
            capped = true;
            continue;
        }
        zip_source_t* source = zip_source_file(writer.get(), file.c_str(), 0, 0);
        std::string entry = file.filename().string();
        std::replace(entry.begin(), entry.end(), '\\', ' ');  // a folder separator where the archive is unpacked
        entry = folder + "/" + entry;
        const zip_int64_t index =
            source ? zip_file_add(writer.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8) : zip_int64_t{-1};
        // Without an overwrite flag libzip refuses a name already in the archive, so the second of
        // two files with the same name ends up in left_out. The archive owns the source only after
        // a successful add; after a refusal it must be freed here.
        if (index < 0) {
            vlog::error("Arquivo da lista não pôde entrar no ZIP: %s (%s)", file.filename().string(),
                        zip_strerror(writer.get()));
            if (source) zip_source_free(source);
            packing.left_out.push_back(file);
            continue;
        }
        zip_set_file_compression(writer.get(), static_cast<zip_uint64_t>(index),
                                 is_compressed_media(file) ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        total += size;
        packing.packed.push_back(file);
    }
    if (packing.packed.empty()) {
        vlog::error("Nenhum arquivo da lista entrou no ZIP %s.", zip_path.filename().string());
        // One file past the cap is enough for this answer, even if the others failed for another
        // reason. An empty list of files gets the general error below.
        if (capped)
            throw DownloadError(DownloadError::Kind::too_large,
                                "Os arquivos da lista passam do limite de tamanho permitido para downloads.");
        throw DownloadError(DownloadError::Kind::file_system, ZIP_WRITE_FAILED_TEXT);
    }
    // libzip keeps the address of the token, which is valid throughout the close because the
    // parameter outlives the writer.
    zip_register_cancel_callback_with_state(writer.get(), collection_zip_cancelled, nullptr, &stop);
    // Reading, deflating and writing all happen in this call. A cancel comes back as a failure
    // like any other, so the token is asked afterwards to tell a stop from a real write error.
    if (auto error = writer.close()) {
        std::error_code ignored;
        fs::remove(zip_path, ignored);
        if (stop.stop_requested()) throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
        vlog::error("Não foi possível gravar o ZIP da lista %s: %s", zip_path.filename().string(), *error);
        throw DownloadError(DownloadError::Kind::file_system, ZIP_WRITE_FAILED_TEXT);
    }
    vlog::info("ZIP da lista gravado: %s com %s arquivo(s), %s byte(s) de mídia.", zip_path.filename().string(),
               packing.packed.size(), total);
    return packing;
}

ZipPacking finish_collection(const std::vector<FetchedListItem>& fetched, const fs::path& folder,
                             const fs::path& zip_path, TargetFormat format, const FinishingContext& finishing,
                             std::uint64_t max_total_bytes, std::stop_token stop) {
    if (fetched.empty())
        throw DownloadError(DownloadError::Kind::nothing_left, "Nenhum item da lista pôde ser baixado.");
    std::vector<fs::path> finished;
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        const FetchedListItem& item = fetched[i];
        if (finishing.set_status)
            finishing.set_status(STATUS_FINISHING_LIST,
                                 item_progress_text(i + 1, fetched.size(), item.file.filename().string()));
        try {
            finished.push_back(finalize_downloaded_media(item.file, format, item.duration_seconds, finishing, stop));
        } catch (const DownloadError& error) {
            // A stop is the one DownloadError that ends the whole list; the others cost only the
            // item at hand.
            if (error.kind() == DownloadError::Kind::stopped) throw;
            vlog::error("Falha ao finalizar item baixado da lista: %s", item.file.filename().string());
        } catch (const std::exception&) {
            vlog::exception(vlog::Level::error, "Falha ao finalizar item baixado da lista: %s",
                            item.file.filename().string());
        }
    }
    if (finished.empty())
        throw DownloadError(DownloadError::Kind::nothing_left, "Nenhum item baixado pôde ser finalizado.");
    if (finishing.set_status) finishing.set_status(STATUS_PACKING_LIST, zip_path.filename().string());
    // A path with a trailing separator has no file name: for "lists/mix/" the parent path is
    // "lists/mix", which gives "mix".
    const fs::path folder_name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    return pack_collection_zip(zip_path, folder_name.string(), finished, max_total_bytes, std::move(stop));
}

}  // namespace velmora::downloads
