#include "util/text.h"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace velmora::util {
namespace {

bool is_space(utf8proc_int32_t cp) {
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    auto category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string map_with(std::string_view text, int options) {
    if (text.empty()) return {};
    utf8proc_uint8_t* out = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), &out,
                               static_cast<utf8proc_option_t>(options));
    if (length < 0) {
        // Invalid UTF-8: fold what can be read after repairing it.
        std::string repaired = sanitize_utf8(text);
        if (repaired == text) return std::string(text);
        return map_with(repaired, options);
    }
    std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> holder(out, std::free);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

}  // namespace

std::string trim(std::string_view text) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t start = 0;
    size_t end = text.size();
    // Leading blanks.
    while (start < end) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(bytes + start, static_cast<utf8proc_ssize_t>(end - start), &cp);
        if (n <= 0 || !is_space(cp)) break;
        start += static_cast<size_t>(n);
    }
    // Trailing blanks: walk back to the start of each character.
    while (end > start) {
        size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(bytes + begin, static_cast<utf8proc_ssize_t>(end - begin), &cp);
        if (n <= 0 || static_cast<size_t>(n) != end - begin || !is_space(cp)) break;
        end = begin;
    }
    return std::string(text.substr(start, end - start));
}

std::string casefold(std::string_view text) {
    return map_with(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool equals_folded(std::string_view a, std::string_view b) { return casefold(a) == casefold(b); }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace velmora::util
