/*
 * Feeds the unpacker zip archives built in memory and checks what lands on disk or which error
 * comes back. The helper writes the bytes as package.whl in a temporary folder and unpacks them
 * into an out folder beside it, with yt_dlp as the one folder to keep. The tests cover the filter
 * on folder names, the refusal of entries by path, kind or repetition, and the bounds on total
 * size and entry count. Refusals are expected as UpdateError, and where the reason matters a piece
 * of its Portuguese text is matched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extractor_update/package_copy.h"
#include "extractor_update/safe_unpack.h"
#include "extractor_update/package_fixtures.h"
#include "support/temp_dir.h"

namespace eu = velmora::extractor_update;
namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::ZipEntry;

namespace {

void unpack(const TempDir& dir, const std::string& zip, const eu::UnpackLimits& limits = {}) {
    velmora::testing::write_file(dir / "package.whl", zip);
    eu::unpack_package(dir / "package.whl", dir / "out", {"yt_dlp"}, limits);
}

}  // namespace

// The leading "./" must not hide a kept folder, and yt_dlp_plugins must not slip in by sharing a
// prefix: the name is matched as a whole path component.
TEST(ExtractorUnpack, KeepsOnlyThePackageFolders) {
    TempDir dir;
    unpack(dir, velmora::testing::zip_bytes({{"yt_dlp/", "", ZipEntry::Kind::folder},
                                             {"yt_dlp/__init__.py", "x = 1\n"},
                                             {"./yt_dlp/extractor/a.py", "a\n"},
                                             {"yt_dlp-1.dist-info/RECORD", "r"},
                                             {"sitecustomize.py", "import os"},
                                             {"yt_dlp_plugins/evil.py", "e"}}));
    EXPECT_EQ(velmora::testing::read_file(dir / "out/yt_dlp/__init__.py"), "x = 1\n");
    EXPECT_EQ(velmora::testing::read_file(dir / "out/yt_dlp/extractor/a.py"), "a\n");
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir / "out")) top.push_back(entry.path().filename().string());
    // Comparing the whole listing also catches leftovers nobody thought to name. With one expected
    // entry the unspecified order of directory_iterator does not matter.
    EXPECT_EQ(top, std::vector<std::string>{"yt_dlp"});
}

TEST(ExtractorUnpack, RefusesEntriesThatLeaveOrBendTheTarget) {
    const std::pair<std::vector<ZipEntry>, const char*> cases[] = {
        {{{"yt_dlp/__init__.py", ""}, {"/tmp/velmora-escape.py", "x"}}, "caminho absoluto"},
        {{{"yt_dlp/../../velmora-escape.py", "x"}}, "sai da pasta"},
        {{{"yt_dlp/..", "", ZipEntry::Kind::folder}}, "sai da pasta"},
        {{{"yt_dlp\\..\\..\\velmora-escape.py", "x"}}, "sai da pasta"},  // the reader turns the separators around
        {{{"yt_dlp/link", "/etc", ZipEntry::Kind::symlink}}, "nem pasta"},
        {{{"other/link", "/etc", ZipEntry::Kind::symlink}}, "nem pasta"},  // refused even outside the kept folders
        {{{"yt_dlp/a.py", "1"}, {"yt_dlp/a.py", "2"}}, "repetida"},
    };
    for (const auto& [entries, reason] : cases) {
        TempDir dir;
        try {
            unpack(dir, velmora::testing::zip_bytes(entries));
            // The offending entry stands last in each case, so its name tells which case failed.
            ADD_FAILURE() << entries.back().name << " was unpacked";
        } catch (const eu::UpdateError& error) {
            // The text pins down which check fired; a case refused for some other reason fails
            // here.
            EXPECT_THAT(error.what(), ::testing::HasSubstr(reason)) << entries.back().name;
        }
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "velmora-escape.py"));
        // A file already lying at this path fails the test too, whatever the unpacker did.
        EXPECT_FALSE(fs::exists("/tmp/velmora-escape.py"));
    }
}

TEST(ExtractorUnpack, BoundsSizeAndEntriesAndRefusesGarbage) {
    std::vector<ZipEntry> many;
    for (int i = 0; i < 30; ++i) many.push_back({"yt_dlp/f" + std::to_string(i) + ".py", "x"});
    struct Case {
        std::string zip;
        eu::UnpackLimits limits;
    };
    const Case cases[] = {
        {velmora::testing::zip_bytes({{"yt_dlp/big.py", std::string(5000, 'a')}}), {.max_total_bytes = 4096}},
        // Skipped entries count too: a bomb outside the kept folders is no way around the bound.
        {velmora::testing::zip_bytes({{"other/big.bin", std::string(5000, 'a')}}), {.max_total_bytes = 4096}},
        {velmora::testing::zip_bytes(many), {.max_entries = 20}},
        {"this is no zip archive", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        EXPECT_THROW(unpack(dir, c.zip, c.limits), eu::UpdateError);
    }
    TempDir dir;
    // The entry bound is inclusive: 30 entries pass a limit of 30, while the same archive was
    // refused at 20.
    EXPECT_NO_THROW(unpack(dir, velmora::testing::zip_bytes(many), {.max_entries = 30}));
}
