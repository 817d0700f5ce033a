/*
 * Wraps Opus packets in Ogg pages for a single stream. `headers` must be called once before the
 * first `packet`, because it emits the page that begins the stream; both queue packets in the
 * libogg state and then flush it to a string. The packet number and the granule position run on
 * from call to call, and nothing more is produced after the packet marked as last.
 */
#include "listen/ogg_opus_muxer.h"

#include <opus/opus.h>

#include <stdexcept>
#include <vector>

namespace velmora::listen {

namespace {

void ogg_put_le16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value & 0xff));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
}

void ogg_put_le32(std::vector<unsigned char>& out, std::uint32_t value) {
    // Least significant byte first: 48000 is 0xBB80 and is written as 80 BB 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((value >> shift) & 0xff));
}

void ogg_put_text(std::vector<unsigned char>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

OggOpusMuxer::OggOpusMuxer(std::uint32_t serial, int pre_skip) : pre_skip_(pre_skip) {
    if (ogg_stream_init(&stream_, static_cast<int>(serial)) != 0)
        throw std::runtime_error("Não foi possível preparar o fluxo Ogg.");
}

OggOpusMuxer::~OggOpusMuxer() { ogg_stream_clear(&stream_); }

std::string OggOpusMuxer::flush_pages() {
    std::string out;
    ogg_page page;
    // Flushing forces out a page even when it is far from full. The page points into the stream's
    // own buffers, so its bytes are copied before the next libogg call.
    while (ogg_stream_flush(&stream_, &page) != 0) {
        out.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
        out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
    }
    return out;
}

std::string OggOpusMuxer::headers() {
    std::vector<unsigned char> head;
    ogg_put_text(head, "OpusHead");
    head.push_back(1);  // version
    head.push_back(CHANNELS);
    ogg_put_le16(head, static_cast<unsigned>(pre_skip_));
    ogg_put_le32(head, SAMPLE_RATE);
    ogg_put_le16(head, 0);  // output gain
    head.push_back(0);  // channel mapping family: mono or stereo

    const std::string_view vendor = opus_get_version_string();
    std::vector<unsigned char> tags;
    ogg_put_text(tags, "OpusTags");
    ogg_put_le32(tags, static_cast<std::uint32_t>(vendor.size()));
    ogg_put_text(tags, vendor);
    ogg_put_le32(tags, 0);  // no user comments

    ogg_packet packet{};
    packet.packet = head.data();
    packet.bytes = static_cast<long>(head.size());
    packet.b_o_s = 1;
    packet.granulepos = 0;
    packet.packetno = packet_number_++;
    ogg_stream_packetin(&stream_, &packet);
    // Flushed before the tags are queued; otherwise both headers could share a page, which Ogg
    // Opus does not allow.
    std::string out = flush_pages();

    packet = {};
    packet.packet = tags.data();
    packet.bytes = static_cast<long>(tags.size());
    packet.granulepos = 0;
    packet.packetno = packet_number_++;
    ogg_stream_packetin(&stream_, &packet);
    out += flush_pages();
    return out;
}

std::string OggOpusMuxer::packet(std::span<const std::uint8_t> opus, int samples, bool last) {
    if (ended_) return {};
    // Advanced first, because a page carries the position at the end of its packet: with 960
    // samples each, the first page says 960 and the second 1920.
    granule_ += samples;
    ogg_packet packet{};
    // libogg copies the packet's bytes; it never writes through this pointer.
    packet.packet = const_cast<unsigned char*>(opus.data());
    packet.bytes = static_cast<long>(opus.size());
    packet.e_o_s = last ? 1 : 0;
    packet.granulepos = granule_;
    packet.packetno = packet_number_++;
    ogg_stream_packetin(&stream_, &packet);
    ended_ = last;
    return flush_pages();
}

}  // namespace velmora::listen
