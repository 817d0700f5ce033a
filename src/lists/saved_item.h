#pragma once
// The small copy of a media item that favorites and queues keep, and what makes two favorites the same.
#include <string>
#include <string_view>

#include "config/bot_config.h"

namespace velmora::lists {

using config::Json;

inline constexpr std::string_view GLOBAL_SCOPE = "global";
inline constexpr std::string_view USER_SCOPE = "user";

// `title`, `display_title`, `url`, `kind` and `service` as they are (absent ones as null); nothing else,
// so no stream URL, header or cookie is ever stored with a list.
Json saved_item(const Json& item);

// "url|{url}" when the item has a URL (compared exactly), else "metadata|{service}|{kind}|{title}" with
// the three parts trimmed and case-folded.
std::string item_key(const Json& item);

// `global` for exactly that text, `user` for anything else.
std::string normalize_scope(std::string_view scope);

// The list a user name reaches: `global` in global scope, else the name trimmed and case-folded.
std::string scope_key(std::string_view scope, std::string_view user_name);

// The queue and favorites pseudo-collections a whole list is played as; never saved or queued themselves.
bool is_list_pseudo_collection(const Json& item);

}  // namespace velmora::lists
