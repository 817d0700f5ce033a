/*
 * Appends log lines to a file and rolls it over to numbered backups by size. A write takes the
 * mutex, rotates if the line would not fit, reopens the file if none is open, then writes and
 * flushes. A null file_ is how a failed rollover tells the next step to reopen. The _locked
 * helpers expect mutex_ to be held already.
 */
#include "logging/rotating_file_sink.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace velmora::logging {

namespace fs = std::filesystem;

// A folder or file that cannot be opened here throws to the creator, whereas write absorbs later
// failures to open and counts the record as lost.
RotatingFileSink::RotatingFileSink(fs::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    std::lock_guard lock(mutex_);
    open_locked();
}

RotatingFileSink::~RotatingFileSink() {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
}

void RotatingFileSink::open_locked() {
    // Append mode continues the log of an earlier run; "e" closes the descriptor on exec, so child
    // programs do not inherit it.
    file_ = std::fopen(path_.c_str(), "ae");
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFileSink::rotate_locked() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    // Runs from the highest number down so that each target is already vacated: with 3 backups, .2
    // replaces .3, then .1 becomes .2. Going upwards would overwrite .2 before it had moved.
    for (int i = backups_ - 1; i >= 1; --i) {
        fs::path from = path_.string() + "." + std::to_string(i);
        if (fs::exists(from, ec)) fs::rename(from, path_.string() + "." + std::to_string(i + 1), ec);
    }
    if (backups_ > 0) {
        fs::rename(path_, path_.string() + ".1", ec);
    } else {
        fs::remove(path_, ec);
    }
    size_ = 0;
    try {
        open_locked();
    } catch (const std::exception&) {
        // The record that asked for the rollover is counted as lost by the caller, which tries again.
    }
}

bool RotatingFileSink::reopen_locked(const Record& record) {
    try {
        open_locked();
    } catch (const std::exception& error) {
        ++lost_;
        if (!failure_told_) {
            failure_told_ = true;
            std::fprintf(stderr,
                         "velmora-bot: não foi possível reabrir o arquivo de log (%s); novas tentativas a cada "
                         "registro, os registros se perdem até lá\n",
                         error.what());
        }
        return false;
    }
    if (lost_ > 0 || failure_told_) {
        const Record note{record.time, Level::warning, record.thread, "root",
                          format_message("Arquivo de log reaberto após falha: %s registro(s) perdido(s).", lost_), {}};
        // Written straight to the file because write would lock mutex_ again, and it is not
        // recursive.
        const std::string line = format_record(note);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        size_ += line.size() + 1;
    }
    lost_ = 0;
    failure_told_ = false;
    return true;
}

void RotatingFileSink::write(const Record& record, const std::string& formatted) {
    std::lock_guard lock(mutex_);
    const std::uintmax_t length = formatted.size() + 1;
    // The extra byte in length is the line feed: at size 90 and limit 100, a 10-character line
    // makes 101 and rotates. An empty file is not rotated, so an oversized record still gets
    // written; a limit of 0 turns rollover off.
    if (file_ && max_bytes_ > 0 && size_ > 0 && size_ + length > max_bytes_) rotate_locked();
    if (!file_ && !reopen_locked(record)) return;
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
    size_ += length;
}

}  // namespace velmora::logging
