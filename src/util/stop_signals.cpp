/*
 * Turns SIGINT and SIGTERM into a number that ordinary code can wait for. The handler stores the
 * number, then writes to an eventfd on which the waiter polls. Nothing here reads the eventfd
 * back, so once a signal has come, later waits return at once.
 */
#include "util/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velmora::util {
namespace {

std::atomic<int> stop_signal{0};
int wake_fd = -1;

void on_stop_signal(int number) {
    int saved_errno = errno;
    stop_signal.store(number);
    if (wake_fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
    // The write may change errno, which the interrupted code could be about to read.
    errno = saved_errno;
}

}  // namespace

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void install_stop_signal_handlers() {
    ignore_sigpipe();
    if (wake_fd < 0) wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool wait_for_stop_signal(std::chrono::milliseconds timeout) {
    if (stop_signal.load() != 0) return true;
    if (wake_fd < 0) return false;
    // A signal landing between the check above and this poll has already made the descriptor
    // readable, so it isn't missed.
    pollfd descriptor{wake_fd, POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    return stop_signal.load() != 0;
}

int received_stop_signal() { return stop_signal.load(); }

}  // namespace velmora::util
