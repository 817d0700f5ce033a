/*
 * Pins down how the UTF-8 text helpers treat ill-formed bytes, Unicode white space and letter
 * case. The decoding cases set the base rule, one replacement character for one bad byte, and the
 * checks on counting, cutting, sanitizing and folding hold the other helpers to it. The
 * white-space list serves in the same way as the base for trimming and word splitting.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace {

using namespace velmora::util;

TEST(Text, TrimAndCaseFold) {
    EXPECT_EQ(trim("  \t p música \n"), "p música");
    // The literal is split because a hex escape takes all the hex digits after it: joined, \xA0abc
    // would be one oversized escape.
    EXPECT_EQ(trim("\xC2\xA0" "abc" "\xE2\x80\x83"), "abc");  // NBSP and EM SPACE
    EXPECT_EQ(trim("\x1F" "abc" "\xE2\x80\xA8"), "abc");      // unit separator, line separator
    EXPECT_EQ(trim("a\xFF "), "a\xFF") << "an invalid byte is a character, not white space";
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \xE3\x80\x80 "), "");  // ideographic space only
    // Folding can lengthen a text: ß becomes two letters, so the six of Straße turn into seven.
    EXPECT_EQ(casefold("ÁGUA Straße"), "água strasse");
    EXPECT_TRUE(equals_folded("@VELMORA", "@velmora"));
    // Composed and decomposed forms fold to the same text.
    EXPECT_TRUE(equals_folded("Mu\xCC\x81sica", "MÚSICA"));
}

TEST(Text, DecodingTakesWholeCharactersAndReadsEveryBadByteAsOneReplacement) {
    struct Case {
        const char* text;
        char32_t value;
        std::size_t size;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"é", U'é', 2},
        {"€", U'€', 3},
        {"😀", U'😀', 4},
        {"\x80" "a", REPLACEMENT_CHARACTER, 1},          // stray continuation byte
        {"\xC3", REPLACEMENT_CHARACTER, 1},              // truncated
        {"\xC3" "a", REPLACEMENT_CHARACTER, 1},          // continuation missing
        {"\xC0\xAF", REPLACEMENT_CHARACTER, 1},          // overlong '/'
        {"\xED\xA0\x80", REPLACEMENT_CHARACTER, 1},      // surrogate
        {"\xF4\x90\x80\x80", REPLACEMENT_CHARACTER, 1},  // beyond U+10FFFF
        {"\xFF", REPLACEMENT_CHARACTER, 1},
    };
    for (const auto& c : cases) {
        // The size tells a caller how far to move on. For \xC3 followed by a it is 1, so the a is
        // decoded next instead of being lost with the broken lead byte.
        const CodePoint decoded = decode_utf8(c.text, 0);
        EXPECT_EQ(decoded.value, c.value) << c.text;
        EXPECT_EQ(decoded.size, c.size) << c.text;
    }
    // Eleven bytes, 1 + 2 + 3 + 4 + 1, but five characters.
    EXPECT_EQ(count_characters("aé€😀\xFF"), 5u);
    // The eight characters take nine bytes because of é; dropping eight bytes would leave "a p".
    EXPECT_EQ(drop_characters("@Vélmora p", 8), " p");
    EXPECT_EQ(drop_characters("ab", 5), "");
}

TEST(Text, OneNotionOfWhiteSpace) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', char32_t{0x1C}, char32_t{0x1F}, char32_t{0x85},
                       char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                       char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}})
        EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
    // U+200B and U+FEFF are invisible but are not white space in Unicode, and 0x110000 lies past
    // the last code point.
    for (char32_t c : {U'a', U'/', char32_t{0}, char32_t{0x08}, char32_t{0x200B}, char32_t{0xFEFF},
                       REPLACEMENT_CHARACTER, char32_t{0x110000}})
        EXPECT_FALSE(is_space(c)) << static_cast<unsigned>(c);

    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_words("  f\t 11 "), (Words{"f", "11"}));
    EXPECT_EQ(split_words("0\xC2\xA0" "3"), (Words{"0", "3"}));
    EXPECT_EQ(split_words(" \n "), Words{});
    // The whole run of spaces between the two parts goes, while the trailing space of the rest
    // stays.
    EXPECT_EQ(split_first_word("p\xE2\x80\x83 música boa "), std::make_pair(std::string_view("p"), std::string_view("música boa ")));
    EXPECT_EQ(split_first_word("help"), std::make_pair(std::string_view("help"), std::string_view()));
}

TEST(Text, Utf8PrefixNeverCutsACharacter) {
    std::string text = "aé";  // 'a' + 2-byte é
    // The limit counts bytes: 2 falls inside é, so the cut moves back to 1.
    EXPECT_EQ(utf8_prefix(text, 2), "a");
    EXPECT_EQ(utf8_prefix(text, 3), "aé");
    EXPECT_EQ(utf8_prefix("a\xFF" "é", 2), "a\xFF");
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // The valid replacement character is kept, and the two bytes of the truncated sequence give
    // one replacement each.
    EXPECT_EQ(sanitize_utf8("\xEF\xBF\xBD\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(casefold("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
