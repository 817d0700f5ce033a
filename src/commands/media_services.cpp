/*
 * Adapts the media search and the bot player to the MediaProvider and PlayerControls interfaces
 * that the commands use. Both adapters hold only a shared pointer to what they wrap and catch
 * nothing, so exceptions from below reach the caller. The player adapter also turns control
 * results and status into the texts users read. The two factories return the interfaces, which
 * keeps the adapter classes private here.
 */
#include "commands/media_services.h"

#include "media/media_search.h"
#include "commands/player_texts.h"
#include "playback/bot_player.h"

namespace velmora::commands {

namespace {

// The search must not be null, as the methods use the pointer without a check.
class MediaSearchProvider final : public MediaProvider {
public:
    explicit MediaSearchProvider(std::shared_ptr<media::MediaSearch> search) : search_(std::move(search)) {}

    Items search(const std::string& query, const std::string& service, const std::string& type,
                 int count) override {
        return search_->search(query, service, type, count);
    }
    Items search_more(const std::string& query, const std::string& service, const std::string& type, int offset,
                      int count) override {
        return search_->search_more(query, service, type, offset, count);
    }
    Items resolve_url(const std::string& link) override { return search_->resolve_url(link); }
    Items list_collection(const Json& item) override { return search_->list_collection(item); }
    media::StreamRecord stream(const Json& item, bool force_refresh) override {
        // The interface has no counterpart for the middle argument, so it is always passed empty.
        return search_->stream(item, {}, force_refresh);
    }
    void clear_po_token_cache() override { search_->clear_po_token_cache(); }
    bool spotify_available() override { return search_->spotify_available(); }

private:
    std::shared_ptr<media::MediaSearch> search_;
};

// Needs a non-null player as well. Control and status calls return finished text, while volumes,
// the seek step and the snapshot stay plain values for the caller to use.
class BotPlayerControls final : public PlayerControls {
public:
    explicit BotPlayerControls(std::shared_ptr<playback::BotPlayer> player) : player_(std::move(player)) {}

    // The resolver and the source collection arrive by value and are moved on, so this layer adds
    // no further copy of them.
    void play_items(const Items& items, int index, Resolver resolver, const media::StreamRecord& stream,
                    std::optional<Json> source_collection, bool auto_continue,
                    const std::string& queue_identity) override {
        player_->play_items(items, index, std::move(resolver), stream, std::move(source_collection), auto_continue,
                            queue_identity);
    }
    void play(const Json& item, const media::StreamRecord& stream, bool keep_queue) override {
        player_->play(item, stream, keep_queue);
    }
    std::string toggle() override { return control_text(player_->toggle()); }
    std::string stop() override { return control_text(player_->stop()); }
    std::string next() override { return move_text(player_->next()); }
    std::string previous() override { return move_text(player_->previous()); }
    std::string seek(double seconds) override { return control_text(player_->seek(seconds)); }
    std::string change_volume(double volume) override { return volume_text(player_->change_volume(volume)); }
    // Time and info texts each read a fresh status, so two calls in a row may describe different
    // moments.
    std::string time_status() override { return time_text(player_->status()); }
    std::string info_status() override { return info_text(player_->status()); }
    Json playback_snapshot() override { return player_->playback_snapshot(); }
    int volume() override { return player_->volume(); }
    int maximum_volume() override { return player_->maximum_volume(); }
    int seek_step() override { return player_->seek_step(); }
    void apply_runtime_option(const std::string& key, const Json& value) override {
        player_->apply_runtime_option(key, value);
    }

private:
    std::shared_ptr<playback::BotPlayer> player_;
};

}  // namespace

// The caller owns the adapter, and the adapter shares the search: it stays alive even if the
// caller drops its own pointer.
std::unique_ptr<MediaProvider> media_provider(std::shared_ptr<media::MediaSearch> search) {
    return std::make_unique<MediaSearchProvider>(std::move(search));
}

// Ownership works as for the provider: the player lives at least as long as the returned controls.
std::unique_ptr<PlayerControls> player_controls(std::shared_ptr<playback::BotPlayer> player) {
    return std::make_unique<BotPlayerControls>(std::move(player));
}

}  // namespace velmora::commands
