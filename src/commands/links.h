#pragma once

#include <string_view>

namespace velmora::commands {

// Whether the whole text (trimmed) is a web link: scheme http or https in any letter case, "//" and a
// non-empty network location. Text with blanks inside is no link.
bool is_url(std::string_view text);

}  // namespace velmora::commands
