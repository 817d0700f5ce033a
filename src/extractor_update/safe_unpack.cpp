/*
 * Reads a ZIP through libarchive in a single pass and writes the wanted entries below the target.
 * Each header is checked for path, type and declared size before it is decided whether the entry
 * is wanted, so an unwanted entry can also fail the whole archive. Data then goes through
 * write_entry(), which counts the real bytes in a total shared by all entries. An exception ends
 * the pass at once and undoes nothing.
 */
#include "extractor_update/safe_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "extractor_update/package_copy.h"

namespace velmora::extractor_update {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The entry's relative path split into parts; UpdateError when it could leave the target.
std::vector<std::string> checked_parts(const char* raw) {
    // Must come before the string is built, as std::string cannot be made from a null pointer.
    if (!raw || !*raw) throw UpdateError("entrada sem nome no pacote");
    const std::string name = raw;
    // Backslashes and drive prefixes such as "C:" are refused outright instead of being
    // interpreted, so "/" is the only separator left to handle below.
    if (name.front() == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
        (name.size() > 1 && name[1] == ':'))
        throw UpdateError("entrada com caminho absoluto no pacote: " + name);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty and "." parts are dropped: "./pkg//a.py" gives "pkg" and "a.py", and the trailing
    // slash of "pkg/sub/" adds nothing. A name made only of such parts is refused after the loop.
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(start, slash - start);
        // Only a complete ".." part is refused; a name such as "a..b" is an ordinary one.
        if (part == "..") throw UpdateError("entrada que sai da pasta de destino no pacote: " + name);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) throw UpdateError("entrada sem nome no pacote");
    return parts;
}

void write_entry(archive* reader, const fs::path& file, std::uint64_t& total, const UnpackLimits& limits) {
    // An archive need not list a folder before the files in it.
    fs::create_directories(file.parent_path());
    // O_EXCL: a name given twice is refused; O_NOFOLLOW: no link of ours is ever written through.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw UpdateError("entrada repetida ou impossível de gravar: " + file.string());
    // A scope guard: the descriptor is closed on the normal return and on each throw below.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) { ::close(*p); delete p; });
    char buffer[65536];
    while (true) {
        const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) throw UpdateError(std::string("pacote corrompido: ") + archive_error_string(reader));
        // Counted before writing, so the limit is never passed on disk. The header's size cannot
        // replace this count, since it may be absent or smaller than the real data.
        total += static_cast<std::uint64_t>(n);
        if (total > limits.max_total_bytes)
            throw UpdateError("conteúdo do pacote maior que " + std::to_string(limits.max_total_bytes) + " bytes");
        // write() may accept less than it was given. If it takes 40000 of 65536 bytes, the next
        // call continues at offset 40000 with the remaining 25536.
        for (la_ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (written <= 0) throw UpdateError("falha ao gravar " + file.string());
            done += written;
        }
    }
}

}  // namespace

void unpack_package(const fs::path& archive_path, const fs::path& target, const std::set<std::string>& keep,
                    const UnpackLimits& limits) {
    ArchivePtr reader(archive_read_new(), archive_read_free);
    if (!reader) throw UpdateError("libarchive indisponível");
    // Only the ZIP reader is enabled, so a file in another archive format is rejected.
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
        throw UpdateError(std::string("pacote ilegível: ") + archive_error_string(reader.get()));
    fs::create_directories(target);
    std::size_t entries = 0;
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry; other statuses mean that the header cannot be
        // relied on.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            throw UpdateError(std::string("pacote corrompido: ") + archive_error_string(reader.get()));
        // Skipped entries count too. With the default limit entry 20000 is accepted and entry
        // 20001 fails.
        if (++entries > limits.max_entries)
            throw UpdateError("pacote com mais de " + std::to_string(limits.max_entries) + " entradas");
        const auto parts = checked_parts(archive_entry_pathname(entry));
        const auto type = archive_entry_filetype(entry);
        // Links are asked for separately because a hard link can carry the type of a regular file.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            throw UpdateError(std::string("entrada que não é arquivo nem pasta no pacote: ") + archive_entry_pathname(entry));
        // Some ZIP entries give no size in advance. They pass here as 0 and are bounded by the
        // count in write_entry().
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // The sign is tested before the cast, which would turn a negative size into a huge one.
        // The declared size is not added to the total; only written bytes are.
        if (declared < 0 || total + static_cast<std::uint64_t>(declared) > limits.max_total_bytes)
            throw UpdateError("conteúdo do pacote maior que " + std::to_string(limits.max_total_bytes) + " bytes");
        // `keep` names folders, so a regular file at the top level is skipped even if its name is
        // listed. With "pkg" kept, "pkg/a.py" is written, while "other/b.py" and a plain file
        // "pkg" are not.
        if (!keep.contains(parts.front()) || (type == AE_IFREG && parts.size() == 1)) {
            archive_read_data_skip(reader.get());
            continue;
        }
        fs::path destination = target;
        // Built from the checked parts, not from the raw name, so the destination stays below the
        // target.
        for (const auto& part : parts) destination /= part;
        if (type == AE_IFDIR)
            fs::create_directories(destination);
        else
            write_entry(reader.get(), destination, total, limits);
    }
}

}  // namespace velmora::extractor_update
