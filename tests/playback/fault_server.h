#pragma once
// A loopback HTTP server for playback tests: serves files with byte ranges and plays a script of faults on
// successive requests (an early close, a reset, a refusal, a range ignored, a slow drip).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct Fault {
    // endless: no Content-Length, the file sent again and again until the client leaves.
    enum class Kind { none, close_after, reset_after, status, ignore_range, drip, endless };
    Kind kind = Kind::none;
    std::size_t bytes = 0;  // close_after, reset_after: body bytes sent first
    int status = 0;         // status: the refusal sent
    std::chrono::milliseconds drip_pause{0};  // drip: pause between chunks of `bytes` (ends with the server)
};

struct ServedRequest {
    std::string path;
    std::optional<std::uint64_t> range_start;
    std::map<std::string, std::string> headers;  // names lower-cased
};

class FaultServer {
public:
    // Listens on `address` (any loopback address) and `port` (0: one the system picks); throws when it cannot.
    explicit FaultServer(std::string address = "127.0.0.1", int port = 0);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // `headers`: extra response header lines ("ETag: \"x\"").
    void serve(const std::string& path, std::string body, std::vector<std::string> headers = {});
    // Answers `path` with a 302 to `location`.
    void redirect(const std::string& path, std::string location);
    // Faults for the next requests, in order; requests after them are served normally.
    void script(std::vector<Fault> faults);
    std::vector<ServedRequest> requests() const;

private:
    void accept_loop();
    void handle(int fd);

    std::string address_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // guards the three below
    std::map<std::string, std::string> files_;
    std::map<std::string, std::vector<std::string>> extra_headers_;
    std::map<std::string, std::string> redirects_;
    std::vector<Fault> faults_;
    std::vector<ServedRequest> requests_;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A WAV file (48 kHz stereo s16le) whose samples count up: sample n of both channels holds n modulo 65536,
// so the decoded PCM shows every loss or duplicate as a break in the count.
std::string counting_wav(std::size_t frames);
// The PCM a counting WAV decodes to (no header).
std::string counting_pcm(std::size_t frames);

}  // namespace velmora::testing
