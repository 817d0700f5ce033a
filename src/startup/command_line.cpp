/*
 * Turns the arguments into either options to run with or an exit status, and prints help to
 * standard output and usage errors to standard error itself, so the caller only has to return the
 * status.
 */
#include "startup/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "platform/build_constants.h"

namespace velmora::startup {
namespace {

// Written by hand, so a new visible option must be added here as well. Options in the empty group
// are left out.
constexpr const char* USAGE =
    "uso: velmora-bot [-h] [--data-dir DATA_DIR] [--configure] [--run] [--local-teamtalk] [--check-runtime]";

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    CLI::App app(std::string("Velmora-bot ") + platform::APP_VERSION + " para TeamTalk 5", "velmora-bot");
    app.set_help_flag("-h,--help", "Mostra esta ajuda e sai");
    CommandLine options;
    std::string data_dir;
    auto* data_dir_option = app.add_option("--data-dir", data_dir, "Pasta de dados do Velmora-bot");
    data_dir_option->option_text("DATA_DIR");
    app.add_flag("--configure", options.configure);
    // An empty group name hides an option from the help text; it is still parsed as usual.
    app.add_flag("--print-web-port", options.print_web_port)->group("");
    app.add_flag("--run", options.run, "Inicia o bot sem abrir a configuração");
    app.add_flag("--local-teamtalk", options.local_teamtalk,
                 "Roda os perfis no servidor TeamTalk local embutido, para experimentar sem um servidor real");
    app.add_flag("--check-runtime", options.check_runtime);
    std::string playback_url;
    auto* playback_option = app.add_option("--check-playback", playback_url)->group("");
    app.add_flag("--check-teamtalk-audio", options.check_teamtalk_audio)->group("");

    // CLI11 wants argv order without the program name, last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        // CallForHelp derives from ParseError, so its handler must come first, or asking for help
        // would end with status 2.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& error) {
        std::cerr << USAGE << "\nvelmora-bot: erro: " << error.what() << "\n";
        return {std::nullopt, 2};
    }
    // The count tells an option that was not given, which stays nullopt, from one given with an
    // empty value.
    if (data_dir_option->count() > 0) options.data_dir = data_dir;
    if (playback_option->count() > 0) options.check_playback = playback_url;
    return {options, 0};
}

}  // namespace velmora::startup
