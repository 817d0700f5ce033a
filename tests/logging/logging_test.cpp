#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "logging/logger.h"
#include "logging/main_log.h"
#include "logging/rotating_file_sink.h"
#include "logging/thread_name.h"
#include "support/temp_dir.h"
#include "util/text.h"
#include "util/thread.h"

namespace {

namespace logging = velmora::logging;
namespace util = velmora::util;
using ::testing::HasSubstr;
using velmora::testing::read_file;
using velmora::testing::TempDir;

const std::regex LINE(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) (\S+) root (.*)$)");

class LogFileTest : public ::testing::Test {
protected:
    void TearDown() override { logging::close_log(); }
    TempDir dir;
};

TEST_F(LogFileTest, RecordLayoutWithFullThreadNameAndLevel) {
    logging::configure_main_log(dir / "velmora-bot.log");
    util::start_thread("VelmoraBotProfile-muito-longo-1234abcd", [](std::stop_token) {
        vlog::debug("valor %s e %d", "texto", 42);
    }).join();
    vlog::warning("aviso simples");

    auto lines = util::split_lines(read_file(dir / "velmora-bot.log"));
    ASSERT_GE(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, LINE)) << lines[0];
    EXPECT_EQ(m[1], "DEBUG");
    EXPECT_EQ(m[2], "VelmoraBotProfile-muito-longo-1234abcd");
    EXPECT_EQ(m[3], "valor texto e 42");
    ASSERT_TRUE(std::regex_match(lines[1], m, LINE)) << lines[1];
    EXPECT_EQ(m[1], "WARNING");
}

TEST_F(LogFileTest, ErrorRecordsCarryTheTraceOfTheCaughtException) {
    logging::configure_main_log(dir / "velmora-bot.log");
    try {
        try {
            throw std::out_of_range("índice 9");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("falha externa"));
        }
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha no perfil %s", "p1");
    }
    std::string text = read_file(dir / "velmora-bot.log");
    EXPECT_THAT(text, HasSubstr("ERROR MainThread root Falha no perfil p1\n"));
    EXPECT_THAT(text, HasSubstr("falha externa"));
    EXPECT_THAT(text, HasSubstr("Caused by: std::out_of_range: índice 9"));
    EXPECT_THAT(text, HasSubstr("Stack trace"));
}

TEST_F(LogFileTest, RotationKeepsTenPredecessorsNewestFirst) {
    auto sink = std::make_shared<logging::RotatingFileSink>(dir / "x.log", 200, 10);
    logging::replace_sinks(sink);
    // Each record is over 100 bytes: a file holds one record before it rolls over.
    for (int i = 0; i < 30; ++i) vlog::info("registro %02d %s", i, std::string(60, 'x'));
    logging::close_log();

    EXPECT_TRUE(std::filesystem::exists(dir / "x.log"));
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(std::filesystem::exists(dir / ("x.log." + std::to_string(i)))) << i;
    EXPECT_FALSE(std::filesystem::exists(dir / "x.log.11"));
    EXPECT_THAT(read_file(dir / "x.log"), HasSubstr("registro 29"));
    EXPECT_THAT(read_file(dir / "x.log.1"), HasSubstr("registro 28"));
    EXPECT_THAT(read_file(dir / "x.log.10"), HasSubstr("registro 19"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_LE(std::filesystem::file_size(entry.path()), 200u) << entry.path();
}

TEST_F(LogFileTest, AFileHoldsTheWholeLinesThatFitItsMaximumLineFeedsIncluded) {
    // Lines of 34 bytes (33 characters and the line feed). At a maximum of 100 or 101, two fit and a third
    // would reach 102 (at 101 only the line feed is over); at exactly 102, three fit.
    struct Case {
        std::uintmax_t max_bytes;
        std::size_t lines_per_file;
    };
    for (const Case c : {Case{100, 2}, Case{101, 2}, Case{102, 3}}) {
        SCOPED_TRACE(c.max_bytes);
        TempDir folder;
        logging::RotatingFileSink sink(folder / "x.log", c.max_bytes, 10);
        for (int i = 0; i < 12; ++i) {
            const std::string text = "linha " + std::to_string(10 + i) + " " + std::string(24, 'x');
            ASSERT_EQ(text.size(), 33u);
            logging::Record record;
            record.message = text;
            sink.write(record, text);
        }
        for (const char* name : {"x.log.2", "x.log.1"}) {
            const std::string text = read_file(folder / name);
            EXPECT_LE(text.size(), c.max_bytes) << name;
            EXPECT_EQ(text.size(), 34 * c.lines_per_file) << name << ":\n" << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines_per_file)) << name;
        }
    }
}

TEST_F(LogFileTest, AFileThatCannotBeReopenedIsTriedAgainAndTheLossToldOnce) {
    const auto folder = dir / "logs";
    auto sink = std::make_shared<logging::RotatingFileSink>(folder / "x.log", 200, 2);
    logging::replace_sinks(sink);
    const std::string padding(60, 'x');
    vlog::info("registro 1 %s", padding);
    // The folder goes away: the rollover of the next record cannot open the file again, nor can any record after.
    std::filesystem::remove_all(folder);
    ::testing::internal::CaptureStderr();
    for (int i = 2; i <= 4; ++i) vlog::info("registro %d %s", i, padding);
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string note = "não foi possível reabrir o arquivo de log";
    ASSERT_NE(told.find(note), std::string::npos) << told;
    EXPECT_EQ(told.find(note, told.find(note) + 1), std::string::npos) << "told more than once: " << told;

    std::filesystem::create_directories(folder);
    vlog::info("registro 5 %s", padding);
    logging::close_log();
    auto lines = util::split_lines(read_file(folder / "x.log"));
    std::erase(lines, std::string());
    ASSERT_EQ(lines.size(), 2u) << read_file(folder / "x.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, LINE)) << lines[0];
    EXPECT_EQ(m[1], "WARNING");
    EXPECT_EQ(m[3], "Arquivo de log reaberto após falha: 3 registro(s) perdido(s).");
    EXPECT_THAT(lines[1], HasSubstr("registro 5 "));
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
    logging::configure_main_log(dir / "velmora-bot.log");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(util::start_thread("Escritor-" + std::to_string(t), [](std::stop_token) {
            for (int i = 0; i < 200; ++i) vlog::info("linha %d", i);
        }));
    threads.clear();
    auto lines = util::split_lines(read_file(dir / "velmora-bot.log"));
    int count = 0;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, LINE)) << line;
        ++count;
    }
    EXPECT_EQ(count, 800);
}

TEST_F(LogFileTest, EscapingErrorsOfNamedThreadsAreLoggedAndContained) {
    logging::configure_main_log(dir / "velmora-bot.log");
    util::start_thread("VelmoraBotCommand-abc", [](std::stop_token) { throw std::runtime_error("quebrou"); }).join();
    std::string text = read_file(dir / "velmora-bot.log");
    EXPECT_THAT(text, HasSubstr("CRITICAL VelmoraBotCommand-abc root Unhandled exception in thread VelmoraBotCommand-abc"));
    EXPECT_THAT(text, HasSubstr("std::runtime_error: quebrou"));
}

TEST(LogDeath, FatalSignalDumpsTheStackIntoTheLog) {
    TempDir dir;
    auto path = dir / "velmora-bot.log";
    EXPECT_DEATH(
        {
            logging::configure_main_log(path);
            vlog::info("antes da falha");
            std::raise(SIGSEGV);
        },
        "");
    std::string text = read_file(path);
    EXPECT_THAT(text, HasSubstr("antes da falha"));
    EXPECT_THAT(text, HasSubstr("Fatal signal 11"));
    EXPECT_THAT(text, HasSubstr("Stack trace"));
}

TEST(LogDeath, UncaughtExceptionIsLoggedAsCritical) {
    TempDir dir;
    auto path = dir / "velmora-bot.log";
    EXPECT_DEATH(
        {
            logging::configure_main_log(path);
            std::jthread([] {
                logging::set_thread_name("VelmoraBotDecode-p1");
                throw std::logic_error("sem tratamento");
            });
        },
        "");
    std::string text = read_file(path);
    EXPECT_THAT(text, HasSubstr("CRITICAL VelmoraBotDecode-p1 root Unhandled exception in thread VelmoraBotDecode-p1"));
    EXPECT_THAT(text, HasSubstr("sem tratamento"));
}

}  // namespace

namespace {

TEST(PrintfFormat, PlaceholdersNeverFailWhateverTheArguments) {
    using velmora::logging::format_message;
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {format_message("código %s", 3), "código 3"},
        {format_message("%s segundo(s)", 2.5), "2.5 segundo(s)"},
        {format_message("ativa=%s", true), "ativa=True"},
        {format_message("%.1fs", 20), "20.0s"},
        {format_message("%d itens", std::string("sete")), "sete itens"},
        {format_message("em %r: %s", std::string("it's"), "erro"), "em 'it\\'s': erro"},
        {format_message("100%% de %s", 5u), "100% de 5"},
        {format_message("falta %s e %s", "um"), "falta um e %s"},
        {format_message("%5.2f|%-3d|%x", 3.14159, 7, 255), " 3.14|7  |ff"},
        {format_message("sem argumentos %s"), "sem argumentos %s"},
        {format_message("caminho %s", std::filesystem::path("/a/b")), "caminho /a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
