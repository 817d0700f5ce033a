#pragma once
// Reads of members of extractor and cache records. Lookups go through references rather than iterators:
// GCC 12 at -O2 flags a possible null object inside nlohmann's iterators (a false positive).
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::media {

inline const nlohmann::ordered_json* member(const nlohmann::ordered_json& parent, const char* key) {
    if (!parent.is_object() || !parent.contains(key)) return nullptr;
    return &parent.at(key);
}

// The member as text when it is one, else empty.
inline std::string member_text(const nlohmann::ordered_json& parent, const char* key) {
    const auto* value = member(parent, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace velmora::media
