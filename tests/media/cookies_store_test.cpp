#include <gtest/gtest.h>

#include <sys/stat.h>

#include "media/cookies_store.h"
#include "media/errors.h"
#include "storage/bot_database.h"
#include "support/temp_dir.h"

using velmora::media::GlobalCookiesStore;
using velmora::media::MediaError;
using velmora::testing::read_file;
using velmora::testing::TempDir;

namespace {

constexpr double COOKIES_NOW = 2000000000;
constexpr double DAY = 86400;

std::string line(const std::string& domain, double expiry, const std::string& name, const std::string& value) {
    return domain + "\tTRUE\t/\tTRUE\t" + std::to_string(static_cast<long long>(expiry)) + "\t" + name + "\t" + value + "\n";
}

struct Store {
    TempDir dir;
    std::shared_ptr<velmora::storage::BotDatabase> database =
        std::make_shared<velmora::storage::BotDatabase>(dir / "velmora-bot.db");
    double now = COOKIES_NOW;
    GlobalCookiesStore store{database, dir.path(), [this] { return now; }};
};

TEST(CookiesStore, ContentIsStoredTrimmedWithOneLineFeed) {
    Store s;
    s.store.save_content("\r\n \r\nlinha um\tA\r\nlinha dois\r\n\r\n");
    EXPECT_EQ(s.store.get_content(), "linha um\tA\nlinha dois\n");
    EXPECT_THROW(s.store.save_content("  \n "), MediaError);
    EXPECT_THROW(GlobalCookiesStore(nullptr).save_content("x"), MediaError);
    EXPECT_FALSE(GlobalCookiesStore(nullptr).has_cookies());
}

TEST(CookiesStore, HeaderSummaryAndExpiry) {
    Store s;
    s.store.save_content("# Netscape HTTP Cookie File\n" + line(".youtube.com", COOKIES_NOW + 3.2 * DAY, "SID", "um") +
                         line("accounts.google.com", COOKIES_NOW + 30 * DAY, "EMAIL", "ana%40exemplo.com") +
                         line(".youtube.com", COOKIES_NOW - 10, "OLD", "velho") + line("example.org", 0, "X", "y") +
                         ".youtube.com\tTRUE\t/\tTRUE\t0\tSEIS\n");
    EXPECT_EQ(s.store.cookie_header(), "SID=um; EMAIL=ana%40exemplo.com");
    EXPECT_EQ(s.store.cookie_header(false), "SID=um");
    const auto info = s.store.parse_info();
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.count, 4);  // the six-field line is not a cookie
    EXPECT_EQ(info.domains, (std::vector<std::string>{"accounts.google.com", "youtube.com"}));
    EXPECT_EQ(info.user, "ana@exemplo.com");
    EXPECT_TRUE(info.has_session_cookies);

    // The earliest expiry passed ten seconds ago: the cookies are removed.
    const auto expired = s.store.check_expiry();
    EXPECT_EQ(expired.status, "expired");
    EXPECT_FALSE(s.store.has_cookies());

    s.store.save_content(line(".youtube.com", COOKIES_NOW + 3.2 * DAY, "SID", "um"));
    const auto soon = s.store.check_expiry();
    EXPECT_EQ(soon.status, "expiring_soon");
    EXPECT_EQ(soon.days_left, 4);
    EXPECT_NE(s.store.info_text().find("vencem em 4 dia(s)"), std::string::npos);

    s.store.save_content(line(".youtube.com", 0, "SID", "um"));
    EXPECT_EQ(s.store.check_expiry().status, "ok");
    EXPECT_FALSE(s.store.check_expiry().days_left);
    EXPECT_NE(s.store.info_text().find("Existem cookies de sessão"), std::string::npos);
}

TEST(CookiesStore, TheTemporaryFileIsOwnerOnlyAndGoesWithItsScope) {
    Store s;
    EXPECT_FALSE(s.store.temporary_cookie_file());
    s.store.save_content(line(".youtube.com", 0, "SID", "um"));
    std::filesystem::path path;
    {
        auto file = s.store.temporary_cookie_file();
        ASSERT_TRUE(file);
        path = file->path();
        EXPECT_EQ(path.filename().string().rfind("velmora_bot_cookies_", 0), 0u);
        EXPECT_EQ(path.extension(), ".txt");
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(path), s.store.get_content());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
