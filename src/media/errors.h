#pragma once
// The errors of the media subsystem. Each message is a complete Portuguese sentence meant for users; some
// are recognised by fragments in the chat layer, so they are produced word for word.
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::media {

class MediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A link or query that cannot be used ("Link inválido.").
class InvalidInputError : public MediaError {
public:
    using MediaError::MediaError;
};

// A whole service is off (Spotify without credentials); the commands answer it apart.
class ServiceUnavailableError : public MediaError {
public:
    using MediaError::MediaError;
};

// What the extractor reported, or why no answer came from it.
enum class ExtractorErrorKind {
    bot_challenge,
    page_reload,
    format_unavailable,
    unsupported,
    unavailable,
    network,
    extractor,     // any other extractor failure
    timed_out,     // the worker overran its deadline and was replaced
    worker_failed, // the worker died, could not start, or answered something unreadable
};

ExtractorErrorKind extractor_error_kind(const std::string& name);

class ExtractorError : public MediaError {
public:
    ExtractorError(ExtractorErrorKind kind, std::string message, bool download_error = false)
        : MediaError(std::move(message)), kind_(kind), download_error_(download_error) {}
    ExtractorErrorKind kind() const { return kind_; }
    // The extractor's own download error (an extraction that failed), as opposed to a failure of ours.
    bool download_error() const { return download_error_; }

private:
    ExtractorErrorKind kind_;
    bool download_error_;
};

}  // namespace velmora::media
