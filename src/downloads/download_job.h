#pragma once
// One request of a user to download what plays: the item (or the whole list it came from) as the menu
// showed it, in audio or video.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/media_finishing.h"
#include "teamtalk/types.h"

namespace velmora::downloads {

using Json = nlohmann::ordered_json;

// What to download, taken from one snapshot of the player: the job uses exactly this, even when the player
// moved on before the user chose.
struct DownloadSelection {
    Json item = Json::object();               // the item that was playing
    std::vector<Json> items;                  // the player's list at that time (may be empty)
    std::optional<Json> collection;           // the list the item came from, when any
    bool whole_collection = false;

    // The current item (marked `live` when its stream is), list and source collection of a player snapshot;
    // nothing when nothing plays.
    static std::optional<DownloadSelection> from_snapshot(const Json& snapshot);
};

struct DownloadJob {
    teamtalk::TeamTalkUser user;  // every reply about the job goes to this user
    Json item = Json::object();
    // What to fetch: a single-item job holds only `item`; a whole-list job holds the list (empty: the
    // collection is listed again when the job runs).
    std::vector<Json> items;
    std::optional<Json> collection;
    bool whole_collection = false;
    MediaMode mode = MediaMode::audio;
    double created_at = 0;  // wall-clock seconds
    std::string label;      // what the replies call it
};

}  // namespace velmora::downloads
