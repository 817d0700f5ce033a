#include <cstdio>
#include <cstdlib>

#include "extractor_update/background_update.h"
#include "media/pot_provider.h"
#include "media/worker_pool.h"
#include "startup/entry_point.h"
#include "teamtalk/sdk/vendor_library.h"
#include "util/thread_reaper.h"
#include "util/timer.h"

int main(int argc, char** argv) {
    int status = velmora::startup::main_entry(argc, argv);
    // The extractor workers end with the program, whichever way it leaves below.
    velmora::extractor_update::stop_extractor_component();
    velmora::media::WorkerPool::shutdown_shared();
    velmora::media::close_shared_pot_provider();
    velmora::util::Timer::shutdown_shared();
    // TeamTalk event readers finishing their last wait (bounded) close the instances they still hold.
    velmora::util::ThreadReaper::shared().join_all();
    // The vendor library's own threads crash a process that tears the library down under them: once it
    // was loaded, close any instance still open and leave without running static destructors.
    if (velmora::teamtalk::sdk::vendor_library_loaded()) {
        velmora::teamtalk::sdk::close_open_instances();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
