// The token provider with a stand-in executable made here: a shell script that records how it was started
// and then serves /ping, exits, or stays silent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "media/js_runtime.h"
#include "media/pot_provider.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using velmora::media::PotProviderSettings;
using velmora::media::YouTubePotProvider;
using velmora::testing::TempDir;

namespace {

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

constexpr const char* SERVE = R"(exec /usr/bin/python3 -c '
import http.server, sys
a = sys.argv
class Ping(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/ping" else 404)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer((a[a.index("--host") + 1], int(a[a.index("--port") + 1])), Ping).serve_forever()
' "$@")";

// Writes the stand-in at `folder`/assets/bgutil/linux/x86_64/bgutil-pot.
fs::path stand_in(const fs::path& folder, const std::string& behaviour) {
    const fs::path file = folder / "assets/bgutil/linux/x86_64/bgutil-pot";
    velmora::testing::write_file(file, "#!/bin/sh\necho \"$* $RUST_LOG $POT_SERVER_HOST $POT_SERVER_PORT\" >> \"" +
                                           (folder / "started").string() + "\"\n" + behaviour + "\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

struct Provider {
    TempDir base;
    int port = free_port();
    PotProviderSettings settings() const {
        return {.base_dir = base.path(), .system = "linux", .architecture = "x86_64", .port = port,
                .program_folder = base.path() / "program"};
    }
    std::string started() const {
        std::error_code ec;
        return fs::exists(base / "started", ec) ? velmora::testing::read_file(base / "started") : "";
    }
    // Whether anything answers on the port now.
    bool answered() const {
        auto probe = settings();
        probe.base_dir = base / "nothing";
        probe.program_folder = base / "nothing";
        return YouTubePotProvider(probe).start();
    }
};

}  // namespace

TEST(PotProvider, StartsTheShippedExecutableOnceAndStopsIt) {
    Provider p;
    stand_in(p.base.path(), SERVE);
    YouTubePotProvider provider(p.settings());
    EXPECT_EQ(provider.base_url(), "http://127.0.0.1:" + std::to_string(p.port));
    ASSERT_TRUE(provider.start());
    EXPECT_TRUE(provider.running());
    const std::string port = std::to_string(p.port);
    EXPECT_EQ(p.started(), "server --host 127.0.0.1 --port " + port + " warn 127.0.0.1 " + port + "\n");
    EXPECT_TRUE(provider.start());  // already answering: nothing new is started
    EXPECT_EQ(p.started(), "server --host 127.0.0.1 --port " + port + " warn 127.0.0.1 " + port + "\n");
    provider.close();
    EXPECT_FALSE(provider.running());
    EXPECT_FALSE(p.answered());
}

TEST(PotProvider, ExternalProviderIsUsedAndLeftRunning) {
    Provider p;
    stand_in(p.base.path(), SERVE);
    httplib::Server external;
    external.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    ASSERT_TRUE(external.bind_to_port("127.0.0.1", p.port));
    std::thread serving([&] { external.listen_after_bind(); });
    while (!external.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        YouTubePotProvider provider(p.settings());
        EXPECT_TRUE(provider.start());
        EXPECT_FALSE(provider.running());
    }
    EXPECT_TRUE(p.answered());
    EXPECT_EQ(p.started(), "");
    external.stop();
    serving.join();
}

TEST(PotProvider, FailedStartsAreReportedAndNeverThrow) {
    struct Case {
        const char* behaviour;  // nullptr: no executable
        const char* disable;
        const char* log;
    };
    const Case cases[] = {
        {SERVE, " SiM ", "desativado por variável de ambiente"},
        {nullptr, nullptr, "não encontrado"},
        {"exit 1", nullptr, "encerrou durante a inicialização com código 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        Provider p;
        if (c.behaviour) stand_in(p.base.path(), c.behaviour);
        if (c.disable) ::setenv("VELMORA_BOT_DISABLE_BGUTIL_POT", c.disable, 1);
        velmora::testing::LogCapture log;
        YouTubePotProvider provider(p.settings());
        EXPECT_FALSE(provider.start());
        ::unsetenv("VELMORA_BOT_DISABLE_BGUTIL_POT");
        EXPECT_EQ(log.count(c.log), 1u);
        EXPECT_FALSE(provider.running());
    }
}

TEST(PotProvider, SilentProviderIsLeftRunningUntilClosed) {
    Provider p;
    stand_in(p.base.path(), "exec sleep 300");
    auto clock = std::make_shared<velmora::util::ManualClock>();
    auto settings = p.settings();
    settings.clock = clock;
    YouTubePotProvider provider(settings);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done)
            if (clock->wait_for_waiters(1, std::chrono::milliseconds(50))) clock->advance(std::chrono::milliseconds(100));
    });
    velmora::testing::LogCapture log;
    EXPECT_FALSE(provider.start());
    done = true;
    ticker.join();
    EXPECT_EQ(log.count("não respondeu ao ping no tempo esperado"), 1u);
    EXPECT_TRUE(provider.running());
    provider.close();
    EXPECT_FALSE(provider.running());
}

TEST(PotProvider, ExecutableLookupOrder) {
    struct Case {
        std::vector<std::string> placed;  // folders below the base that hold a stand-in
        std::string found;
    };
    const Case cases[] = {
        {{"", "program/_internal", "program"}, ""},
        {{"program/_internal", "program"}, "program/_internal"},
        {{"program"}, "program"},
    };
    for (const auto& c : cases) {
        Provider p;
        for (const auto& folder : c.placed) stand_in(p.base / folder, "exit 0");
        YouTubePotProvider provider(p.settings());
        ASSERT_TRUE(provider.binary_path());
        EXPECT_EQ(*provider.binary_path(), p.base / c.found / "assets/bgutil/linux/x86_64/bgutil-pot");
    }
    Provider p;
    EXPECT_FALSE(YouTubePotProvider(p.settings()).binary_path());
}

TEST(PotProvider, SharedInstanceStartsOneProviderForBotsCreatedAtOnce) {
    velmora::media::close_shared_pot_provider();  // a bot built earlier in this process may have made one
    Provider p;
    stand_in(p.base.path(), SERVE);
    std::shared_ptr<YouTubePotProvider> first, second;
    std::thread a([&] { first = velmora::media::start_shared_pot_provider(p.settings()); });
    std::thread b([&] { second = velmora::media::start_shared_pot_provider(p.settings()); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->running());
    const std::string started = p.started();
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1);
    velmora::media::close_shared_pot_provider();
    EXPECT_FALSE(first->running());
    EXPECT_NE(velmora::media::start_shared_pot_provider(p.settings() /* a new one after closing */), first);
    velmora::media::close_shared_pot_provider();
}

TEST(JsRuntime, NodeExecutableOfTheProgramFolder) {
    TempDir dir;
    const fs::path folder = velmora::media::node_runtime_folder(dir.path(), "linux", "x86_64");
    EXPECT_EQ(folder, dir / "assets/node/linux/x86_64");
    EXPECT_FALSE(velmora::media::node_executable(folder, "linux"));
    fs::create_directories(folder);
    velmora::testing::LogCapture log;
    EXPECT_FALSE(velmora::media::node_executable(folder, "linux"));
    EXPECT_EQ(log.count("Node interno instalado, mas executável não encontrado"), 1u);
    velmora::testing::write_file(folder / "bin/node", "");
    velmora::testing::write_file(folder / "node.exe", "");
    EXPECT_EQ(velmora::media::node_executable(folder, "linux"), folder / "bin/node");
    EXPECT_EQ(velmora::media::node_executable(folder, "windows"), folder / "node.exe");
}

TEST(JsRuntime, ExtractionOptions) {
    using velmora::media::Json;
    const Json caller = {{"proxy", "http://proxy:1"}, {"js_runtimes", {{"deno", Json::object()}}}, {"quiet", true}};
    struct Case {
        Json options;
        std::optional<fs::path> node;
        Json expected;
    };
    const Case cases[] = {
        {Json::object(), std::nullopt, {{"proxy", ""}, {"js_runtimes", {{"node", Json::object()}}}}},
        {Json::object(), "/opt/node/bin/node", {{"proxy", ""}, {"js_runtimes", {{"node", {{"path", "/opt/node/bin/node"}}}}}}},
        {caller, std::nullopt, caller},
        {caller, "/opt/node/bin/node",
         {{"proxy", "http://proxy:1"}, {"js_runtimes", {{"node", {{"path", "/opt/node/bin/node"}}}}}, {"quiet", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::media::apply_js_runtime(c.options, c.node), c.expected) << c.options;
}
