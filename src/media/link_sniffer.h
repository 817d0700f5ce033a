#pragma once
// A first look at what a link's server answers: the final address after redirects, the status, the headers
// and the first bytes of the body. Enough to tell an internet radio (an endless audio body, a playlist file,
// an HLS stream) from a page, without reading an endless body. A user's link never reaches a local or
// private address, redirects included.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velmora::media {

struct LinkAnswer {
    std::string final_url;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last response; names as sent
    bool has_length = false;  // a Content-Length came with the last response
    std::string body;         // at most the bytes asked for
};

struct SniffLimits {
    std::size_t body_bytes = 32768;
    std::chrono::milliseconds timeout{10000};
    bool public_only = true;
    std::vector<std::string> headers;  // request header lines ("Name: value") sent as they are
};

// MediaError when nothing could be read (the server did not answer, or refused: status 400 and above);
// InvalidInputError with the private-address sentence when a connection was refused for that.
LinkAnswer sniff_link(const std::string& url, const SniffLimits& limits, std::stop_token stop = {});

// The value of a header (names compared case-insensitively), empty when absent.
std::string header_value(const LinkAnswer& answer, std::string_view name);

}  // namespace velmora::media
