// Where the program runs: its data folder and the page templates put there.
#include "app/DataDirectory.h"
#include "tests/platform/store/storetesting.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using storetesting::ReadFile;
using storetesting::WriteFile;

TEST(DataDirectory, IsMadeEnteredAndGetsTheMissingTemplatesOnly) {
    storetesting::TempDir dir;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    const std::string templates = dir.path() + "/installed";
    fs::create_directories(templates + "/sub");
    WriteFile(templates + "/stats.htm", "new stats");
    WriteFile(templates + "/developer.htm", "new developer");
    WriteFile(templates + "/sub/ignored.htm", "not a template");
    const std::string data = dir.path() + "/home/.local/share/tarnix";
    fs::create_directories(data + "/Resources");
    WriteFile(data + "/Resources/stats.htm", "changed by the user");

    std::string error;
    ASSERT_TRUE(EnterDataDirectory(data, templates, error)) << error;
    EXPECT_EQ(fs::current_path(), fs::path(data));
    EXPECT_EQ(ReadFile("Resources/stats.htm"), "changed by the user");
    EXPECT_EQ(ReadFile("Resources/developer.htm"), "new developer");
    EXPECT_FALSE(fs::exists("Resources/sub"));

    // No templates to copy: the folder is still made and entered.
    ASSERT_TRUE(EnterDataDirectory(dir.path() + "/other", dir.path() + "/none", error));
    EXPECT_EQ(fs::current_path(), fs::path(dir.path() + "/other"));
    // A folder that cannot be made is an error that says why.
    WriteFile(dir.path() + "/file", "");
    EXPECT_FALSE(EnterDataDirectory(dir.path() + "/file/tarnix", templates, error));
    EXPECT_NE(error.find(dir.path() + "/file/tarnix"), std::string::npos);
    ASSERT_EQ(::chdir(old), 0);
}

// Run from the build tree, the program finds the templates of the source tree.
TEST(DataDirectory, TheBuildTreeProgramUsesTheSourceTemplates) {
    const std::string folder = ProgramTemplatesFolder();
    EXPECT_TRUE(fs::exists(folder + "/stats.htm")) << folder;
}

} // namespace
