/*
 * Counts the live marks and allowances per thread, and in debug builds reports waiting calls made
 * while a mark stands without an allowance. The scope objects move the counters, on_session_loop
 * reads them, and the check acts on its answer.
 */
#include "util/loop_guard.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logging/logger.h"

namespace velmora::util {

namespace {

// Per thread, so a mark or allowance must be destroyed on the thread that created it.
thread_local int loop_marks = 0;
thread_local int allowed_waits = 0;
std::atomic<bool> abort_on_wait{true};
std::atomic<unsigned long> waits_seen{0};

}  // namespace

SessionLoopMark::SessionLoopMark() { ++loop_marks; }
SessionLoopMark::~SessionLoopMark() { --loop_marks; }

AllowLoopWait::AllowLoopWait() { ++allowed_waits; }
AllowLoopWait::~AllowLoopWait() { --allowed_waits; }

// One allowance outweighs all marks: two marks and one allowance give false.
bool on_session_loop() { return loop_marks > 0 && allowed_waits == 0; }

void check_not_on_session_loop([[maybe_unused]] const char* call) {
#ifndef NDEBUG
    if (!on_session_loop()) return;
    waits_seen.fetch_add(1);
    if (abort_on_wait.load()) {
        std::fprintf(stderr,
                     "%s called on a TeamTalk session loop thread: the loop must never wait. Hand this work to a "
                     "worker thread.\n",
                     call);
        std::fflush(stderr);
        std::abort();
    }
    vlog::error("Chamada que espera feita na thread da sessão TeamTalk: %s", call);
#endif
}

void set_abort_on_loop_wait(bool abort) { abort_on_wait.store(abort); }

unsigned long loop_waits_seen() { return waits_seen.load(); }

}  // namespace velmora::util
