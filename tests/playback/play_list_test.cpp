/*
 * Checks the order, the position and the streams resolved ahead that a play list keeps, all in
 * memory. The helpers number the items by URL, so an item still tells its original place after a
 * shuffle. Each list is assigned its items together with a start index and the stream already
 * resolved for that item; the tests then ask for targets, move or shuffle, and look at which order
 * and which resolved streams remain.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "playback/play_list.h"

namespace {

using velmora::config::Json;
using velmora::media::StreamRecord;
using velmora::playback::PlayList;

std::vector<Json> numbered(int count) {
    std::vector<Json> items;
    for (int i = 0; i < count; ++i) items.push_back(Json{{"url", "https://example.invalid/" + std::to_string(i)}});
    return items;
}

StreamRecord stream_named(const std::string& url) {
    StreamRecord record;
    record.stream_url = url;
    return record;
}

// The resolver only copies the item's URL into the record, so no network is needed. The source
// belongs to no collection and continues automatically; tests change single fields of it for the
// other cases.
PlayList::Source resolving_source() {
    return {[](const Json& item) { return stream_named(item["url"].get<std::string>()); }, std::nullopt, true, ""};
}

TEST(PlayList, ShuffledListKeepsTheChosenItemFirstAndEveryItemOnce) {
    PlayList list(7);
    const auto items = numbered(12);
    ASSERT_TRUE(list.assign(items, 5, stream_named("chosen"), resolving_source(), true));
    EXPECT_EQ(list.index(), 0);
    EXPECT_EQ(list.item(0), items[5]);
    EXPECT_EQ(list.prefetched(0)->stream_url, "chosen");
    auto urls = [](const std::vector<Json>& all) {
        std::vector<std::string> out;
        for (const auto& item : all) out.push_back(item["url"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Both sides are sorted, so equality means that no item was lost or doubled, whatever the new
    // order is.
    EXPECT_EQ(urls(list.items()), urls(items));

    // An index outside the list changes nothing.
    EXPECT_FALSE(list.assign(numbered(2), 2, stream_named("x"), resolving_source(), false));
    EXPECT_FALSE(list.assign({}, 0, stream_named("x"), resolving_source(), false));
    EXPECT_EQ(list.size(), 12u);
}

TEST(PlayList, MovesStopAtTheEndsAndWrapOnlyWithRepeat) {
    struct Case {
        int size, index, step;
        bool repeat;
        std::optional<int> target;
    };
    // Repeat wraps forwards only: a step back from the first item has no target even with repeat
    // on. A single item with repeat is its own successor.
    const Case cases[] = {
        {3, 0, +1, false, 1}, {3, 2, +1, false, std::nullopt}, {3, 2, +1, true, 0},
        {3, 0, -1, false, std::nullopt}, {3, 0, -1, true, std::nullopt}, {3, 1, -1, false, 0},
        {1, 0, +1, true, 0},
    };
    for (const auto& c : cases) {
        PlayList list(1);
        ASSERT_TRUE(list.assign(numbered(c.size), c.index, stream_named("s"), resolving_source(), false));
        EXPECT_EQ(list.target(c.step, c.repeat, false), c.target)
            << c.size << " items, at " << c.index << ", step " << c.step << (c.repeat ? ", repeat" : "");
    }
    PlayList none;
    EXPECT_EQ(none.target(+1, true, false), std::nullopt);
}

TEST(PlayList, WrappingWithShuffleDrawsANewOrderAndForgetsStreamsResolvedAhead) {
    PlayList list(3);
    ASSERT_TRUE(list.assign(numbered(20), 19, stream_named("last"), resolving_source(), false));
    list.remember(0, stream_named("first, resolved ahead"));
    const auto before = list.items();
    // Asking for the target is not a pure query here: when it wraps with shuffle on, it reorders
    // the list. The stream kept for position 0 must go as well, since another item may now stand
    // there.
    EXPECT_EQ(list.target(+1, true, true), 0);
    EXPECT_NE(list.items(), before);
    EXPECT_FALSE(list.prefetched(0));
}

TEST(PlayList, PrefetchesOnlyTheNextUnresolvedItemOfAResolvableList) {
    PlayList list(1);
    ASSERT_TRUE(list.assign(numbered(3), 0, stream_named("0"), resolving_source(), false));
    EXPECT_EQ(list.next_to_prefetch(), 1);
    list.remember(1, stream_named("1"));
    // Item 2 is still unresolved, but the search looks one position ahead and no further.
    EXPECT_EQ(list.next_to_prefetch(), std::nullopt);
    list.move_to(2);
    EXPECT_EQ(list.next_to_prefetch(), std::nullopt) << "the end of the list";

    PlayList::Source fixed = resolving_source();
    fixed.resolver = nullptr;
    ASSERT_TRUE(list.assign(numbered(3), 0, stream_named("0"), fixed, false));
    EXPECT_EQ(list.next_to_prefetch(), std::nullopt) << "nothing resolves the items";
}

TEST(PlayList, ShufflingTheRestKeepsWhatPlayedAndWhatPlays) {
    PlayList list(5);
    const auto items = numbered(30);
    ASSERT_TRUE(list.assign(items, 0, stream_named("0"), resolving_source(), false));
    list.move_to(10);
    list.remember(11, stream_named("11"));
    list.shuffle_rest();
    // Positions 0 to 10 include the item now playing; only 11 to 29 may change. That is why the
    // stream remembered for 11 is dropped.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(list.item(i), items[static_cast<std::size_t>(i)]);
    EXPECT_NE(list.items(), items);
    EXPECT_FALSE(list.prefetched(11));
}

TEST(PlayList, AListFromACollectionAlwaysGoesOn) {
    PlayList list;
    PlayList::Source source = resolving_source();
    // The collection outweighs both the flag in the source and the later setter call.
    source.collection = Json{{"kind", "playlist"}};
    source.auto_continue = false;
    ASSERT_TRUE(list.assign(numbered(2), 0, stream_named("0"), source, false));
    list.set_auto_continue(false);
    EXPECT_TRUE(list.auto_continue());
    // Assigning a source without a collection lifts that rule again, so the setter now takes
    // effect.
    ASSERT_TRUE(list.assign(numbered(2), 0, stream_named("0"), resolving_source(), false));
    list.set_auto_continue(false);
    EXPECT_FALSE(list.auto_continue());
    list.clear();
    EXPECT_EQ(list.index(), -1);
    EXPECT_TRUE(list.queue_identity().empty());
}

}  // namespace
