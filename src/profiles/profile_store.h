#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/bot_config.h"
#include "storage/bot_database.h"

namespace velmora::profiles {

// The local database could not be opened: the program cannot keep profiles and must stop.
class StoreUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The id stem of a nickname: case-folded, every run of characters outside a-z, 0-9, "_" and "-"
// replaced by one hyphen, hyphens trimmed, "bot" when nothing is left ("Música Bot" → "m-sica-bot").
std::string profile_id_base(std::string_view nickname);
// Eight hexadecimal digits: the start of a random version 4 UUID.
std::string random_id_suffix();

// The profiles kept in the local database, with their configuration documents.
//
// Settings are stored as key updates: a document's save and `update_settings` read the stored
// document and write it back with only the changed keys, in one database transaction. Two holders of
// one profile (a bot and a manager, or two stores on the same file) that change different keys both
// keep their change; for one key the last update wins.
//
// Locking: a re-entrant lock guards the cached rows and the set of ids deleted through this store;
// it is taken before the database's own write lock, never after. Key updates and `config` write and
// read without it, so a transaction waiting for another writer of the file never holds up `list`.
class ProfileStore {
public:
    static constexpr const char* DATABASE_FILE = "velmora-bot.db";
    static constexpr const char* DEFAULT_NICKNAME = "Velmora-bot";

    struct Options {
        storage::DatabaseOptions database;
        // Source of the random part of new ids; empty for random_id_suffix.
        std::function<std::string()> id_suffix;
    };

    // Creates the data root (owner-only) and opens the database; fails with StoreUnavailableError.
    explicit ProfileStore(std::filesystem::path data_root);
    ProfileStore(std::filesystem::path data_root, Options options);
    ~ProfileStore();
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    const std::filesystem::path& data_root() const { return data_root_; }
    const std::shared_ptr<storage::BotDatabase>& database() const { return database_; }

    // The cached rows without deleted ids, ordered by name without regard to case, then id.
    std::vector<storage::ProfileRow> list() const;
    std::optional<storage::ProfileRow> get(const std::string& id) const;
    // Every profile shares the data root; per-profile data is told apart by the profile id.
    std::filesystem::path profile_dir(const std::string& id) const;

    // The profile's document read fresh from the database; its save stores the keys changed through it
    // (see `update_settings`). Unknown or deleted id: config::MissingKeyError "Perfil não encontrado: {id}".
    config::BotConfig config(const std::string& id) const;
    // Writes the changed keys into the stored document in one transaction. A change of
    // `teamtalk`.`nickname` renames the row (to the id when empty), one of `profile`.`auto_start` sets
    // its enabled flag. Unknown or deleted id: config::MissingKeyError.
    void update_settings(const std::string& id, const config::ConfigChanges& changes);
    // The default document as it is, without a save callback.
    config::BotConfig template_config() const;

    // Creates a profile from the connection values a manager entered (the `teamtalk` keys, plus an
    // optional `auto_start`, default true) and returns its row. Never overwrites an existing profile;
    // an id deleted earlier through this store may be given again, and is then visible again.
    storage::ProfileRow create(config::Json values);
    // A blank name keeps the old nickname; both changes are key updates of the document and the row.
    void update_metadata(const std::string& id, std::optional<std::string> name = std::nullopt,
                         std::optional<bool> enabled = std::nullopt);
    // Deletes the profile and its favorites; the caller stops it first.
    void delete_profile(const std::string& id);

private:
    struct State;

    std::filesystem::path data_root_;
    std::shared_ptr<storage::BotDatabase> database_;
    std::function<std::string()> id_suffix_;
    // Shared with the save callbacks of handed-out documents, which may outlive the store.
    std::shared_ptr<State> state_;
};

}  // namespace velmora::profiles
