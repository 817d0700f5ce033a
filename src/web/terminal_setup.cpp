/*
 * Builds the web panel's port and login record, either from environment values laid over the saved
 * record or from a question-and-answer session, and saves it before returning it. The environment
 * path runs first and ends the work once the record holds both a port and an auth mode. Otherwise
 * the dialogue needs an interactive terminal and asks for port, user and password in that order. A
 * password taken on either path is stored only as a hash.
 */
#include "web/terminal_setup.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "util/text.h"
#include "web/password_hash.h"

namespace velmora::web {

namespace {

// Zero or a negative count selects hash_password's own default, so SetupOptions::hash_iterations
// can be passed on unchanged.
std::string password_hash_of(const std::string& password, int iterations) {
    return iterations > 0 ? hash_password(password, iterations) : hash_password(password);
}

std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    // A last line without a line feed still counts as a line; nullopt means that the read got
    // nothing at all.
    if (!std::getline(in, line)) return std::nullopt;
    // getline removes only the line feed, so input with CRLF endings would otherwise leave a
    // carriage return at the end of a user name or password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The flush shows the prompt before the read blocks. End of input becomes an exception, which
// keeps the repeat-until-valid loops of the dialogue from spinning forever on a closed stream.
std::string ask(SetupTerminal& t, const std::string& prompt) {
    *t.out << prompt << std::flush;
    auto line = read_line(*t.in);
    if (!line) throw WebSetupError("A configuração web foi interrompida antes do fim.");
    return *line;
}

std::string ask_secret(SetupTerminal& t, const std::string& prompt) {
    auto line = t.read_secret(prompt);
    if (!line) throw WebSetupError("A configuração web foi interrompida antes do fim.");
    return *line;
}

std::optional<int> parse_port(const std::string& text) {
    const std::string trimmed = util::trim(text);
    int value = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // from_chars stops at the first character it can't use and still reports success, so the end
    // check is what refuses "8080x". A number too large for an int is refused through the error
    // code.
    if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

SetupTerminal SetupTerminal::process() {
    SetupTerminal t;
    t.in = &std::cin;
    t.out = &std::cout;
    t.interactive = ::isatty(STDIN_FILENO) == 1;
    t.read_secret = [](const std::string& prompt) -> std::optional<std::string> {
        std::cout << prompt << std::flush;
        termios saved{};
        // tcgetattr fails when standard input is a pipe or a file; the line is then read with no
        // change of terminal mode.
        const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (terminal) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        auto line = read_line(std::cin);
        if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // With echo off the Enter key doesn't show, so the line break is written by hand.
        std::cout << "\n" << std::flush;
        return line;
    };
    return t;
}

Json run_web_setup(storage::BotDatabase& database, const SetupOptions& options, SetupTerminal terminal) {
    // Our output is UTF-8 already; the terminal's own encoding is the operator's choice.
    Json record = options.forced ? Json::object() : load_web_config(database);
    // A forced run ignores both the saved record and the environment and goes straight to the
    // terminal check and the dialogue.
    if (!options.forced) {
        const WebEnvironment& env = options.environment;
        if (env.port && !env.port->empty()) {
            const std::string text = util::trim(*env.port);
            int port = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (text.empty() || error != std::errc() || end != text.data() + text.size())
                throw WebSetupError("VELMORA_BOT_WEB_PORT precisa ser um número inteiro.");
            record["port"] = port;
        }
        if (env.host && !env.host->empty()) record["host"] = *env.host;
        // User and password count only as a pair; one without the other leaves the saved login as
        // it was. Empty variables are treated as unset.
        if (env.user && !env.user->empty() && env.password && !env.password->empty()) {
            record["auth_mode"] = "custom";
            record["username"] = *env.user;
            // The same password keeps its hash: sessions are bound to it, so a restart logs nobody out.
            const auto stored = record.find("password_hash");
            const bool same = stored != record.end() && stored->is_string() && !stored->get<std::string>().empty() &&
                              verify_password(stored->get<std::string>(), *env.password);
            if (!same) record["password_hash"] = password_hash_of(*env.password, options.hash_iterations);
            record.erase("password");
        }
        // The two keys may come from either source: a saved custom login on port 10000, started
        // with VELMORA_BOT_WEB_PORT=9000, is saved again with 9000 and no question is asked.
        if (record.contains("port") && record.contains("auth_mode")) {
            save_web_config(database, record);
            return record;
        }
    }
    if (!terminal.interactive)
        throw WebSetupError(
            "A configuração web inicial do Velmora-bot ainda não foi definida. Execute em um terminal interativo "
            "ou defina VELMORA_BOT_WEB_PORT, VELMORA_BOT_WEB_USER e VELMORA_BOT_WEB_PASSWORD.");

    std::ostream& out = *terminal.out;
    int preferred = DEFAULT_WEB_PORT;
    // A saved port that isn't a whole number only loses its place as first suggestion; the default
    // is used instead of ending the set-up.
    try {
        if (record.contains("port")) preferred = record_port(record);
    } catch (const WebSetupError&) {
    }
    int suggestion = suggest_port(preferred, options.is_free);
    out << "Vamos preparar o painel web do Velmora-bot.\n"
        << "Ele será usado para criar perfis, acompanhar os bots e ajustar as configurações pelo navegador.\n";
    int port = 0;
    for (;;) {
        const std::string answer = ask(terminal, "Porta do painel web [" + std::to_string(suggestion) + "]: ");
        // Enter alone takes the suggestion, which is still tested below because another process
        // may have bound it since it was suggested.
        const auto chosen = util::trim(answer).empty() ? std::optional<int>(suggestion) : parse_port(answer);
        if (chosen && options.is_free(*chosen)) {
            port = *chosen;
            break;
        }
        // The search moves on from the last suggestion, not from what was typed: with 10000
        // suggested and "abc" entered, 10001 is offered next if it is free.
        suggestion = suggest_port(suggestion + 1, options.is_free);
        out << "Essa porta não está disponível. Sugestão atual: " << suggestion << ".\n";
    }
    out << "O painel ficará ouvindo na porta " << port << ".\n"
        << "Se o acesso externo não abrir, confira as regras de firewall da VPS ou do provedor.\n"
        << "Agora defina o acesso ao painel. Esse login vale somente para a interface web do bot.\n";
    std::string user = util::trim(ask(terminal, "Usuário da interface: "));
    while (user.empty()) user = util::trim(ask(terminal, "Informe um usuário da interface: "));
    std::string password;
    for (;;) {
        password = ask_secret(terminal, "Senha da interface: ");
        const std::string confirmation = ask_secret(terminal, "Confirme a senha da interface: ");
        if (!password.empty() && password == confirmation) break;
        out << "As senhas não conferem ou estão vazias.\n";
    }
    // The result is built from nothing, so a host or other key held in `record` is not carried
    // into it.
    Json result = {{"host", ALL_INTERFACES},
                   {"port", port},
                   {"auth_mode", "custom"},
                   {"username", user},
                   {"password_hash", password_hash_of(password, options.hash_iterations)}};
    save_web_config(database, result);
    out << "Interface configurada. Após iniciar, acesse: http://IP_DA_VPS:" << port << "\n"
        << "No pacote Linux instalado por APT, o serviço systemd é gerenciado pelo comando velmora-bot.\n"
        << "A interface usa HTTP simples; para acesso pela internet, use HTTPS (veja o README) ou um túnel.\n"
        << std::flush;
    return result;
}

}  // namespace velmora::web
