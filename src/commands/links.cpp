/*
 * Recognises a web link purely from the form of the text, without contacting any host.
 */
#include "commands/links.h"

#include <string>

#include "util/text.h"

namespace velmora::commands {

bool is_url(std::string_view text) {
    const std::string link = util::trim(text);
    const auto colon = link.find(':');
    if (colon == std::string::npos) return false;
    const std::string scheme = util::to_lower_ascii(std::string_view(link).substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = std::string_view(link).substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    const std::string_view location = rest.substr(0, rest.find_first_of("/?#"));
    if (location.empty()) return false;
    // One link, not a sentence that starts with one.
    for (std::size_t pos = 0; pos < link.size();) {
        // Whole code points are tested rather than bytes, so a multi-byte character is judged as
        // one.
        const util::CodePoint c = util::decode_utf8(link, pos);
        if (c.value < 0x20 || c.value == 0x7F || util::is_space(c.value)) return false;
        pos += c.size;
    }
    return true;
}

}  // namespace velmora::commands
