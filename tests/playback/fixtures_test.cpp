// Fixtures of the playback tests (the loopback fault server, the player fixture). The test build compiles
// files named *_test.cpp, hence the name.
#include "playback/fault_server.h"
#include "playback/player_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a connection
// the client has closed into an error instead of a SIGPIPE that would end the test process. False
// means that some of the data may not have gone out.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Header names differ in case between clients, so handle() stores them through this and tests look
// them up in lower case. The lambda takes unsigned char because std::tolower is undefined for the
// negative values a plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Writes the lowest byte first, as WAV fields need: 48000 is 0xBB80, so four bytes come out as 80
// BB 00 00. `bytes` must not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// Port 0 lets the kernel choose a free port; a given number lets two servers share one port on
// different loopback addresses. The socket is closed by hand before the throw, because a
// constructor that throws gets no destructor call.
FaultServer::FaultServer(std::string address_text, int port) : address_(std::move(address_text)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fault server cannot listen");
    }
    // Reads back the port really bound, which url() needs when port 0 was asked for.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because accept_loop() uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
    // The order matters: the flag ends the loops, and joining the acceptor first means that no
    // handler thread can be added after the list is taken. The listening socket is closed last,
    // when nobody polls it any more.
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    ::close(listen_fd_);
}

std::string FaultServer::url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

// Replaces both the body and the extra headers of a path, also while the server runs; a request
// already being answered keeps the copy it took. Header lines come without their line ending,
// which handle() adds.
void FaultServer::serve(const std::string& path, std::string body, std::vector<std::string> headers) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
    extra_headers_[path] = std::move(headers);
}

void FaultServer::redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = std::move(location);
}

// Drops whatever is left of the former list. Each request that is not redirected takes one fault
// from the front, even if its path is unknown, and once the list is empty requests are answered
// normally.
void FaultServer::script(std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<ServedRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FaultServer::accept_loop() {
    while (!stopping_) {
        // The 20 ms limit lets the loop notice `stopping_` when nobody connects; a blocking accept
        // would hold up the destructor.
        pollfd entry{listen_fd_, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(threads_mutex_);
        // Each connection gets its own thread, so a slow or endless answer does not keep the next
        // request waiting. Finished threads stay in the list until the destructor joins them.
        threads_.emplace_back([this, fd] { handle(fd); });
    }
}

void FaultServer::handle(int fd) {
    std::string request;
    char buffer[4096];
    // A request may arrive in several pieces, so reading goes on until the blank line that ends
    // the headers. A client that leaves before that is not recorded and uses up no fault.
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    ServedRequest served;
    const auto first_space = request.find(' ');
    // The path is what stands between the first two spaces, query included: "GET /a.ts?again=1
    // HTTP/1.1" gives "/a.ts?again=1", which must match the name given to serve() exactly.
    served.path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
    std::size_t at = request.find("\r\n") + 2;
    while (at < request.size()) {
        const auto end = request.find("\r\n", at);
        // An empty line has its end where it starts, and that marks the end of the headers.
        if (end == std::string::npos || end == at) break;
        const std::string line = request.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            served.headers[lower(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
    // stoull stops at the first character that is no digit, so "bytes=1000-" gives 1000 and the
    // end of a range such as "bytes=0-1" is ignored: the answer runs to the end of the file.
    if (auto range = served.headers.find("range"); range != served.headers.end() && range->second.starts_with("bytes="))
        served.range_start = std::stoull(range->second.substr(6));

    Fault fault;
    std::optional<std::string> body;
    std::optional<std::string> location;
    std::vector<std::string> extra;
    {
        // Recording the request and taking its fault happen under one lock, so parallel requests
        // cannot take the same fault. Body and headers are copied, so that serve() can replace
        // them while this answer is still being sent.
        std::lock_guard lock(mutex_);
        requests_.push_back(served);
        if (auto target = redirects_.find(served.path); target != redirects_.end()) {
            location = target->second;
        } else if (!faults_.empty()) {
            fault = faults_.front();
            faults_.erase(faults_.begin());
        }
        if (auto file = files_.find(served.path); file != files_.end()) body = file->second;
        if (auto lines = extra_headers_.find(served.path); lines != extra_headers_.end()) extra = lines->second;
    }
    if (location) {
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + *location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(fd);
        return;
    }
    if (!body) {
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(fd);
        return;
    }
    if (fault.kind == Fault::Kind::status) {
        send_all(fd, "HTTP/1.1 " + std::to_string(fault.status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(fd);
        return;
    }
    const std::uint64_t size = body->size();
    std::uint64_t start = 0;
    std::string head;
    if (served.range_start && fault.kind != Fault::Kind::ignore_range) {
        // A start past the end is clamped to the size, without which substr below would throw.
        start = std::min<std::uint64_t>(*served.range_start, size);
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
               std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
    } else {
        head = "HTTP/1.1 200 OK\r\n";
    }
    for (const auto& line : extra) head += line + "\r\n";
    // Without a length the client has to read until the connection closes, which is what makes an
    // endless answer possible.
    if (fault.kind != Fault::Kind::endless)
        head += "Content-Length: " + std::to_string(size - start) + "\r\n";
    head += "Connection: close\r\n\r\n";
    std::string_view rest = std::string_view(*body).substr(start);
    bool ok = send_all(fd, head);
    if (ok && fault.kind == Fault::Kind::endless) {
        // Repeats the whole body until the client hangs up or the server stops. An empty body is
        // excluded because sending nothing succeeds at once and the loop would spin.
        while (!stopping_ && !body->empty() && send_all(fd, *body)) {
        }
        ::close(fd);
        return;
    }
    if (ok && (fault.kind == Fault::Kind::close_after || fault.kind == Fault::Kind::reset_after)) {
        // The headers promised everything from `start`, so the client can tell that the answer was
        // cut short. `bytes` counts from the start of this answer, not of the file: a range from
        // 10000 with 30000 bytes breaks off at 40000.
        send_all(fd, rest.substr(0, std::min<std::size_t>(fault.bytes, rest.size())));
        if (fault.kind == Fault::Kind::reset_after) {
            // Lingering for zero seconds makes close() send a reset and discard unsent data, so
            // the client sees an error instead of an orderly end and may receive less than
            // `bytes`.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            ::shutdown(fd, SHUT_RDWR);
        }
        ::close(fd);
        return;
    }
    if (ok && fault.kind == Fault::Kind::drip) {
        while (!rest.empty() && !stopping_) {
            // At least one byte goes out per round, so a fault with 0 bytes still gets through.
            // With 32768, a body of 192044 bytes takes six rounds, the last of 28204 bytes.
            const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(fault.bytes, 1), rest.size());
            if (!send_all(fd, rest.substr(0, chunk))) break;
            rest.remove_prefix(chunk);
            // In slices, so that a long pause (a stalled server) ends with the server.
            const auto resume = std::chrono::steady_clock::now() + fault.drip_pause;
            while (!stopping_ && std::chrono::steady_clock::now() < resume)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(10), resume - std::chrono::steady_clock::now()));
        }
    } else if (ok) {
        send_all(fd, rest);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Frame n holds n modulo 65536 in both 16-bit channels, so a lost, repeated or moved piece changes
// the bytes. The pattern repeats after 65536 frames, or 262144 bytes.
std::string counting_pcm(std::size_t frames) {
    std::string pcm;
    pcm.reserve(frames * 4);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto value = static_cast<std::uint32_t>(n & 0xFFFF);
        put_le(pcm, value, 2);
        put_le(pcm, value, 2);
    }
    return pcm;
}

std::string counting_wav(std::size_t frames) {
    const std::string pcm = counting_pcm(frames);
    std::string wav = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36. One second
    // is 192000 bytes of sound, so this field holds 192036 and the file has 192044 bytes.
    put_le(wav, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    wav += "WAVEfmt ";
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);       // PCM
    put_le(wav, 2, 2);       // channels
    put_le(wav, 48000, 4);   // rate
    // Bytes per second, then bytes per frame (two channels of two bytes), then bits per sample.
    put_le(wav, 48000 * 4, 4);
    put_le(wav, 4, 2);
    put_le(wav, 16, 2);
    wav += "data";
    put_le(wav, static_cast<std::uint32_t>(pcm.size()), 4);
    return wav + pcm;
}

}  // namespace velmora::testing


#include "util/process.h"
#include "util/thread_handle.h"

namespace velmora::testing {

void PlayerTest::SetUp() {
    auto section = document.section("player");
    section.set("default_volume", 100);
    section.set("maximum_volume", 150);
    section.set("volume_fading", false);
    section.set("prefetch_delay_seconds", 0.25);
}

void PlayerTest::TearDown() {
    // Closing comes before the wait, since the run threads end only after it. The wait matters
    // because the player's callbacks hold `this` and must not run once the fixture is gone.
    if (player) player->close();
    player.reset();
    // Every run thread ends on its own once the player is closed.
    EXPECT_TRUE(util::ThreadHandle::wait_all(std::chrono::seconds(10)));
}

// The player is returned, not stored: a test has to put it into `player` for TearDown() to close
// it. The callbacks are set before initialize(), so that nothing it reports is missed.
std::shared_ptr<playback::BotPlayer> PlayerTest::make_player(playback::PlayerOptions options) {
    // The lambda owns a copy of `ffmpeg_env` made here, so a test must fill the map before this
    // call. Names not in the map count as unset, whatever the real environment holds.
    options.ffmpeg.getenv = [env = ffmpeg_env](const std::string& name) -> std::optional<std::string> {
        if (auto found = env.find(name); found != env.end()) return found->second;
        return std::nullopt;
    };
    options.reconnect_backoff_seconds = 0.01;
    auto made = playback::BotPlayer::create(document.section("player"), dir.path(), "teste", options);
    made->set_state_callback([this](const std::string& state, const std::optional<config::Json>&) {
        std::lock_guard lock(mutex);
        states_.push_back(state);
        changed.notify_all();
    });
    made->set_error_callback([this](const std::string& message) {
        std::lock_guard lock(mutex);
        errors_.push_back(message);
        changed.notify_all();
    });
    made->set_audio_sink([this](std::optional<std::span<const std::uint8_t>> pcm, int rate, int channels, int samples) {
        std::lock_guard lock(mutex);
        if (pcm) {
            EXPECT_EQ(rate, 48000);
            EXPECT_EQ(channels, 2);
            EXPECT_EQ(samples, 960);
            // A frame is 20 ms: 960 samples at 48000 Hz, times two channels, times two bytes, is
            // 3840.
            EXPECT_EQ(pcm->size(), 3840u);
            // A refused frame is neither recorded nor announced. End marks do not come through
            // here, so they use up none of the refusals.
            if (refuse_next > 0) {
                --refuse_next;
                return false;
            }
        } else {
            EXPECT_EQ(samples, 0);
        }
        SinkEntry entry{!pcm, {}, std::chrono::steady_clock::now()};
        if (pcm) entry.pcm.assign(pcm->begin(), pcm->end());
        sink_.push_back(std::move(entry));
        changed.notify_all();
        return true;
    });
    made->initialize();
    return made;
}

// Makes a sine tone with FFmpeg and offers it in two ways: the returned path names the local file,
// and the server has the same bytes under "/" and `name`.
std::string PlayerTest::tone(const std::string& name, double seconds, int frequency) {
    const auto path = dir.path() / name;
    auto result = util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000:duration=" + std::to_string(seconds),
                  "-ac", "2", "-bitexact", "-y", path.string()},
         .output = util::StreamMode::null});
    EXPECT_TRUE(result.ok()) << result.error;
    server.serve("/" + name, read_file(path));
    return path.string();
}

// The predicate runs with `mutex` held, so it should read the recorded fields directly; states(),
// errors() and sink() lock the same mutex. False means that the limit passed with the predicate
// still false.
bool PlayerTest::wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, predicate);
}

std::vector<std::string> PlayerTest::states() {
    std::lock_guard lock(mutex);
    return states_;
}

std::vector<std::string> PlayerTest::errors() {
    std::lock_guard lock(mutex);
    return errors_;
}

std::vector<SinkEntry> PlayerTest::sink() {
    std::lock_guard lock(mutex);
    return sink_;
}

std::size_t PlayerTest::sink_closes() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(sink_.begin(), sink_.end(), [](const SinkEntry& e) { return e.end; }));
}

// Joins the audible frames alone: silent ones and end marks are left out, so pauses do not disturb
// a comparison with the expected samples.
std::string PlayerTest::sound() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& entry : sink_)
        if (!entry.end && !entry.silent()) out.append(entry.pcm.begin(), entry.pcm.end());
    return out;
}

}  // namespace velmora::testing
