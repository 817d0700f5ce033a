#pragma once
// What the page plays when someone listens to a profile: the profile's audio, encoded once to Opus while at
// least one person listens, fanned out to each listener, who gets a well-formed Ogg stream of their own.
//
// Threads: one encoder thread ("VelmoraListen-{name}") runs from the first listener's arrival until the last one
// leaves (its leaving stops and joins it) or the stream closes. It takes the player's blocks from the tap, keeps the
// stream going in real time with silence when none come (paused, stopped, between tracks), and hands each packet to
// every listener's small queue; a listener whose queue is full loses the packet, so a slow listener never holds the
// encoder back. Each listener reads its queue on its own (HTTP) thread, where its Ogg pages are made.
//
// Locks: `lifecycle_` orders the encoder's starts and stops (a new encoder never starts beside one being stopped:
// the tap has one consumer); `mutex_` guards the listeners and their queues, and the encoder takes only this one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "listen/audio_tap.h"
#include "listen/ogg_opus_muxer.h"

namespace velmora::listen {

struct ListenOptions {
    std::size_t max_listeners = 3;
    std::size_t listener_packets = 25;  // half a second per listener
    int bitrate = 112000;
    // With no block for this long the encoder keeps the stream going with silence.
    std::chrono::milliseconds silence_after{40};
    // Every packet is padded to at least this size (0: none). Chromium takes a media stream in 32 KiB blocks and
    // plays nothing of a block until it is complete, so the byte rate, not the bit rate of the sound, sets the
    // delay: 112 kb/s makes a block 2 s of audio, 1600 bytes every 20 ms (about 650 kb/s) makes it 0.4 s.
    std::size_t padded_packet_bytes = 1600;
};

class ListenStream;

// One person listening. Reading happens on one thread (the listener's connection); dropping the object leaves.
class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next bytes of this listener's Ogg stream: its headers first, then a page per packet. Empty when nothing
    // came within `wait`; nothing once the stream has ended (the profile stopped) and its last page was given.
    std::optional<std::string> next(std::chrono::milliseconds wait);
    // Packets this listener lost because it did not read in time.
    std::uint64_t dropped() const;

private:
    friend class ListenStream;
    Listener(std::shared_ptr<ListenStream> stream, std::uint32_t serial, int pre_skip);

    std::shared_ptr<ListenStream> stream_;
    OggOpusMuxer muxer_;
    bool headers_sent_ = false;
    // Under the stream's `mutex_`.
    std::condition_variable ready_;
    std::deque<std::string> packets_;
    bool ended_ = false;
    std::uint64_t dropped_ = 0;
};

class ListenStream : public std::enable_shared_from_this<ListenStream> {
public:
    static constexpr int FRAME_SAMPLES = 960;  // 20 ms at 48 kHz
    static constexpr std::chrono::milliseconds FRAME{20};
    // How often the idle encoder looks at the tap.
    static constexpr std::chrono::milliseconds POLL{5};

    enum class Refusal { not_running, busy };
    struct Joined {
        std::unique_ptr<Listener> listener;  // null when refused
        Refusal refusal = Refusal::busy;
    };

    static std::shared_ptr<ListenStream> create(std::string name, ListenOptions options = {});
    ~ListenStream();
    ListenStream(const ListenStream&) = delete;
    ListenStream& operator=(const ListenStream&) = delete;

    // Where the player offers its blocks.
    const std::shared_ptr<AudioTap>& tap() const { return tap_; }
    // A new listener, starting the encoder if it is the first; refused when the stream is closed or full.
    Joined join();
    // Ends every listener's stream and the encoder; nobody joins afterwards. Idempotent.
    void close();

    std::size_t listeners() const;
    // The encoder thread runs.
    bool encoding() const;
    // Packets encoded since the stream was made.
    std::uint64_t packets() const { return packets_.load(); }
    // Encoder threads running in the whole process.
    static int running_encoders();

private:
    ListenStream(std::string name, ListenOptions options);
    friend class Listener;
    void leave(Listener* listener);
    void stop_encoder_locked();  // with `lifecycle_` held
    void encode(std::stop_token stop);
    void publish(const unsigned char* packet, std::size_t size);

    const std::string name_;
    const ListenOptions options_;
    const std::shared_ptr<AudioTap> tap_ = std::make_shared<AudioTap>();
    int pre_skip_ = 0;
    // One encoded frame of silence: the last packet of a stream that ends.
    std::string silence_packet_;

    std::mutex lifecycle_;  // guards encoder_
    std::jthread encoder_;
    mutable std::mutex mutex_;  // guards the two below and every listener's queue
    std::vector<Listener*> listeners_;
    bool closed_ = false;
    std::atomic<std::uint64_t> packets_{0};
    std::atomic<bool> encoding_{false};  // the encoder thread runs
};

}  // namespace velmora::listen
