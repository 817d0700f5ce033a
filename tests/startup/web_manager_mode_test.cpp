// The Linux manager mode from the command line: the saved port, the set-up that cannot ask, and a start in
// local mode with the login from the environment that serves the page and ends cleanly on SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "web/web_config.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::run_process;
using velmora::testing::TempDir;

// The data folder is new, so no port has been saved and 10000 is the answer. The whole output is
// compared, so one extra line on standard output would fail the test.
TEST(WebManagerMode, PrintsTheSavedPortOr10000) {
    TempDir dir;
    auto printed = run_process(VELMORA_BOT_EXECUTABLE, {"--print-web-port", "--data-dir", dir.path().string()});
    EXPECT_EQ(printed.exit_status, 0) << printed.err;
    EXPECT_EQ(printed.out, "10000\n");
}

// The program with its standard input from /dev/null: no terminal to ask in.
velmora::testing::ProcessResult run_without_terminal(const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env) {
    // With sh -c the first argument after the script becomes $0 and the rest "$@", so arguments
    // with spaces stay whole. The exec replaces the shell, which makes the exit status and the
    // signals those of the program itself.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" </dev/null", VELMORA_BOT_EXECUTABLE};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_process("/bin/sh", shell, env);
}

// Without a terminal the start has to end with status 1 and an explanation on standard error. A
// port that is not a number gets its own message, even with user and password given.
TEST(WebManagerMode, AStartThatCannotAskFailsWithTheSetUpText) {
    TempDir dir;
    auto result = run_without_terminal({"--local-teamtalk", "--data-dir", dir.path().string()},
                              {{"VELMORA_BOT_WEB_PORT", ""}, {"VELMORA_BOT_WEB_USER", ""}, {"VELMORA_BOT_WEB_PASSWORD", ""}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("A configuração web inicial do Velmora-bot ainda não foi definida."));
    auto bad_port = run_without_terminal({"--local-teamtalk", "--data-dir", dir.path().string()},
                                {{"VELMORA_BOT_WEB_PORT", "abc"}, {"VELMORA_BOT_WEB_USER", "a"}, {"VELMORA_BOT_WEB_PASSWORD", "b"}});
    EXPECT_EQ(bad_port.exit_status, 1);
    EXPECT_THAT(bad_port.err, HasSubstr("VELMORA_BOT_WEB_PORT precisa ser um número inteiro."));
}

TEST(WebManagerMode, LocalModeServesThePageWithTheLoginFromTheEnvironment) {
    TempDir dir;
    const int port = velmora::web::suggest_port(18000);
    ::setenv("VELMORA_BOT_WEB_PORT", std::to_string(port).c_str(), 1);
    ::setenv("VELMORA_BOT_WEB_USER", "admin", 1);
    ::setenv("VELMORA_BOT_WEB_PASSWORD", "segredo", 1);
    // The child inherits the variables set just above, so they must be in place before this call.
    // They are removed right after it, so that the later --print-web-port run can only get the
    // port from what the first run saved.
    auto program = velmora::testing::start_process(VELMORA_BOT_EXECUTABLE,
                                                   {"--local-teamtalk", "--data-dir", (dir / "data").string()},
                                                   dir / "saida.txt");
    for (const char* name : {"VELMORA_BOT_WEB_PORT", "VELMORA_BOT_WEB_USER", "VELMORA_BOT_WEB_PASSWORD"}) ::unsetenv(name);

    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/login");
    // Up to 300 tries with pauses of 100 ms give the server about 30 seconds to listen. The zero
    // wait only polls: a program that has already ended fails the test at once with its output.
    for (int i = 0; i < 300 && !page; ++i) {
        ASSERT_FALSE(program->wait(std::chrono::milliseconds(0))) << velmora::testing::read_file(dir / "saida.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        page = client.Get("/login");
    }
    ASSERT_TRUE(page) << velmora::testing::read_file(dir / "saida.txt");
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr("Entrar no Velmora-bot"));
    EXPECT_EQ(client.Get("/api/state")->status, 401);
    // The password of the environment is stored only as a hash.
    program->signal(SIGTERM);
    // SIGTERM has to lead to a normal exit with status 0.
    EXPECT_EQ(program->wait(std::chrono::seconds(30)), 0) << velmora::testing::read_file(dir / "saida.txt");
    auto printed = run_process(VELMORA_BOT_EXECUTABLE, {"--print-web-port", "--data-dir", (dir / "data").string()});
    EXPECT_EQ(printed.out, std::to_string(port) + "\n");
    EXPECT_THAT(velmora::testing::read_file(dir / "data" / "velmora-bot.log"),
                ::testing::Not(HasSubstr("segredo")));
}

}  // namespace
