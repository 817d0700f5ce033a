/*
 * Carries a download job from its description to a file in the channel. process_download_job makes
 * the checks that need no fetching, creates the temporary folder, has JobFetching fill it and then
 * uploads the result. JobFetching holds what stays fixed for the job (target format, size cap,
 * FFmpeg setup), and both its single and its collection path go through item(), which chooses
 * between a direct stream and the extractor. A single item is finished at once, while a list's
 * items are finished and zipped together at the end. The stop token goes along with the fetching
 * and finishing.
 */
#include "downloads/job_processing.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "downloads/collection_zip.h"
#include "downloads/download_error.h"
#include "downloads/download_names.h"
#include "downloads/download_texts.h"
#include "downloads/extractor_fetch.h"
#include "logging/logger.h"
#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/js_runtime.h"
#include "media/media_search.h"

namespace velmora::downloads {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MEBIBYTE = 1024ULL * 1024ULL;
constexpr const char* TOO_LARGE_TEXT = "O arquivo passa do tamanho máximo permitido para downloads.";

// A missing key, a value of another type or an item that is no object all read as empty text, so
// callers test only for empty.
std::string text_member(const Json& item, const char* key) {
    if (!item.is_object()) return {};
    const auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Zero stands for "unknown": negative, infinite and non-numeric values end up there too, and
// item() then tries its other source for the duration.
double duration_member(const Json& item) {
    if (!item.is_object()) return 0;
    const auto found = item.find("duration");
    if (found == item.end() || !found->is_number()) return 0;
    const double value = found->get<double>();
    return std::isfinite(value) && value > 0 ? value : 0;
}

// Only a JSON true counts; a string "true" or the number 1 does not.
bool marked_direct(const Json& item) {
    if (!item.is_object()) return false;
    const auto found = item.find("direct");
    return found != item.end() && found->is_boolean() && found->get<bool>();
}

// On failure file_size answers the largest value of its type, which would look like a file past
// every cap, so the error is turned into 0.
std::uint64_t size_or_zero(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// "42%" of an announced length, else the megabytes so far.
std::string direct_progress_text(std::uint64_t bytes, std::optional<std::uint64_t> total) {
    char buffer[48];
    if (total && *total > 0) {
        // 5 MiB of an announced 20 MiB gives "25.0%".
        std::snprintf(buffer, sizeof buffer, "%.1f%%", 100.0 * static_cast<double>(bytes) / static_cast<double>(*total));
    } else {
        // The unit is 1024 * 1024 bytes: 3145728 bytes give "3.0 MB". An announced length of 0
        // also lands here, which avoids dividing by zero.
        std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(MEBIBYTE));
    }
    return buffer;
}

// One job's fetching: the items, the format and the caps it works with.
class JobFetching {
public:
    // Keeps references to the job and the environment, so both must outlive the object. Format and
    // cap are read once here, so a settings change during a long list does not mix formats or
    // limits within one job.
    JobFetching(const DownloadJob& job, const JobEnvironment& environment, int channel, std::stop_token stop)
        : job_(job),
          env_(environment),
          channel_(channel),
          stop_(std::move(stop)),
          format_(target_format_for(job.mode, environment.downloads.text(is_video(job.mode) ? "video_format"
                                                                                            : "audio_format"))),
          cap_(download_size_cap(environment, channel)) {
        // Asked once per job because the callback may start child programs. Without a callback the
        // executable stays empty, and extractor_options() then leaves out "ffmpeg_location".
        finishing_.ffmpeg = env_.ffmpeg ? env_.ffmpeg() : FfmpegSetup{};
        finishing_.limits = env_.limits.finishing;
        finishing_.set_status = env_.set_status;
    }

    fs::path single(const fs::path& folder) {
        std::set<std::string> used;
        fs::path file = item(job_.item, folder, 1, 1, used, channel_, false);
        // The cap is checked again because finishing can enlarge a file that was within it when
        // fetched, for example when compressed audio becomes WAV.
        if (size_or_zero(file) > cap_) throw DownloadError(DownloadError::Kind::too_large, TOO_LARGE_TEXT);
        return file;
    }

    // The list's items: the job's, else the collection listed again, else the current item alone.
    std::vector<Json> list_items() const {
        std::vector<Json> items = job_.items;
        if (items.empty() && job_.collection) items = env_.search->list_collection(*job_.collection);
        if (items.empty() && job_.item.is_object() && !job_.item.empty()) items.push_back(job_.item);
        // May still be empty; collection() turns that into the nothing_left failure.
        return items;
    }

    fs::path collection(const fs::path& temporary, const std::vector<Json>& items) {
        const std::string folder_name = safe_filename(job_.label);
        const std::string zip_name = folder_name + ".zip";
        if (items.empty())
            throw DownloadError(DownloadError::Kind::nothing_left, "A lista não contém itens disponíveis para download.");
        const fs::path folder = temporary / folder_name;
        fs::create_directories(folder);
        // Shared by the whole list, so that two items with the same title get different file names
        // in the one folder.
        std::set<std::string> used;
        std::vector<FetchedListItem> fetched;
        std::uint64_t total_bytes = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Checked outside the try block, so the stop leaves the loop directly instead of
            // counting as one failed item.
            if (stop_.stop_requested()) throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
            try {
                // Channel 0 turns off the per-item check for existing channel files, since only
                // the ZIP reaches the channel. Finishing is deferred, and positions are counted
                // from 1 for the progress text.
                fs::path file = item(items[i], folder, i + 1, items.size(), used, 0, true);
                const std::uint64_t size = size_or_zero(file);
                // An item that would pass the cap is dropped, but the loop goes on because a
                // smaller one may still fit. With a cap of 1024 MiB and 1000 MiB fetched, a 50 MiB
                // item is removed and a later one of 20 MiB is kept, for a total of 1020 MiB.
                if (total_bytes + size > cap_) {
                    vlog::warning("Item %s/%s da lista deixado de fora: a lista passaria do tamanho máximo", i + 1,
                                  items.size());
                    std::error_code ignored;
                    fs::remove(file, ignored);
                    continue;
                }
                total_bytes += size;
                fetched.push_back({file, duration_member(items[i])});
            } catch (const std::exception&) {
                // A failed item is logged and skipped so that the rest of the list survives. A
                // failure during a stop is passed on, since the remaining items must not be tried.
                if (stop_.stop_requested()) throw;
                vlog::exception(vlog::Level::warning, "Falha ao baixar item %s/%s da lista", i + 1, items.size());
            }
        }
        // The ZIP lies beside the item folder, not in it, so it is never among the files it packs.
        const fs::path zip_path = temporary / zip_name;
        finish_collection(fetched, folder, zip_path, format_, finishing_, cap_, stop_);
        return zip_path;
    }

private:
    static bool is_video(MediaMode mode) { return mode == MediaMode::video; }

    // Fetches one item into `folder`; finished into the target format unless `defer` (a list's items are
    // finished once all are fetched). A channel above 0 is checked for a file of the item's stem first.
    fs::path item(const Json& entry, const fs::path& folder, std::size_t index, std::size_t total,
                  std::set<std::string>& used, int channel, bool defer) {
        const Json source = env_.search->download_source(entry);
        const std::string title = display_title(entry, source);
        const std::string stem = unique_stem(title, used);
        // Looked up before any fetching, so a file the channel already has costs no download. The
        // name is passed as a stem because the final extension is not settled yet; for a list,
        // process_download_job passes the full ZIP name instead.
        if (channel > 0 && env_.uploads) {
            const std::string existing = env_.uploads->existing_channel_file(channel, stem, "");
            if (!existing.empty()) throw FileAlreadyInChannelError(existing);
        }
        const std::string progress = item_progress_text(index, total, title);
        // set_status is called without a check, so the environment must supply it; set_progress
        // may be left empty.
        env_.set_status(STATUS_FETCHING, progress);
        const std::string url = text_member(source, "url");
        if (url.empty()) throw media::MediaError("O item não tem endereço para download.");
        // The resolved source's duration wins and the entry's own is the fallback. It sets how
        // long FFmpeg may run, with 0 meaning unknown.
        double duration = duration_member(source);
        if (duration <= 0) duration = duration_member(entry);
        // The result is returned as it is: the direct path receives the format, the finishing
        // context and `defer`, so finishing belongs to it. The extractor path below is finished
        // here instead.
        if (marked_direct(source) || media::is_direct_media_url(url))
            return direct(url, folder, stem, duration, progress, defer);
        const fs::path file = extractor(url, folder, stem, index, total, progress_title(source));
        if (defer) return file;
        return finalize_downloaded_media(file, format_, duration, finishing_, stop_);
    }

    fs::path direct(const std::string& url, const fs::path& folder, const std::string& stem, double duration,
                    const std::string& progress, bool defer) {
        DirectDownload request;
        request.stream.stream_url = url;
        request.stream.duration = duration;
        request.stream.public_only = !env_.search->private_links_allowed();
        request.directory = folder;
        request.stem = stem;
        request.format = format_;
        request.defer_finishing = defer;
        // Works on a copy, so the job's cap and progress callback stay out of the shared
        // environment limits.
        DirectFetchLimits limits = env_.limits.direct;
        limits.max_bytes = cap_;
        // `progress` is captured by value but `this` is a bare pointer, so the callback must not
        // be used after this object is gone.
        limits.on_progress = [this, progress](std::uint64_t bytes, std::optional<std::uint64_t> total) {
            if (env_.set_progress) env_.set_progress(progress + " — " + direct_progress_text(bytes, total));
        };
        return download_direct_stream(request, limits, finishing_, stop_);
    }

    Json extractor_options(const fs::path& folder, const std::string& stem) const {
        Json options = {{"quiet", true},
                        {"no_warnings", true},
                        {"cachedir", false},
                        {"geo_bypass", true},
                        {"noplaylist", true},
                        {"ignoreerrors", false},
                        {"retries", 5},
                        {"fragment_retries", 5},
                        {"concurrent_fragment_downloads", 2},
                        {"outtmpl", output_template(folder, stem)}};
        options = media::apply_js_runtime(options);
        // The "format" set in either branch is only a starting value for the probe, whose choice
        // replaces it. For video, separate picture and sound streams are merged into the target
        // container, so finishing can often just keep or rename the file.
        if (is_video(job_.mode)) {
            options["format"] = "bestvideo+bestaudio/best";
            options["merge_output_format"] = std::string(format_extension(format_));
        } else {
            options["format"] = "bestaudio/best";
        }
        if (!finishing_.ffmpeg.executable.empty()) options["ffmpeg_location"] = finishing_.ffmpeg.executable.string();
        // One of three guards on the size: the progress callback in extractor() and the check of
        // the written file cover what this option does not catch.
        options["max_filesize"] = cap_;
        return env_.search->link_options(std::move(options), media::LinkOrigin::user);
    }

    // Runs one extractor fetch under a stop source of its own, so that a job stop and an oversized
    // file both end it the same way. Afterwards the cause is worked out from too_large and stop_,
    // because the fetch itself cannot tell them apart.
    fs::path extractor(const std::string& url, const fs::path& folder, const std::string& stem, std::size_t index,
                       std::size_t total, const std::string& title) {
        ExtractorFetch fetch;
        fetch.url = url;
        fetch.mode = is_video(job_.mode) ? "video" : "audio";
        fetch.options = extractor_options(folder, stem);
        fetch.stall_timeout = env_.limits.extractor_stall;
        // The fetch ends early when the job stops or the file grows past the cap.
        std::stop_source ended;
        // If the job was already stopped, the callback runs at once. It is declared after `ended`
        // and so destroyed before it, which keeps the captured reference valid.
        std::stop_callback forward(stop_, [&ended] { ended.request_stop(); });
        bool too_large = false;
        fetch.on_progress = [&](const Json& record) {
            // A record without an unsigned "downloaded_bytes" counts as 0 bytes: it cannot trip
            // the cap, but may still update the progress text.
            const std::uint64_t bytes = record.is_object() && record.contains("downloaded_bytes") &&
                                                record["downloaded_bytes"].is_number_unsigned()
                                            ? record["downloaded_bytes"].get<std::uint64_t>()
                                            : 0;
            if (bytes > cap_ && !too_large) {
                too_large = true;
                ended.request_stop();
            }
            if (auto text = extractor_progress_text(record, index, total, title); text && env_.set_progress)
                env_.set_progress(*text);
        };
        const auto& cookies = env_.search->extraction().cookies();
        // Held in a local variable so that the cookie file stays until the fetch has returned or
        // thrown, through every probe and retry that uses its path.
        const std::unique_ptr<media::TemporaryCookieFile> cookie_file =
            cookies ? cookies->temporary_cookie_file() : nullptr;
        if (cookie_file) fetch.options["cookiefile"] = cookie_file->path().string();
        std::vector<fs::path> files;
        try {
            files = fetch_with_extractor(env_.search->extraction(), env_.search->extraction().download_pool(), fetch,
                                         ended.get_token());
        } catch (const std::exception&) {
            // Tested first because exceeding the cap also ends the fetch through a stop request;
            // without this order the user could be told of a stop instead of the size.
            if (too_large) throw DownloadError(DownloadError::Kind::too_large, TOO_LARGE_TEXT);
            if (stop_.stop_requested()) throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
            throw;
        }
        // The extractor names what it wrote: its first file is the item (a merged video is one file).
        const fs::path file = files.front();
        // Progress records need not reveal the final size, so the written file is measured as
        // well. Taking the first file above relies on the fetch failing when it wrote none.
        if (size_or_zero(file) > cap_) throw DownloadError(DownloadError::Kind::too_large, TOO_LARGE_TEXT);
        return file;
    }

    const DownloadJob& job_;
    const JobEnvironment& env_;
    int channel_;
    std::stop_token stop_;
    TargetFormat format_;
    std::uint64_t cap_;
    FinishingContext finishing_;
};

}  // namespace

// A missing, zero or negative setting means the default, so there is no value for "unlimited".
std::uint64_t download_size_cap(const JobEnvironment& environment, int channel) {
    long long megabytes = environment.downloads.integer("max_file_size_mb", DEFAULT_MAX_FILE_SIZE_MB);
    if (megabytes <= 0) megabytes = DEFAULT_MAX_FILE_SIZE_MB;
    // Limiting the setting to 2^30 before multiplying keeps the product at 2^50 bytes at most, so
    // it cannot overflow. The default of 1024 gives 1073741824 bytes.
    std::uint64_t cap = static_cast<std::uint64_t>(std::min<long long>(megabytes, 1LL << 30)) * MEBIBYTE;
    if (channel > 0 && environment.session) {
        // An unknown channel or a quota of 0 leaves the configured cap alone. With a 1024 MiB cap
        // and a 500 MiB quota, the result is 500 MiB.
        if (const auto info = environment.session->channel_info(channel); info && info->disk_quota > 0)
            cap = std::min(cap, static_cast<std::uint64_t>(info->disk_quota));
    }
    return cap;
}

TemporaryFolder::TemporaryFolder(const fs::path& root) {
    const fs::path base = root.empty() ? fs::temp_directory_path() : root;
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (base / (std::string(TEMPORARY_FOLDER_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw DownloadError(DownloadError::Kind::file_system, "Não foi possível criar a pasta temporária do download.");
    path_ = pattern;
}

// Uses the error_code form because an exception leaving a destructor would end the program; a
// folder that cannot be removed is only logged.
TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) vlog::warning("Não foi possível remover a pasta temporária do download %s: %s", path_.string(),
                             error.message());
}

teamtalk::TeamTalkRemoteFile process_download_job(const DownloadJob& job, const JobEnvironment& environment,
                                                  std::stop_token stop) {
    // No session or a negative channel id becomes 0, which the code below treats as "no channel":
    // no lookup of existing files and no quota.
    const int channel = environment.session ? std::max(0, environment.session->current_channel_id()) : 0;
    // Comes before JobFetching is built, since its constructor may already start child programs
    // for the FFmpeg setup.
    if (environment.uploads && environment.uploads->channel_upload_disabled(channel))
        throw ChannelUploadDisabledError();
    JobFetching fetching(job, environment, channel, stop);
    std::vector<Json> list;
    if (job.whole_collection) {
        // Must be built the same way as the ZIP name in collection(), or the lookup would search
        // for a name that is never uploaded.
        const std::string zip_name = safe_filename(job.label) + ".zip";
        if (channel > 0 && environment.uploads) {
            const std::string existing = environment.uploads->existing_channel_file(channel, "", zip_name);
            if (!existing.empty()) throw FileAlreadyInChannelError(existing);
        }
        // Listing may take long: done before anything is written, so a stop leaves nothing behind.
        list = fetching.list_items();
    }
    // Has to live until the function returns: the upload reads the file from this folder, and the
    // destructor clears it on success and on exceptions alike.
    const TemporaryFolder temporary(environment.limits.temporary_root);
    const fs::path file = job.whole_collection ? fetching.collection(temporary.path(), list)
                                               : fetching.single(temporary.path());
    // The last look at the stop token; the upload calls below do not receive it.
    if (stop.stop_requested()) throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
    environment.set_status(STATUS_UPLOADING, file.filename().string());
    if (!environment.uploads) throw DownloadError(DownloadError::Kind::file_system, "Sem canal para enviar o arquivo.");
    // Done before the upload so that the space of expired files can serve the new one.
    environment.uploads->cleanup_expired_uploads(channel);
    const teamtalk::TeamTalkRemoteFile uploaded = environment.uploads->upload_with_quota_recovery(file, channel);
    environment.uploads->schedule_delete(uploaded);
    return uploaded;
}

}  // namespace velmora::downloads
