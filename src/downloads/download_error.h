#pragma once
// Why fetching, finishing or packing a download failed. The message is a complete Portuguese sentence for the
// user; the kind lets the caller tell a cancelled job from a failed one without reading the sentence.
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::downloads {

class DownloadError : public std::runtime_error {
public:
    enum class Kind {
        stopped,            // the stop token was requested (the manager is closing)
        too_large,          // the size cap was announced or reached
        stalled,            // no byte arrived within the stall limit
        private_address,    // a connection for a user's link would have reached a local or private address
        http_status,        // the server answered with an error status
        network,            // the transfer failed otherwise
        file_system,        // a file could not be written, moved or read
        no_ffmpeg,          // no FFmpeg executable to finish with
        conversion_failed,  // FFmpeg ended with an error
        conversion_timed_out,
        nothing_left,       // a list of which no file could be used
    };

    DownloadError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

inline constexpr const char* DOWNLOAD_STOPPED_TEXT = "O download foi cancelado.";

}  // namespace velmora::downloads
