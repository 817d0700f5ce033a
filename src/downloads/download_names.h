#pragma once
// The names a download gets: the file stem of a title, the title shown for an item, stems kept unique within
// one job (compared case-folded), the label of a collection, and the stem as the extractor's output template
// needs it.
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::downloads {

using Json = nlohmann::ordered_json;

// The characters that no file name may hold; each becomes a blank.
inline constexpr std::string_view INVALID_FILENAME_CHARS = "<>:\"/\\|?*";
// Longest file stem, in characters (code points).
inline constexpr std::size_t MAX_STEM_CHARACTERS = 120;
// The stem of a text that leaves nothing usable.
inline constexpr std::string_view FALLBACK_STEM = "download";

// A file stem for `text`: trimmed; the invalid characters become blanks; control characters and the
// bidirectional overrides (which could disguise an extension) are dropped; invalid UTF-8 reads as U+FFFD;
// every run of white space becomes one blank; blanks and dots leave both ends; cut to 120 characters (never
// inside a UTF-8 sequence) and stripped again; "download" when nothing is left.
std::string safe_filename(std::string_view text);

// The title shown for an item: its `title`, else the source item's `title`, else its `display_title`, else
// the source's `display_title`, else "Sem titulo"; cut before the first " — Vídeo — "-style marker it holds
// (unless that leaves nothing), trimmed. `source` is the item actually fetched (may be null or the same).
std::string display_title(const Json& item, const Json& source);

// A stem for `title` that no name in `used` (case-folded stems) has yet: the safe file name, else that name
// with " (2)", " (3)"... (its base cut so that the whole stays within 120 characters). The chosen stem's
// case-folded form is added to `used`.
std::string unique_stem(std::string_view title, std::set<std::string>& used);

// What a collection is called in replies and in its ZIP name: its `display_title`, else `title`, trimmed;
// without either, a name by its `kind` ("playlist", "canal", "álbum", "podcast", "artista", "favoritos",
// "fila", else "lista").
std::string collection_label(const Json& collection);

// The stem as literal text for the extractor's output template: "%" becomes "%%", so a title such as
// "100% Hits %(id)s" names the file as written.
std::string escape_output_template(std::string_view text);
// The whole output template for a fetch into `directory`: the escaped directory and stem followed by
// ".%(ext)s" (the extractor supplies the extension).
std::string output_template(const std::filesystem::path& directory, std::string_view stem);

}  // namespace velmora::downloads
