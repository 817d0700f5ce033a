// Routes of the page's refresh and of program-wide settings: state, web login and port, logs, cookies,
// updates.

#include <charconv>

#include "extractor_update/package_index.h"
#include "logging/logger.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "storage/bot_database.h"
#include "util/text.h"
#include "web/local_chat.h"
#include "web/password_hash.h"
#include "web/web_app.h"

namespace velmora::web {

using config::Json;

namespace {

// The snapshot as the page sees it: a channel carries only whether it has a password.
Json page_snapshot(const profiles::SupervisorSnapshot& snapshot) {
    // Works on a JSON copy, so the supervisor's snapshot keeps its passwords.
    Json json = profiles::to_json(snapshot);
    for (auto& [id, profile] : json["profiles"].items()) {
        for (auto& channel : profile["channels"]) {
            // Since the other branch is a temporary, this binds to a copy of the value, which
            // stays valid after the erase below.
            const Json& password = channel.contains("password") ? channel["password"] : Json();
            // The password may arrive as a flag or as text: true and "abc" give true, while false,
            // "", null and a missing key give false. It has to be worked out before the key is
            // erased.
            const bool protected_channel = password.is_boolean() ? password.get<bool>()
                                                                 : password.is_string() && !password.get<std::string>().empty();
            channel.erase("password");
            channel["protected"] = protected_channel;
        }
    }
    return json;
}

// Gathers the page's refresh in one answer: the stored rows, the supervisor's snapshot, the
// counts, the cookies and, when a profile is named in local mode, its chat. Without both a chat
// and a profile id the "chat" key is absent.
Json state(WebContext& context, const std::optional<std::string>& profile_id) {
    Json rows = Json::array();
    for (const auto& row : context.store->list())
        rows.push_back({{"id", row.id}, {"name", row.name}, {"enabled", row.enabled}});
    const auto snapshot = context.supervisor->snapshot(profile_id);
    int running = 0;
    // "Parado" and "Erro" are the two states not counted as running, so a profile in any state
    // between stopped and connected adds to the count.
    for (const auto& p : snapshot.profiles)
        if (p.state != "Parado" && p.state != "Erro") ++running;
    // With 5 rows and 2 running, 3 are stopped. Rows and snapshot are read one after the other and
    // may disagree for a moment; the `max` below then shows 0 where 1 row and 2 running would give
    // -1.
    const int total = static_cast<int>(rows.size());
    // "available" tells whether this server has a cookie store at all, "has" whether it holds
    // cookies.
    Json cookies = {{"has", false}, {"info", ""}, {"available", static_cast<bool>(context.options.cookies)}};
    if (context.options.cookies && context.options.cookies->has()) {
        cookies["has"] = true;
        cookies["info"] = context.options.cookies->info();
    }
    Json result = {{"profiles", rows},
                   {"snapshot", page_snapshot(snapshot)},
                   {"summary", {{"total", total}, {"running", running}, {"stopped", std::max(0, total - running)}}},
                   {"cookies", cookies},
                   {"update", {{"ok", true}, {"update", false}, {"disabled", true}}},
                   {"local_mode", static_cast<bool>(context.options.chat)}};
    if (context.options.chat && profile_id) result["chat"] = context.options.chat->transcript(*profile_id);
    return result;
}

// Where the media extractor's updates come from: empty for the public index.
std::string extractor_index_url(WebContext& context) {
    // A setting that is absent or not text reads as empty, the same as the public index.
    const auto value = context.store->database()->setting_get(extractor_update::INDEX_URL_SETTING);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// True when `given` is the manager's current password (its hash, or an older clear password).
bool proves_current_login(const Json& live, const std::string& given) {
    // The hash takes precedence: once there is one, a clear password left beside it no longer
    // counts. A record with neither proves nothing, so the answer is false for whatever is given,
    // an empty text included.
    const std::string hash = live.contains("password_hash") && live["password_hash"].is_string()
                                 ? live["password_hash"].get<std::string>() : std::string();
    const std::string clear = live.contains("password") && live["password"].is_string()
                                  ? live["password"].get<std::string>() : std::string();
    return (!hash.empty() && verify_password(hash, given)) ||
           (hash.empty() && !clear.empty() && constant_time_equals(clear, given));
}

// Checks and stores the index address (when the form sent one and it changed); empty goes back to the public
// index. Whoever sets it decides which code every extractor worker runs, so only HTTPS addresses are taken and
// the current password is asked, as for the login.
void save_extractor_index_url(WebContext& context, const Json& body) {
    // A missing field and an empty one differ: missing leaves the address alone, empty resets it.
    if (!body.contains("extractor_index_url")) return;
    const std::string url = util::trim(text_of(body, "extractor_index_url"));
    const std::string before = extractor_index_url(context);
    // Comes before the password check, so a form that sends the address back unchanged is not
    // asked for the password on its account.
    if (url == before) return;
    if (!url.empty() && !extractor_update::is_https_index_url(url))
        throw HttpError(400, "Informe o índice de pacotes como um endereço https://.");
    if (!proves_current_login(context.live.get(), text_of(body, "current_password")))
        throw HttpError(400, "Informe a senha atual da interface web para trocar o índice de pacotes.");
    auto& database = *context.store->database();
    // Resetting removes the setting instead of storing an empty text; both read back as empty
    // through `extractor_index_url`.
    if (url.empty())
        database.setting_delete(extractor_update::INDEX_URL_SETTING);
    else
        database.setting_set(extractor_update::INDEX_URL_SETTING, url);
    // Both addresses pass through `index_url_for_log` on their way to the log, and an empty one is
    // shown as the default index, so the line names a source on each side.
    vlog::warning("Índice de pacotes do extrator de mídia alterado pela interface web: %s -> %s",
                  extractor_update::index_url_for_log(before.empty() ? extractor_update::DEFAULT_INDEX_URL : before),
                  extractor_update::index_url_for_log(url.empty() ? extractor_update::DEFAULT_INDEX_URL : url));
}

// Where the manager listens: the saved record's address, else the one this server was started on; the form
// never moves it.
std::string listening_host(WebContext& context) {
    // On Windows the answer is loopback, whatever is saved.
    if (context.options.runtime_system == "windows") return LOOPBACK;
    const Json saved = load_web_config(*context.store->database());
    if (saved.contains("host") && saved["host"].is_string() && !saved["host"].get<std::string>().empty())
        return saved["host"].get<std::string>();
    return context.started_host.empty() ? std::string(LOOPBACK) : context.started_host;
}

// Tells the page whether a password is set but never sends the password or its hash. When the
// record does not say, "enabled" defaults to false on Windows and to true elsewhere.
Json program_settings(WebContext& context) {
    const Json record = effective_web_config(*context.store->database(), context.options.runtime_system);
    const bool windows = context.options.runtime_system == "windows";
    return {{"runtime_system", context.options.runtime_system},
            {"enabled", record.value("enabled", !windows)},
            {"host", listening_host(context)},
            {"port", record_port(record)},
            {"auth_mode", "custom"},
            {"username", record.value("username", "")},
            {"has_password", record_has_password(record)},
            {"extractor_index_url", extractor_index_url(context)}};
}

// Changes a copy of the current record and checks it before storing, so a refused form leaves both
// the saved and the live record as they were. The stored record then replaces the live one, and
// the caller's session is renewed if the login changed.
void save_program_settings(WebContext& context, httplib::Response& res, ApiCall& call) {
    const bool linux_system = context.options.runtime_system == "linux";
    Json record = effective_web_config(*context.store->database(), context.options.runtime_system);
    const std::string old_host = listening_host(context);
    int old_port = DEFAULT_WEB_PORT;
    // A saved port that cannot be read must not block the very form that can replace it, so the
    // default stands in as the old port.
    try {
        old_port = record_port(record);
    } catch (const WebSetupError&) {
    }
    const Json& body = call.body;
    // A null counts as not sent. Then Linux takes true, and other systems keep the record's value,
    // or false if it has none.
    record["enabled"] = body.contains("enabled") && !body["enabled"].is_null()
                            ? bool_of(body["enabled"])
                            : (linux_system ? true : record.value("enabled", false));
    record["host"] = old_host;
    // A blank port or 0 gives this default, not the port in use before.
    int port = DEFAULT_WEB_PORT;
    const std::string port_text = util::trim(text_of(body, "port"));
    if (!port_text.empty()) {
        long long value = 0;
        // Parsing must consume the whole text: "80a" stops early and is refused, and a number too
        // large for `long long` comes back as an error. "-5" parses but falls to the range check
        // below.
        const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (error != std::errc() || end != port_text.data() + port_text.size())
            throw HttpError(400, "Informe uma porta numérica entre 1 e 65535.");
        if (value != 0 && (value < 1 || value > 65535)) throw HttpError(400, "Informe uma porta entre 1 e 65535.");
        if (value != 0) port = static_cast<int>(value);
    }
    record["port"] = port;
    record["auth_mode"] = "custom";
    const std::string username = util::trim(text_of(body, "username"));
    const bool enabled = record["enabled"].get<bool>();
    if (enabled && username.empty()) throw HttpError(400, "Informe o usuário da interface web.");
    const std::string password = text_of(body, "password");
    // Must be worked out before the new username is written to the record, or the comparison would
    // find them equal. An empty password means "keep the current one" and is no change.
    const bool login_changes = username != record.value("username", "") || !password.empty();
    if (login_changes) {
        // Whoever changes the login proves they know the current one.
        if (!proves_current_login(context.live.get(), text_of(body, "current_password")))
            throw HttpError(400, "Informe a senha atual da interface web para trocar o usuário ou a senha.");
    }
    record["username"] = username;
    if (!password.empty()) {
        // A positive iteration count in the options overrides the default of `hash_password`.
        record["password_hash"] = context.options.hash_iterations > 0
                                      ? hash_password(password, context.options.hash_iterations)
                                      : hash_password(password);
        // With the new hash in place, an older clear password must not stay in the saved record.
        record.erase("password");
    }
    // Checked after the new password has been hashed into the record, so a first password sent
    // with this same form is enough.
    if (enabled && !record_has_password(record)) throw HttpError(400, "Informe uma senha para a interface web.");
    // This checks and stores in one step, so it comes after the form's other checks: a refusal
    // above leaves the index untouched, and a refusal inside it leaves the login and port unsaved.
    save_extractor_index_url(context, body);
    // Saved before it goes live: if the save throws, requests go on being checked against the old
    // login, which matches what is stored.
    save_web_config(*context.store->database(), record);
    context.live.replace(record);
    if (login_changes) {
        // Sessions made under the old login end; the one that made the change goes on under the new one,
        // with its nonce, so the page's token stays valid.
        WebSession renewed = call.session;
        // The fingerprint is taken from the new record, since one made from the old login would
        // end this session too.
        renewed.login = context.sessions.login_fingerprint(record);
        renewed.seen_at = context.sessions.now();
        res.set_header("Set-Cookie", context.sessions.set_cookie(renewed, context.secure));
    }
    // The host was copied from `old_host` above, so it is a port change that asks for a restart,
    // for example 9000 to 9001. Login changes are already live.
    send_json(res, {{"ok", true}, {"restart_required", record["host"] != old_host || port != old_port}});
}

// Lets the cookie routes use the gateway without testing for it: without one, the request ends
// here with 503.
CookiesGateway& cookies_of(WebContext& context) {
    if (!context.options.cookies)
        throw HttpError(503, "O armazenamento de cookies ainda não está disponível nesta versão.");
    return *context.options.cookies;
}

}  // namespace

void register_program_routes(httplib::Server& server, WebContext& context) {
    api(server, context, "GET", "/api/state", [&context](const auto& req, auto& res, ApiCall&) {
        std::optional<std::string> id;
        // An empty `profile_id` is treated like a missing one, so the state is asked for no
        // particular profile.
        if (req.has_param("profile_id") && !req.get_param_value("profile_id").empty())
            id = req.get_param_value("profile_id");
        send_json(res, state(context, id));
    });
    api(server, context, "GET", "/api/program-settings", [&context](const auto&, auto& res, ApiCall&) {
        send_json(res, program_settings(context));
    });
    api(server, context, "POST", "/api/program-settings", [&context](const auto&, auto& res, ApiCall& call) {
        save_program_settings(context, res, call);
    });
    api(server, context, "POST", "/api/clear", [&context](const auto&, auto& res, ApiCall& call) {
        std::optional<std::string> id;
        // An id that is missing or not text leaves `id` empty, and the supervisor is called
        // without a profile.
        if (call.body.contains("profile_id") && call.body["profile_id"].is_string())
            id = call.body["profile_id"].get<std::string>();
        context.supervisor->clear(id, text_of(call.body, "target"));
        send_json(res, {{"ok", true}});
    });
    api(server, context, "POST", "/api/cookies", [&context](const auto&, auto& res, ApiCall& call) {
        const std::string info = cookies_of(context).save(text_of(call.body, "content"));
        send_json(res, {{"ok", true}, {"info", info}});
    });
    api(server, context, "DELETE", "/api/cookies", [&context](const auto&, auto& res, ApiCall&) {
        cookies_of(context).remove();
        send_json(res, {{"ok", true}});
    });
    api(server, context, "POST", "/api/update", [&context](const auto&, auto&, ApiCall&) {
        // The integrated update exists only in the installed Windows program, which this build is not.
        throw HttpError(404, "Atualização integrada indisponível nesta versão.");
    });
    // A fixed answer, so a page asking for progress gets a well-formed "nothing active" instead of
    // an error.
    api(server, context, "GET", "/api/update/progress", [](const auto&, auto& res, ApiCall&) {
        send_json(res, {{"available", {{"disabled", true}, {"update", false}}}, {"progress", {{"active", false}}}});
    });
}

}  // namespace velmora::web
