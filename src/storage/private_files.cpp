/*
 * Creates missing directories and empty files with access for their owner alone, through POSIX
 * calls. Both functions accept what already exists without touching its mode, so a repeated call
 * changes nothing. A mkdir or open that fails for another reason ends in a filesystem_error that
 * carries the path and an errno value.
 */
#include "storage/private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void create_private_directories(const fs::path& dir) {
    if (dir.empty()) return;
    std::vector<fs::path> missing;
    std::error_code ec;
    // Climbs to the nearest existing ancestor: for /a/b/c with just /a present, missing holds
    // /a/b/c and then /a/b. The loop below walks it backwards because mkdir makes one level and
    // needs the parent first.
    for (fs::path p = fs::absolute(dir); !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        // The root is its own parent, so without this test the climb would not end there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST && fs::is_directory(*it, ec)) continue;  // raced with another creator
            fail("create_private_directories", *it, errno);
        }
        // mkdir applies the umask, which can only take bits away; chmod makes the owner's bits exact.
        ::chmod(it->c_str(), 0700);
    }
    if (!fs::is_directory(dir, ec)) fail("create_private_directories", dir, ENOTDIR);
}

void create_private_file(const fs::path& file) {
    // O_EXCL joins the existence test and the creation in one step, so a file made meanwhile by
    // another process is reported as EEXIST and keeps its content and mode.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        fail("create_private_file", file, errno);
    }
    ::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace velmora::storage
