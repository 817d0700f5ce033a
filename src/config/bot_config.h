#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::config {

using Json = nlohmann::ordered_json;

// A missing section, key or profile: the message is the complete text.
class MissingKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One changed key of a document: its new value, or absent when the key was removed.
struct ConfigChange {
    std::string section;
    std::string key;
    std::optional<Json> value;

    bool operator==(const ConfigChange&) const = default;
};
using ConfigChanges = std::vector<ConfigChange>;

// Writes the changes into `document`; a section that is missing (or not a map) is created for a new
// value. Removing a key of a missing section changes nothing.
void apply_changes(Json& document, const ConfigChanges& changes);

namespace detail {
// The document shared by every holder of one BotConfig and by all its section views.
struct Document {
    mutable std::mutex mutex;  // guards data and changed
    Json data;
    // (section, key) pairs written since the last save: what the next save stores.
    std::set<std::pair<std::string, std::string>> changed;
};
}  // namespace detail

// A live view of one section of a document: a change made through any view or holder is seen at the
// next read by every other one. Reads and writes are synchronised; a view never caches values.
// `set` and `erase` also note the key for the next save of the document.
class ConfigSection {
public:
    ConfigSection(std::shared_ptr<detail::Document> document, std::string name);

    const std::string& name() const { return name_; }
    bool contains(std::string_view key) const;
    // The value of `key`; a missing key is a MissingKeyError.
    Json get(std::string_view key) const;
    Json get_or(std::string_view key, Json fallback) const;
    void set(std::string_view key, Json value);
    void erase(std::string_view key);
    // A copy of the whole section.
    Json snapshot() const;

    // Typed reads with a fallback for a missing key or a value of another type.
    std::string text(std::string_view key, std::string_view fallback = {}) const;
    bool boolean(std::string_view key, bool fallback) const;
    long long integer(std::string_view key, long long fallback) const;
    double number(std::string_view key, double fallback) const;

private:
    std::shared_ptr<detail::Document> document_;
    std::string name_;
};

// One profile's configuration document (or the template). Copies share the same document.
//
// Saving stores changes, not copies: the document remembers which keys were written since its last
// save, and `save` hands only those (with their current values) to the save callback, which applies
// them to the stored document. Two holders of one profile that change different keys therefore both
// keep their change; for one key the last save wins.
class BotConfig {
public:
    using SaveCallback = std::function<void(const ConfigChanges&)>;

    // The default document `config.example.json`, read fresh from the resource lookup on every call.
    static Json load_default();
    static std::filesystem::path find_default_file();
    // A profile document: migrated copy of `stored` merged over the default document.
    static BotConfig from_data(const Json& stored, SaveCallback save_callback = {});
    // The default document as it is, with no save callback.
    static BotConfig template_config();

    ConfigSection section(std::string_view name) const;
    bool has_section(std::string_view name) const;
    // A deep copy of the whole document.
    Json data() const;
    // Edits the document under its lock; every key whose value the edit changed, added or removed is
    // noted for the next save (members of the top level that are not sections are not tracked).
    void update(const std::function<void(Json&)>& edit);
    // Writes values that are stored already (by the supervisor or a manager): they are not noted for
    // the next save, and a change of the same key still waiting for a save is dropped.
    void apply_saved(const ConfigChanges& changes);
    // The keys that the next save would store, with their current values.
    ConfigChanges pending_changes() const;
    bool can_save() const { return static_cast<bool>(save_callback_); }
    // Drops `velmora_server` and hands the changes noted since the last save to the save callback;
    // nothing to store, no call. When the callback fails, the changes stay noted for the next save.
    void save();

    static std::filesystem::path resolve(std::string_view value, const std::filesystem::path& base);
    // Sets up the main log on `logging`.`file` resolved against `base`.
    void configure_logging(const std::filesystem::path& base) const;

private:
    BotConfig(Json data, SaveCallback save_callback);

    std::shared_ptr<detail::Document> document_;
    SaveCallback save_callback_;
};

Json deep_merge(const Json& defaults, const Json& supplied);
// Rewrites keys of older document versions (in place).
void migrate(Json& document);

}  // namespace velmora::config
