/*
 * Runs the Linux web manager from start to stop and serves two short command-line tasks that work
 * on the same stored set-up. The main path settles the login and port record in the terminal,
 * builds the supervisor and the server around one profile store, then sleeps until a stop signal.
 * Both the normal and the failing exit close the server before the supervisor. The two short tasks
 * open their own store and close its database themselves.
 */
#include "web/web_manager.h"

#include <iostream>

#include "bot/velmora_bot.h"
#include "logging/logger.h"
#include "media/cookies_store.h"
#include "platform/platform_runtime.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "storage/bot_database.h"
#include "util/stop_signals.h"
#include "web/cookies_gateway.h"
#include "web/local_chat.h"
#include "web/profile_web_server.h"
#include "web/terminal_setup.h"

namespace velmora::web {

namespace {

// HTTPS when both files are named; plain HTTP otherwise.
std::optional<TlsFiles> tls_from_environment() {
    const char* certificate = std::getenv("VELMORA_BOT_WEB_CERT");
    const char* key = std::getenv("VELMORA_BOT_WEB_KEY");
    // An empty variable counts as unset, so a certificate named without its key also gives
    // nullopt.
    if (!certificate || !*certificate || !key || !*key) return std::nullopt;
    return TlsFiles{certificate, key};
}

}  // namespace

int run_profile_web_manager(std::shared_ptr<profiles::ProfileStore> store, const platform::PlatformRuntime& runtime,
                            const std::filesystem::path& resource_folder, ManagerOptions options) {
    util::install_stop_signal_handlers();
    SetupOptions setup;
    setup.environment = options.environment;
    const Json record = run_web_setup(*store->database(), setup, SetupTerminal::process());

    auto supervisor = std::make_shared<profiles::ProfileSupervisor>(store, runtime, resource_folder,
                                                                    bot::VelmoraBot::factory());
    WebServerOptions server_options;
    server_options.assets_dir = resource_folder / "web";
    server_options.runtime_system = "linux";
    server_options.tls = tls_from_environment();
    server_options.cookies = cookies_gateway(std::make_shared<media::GlobalCookiesStore>(store->database()));
    if (options.playground) server_options.chat = std::make_shared<LocalChat>(options.playground);
    // The callback holds the supervisor weakly, so the server options do not prolong its life;
    // once it is gone, a shutdown request does nothing.
    std::weak_ptr<profiles::ProfileSupervisor> weak = supervisor;
    server_options.shutdown = [weak] {
        if (auto s = weak.lock()) s->close();
    };
    // Declared outside the try so the handler can reach it; it is still null there when the
    // constructor itself threw.
    std::unique_ptr<ProfileWebServer> server;
    try {
        server = std::make_unique<ProfileWebServer>(store, supervisor, record, server_options);
        supervisor->start_enabled();
        server->start();
        std::cout << "Interface web do Velmora-bot: " << (server_options.tls ? "https" : "http") << "://"
                  << (server->host() == ALL_INTERFACES ? "127.0.0.1" : server->host()) << ":" << server->port()
                  << "/" << std::endl;
        // The hour is only the length of one wait: a timeout loops again, and a stop signal ends
        // the loop.
        while (!util::wait_for_stop_signal(std::chrono::seconds(3600))) {
        }
        vlog::info("Sinal %d recebido; encerrando a interface web e os perfis.", util::received_stop_signal());
    } catch (...) {
        if (server) server->close();
        supervisor->close();
        throw;
    }
    server->close();
    supervisor->close();
    return 0;
}

int configure_web_manager(const std::filesystem::path& data_root) {
    profiles::ProfileStore store(data_root);
    SetupOptions setup;
    setup.forced = true;
    run_web_setup(*store.database(), setup, SetupTerminal::process());
    // The set-up has already finished here, so a failing close is logged and the exit status stays
    // 0.
    try {
        store.database()->close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao fechar banco após configuração web do Linux");
    }
    return 0;
}

int print_web_port(const std::filesystem::path& data_root) {
    profiles::ProfileStore store(data_root);
    const Json record = effective_web_config(*store.database(), "linux");
    // Printed and flushed before the close, so a failure there cannot cost the caller the port
    // line.
    std::cout << record_port(record) << std::endl;
    try {
        store.database()->close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao fechar banco após leitura da porta web do Linux");
    }
    return 0;
}

}  // namespace velmora::web
