#pragma once

// Reads and writes the vendor library's records as raw bytes, by the offsets of the binding file. Text is
// UTF-8 on our side; a binding with 2-byte characters (Windows) stores UTF-16. Text written into a field is
// cut to the field's room (511 bytes of UTF-8, or 511 UTF-16 units) without splitting a character; text read
// from a field stops at its terminator or its end, and invalid sequences become U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "teamtalk/sdk/binding.h"
#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk::sdk {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
// The longest prefix of at most `max_units` units that does not split a surrogate pair.
std::u16string_view utf16_prefix(std::u16string_view text, std::size_t max_units);

// Zeroed bytes for one or more records, aligned for any field.
class RecordBuffer {
public:
    explicit RecordBuffer(std::size_t bytes) : words_((bytes + 7) / 8 + 1, 0) {}
    std::byte* data() { return reinterpret_cast<std::byte*>(words_.data()); }
    const std::byte* data() const { return reinterpret_cast<const std::byte*>(words_.data()); }

private:
    std::vector<std::uint64_t> words_;
};

class RecordCodec {
public:
    explicit RecordCodec(Binding binding);
    const Binding& binding() const { return binding_; }

    Message decode_message(const std::byte* record) const;
    User decode_user(const std::byte* record) const;
    Channel decode_channel(const std::byte* record) const;
    TextMessage decode_text_message(const std::byte* record) const;
    RemoteFile decode_remote_file(const std::byte* record) const;
    ClientErrorMsg decode_client_error(const std::byte* record) const;
    ServerProperties decode_server_properties(const std::byte* record) const;

    // `record` must hold the layout's size in zeroed bytes.
    void encode_text_message(const TextMessage& message, std::byte* record) const;
    void encode_audio_block(const AudioBlock& block, std::byte* record) const;

    // A string field (string_length characters) at `at`.
    std::string read_text(const std::byte* at) const;
    void write_text(std::byte* at, std::string_view text) const;

private:
    Binding binding_;
};

std::int32_t read_i32(const std::byte* record, std::size_t offset);
std::int64_t read_i64(const std::byte* record, std::size_t offset);
void write_i32(std::byte* record, std::size_t offset, std::int32_t value);

}  // namespace velmora::teamtalk::sdk
