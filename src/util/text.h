#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::util {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One character of a UTF-8 text: its code point and how many bytes it takes. Every walk over UTF-8 text
// in the program goes through `decode_utf8`.
struct CodePoint {
    char32_t value = 0;
    std::size_t size = 0;
};

// The character that starts at byte `pos` (< text.size()). A byte that does not start a valid sequence
// (stray continuation, overlong form, surrogate, truncated sequence) reads as U+FFFD of one byte, so a
// walk always moves forward and never stops inside a valid character.
CodePoint decode_utf8(std::string_view text, std::size_t pos);

// The one notion of white space for users' texts (trimming, splitting words, line breaking): ASCII
// blanks and the separators 0x1C-0x1F, NEL, and the Unicode space, line and paragraph separators.
bool is_space(char32_t c);

// Removes white space at both ends.
std::string trim(std::string_view text);
// Words separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view text);
// The first word of `text` (which should be trimmed) and what follows the white space after it.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text);

// Characters (code points, invalid bytes counting one each) of a text.
std::size_t count_characters(std::string_view text);
// `text` without its first `count` characters.
std::string_view drop_characters(std::string_view text, std::size_t count);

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
