#include "media/po_tokens.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "media/json_fields.h"
#include "logging/logger.h"
#include "media/errors.h"
#include "util/text.h"

namespace velmora::media {

namespace {

constexpr std::size_t MAX_RESPONSE = 256 * 1024;

struct Response {
    long status = 0;
    std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > MAX_RESPONSE) return 0;  // ends the transfer with an error
    body->append(data, n);
    return n;
}

// One POST of a JSON body; std::runtime_error on a transport failure.
Response post_json(const std::string& url, const std::string& body, const std::string& key, double timeout) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    std::string authorization, key_header;
    if (!key.empty()) {
        authorization = "Authorization: Bearer " + key;
        key_header = "X-Velmora-Token-Key: " + key;
        headers = curl_slist_append(headers, authorization.c_str());
        headers = curl_slist_append(headers, key_header.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
    Response response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string text_of(const Json& object, const char* key) {
    return member_text(object, key);
}

std::optional<double> number_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value && value->is_number()) return value->get<double>();
    return std::nullopt;
}

}  // namespace

bool valid_token_text(std::string_view text) {
    if (text.empty() || text.size() > 4096) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '+' && c != '/' && c != '=' && c != '%' && c != '.')
            return false;
    return true;
}

std::optional<PoTokenRecord> normalize_po_token_response(const Json& response, const std::string& default_client) {
    if (!response.is_object()) return std::nullopt;
    PoTokenRecord record;
    std::string client = text_of(response, "client");
    if (client.empty()) client = default_client;
    if (client.empty()) client = "web";
    record.client = util::to_lower_ascii(client);
    record.visitor_data = text_of(response, "visitor_data");
    auto set_context = [&](std::string context, const std::string& token) {
        context = util::to_lower_ascii(context);
        if (token.empty()) return;
        if (context == "gvs") record.gvs = token;
        if (context == "player") record.player = token;
    };
    if (const Json* tokens = member(response, "tokens"); tokens && tokens->is_object()) {
        set_context("gvs", text_of(*tokens, "gvs"));
        set_context("player", text_of(*tokens, "player"));
    }
    if (const Json* rows = member(response, "po_tokens"); rows && rows->is_array()) {
        for (const auto& row : *rows) {
            if (!row.is_object()) continue;
            std::string context = text_of(row, "context");
            set_context(context.empty() ? "gvs" : context, text_of(row, "po_token"));
            if (record.visitor_data.empty()) record.visitor_data = text_of(row, "visitor_data");
            if (auto row_client = text_of(row, "client"); !row_client.empty())
                record.client = util::to_lower_ascii(row_client);
        }
    }
    if (auto token = text_of(response, "po_token"); !token.empty()) {
        std::string context = text_of(response, "context");
        set_context(context.empty() ? "gvs" : context, token);
    }
    if (auto at = number_of(response, "expires_at")) record.expires_at = *at;
    else if (auto expires = number_of(response, "expires")) record.expires_at = *expires;

    // Anything outside the token alphabet is refused rather than escaped: it would end up inside the
    // extractor's arguments.
    auto checked = [&](std::string& value, const char* what) {
        if (!value.empty() && !valid_token_text(value)) {
            vlog::warning("Servidor de assinatura do YouTube enviou %s com caracteres inválidos; ignorado.", what);
            value.clear();
        }
    };
    checked(record.gvs, "token gvs");
    checked(record.player, "token player");
    checked(record.visitor_data, "visitor_data");
    for (char c : record.client)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            record.client = util::to_lower_ascii(default_client.empty() ? "web" : default_client);
            break;
        }
    if (record.gvs.empty() && record.player.empty()) return std::nullopt;
    return record;
}

std::optional<PoTokenRecord> PoTokenCache::get(const std::string& key, double not_before) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.first.expires_at <= not_before) return std::nullopt;
    uses_.splice(uses_.begin(), uses_, it->second.second);
    return it->second.first;
}

void PoTokenCache::put(const std::string& key, const PoTokenRecord& record) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second.first = record;
        uses_.splice(uses_.begin(), uses_, it->second.second);
        return;
    }
    uses_.push_front(key);
    entries_.emplace(key, std::make_pair(record, uses_.begin()));
    while (entries_.size() > std::max<std::size_t>(1, max_entries_)) {
        entries_.erase(uses_.back());
        uses_.pop_back();
    }
}

void PoTokenCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    uses_.clear();
}

std::size_t PoTokenCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<PoTokenCache> PoTokenCache::shared() {
    static auto cache = std::make_shared<PoTokenCache>();
    return cache;
}

PoTokenFetcher::PoTokenFetcher(TokenServerSettings settings, std::shared_ptr<PoTokenCache> cache, WallClock now)
    : settings_(std::move(settings)),
      cache_(cache ? std::move(cache) : PoTokenCache::shared()),
      now_(now ? std::move(now) : system_wall_clock()) {}

std::optional<PoTokenRecord> PoTokenFetcher::fetch(const std::string& url, const std::string& client,
                                                   const std::string& visitor_data, const std::string& video_key) {
    if (settings_.url.empty()) return std::nullopt;
    const std::string key = settings_.url + '\n' + client + '\n' + visitor_data + '\n' + video_key;
    if (auto cached = cache_->get(key, now_() + 15)) return cached;

    const Json body = {{"client", client},
                       {"contexts", {"gvs", "player"}},
                       {"url", url},
                       {"video_id", video_key},
                       {"visitor_data", visitor_data.empty() ? Json() : Json(visitor_data)}};
    Json response;
    try {
        const Response answer = post_json(settings_.url, body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                          settings_.key, std::max(0.5, settings_.timeout_seconds));
        if (answer.status < 200 || answer.status >= 300)
            throw std::runtime_error("HTTP " + std::to_string(answer.status));
        response = Json::parse(util::sanitize_utf8(answer.body));
    } catch (const std::exception& error) {
        vlog::warning("Servidor de assinatura do YouTube indisponível ou retornou resposta inválida: %s", error.what());
        if (settings_.required) throw MediaError("Não foi possível obter a assinatura exigida pelo YouTube.");
        return std::nullopt;
    }
    auto record = normalize_po_token_response(response, client);
    if (!record) {
        if (settings_.required) throw MediaError("O servidor de assinatura do YouTube não retornou um token válido.");
        return std::nullopt;
    }
    if (record->expires_at <= 0) record->expires_at = now_() + std::max(60.0, settings_.ttl_seconds);
    cache_->put(key, *record);
    vlog::debug("Assinatura do YouTube obtida pelo servidor configurado para o cliente %s.", record->client);
    return record;
}

}  // namespace velmora::media
