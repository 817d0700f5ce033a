/*
 * Encodes one profile's audio to Opus on a single thread and shares each packet among its
 * listeners. Joining switches the tap on and starts the thread if none runs; the thread takes
 * blocks or makes up silence, encodes them and appends the packets to the listeners' queues. A
 * listener empties its queue in `next` and wraps the packets in its own Ogg stream. Where both
 * locks are needed, `lifecycle_` is taken before `mutex_`, and `mutex_` is released before the
 * encoder thread is joined.
 */
#include "listen/listen_stream.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "logging/logger.h"
#include "util/thread.h"

namespace velmora::listen {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<int> running_listen_encoders{0};

struct ListenEncoderDeleter {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using ListenEncoderPtr = std::unique_ptr<OpusEncoder, ListenEncoderDeleter>;

ListenEncoderPtr make_listen_encoder(int bitrate) {
    int error = OPUS_OK;
    ListenEncoderPtr encoder(
        opus_encoder_create(OggOpusMuxer::SAMPLE_RATE, OggOpusMuxer::CHANNELS, OPUS_APPLICATION_AUDIO, &error));
    // Throwing here lets the constructor refuse to build a stream, while the encoder thread
    // catches it and ends with a log entry.
    if (!encoder || error != OPUS_OK)
        throw std::runtime_error(std::string("Não foi possível preparar o codificador Opus: ") + opus_strerror(error));
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate));
    return encoder;
}

// Interleaved signed 16-bit little-endian samples, as the player sends them.
void listen_samples_of(const AudioTap::Block& block, std::array<opus_int16, playback::BLOCK_BYTES / 2>& samples) {
    // The low byte comes first: bytes 0x00 0x80 give 0x8000, which is the sample -32768.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<opus_int16>(static_cast<std::uint16_t>(block[2 * i]) |
                                             static_cast<std::uint16_t>(block[2 * i + 1] << 8));
}

// The generator is shared by the streams of the process, and drawing from it changes its state,
// hence the mutex.
std::uint32_t listen_serial() {
    static std::mutex mutex;
    static std::mt19937 numbers{std::random_device{}()};
    std::lock_guard lock(mutex);
    return static_cast<std::uint32_t>(numbers());
}

}  // namespace

// ----- the listener -----

Listener::Listener(std::shared_ptr<ListenStream> stream, std::uint32_t serial, int pre_skip)
    : stream_(std::move(stream)), muxer_(serial, pre_skip) {}

// The stream holds a raw pointer to this listener, so it must be taken off the list before the
// queue and the condition variable are destroyed.
Listener::~Listener() { stream_->leave(this); }

std::optional<std::string> Listener::next(std::chrono::milliseconds wait) {
    std::string out;
    if (!headers_sent_) {
        headers_sent_ = true;
        out = muxer_.headers();
    }
    // The final page went out in an earlier call, so the caller gets the end mark only after it
    // has received every byte.
    if (muxer_.ended()) return std::nullopt;
    std::deque<std::string> packets;
    bool ended = false;
    {
        std::unique_lock lock(stream_->mutex_);
        // With headers in hand there is no wait: they go out at once, along with whatever is
        // queued already.
        if (out.empty()) ready_.wait_for(lock, wait, [&] { return !packets_.empty() || ended_; });
        // Swapping empties the queue in one step, so the pages are built without the lock and the
        // encoder can go on publishing.
        packets.swap(packets_);
        ended = ended_;
    }
    for (const auto& packet : packets)
        out += muxer_.packet({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()},
                             ListenStream::FRAME_SAMPLES);
    // The end-of-stream flag needs a packet to carry it, and the real ones may all have been sent
    // already, so a stored frame of silence closes the stream. It is written only in the
    // constructor and can be read without the lock.
    if (ended) {
        const std::string& last = stream_->silence_packet_;
        out += muxer_.packet({reinterpret_cast<const std::uint8_t*>(last.data()), last.size()},
                             ListenStream::FRAME_SAMPLES, true);
    }
    return out;
}

std::uint64_t Listener::dropped() const {
    std::lock_guard lock(stream_->mutex_);
    return dropped_;
}

// ----- the stream -----

std::shared_ptr<ListenStream> ListenStream::create(std::string name, ListenOptions options) {
    // The constructor is private, so `make_shared` cannot reach it; shared ownership is required
    // because `join` calls `shared_from_this`.
    return std::shared_ptr<ListenStream>(new ListenStream(std::move(name), options));
}

ListenStream::ListenStream(std::string name, ListenOptions options) : name_(std::move(name)), options_(options) {
    // The look-ahead and a frame of silence, from an encoder like the one that runs while someone listens.
    const ListenEncoderPtr encoder = make_listen_encoder(options_.bitrate);
    opus_int32 lookahead = 0;
    // Each listener's header announces this delay as its pre-skip, so it must come from an encoder
    // with the same settings as the running one.
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    pre_skip_ = lookahead;
    const std::array<opus_int16, FRAME_SAMPLES * OggOpusMuxer::CHANNELS> silence{};
    std::array<unsigned char, 1500> packet{};
    const opus_int32 size = opus_encode(encoder.get(), silence.data(), FRAME_SAMPLES, packet.data(),
                                        static_cast<opus_int32>(packet.size()));
    if (size <= 0) throw std::runtime_error("Não foi possível codificar silêncio em Opus.");
    silence_packet_.assign(reinterpret_cast<const char*>(packet.data()), static_cast<std::size_t>(size));
}

ListenStream::~ListenStream() { close(); }

int ListenStream::running_encoders() { return running_listen_encoders.load(); }

std::size_t ListenStream::listeners() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

bool ListenStream::encoding() const { return encoding_.load(); }

ListenStream::Joined ListenStream::join() {
    // Held to the end, so that a `leave` or `close` on another thread cannot stop the encoder
    // between its start and the listener's registration.
    std::lock_guard life(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return {nullptr, Refusal::not_running};
        if (listeners_.size() >= options_.max_listeners) return {nullptr, Refusal::busy};
    }
    // Nobody else joins, leaves or closes meanwhile: the checks above still hold once the encoder runs.
    if (!encoder_.joinable()) {
        // Activated before the thread starts; if the start fails, the tap is switched off again so
        // that blocks are not copied for nobody.
        tap_->set_active(true);
        try {
            encoder_ = util::start_thread("VelmoraListen-" + name_, [this](std::stop_token stop) { encode(stop); });
        } catch (...) {
            tap_->set_active(false);
            throw;
        }
    }
    std::unique_ptr<Listener> listener(new Listener(shared_from_this(), listen_serial(), pre_skip_));
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener.get());
    // On success the refusal value means nothing; the non-null listener tells the caller it
    // joined.
    return {std::move(listener), Refusal::busy};
}

void ListenStream::leave(Listener* listener) {
    std::lock_guard life(lifecycle_);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        std::erase(listeners_, listener);
        last = listeners_.empty();
    }
    // `mutex_` is free again here: the encoder may need it in `publish` to finish its round, and
    // joining it with the lock held would deadlock.
    if (last) stop_encoder_locked();
}

void ListenStream::close() {
    std::lock_guard life(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Listeners stay on the list and leave it when they are destroyed; waking them lets a
        // blocked `next` return its final page at once.
        for (Listener* listener : listeners_) {
            listener->ended_ = true;
            listener->ready_.notify_all();
        }
    }
    stop_encoder_locked();
}

void ListenStream::stop_encoder_locked() {
    tap_->set_active(false);
    if (!encoder_.joinable()) return;
    encoder_.request_stop();
    encoder_.join();
    // Assigning an empty thread makes it not joinable, which is how `join` knows that it must
    // start a new one.
    encoder_ = {};
}

void ListenStream::publish(const unsigned char* packet, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (Listener* listener : listeners_) {
        // The newest packet is the one lost. The listener's muxer counts only the packets it is
        // given, so its granule positions stay continuous across the loss.
        if (listener->packets_.size() >= options_.listener_packets) {
            ++listener->dropped_;
            continue;
        }
        listener->packets_.emplace_back(reinterpret_cast<const char*>(packet), size);
        listener->ready_.notify_one();
    }
    packets_.fetch_add(1);
}

void ListenStream::encode(std::stop_token stop) {
    ++running_listen_encoders;
    encoding_ = true;
    // Resets the flag and the process-wide count on every way out, including the early return when
    // no encoder can be made.
    struct Leave {
        std::atomic<bool>& encoding;
        ~Leave() {
            encoding = false;
            --running_listen_encoders;
        }
    } leave{encoding_};
    ListenEncoderPtr encoder;
    try {
        encoder = make_listen_encoder(options_.bitrate);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Não foi possível ouvir o perfil %s", name_);
        return;
    }
    // Whatever waited from an earlier listening period is stale.
    tap_->drain();
    AudioTap::Block block{};
    std::array<opus_int16, playback::BLOCK_BYTES / 2> samples{};
    // At least the 4000 bytes `opus_encode` may write, and more if the padding asks for more,
    // since padding happens in place.
    std::vector<unsigned char> packet(std::max<std::size_t>(4000, options_.padded_packet_bytes));
    // How far the audio encoded so far reaches in real time. Blocks come paced in real time; when none come,
    // silence keeps the stream going at the same pace, a little behind, so that a block arriving late is not
    // preceded by silence it does not need.
    Steady::time_point covered = Steady::now();
    bool reported = false;
    while (!stop.stop_requested()) {
        const auto now = Steady::now();
        if (tap_->take(block)) {
            // Blocks arriving in a burst add up: two taken at 100 ms move `covered` to 120 and
            // then 140. After a gap it restarts from now.
            covered = std::max(covered, now) + FRAME;
        } else if (now - covered >= options_.silence_after) {
            block.fill(0);
            // With `silence_after` at 40 ms and `covered` at 120, silence starts at 160 and moves
            // it to 140, so the next frame is due at 180. The lower bound limits catching up after
            // a long stall: at 1000 the count resumes from 920, giving three frames at once
            // instead of dozens.
            covered = std::max(covered, now - 2 * options_.silence_after) + FRAME;
        } else {
            std::this_thread::sleep_for(POLL);
            continue;
        }
        listen_samples_of(block, samples);
        opus_int32 size = opus_encode(encoder.get(), samples.data(), FRAME_SAMPLES, packet.data(), 4000);
        const auto padded = static_cast<opus_int32>(options_.padded_packet_bytes);
        // If padding fails, the packet keeps its encoded size and is still sent. A setting of 0
        // never enters this branch.
        if (size > 0 && size < padded && opus_packet_pad(packet.data(), size, padded) == OPUS_OK) size = padded;
        // Only the first failure of a listening period is logged, as a lasting one would repeat
        // for every frame.
        if (size <= 0) {
            if (!reported) vlog::warning("Falha ao codificar o áudio do perfil %s para ouvir: %s", name_, opus_strerror(size));
            reported = true;
            continue;
        }
        publish(packet.data(), static_cast<std::size_t>(size));
    }
}

}  // namespace velmora::listen
