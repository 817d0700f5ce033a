// Routes that create, edit and drive profiles.

#include "logging/logger.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "util/text.h"
#include "web/local_chat.h"
#include "web/settings_catalogue.h"
#include "web/web_app.h"

namespace velmora::web {

using config::Json;

namespace {

// Fills in for a port field that is left blank or sent as 0 when a profile is created; editing a
// connection does not use it.
constexpr int DEFAULT_TEAMTALK_PORT = 10333;

// Both the payload and the edit form depend on this: a key named here goes out as a set or unset
// flag, and an empty field for it on edit keeps the stored value. A new secret connection field
// has to be added here, or its stored value would go out in the payload.
bool is_secret(std::string_view key) { return key == "password" || key == "channel_password"; }

void require_profile(WebContext& context, const std::string& id) {
    if (!context.store->get(id)) throw HttpError(404, "Perfil não encontrado.");
}

// Searches a fresh snapshot by id. A profile the supervisor does not list counts as "Parado", so
// callers get a stopped state and no error.
std::string state_of(WebContext& context, const std::string& id) {
    for (const auto& p : context.supervisor->snapshot().profiles)
        if (p.id == id) return p.state;
    return "Parado";
}

// Makes one array per field group before filling them, so a group whose fields are all left out
// still reaches the page as an empty array. Fields keep the catalogue's order within their group.
Json field_specs(const config::BotConfig& document) {
    Json groups = Json::object();
    for (const auto& group : field_groups()) groups[std::string(group.api_key)] = Json::array();
    const Json data = document.data();
    for (const auto& field : catalogue_fields()) {
        if (kept_out_of_lists(field.section, field.key)) continue;
        const FieldGroup* group = group_of(field.section);
        const auto section = data.find(std::string(field.section));
        // The order of these tests matters: the section iterator is compared with the end before
        // it is dereferenced, and `contains` runs once the section is known to be an object. A
        // document lacking a catalogued field therefore costs a debug line, and the remaining
        // fields are still sent.
        if (!group || section == data.end() || !section->is_object() || !section->contains(std::string(field.key))) {
            vlog::debug("Configuração %s.%s ausente do documento; campo omitido", field.section, field.key);
            continue;
        }
        const Json& stored = section->at(std::string(field.key));
        // The kind is worked out with the stored value at hand. A "list" travels as one text for
        // editing, while other kinds go out with their JSON type unchanged.
        const std::string kind = field_kind(field.section, field.key, stored);
        Json entry = {{"section", field.section}, {"key", field.key}, {"label", field.label},
                     {"value", kind == "list" ? Json(value_as_text(stored)) : stored}, {"kind", kind}};
        // Two parallel arrays: `labels[i]` is what the page can show for `values[i]`, so both must
        // keep the order of the catalogue. Fields without choices get neither key.
        if (const FieldChoices* choices = choices_of(field.section, field.key)) {
            entry["labels"] = Json::array();
            entry["values"] = Json::array();
            for (auto label : choices->labels) entry["labels"].push_back(label);
            for (auto value : choices->values) entry["values"].push_back(value);
        }
        groups[std::string(group->api_key)].push_back(std::move(entry));
    }
    return groups;
}

// Builds what the profile's page needs from its store row and its configuration document. Missing
// sections become empty objects, so an incomplete document still gives a full answer with
// defaults.
Json profile_payload(WebContext& context, const std::string& id) {
    const auto row = context.store->get(id);
    if (!row) throw HttpError(404, "Perfil não encontrado.");
    const config::BotConfig document = context.store->config(id);
    const Json data = document.data();
    const Json teamtalk = data.value("teamtalk", Json::object());
    Json required = Json::object();
    Json secrets = Json::object();
    for (const auto& field : connection_fields()) {
        const std::string key(field.key);
        const auto it = teamtalk.find(key);
        if (is_secret(key)) {
            // Never sent back: the page learns only whether one is set, and an empty field keeps it.
            secrets[key] = it != teamtalk.end() && it->is_string() && !it->get<std::string>().empty();
            required[key] = "";
        } else {
            // A field missing from the document goes out as null, which the page can tell apart
            // from a stored empty text.
            required[key] = it == teamtalk.end() ? Json() : *it;
        }
    }
    const Json profile = data.value("profile", Json::object());
    // The administrators go out as text, and the connection form's text comes back through
    // `coerce_list`.
    const Json users = data.value("administration", Json::object()).value("users", Json::array());
    return {{"metadata", {{"id", row->id}, {"name", row->name}, {"enabled", row->enabled}}},
            {"required", required},
            {"secrets", secrets},
            {"auto_start", profile.contains("auto_start") ? bool_of(profile["auto_start"]) : true},
            {"administrators", value_as_text(users)},
            {"identity", {{"nickname", teamtalk.value("nickname", "")},
                          {"status_message", teamtalk.value("status_message", "")},
                          {"gender", teamtalk.value("gender", "neutral")}}},
            {"fields", field_specs(document)}};
}

// Gives a port in 1 to 65535 or refuses with 400. Blank text and "0" both give 10333, " 10500 " is
// trimmed and gives 10500, and "70000" is refused. `Json(0)` is passed to `coerce` as the sample
// of the wanted type, an integer.
Json port_of(const Json& body, const char* key) {
    const std::string text = util::trim(text_of(body, key));
    if (text.empty()) return DEFAULT_TEAMTALK_PORT;
    Json value = coerce(Json(0), text);
    if (value.get<std::int64_t>() == 0) return DEFAULT_TEAMTALK_PORT;
    if (value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 65535)
        throw HttpError(400, "Informe uma porta entre 1 e 65535.");
    return value;
}

// Converts and checks the whole form before the first write, so a refused form leaves no half-made
// profile. Then the row is created, completed with its administrators, made known to the
// supervisor and started, in that order.
void create_profile(WebContext& context, httplib::Response& res, const Json& body) {
    Json values = Json::object();
    for (const auto& field : connection_fields()) {
        const std::string key(field.key);
        using V = ConnectionField::Value;
        switch (field.value) {
            // A boolean missing from the body counts as false.
            case V::boolean: values[key] = body.contains(key) && bool_of(body[key]); break;
            case V::integer:
                // The one integer field that is not a port, so it must not go through `port_of`:
                // its blank default is 10, and the port range does not apply. Any other integer
                // field added to the connection fields would be treated as a port.
                if (key == "reconnect_seconds") {
                    const std::string text = util::trim(text_of(body, "reconnect_seconds"));
                    values[key] = text.empty() ? Json(10) : coerce(Json(0), text);
                } else {
                    values[key] = port_of(body, key.c_str());
                }
                break;
            default: values[key] = text_of(body, key.c_str());
        }
    }
    // `get<std::string>` throws on a value that is not text, so this relies on "host" and
    // "nickname" being connection fields that took the text branch above.
    if (util::trim(values["host"].get<std::string>()).empty() || util::trim(values["nickname"].get<std::string>()).empty())
        throw HttpError(400, "Informe o endereço do servidor e o apelido do bot.");
    const bool auto_start = body.contains("auto_start") ? bool_of(body["auto_start"]) : true;
    // Converted ahead of `create`, so a failure here cannot leave a row behind.
    const Json administrators = coerce_list(text_of(body, "administrators"));
    values["auto_start"] = auto_start;
    const auto row = context.store->create(values);
    // A second write, because the administrators live in another section and the update needs the
    // new row's id. It comes before the start so that the profile comes up with its administrators
    // already stored.
    context.store->update_settings(row.id, {{"administration", "users", administrators}});
    context.supervisor->add_profile(row.id, row.name, row.enabled);
    // Started whatever `auto_start` says; that value is just stored here.
    context.supervisor->start(row.id);
    send_json(res, {{"ok", true}, {"profile", {{"id", row.id}, {"name", row.name}, {"enabled", row.enabled}}}});
}

// Rewrites the whole connection section from the form, using the type of each stored value to
// convert the text sent for it. The changes are gathered in one list and handed to the store in a
// single call.
void edit_connection(WebContext& context, httplib::Response& res, const std::string& id, const Json& body) {
    require_profile(context, id);
    // Read before the write. Any state other than "Parado" counts as running, so a profile in
    // "Erro" is restarted as well and gets to try the new connection.
    const bool running = state_of(context, id) != "Parado";
    const Json data = context.store->config(id).data();
    const Json teamtalk = data.value("teamtalk", Json::object());
    config::ConfigChanges changes;
    // Every value is converted before anything is written.
    for (const auto& field : connection_fields()) {
        const std::string key(field.key);
        const Json old = teamtalk.contains(key) ? teamtalk[key] : Json();
        Json value;
        // For a stored boolean a missing key means false, unlike the other fields: stored true
        // with nothing sent becomes false.
        if (old.is_boolean()) {
            value = body.contains(key) && bool_of(body[key]);
        } else if (is_secret(key) && text_of(body, key.c_str()).empty()) {
            value = old;  // an empty secret field keeps the stored one
        } else {
            // A field that was not sent passes its own value through text and back, so a stored
            // 10333 becomes "10333" and then 10333 again.
            value = coerce(old, body.contains(key) ? text_of(body, key.c_str()) : value_as_text(old));
        }
        changes.push_back({"teamtalk", key, value});
    }
    const Json profile = data.value("profile", Json::object());
    // Three steps of precedence: the value sent, else the stored one, else true.
    const bool auto_start = body.contains("auto_start") ? bool_of(body["auto_start"])
                                                        : (profile.contains("auto_start") ? bool_of(profile["auto_start"]) : true);
    changes.push_back({"profile", "auto_start", auto_start});
    changes.push_back({"administration", "users", coerce_list(text_of(body, "administrators"))});
    // The key updates also rename the row after the nickname and set its enabled flag.
    context.store->update_settings(id, changes);
    // Comes after the write; a restart done first could bring the profile up on the old
    // connection.
    if (running) context.supervisor->restart(id);
    send_json(res, {{"ok", true}});
}

// Changes one value that the document already holds; an unknown section or key is refused, so this
// route cannot add new ones. The stored value's type decides how the input is converted, and the
// supervisor, not the store, is given the result.
void apply_one_setting(WebContext& context, httplib::Response& res, const std::string& id, const Json& body) {
    require_profile(context, id);
    const std::string section = text_of(body, "section");
    const std::string key = text_of(body, "key");
    const Json data = context.store->config(id).data();
    const auto s = data.find(section);
    if (section.empty() || s == data.end() || !s->is_object() || !s->contains(key))
        throw HttpError(400, "Configuração inválida.");
    const Json& stored = (*s)[key];
    const Json input = body.value("value", Json());
    // A missing or null input becomes an empty text for `coerce`, except where the stored value is
    // a boolean.
    const Json value = stored.is_boolean() ? Json(bool_of(input)) : coerce(stored, input.is_null() ? "" : value_as_text(input));
    // Checked on the converted value, before the supervisor sees it.
    check_range(section, key, value);
    context.supervisor->apply_setting(id, section, key, value);
    send_json(res, {{"ok", true}});
}

// Sends a text to a profile through the local chat, which exists when the options carry one. The
// profile must be exactly "Ligado": one that is absent from the snapshot keeps the initial
// "Parado" and is refused like a stopped one.
void chat(WebContext& context, httplib::Response& res, const std::string& id, const Json& body) {
    if (!context.options.chat) throw HttpError(404, "O chat local existe somente no modo local.");
    require_profile(context, id);
    std::string channel;
    std::string state = "Parado";
    for (const auto& p : context.supervisor->snapshot().profiles) {
        if (p.id != id) continue;
        channel = p.current_channel;
        state = p.state;
    }
    if (state != "Ligado") throw HttpError(400, "O perfil precisa estar conectado para conversar.");
    const std::string nickname = value_as_text(context.store->config(id).section("teamtalk").get_or("nickname", ""));
    // Private unless the body says otherwise.
    const bool private_text = !body.contains("private") || bool_of(body["private"]);
    context.options.chat->send(id, nickname, channel, text_of(body, "text"), private_text);
    send_json(res, {{"ok", true}});
}

}  // namespace

void register_profile_routes(httplib::Server& server, WebContext& context) {
    api(server, context, "GET", R"(/api/profile/([^/]+))", [&context](const auto& req, auto& res, ApiCall&) {
        send_json(res, profile_payload(context, req.matches[1]));
    });
    api(server, context, "POST", "/api/profile", [&context](const auto&, auto& res, ApiCall& call) {
        create_profile(context, res, call.body);
    });
    api(server, context, "PUT", R"(/api/profile/([^/]+)/connection)", [&context](const auto& req, auto& res, ApiCall& call) {
        edit_connection(context, res, req.matches[1], call.body);
    });
    api(server, context, "POST", R"(/api/profile/([^/]+)/identity)", [&context](const auto& req, auto& res, ApiCall& call) {
        const std::string id = req.matches[1];
        require_profile(context, id);
        Json values = Json::object();
        // Keys that were not sent are left out instead of being passed as empty text, so the
        // supervisor can tell "not mentioned" from "cleared".
        for (const char* key : {"nickname", "status_message", "gender"})
            if (call.body.contains(key)) values[key] = text_of(call.body, key);
        context.supervisor->apply_live_identity(id, values);
        send_json(res, {{"ok", true}});
    });
    api(server, context, "POST", R"(/api/profile/([^/]+)/setting)", [&context](const auto& req, auto& res, ApiCall& call) {
        apply_one_setting(context, res, req.matches[1], call.body);
    });
    api(server, context, "POST", R"(/api/profile/([^/]+)/join)", [&context](const auto& req, auto& res, ApiCall& call) {
        const std::string id = req.matches[1];
        require_profile(context, id);
        const std::string channel_text = util::trim(text_of(call.body, "channel_id"));
        // Blank text gives channel 0; anything else must convert to an integer.
        const int channel_id = channel_text.empty() ? 0 : coerce(Json(0), channel_text).get<int>();
        if (!context.supervisor->join_channel(id, channel_id, text_of(call.body, "password")))
            throw HttpError(400, "Este perfil precisa estar ligado para entrar em um canal.");
        send_json(res, {{"ok", true}});
    });
    api(server, context, "POST", R"(/api/profile/([^/]+)/chat)", [&context](const auto& req, auto& res, ApiCall& call) {
        chat(context, res, req.matches[1], call.body);
    });
    // This pattern also matches the identity, setting, join and chat paths. The server takes the
    // first matching handler in order of registration, so this one must stay below them; moved up,
    // it would answer them with "Ação desconhecida."
    api(server, context, "POST", R"(/api/profile/([^/]+)/([^/]+))", [&context](const auto& req, auto& res, ApiCall&) {
        const std::string id = req.matches[1];
        const std::string action = req.matches[2];
        require_profile(context, id);
        if (action == "start") context.supervisor->start(id);
        else if (action == "stop") context.supervisor->stop(id);
        else if (action == "restart") context.supervisor->restart(id);
        else if (action == "delete") {
            // The profile is stopped while its row still exists, and its chat is dropped last.
            // Deleting first would leave a running profile without its stored configuration.
            context.supervisor->stop(id);
            context.store->delete_profile(id);
            if (context.options.chat) context.options.chat->forget(id);
        } else {
            throw HttpError(400, "Ação desconhecida.");
        }
        send_json(res, {{"ok", true}});
    });
    // The plural path keeps these apart from the routes of a single profile. There is no delete
    // for all: it is refused as an unknown action.
    api(server, context, "POST", R"(/api/profiles/([^/]+))", [&context](const auto& req, auto& res, ApiCall&) {
        const std::string action = req.matches[1];
        if (action == "start") context.supervisor->start_all();
        else if (action == "stop") context.supervisor->stop_all();
        else if (action == "restart") context.supervisor->restart_all();
        else throw HttpError(400, "Ação desconhecida.");
        send_json(res, {{"ok", true}});
    });
}

}  // namespace velmora::web
