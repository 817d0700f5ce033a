/*
 * Builds user-visible text from plain values and JSON records, keeping no state between calls. The
 * most involved path is extractor_progress_text, which filters a record by its status, then cleans
 * the title and each field before joining them to the item count.
 */
#include "downloads/download_texts.h"

#include "util/text.h"

namespace velmora::downloads {

namespace {

// An absent key, a value that is not a string and a record that is not an object all read as
// empty, so callers need a single test. A percentage stored as a number is therefore ignored.
std::string progress_member(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The extractor colours its progress fields for terminals ("\x1b[0;94m 42.0%\x1b[0m"); the status line of a
// TeamTalk client shows them as they are, so escape sequences go, and other control characters become blanks.
std::string plain_progress_field(std::string_view text) {
    // For the example above, both escapes are skipped whole, leaving " 42.0%", and the final trim
    // gives "42.0%".
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (text[pos] == '\x1b') {
            ++pos;
            if (pos < text.size() && text[pos] == '[') {
                ++pos;
                // Parameters and intermediates up to the final byte (0x40-0x7E).
                while (pos < text.size() && !(text[pos] >= 0x40 && text[pos] <= 0x7E)) ++pos;
            }
            // After an escape cut off by the end of the text this moves `pos` one past the size,
            // so the loop must test with `<`, not `!=`.
            ++pos;  // the final byte, or the one character of a short escape
            continue;
        }
        // Line breaks and tabs fall in the control range too, which keeps the result on one line.
        // A replacement character of size 1 marks an undecodable byte; a genuine U+FFFD takes
        // three bytes and is copied unchanged.
        const util::CodePoint c = util::decode_utf8(text, pos);
        if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F))
            plain += ' ';
        else if (c.value == util::REPLACEMENT_CHARACTER && c.size == 1)
            plain += "\xEF\xBF\xBD";
        else
            plain += text.substr(pos, c.size);
        pos += c.size;
    }
    return util::trim(plain);
}

}  // namespace

std::string item_progress_text(std::size_t index, std::size_t total, std::string_view name) {
    return std::to_string(index) + "/" + std::to_string(total) + ": " + std::string(name);
}

std::string progress_title(const nlohmann::ordered_json& source) {
    for (const char* key : {"title", "display_title"}) {
        std::string value = progress_member(source, key);
        if (!value.empty()) return value;
    }
    return "item";
}

std::optional<std::string> extractor_progress_text(const nlohmann::ordered_json& record, std::size_t index,
                                                   std::size_t total, std::string_view title) {
    // A record without a text `status` is rejected here too, since it reads as empty.
    if (progress_member(record, "status") != "downloading") return std::nullopt;
    std::string text = item_progress_text(index, total, plain_progress_field(title));
    for (const char* key : {"_percent_str", "_speed_str"}) {
        // Cleaning comes before the emptiness test, so a field holding only colour codes adds no
        // dangling dash. Item 2 of 5 with just a percentage reads "2/5: Faixa — 42.0%".
        const std::string field = plain_progress_field(progress_member(record, key));
        if (!field.empty()) text += " — " + field;
    }
    return text;
}

std::string status_event_text(std::string_view status, std::string_view progress) {
    std::string text(status);
    if (!progress.empty()) {
        text += ' ';
        text += progress;
    }
    return text;
}

std::string info_status_text(const DownloadInfo& info) {
    std::string text = "Downloads:\nEstado: " + info.status;
    text += "\nProgresso: " + (info.progress.empty() ? std::string("sem progresso no momento") : info.progress);
    text += "\nNa fila: " + std::to_string(info.waiting_jobs);
    text += "\nTempo de disponibilidade no canal: ";
    text += info.uploaded_file_ttl_seconds <= 0 ? std::string("desativado")
                                                : std::to_string(info.uploaded_file_ttl_seconds) + " segundo(s)";
    // The other lines appear even when there is nothing to report; this one is left out.
    if (!info.last_uploaded.empty()) text += "\nÚltimo arquivo enviado: " + info.last_uploaded;
    return text;
}

}  // namespace velmora::downloads
