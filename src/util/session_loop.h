#pragma once
// Marks the thread that runs a TeamTalk session loop, so that code far from the loop can tell whether a
// call would hold it up. Set for the whole of the loop's run by its owner.
namespace velmora::util {

namespace detail {
inline thread_local bool on_session_loop = false;
}

// True on a thread that is running a session loop right now.
inline bool on_session_loop_thread() { return detail::on_session_loop; }

// Marks the calling thread as a session loop for the scope's lifetime.
class SessionLoopScope {
public:
    SessionLoopScope() : previous_(detail::on_session_loop) { detail::on_session_loop = true; }
    ~SessionLoopScope() { detail::on_session_loop = previous_; }
    SessionLoopScope(const SessionLoopScope&) = delete;
    SessionLoopScope& operator=(const SessionLoopScope&) = delete;

private:
    bool previous_;
};

}  // namespace velmora::util
