#pragma once
// Choosing a format ourselves from the raw format list of a probe (the extractor's own processing off):
// a fixed format expression fails on media that offers only some other playable combination.
// Pure functions over info records and format records; safe on any thread.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::media {

using Json = nlohmann::ordered_json;

// One component of an ordering key: a number, or the final extension text.
using SortComponent = std::variant<double, std::string>;
using SortKey = std::vector<SortComponent>;

std::vector<Json> formats_from_info(const Json& info);
bool has_selectable_formats(const Json& info);

bool usable_url(const Json& format);
bool is_image_url(std::string_view url);
bool is_image_format(const Json& format);
bool selectable_format(const Json& format);
bool is_audio_format(const Json& format);
bool is_video_only_format(const Json& format);
bool is_combined_video_format(const Json& format);

SortKey audio_sort_key(const Json& format);
SortKey video_sort_key(const Json& format);
SortKey combined_video_sort_key(const Json& format);

std::optional<Json> best_audio_or_combined_format(const Json& info);
std::pair<std::optional<Json>, std::optional<Json>> best_video_formats(const Json& info);
// "251", "137+140", or empty when nothing fits. Any mode but "video" is audio.
std::string best_selector(const Json& info, std::string_view mode = "audio");
std::optional<Json> selected_stream_format(const Json& info, std::string_view mode = "audio");
std::string format_id(const Json& format);

// A copy of `options` set up for a probe: no download, no playlist, no processing, internal marker set.
Json probe_options(const Json& options = Json::object());
bool is_format_unavailable_error(std::string_view message);

// Log texts; never contain a URL.
std::string format_summary(const Json* format);
std::string probe_summary(const Json& info, std::size_t sample_limit = 12);

// Lenient reads of record fields.
double number_field(const Json& record, const char* key, double fallback = 0);
std::string text_field(const Json& record, const char* key);

}  // namespace velmora::media
