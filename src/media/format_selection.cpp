#include "media/format_selection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "media/json_fields.h"
#include "util/text.h"

namespace velmora::media {

namespace {

const std::set<std::string, std::less<>> IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg", ".png", ".svg", ".avif", ".jpeg", ".webp"};

std::string plain_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{:.1f}", v);
        return fmt::format("{}", v);
    }
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool non_empty_value(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return true;
}

std::string folded(const Json& record, const char* key) { return util::casefold(text_field(record, key)); }

bool has_codec(const Json& format, const char* key) {
    const std::string codec = folded(format, key);
    return !codec.empty() && codec != "none";
}

double protocol_penalty(const Json& format) {
    const std::string protocol = folded(format, "protocol");
    return protocol == "http" || protocol == "https" ? 0 : -1;
}

double size_of(const Json& format) {
    return std::max(number_field(format, "filesize"), number_field(format, "filesize_approx"));
}

double track_score(const Json& format) {
    std::string text;
    for (const char* key : {"format_id", "format", "format_note", "language", "language_name", "name",
                            "audio_description", "audio_track", "dynamic_range"}) {
        const Json* value = member(format, key);
        if (!value || !non_empty_value(*value)) continue;
        if (!text.empty()) text += ' ';
        text += plain_text(*value);
    }
    text = util::casefold(text);
    static const char* penalties[] = {"dub", "dubbed", "dubl", "dublado", "dublagem", "-drc", " drc",
                                      "dynamic range compression", "auto-dub", "auto dub", "automatically dubbed",
                                      "translated", "translation", "tradu", "audio description", "audiodescription",
                                      "descriptive", "commentary", "comentário", "comentario"};
    static const char* bonuses[] = {"original", "default", "padrão", "padrao", "native", "source", "principal"};
    double score = 0;
    for (const char* fragment : penalties)
        if (text.find(fragment) != std::string::npos) {
            score -= 8;
            break;
        }
    for (const char* fragment : bonuses)
        if (text.find(fragment) != std::string::npos) {
            score += 4;
            break;
        }
    const std::string language = util::casefold(util::trim(text_field(format, "language")));
    if (language.empty() || language == "und" || language == "none" || language == "unknown") score += 1;
    return score;
}

SortComponent ext_component(const Json& format) { return util::casefold(text_field(format, "ext")); }

template <typename KeyFn, typename Filter>
std::optional<Json> best_of(const std::vector<Json>& formats, Filter filter, KeyFn key) {
    std::optional<Json> best;
    SortKey best_key;
    for (const auto& format : formats) {
        if (!filter(format)) continue;
        SortKey k = key(format);
        if (!best || k > best_key) {  // strictly greater: the earlier one wins a tie
            best = format;
            best_key = std::move(k);
        }
    }
    return best;
}

}  // namespace

double number_field(const Json& record, const char* key, double fallback) {
    const Json* it = member(record, key);
    if (!it) return fallback;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) {
        const std::string text = util::trim(it->get<std::string>());
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value)) return value;
    }
    return fallback;
}

std::string text_field(const Json& record, const char* key) {
    const Json* value = member(record, key);
    if (!value || value->is_null()) return {};
    return plain_text(*value);
}

std::vector<Json> formats_from_info(const Json& info) {
    std::vector<Json> candidates;
    if (!info.is_object()) return candidates;
    for (const char* list : {"formats", "requested_formats"}) {
        const Json* formats = member(info, list);
        if (!formats || !formats->is_array()) continue;
        for (const auto& format : *formats)
            if (format.is_object()) candidates.push_back(format);
    }
    if (info.contains("url") && info["url"].is_string()) candidates.push_back(info);

    std::vector<Json> unique;
    std::set<std::pair<std::string, std::string>> seen;
    for (auto& format : candidates) {
        std::string where = text_field(format, "url");
        if (where.empty()) where = text_field(format, "manifest_url");
        if (seen.emplace(text_field(format, "format_id"), where).second) unique.push_back(std::move(format));
    }
    return unique;
}

bool usable_url(const Json& format) {
    if (!text_field(format, "url").empty() || !text_field(format, "manifest_url").empty()) return true;
    const Json* fragments = member(format, "fragments");
    return fragments && fragments->is_array() && !fragments->empty();
}

bool is_image_url(std::string_view url) {
    std::string_view path = url;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return false;
    return IMAGE_EXTENSIONS.contains(util::casefold(last.substr(dot)));
}

bool is_image_format(const Json& format) {
    std::string ext = util::casefold(util::trim(text_field(format, "ext")));
    ext.erase(0, ext.find_first_not_of('.'));
    if (!ext.empty() && IMAGE_EXTENSIONS.contains("." + ext)) return true;
    return is_image_url(text_field(format, "url"));
}

bool selectable_format(const Json& format) {
    if (!format.is_object() || is_image_format(format)) return false;
    return usable_url(format) || !format_id(format).empty();
}

// A format that names no sound codec and no picture (a page's <audio> element, a file the generic extractor
// found) is taken for sound: an absent acodec is unknown, while "none" says there is no sound.
static bool unnamed_sound(const Json& format) {
    return folded(format, "acodec").empty() && !has_codec(format, "vcodec");
}

bool is_audio_format(const Json& format) {
    return selectable_format(format) &&
           ((has_codec(format, "acodec") && !has_codec(format, "vcodec")) || unnamed_sound(format));
}
bool is_video_only_format(const Json& format) {
    return selectable_format(format) && has_codec(format, "vcodec") && !has_codec(format, "acodec");
}
bool is_combined_video_format(const Json& format) {
    return selectable_format(format) && has_codec(format, "vcodec") && has_codec(format, "acodec");
}

SortKey audio_sort_key(const Json& format) {
    return {track_score(format), number_field(format, "language_preference", -10), protocol_penalty(format),
            number_field(format, "abr"), number_field(format, "asr"), number_field(format, "tbr"), size_of(format),
            ext_component(format)};
}

SortKey video_sort_key(const Json& format) {
    return {protocol_penalty(format), number_field(format, "height"), number_field(format, "fps"),
            number_field(format, "vbr"), number_field(format, "tbr"), size_of(format), ext_component(format)};
}

SortKey combined_video_sort_key(const Json& format) {
    return {protocol_penalty(format), number_field(format, "height"), number_field(format, "fps"),
            number_field(format, "tbr"), number_field(format, "abr"), size_of(format), ext_component(format)};
}

bool has_selectable_formats(const Json& info) {
    const auto formats = formats_from_info(info);
    return std::any_of(formats.begin(), formats.end(), selectable_format);
}

std::optional<Json> best_audio_or_combined_format(const Json& info) {
    const auto formats = formats_from_info(info);
    if (auto audio = best_of(formats, is_audio_format, audio_sort_key)) return audio;
    return best_of(formats, is_combined_video_format, combined_video_sort_key);
}

std::pair<std::optional<Json>, std::optional<Json>> best_video_formats(const Json& info) {
    const auto formats = formats_from_info(info);
    auto video = best_of(formats, is_video_only_format, video_sort_key);
    auto audio = best_of(formats, is_audio_format, audio_sort_key);
    auto combined = best_of(formats, is_combined_video_format, combined_video_sort_key);
    if (video && audio) {
        if (combined) {
            const SortKey c = combined_video_sort_key(*combined);
            const SortKey v = video_sort_key(*video);
            if (SortKey(c.begin(), c.begin() + 3) > SortKey(v.begin(), v.begin() + 3)) return {combined, std::nullopt};
        }
        return {video, audio};
    }
    if (combined) return {combined, std::nullopt};
    if (video) return {video, std::nullopt};
    return {std::nullopt, audio};
}

std::string format_id(const Json& format) { return util::trim(text_field(format, "format_id")); }

std::string best_selector(const Json& info, std::string_view mode) {
    if (util::casefold(mode) == "video") {
        auto [video, audio] = best_video_formats(info);
        const std::string v = video ? format_id(*video) : std::string();
        const std::string a = audio ? format_id(*audio) : std::string();
        if (!v.empty() && !a.empty() && v != a) return v + "+" + a;
        return v.empty() ? a : v;
    }
    auto best = best_audio_or_combined_format(info);
    return best ? format_id(*best) : std::string();
}

std::optional<Json> selected_stream_format(const Json& info, std::string_view mode) {
    if (util::casefold(mode) == "video") {
        auto [video, audio] = best_video_formats(info);
        return video ? video : audio;
    }
    return best_audio_or_combined_format(info);
}

Json probe_options(const Json& options) {
    Json probe = options.is_object() ? options : Json::object();
    probe["skip_download"] = true;
    probe["noplaylist"] = true;
    probe["extract_flat"] = false;
    probe["_velmora_probe_only"] = true;
    for (const char* key : {"format", "postprocessors", "merge_output_format", "outtmpl", "progress_hooks"})
        probe.erase(key);
    return probe;
}

bool is_format_unavailable_error(std::string_view message) {
    const std::string text = util::casefold(message);
    return text.find("requested format is not available") != std::string::npos ||
           text.find("use --list-formats") != std::string::npos;
}

std::string format_summary(const Json* format) {
    if (!format || !format->is_object()) return "nenhum formato";
    std::string summary;
    for (const char* key : {"format_id", "ext", "acodec", "vcodec", "abr", "height", "fps", "protocol", "language",
                            "language_preference", "format_note"}) {
        const Json* value = member(*format, key);
        if (!value || !non_empty_value(*value)) continue;
        if (!summary.empty()) summary += ", ";
        summary += std::string(key) + "=" + plain_text(*value);
    }
    return summary.empty() ? "formato sem detalhes" : summary;
}

std::string probe_summary(const Json& info, std::size_t sample_limit) {
    const auto formats = formats_from_info(info);
    std::size_t selectable = 0, audio = 0, combined = 0, video = 0, images = 0;
    for (const auto& format : formats) {
        selectable += selectable_format(format);
        audio += is_audio_format(format);
        combined += is_combined_video_format(format);
        video += is_video_only_format(format);
        images += is_image_format(format);
    }
    std::string samples;
    const std::size_t limit = std::max<std::size_t>(1, sample_limit);
    for (std::size_t i = 0; i < formats.size() && i < limit; ++i) {
        if (!samples.empty()) samples += "; ";
        samples += format_summary(&formats[i]);
    }
    if (samples.empty()) samples = "sem amostras";
    return fmt::format("total={}, selecionáveis={}, áudio={}, vídeo_com_áudio={}, vídeo_sem_áudio={}, "
                       "imagem/storyboard={}, amostras=[{}]",
                       formats.size(), selectable, audio, combined, video, images, samples);
}

}  // namespace velmora::media
