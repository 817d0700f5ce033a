#include <gtest/gtest.h>

#include "extractor_update/package_copy.h"
#include "extractor_update/package_index.h"
#include "support/temp_dir.h"

namespace eu = velmora::extractor_update;

TEST(ExtractorVersion, OrderFollowsNumbersThenLetters) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},           {"1.2", "1.2.1", -1},        {"2023.03.04", "2023.3.4", 0},
        {"2025.10.22", "2023.03.04", 1}, {"1.2.dev3", "1.2.3", 1},  // any text sorts above any number
        {"1.2a", "1.2A", 0},          {"", "0", -1},               {"2024.12.06", "2024.12.6.1", -1},
        {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eu::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(eu::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(ExtractorVersion, SafeFolderNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.dev3", "1.2.dev3"}, {"1/2", "1_2"}, {"a b//c", "a_b_c"}, {"..", "unknown"},
        {"", "unknown"},          {"_.1.0._", "1.0"}, {"2025.10.22", "2025.10.22"}, {"ü1", "1"},
    };
    for (const auto& [version, name] : cases) {
        EXPECT_EQ(eu::safe_version_name(version), name) << version;
    }
    EXPECT_EQ(eu::import_name("yt-dlp-ejs"), "yt_dlp_ejs");
    EXPECT_EQ(eu::import_name("Yt.Dlp__x"), "yt_dlp_x");
}

TEST(ExtractorVersion, VersionFileAndValidCopy) {
    EXPECT_EQ(eu::version_from_source("# x\n__version__ == '1'\n__version__ = \"  2024.1.2 \"\nX='3'"), "2024.1.2");
    EXPECT_EQ(eu::version_from_source("__version__ = get()\n__version__ = '5'"), "5");
    EXPECT_EQ(eu::version_from_source("VERSION = '1'"), "");

    velmora::testing::TempDir dir;
    EXPECT_FALSE(eu::is_valid_copy(dir.path()));
    velmora::testing::write_file(dir / "yt_dlp/__init__.py", "");
    EXPECT_FALSE(eu::is_valid_copy(dir.path()));
    EXPECT_EQ(eu::copy_version(dir.path()), "");
    velmora::testing::write_file(dir / "yt_dlp/version.py", "__version__ = '2099.01.02'\n");
    EXPECT_TRUE(eu::is_valid_copy(dir.path()));
    EXPECT_EQ(eu::copy_version(dir.path()), "2099.01.02");
}

TEST(ExtractorIndex, ChoosesThePureWheelAndItsDigest) {
    const auto metadata = eu::Json::parse(R"({
      "info": {"version": " 2.0 ", "requires_dist": [
        "yt-dlp-ejs==0.3.0; extra == \"default\"",
        "requests<3,>=2.32.2; extra == \"default\"",
        "brotli; implementation_name == \"cpython\" and extra == 'default'",
        "pinned-other==1.0; extra == \"build\"",
        "no-marker==1.0",
        "Curl_CFFI==0.11.4 ; extra == 'default' and python_version >= '3.9'"]},
      "releases": {
        "2.0": [{"filename": "yt_dlp-2.0.tar.gz", "url": "s", "digests": {"sha256": "aa"}},
                {"filename": "yt_dlp-2.0-cp311-cp311-manylinux.whl", "url": "n", "digests": {"sha256": "bb"}},
                {"filename": "yt_dlp-2.0-py2.py3-none-any.whl", "url": "w", "digests": {"sha256": " CC "}}],
        "1.0": [{"filename": "yt_dlp-1.0-py3-none-any.whl", "url": "old"}]}})");
    EXPECT_EQ(eu::latest_version(metadata), "2.0");
    const auto archive = eu::release_archive(metadata, "2.0");
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->url, "w");
    EXPECT_EQ(archive->sha256, "cc");
    const auto unsigned_archive = eu::release_archive(metadata, "1.0");
    ASSERT_TRUE(unsigned_archive);
    EXPECT_EQ(unsigned_archive->sha256, "");
    EXPECT_FALSE(eu::release_archive(metadata, "3.0"));

    const auto companions = eu::pinned_companions(metadata);
    ASSERT_EQ(companions.size(), 2u);
    EXPECT_EQ(companions[0].project, "yt-dlp-ejs");
    EXPECT_EQ(companions[0].version, "0.3.0");
    EXPECT_EQ(companions[1].project, "Curl_CFFI");
    EXPECT_EQ(eu::project_metadata_url("http://x/pypi/", "yt-dlp"), "http://x/pypi/yt-dlp/json");
    EXPECT_EQ(eu::release_metadata_url("http://x/pypi", "yt-dlp-ejs", "0.3.0"), "http://x/pypi/yt-dlp-ejs/0.3.0/json");
}
