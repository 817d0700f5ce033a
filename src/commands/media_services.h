#pragma once
// What the chat commands use of the bot's search service and player. The bot hands the real ones over
// through the adapters below; tests hand scripted ones, so every answer of the commands can be checked
// without the network or FFmpeg.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/bot_config.h"
#include "media/stream_record.h"

namespace velmora::media {
class MediaSearch;
}
namespace velmora::playback {
class BotPlayer;
}

namespace velmora::commands {

using config::Json;
using Items = std::vector<Json>;

// The search service (media::MediaSearch). Failures are raised as media::MediaError and its kinds;
// media::ServiceUnavailableError when Spotify is off.
class MediaProvider {
public:
    virtual ~MediaProvider() = default;
    virtual Items search(const std::string& query, const std::string& service, const std::string& type,
                         int count) = 0;
    virtual Items search_more(const std::string& query, const std::string& service, const std::string& type,
                              int offset, int count) = 0;
    virtual Items resolve_url(const std::string& link) = 0;
    virtual Items list_collection(const Json& item) = 0;
    virtual media::StreamRecord stream(const Json& item, bool force_refresh) = 0;
    virtual void clear_po_token_cache() = 0;
    virtual bool spotify_available() = 0;
};

// The player (playback::BotPlayer): every control returns the text users see (commands/player_texts.h).
// All but `next` and `previous` answer at once, so the session loop may call them.
class PlayerControls {
public:
    using Resolver = std::function<media::StreamRecord(const Json& item)>;

    virtual ~PlayerControls() = default;
    virtual void play_items(const Items& items, int index, Resolver resolver, const media::StreamRecord& stream,
                            std::optional<Json> source_collection, bool auto_continue,
                            const std::string& queue_identity) = 0;
    virtual void play(const Json& item, const media::StreamRecord& stream, bool keep_queue) = 0;
    virtual std::string toggle() = 0;
    virtual std::string stop() = 0;
    virtual std::string next() = 0;
    virtual std::string previous() = 0;
    virtual std::string seek(double seconds) = 0;
    virtual std::string change_volume(double volume) = 0;
    virtual std::string time_status() = 0;
    virtual std::string info_status() = 0;
    // {current, source_collection, ...} as playback::BotPlayer::playback_snapshot gives it.
    virtual Json playback_snapshot() = 0;
    virtual int volume() = 0;
    virtual int maximum_volume() = 0;
    virtual int seek_step() = 0;
    // The player's live settings take `value` and the running list follows at once.
    virtual void apply_runtime_option(const std::string& key, const Json& value) = 0;
};

std::unique_ptr<MediaProvider> media_provider(std::shared_ptr<media::MediaSearch> search);
std::unique_ptr<PlayerControls> player_controls(std::shared_ptr<playback::BotPlayer> player);

}  // namespace velmora::commands
