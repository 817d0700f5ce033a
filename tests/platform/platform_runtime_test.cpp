/*
 * Checks how the TeamTalk library and its binding file are located for a given system and
 * processor. Both names and both root folders are passed to detect_for, and the folders are
 * temporary, so the outcome depends on the files each test writes and not on the machine running
 * it.
 */
#include <gtest/gtest.h>

#include "platform/platform_runtime.h"
#include "support/temp_dir.h"

namespace {

using velmora::platform::normalize_architecture;
using velmora::platform::PlatformRuntime;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(PlatformRuntime, ArchitectureNames) {
    // Case is ignored, and several names for one processor fold into one folder name. A name
    // without a mapping, such as riscv64, comes back as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"AMD64", "x86_64"}, {"x86_64", "x86_64"}, {"x64", "x86_64"}, {"i686", "x86"}, {"i386", "x86"},
        {"aarch64", "arm64"}, {"ARM64", "arm64"}, {"armv7l", "armv7"}, {"riscv64", "riscv64"}};
    for (auto [machine, expected] : cases) EXPECT_EQ(normalize_architecture(machine), expected) << machine;
}

TEST(PlatformRuntime, FindsTheLibraryAndBindingInTheFirstExistingSdkFolder) {
    TempDir resources, program;
    auto sdk = resources / "assets/teamtalk/linux/x86_64";
    write_file(sdk / "libTeamTalk5.so", "");
    // Both variants lie in the folder, so the result also shows that the plain library is
    // preferred to the Pro one.
    write_file(sdk / "libTeamTalk5Pro.so", "");
    write_file(sdk / "TeamTalk5.json", "{}");
    // A later candidate folder with its own library is not looked at.
    write_file(program / "assets/teamtalk/linux/x86_64/libTeamTalk5.so", "");

    auto runtime = PlatformRuntime::detect_for("Linux", "AMD64", resources.path(), program.path());
    EXPECT_EQ(runtime.system, "linux");
    EXPECT_EQ(runtime.architecture, "x86_64");
    EXPECT_EQ(runtime.library_path, sdk / "libTeamTalk5.so");
    EXPECT_EQ(runtime.binding_path, sdk / "TeamTalk5.json");
    EXPECT_EQ(runtime.describe(), "linux/x86_64 — " + (sdk / "libTeamTalk5.so").string());
}

TEST(PlatformRuntime, FallsBackThroughProgramFoldersAndVendorBinding) {
    TempDir resources, program;
    // The resources folder has no SDK here, so the search must go on to the _internal folder under
    // the program. i686 has to become x86 first, as that is the folder's name.
    auto internal_sdk = program / "_internal/assets/teamtalk/windows/x86";
    // With no plain library beside it, the Pro one is accepted.
    write_file(internal_sdk / "TeamTalk5Pro.dll", "");
    // The binding is looked up separately from the library: the SDK folder that supplied the
    // library has no TeamTalk5.json, so the vendor copy under resources is used.
    write_file(resources / "vendor/TeamTalk5.json", "{}");

    auto runtime = PlatformRuntime::detect_for("Windows", "i686", resources.path(), program.path());
    EXPECT_EQ(runtime.library_path, internal_sdk / "TeamTalk5Pro.dll");
    EXPECT_EQ(runtime.binding_path, resources / "vendor/TeamTalk5.json");
}

TEST(PlatformRuntime, NothingFoundIsAbsentAndDescribed) {
    TempDir resources, program;
    auto runtime = PlatformRuntime::detect_for("Linux", "riscv64", resources.path(), program.path());
    // Finding nothing is a normal result, with both paths empty, and describe still works on it.
    EXPECT_FALSE(runtime.library_path);
    EXPECT_FALSE(runtime.binding_path);
    EXPECT_EQ(runtime.describe(), "linux/riscv64 — biblioteca ausente");
    // A Windows library name is not a Linux library.
    write_file(resources / "assets/teamtalk/linux/riscv64/TeamTalk5.dll", "");
    // Detects again, because the earlier result keeps what was found when it was made.
    EXPECT_FALSE(PlatformRuntime::detect_for("Linux", "riscv64", resources.path(), program.path()).library_path);
}

}  // namespace
