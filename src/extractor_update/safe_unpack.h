#pragma once
// Unpacking a downloaded release archive (a ZIP file) without trusting it: nothing may land outside the
// target folder, links are refused, the unpacked size and the number of entries are bounded, and only the
// package folders asked for are written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace velmora::extractor_update {

struct UnpackLimits {
    std::uint64_t max_total_bytes = 256u << 20;
    std::size_t max_entries = 20000;
};

// Writes the entries under the top-level folders in `keep` into `target` (created when missing); other
// entries are skipped. UpdateError for an absolute path, a ".." part, a link or special file, a repeated
// name, or a limit passed; what was written is then left for the caller to remove.
void unpack_package(const std::filesystem::path& archive, const std::filesystem::path& target,
                    const std::set<std::string>& keep, const UnpackLimits& limits = {});

}  // namespace velmora::extractor_update
