#include "startup/entry_point.h"

#include <csignal>
#include <iostream>

#include "config/bot_config.h"
#include "diagnostics/diagnostics.h"
#include "extractor_update/background_update.h"
#include "logging/crash_handler.h"
#include "logging/logger.h"
#include "logging/realtime.h"
#include "logging/main_log.h"
#include "logging/thread_name.h"
#include "platform/app_paths.h"
#include "platform/platform_runtime.h"
#include "profiles/profile_store.h"
#include "startup/command_line.h"
#include "startup/headless_mode.h"
#include "startup/runtime_environment.h"
#include "startup/local_teamtalk_mode.h"
#include "util/thread_handle.h"
#include "web/web_config.h"
#include "web/web_manager.h"

namespace velmora::startup {

namespace fs = std::filesystem;

namespace {

// An error that ends the start: its text goes to standard error as it is.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void configure_main_log_from_store(profiles::ProfileStore& store, const fs::path& data_root) {
    auto rows = store.list();
    config::BotConfig document = rows.empty() ? store.template_config() : store.config(rows.front().id);
    // The main log is always velmora-bot.log under the data root, the same file as the early log.
    document.section("logging").set("file", "velmora-bot.log");
    document.configure_logging(data_root);
}

int run_start(const CommandLine& options, const platform::AppPaths& paths, const fs::path& data_root) {
    // Read before anything else starts, so that no thread or child ever sees the password.
    web::WebEnvironment web_environment = web::WebEnvironment::take_from_process();

    // Step order matters: the environment is fixed before any library or thread starts.
    create_data_root(data_root);
    prepare_linux_runtime(data_root, paths.program_folder);
    logging::open_early_log(data_root / "velmora-bot.log");
    // Before anything uses the extractor: its workers load the activated copy.
    extractor_update::start_extractor_component(data_root);

    auto runtime = platform::PlatformRuntime::detect(paths.resource_folder);
    if (auto status = diagnostics::run_requested_check(options.check_runtime, options.check_playback,
                                                       options.check_teamtalk_audio,
                                                       {.runtime = runtime, .resource_folder = paths.resource_folder,
                                                        .data_root = data_root}))
        return *status;

    if (options.configure) return web::configure_web_manager(data_root);
    if (options.print_web_port) return web::print_web_port(data_root);

    auto store = std::make_shared<profiles::ProfileStore>(data_root);
    configure_main_log_from_store(*store, data_root);
    vlog::info("Starting Velmora-bot on %s", runtime.describe());

    std::optional<LocalTeamTalkMode> local;
    if (options.local_teamtalk) {
        local.emplace();
        vlog::info("Modo local: os perfis usam o servidor TeamTalk embutido, qualquer que seja o endereço.");
    } else if (!runtime.library_path) {
        throw FatalError(platform::PlatformRuntime::missing_library_message());
    }

    if (!options.run) {
        web::ManagerOptions manager;
        manager.environment = std::move(web_environment);
        if (local) manager.playground = local->playground();
        return web::run_profile_web_manager(store, runtime, paths.resource_folder, std::move(manager));
    }

    if (store->list().empty())
        throw FatalError(
            "Nenhum perfil foi criado ainda. Use a interface principal do Velmora-bot para criar o primeiro perfil.");
    return run_headless(store, runtime, paths.resource_folder);
}

}  // namespace

int main_entry(int argc, char** argv) {
    logging::set_thread_name("MainThread");
    logging::mark_main_thread();
    // A broken pipe to a child or a peer is an error value, never a dead process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    ParseResult parsed = parse_command_line(args);
    if (!parsed.options) return parsed.exit_status;
    const CommandLine& options = *parsed.options;

    platform::AppPaths paths = platform::app_paths();
    int status = 1;
    try {
        fs::path data_root = resolve_data_root(options.data_dir, paths.program_folder);
        status = run_start(options, paths, data_root);
    } catch (const web::WebSetupError& error) {
        // A set-up that cannot go on is the operator's to fix: its text alone, no trace.
        vlog::critical("Unhandled fatal failure in Velmora-bot: %s", error.what());
        std::cerr << error.what() << std::endl;
        status = 1;
    } catch (const std::exception& error) {
        vlog::exception(vlog::Level::critical, "Unhandled fatal failure in Velmora-bot");
        std::cerr << error.what() << std::endl;
        status = 1;
    }
    if (status != 0) vlog::critical("Velmora-bot exited with code %s", status);
    // A profile thread stuck in the vendor library must not keep the process alive nor race the
    // destruction of globals at exit: the log file writes every record through, so once the asynchronous
    // writer has written what real-time threads handed it (bounded: a destination may hang), leave at once.
    if (!util::ThreadHandle::wait_all(std::chrono::seconds(2))) {
        vlog::warning("Encerrando com %s thread(s) de perfil ainda ativa(s).", util::ThreadHandle::live_count());
        logging::flush(std::chrono::seconds(2));
        std::fflush(nullptr);
        std::_Exit(status);
    }
    logging::close_log();
    return status;
}

}  // namespace velmora::startup
