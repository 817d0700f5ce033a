#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::storage {

using Json = nlohmann::ordered_json;

// A failed open, schema creation or statement; the message is SQLite's own.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

struct ProfileRow {
    std::string id;
    std::string name;
    bool enabled = true;

    bool operator==(const ProfileRow&) const = default;
};

// One file this profile uploaded into a channel's file area, as the bot recorded it: only files recorded
// here (and still matching the channel's listing) are ever removed by the bot. `uploaded_at` is seconds
// since the Unix epoch by the program's own clock, never the server's file time.
struct ChannelUploadRow {
    std::string profile_id;
    std::string server_host;  // trimmed, lower case
    int server_port = 0;
    int channel_id = 0;
    int file_id = 0;
    std::string file_name;
    std::int64_t file_size = 0;
    double uploaded_at = 0;

    bool operator==(const ChannelUploadRow&) const = default;
};

struct DatabaseOptions {
    // Newest `ui_events` rows kept per profile (rows of no profile count as one more profile);
    // 0 keeps everything. Every profile's log lines land in that table, so it must not grow forever.
    std::size_t event_retention = 50000;
    // Pruning of a profile's events runs after this many inserts for that profile.
    std::size_t prune_interval = 500;
    // Idle connections kept open for the next call; more are closed when handed back.
    std::size_t max_idle_connections = 4;
};

// The local SQLite database: profiles, favorites, the UI/log journal, program-wide settings and the
// record of the files each profile uploaded into channels.
//
// Locking: every write (and the schema creation) runs under `write_mutex_`, one re-entrant lock per
// object, so the writers of the process never contend inside SQLite; reads take no lock. Between
// objects and processes SQLite's own locking with a 30 s busy time-out applies.
// Connections: a SQLite connection is never used by two threads at once. Each call borrows one from a
// small pool and hands it back when done, so threads that come and go never leave connections behind.
class BotDatabase {
public:
    explicit BotDatabase(std::filesystem::path path, DatabaseOptions options = {});
    ~BotDatabase();
    BotDatabase(const BotDatabase&) = delete;
    BotDatabase& operator=(const BotDatabase&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Profiles, ordered by name without regard to case, then id.
    std::vector<ProfileRow> list_profiles() const;
    std::optional<ProfileRow> get_profile(const std::string& id) const;
    // The stored document; absent for an unknown id or an unreadable document.
    std::optional<Json> get_config(const std::string& id) const;
    // Inserts the profile or, for a known id, replaces name, enabled flag and document and keeps
    // `created_at`. The row is updated in place, so the profile's favorites stay.
    void upsert_profile(const std::string& id, const std::string& name, const Json& document,
                        bool enabled = true);
    // Inserts a new profile only; false (and nothing changed) when the id is taken.
    bool insert_profile(const std::string& id, const std::string& name, const Json& document,
                        bool enabled = true);
    // Updates an existing profile only; false when the id is unknown.
    bool update_profile(const std::string& id, const std::string& name, const Json& document,
                        bool enabled);
    // Reads the profile's row and stored document, lets `edit` change both (the row's id is kept) and
    // writes them back in one transaction that holds the file's write lock from the read on, so no
    // other writer (of this process or another) can change the document in between. An unreadable
    // document is edited as an empty one. False, with nothing written, for an unknown id; when `edit`
    // fails, nothing is written and its error passes on.
    using ConfigEdit = std::function<void(Json& document, ProfileRow& row)>;
    bool update_config(const std::string& id, const ConfigEdit& edit);
    void update_profile_name(const std::string& id, const std::string& name);
    void update_profile_enabled(const std::string& id, bool enabled);
    // Deletes the profile; its favorites go with it.
    void delete_profile(const std::string& id);

    // Favorites of one (profile, scope) list, ordered by position, then creation time. An unreadable
    // item comes back as an empty object.
    std::vector<Json> favorite_rows(const std::string& profile_id, const std::string& scope_key) const;
    bool favorite_contains(const std::string& profile_id, const std::string& scope_key,
                           const std::string& item_key) const;
    // False when the item key is already in the list.
    bool favorite_add(const std::string& profile_id, const std::string& scope_key, const std::string& item_key,
                      const Json& item);
    bool favorite_remove_item(const std::string& profile_id, const std::string& scope_key,
                              const std::string& item_key);
    // Removes the item at `index` of the favorite_rows order; an invalid index throws std::out_of_range
    // and removes nothing. Remaining positions are not renumbered.
    void favorite_remove_index(const std::string& profile_id, const std::string& scope_key, std::int64_t index);

    void add_event(const std::optional<std::string>& profile_id, const std::string& kind, const std::string& message);

    // The stored value; absent (or the fallback) when the key is missing or its value unreadable.
    std::optional<Json> setting_get(const std::string& key) const;
    Json setting_get(const std::string& key, Json fallback) const;
    void setting_set(const std::string& key, const Json& value);
    void setting_delete(const std::string& key);

    // Upload records. Adding a record of a known (profile, server, channel, file id) replaces it: file ids
    // start over when a server restarts. A profile's records go with the profile.
    void channel_upload_add(const ChannelUploadRow& row);
    // The records of one channel, oldest upload first.
    std::vector<ChannelUploadRow> channel_uploads(const std::string& profile_id, const std::string& server_host,
                                                  int server_port, int channel_id) const;
    // Removes the record only while it is still exactly `row` (not a newer upload under the same id).
    bool channel_upload_remove(const ChannelUploadRow& row);

    // Closes the idle connections; later calls open new ones as needed.
    void close();

private:
    class Pool;
    class Lease;

    void create_schema();
    void prune_events(const std::optional<std::string>& profile_id);

    std::filesystem::path path_;
    // The JSON text column of the one row `sql` selects by `key`, parsed (absent when unreadable).
    std::optional<Json> stored_json(const char* sql, const std::string& key) const;

    DatabaseOptions options_;
    std::unique_ptr<Pool> pool_;
    mutable std::recursive_mutex write_mutex_;
    // Inserts per profile since its last pruning; guarded by write_mutex_.
    std::map<std::optional<std::string>, std::size_t> inserts_since_prune_;
};

}  // namespace velmora::storage
