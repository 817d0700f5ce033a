/*
 * Runs a small HTTP server on loopback that plays an internet radio station. One thread accepts
 * connections and starts a thread for each, which reads a single request, records it and answers
 * with the endless stream, a stored file or an error. Stream pieces alternate between audio and
 * metadata blocks, and are paced by the clock. Sockets are waited on in short polls, so every loop
 * soon notices stopping_ and the destructor can join the threads. One mutex guards the titles,
 * files and requests, another the list of connections.
 */
#include "support/radio_station.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "util/text.h"

namespace velmora::testing {

namespace {

constexpr std::size_t station_max_request_bytes = 16384;
// The length byte of a block counts units of 16 bytes and holds at most 255, which gives 4080
// bytes.
constexpr std::size_t station_max_block_bytes = 255 * 16;
constexpr int station_poll_ms = 20;

// Sends what the peer takes, in polled steps, so that a client that stops reading never holds the station
// past its end. Returns the bytes sent, or -1 once the connection is gone.
long station_send_some(int fd, std::string_view data) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, station_poll_ms);
    // A timeout counts as zero bytes sent, not as a failure, so that the caller gets to check
    // whether the station is stopping.
    if (ready == 0) return 0;
    if (ready < 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. MSG_DONTWAIT is needed although poll reported room, because a
    // blocking send could still wait for space for the rest of the data.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return static_cast<long>(n);
}

// Repeats partial sends until the data is gone; false means that the station is stopping or the
// peer has left, and part of the data may already be out.
bool station_send_all(int fd, std::string_view data, const std::atomic<bool>& stopping) {
    while (!data.empty()) {
        if (stopping) return false;
        const long n = station_send_some(fd, data);
        if (n < 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string station_lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 would be in a signed char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string station_encode(const std::string& text, TitleEncoding encoding) {
    return encoding == TitleEncoding::latin1 ? latin1_bytes(text) : text;
}

}  // namespace

std::string latin1_bytes(std::string_view utf8) {
    std::string out;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const util::CodePoint c = util::decode_utf8(utf8, pos);
        // For example é (U+00E9) becomes the single byte 0xE9, while € (U+20AC) has no place in
        // the range and becomes '?'.
        out.push_back(c.value <= 0xFF ? static_cast<char>(c.value) : '?');
        pos += c.size;
    }
    return out;
}

std::string icy_block(std::string_view text, bool max_size) {
    text = text.substr(0, std::min(text.size(), station_max_block_bytes));
    // Rounds up to whole units: 20 bytes of text need (20 + 15) / 16 = 2 units, so the block is 33
    // bytes long with its length byte. Empty text gives 0 units and a block of one NUL.
    const std::size_t units = max_size ? 255 : (text.size() + 15) / 16;
    std::string block(1, static_cast<char>(units));
    block.append(text);
    block.resize(1 + units * 16, '\0');
    return block;
}

// Audio left over after the last full interval gets no block: 10 bytes with a metaint of 4 give 4
// bytes, a block, 4 bytes, a block and 2 bytes. The metaint must be above zero, since the loop
// advances by it.
std::string icy_body(std::string_view audio, std::size_t metaint, const std::vector<std::string>& blocks) {
    std::string body;
    std::size_t index = 0;
    while (audio.size() >= metaint) {
        body.append(audio.substr(0, metaint));
        audio.remove_prefix(metaint);
        body.append(index < blocks.size() ? blocks[index] : std::string(1, '\0'));
        ++index;
    }
    body.append(audio);
    return body;
}

RadioStation::RadioStation(RadioStationOptions options) : options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("radio station cannot listen");
    }
    // Port 0 made the system choose a port at bind, so the real number has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listening socket straight away.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RadioStation::~RadioStation() {
    stopping_ = true;
    // The acceptor goes first: once it has ended, no connection can be added behind the swap
    // below, and the listening socket is no longer in use when it is closed.
    acceptor_.join();
    std::vector<Connection> connections;
    {
        std::lock_guard lock(connections_mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.thread.join();
    ::close(listen_fd_);
}

std::string RadioStation::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RadioStation::set_title(std::optional<StationTitle> title) {
    std::lock_guard lock(mutex_);
    live_title_ = std::move(title);
}

void RadioStation::serve(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    files_[path] = File{std::move(body), std::move(content_type)};
}

std::vector<StationRequest> RadioStation::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RadioStation::accept_loop() {
    while (!stopping_) {
        pollfd entry{listen_fd_, POLLIN, 0};
        if (::poll(&entry, 1, station_poll_ms) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(connections_mutex_);
        std::erase_if(connections_, [](Connection& connection) {
            // The flag is the last thing a connection thread sets, so this join does not hold up
            // the acceptor for a client still being served.
            if (!connection.done->load()) return false;
            connection.thread.join();
            return true;
        });
        // Shared between the thread and its list entry, because entries move when the vector grows
        // or is pruned and the thread needs a flag that stays put.
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, done] {
                                    handle(fd);
                                    ::close(fd);
                                    *done = true;
                                }),
                                done});
    }
}

// Serves one request and returns; the caller closes the socket. A head that grows too large, a
// client that leaves early or a stopping station ends it without an answer.
void RadioStation::handle(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (stopping_ || request.size() > station_max_request_bytes) return;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, station_poll_ms) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    StationRequest served;
    served.at = std::chrono::steady_clock::now();
    const std::size_t line_end = request.find("\r\n");
    const std::string first_line = request.substr(0, line_end);
    const std::size_t first_space = first_line.find(' ');
    const std::size_t second_space = first_line.find(' ', first_space + 1);
    // With no space at all, first_space + 1 wraps to 0 and the second search fails too, so such a
    // line also ends up here.
    if (first_space == std::string::npos || second_space == std::string::npos) {
        station_send_all(fd, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n", stopping_);
        return;
    }
    served.method = first_line.substr(0, first_space);
    // In "GET /stream HTTP/1.0" the spaces are at 3 and 11, so the path is the 7 characters from
    // position 4.
    served.path = first_line.substr(first_space + 1, second_space - first_space - 1);
    for (std::size_t at = line_end + 2; at < request.size();) {
        const std::size_t end = request.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string line = request.substr(at, end - at);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos)
            served.headers[station_lower(line.substr(0, colon))] = util::trim(line.substr(colon + 1));
        at = end + 2;
    }
    std::optional<File> file;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any answer is sent, so a client that has its response can rely on
        // finding the request in requests(). The file is copied under the same lock, which leaves
        // the slow sending outside it.
        requests_.push_back(served);
        if (auto found = files_.find(served.path); found != files_.end()) file = found->second;
    }
    const bool head_only = served.method == "HEAD";
    // The stream takes precedence over a file stored at the same path. Without audio the path is
    // treated like any other, which also keeps stream() from dividing by a size of zero.
    if (served.path == options_.stream_path && !options_.audio.empty()) {
        const auto wants = served.headers.find("icy-metadata");
        const bool with_metadata = wants != served.headers.end() && wants->second == "1";
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + options_.content_type +
                           "\r\nicy-name: " + station_encode(options_.name, options_.name_encoding) +
                           "\r\nCache-Control: no-cache\r\n";
        if (with_metadata) head += "icy-metaint: " + std::to_string(options_.metaint) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (station_send_all(fd, head, stopping_) && !head_only) stream(fd, with_metadata);
        return;
    }
    if (!file) {
        station_send_all(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stopping_);
        return;
    }
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + file->content_type +
                             "\r\nContent-Length: " + std::to_string(file->body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    if (station_send_all(fd, head, stopping_) && !head_only) station_send_all(fd, file->body, stopping_);
    ::shutdown(fd, SHUT_WR);
}

// The metadata block after interval `index` of a connection: its title's block when the title differs from the
// last one sent (`sent`), an empty block otherwise.
std::string RadioStation::next_block(std::size_t index, std::optional<std::string>& sent) {
    std::optional<StationTitle> title;
    // Walks the schedule by subtracting each title's length. With titles of 2 and 3 blocks, index
    // 2 leaves 0 and picks the second title, while index 5 runs past both and falls to the live
    // title.
    for (const auto& scheduled : options_.schedule) {
        if (index < scheduled.blocks) {
            title = scheduled;
            break;
        }
        index -= scheduled.blocks;
    }
    if (!title) {
        std::lock_guard lock(mutex_);
        title = live_title_;
    }
    if (!title) return std::string(1, '\0');
    std::string block =
        icy_block("StreamTitle='" + station_encode(title->text, title->encoding) + "';StreamUrl='';", title->max_size);
    if (sent == block) return std::string(1, '\0');
    sent = block;
    return block;
}

// Sends until the station stops, the client goes away or the drop limit is reached. Each round
// either prepares a new piece or continues the pending one, then sends as much as pace and limit
// allow.
void RadioStation::stream(int fd, bool with_metadata) {
    const std::string_view audio = options_.audio;
    const std::size_t metaint = with_metadata && options_.metaint > 0 ? options_.metaint : 0;
    const std::size_t rate = options_.bytes_per_second;
    const auto started = std::chrono::steady_clock::now();
    std::size_t audio_at = 0;
    std::size_t until_block = metaint;
    std::size_t block_index = 0;
    std::optional<std::string> sent_block;
    std::string piece;
    std::string_view pending;
    std::size_t sent = 0;
    while (!stopping_) {
        // pending is a view into piece, so piece may be replaced only once everything in it has
        // been sent.
        if (pending.empty()) {
            if (metaint > 0 && until_block == 0) {
                piece = next_block(block_index++, sent_block);
                until_block = metaint;
            } else {
                std::size_t n = std::min<std::size_t>(audio.size() - audio_at, 4096);
                // Cuts the piece at the interval's end, so a block falls exactly after metaint
                // audio bytes, even where the audio wraps to its start. With 8192 and long audio
                // that is two pieces of 4096, then a block.
                if (metaint > 0) n = std::min(n, until_block);
                piece.assign(audio.substr(audio_at, n));
                audio_at = (audio_at + n) % audio.size();
                if (metaint > 0) until_block -= n;
            }
            pending = piece;
        }
        std::size_t allowed = pending.size();
        if (rate > 0) {
            // A few milliseconds of audio ahead of the clock, as a real station's buffer would allow.
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // At 16000 bytes per second the lead is 320 bytes, or 20 ms, so 16320 bytes are due
            // after one second. The minimum of 1 covers rates below 50, where the division gives
            // 0.
            const auto due = static_cast<std::size_t>(elapsed * static_cast<double>(rate)) + std::max<std::size_t>(rate / 50, 1);
            if (due <= sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            allowed = std::min(allowed, due - sent);
        }
        if (options_.drop_after) {
            if (sent >= *options_.drop_after) break;
            // Trims the last send so that the connection ends at exactly the configured byte, even
            // in the middle of a metadata block.
            allowed = std::min(allowed, *options_.drop_after - sent);
        }
        const long n = station_send_some(fd, pending.substr(0, allowed));
        if (n < 0) return;
        pending.remove_prefix(static_cast<std::size_t>(n));
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace velmora::testing
