#include "media/pot_provider.h"

#include <curl/curl.h>

#include <cstdlib>

#include "logging/logger.h"
#include "platform/app_paths.h"
#include "platform/platform_runtime.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora::media {

namespace fs = std::filesystem;

namespace {

constexpr int START_CHECKS = 20;
constexpr auto CHECK_PAUSE = std::chrono::milliseconds(100);
constexpr long PING_TIMEOUT_MS = 500;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::optional<fs::path> find_binary(const PotProviderSettings& settings) {
    const std::string name = settings.system == "windows" ? "bgutil-pot.exe" : "bgutil-pot";
    const fs::path tail = fs::path("assets") / "bgutil" / settings.system / settings.architecture / name;
    const fs::path program = settings.program_folder.empty() ? platform::executable_folder() : settings.program_folder;
    for (const fs::path& candidate : {settings.base_dir / tail, program / "_internal" / tail, program / tail}) {
        std::error_code ec;
        if (!candidate.empty() && fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

bool pot_provider_disabled() {
    const char* value = std::getenv("VELMORA_BOT_DISABLE_BGUTIL_POT");
    if (!value) return false;
    const std::string text = util::casefold(util::trim(value));
    return text == "1" || text == "sim" || text == "yes" || text == "true";
}

YouTubePotProvider::YouTubePotProvider(PotProviderSettings settings)
    : settings_(std::move(settings)), binary_path_(find_binary(settings_)) {
    if (!settings_.clock) settings_.clock = util::steady_clock();
}

YouTubePotProvider::~YouTubePotProvider() { close(); }

std::string YouTubePotProvider::base_url() const {
    return "http://" + settings_.host + ":" + std::to_string(settings_.port);
}

bool YouTubePotProvider::ping() const {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return false;
    const std::string url = base_url() + "/ping";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, PING_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(c) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

bool YouTubePotProvider::running() const {
    std::lock_guard lock(mutex_);
    return process_ && !process_->try_wait();
}

bool YouTubePotProvider::start() {
    std::lock_guard lock(mutex_);
    try {
        if (pot_provider_disabled()) {
            vlog::info("Provedor bgutil POT desativado por variável de ambiente.");
            return false;
        }
        if (ping()) {
            vlog::info("Provedor bgutil POT já está disponível em %s.", base_url());
            return true;
        }
        if (!binary_path_) {
            vlog::info("Executável bgutil-pot não encontrado entre os arquivos do programa; a extração segue sem "
                       "o provedor local.");
            return false;
        }
        if (process_ && !process_->try_wait()) return false;  // started before and never answered

        util::ProcessSpec launch;
        launch.argv = {binary_path_->string(), "server", "--host", settings_.host, "--port", std::to_string(settings_.port)};
        const std::pair<const char*, std::string> defaults[] = {
            {"RUST_LOG", "warn"}, {"POT_SERVER_HOST", settings_.host}, {"POT_SERVER_PORT", std::to_string(settings_.port)}};
        for (const auto& [name, value] : defaults)
            if (!std::getenv(name)) launch.environment[name] = value;
        launch.input = util::StreamMode::null;
        launch.output = util::StreamMode::null;
        launch.error = util::StreamMode::null;
        try {
            process_ = std::make_shared<util::Process>(launch);
        } catch (const util::ProcessError& error) {
            vlog::warning("Não foi possível iniciar o provedor bgutil POT.");
            vlog::debug("%s", error.what());
            return false;
        }
        for (int check = 0; check < START_CHECKS; ++check) {
            if (ping()) {
                vlog::info("Provedor bgutil POT iniciado em %s.", base_url());
                return true;
            }
            if (auto status = process_->try_wait()) {
                vlog::warning("Provedor bgutil POT encerrou durante a inicialização com código %s.",
                              status->code ? std::to_string(*status->code) : status->describe());
                return false;
            }
            settings_.clock->sleep_for(CHECK_PAUSE, {});
        }
        vlog::warning("Provedor bgutil POT iniciou, mas não respondeu ao ping no tempo esperado.");
        return false;
    } catch (const std::exception& error) {
        vlog::warning("Falha ao iniciar o provedor bgutil POT: %s", error.what());
        return false;
    }
}

void YouTubePotProvider::close() {
    std::shared_ptr<util::Process> process;
    {
        std::lock_guard lock(mutex_);
        process = std::exchange(process_, nullptr);
    }
    if (!process || process->try_wait()) return;
    vlog::info("Encerrando provedor bgutil POT...");
    try {
        // Its whole process group gets SIGTERM, and SIGKILL when it is still there after the grace.
        const util::ExitStatus status = process->terminate(std::chrono::seconds(3));
        if (status.signal == 9) vlog::debug("Encerramento normal do bgutil POT falhou; forçando finalização");
    } catch (const std::exception& error) {
        vlog::debug("Não foi possível forçar o encerramento do bgutil POT: %s", error.what());
    }
}

namespace {
std::mutex shared_provider_mutex;
std::shared_ptr<YouTubePotProvider> shared_provider;
}  // namespace

std::shared_ptr<YouTubePotProvider> start_shared_pot_provider(PotProviderSettings settings) {
    // Held across the start: a second bot created meanwhile waits and gets the same provider.
    std::lock_guard lock(shared_provider_mutex);
    if (!shared_provider) {
        shared_provider = std::make_shared<YouTubePotProvider>(std::move(settings));
        shared_provider->start();
    }
    return shared_provider;
}

std::shared_ptr<YouTubePotProvider> start_shared_pot_provider(const fs::path& base_dir,
                                                             const platform::PlatformRuntime& runtime) {
    return start_shared_pot_provider(
        PotProviderSettings{.base_dir = base_dir, .system = runtime.system, .architecture = runtime.architecture});
}

void close_shared_pot_provider() {
    std::shared_ptr<YouTubePotProvider> provider;
    {
        std::lock_guard lock(shared_provider_mutex);
        provider = std::exchange(shared_provider, nullptr);
    }
    if (provider) provider->close();
}

}  // namespace velmora::media
