#pragma once
// A loopback internet radio station for tests: an endless paced audio body with ICY metadata blocks (titles
// on a schedule or set at any moment, UTF-8 or Latin-1 bytes), optional drops of every connection after some
// bytes, and static files (playlists, HLS segments) at other paths. It records the requests it got.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

enum class TitleEncoding { utf8, latin1 };

struct StationTitle {
    std::string text;  // UTF-8; Latin-1 encoding needs characters up to U+00FF
    TitleEncoding encoding = TitleEncoding::utf8;
    std::size_t blocks = 1;   // metadata intervals the title lasts on a connection
    bool max_size = false;    // the block padded to the largest size (255 * 16 bytes)
};

struct RadioStationOptions {
    std::string stream_path = "/stream";
    std::string audio;                   // the body, sent again and again
    std::string name = "Rádio Velmora";  // icy-name (UTF-8 text; see name_encoding)
    TitleEncoding name_encoding = TitleEncoding::utf8;
    std::string content_type = "audio/mpeg";
    std::size_t metaint = 8192;
    // Body bytes per second on each connection (metadata included); 0 sends as fast as the client reads.
    std::size_t bytes_per_second = 16000;
    // Each connection is closed after this many body bytes (metadata included).
    std::optional<std::size_t> drop_after;
    // Every connection starts with these titles, in order; after them it sends the live title (set_title).
    std::vector<StationTitle> schedule;
};

struct StationRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::chrono::steady_clock::time_point at;     // when its head was read
};

class RadioStation {
public:
    // Listens on 127.0.0.1 at a port the system picks; throws when it cannot.
    explicit RadioStation(RadioStationOptions options);
    // Closes every connection and joins every thread, also while clients are connected and not reading.
    ~RadioStation();
    RadioStation(const RadioStation&) = delete;
    RadioStation& operator=(const RadioStation&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::string stream_url() const { return url(options_.stream_path); }

    // The title every connection sends from its next metadata block on, once its schedule is over (nothing:
    // empty blocks, L = 0). A connection sends a title's block when its title changes, empty blocks otherwise.
    void set_title(std::optional<StationTitle> title);
    // Serves `body` at `path` with the given Content-Type.
    void serve(const std::string& path, std::string body, std::string content_type);
    std::vector<StationRequest> requests() const;

private:
    struct File {
        std::string body;
        std::string content_type;
    };

    void accept_loop();
    void handle(int fd);
    void stream(int fd, bool with_metadata);
    std::string next_block(std::size_t index, std::optional<std::string>& sent);

    RadioStationOptions options_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // guards the three below
    std::optional<StationTitle> live_title_;
    std::map<std::string, File> files_;
    std::vector<StationRequest> requests_;
    // One thread per connection; the finished ones are joined as the next connection comes, so that a station
    // that drops its listeners for hours keeps no trace of the connections it closed.
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex connections_mutex_;
    std::vector<Connection> connections_;
    std::thread acceptor_;
};

// The bytes of a UTF-8 text in Latin-1 (characters above U+00FF become '?').
std::string latin1_bytes(std::string_view utf8);
// One metadata block as a station sends it: the length byte, then `text` padded with NULs to a multiple of 16
// (to 255 * 16 bytes when `max_size`); `text` longer than that is cut.
std::string icy_block(std::string_view text, bool max_size = false);
// A body of `audio` with a metadata block (from `blocks`, an empty one after them) after every `metaint` bytes.
std::string icy_body(std::string_view audio, std::size_t metaint, const std::vector<std::string>& blocks);

}  // namespace velmora::testing
