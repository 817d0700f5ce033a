#pragma once
// What a prepared copy of the media extractor is: a folder holding the extractor's Python package, whose
// version is read from the package's version file without importing it. Also the order of release
// versions and the folder name a version gets.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::extractor_update {

// Any failure of an update step; the message is for the log.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The extractor's project name at the package index and its import name.
inline constexpr const char* EXTRACTOR_PROJECT = "yt-dlp";
inline constexpr const char* EXTRACTOR_PACKAGE = "yt_dlp";

// The import name of a project: lower case, runs of "-", "_" and "." become one "_".
std::string import_name(std::string_view project);

// -1, 0 or 1. Digit runs compare as numbers, letter runs as lower-case text, every number below every
// text; other characters only separate runs; a version that is a prefix of another is the smaller.
int compare_versions(std::string_view a, std::string_view b);
inline bool same_version(std::string_view a, std::string_view b) { return compare_versions(a, b) == 0; }

// The version as a folder-name part: runs of characters other than ASCII letters, digits, "_", "." and "-"
// become one "_", leading and trailing "." and "_" go; "unknown" when nothing is left.
std::string safe_version_name(std::string_view version);

// The version assigned in a version file's text (the first `__version__ = "..."`), trimmed.
std::string version_from_source(std::string_view source);

// True when `folder` holds the extractor package with its entry file and version file.
bool is_valid_copy(const std::filesystem::path& folder);
// The copy's own version; empty when the version file is missing or names none.
std::string copy_version(const std::filesystem::path& folder);

}  // namespace velmora::extractor_update
