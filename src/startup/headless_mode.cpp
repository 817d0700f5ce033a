/*
 * Installs the signal handlers before any profile starts, so a signal during a slow start already
 * meets them, then keeps the supervisor running and checks once a second for a stop.
 */
#include "startup/headless_mode.h"

#include "bot/velmora_bot.h"
#include "logging/logger.h"
#include "platform/platform_runtime.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "util/stop_signals.h"

namespace velmora::startup {

int run_headless(std::shared_ptr<profiles::ProfileStore> store, const platform::PlatformRuntime& runtime,
                 const std::filesystem::path& resource_folder) {
    util::install_stop_signal_handlers();
    profiles::ProfileSupervisor supervisor(std::move(store), runtime, resource_folder, bot::VelmoraBot::factory());
    try {
        supervisor.start_enabled();
        while (!util::wait_for_stop_signal(std::chrono::seconds(1))) {
        }
        vlog::info("Sinal %d recebido; encerrando os perfis.", util::received_stop_signal());
    } catch (...) {
        // Covers a start that fails partway as well as the wait; the error still reaches the
        // caller.
        supervisor.close();
        throw;
    }
    supervisor.close();
    return 0;
}

}  // namespace velmora::startup
