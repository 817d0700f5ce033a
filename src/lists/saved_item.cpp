/*
 * Reduces media items to the copy that lists keep, and derives the text keys that identify items
 * and lists. Keys read item fields through one tolerant helper, so a missing or non-text field
 * counts as empty text instead of throwing.
 */
#include "lists/saved_item.h"

#include "util/text.h"

namespace velmora::lists {

namespace {

std::string text_of(const Json& item, const char* key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json saved_item(const Json& item) {
    Json saved = Json::object();
    for (const char* key : {"title", "display_title", "url", "kind", "service"}) {
        auto it = item.is_object() ? item.find(key) : item.end();
        // The object test guards the iterator; an item that is no object still yields all five
        // keys, each null.
        saved[key] = item.is_object() && it != item.end() ? *it : Json(nullptr);
    }
    return saved;
}

std::string item_key(const Json& item) {
    const std::string url = util::trim(text_of(item, "url"));
    if (!url.empty()) return "url|" + url;
    std::string title = text_of(item, "title");
    if (title.empty()) title = text_of(item, "display_title");
    // Service " Radio ", kind "Live" and title "News" without a URL give
    // "metadata|radio|live|news".
    return "metadata|" + util::casefold(util::trim(text_of(item, "service"))) + "|" +
           util::casefold(util::trim(text_of(item, "kind"))) + "|" + util::casefold(util::trim(title));
}

std::string normalize_scope(std::string_view scope) {
    return scope == GLOBAL_SCOPE ? std::string(GLOBAL_SCOPE) : std::string(USER_SCOPE);
}

std::string scope_key(std::string_view scope, std::string_view user_name) {
    if (scope == GLOBAL_SCOPE) return std::string(GLOBAL_SCOPE);
    // A blank name gives an empty key.
    return util::casefold(util::trim(user_name));
}

bool is_list_pseudo_collection(const Json& item) {
    const std::string kind = text_of(item, "kind");
    return kind == "queue" || kind == "favorites";
}

}  // namespace velmora::lists
