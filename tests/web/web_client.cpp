#include "web/web_client.h"

#include <httplib.h>

#include <regex>

namespace velmora::testing {

config::Json WebAnswer::json() const { return config::Json::parse(body); }

std::string WebAnswer::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string token_in_page(const std::string& html) {
    static const std::regex field(R"re((?:name="csrf_token" value|name="csrf-token" content)="([^"]+)")re");
    std::smatch match;
    return std::regex_search(html, match, field) ? match[1].str() : std::string();
}

void WebClient::keep_cookie(const WebAnswer& answer) {
    const auto range = answer.headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& value = it->second;
        if (value.rfind("velmora_session=", 0) != 0) continue;
        const std::string pair = value.substr(0, value.find(';'));
        cookie_ = pair == "velmora_session=" ? "" : pair;
    }
}

WebAnswer WebClient::raw(const std::string& method, const std::string& path, const std::string& body,
                         const std::map<std::string, std::string>& headers) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Headers sent;
    for (const auto& [k, v] : headers) sent.emplace(k, v);
    if (!cookie_.empty()) sent.emplace("Cookie", cookie_);
    const auto content_type = headers.count("Content-Type") ? headers.at("Content-Type") : std::string("text/plain");
    httplib::Result result = [&] {
        if (method == "GET") return client.Get(path, sent);
        if (method == "POST") return client.Post(path, sent, body, content_type);
        if (method == "PUT") return client.Put(path, sent, body, content_type);
        return client.Delete(path, sent, body, content_type);
    }();
    WebAnswer answer;
    if (!result) return answer;  // status 0: no answer
    answer.status = result->status;
    answer.body = result->body;
    for (const auto& [k, v] : result->headers) answer.headers.emplace(k, v);
    keep_cookie(answer);
    return answer;
}

WebAnswer WebClient::get(const std::string& path) { return raw("GET", path, "", {}); }

WebAnswer WebClient::send(const std::string& method, const std::string& path, const config::Json& body,
                          std::map<std::string, std::string> extra_headers) {
    std::map<std::string, std::string> headers = {
        {"Content-Type", "application/json"}, {"X-CSRF-Token", token_}, {"Origin", origin()}};
    for (auto& [k, v] : extra_headers) headers[k] = v;
    for (auto it = headers.begin(); it != headers.end();) it = it->second == "<none>" ? headers.erase(it) : std::next(it);
    return raw(method, path, method == "GET" ? "" : body.dump(), headers);
}

WebAnswer WebClient::post_form(const std::string& path, const std::map<std::string, std::string>& fields,
                               std::map<std::string, std::string> extra_headers) {
    std::string body;
    for (const auto& [k, v] : fields) {
        if (!body.empty()) body += '&';
        body += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
    }
    std::map<std::string, std::string> headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                                  {"Origin", origin()}};
    for (auto& [k, v] : extra_headers) headers[k] = v;
    for (auto it = headers.begin(); it != headers.end();) it = it->second == "<none>" ? headers.erase(it) : std::next(it);
    return raw("POST", path, body, headers);
}

WebAnswer WebClient::login(const std::string& user, const std::string& password) {
    const WebAnswer page = get("/login");
    const WebAnswer answer = post_form("/login", {{"username", user}, {"password", password}, {"csrf_token", token_in_page(page.body)}});
    if (answer.status == 303) load_token();
    return answer;
}

void WebClient::load_token() { token_ = token_in_page(get("/").body); }

}  // namespace velmora::testing
