// The extractor's self-update against a package index on 127.0.0.1 and the real extractor workers.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "extractor_update/background_update.h"
#include "extractor_update/package_copy.h"
#include "extractor_update/package_fixtures.h"
#include "media/errors.h"
#include "storage/bot_database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace eu = velmora::extractor_update;
namespace fs = std::filesystem;
using velmora::testing::PackageIndex;
using velmora::testing::TempDir;
using velmora::testing::ZipEntry;
using velmora::testing::zip_bytes;

namespace {

constexpr const char* NEWER = "2099.01.02";
constexpr const char* METADATA = "/pypi/yt-dlp/json";

const std::string& system_version() {
    static const std::string version = eu::installed_extractor_version();
    return version;
}

// A small stand-in for a release: the package's two files naming `version`.
std::string small_wheel(const std::string& version, std::vector<ZipEntry> extra = {}) {
    extra.insert(extra.begin(), {{"yt_dlp/__init__.py", "from .version import __version__\n"},
                                 {"yt_dlp/version.py", "__version__ = '" + version + "'\n"}});
    return zip_bytes(extra);
}

// Sets or clears the update switch while it lives, then puts back what was there.
class UpdateSwitch {
public:
    explicit UpdateSwitch(const char* value) {
        if (const char* old = std::getenv(NAME)) old_ = old;
        value ? ::setenv(NAME, value, 1) : ::unsetenv(NAME);
    }
    ~UpdateSwitch() { old_ ? ::setenv(NAME, old_->c_str(), 1) : ::unsetenv(NAME); }

private:
    static constexpr const char* NAME = "VELMORA_DISABLE_EXTRACTOR_UPDATE";
    std::optional<std::string> old_;
};

velmora::media::WorkerPoolSettings updater_worker() {
    velmora::media::WorkerPoolSettings settings;
    settings.command = {"/usr/bin/python3", "-u", "-X", "utf8", VELMORA_SOURCE_DIR "/src/media/extractor_worker.py"};
    settings.workers = 1;
    return settings;
}

class ExtractorUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(system_version().empty()) << "the system's extractor (Debian's yt-dlp) is needed";
        index.put("/media/tone.mp3", std::string(4096, '\x55'), "audio/mpeg");
    }

    eu::UpdateSettings settings() {
        // The stand-in index speaks plain HTTP on loopback, which only tests may allow.
        return {.data_root = data_root,
                .index_url = index.base(),
                .transfer = {.loopback_http_for_tests = true},
                .wall_clock = [this] { return now.load(); },
                .installed_version = [](std::stop_token) { return system_version(); }};
    }
    void run() { eu::ComponentUpdater(settings()).run(); }
    eu::UpdateState state() const { return eu::StateFile(eu::component_root(data_root)).read(); }
    fs::path root() const { return eu::component_root(data_root); }
    // Folders of the update area: prepared copies and leftovers of downloads.
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root(), ec))
            if (entry.is_directory()) names.push_back(entry.path().filename().string());
        return names;
    }
    // Resolves a loopback media link through a fresh pool of real workers set up as a start does.
    std::string resolve_with_next_start(std::string* version = nullptr) {
        const eu::Activation activation = eu::activate_at_start(data_root);
        velmora::media::WorkerPool pool(eu::with_activated_copy(updater_worker(), activation, data_root));
        const auto info = pool.extract({.url = index.url("/media/tone.mp3"), .options = {{"proxy", ""}}});
        if (version) *version = pool.extractor_version();
        return info.value("url", "");
    }

    TempDir data;
    fs::path data_root = data.path();
    PackageIndex index;
    std::atomic<double> now{1.7e9};
};

}  // namespace

TEST_F(ExtractorUpdate, NewReleaseIsPreparedInTheBackgroundAndLoadedFromTheNextStart) {
    const std::string wheel = zip_bytes(velmora::testing::system_extractor_entries(NEWER));
    index.publish("yt-dlp", NEWER, wheel, std::string(),
                  {"yt-dlp-ejs==0.3.0; extra == \"default\"", "requests>=2; extra == \"default\""});
    index.publish("yt-dlp-ejs", "0.3.0",
                  zip_bytes({{"yt_dlp_ejs/__init__.py", "VERSION = '0.3.0'\n"}, {"yt_dlp/version.py", "__version__ = '0'\n"}}));
    // The index address comes from the program setting, as an operator behind a mirror would set it.
    velmora::storage::BotDatabase(data_root / "velmora-bot.db").setting_set(eu::INDEX_URL_SETTING, index.base());

    EXPECT_FALSE(eu::activate_at_start(data_root).active);
    auto update_settings = settings();
    update_settings.index_url.clear();
    update_settings.installed_version = eu::installed_extractor_version;
    UpdateSwitch on(nullptr);
    auto update = eu::BackgroundUpdate::start(update_settings);
    ASSERT_TRUE(update);
    update->join();

    const fs::path copy = root() / (std::string("extractor_") + NEWER);
    EXPECT_EQ(state().active_path, copy.string());
    EXPECT_EQ(state().active_version, NEWER);
    EXPECT_EQ(state().last_ok, now.load());
    // The companion lands in the same copy; what it shipped outside its own folder does not.
    EXPECT_TRUE(fs::is_regular_file(copy / "yt_dlp_ejs/__init__.py"));
    EXPECT_EQ(eu::copy_version(copy), NEWER);
    EXPECT_EQ(folders(), std::vector<std::string>{copy.filename().string()});

    std::string version;
    EXPECT_EQ(resolve_with_next_start(&version), index.url("/media/tone.mp3"));
    EXPECT_EQ(version, NEWER);
}

TEST_F(ExtractorUpdate, AnActivatedCopyServesTheNextRequestWithoutARestartUnlessItDoesNotImport) {
    struct Case {
        const char* name;
        std::string wheel;
        bool imports;
    };
    const Case cases[] = {
        {"a working release", zip_bytes(velmora::testing::system_extractor_entries(NEWER)), true},
        {"a release without the extractor's modules", small_wheel(NEWER), false},
    };
    const std::string media = index.url("/media/tone.mp3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        data_root = fresh.path();
        velmora::testing::LogCapture log;
        velmora::media::WorkerPool pool(eu::with_activated_copy(updater_worker(), eu::activate_at_start(data_root), data_root));
        EXPECT_EQ(pool.extract({.url = media, .options = {{"proxy", ""}}}).value("url", ""), media);
        EXPECT_TRUE(eu::same_version(pool.extractor_version(), system_version()));

        index.publish("yt-dlp", NEWER, c.wheel);
        auto update_settings = settings();
        update_settings.activated = [&](const eu::Activation& copy) { eu::use_activated_copy(pool, copy, data_root); };
        eu::ComponentUpdater(update_settings).run();
        EXPECT_EQ(log.count(std::string("passa a usar a versão ") + NEWER), 1u) << log.text();

        EXPECT_EQ(pool.extract({.url = media, .options = {{"proxy", ""}}}).value("url", ""), media);
        if (c.imports) {
            EXPECT_EQ(pool.extractor_version(), NEWER);
            EXPECT_EQ(state().active_version, NEWER);
        } else {
            EXPECT_TRUE(eu::same_version(pool.extractor_version(), system_version())) << pool.extractor_version();
            EXPECT_EQ(log.count("não pôde ser carregada"), 1u);
            EXPECT_EQ(state().active_path, "");
            EXPECT_EQ(state().rejected_version, NEWER);
        }
    }
}

TEST_F(ExtractorUpdate, RefusedReleasesChangeNothing) {
    struct Case {
        const char* reason;  // in the logged failure
        std::string wheel;
        std::optional<std::string> digest = std::string();
        eu::UnpackLimits limits = {};
        bool bad_companion = false;
    };
    const std::string good = small_wheel(NEWER);
    const Case cases[] = {
        {"SHA-256 de yt_dlp-2099.01.02-py3-none-any.whl não confere", good, std::string(64, 'a')},
        {"não publicou o SHA-256", good, std::nullopt},
        {"sai da pasta de destino", small_wheel(NEWER, {{"yt_dlp/../../../escape.py", "x"}})},
        {"nem pasta", small_wheel(NEWER, {{"yt_dlp/extractor", "/etc", ZipEntry::Kind::symlink}})},
        {"pacote ilegível", "garbage"},
        {"não contém o extrator", zip_bytes({{"other/__init__.py", ""}})},
        {"é da versão 2098.1.1", small_wheel("2098.1.1")},
        {"maior que 16 bytes", good, std::string(), {.max_total_bytes = 16}},
        {"SHA-256 de yt_dlp_ejs-0.3.0-py3-none-any.whl não confere", good, std::string(), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir fresh;
        velmora::testing::LogCapture log;
        data_root = fresh.path();
        index.publish("yt-dlp", NEWER, c.wheel, c.digest,
                      c.bad_companion ? nlohmann::json{"yt-dlp-ejs==0.3.0; extra == \"default\""} : nlohmann::json::array());
        index.publish("yt-dlp-ejs", "0.3.0", zip_bytes({{"yt_dlp_ejs/__init__.py", ""}}), std::string(64, 'b'));
        auto update_settings = settings();
        update_settings.unpack = c.limits;
        eu::ComponentUpdater(update_settings).run();
        EXPECT_EQ(log.count(c.reason), 1u);
        EXPECT_EQ(state().active_path, "");
        EXPECT_EQ(state().last_checked, now.load());
        EXPECT_EQ(folders(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(root() / "update.lock"));
        EXPECT_FALSE(fs::exists(data_root.parent_path() / "escape.py"));
    }
}

TEST_F(ExtractorUpdate, APlainHttpIndexIsNeverAsked) {
    index.publish("yt-dlp", NEWER, small_wheel(NEWER));
    // As an index address saved in the settings would reach it: no test allowance.
    velmora::storage::BotDatabase(data_root / "velmora-bot.db").setting_set(eu::INDEX_URL_SETTING, index.base());
    auto plain = settings();
    plain.index_url.clear();
    plain.transfer = {};
    velmora::testing::LogCapture log;
    eu::ComponentUpdater(plain).run();
    EXPECT_EQ(log.count("só https:// é aceito"), 1u);
    EXPECT_EQ(index.hits(METADATA), 0);
    EXPECT_EQ(state().active_path, "");
    EXPECT_EQ(folders(), std::vector<std::string>{});

    // The allowance is for the loopback interface only.
    eu::TransferLimits loopback_only{.loopback_http_for_tests = true};
    EXPECT_THROW(eu::fetch_text("http://index.invalid/pypi/yt-dlp/json", loopback_only), eu::UpdateError);
    EXPECT_THROW(eu::fetch_text("ftp://127.0.0.1/pypi", loopback_only), eu::UpdateError);
}

TEST(ExtractorIndexAddress, OnlyHttpsIsAnIndexAndTheLogNeverShowsCredentials) {
    EXPECT_TRUE(eu::is_https_index_url("https://pypi.org/pypi"));
    EXPECT_TRUE(eu::is_https_index_url("HTTPS://espelho.example:8443/pypi"));
    for (const char* refused : {"http://pypi.org/pypi", "https://", "https:///pypi", "https://espelho/py pi",
                                "ftp://espelho/pypi", "pypi.org/pypi", ""})
        EXPECT_FALSE(eu::is_https_index_url(refused)) << refused;
    EXPECT_TRUE(eu::is_loopback_http_url("http://127.0.0.1:8/pypi"));
    EXPECT_TRUE(eu::is_loopback_http_url("http://[::1]:8/pypi"));
    EXPECT_FALSE(eu::is_loopback_http_url("http://127.0.0.1.example/pypi"));
    EXPECT_FALSE(eu::is_loopback_http_url("http://user@10.0.0.1/pypi"));
    EXPECT_EQ(eu::index_url_for_log("https://eu:segredo@espelho/pypi?token=x"), "https://espelho/pypi");
    EXPECT_EQ(eu::index_url_for_log("https://espelho/p@th"), "https://espelho/p@th");
}

TEST_F(ExtractorUpdate, ChecksTheIndexOncePerInterval) {
    index.publish("yt-dlp", system_version(), small_wheel(system_version()));
    run();
    EXPECT_EQ(index.hits(METADATA), 1);
    // Up to date: only the check's times and the latest version are recorded.
    EXPECT_EQ(state(), (eu::UpdateState{.latest_version = system_version(), .last_checked = now.load(), .last_ok = now.load()}));

    now = now + 5 * 3600;
    run();
    EXPECT_EQ(index.hits(METADATA), 1);
    now = now + 3600 + 1;
    run();
    EXPECT_EQ(index.hits(METADATA), 2);

    auto short_interval = settings();
    short_interval.interval = std::chrono::seconds(1);  // never below a quarter of an hour
    now = now + 600;
    eu::ComponentUpdater(short_interval).run();
    EXPECT_EQ(index.hits(METADATA), 2);
    short_interval.force = true;
    eu::ComponentUpdater(short_interval).run();
    EXPECT_EQ(index.hits(METADATA), 3);
}

TEST_F(ExtractorUpdate, AnErrorOfAnyKindEndsTheRunLoggedWithItsTrace) {
    velmora::testing::LogCapture log;
    auto throwing = settings();
    throwing.installed_version = [](std::stop_token) -> std::string { throw 42; };
    EXPECT_NO_THROW(eu::ComponentUpdater(throwing).run());
    const auto record = log.find("Falha na atualização do extrator de mídia: erro desconhecido");
    ASSERT_TRUE(record) << log.text();
    EXPECT_EQ(record->level, velmora::logging::Level::warning);
    EXPECT_NE(record->trace.find("unknown error"), std::string::npos) << record->trace;
    EXPECT_NE(record->trace.find("Stack trace"), std::string::npos) << record->trace;
    EXPECT_EQ(index.hits(METADATA), 0);
}

TEST_F(ExtractorUpdate, AFreshLockStopsTheRunAndAStaleOneIsTakenOver) {
    index.publish("yt-dlp", system_version(), small_wheel(system_version()));
    fs::create_directories(root());
    const fs::path lock = root() / "update.lock";
    auto age_lock = [&](double seconds) {
        velmora::testing::write_file(lock, "1");
        const timeval times[2] = {{static_cast<time_t>(now - seconds), 0}, {static_cast<time_t>(now - seconds), 0}};
        ASSERT_EQ(::utimes(lock.c_str(), times), 0);
    };
    age_lock(300);
    run();
    EXPECT_EQ(index.hits(METADATA), 0);
    EXPECT_TRUE(fs::exists(lock));
    age_lock(7200);
    run();
    EXPECT_EQ(index.hits(METADATA), 1);
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(ExtractorUpdate, PreparedCopyOfTheLatestIsActivatedWithoutDownloadAndDeletedOnesAreIgnored) {
    const std::string wheel = small_wheel(NEWER);
    index.publish("yt-dlp", NEWER, wheel);
    const fs::path copy = root() / (std::string("extractor_") + NEWER);
    velmora::testing::write_file(copy / "yt_dlp/__init__.py", "");
    velmora::testing::write_file(copy / "yt_dlp/version.py", std::string("__version__ = '") + NEWER + "'\n");
    run();
    EXPECT_EQ(index.hits("/files/yt_dlp-2099.01.02-py3-none-any.whl"), 0);
    const auto activation = eu::activate_at_start(data_root);
    EXPECT_TRUE(activation.active);
    EXPECT_EQ(activation.path, copy);
    EXPECT_EQ(activation.version, NEWER);

    fs::remove_all(copy);
    EXPECT_FALSE(eu::activate_at_start(data_root).active);
}

TEST_F(ExtractorUpdate, ACopyThatDoesNotImportFallsBackToTheSystemCopy) {
    const fs::path copy = root() / (std::string("extractor_") + NEWER);
    velmora::testing::write_file(copy / "yt_dlp/__init__.py", "raise ImportError('cópia quebrada')\n");
    velmora::testing::write_file(copy / "yt_dlp/version.py", std::string("__version__ = '") + NEWER + "'\n");
    eu::StateFile(root()).write({.active_path = copy.string(), .active_version = NEWER});

    velmora::testing::LogCapture log;
    std::string version;
    EXPECT_EQ(resolve_with_next_start(&version), index.url("/media/tone.mp3"));
    EXPECT_TRUE(eu::same_version(version, system_version())) << version;
    EXPECT_EQ(log.count("não pôde ser carregada"), 1u);
    EXPECT_EQ(state().active_path, "");
    EXPECT_EQ(state().rejected_version, NEWER);

    // The index still offers that version: the rejected copy is not brought back.
    index.publish("yt-dlp", NEWER, small_wheel(NEWER));
    run();
    EXPECT_FALSE(eu::activate_at_start(data_root).active);
}

TEST(ExtractorUpdateSwitch, EnvironmentTurnsTheBackgroundUpdateOff) {
    TempDir data;
    UpdateSwitch off("1");
    EXPECT_FALSE(eu::BackgroundUpdate::start({.data_root = data.path(), .index_url = "http://127.0.0.1:9/pypi"}));
}
