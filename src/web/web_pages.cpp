/*
 * Serves the login, logout and main pages and the static files, all from texts already loaded in
 * the shared context. Each page is a copy of a template whose placeholders are filled per request.
 * A login form works only together with the session cookie sent beside it: the posted token must
 * be the one derived from that cookie's session. Login attempts pass the form check, then the
 * throttle, then the password check, in that order.
 */
#include "logging/logger.h"
#include "util/text.h"
#include "web/password_hash.h"
#include "web/web_app.h"

namespace velmora::web {

namespace {

constexpr const char* HTML = "text/html; charset=utf-8";

// The search resumes after the inserted value, so a value that contains the placeholder is not
// expanded again: replacing X by XX turns aXb into aXXb and goes on at b. The placeholder must not
// be empty, or the loop would not end for a non-empty value.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size()))
        text.replace(pos, placeholder.size(), value);
}

// The login page with an optional error, the user name to show and a fresh form token.
void login_page(WebContext& context, httplib::Response& res, const WebSession& session, int status,
                const std::string& error, const std::string& username) {
    std::string page = context.pages.at("login.html");
    const std::string block =
        error.empty() ? "" : "<div class=\"alert alert-danger\" role=\"alert\">" + html_escape(error) + "</div>";
    // The block is markup and goes in as it is; its message was escaped when the block was built.
    replace_all(page, "{{error_block}}", block);
    replace_all(page, "{{username}}", html_escape(username));
    replace_all(page, "{{csrf_token}}", html_escape(context.sessions.csrf_token(session)));
    res.status = status;
    // The cookie and the token in the form must come from the same session, because the POST
    // compares the posted token with one derived from the cookie.
    res.set_header("Set-Cookie", context.sessions.set_cookie(session, context.secure));
    res.set_content(page, HTML);
}

// The session a login form belongs to: the current one, or a new anonymous one.
WebSession form_session(const httplib::Request& req, WebContext& context) {
    // Reusing the session keeps its nonce, so a login form already open in another tab stays
    // valid.
    if (auto session = current_session(req, context)) return *session;
    return context.sessions.fresh(false, context.live.get());
}

// Missing or non-string fields read as empty. An empty stored user name matches nobody, and a
// record with neither hash nor clear password refuses every login.
bool login_matches(const config::Json& record, const std::string& username, const std::string& password) {
    auto text = [&](const char* key) {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string stored_user = text("username");
    const std::string hash = text("password_hash");
    const std::string clear = text("password");
    // The hash is checked even when the user name is wrong, so the answer time does not tell them apart.
    bool password_ok = false;
    // A stored hash takes precedence: the clear password is looked at only when there is no hash.
    if (!hash.empty()) password_ok = verify_password(hash, password);
    else if (!clear.empty()) password_ok = constant_time_equals(clear, password);
    return !stored_user.empty() && constant_time_equals(stored_user, username) && password_ok;
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the server they are registered
// on.
void register_page_routes(httplib::Server& server, WebContext& context) {
    server.Get("/login", [&context](const httplib::Request& req, httplib::Response& res) {
        login_page(context, res, form_session(req, context), 200, "", "");
    });

    server.Post("/login", [&context](const httplib::Request& req, httplib::Response& res) {
        const std::string address = req.remote_addr;
        auto session = current_session(req, context);
        // A POST without a session cookie fails here too. The 403 answer carries a new session and
        // its token, so sending the form again can succeed.
        if (!session || !same_origin(req) ||
            !constant_time_equals(req.get_param_value("csrf_token"), context.sessions.csrf_token(*session))) {
            return login_page(context, res, context.sessions.fresh(false, context.live.get()), 403,
                              "A página de login expirou. Tente entrar novamente.", "");
        }
        // Checked before the password, so a waiting address costs no hash computation and its
        // refused attempts do not lengthen the lockout.
        if (context.throttle.blocked(address)) {
            return login_page(context, res, *session, 429,
                              "Muitas tentativas de entrar. Aguarde alguns minutos e tente novamente.", "");
        }
        // Read at each attempt, so the check uses the login in force now and not the one at
        // start-up.
        const config::Json record = context.live.get();
        const std::string username = util::trim(req.get_param_value("username"));
        if (!login_matches(record, username, req.get_param_value("password"))) {
            // Only a wrong user name or password counts as a failure; an expired form or a lockout
            // does not.
            context.throttle.failed(address);
            vlog::warning("Login recusado na interface web para o endereço %s", address);
            return login_page(context, res, *session, 401, "Usuário ou senha inválidos.", "");
        }
        context.throttle.succeeded(address);
        // A new nonce at login: a token seen before the login is worth nothing after it.
        res.set_header("Set-Cookie", context.sessions.set_cookie(context.sessions.fresh(true, record), context.secure));
        // 303 makes the browser follow with a GET, so reloading the page does not post the
        // password again.
        res.set_redirect("/", 303);
    });

    server.Post("/logout", [&context](const httplib::Request& req, httplib::Response& res) {
        auto session = current_session(req, context);
        // Without a valid session the check is skipped and the cookie is cleared all the same,
        // which also removes an expired one.
        if (session && (!same_origin(req) || !constant_time_equals(req.get_param_value("csrf_token"),
                                                                    context.sessions.csrf_token(*session)))) {
            return res.set_redirect("/", 303);  // a forged logout changes nothing
        }
        res.set_header("Set-Cookie", context.sessions.clear_cookie(context.secure));
        res.set_redirect("/login", 303);
    });

    server.Get("/", [&context](const httplib::Request& req, httplib::Response& res) {
        auto session = current_session(req, context);
        // A visitor to the login page has a session too, an anonymous one, so having a session is
        // not enough here.
        if (!session || !session->authenticated) return res.set_redirect("/login", 302);
        std::string page = context.pages.at("index.html");
        replace_all(page, "{{csrf_token}}", html_escape(context.sessions.csrf_token(*session)));
        replace_all(page, "{{update_footer}}", context.options.runtime_system == "windows" ? "true" : "false");
        replace_all(page, "{{local_mode}}", context.options.chat ? "true" : "false");
        res.set_content(page, HTML);
    });

    // Browsers ask for an icon on their own; there is none.
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    struct Asset {
        const char* path;
        const char* file;
        const char* type;
    };
    static constexpr Asset assets[] = {
        {"/static/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/static/ui.js", "ui.js", "text/javascript; charset=utf-8"},
        {"/static/listen.js", "listen.js", "text/javascript; charset=utf-8"},
        {"/static/app.css", "app.css", "text/css; charset=utf-8"},
        {"/static/vendor/bootstrap.min.css", "vendor/bootstrap.min.css", "text/css; charset=utf-8"},
        {"/static/vendor/bootstrap.bundle.min.js", "vendor/bootstrap.bundle.min.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& asset : assets) {
        const auto found = context.pages.find(asset.file);
        if (found == context.pages.end()) continue;  // the page works without the component kit
        // The handler refers to the text inside context.pages without copying it, so that entry
        // must stay in place while the server runs.
        server.Get(asset.path, [&content = found->second, type = asset.type](const httplib::Request&,
                                                                              httplib::Response& res) {
            res.set_content(content, type);
        });
    }
}

}  // namespace velmora::web
