#include "media/cookies_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <ctime>
#include <set>
#include <unistd.h>

#include "logging/logger.h"
#include "media/errors.h"
#include "storage/bot_database.h"
#include "util/text.h"

namespace velmora::media {

namespace fs = std::filesystem;

namespace {

struct CookieLine {
    std::string domain;  // leading dots removed
    std::string expiry;
    std::string name;
    std::string value;
};

std::vector<CookieLine> cookie_lines(const std::string& content) {
    std::vector<CookieLine> cookies;
    for (const auto& raw : util::split_lines(content)) {
        const std::string line = util::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (true) {
            const auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 7) continue;
        std::string domain = fields[0];
        domain.erase(0, domain.find_first_not_of('.'));
        cookies.push_back({domain, util::trim(fields[4]), fields[5], fields[6]});
    }
    return cookies;
}

std::optional<double> read_number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string local_time(double epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M", &tm);
    return buffer;
}

}  // namespace

TemporaryCookieFile::TemporaryCookieFile(const std::string& content) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string name = (folder / "velmora_bot_cookies_XXXXXX.txt").string();
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    const int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600: the file is private to our user
    if (fd < 0) throw fs::filesystem_error("mkstemps", folder, std::error_code(errno, std::generic_category()));
    path_ = tmpl.data();
    std::string text = content;
    if (text.empty() || text.back() != '\n') text += '\n';
    std::size_t written = 0;
    bool failed = false;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) {
        fs::remove(path_, ec);
        throw fs::filesystem_error("write", path_, std::error_code(EIO, std::generic_category()));
    }
}

TemporaryCookieFile::~TemporaryCookieFile() {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) vlog::debug("Não foi possível remover arquivo temporário de cookies: %s", ec.message());
}

GlobalCookiesStore::GlobalCookiesStore(std::shared_ptr<storage::BotDatabase> database, fs::path data_root,
                                       WallClock now)
    : database_(std::move(database)), data_root_(std::move(data_root)), now_(now ? std::move(now) : system_wall_clock()) {}

std::string GlobalCookiesStore::get_content() const {
    if (!database_) return {};
    try {
        auto stored = database_->setting_get(SETTINGS_KEY);
        if (stored && stored->is_object() && stored->contains("content") && (*stored)["content"].is_string())
            return (*stored)["content"].get<std::string>();
    } catch (const std::exception& error) {
        vlog::warning("Não foi possível ler os cookies globais: %s", error.what());
    }
    return {};
}

bool GlobalCookiesStore::has_cookies() const { return !util::trim(get_content()).empty(); }

void GlobalCookiesStore::save_content(const std::string& text) {
    std::string content = util::trim(text);
    if (content.empty()) throw MediaError("Informe o conteúdo do arquivo de cookies.");
    if (!database_) throw MediaError("O banco local do Velmora-bot não está disponível.");
    std::string normalised;
    for (const auto& line : util::split_lines(content)) normalised += line + "\n";
    database_->setting_set(SETTINGS_KEY, {{"content", normalised}, {"updated_at", now_()}});
}

void GlobalCookiesStore::clear() {
    if (database_) database_->setting_delete(SETTINGS_KEY);
}

std::unique_ptr<TemporaryCookieFile> GlobalCookiesStore::temporary_cookie_file() const {
    const std::string content = get_content();
    if (util::trim(content).empty()) return nullptr;
    return std::make_unique<TemporaryCookieFile>(content);
}

std::string GlobalCookiesStore::cookie_header(bool include_google) const {
    try {
        std::vector<std::string> fragments = {"youtube", "ytimg", "ggpht", "youtu.be"};
        if (include_google) fragments.push_back("google");
        const double now = now_();
        std::string header;
        for (const auto& cookie : cookie_lines(get_content())) {
            const std::string domain = util::casefold(cookie.domain);
            if (std::none_of(fragments.begin(), fragments.end(),
                             [&](const std::string& f) { return domain.find(f) != std::string::npos; }))
                continue;
            if (auto expiry = read_number(cookie.expiry); expiry && *expiry > 0 && *expiry <= now) continue;
            const std::string name = util::trim(cookie.name);
            const std::string value = util::trim(cookie.value);
            if (name.empty() || value.empty()) continue;
            if (!header.empty()) header += "; ";
            header += name + "=" + value;
        }
        return header;
    } catch (const std::exception& error) {
        vlog::warning("Erro ao montar header de cookies para reprodução direta: %s", error.what());
        return {};
    }
}

CookiesInfo GlobalCookiesStore::parse_info() const {
    CookiesInfo info;
    const std::string content = get_content();
    if (util::trim(content).empty()) {
        info.error = "Nenhum cookie cadastrado.";
        return info;
    }
    try {
        std::set<std::string> domains;
        for (const auto& cookie : cookie_lines(content)) {
            ++info.count;
            if (!cookie.domain.empty()) domains.insert(cookie.domain);
            auto expiry = read_number(cookie.expiry);
            if (!expiry || *expiry <= 0) {
                info.has_session_cookies = true;
            } else {
                info.min_expiry = info.min_expiry ? std::min(*info.min_expiry, *expiry) : *expiry;
                info.max_expiry = info.max_expiry ? std::max(*info.max_expiry, *expiry) : *expiry;
            }
            if (info.user.empty() && util::casefold(cookie.name).find("email") != std::string::npos) {
                std::string value = cookie.value;
                for (auto at = value.find("%40"); at != std::string::npos; at = value.find("%40"))
                    value.replace(at, 3, "@");
                if (value.find('@') != std::string::npos) info.user = value;
            }
        }
        for (const auto& domain : domains) {
            const std::string folded = util::casefold(domain);
            for (const char* f : {"youtube", "google", "ggpht", "ytimg"})
                if (folded.find(f) != std::string::npos) {
                    info.domains.push_back(domain);
                    break;
                }
        }
        if (info.domains.empty())
            for (const auto& domain : domains) {
                if (info.domains.size() == 10) break;
                info.domains.push_back(domain);
            }
        info.ok = true;
    } catch (const std::exception& error) {
        vlog::warning("Erro ao analisar cookies globais: %s", error.what());
        info = CookiesInfo{};
        info.error = "Erro ao ler conteúdo dos cookies.";
    }
    return info;
}

CookiesExpiry GlobalCookiesStore::check_expiry() {
    if (!has_cookies()) return {"no_cookies", std::nullopt, ""};
    const CookiesInfo info = parse_info();
    if (!info.ok) return {"error", std::nullopt, info.error};
    if (!info.min_expiry) return {"ok", std::nullopt, ""};
    const double days = (*info.min_expiry - now_()) / 86400.0;
    if (days < 0) {
        clear();
        return {"expired", 0,
                "Os cookies de acesso ao YouTube expiraram e foram removidos automaticamente. Defina novos cookies "
                "para continuar usando conteúdos que exigem login."};
    }
    if (days < EXPIRY_WARNING_DAYS) {
        const int left = static_cast<int>(days) + 1;
        return {"expiring_soon", left,
                "Atenção: os cookies de acesso ao YouTube vencem em " + std::to_string(left) +
                    " dia(s). Recomendamos atualizar os cookies para não perder o acesso."};
    }
    return {"ok", static_cast<int>(days), ""};
}

std::string GlobalCookiesStore::info_text() {
    const CookiesInfo info = parse_info();
    if (!info.ok) return info.error.empty() ? "Nenhum cookie cadastrado." : info.error;
    std::vector<std::string> lines = {"Informações dos cookies salvos:",
                                      "Quantidade de cookies: " + std::to_string(info.count)};
    if (!info.domains.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < info.domains.size() && i < 20; ++i) joined += (i ? ", " : "") + info.domains[i];
        lines.push_back("Domínios encontrados: " + joined);
    }
    if (!info.user.empty()) lines.push_back("Usuário identificado: " + info.user);
    if (info.min_expiry) lines.push_back("Primeira expiração: " + local_time(*info.min_expiry));
    if (info.max_expiry) lines.push_back("Última expiração: " + local_time(*info.max_expiry));
    if (info.has_session_cookies) lines.push_back("Existem cookies de sessão sem data de expiração definida.");
    const CookiesExpiry expiry = check_expiry();
    if (!expiry.message.empty()) {
        lines.push_back("");
        lines.push_back(expiry.message);
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

}  // namespace velmora::media
