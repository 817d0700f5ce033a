#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::teamtalk {

// Bytes of UTF-8 per text message: the library's text field holds 511 bytes, and the margin covers the
// terminator and bindings that count differently.
inline constexpr std::size_t MESSAGE_LIMIT_BYTES = 480;

// Splits a text into messages of at most `limit` bytes, keeping whole lines together where they fit.
// Lines that are too long are cut at their last fitting white space; continuation pieces start with two
// spaces. An empty text gives one empty message.
std::vector<std::string> split_message(std::string_view text, std::size_t limit = MESSAGE_LIMIT_BYTES);

// One line cut into pieces of at most `limit` bytes (the first unprefixed, later ones with two spaces).
std::vector<std::string> split_line_by_bytes(std::string_view line, std::size_t limit = MESSAGE_LIMIT_BYTES);

// The text broken at every line boundary a reader would see: LF, CR, CRLF, VT, FF, the file, group and
// record separators, NEL, LS and PS. A final break adds no empty line; an empty text is one empty line.
std::vector<std::string> split_text_lines(std::string_view text);

}  // namespace velmora::teamtalk
