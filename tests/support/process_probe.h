#pragma once

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

// True when no live process has this id: none at all, or only a zombie left for someone else to reap
// (a grandchild handed to the container's first process, which may never reap it).
inline bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace velmora::testing
