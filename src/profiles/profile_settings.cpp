// Settings of a profile changed from outside its bot (managers, the confirmed channel of a join): each
// change is a key update of the stored document (one transaction, so changes made meanwhile by the bot
// or another manager survive), then the same values are written into the running bot's own document,
// where its parts read them at their next use, and the bot applies what takes effect at once.

#include "logging/logger.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "profiles/supervisor_core.h"
#include "util/text.h"

namespace velmora::profiles {

using config::Json;

void SupervisorCore::remember_channel(const std::string& id, const std::string& path, const std::string& password) {
    std::weak_ptr<SupervisorCore> weak = weak_from_this();
    settings_writer.submit([weak, id, path, password] {
        if (auto core = weak.lock()) core->store_channel(id, path, password);
    });
}

void SupervisorCore::store_channel(const std::string& id, const std::string& path, const std::string& password) {
    const config::ConfigChanges changes{{"teamtalk", "channel", Json(path)},
                                        {"teamtalk", "channel_password", Json(password)}};
    bool saved = true;
    try {
        store->update_settings(id, changes);
    } catch (...) {
        saved = false;
        vlog::exception(vlog::Level::error, "Não foi possível salvar o canal do perfil %s", id);
        monitor.add(id, "detail", "Não foi possível salvar o novo canal; ele será salvo na próxima gravação.");
    }
    // The running session reconnects into its own document's channel: move it too. Unsaved, the change
    // stays noted there, so the bot's next save stores it instead of losing it at the next start.
    auto bot = registry.bot(id);
    if (!bot) return;
    if (saved) {
        bot->config().apply_saved(changes);
    } else {
        bot->config().update([&](Json& document) {
            Json& teamtalk = document["teamtalk"];
            if (!teamtalk.is_object()) teamtalk = Json::object();
            teamtalk["channel"] = path;
            teamtalk["channel_password"] = password;
        });
    }
}

bool ProfileSupervisor::join_channel(const std::string& id, int channel_id, const std::string& password) {
    auto change = core_->registry.begin_channel_change(id, channel_id, password);
    if (!change) return false;
    std::weak_ptr<SupervisorCore> weak = core_;
    change->bot->join_channel(channel_id, password, [weak, id, generation = change->generation, channel_id] {
        if (auto core = weak.lock()) core->registry.drop_channel_change(id, generation, channel_id);
    });
    return true;
}

void ProfileSupervisor::apply_live_identity(const std::string& id, const Json& values) {
    config::ConfigChanges changes;
    Json changed = Json::object();
    std::optional<std::string> nickname;
    for (const char* key : {"nickname", "status_message", "gender"}) {
        auto it = values.find(key);
        if (it == values.end()) continue;
        Json value = *it;
        if (std::string_view(key) == "nickname") {
            // A blank nickname keeps the old one.
            if (!value.is_string() || util::trim(value.get<std::string>()).empty()) continue;
            nickname = util::trim(value.get<std::string>());
            value = *nickname;
        }
        changes.push_back({"teamtalk", key, value});
        changed[key] = value;
    }
    if (changes.empty()) return;
    core_->store->update_settings(id, changes);  // a new nickname also renames the profile's row
    if (nickname) core_->registry.set_name(id, *nickname);
    if (auto bot = core_->registry.bot(id)) {
        bot->config().apply_saved(changes);
        bot->change_identity(changed);
    }
}

void ProfileSupervisor::apply_setting(const std::string& id, const std::string& section, const std::string& key,
                                      const Json& value) {
    const config::ConfigChanges changes{{section, key, value}};
    core_->store->update_settings(id, changes);  // `profile`.`auto_start` also sets the row's enabled flag
    if (section == "profile" && key == "auto_start") {
        if (auto row = core_->store->get(id)) core_->registry.set_enabled(id, row->enabled);
    }
    if (auto bot = core_->registry.bot(id)) {
        bot->config().apply_saved(changes);
        bot->apply_setting(section, key, value);
    }
}

}  // namespace velmora::profiles
