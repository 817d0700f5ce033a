/*
 * Checks that a full ring drops its oldest lines first, and that a new profile's rings hold a
 * thousand lines.
 */
#include "profiles/text_ring.h"

#include <gtest/gtest.h>

#include "profiles/profile_runtime.h"

using velmora::profiles::TextRing;

TEST(TextRing, KeepsTheNewestLinesInOrder) {
    TextRing ring(3);
    for (const char* line : {"a", "b", "c", "d", "e"}) ring.push_back(line);
    EXPECT_EQ(ring.lines(), (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(ring.last(2), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(ring.last(10).size(), 3u);
    ring.clear();
    EXPECT_TRUE(ring.lines().empty());
}

TEST(TextRing, ProfileRuntimeRingsHoldAThousandLines) {
    velmora::profiles::ProfileRuntime runtime;
    // 1500 lines in 1000 places push out "0" to "499", which leaves "500" as the oldest.
    for (int i = 0; i < 1500; ++i) runtime.detail.push_back(std::to_string(i));
    EXPECT_EQ(runtime.detail.size(), 1000u);
    EXPECT_EQ(runtime.detail.lines().front(), "500");
    EXPECT_EQ(runtime.messages.capacity(), 1000u);
    EXPECT_EQ(runtime.state, "Parado");
}
