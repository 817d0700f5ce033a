#include "config/bot_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging/main_log.h"
#include "platform/app_paths.h"

namespace velmora::config {

namespace fs = std::filesystem;

ConfigSection::ConfigSection(std::shared_ptr<detail::Document> document, std::string name)
    : document_(std::move(document)), name_(std::move(name)) {}

namespace {

const Json* find_key(const Json& data, const std::string& section, std::string_view key) {
    auto s = data.find(section);
    if (s == data.end() || !s->is_object()) return nullptr;
    auto k = s->find(std::string(key));
    return k == s->end() ? nullptr : &*k;
}

}  // namespace

bool ConfigSection::contains(std::string_view key) const {
    std::lock_guard lock(document_->mutex);
    return find_key(document_->data, name_, key) != nullptr;
}

Json ConfigSection::get(std::string_view key) const {
    std::lock_guard lock(document_->mutex);
    const Json* value = find_key(document_->data, name_, key);
    if (!value) throw MissingKeyError("'" + name_ + "." + std::string(key) + "'");
    return *value;
}

Json ConfigSection::get_or(std::string_view key, Json fallback) const {
    std::lock_guard lock(document_->mutex);
    const Json* value = find_key(document_->data, name_, key);
    return value ? *value : std::move(fallback);
}

void ConfigSection::set(std::string_view key, Json value) {
    std::lock_guard lock(document_->mutex);
    Json& section = document_->data[name_];
    if (!section.is_object()) section = Json::object();
    section[std::string(key)] = std::move(value);
}

void ConfigSection::erase(std::string_view key) {
    std::lock_guard lock(document_->mutex);
    auto s = document_->data.find(name_);
    if (s != document_->data.end() && s->is_object()) s->erase(std::string(key));
}

Json ConfigSection::snapshot() const {
    std::lock_guard lock(document_->mutex);
    auto s = document_->data.find(name_);
    return s == document_->data.end() ? Json::object() : *s;
}

std::string ConfigSection::text(std::string_view key, std::string_view fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::string(fallback);
}

bool ConfigSection::boolean(std::string_view key, bool fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    return fallback;
}

long long ConfigSection::integer(std::string_view key, long long fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_string()) {
        try {
            size_t used = 0;
            std::string s = value.get<std::string>();
            long long parsed = std::stoll(s, &used);
            if (used == s.size()) return parsed;
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

double ConfigSection::number(std::string_view key, double fallback) const {
    Json value = get_or(key, nullptr);
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        try {
            size_t used = 0;
            std::string s = value.get<std::string>();
            double parsed = std::stod(s, &used);
            if (used == s.size()) return parsed;
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

BotConfig::BotConfig(Json data, SaveCallback save_callback)
    : document_(std::make_shared<detail::Document>()), save_callback_(std::move(save_callback)) {
    document_->data = std::move(data);
}

fs::path BotConfig::find_default_file() {
    const auto& paths = platform::app_paths();
    const fs::path candidates[] = {paths.resource_folder / "config.example.json",
                                   paths.program_folder / "config.example.json",
                                   paths.program_folder / "_internal" / "config.example.json"};
    std::error_code ec;
    for (const auto& candidate : candidates)
        if (fs::is_regular_file(candidate, ec)) return candidate;
    throw ConfigError("config.example.json não foi encontrado no pacote do Velmora-bot.");
}

Json BotConfig::load_default() {
    fs::path file = find_default_file();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError("config.example.json não foi encontrado no pacote do Velmora-bot.");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    Json document = Json::parse(buffer.str());  // a broken file fails with the parser's error
    if (!document.is_object()) throw ConfigError("config.example.json não contém um objeto JSON.");
    return document;
}

BotConfig BotConfig::from_data(const Json& stored, SaveCallback save_callback) {
    Json copy = stored.is_object() ? stored : Json::object();
    migrate(copy);
    return BotConfig(deep_merge(load_default(), copy), std::move(save_callback));
}

BotConfig BotConfig::template_config() { return BotConfig(load_default(), {}); }

ConfigSection BotConfig::section(std::string_view name) const {
    {
        std::lock_guard lock(document_->mutex);
        auto s = document_->data.find(std::string(name));
        if (s == document_->data.end() || !s->is_object())
            throw MissingKeyError("'" + std::string(name) + "'");
    }
    return ConfigSection(document_, std::string(name));
}

bool BotConfig::has_section(std::string_view name) const {
    std::lock_guard lock(document_->mutex);
    auto s = document_->data.find(std::string(name));
    return s != document_->data.end() && s->is_object();
}

Json BotConfig::data() const {
    std::lock_guard lock(document_->mutex);
    return document_->data;
}

void BotConfig::update(const std::function<void(Json&)>& edit) {
    std::lock_guard lock(document_->mutex);
    edit(document_->data);
}

void BotConfig::save() {
    if (!save_callback_) throw ConfigError("Esta configuração não pode ser salva.");
    Json copy;
    {
        std::lock_guard lock(document_->mutex);
        document_->data.erase("velmora_server");
        copy = document_->data;
    }
    save_callback_(copy);
}

fs::path BotConfig::resolve(std::string_view value, const fs::path& base) {
    std::string text(value);
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        text = std::string(home ? home : "") + text.substr(1);
    }
    fs::path path(text);
    return path.is_absolute() ? path : base / path;
}

void BotConfig::configure_logging(const fs::path& base) const {
    std::string file;
    try {
        file = section("logging").text("file", "velmora-bot.log");
    } catch (const MissingKeyError&) {
        file = "velmora-bot.log";
    }
    logging::configure_main_log(resolve(file, base));
}

Json deep_merge(const Json& defaults, const Json& supplied) {
    Json result = defaults;
    if (!supplied.is_object()) return result;
    for (auto it = supplied.begin(); it != supplied.end(); ++it) {
        auto existing = result.find(it.key());
        if (existing != result.end() && existing->is_object() && it.value().is_object()) {
            *existing = deep_merge(*existing, it.value());
        } else {
            result[it.key()] = it.value();
        }
    }
    return result;
}

namespace {

Json& ensure_section(Json& document, const char* name) {
    Json& section = document[name];
    if (!section.is_object()) section = Json::object();
    return section;
}

bool non_empty(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return !value.empty();
}

}  // namespace

void migrate(Json& document) {
    if (!document.is_object()) document = Json::object();

    Json& interaction = ensure_section(document, "interaction");
    if (interaction.value("send_channel_announcements", Json(false)) == Json(true) && !interaction.contains("mode"))
        interaction["mode"] = "channel";
    if (!interaction.contains("mode")) interaction["mode"] = "private";
    if (!interaction.contains("channel_activation_command")) interaction["channel_activation_command"] = "@velmora";
    if (!interaction.contains("reject_private_when_channel")) interaction["reject_private_when_channel"] = false;

    Json& services = ensure_section(document, "services");
    Json& interaction_again = ensure_section(document, "interaction");
    if (interaction_again.contains("search_result_limit") && !services.contains("search_result_limit")) {
        services["search_result_limit"] = interaction_again["search_result_limit"];
        interaction_again.erase("search_result_limit");
    }
    if (!services.contains("last_service") && services.contains("default") && non_empty(services["default"]))
        services["last_service"] = services["default"];
    static const char* known[] = {"youtube", "youtube_music", "spotify"};
    bool known_service = false;
    if (services.contains("last_service") && services["last_service"].is_string())
        for (const char* name : known)
            if (services["last_service"].get<std::string>() == name) known_service = true;
    if (!known_service) services["last_service"] = "youtube";
    services.erase("default");

    ensure_section(document, "interaction").erase("results_per_page");
}

}  // namespace velmora::config
