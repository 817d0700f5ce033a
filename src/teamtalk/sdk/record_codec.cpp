/*
 * Translates between the SDK's raw records and the program's own structures, using the offsets of
 * a Binding. Numbers are copied byte by byte, while text passes through UTF-8 or UTF-16 depending
 * on the binding's character size. decode_message reads the type number of a message and picks the
 * decoder for its payload; the encoders fill a record that the caller provides. Record lengths are
 * not checked here, so each pointer must lead to a buffer at least as large as the layout's size.
 */
#include "teamtalk/sdk/record_codec.h"

#include <cstring>

#include "util/text.h"

namespace velmora::teamtalk::sdk {

namespace {

// Takes the place of a surrogate that has no partner.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Expects a code point up to 0x10FFFF that is not a surrogate; utf16_to_utf8 replaces lone
// surrogates before calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // A character needs no more UTF-16 units than it has UTF-8 bytes, so the byte count is enough
    // room.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const util::CodePoint c = util::decode_utf8(text, i);
        i += c.size;
        char32_t cp = c.value;
        if (cp >= 0x10000) {
            // Characters past 0xFFFF become a pair, ten bits in each half: U+1F600 leaves 0xF600,
            // giving D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // The index is tested before the next unit is read, so a high half at the very end counts
        // as unpaired.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Reverses the split: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            // The low half has been used; the loop's own step passes the high one.
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

// Returns a view into the caller's units, which must outlive it. The result can be one unit short
// of the maximum: "a", D83D, DE00 cut to 2 gives only "a".
std::u16string_view utf16_prefix(std::u16string_view text, std::size_t max_units) {
    if (text.size() <= max_units) return text;
    std::size_t cut = max_units;
    // Never keep the high half of a pair whose low half falls outside.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] < 0xDC00) --cut;
    return text.substr(0, cut);
}

std::int32_t read_i32(const std::byte* record, std::size_t offset) {
    std::int32_t value = 0;
    // memcpy works at unaligned offsets, where reading through a cast pointer would be undefined;
    // the bytes are taken in the machine's own order.
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::int64_t read_i64(const std::byte* record, std::size_t offset) {
    std::int64_t value = 0;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

void write_i32(std::byte* record, std::size_t offset, std::int32_t value) {
    std::memcpy(record + offset, &value, sizeof value);
}

RecordCodec::RecordCodec(Binding binding) : binding_(std::move(binding)) {}

// Reads up to the terminator or string_length characters, whichever comes first, so a field filled
// to its end without a terminator is not overrun.
std::string RecordCodec::read_text(const std::byte* at) const {
    const std::size_t length = binding_.string_length;
    if (binding_.char_size == 1) {
        const auto* chars = reinterpret_cast<const char*>(at);
        // Malformed bytes are dealt with here, so the rest of the program receives valid UTF-8.
        return util::sanitize_utf8(std::string_view(chars, strnlen(chars, length)));
    }
    std::u16string units;
    for (std::size_t i = 0; i < length; ++i) {
        char16_t unit = 0;
        // Copied rather than cast, since the field may sit at an odd address.
        std::memcpy(&unit, at + i * 2, 2);
        if (unit == 0) break;
        units += unit;
    }
    return utf16_to_utf8(units);
}

// Cuts text that is too long at a character boundary and always terminates it. Bytes of the field
// after the terminator keep what they held.
void RecordCodec::write_text(std::byte* at, std::string_view text) const {
    // Counted in characters of the binding's size: a length of 512 leaves 511 bytes or 511 UTF-16
    // units.
    const std::size_t room = binding_.string_length - 1;  // the terminator stays
    if (binding_.char_size == 1) {
        // Cleaning comes before cutting because it can change the length, and the limit applies to
        // the bytes written.
        const std::string clean = util::sanitize_utf8(text);
        const std::string_view cut = util::utf8_prefix(clean, room);
        std::memcpy(at, cut.data(), cut.size());
        std::memset(at + cut.size(), 0, 1);
        return;
    }
    const std::u16string units = utf8_to_utf16(text);
    const std::u16string_view cut = utf16_prefix(units, room);
    std::memcpy(at, cut.data(), cut.size() * 2);
    // The terminator is a full two-byte unit, as wide as the characters before it.
    std::memset(at + cut.size() * 2, 0, 2);
}

Message RecordCodec::decode_message(const std::byte* record) const {
    const auto& m = binding_.message;
    Message message;
    message.event = static_cast<ClientEvent>(read_i32(record, m.client_event));
    message.source = read_i32(record, m.source);
    const std::byte* payload = record + m.payload;
    // The record's type number, not the event, selects the payload decoder. These numbers come
    // from the binding, which is why this is a chain of comparisons and not a switch.
    const int type = read_i32(record, m.tt_type);
    // For other events the flag keeps its default and the record's value is ignored.
    if (message.event == ClientEvent::cmd_processing) message.active = read_i32(record, m.active) != 0;
    if (type == binding_.user.type) {
        message.payload = decode_user(payload);
    } else if (type == binding_.channel.type) {
        message.payload = decode_channel(payload);
    } else if (type == binding_.text_message.type) {
        message.payload = decode_text_message(payload);
    } else if (type == binding_.remote_file.type) {
        message.payload = decode_remote_file(payload);
    } else if (type == binding_.client_error.type) {
        message.payload = decode_client_error(payload);
    }
    // A type that matches none of the above leaves the payload at its default; event and source
    // are still set.
    return message;
}

User RecordCodec::decode_user(const std::byte* record) const {
    const auto& u = binding_.user;
    User user;
    user.id = read_i32(record, u.user_id);
    user.username = read_text(record + u.username);
    // Read as signed and converted, which keeps all 32 bits, including a set top bit.
    user.user_type = static_cast<std::uint32_t>(read_i32(record, u.user_type));
    user.channel_id = read_i32(record, u.channel_id);
    user.nickname = read_text(record + u.nickname);
    user.state = static_cast<std::uint32_t>(read_i32(record, u.user_state));
    return user;
}

Channel RecordCodec::decode_channel(const std::byte* record) const {
    const auto& c = binding_.channel;
    Channel channel;
    channel.parent_id = read_i32(record, c.parent_id);
    channel.channel_id = read_i32(record, c.channel_id);
    channel.name = read_text(record + c.name);
    // SDK booleans are 32-bit integers; anything but zero counts as true.
    channel.has_password = read_i32(record, c.password) != 0;
    channel.disk_quota = read_i64(record, c.disk_quota);
    return channel;
}

TextMessage RecordCodec::decode_text_message(const std::byte* record) const {
    const auto& t = binding_.text_message;
    TextMessage message;
    message.type = static_cast<TextMsgType>(read_i32(record, t.msg_type));
    message.from_user_id = read_i32(record, t.from_user_id);
    message.from_username = read_text(record + t.from_username);
    message.to_user_id = read_i32(record, t.to_user_id);
    message.channel_id = read_i32(record, t.channel_id);
    message.message = read_text(record + t.message);
    message.more = read_i32(record, t.more) != 0;
    return message;
}

RemoteFile RecordCodec::decode_remote_file(const std::byte* record) const {
    const auto& f = binding_.remote_file;
    RemoteFile file;
    file.channel_id = read_i32(record, f.channel_id);
    file.file_id = read_i32(record, f.file_id);
    file.file_name = read_text(record + f.file_name);
    file.file_size = read_i64(record, f.file_size);
    file.username = read_text(record + f.username);
    file.upload_time = read_text(record + f.upload_time);
    return file;
}

ClientErrorMsg RecordCodec::decode_client_error(const std::byte* record) const {
    const auto& e = binding_.client_error;
    return ClientErrorMsg{read_i32(record, e.error_no), read_text(record + e.error_msg)};
}

ServerProperties RecordCodec::decode_server_properties(const std::byte* record) const {
    return ServerProperties{read_text(record + binding_.server_properties.server_name)};
}

// Mirrors decode_text_message field by field. Only the described fields are written, so the
// remaining bytes of the record stay as the caller prepared them.
void RecordCodec::encode_text_message(const TextMessage& message, std::byte* record) const {
    const auto& t = binding_.text_message;
    write_i32(record, t.msg_type, static_cast<std::int32_t>(message.type));
    write_i32(record, t.from_user_id, message.from_user_id);
    write_text(record + t.from_username, message.from_username);
    write_i32(record, t.to_user_id, message.to_user_id);
    write_i32(record, t.channel_id, message.channel_id);
    write_text(record + t.message, message.message);
    write_i32(record, t.more, message.more ? 1 : 0);
}

// Stores the address of the samples, not the samples themselves: the audio must stay alive and in
// place for as long as the record is in use.
void RecordCodec::encode_audio_block(const AudioBlock& block, std::byte* record) const {
    const auto& a = binding_.audio_block;
    write_i32(record, a.stream_id, block.stream_id);
    write_i32(record, a.sample_rate, block.sample_rate);
    write_i32(record, a.channels, block.channels);
    const auto address = reinterpret_cast<std::uintptr_t>(block.raw_audio);
    // The slot's width follows the binding, so the copy covers exactly the bytes that were checked
    // against the record's size.
    if (binding_.pointer_size == 8) {
        const auto wide = static_cast<std::uint64_t>(address);
        std::memcpy(record + a.raw_audio, &wide, 8);
    } else {
        // Keeps the low 32 bits, which is the whole address where pointers have four bytes.
        const auto narrow = static_cast<std::uint32_t>(address);
        std::memcpy(record + a.raw_audio, &narrow, 4);
    }
    write_i32(record, a.samples, block.samples);
    // The SDK's slot has 32 bits, and the cast to signed only suits write_i32; the bit pattern is
    // what gets stored.
    write_i32(record, a.sample_index, static_cast<std::int32_t>(block.sample_index));
    write_i32(record, a.stream_types, static_cast<std::int32_t>(block.stream_types));
}

}  // namespace velmora::teamtalk::sdk
