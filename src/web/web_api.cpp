/*
 * Shared plumbing of the HTTP API: it writes JSON answers, adds the security headers, finds the
 * session among the cookies and wraps route handlers in common checks. A request to a route
 * registered through `api` passes the session lookup, the anti-forgery checks for methods other
 * than GET, body parsing and cookie renewal, in that order. The handler therefore starts with an
 * authenticated session and a body that is a JSON object, and reports trouble by throwing, which
 * the wrapper turns into a JSON error.
 */
#include "web/web_app.h"

#include "logging/logger.h"
#include "util/text.h"
#include "web/local_chat.h"
#include "web/password_hash.h"
#include "web/settings_catalogue.h"

namespace velmora::web {

void send_json(httplib::Response& res, const config::Json& body, int status) {
    res.status = status;
    // The replace handler swaps invalid UTF-8 for the replacement character. In its default strict
    // mode dump throws on such bytes, and no answer would be written.
    res.set_content(body.dump(-1, ' ', false, config::Json::error_handler_t::replace), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
    send_json(res, {{"error", text}}, status);
}

// Each input character is looked at once, so an ampersand produced here is not escaped again:
// "<b>" becomes "&lt;b&gt;". Both kinds of quote are covered, so the result also fits inside a
// quoted attribute.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void add_security_headers(const httplib::Request& req, httplib::Response& res) {
    auto set = [&](const char* name, const char* value) {
        // A value the route has already set wins. set_header adds to the headers instead of
        // replacing, so without this test the answer could carry the same header twice.
        if (!res.has_header(name)) res.set_header(name, value);
    };
    // Only the program's own files: no inline script or style, no frames, forms post back here only.
    set("Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; connect-src 'self'; "
        "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    set("X-Frame-Options", "DENY");
    set("X-Content-Type-Options", "nosniff");
    // "no-referrer" would make browsers send "Origin: null" on form posts, which the origin check refuses.
    set("Referrer-Policy", "same-origin");
    set("Cache-Control", req.path.rfind("/static/", 0) == 0 ? "no-cache" : "no-store");
}

std::optional<WebSession> current_session(const httplib::Request& req, const WebContext& context) {
    const std::string cookies = req.get_header_value("Cookie");
    // The equals sign is part of the match, so a cookie whose name merely begins with COOKIE_NAME
    // is not taken for the session.
    const std::string name = std::string(SessionKeeper::COOKIE_NAME) + "=";
    std::size_t pos = 0;
    while (pos < cookies.size()) {
        std::size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        const std::string part = util::trim(std::string_view(cookies).substr(pos, end - pos));
        if (part.rfind(name, 0) == 0) {
            // A cookie with the right name that doesn't read as a session doesn't end the search;
            // a later one may still be accepted.
            if (auto session = context.sessions.read(part.substr(name.size()), context.live.get())) return session;
        }
        // Steps over the semicolon; the space that usually follows is trimmed from the next part.
        // After the last cookie this passes the end of the text and ends the loop.
        pos = end + 1;
    }
    return std::nullopt;
}

bool same_origin(const httplib::Request& req) {
    const std::string host = util::to_lower_ascii(req.get_header_value("Host"));
    if (host.empty()) return false;
    if (util::to_lower_ascii(req.get_header_value("Sec-Fetch-Site")) == "cross-site") return false;
    if (!req.has_header("Origin")) return true;
    const std::string origin = util::to_lower_ascii(req.get_header_value("Origin"));
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string::npos) return false;  // "null" and other opaque origins
    return origin.substr(scheme_end + 3) == host;
}

std::string text_of(const config::Json& body, const char* key) {
    const auto it = body.find(key);
    // A missing key and a null give the same empty text, so callers cannot tell them apart.
    if (it == body.end() || it->is_null()) return "";
    return value_as_text(*it);
}

bool bool_of(const config::Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    // The `true` stands in as the stored value, to select coerce's boolean rule; "sim" therefore
    // counts as true.
    if (value.is_string()) return coerce(true, value.get<std::string>()).get<bool>();
    return false;
}

namespace {

bool json_content_type(const httplib::Request& req) {
    const std::string type = util::to_lower_ascii(req.get_header_value("Content-Type"));
    // A prefix test, so "application/json; charset=utf-8" passes too. Plain HTML forms cannot send
    // this type.
    return type.rfind("application/json", 0) == 0;
}

}  // namespace

void api(httplib::Server& server, WebContext& context, const std::string& method, const std::string& pattern,
         ApiHandler handler) {
    const bool changes_state = method != "GET";
    // The context is captured by reference and must outlive the server's routes; the handler is
    // moved into the wrapper.
    auto wrapped = [&context, changes_state, handler = std::move(handler)](const httplib::Request& req,
                                                                            httplib::Response& res) {
        ApiCall call;
        auto session = current_session(req, context);
        if (!session || !session->authenticated) return send_error(res, 401, "login_required");
        call.session = *session;
        if (changes_state) {
            if (!json_content_type(req) || !same_origin(req) ||
                !constant_time_equals(req.get_header_value("X-CSRF-Token"), context.sessions.csrf_token(*session)))
                return send_error(res, 403, "Sessão inválida. Recarregue a página e tente novamente.");
        }
        // An empty body leaves ApiCall's default in place, an empty object, so handlers can look
        // up keys without testing for a body first.
        if (!req.body.empty()) {
            try {
                call.body = config::Json::parse(req.body);
            } catch (const config::Json::exception&) {
                return send_error(res, 400, "O corpo da requisição não é um JSON válido.");
            }
            if (!call.body.is_object()) return send_error(res, 400, "O corpo da requisição precisa ser um objeto JSON.");
        }
        // Done after the checks, so a refused request renews nothing, and before the handler, so
        // the cookie also goes out with an error the handler throws.
        if (context.sessions.needs_refresh(*session)) {
            WebSession renewed = *session;
            renewed.seen_at = context.sessions.now();
            res.set_header("Set-Cookie", context.sessions.set_cookie(renewed, context.secure));
        }
        // The specific types must stay above std::exception, which would otherwise catch HttpError
        // and CoercionError first and answer 500.
        try {
            handler(req, res, call);
        } catch (const HttpError& error) {
            send_error(res, error.status(), error.what());
        } catch (const CoercionError& error) {
            send_error(res, 400, error.what());
        } catch (const ChatError& error) {
            send_error(res, 400, error.what());
        } catch (const config::MissingKeyError&) {
            send_error(res, 404, "Perfil não encontrado.");
        } catch (const std::exception& error) {
            vlog::exception(vlog::Level::error, "Falha na rota %s %s da interface web", req.method, req.path);
            send_error(res, 500, "Não foi possível concluir esta ação.");
        }
    };
    // An unsupported method throws here, at registration, not when a request arrives.
    if (method == "GET") server.Get(pattern, wrapped);
    else if (method == "POST") server.Post(pattern, wrapped);
    else if (method == "PUT") server.Put(pattern, wrapped);
    else if (method == "DELETE") server.Delete(pattern, wrapped);
    else throw std::logic_error("unsupported method " + method);
}

}  // namespace velmora::web
