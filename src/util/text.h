#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

// Removes Unicode white space at both ends (ASCII blanks, NBSP and the other Zs separators).
std::string trim(std::string_view text);
// Full Unicode case folding (ß → ss), after NFC, for comparing user names, commands and file names.
std::string casefold(std::string_view text);
bool equals_folded(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// The longest prefix of `text` of at most `max_bytes` bytes that does not cut a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);
bool contains(std::string_view haystack, std::string_view needle);
std::vector<std::string> split_lines(std::string_view text);

}  // namespace velmora::util
