#pragma once

// Internal to the web manager: what the routes share. Only the web folder's sources include this header,
// so the HTTP library's types stay out of every other part of the program.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "web/profile_web_server.h"
#include "web/web_config.h"
#include "web/web_session.h"

namespace velmora::web {

struct WebContext {
    std::shared_ptr<profiles::ProfileStore> store;
    std::shared_ptr<profiles::ProfileSupervisor> supervisor;
    WebServerOptions options;
    LiveWebConfig live;
    SessionKeeper sessions;
    LoginThrottle throttle;
    bool secure = false;  // served over HTTPS
    std::string started_host;  // the address the server was bound to
    std::map<std::string, std::string> pages;  // login.html, index.html: templates read at start
    std::atomic<int> listening{0};  // answers streaming a profile's audio
};

// A refusal with its status and the text for the page.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct ApiCall {
    WebSession session;
    config::Json body = config::Json::object();
};
using ApiHandler = std::function<void(const httplib::Request&, httplib::Response&, ApiCall&)>;

void send_json(httplib::Response& res, const config::Json& body, int status = 200);
void send_error(httplib::Response& res, int status, const std::string& text);
std::string html_escape(std::string_view text);
// Security headers of every answer; `no-store` on everything but the page's static files.
void add_security_headers(const httplib::Request& req, httplib::Response& res);

std::optional<WebSession> current_session(const httplib::Request& req, const WebContext& context);
// True when the request comes from a page of this server: its Origin, when present, names the Host.
bool same_origin(const httplib::Request& req);

// Registers an API route: login required (401 before anything else), then for methods that change state
// the JSON content type, the anti-forgery header and the origin (403); the body is parsed as a JSON map.
// Errors the handler throws become answers: HttpError with its status, an input conversion error 400,
// anything else 500 (logged).
void api(httplib::Server& server, WebContext& context, const std::string& method, const std::string& pattern,
         ApiHandler handler);

void register_page_routes(httplib::Server& server, WebContext& context);
void register_profile_routes(httplib::Server& server, WebContext& context);
void register_program_routes(httplib::Server& server, WebContext& context);
void register_listen_routes(httplib::Server& server, WebContext& context);

// Reads a JSON field as text the way a person typed it (null → empty).
std::string text_of(const config::Json& body, const char* key);
bool bool_of(const config::Json& value);

}  // namespace velmora::web
