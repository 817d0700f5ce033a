/*
 * Orders release versions, turns project names and versions into usable names, and inspects a
 * prepared copy on disk. Comparison splits both versions into runs of digits or letters and lets
 * the first differing pair decide. A copy's version is found by searching its version file as
 * plain text, so no Python runs. The functions share no state and can be called in any order.
 */
#include "extractor_update/package_copy.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "util/text.h"

namespace velmora::extractor_update {

namespace fs = std::filesystem;

namespace {

// ASCII only and independent of the locale; it also accepts negative char values, which
// std::isdigit does not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A digit run as its number (leading zeros dropped, so any length compares) or a letter run in lower case.
struct Run {
    bool number = false;
    std::string text;
};

// Separators produce no run of their own: "2024.08.06rc1" gives 2024, 8, 6, "rc", 1. An empty
// version gives an empty list.
std::vector<Run> runs(std::string_view version) {
    std::vector<Run> result;
    std::size_t i = 0;
    while (i < version.size()) {
        const char c = version[i];
        if (is_digit(c)) {
            std::size_t end = i;
            while (end < version.size() && is_digit(version[end])) ++end;
            std::string digits(version.substr(i, end - i));
            // Keeps at least one digit. "08" loses one character and becomes "8"; for "000" the
            // search finds nothing, the minimum is 2, and "0" remains.
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            result.push_back({true, digits});
            i = end;
        } else if (is_letter(c)) {
            std::size_t end = i;
            std::string letters;
            while (end < version.size() && is_letter(version[end]))
                letters += static_cast<char>(version[end] | 0x20), ++end;
            result.push_back({false, letters});
            i = end;
        } else {
            ++i;
        }
    }
    return result;
}

// Relies on runs() having dropped leading zeros: then the longer digit string is the larger
// number, so 10 ranks above 9, and equal lengths can compare as text.
int compare_runs(const Run& a, const Run& b) {
    if (a.number != b.number) return a.number ? -1 : 1;
    if (a.number && a.text.size() != b.text.size()) return a.text.size() < b.text.size() ? -1 : 1;
    const int order = a.text.compare(b.text);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string import_name(std::string_view project) {
    std::string name;
    for (char c : project) {
        if (c == '-' || c == '_' || c == '.') {
            // Adds a separator only when the last character is not already one: "Foo.-Bar" becomes
            // "foo_bar".
            if (name.empty() || name.back() != '_') name += '_';
        } else {
            name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
        }
    }
    return name;
}

// Since zeros and separators do not count, "2024.08.06" equals "2024.8.6". Leftover runs matter
// only when all shared positions are equal: "2024.8" is below "2024.8.1".
int compare_versions(std::string_view a, std::string_view b) {
    const auto left = runs(a);
    const auto right = runs(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
        if (const int order = compare_runs(left[i], right[i]); order != 0) return order;
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

// The result holds no slash and is never "." or "..", so it stays a single folder name: "../x"
// first becomes ".._x", then "x". Different versions may share a name, as "1+2" and "1_2" do.
std::string safe_version_name(std::string_view version) {
    std::string name;
    for (char c : version) {
        const bool kept = is_digit(c) || is_letter(c) || c == '_' || c == '.' || c == '-';
        if (kept)
            name += c;
        else if (name.empty() || name.back() != '_')
            name += '_';
    }
    const auto first = name.find_first_not_of("._");
    if (first == std::string::npos) return "unknown";
    const auto last = name.find_last_not_of("._");
    return name.substr(first, last - first + 1);
}

std::string version_from_source(std::string_view source) {
    std::size_t at = 0;
    while ((at = source.find("__version__", at)) != std::string_view::npos) {
        // 11 is the length of "__version__". Moving `at` past the name first lets each `continue`
        // resume behind this hit instead of finding it again.
        std::size_t i = at + 11;
        at = i;
        while (i < source.size() && (source[i] == ' ' || source[i] == '\t')) ++i;
        // Passes over mentions that are not a plain assignment, such as a comparison with "==".
        if (i >= source.size() || source[i] != '=' || (i + 1 < source.size() && source[i + 1] == '=')) continue;
        ++i;
        while (i < source.size() && (source[i] == ' ' || source[i] == '\t')) ++i;
        if (i >= source.size() || (source[i] != '\'' && source[i] != '"')) continue;
        const char quote = source[i];
        const auto end = source.find(quote, i + 1);
        const auto line_end = source.find('\n', i + 1);
        // The closing quote must be of the same kind and on the same line; otherwise the search
        // goes on to the next mention.
        if (end == std::string_view::npos || (line_end != std::string_view::npos && line_end < end)) continue;
        return util::trim(source.substr(i + 1, end - i - 1));
    }
    return {};
}

// The error_code overloads make a missing or inaccessible folder answer false instead of throwing.
bool is_valid_copy(const fs::path& folder) {
    std::error_code ec;
    const fs::path package = folder / EXTRACTOR_PACKAGE;
    return fs::is_regular_file(package / "__init__.py", ec) && fs::is_regular_file(package / "version.py", ec);
}

std::string copy_version(const fs::path& folder) {
    std::error_code ec;
    const fs::path file = folder / EXTRACTOR_PACKAGE / "version.py";
    if (!fs::is_regular_file(file, ec)) return {};
    return version_from_source(read_text(file));
}

}  // namespace velmora::extractor_update
