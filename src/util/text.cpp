/*
 * Handles UTF-8 text for words, lines, lengths and caseless comparison. Apart from the ASCII
 * lowering, the substring search and the line splitting, the scanners step through text by the
 * size `decode_utf8` reports, which is at least 1 even on malformed bytes, so their loops always
 * advance. Case folding goes through utf8proc and falls back on `sanitize_utf8` when that fails.
 * Functions returning string views point into the caller's text, which must outlive them.
 */
#include "util/text.h"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace velmora::util {
namespace {

std::string map_with(std::string_view text, int options) {
    if (text.empty()) return {};
    utf8proc_uint8_t* out = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), &out,
                               static_cast<utf8proc_option_t>(options));
    if (length < 0) {
        // Invalid UTF-8: fold what can be read after repairing it.
        std::string repaired = sanitize_utf8(text);
        // Nothing needed repair, so the failure had another cause and a retry would recurse
        // without end; the text comes back unfolded.
        if (repaired == text) return std::string(text);
        return map_with(repaired, options);
    }
    // utf8proc allocates the result with malloc, so it has to be released with free, even if
    // building the string throws.
    std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> holder(out, std::free);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

// Bytes of leading white space.
std::size_t leading_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const CodePoint c = decode_utf8(text, pos);
        if (!is_space(c.value)) break;
        pos += c.size;
    }
    return pos;
}

// Bytes up to the end of the first word.
std::size_t word_end(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const CodePoint c = decode_utf8(text, pos);
        if (is_space(c.value)) break;
        pos += c.size;
    }
    return pos;
}

}  // namespace

CodePoint decode_utf8(std::string_view text, std::size_t pos) {
    utf8proc_int32_t value = 0;
    const auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                       static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
    // A malformed byte counts as one character of size 1. A genuine U+FFFD in the text has size 3,
    // which is how `sanitize_utf8` tells them apart.
    if (size <= 0) return {REPLACEMENT_CHARACTER, 1};
    return {static_cast<char32_t>(value), static_cast<std::size_t>(size)};
}

bool is_space(char32_t c) {
    if (c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85) return true;
    // Values past the Unicode range are turned away before the category lookup. U+00A0 passes on
    // to it and, being a space separator, counts as white space.
    if (c < 0xA0 || c > 0x10FFFF) return false;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string trim(std::string_view text) {
    const std::size_t start = leading_space(text);
    // `end` moves only past characters that aren't space, so inner spaces stay: "  a b " gives
    // start 2, end 5 and "a b". Text of nothing but space leaves end at start, hence an empty
    // result.
    std::size_t end = start;
    for (std::size_t pos = start; pos < text.size();) {
        const CodePoint c = decode_utf8(text, pos);
        pos += c.size;
        if (!is_space(c.value)) end = pos;
    }
    return std::string(text.substr(start, end - start));
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (true) {
        text.remove_prefix(leading_space(text));
        if (text.empty()) return words;
        const std::size_t end = word_end(text);
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
}

// Leading space isn't skipped: " a b" gives an empty first word and "a b" as the rest.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
    const std::size_t end = word_end(text);
    std::string_view rest = text.substr(end);
    rest.remove_prefix(leading_space(rest));
    return {text.substr(0, end), rest};
}

// Counts code points, not what a reader sees as one letter: "e" followed by a combining accent is
// 2.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).size) ++count;
    return count;
}

std::string_view drop_characters(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (; pos < text.size() && count > 0; --count) pos += decode_utf8(text, pos).size;
    return text.substr(pos);
}

// Composing as well as folding makes a precomposed "É" equal to "e" plus a combining acute accent.
std::string casefold(std::string_view text) {
    return map_with(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool equals_folded(std::string_view a, std::string_view b) { return casefold(a) == casefold(b); }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const CodePoint c = decode_utf8(text, pos);
        if (c.value == REPLACEMENT_CHARACTER && c.size == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(pos, c.size));
        pos += c.size;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = 0;
    while (cut < text.size()) {
        const std::size_t next = cut + decode_utf8(text, cut).size;
        // Stops before a character that would straddle the limit: "aé" takes 3 bytes, so a limit
        // of 2 yields "a".
        if (next > max_bytes) break;
        cut = next;
    }
    return text.substr(0, cut);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // `<=` lets a final line feed yield one more, empty line: "a\r\nb\n" gives "a", "b" and "".
    // Empty text gives a single empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace velmora::util
