#include "profiles/profile_store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <set>

#include "logging/logger.h"
#include "storage/private_files.h"
#include "util/text.h"

namespace velmora::profiles {

namespace fs = std::filesystem;
using config::BotConfig;
using config::Json;
using storage::ProfileRow;

namespace {

constexpr int MAX_ID_ATTEMPTS = 32;

bool is_id_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A flag as a manager or a document may carry it; anything unrecognised keeps the fallback.
bool to_flag(const Json& value, bool fallback) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        std::string text = util::to_lower_ascii(util::trim(value.get<std::string>()));
        if (text == "true" || text == "1" || text == "sim" || text == "on") return true;
        if (text == "false" || text == "0" || text == "não" || text == "nao" || text == "off" || text.empty())
            return false;
    }
    return fallback;
}

// The member `key` of `parent` when `parent` is an object that has it. Lookups go through references rather
// than iterators: GCC 12 at -O2 flags a possible null object inside nlohmann's iterators (a false positive).
const Json* find_member(const Json& parent, const char* key) {
    if (!parent.is_object() || !parent.contains(key)) return nullptr;
    return &parent.at(key);
}

// The row name of a document: its nickname, or the id when that is empty.
std::string row_name(const Json& document, const std::string& id) {
    const Json* tt = find_member(document, "teamtalk");
    const Json* nick = tt ? find_member(*tt, "nickname") : nullptr;
    if (nick && nick->is_string() && !nick->get_ref<const std::string&>().empty()) return nick->get<std::string>();
    return id;
}

bool row_enabled(const Json& document, bool fallback) {
    const Json* profile = find_member(document, "profile");
    const Json* flag = profile ? find_member(*profile, "auto_start") : nullptr;
    return flag ? to_flag(*flag, fallback) : fallback;
}

Json& object_member(Json& parent, const char* key) {
    Json& member = parent[key];
    if (!member.is_object()) member = Json::object();
    return member;
}

// Writes `changes` into the stored document of `id` in one transaction, keeping the row's name and
// enabled flag in step with the nickname and `auto_start`; false for an unknown id. The stored document
// is kept in the current version's form and never keeps `velmora_server`.
bool store_changes(storage::BotDatabase& database, const std::string& id, const config::ConfigChanges& changes) {
    return database.update_config(id, [&](Json& document, ProfileRow& row) {
        config::migrate(document);
        document.erase("velmora_server");
        config::apply_changes(document, changes);
        for (const auto& change : changes) {
            if (change.section == "teamtalk" && change.key == "nickname") row.name = row_name(document, id);
            if (change.section == "profile" && change.key == "auto_start")
                row.enabled = row_enabled(document, row.enabled);
        }
    });
}

}  // namespace

std::string profile_id_base(std::string_view nickname) {
    const std::string folded = util::casefold(nickname);
    std::string out;
    bool in_run = false;
    // Bytes of multi-byte UTF-8 characters are never a-z/0-9, so a byte-wise scan replaces whole characters.
    for (char ch : folded) {
        if (is_id_char(static_cast<unsigned char>(ch))) {
            out += ch;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "bot";
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

std::string random_id_suffix() {
    // std::random_device reads the kernel's random source here; it keeps no per-thread state around.
    std::array<unsigned char, 4> bytes{};
    std::random_device device;
    const unsigned int value = device();
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

struct ProfileStore::State {
    mutable std::recursive_mutex mutex;  // guards rows and deleted
    std::vector<ProfileRow> rows;
    std::set<std::string> deleted;

    void reload(const storage::BotDatabase& database) {
        std::lock_guard lock(mutex);
        rows = database.list_profiles();
        std::erase_if(rows, [&](const ProfileRow& row) { return deleted.contains(row.id); });
    }
};

ProfileStore::ProfileStore(fs::path data_root) : ProfileStore(std::move(data_root), Options{}) {}

ProfileStore::ProfileStore(fs::path data_root, Options options)
    : data_root_(std::move(data_root)),
      id_suffix_(options.id_suffix ? std::move(options.id_suffix) : std::function<std::string()>(random_id_suffix)),
      state_(std::make_shared<State>()) {
    try {
        storage::create_private_directories(data_root_);
        database_ = std::make_shared<storage::BotDatabase>(data_root_ / DATABASE_FILE, options.database);
        state_->reload(*database_);
    } catch (...) {
        vlog::exception(vlog::Level::error, "SQLite local indisponível");
        std::throw_with_nested(StoreUnavailableError(
            "O banco local do Velmora-bot não pôde ser aberto. Perfis, favoritos, configurações e logs "
            "precisam permanecer no banco local."));
    }
}

ProfileStore::~ProfileStore() = default;

std::vector<ProfileRow> ProfileStore::list() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ProfileRow> rows;
    for (const auto& row : state_->rows)
        if (!state_->deleted.contains(row.id)) rows.push_back(row);
    return rows;
}

std::optional<ProfileRow> ProfileStore::get(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    if (state_->deleted.contains(id)) return std::nullopt;
    for (const auto& row : state_->rows)
        if (row.id == id) return row;
    return std::nullopt;
}

fs::path ProfileStore::profile_dir(const std::string& /*id*/) const { return data_root_; }

BotConfig ProfileStore::config(const std::string& id) const {
    bool deleted = false;
    {
        std::lock_guard lock(state_->mutex);
        deleted = state_->deleted.contains(id);
    }
    std::optional<Json> stored = deleted ? std::nullopt : database_->get_config(id);
    if (!stored) throw config::MissingKeyError("Perfil não encontrado: " + id);

    // The callback may run after this store is gone: it owns the database and only looks the store up.
    auto save = [database = database_, weak_state = std::weak_ptr<State>(state_), id](const config::ConfigChanges& changes) {
        // Update-only: a document still held by a stopped bot must not bring a deleted profile back.
        if (!store_changes(*database, id, changes))
            vlog::warning("Perfil %s não existe mais; a configuração não foi salva.", id);
        if (auto state = weak_state.lock()) state->reload(*database);
    };
    return BotConfig::from_data(*stored, std::move(save));
}

void ProfileStore::update_settings(const std::string& id, const config::ConfigChanges& changes) {
    bool deleted = false;
    {
        std::lock_guard lock(state_->mutex);
        deleted = state_->deleted.contains(id);
    }
    // Written without the store's lock: the transaction may wait for another writer of the file, and
    // a delete that comes meanwhile leaves no row to update.
    if (deleted || !store_changes(*database_, id, changes))
        throw config::MissingKeyError("Perfil não encontrado: " + id);
    state_->reload(*database_);
}

BotConfig ProfileStore::template_config() const { return BotConfig::template_config(); }

ProfileRow ProfileStore::create(Json values) {
    if (!values.is_object()) throw config::ConfigError("Os dados do novo perfil precisam ser um objeto JSON.");
    bool auto_start = true;
    if (auto it = values.find("auto_start"); it != values.end()) {
        auto_start = to_flag(*it, true);
        values.erase(it);
    }
    std::string nickname;
    if (auto it = values.find("nickname"); it != values.end() && it->is_string())
        nickname = util::trim(it->get<std::string>());
    if (nickname.empty()) nickname = DEFAULT_NICKNAME;
    values["nickname"] = nickname;

    Json document = BotConfig::load_default();
    Json& teamtalk = object_member(document, "teamtalk");
    for (const auto& [key, value] : values.items()) teamtalk[key] = value;
    object_member(document, "profile")["auto_start"] = auto_start;

    const std::string base = profile_id_base(nickname);
    std::lock_guard lock(state_->mutex);
    for (int attempt = 0; attempt < MAX_ID_ATTEMPTS; ++attempt) {
        const std::string id = base + "-" + id_suffix_();
        // Insert-only: an id that happens to be taken gets a new suffix.
        if (!database_->insert_profile(id, nickname, document, auto_start)) continue;
        // A new profile under an id deleted earlier in this process: no longer hidden.
        state_->deleted.erase(id);
        state_->reload(*database_);
        return ProfileRow{id, nickname, auto_start};
    }
    throw config::ConfigError("Não foi possível gerar um identificador único para o novo perfil.");
}

void ProfileStore::update_metadata(const std::string& id, std::optional<std::string> name,
                                   std::optional<bool> enabled) {
    config::ConfigChanges changes;
    if (name) {
        const std::string trimmed = util::trim(*name);
        if (!trimmed.empty()) changes.push_back({"teamtalk", "nickname", Json(trimmed)});
    }
    if (enabled) changes.push_back({"profile", "auto_start", Json(*enabled)});
    if (!changes.empty()) {
        update_settings(id, changes);
        return;
    }
    state_->reload(*database_);
}

void ProfileStore::delete_profile(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    database_->delete_profile(id);
    state_->deleted.insert(id);
    state_->reload(*database_);
}

}  // namespace velmora::profiles
