#include "media/extraction.h"

#include <algorithm>

#include "media/json_fields.h"
#include "logging/logger.h"
#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/format_selection.h"
#include "media/js_runtime.h"
#include "media/url.h"
#include "util/text.h"

namespace velmora::media {

namespace {

std::string client_name(const Json& value) {
    return value.is_string() ? util::casefold(util::trim(value.get<std::string>())) : std::string();
}

// Reads and removes an internal marker.
Json take(Json& options, const char* key) {
    if (!options.is_object() || !options.contains(key)) return Json();
    Json value = std::move(options.at(key));
    options.erase(key);
    return value;
}

std::vector<std::string> client_list(const Json& value) {
    std::vector<std::string> names;
    if (value.is_string()) {
        if (auto name = client_name(value); !name.empty()) names.push_back(name);
        return names;
    }
    if (!value.is_array()) return names;
    for (const auto& item : value)
        if (auto name = client_name(item); !name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    return names;
}

bool starts_with(const Json& entry, const char* prefix) {
    return entry.is_string() && entry.get<std::string>().rfind(prefix, 0) == 0;
}

}  // namespace

bool is_youtube_url(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    const std::string host = util::casefold(parsed->host);
    return host == "youtu.be" || host == "youtube.com" ||
           (host.size() > 12 && host.compare(host.size() - 12, 12, ".youtube.com") == 0);
}

std::string youtube_video_key(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return {};
    const std::string host = util::casefold(parsed->host);
    if (host.size() >= 8 && host.compare(host.size() - 8, 8, "youtu.be") == 0) {
        std::string path = parsed->path;
        path.erase(0, path.find_first_not_of('/'));
        while (!path.empty() && path.back() == '/') path.pop_back();
        return path;
    }
    auto values = query_values(parsed->query, "v");
    return values.empty() ? std::string() : values.front();
}

bool is_youtube_bot_challenge(const std::string& message) {
    // The extractor closes many unrelated errors with "Confirm you are on the latest version", which the
    // "confirm you" fragment would otherwise take for a challenge.
    std::string text = util::casefold(message);
    for (auto at = text.find("confirm you are on the latest version"); at != std::string::npos;
         at = text.find("confirm you are on the latest version"))
        text.erase(at, 37);
    return text.find("sign in to confirm") != std::string::npos || text.find("not a bot") != std::string::npos ||
           text.find("confirm you") != std::string::npos;
}

bool is_youtube_page_reload_error(const std::string& message) {
    const std::string text = util::casefold(message);
    return text.find("page needs to be reloaded") != std::string::npos ||
           text.find("needs to be reloaded") != std::string::npos;
}

void ClientCounters::record(const std::string& client, bool success) {
    std::lock_guard lock(mutex_);
    ++(success ? successes_ : failures_)[client];
}

long ClientCounters::score(const std::string& client) const {
    std::lock_guard lock(mutex_);
    auto s = successes_.find(client);
    auto f = failures_.find(client);
    return (s == successes_.end() ? 0 : s->second) - (f == failures_.end() ? 0 : f->second);
}

std::shared_ptr<ClientCounters> ClientCounters::shared() {
    static auto counters = std::make_shared<ClientCounters>();
    return counters;
}

ExtractionService::ExtractionService(Parts parts)
    : pool_(parts.pool ? std::move(parts.pool) : WorkerPool::shared()),
      downloads_(parts.downloads ? std::move(parts.downloads) : WorkerPool::shared_downloads()),
      settings_(std::move(parts.settings)),
      cookies_(std::move(parts.cookies)),
      counters_(parts.counters ? std::move(parts.counters) : ClientCounters::shared()),
      token_cache_(parts.token_cache ? std::move(parts.token_cache) : PoTokenCache::shared()),
      fetcher_(settings_.token_server, token_cache_, std::move(parts.wall_clock)),
      clock_(parts.clock ? std::move(parts.clock) : util::steady_clock()) {
    if (settings_.player_clients.empty() || settings_.player_clients.front() != "web")
        settings_.player_clients.insert(settings_.player_clients.begin(), "web");
    settings_.attempts = std::clamp(settings_.attempts, 1, 5);
}

void ExtractionService::clear_po_token_cache() { token_cache_->clear(); }

std::string ExtractionService::source_address_for(const std::string& url) const {
    if (settings_.source_address_override) return *settings_.source_address_override;
    const std::string value = settings_.source_address.empty() ? "auto_ipv4" : settings_.source_address;
    if (value == "system") return {};
    if (value != "auto_ipv4") return value;
    return is_youtube_url(url) ? "0.0.0.0" : std::string();
}

std::vector<std::string> ExtractionService::ordered_youtube_clients(const std::string& preferred,
                                                                    const std::vector<std::string>& extra,
                                                                    const std::set<std::string>& skip) const {
    std::vector<std::string> clients = settings_.player_clients;
    for (const auto& name : extra)
        if (std::find(clients.begin(), clients.end(), name) == clients.end()) clients.push_back(name);
    if (!preferred.empty() && std::find(clients.begin(), clients.end(), preferred) != clients.end()) {
        std::vector<std::string> ordered = {preferred};
        for (const auto& name : clients)
            if (name != preferred) ordered.push_back(name);
        clients = std::move(ordered);
    } else {
        std::map<std::string, long> scores;
        bool any_positive = false;
        for (const auto& name : clients) {
            scores[name] = counters_->score(name);
            any_positive = any_positive || scores[name] > 0;
        }
        if (any_positive)
            std::stable_sort(clients.begin(), clients.end(),
                             [&](const std::string& a, const std::string& b) { return scores[a] > scores[b]; });
    }
    std::vector<std::string> kept;
    for (const auto& name : clients)
        if (!skip.contains(name)) kept.push_back(name);
    return kept.empty() ? clients : kept;
}

Json ExtractionService::youtube_extractor_args(const std::string& url, const Json& existing, const std::string& client) {
    Json args = existing.is_object() ? existing : Json::object();
    Json youtube = Json::array();
    if (args.contains("youtube") && args["youtube"].is_array())
        for (const auto& entry : args["youtube"])
            if (!starts_with(entry, "player_client=")) youtube.push_back(entry);
    const std::string attempt_client = client.empty() ? "web" : client;
    youtube.push_back("player_client=" + attempt_client);

    auto checked = [](const std::string& value, const char* what) {
        if (value.empty() || valid_token_text(value)) return value;
        vlog::warning("Valor configurado de %s contém caracteres inválidos; ignorado.", what);
        return std::string();
    };
    std::string visitor = checked(settings_.visitor_data, "visitor_data");
    const std::string fixed_gvs = checked(settings_.fixed_gvs_token, "token gvs");
    const std::string fixed_player = checked(settings_.fixed_player_token, "token player");

    auto server = fetcher_.fetch(url, attempt_client, visitor, youtube_video_key(url));
    if (server && !server->visitor_data.empty()) visitor = server->visitor_data;
    if (!visitor.empty()) youtube.push_back("visitor_data=" + visitor);
    const std::string token_client =
        util::to_lower_ascii(server && !server->client.empty() ? server->client : attempt_client);
    bool any_token = false;
    for (const char* context : {"gvs", "player"}) {
        std::string token = server ? (std::string(context) == "gvs" ? server->gvs : server->player) : std::string();
        if (token.empty()) token = std::string(context) == "gvs" ? fixed_gvs : fixed_player;
        if (token.empty()) continue;
        youtube.push_back("po_token=" + token_client + "." + context + "+" + token);
        any_token = true;
    }
    if (settings_.token_server.required && !any_token)
        throw MediaError("A assinatura do YouTube está marcada como obrigatória, mas nenhum token foi obtido.");
    args["youtube"] = std::move(youtube);

    Json provider = Json::array();
    if (args.contains("youtubepot-bgutilhttp") && args["youtubepot-bgutilhttp"].is_array())
        for (const auto& entry : args["youtubepot-bgutilhttp"])
            if (!starts_with(entry, "base_url=")) provider.push_back(entry);
    provider.push_back("base_url=" + settings_.token_provider_base_url);
    args["youtubepot-bgutilhttp"] = std::move(provider);
    if (any_token) vlog::debug("Assinatura de reprodução do YouTube em uso para o cliente %s.", attempt_client);
    return args;
}

Json ExtractionService::run_once(const std::string& url, const Json& options, bool probe,
                                 util::Clock::time_point deadline, const std::stop_token& stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now());
    if (left.count() <= 0) throw ExtractorError(ExtractorErrorKind::timed_out, "A extração de mídia excedeu o tempo limite.");
    return pool_->extract(ExtractRequest{url, options, !probe, left}, stop);
}

Json ExtractionService::extract(const std::string& url, Json options, std::chrono::milliseconds timeout,
                                std::stop_token stop) {
    const auto deadline = clock_->now() + timeout;
    if (!options.is_object()) options = Json::object();
    const Json passed = options;
    const Json probe_marker = take(options, "_velmora_probe_only");
    const bool probe = probe_marker.is_boolean() && probe_marker.get<bool>();
    const Json fallback_marker = take(options, "_page_reload_fallback");
    const bool is_fallback = fallback_marker.is_boolean() && fallback_marker.get<bool>();
    const auto extra = client_list(take(options, "_extra_youtube_clients"));
    const auto skipped = client_list(take(options, "_skip_youtube_clients"));
    const std::set<std::string> skip(skipped.begin(), skipped.end());
    const std::string preferred = client_name(take(options, "_preferred_youtube_client"));

    Json composed = {{"quiet", true}, {"no_warnings", true}, {"cachedir", false}, {"geo_bypass", true}};
    for (auto it = options.begin(); it != options.end(); ++it) composed[it.key()] = it.value();
    composed = apply_js_runtime(composed);
    if (const std::string address = source_address_for(url); !address.empty()) {
        composed["source_address"] = address;
        vlog::debug("Extração usando endereço de origem %s.", address);
    }

    std::unique_ptr<TemporaryCookieFile> cookie_file;
    if (cookies_) {
        try {
            cookie_file = cookies_->temporary_cookie_file();
        } catch (const std::exception& error) {
            vlog::warning("Não foi possível preparar o arquivo temporário de cookies: %s", error.what());
        }
    }
    if (cookie_file) {
        composed["cookiefile"] = cookie_file->path().string();
        const CookiesInfo info = cookies_->parse_info();
        std::string domains;
        for (std::size_t i = 0; i < info.domains.size() && i < 6; ++i) domains += (i ? ", " : "") + info.domains[i];
        vlog::debug("Extração usando %s cookie(s) globais; domínios: %s.", info.count,
                    domains.empty() ? "não identificados" : domains);
    } else {
        vlog::debug("Nenhum cookie global cadastrado para a extração.");
    }

    if (!is_youtube_url(url)) return run_once(url, composed, probe, deadline, stop);

    const auto clients = ordered_youtube_clients(preferred, extra, skip);
    if (!skip.empty()) {
        std::string names;
        for (const auto& name : skip) names += (names.empty() ? "" : ", ") + name;
        vlog::info("Extração YouTube renovada ignorando cliente(s) rejeitado(s) na reprodução: %s", names);
    }
    const int attempts = settings_.attempts;
    const std::size_t total = clients.size() * static_cast<std::size_t>(attempts);
    std::size_t made = 0;
    std::optional<ExtractorError> last;
    for (const auto& client : clients) {
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            ++made;
            Json attempt_options = composed;
            attempt_options["extractor_args"] =
                youtube_extractor_args(url, composed.value("extractor_args", Json::object()), client);
            Json info;
            try {
                info = run_once(url, attempt_options, probe, deadline, stop);
            } catch (const ExtractorError& error) {
                if (!error.download_error()) throw;
                last = error;
                counters_->record(client, false);
                if (is_format_unavailable_error(error.what())) {
                    vlog::warning("Formato solicitado indisponível no YouTube com cliente %s.", client);
                    throw;
                }
                if (made == total) break;
                vlog::warning("Extração YouTube com cliente %s falhou na tentativa %s/%s; tentando novamente ou "
                              "usando próximo cliente.", client, attempt, attempts);
                continue;
            }
            info["_velmora_youtube_client"] = client;
            if (probe && !has_selectable_formats(info)) {
                last = ExtractorError(ExtractorErrorKind::extractor,
                                      "Sondagem retornou apenas formatos não reproduzíveis.", true);
                counters_->record(client, false);
                vlog::warning("Sondagem YouTube com cliente %s não trouxe mídia reproduzível; tentando próxima "
                              "máscara. %s", client, probe_summary(info));
                continue;
            }
            counters_->record(client, true);
            return info;
        }
    }
    if (!last) throw MediaError("Não foi possível extrair informações do YouTube.");
    const bool page_reload = is_youtube_page_reload_error(last->what());
    if (cookie_file && page_reload && !settings_.page_reload_clients.empty() && !is_fallback) {
        vlog::warning("YouTube solicitou recarregamento da página; tentando clientes alternativos mantendo cookies.");
        Json again = passed;
        again["_page_reload_fallback"] = true;
        again["_extra_youtube_clients"] = settings_.page_reload_clients;
        again["_skip_youtube_clients"] = settings_.player_clients;
        cookie_file.reset();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now());
        return extract(url, std::move(again), std::max(left, std::chrono::milliseconds(1)), stop);
    }
    if (cookie_file && page_reload && is_fallback)
        throw MediaError("O YouTube recusou a sessão atual. Atualize os cookies e tente novamente.");
    throw *last;
}

}  // namespace velmora::media
