#include <gtest/gtest.h>

#include "util/text.h"

namespace {

using namespace velmora::util;

TEST(Text, TrimAndCaseFold) {
    EXPECT_EQ(trim("  \t p música \n"), "p música");
    EXPECT_EQ(trim("\xC2\xA0" "abc" "\xE2\x80\x83"), "abc");  // NBSP and EM SPACE
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(casefold("ÁGUA Straße"), "água strasse");
    EXPECT_TRUE(equals_folded("@VELMORA", "@velmora"));
    // Composed and decomposed forms fold to the same text.
    EXPECT_TRUE(equals_folded("Mu\xCC\x81sica", "MÚSICA"));
}

TEST(Text, Utf8PrefixNeverCutsACharacter) {
    std::string text = "aé";  // 'a' + 2-byte é
    EXPECT_EQ(utf8_prefix(text, 2), "a");
    EXPECT_EQ(utf8_prefix(text, 3), "aé");
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(casefold("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
