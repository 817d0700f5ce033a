/*
 * Both fakes note requests under a mutex and answer from public members that the test assigns. The
 * provider notes a call first and then runs its hook outside the lock, so a hook may call calls(),
 * and a hook that throws still leaves its call on record. The player does the reverse for
 * play_items and play: during_play runs first, and when it throws nothing is recorded. The mutexes
 * do not cover the test's own writes to the public members, so assign those before other threads
 * use the fake.
 */
#pragma once
// Scripted stand-ins for the search service and the player, as the chat commands see them: each records
// what it was asked, answers what the test set, and can be made to fail.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/media_services.h"

namespace velmora::testing {

using commands::Items;
using config::Json;

// A single media item as the search service gives it.
inline Json media_item(const std::string& title, const std::string& url = {}, const std::string& kind = "video",
                       const std::string& service = "youtube") {
    // Without a url the title doubles as the id and as the last part of a YouTube watch link,
    // whatever `service` says: title "song1" gives id "song1" and a link ending in song1. With a
    // url, both "url" and "id" hold that url. Titles must differ where a test tells items apart by
    // id.
    return Json{{"kind", kind},
                {"title", title},
                {"display_title", title},
                {"url", url.empty() ? "https://www.youtube.com/watch?v=" + title : url},
                {"service", service},
                {"id", url.empty() ? title : url}};
}

// Search service under the test's control. An operation passes through record() and then through
// the hook of the same name, so a test changes an answer by assigning the hook and checks the
// request through calls() or calls_of().
class FakeMediaProvider : public commands::MediaProvider {
public:
    struct Call {
        std::string what;  // search, search_more, resolve_url, list_collection, stream, clear_po_token_cache
        // An object keyed by parameter name, or null for clear_po_token_cache, which takes no
        // arguments.
        Json arguments;
    };

    // Answers: a function per operation; the default answers nothing (empty rows) or fails (stream).
    std::function<Items(const std::string& query, const std::string& service, const std::string& type, int count)>
        on_search = [](auto&&...) { return Items{}; };
    std::function<Items(const std::string& query, const std::string& service, const std::string& type, int offset,
                        int count)>
        on_search_more = [](auto&&...) { return Items{}; };
    std::function<Items(const std::string& link)> on_resolve_url = [](auto&&) { return Items{}; };
    std::function<Items(const Json& item)> on_list_collection = [](auto&&) { return Items{}; };
    // The default answers a record whose address ends in the item's id, or in "item" when the item
    // has none, and whose title is empty when the item has none. The item must be a JSON object,
    // because value() throws on other JSON types. Assign a throwing function to make streaming
    // fail.
    std::function<media::StreamRecord(const Json& item, bool force_refresh)> on_stream =
        [](const Json& item, bool) {
            media::StreamRecord record;
            record.stream_url = "http://127.0.0.1:9/" + item.value("id", std::string("item"));
            record.title = item.value("title", std::string());
            return record;
        };
    // Returned as it is by spotify_available, which leaves no entry in calls().
    bool spotify = false;

    Items search(const std::string& query, const std::string& service, const std::string& type, int count) override {
        record("search", {{"query", query}, {"service", service}, {"type", type}, {"count", count}});
        return on_search(query, service, type, count);
    }
    Items search_more(const std::string& query, const std::string& service, const std::string& type, int offset,
                      int count) override {
        record("search_more",
               {{"query", query}, {"service", service}, {"type", type}, {"offset", offset}, {"count", count}});
        return on_search_more(query, service, type, offset, count);
    }
    Items resolve_url(const std::string& link) override {
        record("resolve_url", {{"link", link}});
        return on_resolve_url(link);
    }
    Items list_collection(const Json& item) override {
        record("list_collection", {{"item", item}});
        return on_list_collection(item);
    }
    media::StreamRecord stream(const Json& item, bool force_refresh) override {
        record("stream", {{"item", item}, {"force_refresh", force_refresh}});
        return on_stream(item, force_refresh);
    }
    void clear_po_token_cache() override { record("clear_po_token_cache", nullptr); }
    bool spotify_available() override { return spotify; }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_of(const std::string& what) {
        std::vector<Call> out;
        // calls() returns a copy made under the lock, and the loop runs on that copy. Locking
        // mutex_ in this method as well would deadlock, as std::mutex is not recursive.
        for (auto& call : calls())
            if (call.what == what) out.push_back(call);
        return out;
    }

private:
    // Holds the lock just for the append and releases it before the caller runs its hook.
    void record(std::string what, Json arguments) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(what), std::move(arguments)});
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// Records every control with its arguments and answers with scripted texts.
class FakePlayerControls : public commands::PlayerControls {
public:
    // The arguments of one play_items call. play_items fills it by position, so the fields must
    // keep the order of that initialiser.
    struct PlayItems {
        Items items;
        int index = 0;
        Resolver resolver;
        media::StreamRecord stream;
        std::optional<Json> source_collection;
        bool auto_continue = true;
        std::string queue_identity;
    };

    std::string answer = "ok";  // returned by every control that answers with a text
    int current_volume = 50;
    int max_volume = 100;
    int step = 10;
    // Both keys are present with null values, rather than left out, until the test sets something
    // else.
    Json snapshot = Json{{"current", nullptr}, {"source_collection", nullptr}};
    // Runs inside play_items and play, on the caller's thread, before they are recorded; what it raises
    // is raised by them (a player that fails or reports while taking a request).
    std::function<void()> during_play;

    void play_items(const Items& items, int index, Resolver resolver, const media::StreamRecord& stream,
                    std::optional<Json> source_collection, bool auto_continue,
                    const std::string& queue_identity) override {
        // Runs before the lock is taken, so the hook can call controls(), played() or toggle() on
        // this same object without deadlocking.
        if (during_play) during_play();
        std::lock_guard lock(mutex_);
        // The details and the control name are added under one lock, so a thread that sees
        // "play_items" in controls() also finds its entry in played().
        played_.push_back({items, index, std::move(resolver), stream, std::move(source_collection), auto_continue,
                           queue_identity});
        controls_.push_back("play_items");
    }
    void play(const Json& item, const media::StreamRecord& stream, bool keep_queue) override {
        if (during_play) during_play();
        std::lock_guard lock(mutex_);
        single_.emplace_back(item, stream);
        // keep_queue is not stored in single_; it shows only in this text.
        controls_.push_back(keep_queue ? "play keep_queue" : "play");
    }
    std::string toggle() override { return control("toggle"); }
    std::string stop() override { return control("stop"); }
    std::string next() override { return control("next"); }
    std::string previous() override { return control("previous"); }
    std::string seek(double seconds) override { return control("seek " + number(seconds)); }
    std::string change_volume(double volume) override { return control("change_volume " + number(volume)); }
    std::string time_status() override { return control("time_status"); }
    std::string info_status() override { return control("info_status"); }
    Json playback_snapshot() override {
        std::lock_guard lock(mutex_);
        return snapshot;
    }
    int volume() override { return current_volume; }
    int maximum_volume() override { return max_volume; }
    int seek_step() override { return step; }
    void apply_runtime_option(const std::string& key, const Json& value) override {
        std::lock_guard lock(mutex_);
        // Options have their own list and do not appear in controls().
        options_.emplace_back(key, value);
    }

    // "toggle", "seek 10", "change_volume 55", "play_items", ... in the order they came.
    std::vector<std::string> controls() {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    std::vector<PlayItems> played() {
        std::lock_guard lock(mutex_);
        return played_;
    }
    std::vector<std::pair<Json, media::StreamRecord>> single() {
        std::lock_guard lock(mutex_);
        return single_;
    }
    std::vector<std::pair<std::string, Json>> options() {
        std::lock_guard lock(mutex_);
        return options_;
    }

private:
    // std::to_string writes six decimals, and the trailing zeros are then cut: 10 becomes
    // "10.000000", then "10.", then "10", while 2.5 becomes "2.5". The decimal point stops the
    // cutting, so the zero of 10 itself survives. Anything finer than six decimals is rounded
    // away.
    static std::string number(double value) {
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
    // Common path of the controls that answer with a text: it notes the name and returns the
    // scripted answer, whatever the control was.
    std::string control(std::string what) {
        std::lock_guard lock(mutex_);
        controls_.push_back(std::move(what));
        return answer;
    }
    std::mutex mutex_;
    std::vector<std::string> controls_;
    std::vector<PlayItems> played_;
    std::vector<std::pair<Json, media::StreamRecord>> single_;
    std::vector<std::pair<std::string, Json>> options_;
};

}  // namespace velmora::testing
