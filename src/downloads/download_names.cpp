#include "downloads/download_names.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.h"

namespace velmora::downloads {

namespace {

// Controls that would end up inside a file name: the C0 and C1 controls and DEL (the white-space ones among
// them count as blanks instead), and the bidirectional marks, embeddings, overrides and isolates, with which
// "song\u202Egpj.exe" shows as "songexe.jpg".
bool dropped_from_file_name(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool invalid_in_file_name(char32_t c) {
    return c < 0x80 && INVALID_FILENAME_CHARS.find(static_cast<char>(c)) != std::string_view::npos;
}

// Removes blanks and dots from both ends (a name that ends in a dot or a blank is not one on Windows).
std::string_view strip_stem_ends(std::string_view text) {
    const auto first = text.find_first_not_of(" .");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" .") - first + 1);
}

// The first `count` characters of `text`: the cut never falls inside a UTF-8 sequence.
std::string_view first_stem_characters(std::string_view text, std::size_t count) {
    return text.substr(0, text.size() - util::drop_characters(text, count).size());
}

std::string item_text_member(const Json& item, const char* key) {
    if (!item.is_object()) return {};
    const auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Markers that display titles carry between the title and what follows it (type, channel).
constexpr std::array<std::string_view, 6> TITLE_MARKERS{
    " — Vídeo — ", " — Video — ", " — Música — ", " — Music — ", " — Áudio — ", " — Audio — ",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COLLECTION_KIND_LABELS{{
    {"playlist", "playlist"},
    {"channel", "canal"},
    {"album", "álbum"},
    {"show", "podcast"},
    {"podcast", "podcast"},
    {"artist", "artista"},
    {"favorites", "favoritos"},
    {"queue", "fila"},
}};

}  // namespace

std::string safe_filename(std::string_view text) {
    const std::string trimmed = util::trim(text.empty() ? FALLBACK_STEM : text);
    std::string cleaned;
    cleaned.reserve(trimmed.size());
    bool after_blank = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const util::CodePoint c = util::decode_utf8(trimmed, pos);
        const std::string_view bytes = std::string_view(trimmed).substr(pos, c.size);
        pos += c.size;
        if (util::is_space(c.value) || invalid_in_file_name(c.value)) {
            if (!after_blank) cleaned += ' ';
            after_blank = true;
            continue;
        }
        if (dropped_from_file_name(c.value)) continue;
        after_blank = false;
        if (c.value == util::REPLACEMENT_CHARACTER && c.size == 1)
            cleaned += "\xEF\xBF\xBD";  // a byte that starts no valid sequence
        else
            cleaned += bytes;
    }
    // Cutting may leave a blank or a dot at the end again.
    const std::string_view name = strip_stem_ends(first_stem_characters(strip_stem_ends(cleaned), MAX_STEM_CHARACTERS));
    return name.empty() ? std::string(FALLBACK_STEM) : std::string(name);
}

std::string display_title(const Json& item, const Json& source) {
    std::string title;
    for (const auto& [record, key] : {std::pair{&item, "title"}, std::pair{&source, "title"},
                                      std::pair{&item, "display_title"}, std::pair{&source, "display_title"}}) {
        title = item_text_member(*record, key);
        if (!util::trim(title).empty()) break;
    }
    if (util::trim(title).empty()) return "Sem titulo";
    std::size_t cut = std::string::npos;
    for (const std::string_view marker : TITLE_MARKERS) cut = std::min(cut, title.find(marker));
    if (cut != std::string::npos) {
        std::string before = util::trim(std::string_view(title).substr(0, cut));
        if (!before.empty()) return before;
    }
    return util::trim(title);
}

std::string unique_stem(std::string_view title, std::set<std::string>& used) {
    const std::string base = safe_filename(title);
    std::string stem = base;
    for (unsigned number = 2; used.contains(util::casefold(stem)); ++number) {
        const std::string suffix = " (" + std::to_string(number) + ")";
        const std::size_t room = std::max<std::size_t>(1, MAX_STEM_CHARACTERS - std::min(MAX_STEM_CHARACTERS, suffix.size()));
        std::string_view kept = first_stem_characters(base, room);
        // "Song " + " (2)" would show two blanks.
        if (const auto end = kept.find_last_not_of(' '); end != std::string_view::npos) kept = kept.substr(0, end + 1);
        stem = std::string(kept) + suffix;
    }
    used.insert(util::casefold(stem));
    return stem;
}

std::string collection_label(const Json& collection) {
    std::string label = util::trim(item_text_member(collection, "display_title"));
    if (label.empty()) label = util::trim(item_text_member(collection, "title"));
    if (!label.empty()) return label;
    const std::string kind = util::casefold(item_text_member(collection, "kind"));
    for (const auto& [name, text] : COLLECTION_KIND_LABELS)
        if (kind == name) return std::string(text);
    return "lista";
}

std::string escape_output_template(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

std::string output_template(const std::filesystem::path& directory, std::string_view stem) {
    return escape_output_template((directory / std::filesystem::path(std::string(stem))).string()) + ".%(ext)s";
}

}  // namespace velmora::downloads
