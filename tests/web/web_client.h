#pragma once

// An HTTP client for the web manager's tests: real requests to 127.0.0.1 with a cookie jar of one session
// cookie and the page's anti-forgery token, as a browser would hold them.

#include <map>
#include <optional>
#include <string>

#include "config/bot_config.h"

namespace velmora::testing {

struct WebAnswer {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;

    config::Json json() const;
    std::string header(const std::string& name) const;  // the first value, or empty
};

class WebClient {
public:
    explicit WebClient(int port) : port_(port) {}

    WebAnswer get(const std::string& path);
    // A JSON call as the page makes it: token header and same-origin Origin unless told otherwise.
    WebAnswer send(const std::string& method, const std::string& path, const config::Json& body = config::Json::object(),
                   std::map<std::string, std::string> extra_headers = {});
    WebAnswer raw(const std::string& method, const std::string& path, const std::string& body,
                  const std::map<std::string, std::string>& headers);
    WebAnswer post_form(const std::string& path, const std::map<std::string, std::string>& fields,
                        std::map<std::string, std::string> extra_headers = {});

    // GET /login, then POST the form; answers the POST. The token of the page follows.
    WebAnswer login(const std::string& user, const std::string& password);
    // The anti-forgery token of the main page (GET /).
    void load_token();

    const std::string& cookie() const { return cookie_; }
    void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }
    const std::string& token() const { return token_; }
    void set_token(std::string token) { token_ = std::move(token); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void keep_cookie(const WebAnswer& answer);

    int port_;
    std::string cookie_;  // "velmora_session=…"
    std::string token_;
};

// The value of the hidden csrf_token field or the csrf-token meta tag of a page.
std::string token_in_page(const std::string& html);

}  // namespace velmora::testing
