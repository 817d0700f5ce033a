#include "teamtalk/message_splitter.h"

#include <cstdint>

namespace velmora::teamtalk {

namespace {

struct CodePoint {
    char32_t value;
    std::size_t size;  // bytes in the text
};

// Decodes the code point at `pos`. An invalid byte counts as one character of one byte, so nothing
// malformed can make a cut land inside a valid sequence or loop forever.
CodePoint decode_at(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    std::size_t size = 0;
    char32_t value = 0;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        value = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (pos + size > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < size; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, size};
}

bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case U'\v': case U'\f':
        case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Unicode white space, as a reader of the text understands it.
bool is_space(char32_t c) {
    if (c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Bytes of leading white space in `text`.
std::size_t leading_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        CodePoint cp = decode_at(text, pos);
        if (!is_space(cp.value)) break;
        pos += cp.size;
    }
    return pos;
}

// `text` without its trailing white space.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        CodePoint cp = decode_at(text, pos);
        pos += cp.size;
        if (!is_space(cp.value)) end = pos;
    }
    return text.substr(0, end);
}

}  // namespace

std::vector<std::string> split_text_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        CodePoint cp = decode_at(text, pos);
        if (!is_line_break(cp.value)) {
            pos += cp.size;
            continue;
        }
        lines.emplace_back(text.substr(start, pos - start));
        pos += cp.size;
        if (cp.value == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    if (start < text.size() || lines.empty()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> split_line_by_bytes(std::string_view line, std::size_t limit) {
    if (line.size() <= limit) return {std::string(line)};
    std::vector<std::string> pieces;
    std::string_view remaining = line;
    std::string_view prefix;
    while (!remaining.empty()) {
        std::size_t room = limit > prefix.size() ? limit - prefix.size() : 0;
        // The longest run of whole characters that fits, and where its last white space ends.
        std::size_t run = 0;
        std::size_t after_space = 0;
        std::size_t first_size = decode_at(remaining, 0).size;
        while (run < remaining.size()) {
            CodePoint cp = decode_at(remaining, run);
            if (run + cp.size > room) break;
            run += cp.size;
            if (is_space(cp.value)) after_space = run;
        }
        std::string_view piece;
        std::size_t cut = 0;
        if (run == 0) {
            cut = first_size;
            piece = remaining.substr(0, cut);
        } else if (run < remaining.size() && after_space > 0) {
            cut = after_space;
            piece = trim_end(remaining.substr(0, cut));
            // Only white space fits before the break: the first character stands alone (its cut and the
            // spaces behind it are dropped below either way).
            if (piece.empty()) piece = remaining.substr(0, first_size);
        } else {
            cut = run;
            piece = remaining.substr(0, cut);
        }
        pieces.push_back(std::string(prefix) + std::string(piece));
        remaining.remove_prefix(cut);
        remaining.remove_prefix(leading_space(remaining));
        prefix = "  ";
    }
    return pieces;
}

std::vector<std::string> split_message(std::string_view text, std::size_t limit) {
    std::vector<std::string> parts;
    std::string part;
    for (const std::string& line : split_text_lines(text)) {
        std::string candidate = part.empty() ? line : part + "\n" + line;
        if (candidate.size() <= limit) {
            part = std::move(candidate);
            continue;
        }
        if (!part.empty()) parts.push_back(std::move(part));
        std::vector<std::string> pieces = split_line_by_bytes(line, limit);
        part = std::move(pieces.back());
        pieces.pop_back();
        for (std::string& piece : pieces) parts.push_back(std::move(piece));
    }
    if (!part.empty() || parts.empty()) parts.push_back(std::move(part));
    return parts;
}

}  // namespace velmora::teamtalk
