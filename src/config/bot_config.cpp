/*
 * Keeps a JSON document of sections and keys in memory and remembers which keys changed since they
 * were last saved. A `BotConfig` and the `ConfigSection` objects it hands out share one document,
 * whose mutex is taken for each single access. `set`, `erase` and `update` note (section, key)
 * pairs; `save` takes those notes, hands just those keys to the save callback and puts the notes
 * back if it fails. Stored data enters through `from_data`, which migrates old layouts and then
 * lays the result over the packaged template.
 */
#include "config/bot_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging/main_log.h"
#include "platform/app_paths.h"

namespace velmora::config {

namespace fs = std::filesystem;

// Holds the shared document and a name, not a pointer to the section, so each access looks the
// section up again and a section replaced or removed later leaves nothing dangling.
ConfigSection::ConfigSection(std::shared_ptr<detail::Document> document, std::string name)
    : document_(std::move(document)), name_(std::move(name)) {}

namespace {

// The pointer leads into `data`, so it is valid only while the caller holds the document's lock;
// callers copy the value before letting go. A section that is not an object counts as missing.
const Json* find_key(const Json& data, const std::string& section, std::string_view key) {
    auto s = data.find(section);
    if (s == data.end() || !s->is_object()) return nullptr;
    auto k = s->find(std::string(key));
    return k == s->end() ? nullptr : &*k;
}

using KeySet = std::set<std::pair<std::string, std::string>>;

// Notes into `changed` every (section, key) whose value differs between `before` and `after`.
void note_differences(const Json& before, const Json& after, KeySet& changed) {
    // Static because the lambda returns a reference to it. A missing section, or one that is not
    // an object, is compared as if it were empty.
    static const Json NO_SECTION = Json::object();
    auto section_of = [](const Json& document, const std::string& name) -> const Json& {
        auto it = document.find(name);
        return it != document.end() && it->is_object() ? *it : NO_SECTION;
    };
    // Names from both sides are needed to catch sections that were added as well as ones that were
    // removed.
    std::set<std::string> names;
    for (const Json* document : {&before, &after})
        for (auto it = document->begin(); it != document->end(); ++it) names.insert(it.key());
    for (const auto& name : names) {
        const Json& old_section = section_of(before, name);
        const Json& new_section = section_of(after, name);
        // Finds removed and altered keys; the loop after it finds added ones. From {"player":
        // {"a": 1, "b": 2}} to {"player": {"a": 5, "c": 3}} this notes a and b, the next loop c. A
        // nested value is compared whole, so a change deep inside it notes its key.
        for (auto it = old_section.begin(); it != old_section.end(); ++it) {
            auto now = new_section.find(it.key());
            if (now == new_section.end() || *now != it.value()) changed.emplace(name, it.key());
        }
        for (auto it = new_section.begin(); it != new_section.end(); ++it)
            if (!old_section.contains(it.key())) changed.emplace(name, it.key());
    }
}

}  // namespace

// A change with a value sets the key, one without a value removes it. JSON null is a value like
// the others and is stored, not treated as a removal.
void apply_changes(Json& document, const ConfigChanges& changes) {
    if (!document.is_object()) document = Json::object();
    for (const auto& change : changes) {
        if (change.value) {
            Json& section = document[change.section];
            if (!section.is_object()) section = Json::object();
            // A section is created only on this path; removing a key from a missing section leaves
            // the document as it was.
            section[change.key] = *change.value;
        } else if (auto s = document.find(change.section); s != document.end() && s->is_object()) {
            s->erase(change.key);
        }
    }
}

bool ConfigSection::contains(std::string_view key) const {
    std::lock_guard lock(document_->mutex);
    return find_key(document_->data, name_, key) != nullptr;
}

Json ConfigSection::get(std::string_view key) const {
    std::lock_guard lock(document_->mutex);
    const Json* value = find_key(document_->data, name_, key);
    if (!value) throw MissingKeyError("'" + name_ + "." + std::string(key) + "'");
    return *value;
}

// The fallback serves only for a missing key: a stored null is returned as null.
Json ConfigSection::get_or(std::string_view key, Json fallback) const {
    std::lock_guard lock(document_->mutex);
    const Json* value = find_key(document_->data, name_, key);
    return value ? *value : std::move(fallback);
}

// Notes the key even when the new value equals the old one, unlike `update`, which compares.
void ConfigSection::set(std::string_view key, Json value) {
    std::lock_guard lock(document_->mutex);
    Json& section = document_->data[name_];
    if (!section.is_object()) section = Json::object();
    section[std::string(key)] = std::move(value);
    document_->changed.emplace(name_, std::string(key));
}

void ConfigSection::erase(std::string_view key) {
    std::lock_guard lock(document_->mutex);
    auto s = document_->data.find(name_);
    // Noted only when a key was really removed, so erasing an absent one causes no save.
    if (s != document_->data.end() && s->is_object() && s->erase(std::string(key)) > 0)
        document_->changed.emplace(name_, std::string(key));
}

// Returns a copy, so the caller may go through it without the lock. Unlike the lookups by key, it
// passes on a section that is not an object as it is.
Json ConfigSection::snapshot() const {
    std::lock_guard lock(document_->mutex);
    auto s = document_->data.find(name_);
    return s == document_->data.end() ? Json::object() : *s;
}

std::string ConfigSection::text(std::string_view key, std::string_view fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_string()) return value.get<std::string>();
    // Numbers and booleans become their JSON spelling: 8080 gives "8080", true gives "true". Lists
    // and objects give the fallback.
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::string(fallback);
}

bool ConfigSection::boolean(std::string_view key, bool fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_boolean()) return value.get<bool>();
    // Integers count as flags, with 0 as false and the others as true. Strings such as "true" and
    // fractional numbers give the fallback.
    if (value.is_number_integer()) return value.get<long long>() != 0;
    return fallback;
}

long long ConfigSection::integer(std::string_view key, long long fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_number_integer()) return value.get<long long>();
    // The cast cuts the fraction off: 2.9 becomes 2.
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_string()) {
        try {
            size_t used = 0;
            std::string s = value.get<std::string>();
            long long parsed = std::stoll(s, &used);
            // The whole string must be consumed: "12" gives 12, but "12abc" stops after two of
            // five characters and gives the fallback. Text that is no number, or one out of range,
            // makes `std::stoll` throw and also ends in the fallback.
            if (used == s.size()) return parsed;
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

double ConfigSection::number(std::string_view key, double fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        try {
            size_t used = 0;
            std::string s = value.get<std::string>();
            double parsed = std::stod(s, &used);
            // As in `integer`, a number followed by other characters is refused; "1.5x" gives the
            // fallback, not 1.5.
            if (used == s.size()) return parsed;
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

// The initial data is not noted as changed, so a configuration saved right after loading has
// nothing to write.
BotConfig::BotConfig(Json data, SaveCallback save_callback)
    : document_(std::make_shared<detail::Document>()), save_callback_(std::move(save_callback)) {
    document_->data = std::move(data);
}

fs::path BotConfig::find_default_file() {
    const auto& paths = platform::app_paths();
    // Tried in this order; the first regular file wins.
    const fs::path candidates[] = {paths.resource_folder / "config.example.json",
                                   paths.program_folder / "config.example.json",
                                   paths.program_folder / "_internal" / "config.example.json"};
    std::error_code ec;
    for (const auto& candidate : candidates)
        if (fs::is_regular_file(candidate, ec)) return candidate;
    throw ConfigError("config.example.json não foi encontrado no pacote do Velmora-bot.");
}

Json BotConfig::load_default() {
    fs::path file = find_default_file();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError("config.example.json não foi encontrado no pacote do Velmora-bot.");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    Json document = Json::parse(buffer.str());  // a broken file fails with the parser's error
    if (!document.is_object()) throw ConfigError("config.example.json não contém um objeto JSON.");
    return document;
}

BotConfig BotConfig::from_data(const Json& stored, SaveCallback save_callback) {
    Json copy = stored.is_object() ? stored : Json::object();
    // Must run before the merge: the migration asks which keys the stored data lacks, and keys
    // filled in from the template would hide that.
    migrate(copy);
    return BotConfig(deep_merge(load_default(), copy), std::move(save_callback));
}

// Has no save callback, so `save` on it throws.
BotConfig BotConfig::template_config() { return BotConfig(load_default(), {}); }

// Throws when the section is missing or is not an object; `has_section` tests the same condition
// without throwing.
ConfigSection BotConfig::section(std::string_view name) const {
    {
        std::lock_guard lock(document_->mutex);
        auto s = document_->data.find(std::string(name));
        if (s == document_->data.end() || !s->is_object())
            throw MissingKeyError("'" + std::string(name) + "'");
    }
    return ConfigSection(document_, std::string(name));
}

bool BotConfig::has_section(std::string_view name) const {
    std::lock_guard lock(document_->mutex);
    auto s = document_->data.find(std::string(name));
    return s != document_->data.end() && s->is_object();
}

Json BotConfig::data() const {
    std::lock_guard lock(document_->mutex);
    return document_->data;
}

void BotConfig::update(const std::function<void(Json&)>& edit) {
    std::lock_guard lock(document_->mutex);
    // A full copy, since `edit` may change the document anywhere and only a comparison shows what
    // it touched. The lock is held through copy, edit and comparison, so long work inside `edit`
    // delays other users of the document.
    const Json before = document_->data;
    try {
        edit(document_->data);
    } catch (...) {
        note_differences(before, document_->data, document_->changed);  // what it did change is noted
        throw;
    }
    note_differences(before, document_->data, document_->changed);
}

void BotConfig::apply_saved(const ConfigChanges& changes) {
    std::lock_guard lock(document_->mutex);
    apply_changes(document_->data, changes);
    // The notes for these keys are dropped because the values are already stored; otherwise the
    // next `save` would write them again.
    for (const auto& change : changes) document_->changed.erase({change.section, change.key});
}

namespace {

// Expects the caller to hold the document's lock. A noted key that no longer exists becomes a
// change without a value, which `apply_changes` carries out as a removal.
ConfigChanges changes_of(const Json& data, const KeySet& keys) {
    ConfigChanges changes;
    for (const auto& [section, key] : keys) {
        const Json* value = find_key(data, section, key);
        changes.push_back({section, key, value ? std::optional<Json>(*value) : std::nullopt});
    }
    return changes;
}

}  // namespace

// Leaves the notes in place, so looking at the pending changes does not take them away from
// `save`.
ConfigChanges BotConfig::pending_changes() const {
    std::lock_guard lock(document_->mutex);
    return changes_of(document_->data, document_->changed);
}

void BotConfig::save() {
    if (!save_callback_) throw ConfigError("Esta configuração não pode ser salva.");
    KeySet taken;
    ConfigChanges changes;
    {
        std::lock_guard lock(document_->mutex);
        document_->data.erase("velmora_server");  // never stored; the store drops it from stored documents
        // Notes and values are taken under one lock so that they match. The callback then runs
        // without it, and a key edited meanwhile is noted in the emptied set and left for the next
        // save.
        taken.swap(document_->changed);
        changes = changes_of(document_->data, taken);
    }
    if (changes.empty()) return;
    try {
        save_callback_(changes);
    } catch (...) {
        // Noted again, so the next save retries them; their values are read afresh then.
        std::lock_guard lock(document_->mutex);
        // Inserted rather than swapped back, because new notes may have been made during the
        // callback; the set merges duplicates.
        document_->changed.insert(taken.begin(), taken.end());
        throw;
    }
}

fs::path BotConfig::resolve(std::string_view value, const fs::path& base) {
    std::string text(value);
    // Only "~" alone or "~/..." is expanded: with HOME set to /home/bot, "~/logs/a.log" becomes
    // "/home/bot/logs/a.log". A form like "~name/x" is left alone and taken as relative to `base`.
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        text = std::string(home ? home : "") + text.substr(1);
    }
    fs::path path(text);
    return path.is_absolute() ? path : base / path;
}

void BotConfig::configure_logging(const fs::path& base) const {
    std::string file;
    try {
        // The fallback here covers a missing `file` key; the catch below covers a missing
        // `logging` section.
        file = section("logging").text("file", "velmora-bot.log");
    } catch (const MissingKeyError&) {
        file = "velmora-bot.log";
    }
    logging::configure_main_log(resolve(file, base));
}

// Objects present on both sides are merged key by key; everything else, lists and null included,
// is replaced by the supplied value. Defaults {"a": {"x": 1, "y": 2}} with supplied {"a": {"y":
// 3}} give {"a": {"x": 1, "y": 3}}.
Json deep_merge(const Json& defaults, const Json& supplied) {
    Json result = defaults;
    if (!supplied.is_object()) return result;
    for (auto it = supplied.begin(); it != supplied.end(); ++it) {
        auto existing = result.find(it.key());
        if (existing != result.end() && existing->is_object() && it.value().is_object()) {
            *existing = deep_merge(*existing, it.value());
        } else {
            result[it.key()] = it.value();
        }
    }
    return result;
}

namespace {

Json& ensure_section(Json& document, const char* name) {
    Json& section = document[name];
    if (!section.is_object()) section = Json::object();
    return section;
}

// False for null, "", false, 0, and an empty list or object.
bool non_empty(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return !value.empty();
}

}  // namespace

// Brings stored data of older layouts to the current one, in place. Values already stored under
// the new keys win over old ones, and running it again on its own result changes nothing.
void migrate(Json& document) {
    if (!document.is_object()) document = Json::object();

    Json& interaction = ensure_section(document, "interaction");
    // The old flag must be translated before the next step fills in "private", which would
    // otherwise count as a chosen mode.
    if (interaction.value("send_channel_announcements", Json(false)) == Json(true) && !interaction.contains("mode"))
        interaction["mode"] = "channel";
    if (!interaction.contains("mode")) interaction["mode"] = "private";
    if (!interaction.contains("channel_activation_command")) interaction["channel_activation_command"] = "@velmora";
    if (!interaction.contains("reject_private_when_channel")) interaction["reject_private_when_channel"] = false;

    Json& services = ensure_section(document, "services");
    // Fetched again because creating `services` may have added a key to the document; the code
    // below then does not depend on the earlier reference outliving that insertion.
    Json& interaction_again = ensure_section(document, "interaction");
    // The limit moves only when `services` has none of its own; otherwise both entries stay and
    // the one in `services` is left untouched.
    if (interaction_again.contains("search_result_limit") && !services.contains("search_result_limit")) {
        services["search_result_limit"] = interaction_again["search_result_limit"];
        interaction_again.erase("search_result_limit");
    }
    // Has to happen before the check of known services and before `default` is erased. An old
    // `default` of "spotify" is carried over, while an unknown name is carried over and then
    // replaced by "youtube".
    if (!services.contains("last_service") && services.contains("default") && non_empty(services["default"]))
        services["last_service"] = services["default"];
    static const char* known[] = {"youtube", "youtube_music", "spotify"};
    bool known_service = false;
    if (services.contains("last_service") && services["last_service"].is_string())
        for (const char* name : known)
            if (services["last_service"].get<std::string>() == name) known_service = true;
    if (!known_service) services["last_service"] = "youtube";
    services.erase("default");

    ensure_section(document, "interaction").erase("results_per_page");
}

}  // namespace velmora::config
