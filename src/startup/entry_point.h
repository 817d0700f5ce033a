#pragma once

namespace velmora::startup {

// The program's whole run: command line, folders, logs, platform, then the chosen mode.
// Returns the process's exit status.
int main_entry(int argc, char** argv);

}  // namespace velmora::startup
