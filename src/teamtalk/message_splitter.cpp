/*
 * Cuts text into pieces that respect a byte limit, decoding UTF-8 one character at a time so that
 * a cut falls between characters. split_message breaks the text into lines and packs consecutive
 * lines greedily into one part. A line that does not fit beside the open part goes to
 * split_line_by_bytes, and the last piece it returns becomes the new open part, which later lines
 * may still join.
 */
#include "teamtalk/message_splitter.h"

#include <cstdint>

#include "util/text.h"

namespace velmora::teamtalk {

namespace {

using util::CodePoint;
using util::decode_utf8;
using util::is_space;

bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case U'\v': case U'\f':
        case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Bytes of leading white space in `text`.
std::size_t leading_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        CodePoint cp = decode_utf8(text, pos);
        if (!is_space(cp.value)) break;
        pos += cp.size;
    }
    return pos;
}

// `text` without its trailing white space.
std::string_view trim_end(std::string_view text) {
    // Decoding runs forwards only, so end remembers where the latest visible character stopped;
    // text of nothing but white space leaves it at 0.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        CodePoint cp = decode_utf8(text, pos);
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
        CodePoint cp = decode_utf8(text, pos);
        if (!is_line_break(cp.value)) {
            pos += cp.size;
            continue;
        }
        lines.emplace_back(text.substr(start, pos - start));
        pos += cp.size;
        // CR followed by LF is one break: "a\r\nb" gives "a" and "b", with no empty line between.
        if (cp.value == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    // After a final break start equals the size, so "a\n" gives only "a"; the second test gives an
    // empty text its one line.
    if (start < text.size() || lines.empty()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> split_line_by_bytes(std::string_view line, std::size_t limit) {
    if (line.size() <= limit) return {std::string(line)};
    std::vector<std::string> pieces;
    std::string_view remaining = line;
    std::string_view prefix;
    while (!remaining.empty()) {
        // The prefix counts against the limit; the test keeps the unsigned subtraction from
        // wrapping when the limit is below two.
        std::size_t room = limit > prefix.size() ? limit - prefix.size() : 0;
        // The longest run of whole characters that fits, and where its last white space ends.
        std::size_t run = 0;
        std::size_t after_space = 0;
        std::size_t first_size = decode_utf8(remaining, 0).size;
        while (run < remaining.size()) {
            CodePoint cp = decode_utf8(remaining, run);
            if (run + cp.size > room) break;
            run += cp.size;
            if (is_space(cp.value)) after_space = run;
        }
        std::string_view piece;
        std::size_t cut = 0;
        if (run == 0) {
            // Not even one character fits, so it is taken whole: each pass must consume something
            // or the loop would not end.
            cut = first_size;
            piece = remaining.substr(0, cut);
        } else if (run < remaining.size() && after_space > 0) {
            // With limit 8, "hello world" has run 8 and after_space 6: the piece is "hello", and "
            // world" follows.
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
        // Trailing spaces vanish here too, so they never produce a piece holding only the prefix.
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
        // The open part goes out first to keep the order of the text.
        if (!part.empty()) parts.push_back(std::move(part));
        // A line that fits by itself comes back as a single piece, so the result has a last
        // element in either case.
        std::vector<std::string> pieces = split_line_by_bytes(line, limit);
        part = std::move(pieces.back());
        pieces.pop_back();
        for (std::string& piece : pieces) parts.push_back(std::move(piece));
    }
    if (!part.empty() || parts.empty()) parts.push_back(std::move(part));
    return parts;
}

}  // namespace velmora::teamtalk
