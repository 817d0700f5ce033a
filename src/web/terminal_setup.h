#pragma once

// The web manager's first-time set-up: from the environment when it names a port and a login, else a
// dialogue in the terminal (password read without echo). `--configure` runs the dialogue again.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "web/web_config.h"

namespace velmora::web {

// Where the dialogue reads and writes; the program uses the process's terminal, tests give streams.
struct SetupTerminal {
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    bool interactive = false;  // standard input is a terminal
    // Asks `prompt` and reads one line without echo; nothing at the end of input.
    std::function<std::optional<std::string>(const std::string& prompt)> read_secret;

    static SetupTerminal process();
};

struct SetupOptions {
    bool forced = false;
    WebEnvironment environment;
    std::function<bool(int)> is_free = port_is_free;
    int hash_iterations = 0;  // 0: the default of hash_password
};

// Runs the set-up and answers the record to use; throws WebSetupError (no terminal and no complete record,
// a port from the environment that is not a number, input that ends mid-dialogue).
Json run_web_setup(storage::BotDatabase& database, const SetupOptions& options, SetupTerminal terminal);

}  // namespace velmora::web
