#pragma once
// The two transfers of an update over libcurl: a small JSON document read into memory, and a release
// archive streamed to a file through a SHA-256 digest. Both end early on a stop request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace velmora::extractor_update {

struct TransferLimits {
    // Connecting, and any stretch without a byte, longer than this fails the transfer.
    std::chrono::seconds idle_timeout{12};
    std::uint64_t max_bytes = 64u << 20;
    // Tests only, never set from a setting: a plain-HTTP stand-in index on the loopback interface is also
    // accepted. Otherwise every transfer, redirects included, is HTTPS with the certificate checked.
    bool loopback_http_for_tests = false;
};

// The body of a 2xx answer; UpdateError otherwise (an address that is not https://, unless the limits allow a
// loopback stand-in, is refused before any connection).
std::string fetch_text(const std::string& url, const TransferLimits& limits, std::stop_token stop = {});

// Writes the body to `file` in chunks and returns its SHA-256 in lower-case hexadecimal; UpdateError on
// any failure (the partial file is removed).
std::string download_file(const std::string& url, const std::filesystem::path& file, const TransferLimits& limits,
                          std::stop_token stop = {});

}  // namespace velmora::extractor_update
