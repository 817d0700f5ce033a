#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::commands {

// A choice shown to users (`label`) and the value the program keeps and passes on (`value`).
struct LabeledValue {
    std::string_view label;
    std::string_view value;
};

// The search services, in the order they are offered.
inline constexpr std::array<LabeledValue, 3> SERVICES{{
    {"YouTube", "youtube"},
    {"YouTube Music", "youtube_music"},
    {"Spotify", "spotify"},
}};

// Service value → label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SERVICE_NAMES{{
    {"youtube", "YouTube"},
    {"youtube_music", "YouTube Music"},
    {"spotify", "Spotify"},
}};

inline constexpr std::array<LabeledValue, 3> YOUTUBE_SEARCH_TYPES{{
    {"Vídeos", "video"},
    {"Playlists", "playlist"},
    {"Canais", "channel"},
}};
inline constexpr std::array<LabeledValue, 1> YOUTUBE_MUSIC_SEARCH_TYPES{{
    {"Músicas", "song"},
}};
inline constexpr std::array<LabeledValue, 6> SPOTIFY_SEARCH_TYPES{{
    {"Músicas", "track"},
    {"Artistas", "artist"},
    {"Álbuns", "album"},
    {"Playlists", "playlist"},
    {"Podcasts", "show"},
    {"Episódios", "episode"},
}};


// Results fetched by a first search and by each "Ver mais" step.
inline constexpr int SEARCH_PAGE_SIZE = 10;

inline constexpr std::string_view DEFAULT_SERVICE = "youtube";

// The label of a service value; empty when the value is no service.
constexpr std::string_view service_name(std::string_view service) {
    for (const auto& [value, label] : SERVICE_NAMES)
        if (value == service) return label;
    return {};
}

// The search types of a service, in the order they are offered (the first is the default); empty when the
// value is no service.
constexpr std::span<const LabeledValue> search_types(std::string_view service) {
    // Spelled out rather than looked up in a table: GCC 12 at -O2 sees a null dereference in the loop.
    if (service == "youtube") return YOUTUBE_SEARCH_TYPES;
    if (service == "youtube_music") return YOUTUBE_MUSIC_SEARCH_TYPES;
    if (service == "spotify") return SPOTIFY_SEARCH_TYPES;
    return {};
}

constexpr bool is_service(std::string_view value) { return !service_name(value).empty(); }

// One user's search settings: the service and, per service, the search type. Types live only in memory.
struct SearchContext {
    std::string service{DEFAULT_SERVICE};
    std::map<std::string, std::string, std::less<>> types{
        {"youtube", "video"},
        {"youtube_music", "song"},
        {"spotify", "track"},
    };

    // The type for `service`, or empty when none is set.
    std::string type_for(std::string_view for_service) const {
        auto it = types.find(for_service);
        return it == types.end() ? std::string() : it->second;
    }
};

}  // namespace velmora::commands
