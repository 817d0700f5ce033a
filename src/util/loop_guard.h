#pragma once

// Marks the threads that run a TeamTalk session loop, so that code which waits (the database, child
// programs, sleeps) can refuse to run on one. A session loop reads every event and sends every text of
// its bot: a wait there freezes that bot for everyone in its channel.
//
// The check is a debug-build assertion: on a marked thread it prints what was called and aborts, unless
// the process switched aborting off (`set_abort_on_loop_wait(false)`), in which case it logs an error and
// goes on. Release builds check nothing. A wait that is the loop's own (its reconnect interval, when no
// session exists to serve) is wrapped in `AllowLoopWait`.

namespace velmora::util {

// Marks the calling thread as a session loop while it lives. Nests.
class SessionLoopMark {
public:
    SessionLoopMark();
    ~SessionLoopMark();
    SessionLoopMark(const SessionLoopMark&) = delete;
    SessionLoopMark& operator=(const SessionLoopMark&) = delete;
};

// Lets the calling thread wait while it lives, even when it is a session loop. Nests.
class AllowLoopWait {
public:
    AllowLoopWait();
    ~AllowLoopWait();
    AllowLoopWait(const AllowLoopWait&) = delete;
    AllowLoopWait& operator=(const AllowLoopWait&) = delete;
};

// True on a thread marked as a session loop (and not inside an AllowLoopWait).
bool on_session_loop();

// Debug builds: on a session loop, reports `call` (a waiting call) as above. Release builds: nothing.
void check_not_on_session_loop(const char* call);

// Process-wide: whether the debug check aborts (the default) or only logs.
void set_abort_on_loop_wait(bool abort);
// How many waiting calls the check has seen on session loops so far (tests of the guard).
unsigned long loop_waits_seen();

}  // namespace velmora::util
