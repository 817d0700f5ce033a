#include "util/thread.h"

#include "logging/crash_handler.h"
#include "logging/logger.h"
#include "logging/thread_name.h"

namespace velmora::util {

void run_named(const std::string& name, const std::function<void()>& body) {
    // A crash report can be written from this thread even when its own stack is exhausted.
    const logging::AlternateSignalStack signal_stack;
    logging::set_thread_name(name);
    try {
        body();
    } catch (...) {
        logging::emit(logging::Level::critical, logging::format_message("Unhandled exception in thread %s", name),
                      logging::describe_current_exception());
    }
}

std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body) {
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
        run_named(name, [&] { body(stop); });
    });
}

}  // namespace velmora::util
