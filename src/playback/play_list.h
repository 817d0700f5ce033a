#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/bot_config.h"
#include "media/stream_record.h"

namespace velmora::playback {

// The list a player plays from, in play order: its items, the one that plays, the streams resolved ahead
// of time, and how the list goes on (the resolver, automatic continuation, the users' queue it belongs to,
// the collection it came from). Plain data with the list's rules; the player guards it with its own lock
// and calls the resolver outside that lock.
class PlayList {
public:
    using Json = config::Json;
    using Resolver = std::function<media::StreamRecord(const Json& item)>;

    struct Source {
        Resolver resolver;
        std::optional<Json> collection;
        bool auto_continue = true;
        std::string queue_identity;
    };

    explicit PlayList(std::uint32_t seed = std::random_device{}()) : random_(seed) {}

    // Plays `items` from `index`, whose stream is `selected`. With `shuffle` the chosen item stays first and
    // the others follow in random order. False (nothing changed) when `index` is not in `items`.
    bool assign(std::vector<Json> items, int index, const media::StreamRecord& selected, Source source, bool shuffle);
    void clear();

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    // The position of what plays; -1 without a list.
    int index() const { return index_; }
    const Json& item(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    const std::vector<Json>& items() const { return items_; }
    bool contains(int index) const { return index >= 0 && index < static_cast<int>(items_.size()); }

    // Where a move of `step` items lands: past the end it wraps to the start only with `repeat` (a new random
    // order with `shuffle`); nothing before the start, past the end without repeat, or without a list.
    std::optional<int> target(int step, bool repeat, bool shuffle);
    void move_to(int index) { index_ = index; }

    std::optional<media::StreamRecord> prefetched(int index) const;
    void remember(int index, media::StreamRecord stream) { prefetched_[index] = std::move(stream); }
    // The playing item's stream was renewed.
    void renew_current(const media::StreamRecord& stream);
    // The next item to resolve ahead: nothing at the end, without a resolver, or when it is resolved already.
    std::optional<int> next_to_prefetch() const;

    // Shuffle switched on while a list plays: the items after the current one take a random order.
    void shuffle_rest();

    const Resolver& resolver() const { return source_.resolver; }
    const std::optional<Json>& collection() const { return source_.collection; }
    const std::string& queue_identity() const { return source_.queue_identity; }
    bool auto_continue() const { return source_.auto_continue; }
    // "Play full search results" switched: a list from a collection always goes on.
    void set_auto_continue(bool play_full_results) {
        source_.auto_continue = play_full_results || source_.collection.has_value();
    }

private:
    std::vector<Json> items_;
    int index_ = -1;
    std::map<int, media::StreamRecord> prefetched_;
    Source source_;
    std::mt19937 random_;
};

}  // namespace velmora::playback
