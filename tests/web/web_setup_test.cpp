// The web manager's stored record, session secret, environment and terminal set-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "storage/bot_database.h"
#include "support/temp_dir.h"
#include "web/password_hash.h"
#include "web/terminal_setup.h"
#include "web/web_config.h"

namespace velmora::web {
namespace {

using ::testing::HasSubstr;
using config::Json;

// Gives each test its own database and a scripted terminal. The output stream is not cleared
// between runs, so a test that calls run twice sees the text of both.
class WebSetup : public ::testing::Test {
protected:
    // Runs the set-up with `input` typed in a terminal (or no terminal), the ports in `busy` taken.
    Json run(const std::string& input, bool interactive, SetupOptions options = {}) {
        std::istringstream in(input);
        SetupTerminal terminal;
        terminal.in = &in;
        terminal.out = &out;
        terminal.interactive = interactive;
        // Passwords come from the same stream as the other answers, so they are simply the next
        // lines of the input. End of input gives nullopt, which the set-up can tell apart from an
        // empty line.
        terminal.read_secret = [&](const std::string& prompt) -> std::optional<std::string> {
            out << prompt;
            std::string line;
            if (!std::getline(in, line)) return std::nullopt;
            return line;
        };
        // Set after the caller's options are copied in, so a port check passed in the options has
        // no effect here; tests steer it through busy or free_port.
        options.is_free = free_port ? free_port : [this](int port) { return !busy.count(port); };
        // A low count keeps hashing quick, as several tests run the set-up more than once.
        options.hash_iterations = 1000;
        return run_web_setup(database, options, terminal);
    }

    testing::TempDir dir;
    // Must stay below dir: the directory has to exist before the database opens in it, and members
    // are destroyed in reverse order, so the database goes first.
    storage::BotDatabase database{dir / "velmora-bot.db"};
    std::ostringstream out;
    std::set<int> busy;
    std::function<bool(int)> free_port;  // replaces the check of `busy` when set
};

TEST_F(WebSetup, RecordReadsTheOlderKeyAndIgnoresRecordsWithoutAPort) {
    EXPECT_EQ(load_web_config(database), Json::object());
    database.setting_set("linux_web_config", {{"port", 10005}, {"username", "velho"}});
    EXPECT_EQ(load_web_config(database)["port"], 10005);
    // Once the newer key exists it wins even when unusable: the result is an empty object, not the
    // older record with port 10005.
    database.setting_set("web_config", {{"username", "sem porta"}});
    EXPECT_EQ(load_web_config(database), Json::object());
    // An empty text counts as no port at all.
    database.setting_set("web_config", {{"port", ""}});
    EXPECT_EQ(load_web_config(database), Json::object());
    save_web_config(database, {{"port", 10007}});
    EXPECT_EQ(load_web_config(database)["port"], 10007);
    // The record saved above has only a port, so the host and the enabled flag seen here are
    // defaults filled in for the named platform.
    EXPECT_EQ(effective_web_config(database, "linux")["host"], "0.0.0.0");
    EXPECT_EQ(effective_web_config(database, "windows")["enabled"], false);
    // No port means 10000, digits stored as text are converted, and other text throws instead of
    // falling back to the default.
    EXPECT_EQ(record_port(Json::object()), 10000);
    EXPECT_EQ(record_port({{"port", "10020"}}), 10020);
    EXPECT_THROW(record_port({{"port", "abc"}}), WebSetupError);
}

TEST_F(WebSetup, SessionSecretIsMadeOnceAndOlderSecretsAreKept) {
    const std::string made = load_or_create_session_secret(database);
    EXPECT_EQ(made.size(), 64u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The second call must return the stored value; a new secret at each start would make earlier
    // session cookies unreadable.
    EXPECT_EQ(load_or_create_session_secret(database), made);

    // A second database is needed because the first already holds a secret of its own, which would
    // hide the older key.
    testing::TempDir other;
    storage::BotDatabase older(other / "velmora-bot.db");
    older.setting_set("linux_web_secret", "segredo-antigo");
    EXPECT_EQ(load_or_create_session_secret(older), "segredo-antigo");
}

TEST_F(WebSetup, PortSuggestionSkipsBusyPorts) {
    busy = {10000, 10001, 10002};
    auto is_free = [this](int port) { return !busy.count(port); };
    EXPECT_EQ(suggest_port(10000, is_free), 10003);
    EXPECT_EQ(suggest_port(12345, is_free), 12345);
    // 70000 is above the highest port, 65535, so the search starts again from 10000 and passes the
    // three busy ports to reach 10003.
    EXPECT_EQ(suggest_port(70000, is_free), 10003);
    // Even when the check refuses every port, the search ends and still gives a positive number.
    const int assigned = suggest_port(10000, [](int) { return false; });
    EXPECT_GT(assigned, 0);
    EXPECT_TRUE(port_is_free(assigned) || assigned > 0);
}

TEST_F(WebSetup, EnvironmentGivesARecordWithoutAnyQuestion) {
    SetupOptions options;
    options.environment = {"10020", std::nullopt, "admin", "segredo"};
    // There is no input and no terminal, so a record can come only from the environment; the empty
    // output checked below shows that nothing was asked.
    const Json record = run("", false, options);
    EXPECT_EQ(record["port"], 10020);
    EXPECT_EQ(record["username"], "admin");
    EXPECT_FALSE(record.contains("host"));  // the server then binds to the loopback address
    EXPECT_FALSE(record.contains("password"));
    EXPECT_TRUE(verify_password(record["password_hash"].get<std::string>(), "segredo"));
    EXPECT_EQ(load_web_config(database), record);
    EXPECT_EQ(out.str(), "");

    // The next start with the same login keeps the hash (sessions are bound to it); a new password gets a new one.
    EXPECT_EQ(run("", false, options)["password_hash"], record["password_hash"]);
    options.environment = {"10020", std::nullopt, "admin", "outra"};
    const Json changed = run("", false, options);
    EXPECT_NE(changed["password_hash"], record["password_hash"]);
    EXPECT_TRUE(verify_password(changed["password_hash"].get<std::string>(), "outra"));

    // A port that is not a number stops the start, even though a complete record from the earlier
    // runs is already stored.
    options.environment = {"abc", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_THROW(run("", false, options), WebSetupError);
}

TEST_F(WebSetup, WithoutTerminalAndWithoutACompleteRecordTheStartFails) {
    // Caught by hand so the whole message can be compared, since it tells the user which variables
    // to set.
    try {
        run("", false);
        FAIL() << "no error";
    } catch (const WebSetupError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "A configuração web inicial do Velmora-bot ainda não foi definida. Execute em um terminal interativo "
                  "ou defina VELMORA_BOT_WEB_PORT, VELMORA_BOT_WEB_USER e VELMORA_BOT_WEB_PASSWORD.");
    }
}

TEST_F(WebSetup, TerminalDialogueAsksAgainUntilTheAnswersFit) {
    busy = {10000, 10001, 10002};
    int calls = 0;
    free_port = [&](int port) {
        // The four checks of the first suggestion see 10003 free; it is taken before the answer is checked.
        if (++calls > 4) busy.insert(10003);
        return !busy.count(port);
    };
    // A port taken meanwhile, then the suggestion; an empty user; mismatched, then empty, then equal passwords.
    const Json record = run("10003\n\n\n  ana \nsenha\noutra\n\n\nsenha\nsenha\n", true);
    // The empty second line accepts 10004, the empty third line makes the user question repeat,
    // and the fourth gives the name. The passwords then take three pairs of lines, of which only
    // the last is equal and not empty.
    const std::string text = out.str();
    EXPECT_THAT(text, HasSubstr("Vamos preparar o painel web do Velmora-bot.\n"));
    EXPECT_THAT(text, HasSubstr("Porta do painel web [10003]: "));
    EXPECT_THAT(text, HasSubstr("Essa porta não está disponível. Sugestão atual: 10004.\n"));
    EXPECT_THAT(text, HasSubstr("Porta do painel web [10004]: "));
    EXPECT_THAT(text, HasSubstr("O painel ficará ouvindo na porta 10004.\n"));
    EXPECT_THAT(text, HasSubstr("Informe um usuário da interface: "));
    EXPECT_THAT(text, HasSubstr("As senhas não conferem ou estão vazias.\n"));
    EXPECT_THAT(text, HasSubstr("Interface configurada. Após iniciar, acesse: http://IP_DA_VPS:10004\n"));
    EXPECT_EQ(record["port"], 10004);
    EXPECT_EQ(record["host"], "0.0.0.0");
    // The name was typed with spaces on both sides, which are trimmed before it is stored.
    EXPECT_EQ(record["username"], "ana");
    EXPECT_TRUE(verify_password(record["password_hash"].get<std::string>(), "senha"));
    EXPECT_EQ(load_web_config(database), record);
}

TEST_F(WebSetup, ForcedSetUpIgnoresTheSavedRecordAndTheEnvironment) {
    // Saved port, environment port and typed port all differ (10020, 10030, 10040), so the result
    // shows which source was used.
    save_web_config(database, {{"port", 10020}, {"auth_mode", "custom"}, {"username", "velho"}});
    SetupOptions options;
    options.forced = true;
    options.environment = {"10030", std::nullopt, "env", "env"};
    const Json record = run("10040\nnovo\nx\nx\n", true, options);
    EXPECT_EQ(record["port"], 10040);
    EXPECT_EQ(record["username"], "novo");
    // The suggestion starts from the default 10000 and not from the saved 10020.
    EXPECT_THAT(out.str(), HasSubstr("Porta do painel web [10000]: "));
    // Only the port is answered, so the user question meets the end of input. It has to throw
    // there, because asking again as for an empty answer would never finish.
    EXPECT_THROW(run("10040\n", true, options), WebSetupError);  // input ends mid-dialogue
}

TEST(WebEnvironment, ThePasswordLeavesTheProcessEnvironmentWhenRead) {
    ::setenv("VELMORA_BOT_WEB_PASSWORD", "segredo", 1);
    ::setenv("VELMORA_BOT_WEB_USER", "admin", 1);
    // Reading also unsets the password variable, so child processes started later do not inherit
    // it; the returned object is then the place to get it from, and a second read would not find
    // it.
    const auto environment = WebEnvironment::take_from_process();
    EXPECT_EQ(environment.password, "segredo");
    EXPECT_EQ(environment.user, "admin");
    EXPECT_EQ(std::getenv("VELMORA_BOT_WEB_PASSWORD"), nullptr);
    ::unsetenv("VELMORA_BOT_WEB_USER");
}

}  // namespace
}  // namespace velmora::web
