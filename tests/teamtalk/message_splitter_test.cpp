#include "teamtalk/message_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::teamtalk::split_line_by_bytes;
using velmora::teamtalk::split_message;
using velmora::teamtalk::split_text_lines;
using Parts = std::vector<std::string>;

std::string repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// True when `text` is valid UTF-8 (no piece may cut a character).
bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t size = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (size == 0 || i + size > text.size()) return false;
        for (std::size_t k = 1; k < size; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += size;
    }
    return true;
}

TEST(MessageSplitter, sizes_at_the_limit) {
    const std::string exact(480, 'x');
    EXPECT_EQ(split_message(exact), Parts{exact});

    const std::string over(481, 'x');
    EXPECT_EQ(split_message(over), (Parts{std::string(480, 'x'), "  x"}));
}

TEST(MessageSplitter, whole_lines_are_grouped_and_never_cut) {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
        std::string line(99, static_cast<char>('a' + i));
        line += '!';
        lines.push_back(line);
    }
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;

    auto join = [&](int from, int to) {
        std::string part;
        for (int i = from; i < to; ++i) part += (i == from ? "" : "\n") + lines[i];
        return part;
    };
    const Parts parts = split_message(text);
    EXPECT_EQ(parts, (Parts{join(0, 4), join(4, 8), join(8, 10)}));
    EXPECT_EQ(parts[0].size(), 403u);
}

TEST(MessageSplitter, long_line_of_words_is_cut_at_spaces_with_indented_continuations) {
    std::string line;
    for (int i = 0; line.size() < 1000; ++i) line += "palavra" + std::to_string(i) + " ";
    line.resize(1000);
    if (line.back() == ' ') line.back() = 'z';
    const Parts parts = split_message(line);
    ASSERT_EQ(parts.size(), 3u);
    std::string rebuilt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(parts[i].size(), 480u);
        if (i > 0) {
            EXPECT_EQ(parts[i].substr(0, 2), "  ");
            EXPECT_NE(parts[i][2], ' ');
        }
        EXPECT_NE(parts[i].back(), ' ');
        rebuilt += (i == 0 ? "" : " ") + (i == 0 ? parts[i] : parts[i].substr(2));
    }
    // Only the spaces at the cuts are gone: no word was broken.
    EXPECT_EQ(rebuilt, line);
}

TEST(MessageSplitter, sizes_count_utf8_bytes_and_never_cut_a_character) {
    const Parts parts = split_message(repeat("ã", 300));  // 600 bytes
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], repeat("ã", 240));
    EXPECT_EQ(parts[1], "  " + repeat("ã", 60));

    // An odd room (478 after the prefix) must not split a two-byte character.
    const Parts odd = split_message("x" + repeat("é", 600));
    for (const auto& part : odd) {
        EXPECT_LE(part.size(), 480u);
        EXPECT_TRUE(valid_utf8(part)) << part.size();
    }
    const Parts wide = split_message(repeat("🎵", 200));
    for (const auto& part : wide) {
        EXPECT_LE(part.size(), 480u);
        EXPECT_TRUE(valid_utf8(part));
    }
}

// Short lines that fill a message to the byte: 4 × 95 + 96 bytes and 4 line feeds are 480.
const std::string FULL_LINES = [] {
    std::string text;
    for (char c : {'a', 'b', 'c', 'd'}) text.append(95, c).append(1, '\n');
    return text.append(96, 'e');
}();

TEST(MessageSplitter, table_of_texts) {
    struct Case {
        std::string text;
        Parts expected;
    };
    const std::vector<Case> cases = {
        {FULL_LINES, {FULL_LINES}},
        {FULL_LINES + "e", {FULL_LINES.substr(0, 383), std::string(97, 'e')}},
        {"", {""}},
        {"\n\nolá", {"olá"}},
        {"a\n\nb", {"a\n\nb"}},
        {"a\r\nb\rc", {"a\nb\nc"}},
        {"linha\n", {"linha"}},
        {"a\u2028b\x1e" "c\fd", {"a\nb\nc\nd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_message(c.text), c.expected) << c.text;
}

TEST(MessageSplitter, text_lines_follow_every_line_boundary) {
    EXPECT_EQ(split_text_lines(""), Parts{""});
    EXPECT_EQ(split_text_lines("\n"), Parts{""});
    EXPECT_EQ(split_text_lines("a\n\n"), (Parts{"a", ""}));
    EXPECT_EQ(split_text_lines("a\x0b" "b\x1c" "c\xc2\x85" "d\u2029e\r\n"), (Parts{"a", "b", "c", "d", "e"}));
    // Non-breaking spaces and tabs are not line breaks.
    EXPECT_EQ(split_text_lines("a\tb\u00a0c"), Parts{"a\tb\u00a0c"});
}

TEST(MessageSplitter, line_pieces_at_small_limits) {
    // The last space that fits wins; white space after a cut is dropped.
    EXPECT_EQ(split_line_by_bytes("aaa bbb ccc", 8), (Parts{"aaa bbb", "  ccc"}));
    EXPECT_EQ(split_line_by_bytes("aaa    bbbbbbbbbb", 8), (Parts{"aaa", "  bbbbbb", "  bbbb"}));
    // A room smaller than one character still makes progress, one character at a time.
    EXPECT_EQ(split_line_by_bytes("ããã", 3), (Parts{"ã", "  ã", "  ã"}));
    // Leading white space alone before the break: the first character stands alone.
    EXPECT_EQ(split_line_by_bytes("   abcdefgh", 6), (Parts{" ", "  abcd", "  efgh"}));
}

}  // namespace
