#pragma once
// The package index's JSON metadata of a project: its latest version, the platform-independent release
// archive of a version, and the companion packages a release's default installation pins.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmora::extractor_update {

using Json = nlohmann::ordered_json;

// Program setting that holds the index's address; the default is the public index.
inline constexpr const char* INDEX_URL_SETTING = "extractor_package_index_url";
inline constexpr const char* DEFAULT_INDEX_URL = "https://pypi.org/pypi";

// An index address the updater accepts: https:// with a host and no blanks.
bool is_https_index_url(const std::string& url);
// A plain-HTTP address on the loopback interface (127.0.0.1, localhost, [::1]): a test's stand-in index.
bool is_loopback_http_url(const std::string& url);
// The address without credentials, query or fragment, for the log.
std::string index_url_for_log(const std::string& url);

// "{index}/{project}/json" and "{index}/{project}/{version}/json".
std::string project_metadata_url(const std::string& index_url, const std::string& project);
std::string release_metadata_url(const std::string& index_url, const std::string& project, const std::string& version);

struct ReleaseArchive {
    std::string filename = {};
    std::string url = {};
    std::string sha256;  // lower case; empty when the index published none
};

// The trimmed `info.version`.
std::string latest_version(const Json& metadata);

// The first pure-Python wheel among the files of `version` (`releases[version]`, else `urls` of a
// per-version document).
std::optional<ReleaseArchive> release_archive(const Json& metadata, const std::string& version);

struct Companion {
    std::string project = {};
    std::string version = {};
};

// The requirements of the release's default extra that pin one exact version: those ship in step with the
// release (the extractor's challenge scripts, for one). Open-ended requirements are shared libraries that
// the system provides and are not fetched.
std::vector<Companion> pinned_companions(const Json& metadata);

}  // namespace velmora::extractor_update
