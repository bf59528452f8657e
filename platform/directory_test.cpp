/*
 * Tests the directory helpers inside temporary folders named after the process id, each removed
 * before and after its test. The cases cover nested levels with code-page-936 names, a trailing
 * "/", a regular file in the path, the empty path, the mode reaching only the last level, and
 * RunDirectory.
 */
#include "platform/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace varnelo {
namespace {

namespace fs = std::filesystem;

TEST(Directory, CreatesEveryMissingLevelAndReportsTheResult) {
    // The process id keeps concurrent runs apart, and remove_all clears anything left by an
    // earlier run.
    const fs::path base = fs::temp_directory_path() / ("dir_test_" + std::to_string(::getpid()));
    fs::remove_all(base);
    const Text baseText = TextFromPath(base.string());
    EXPECT_FALSE(DirectoryExists(baseText));

    EXPECT_TRUE(CreateDirectoryTree(baseText + "/配置/b/c"_cp936));
    EXPECT_TRUE(fs::is_directory(base / "配置" / "b" / "c"));
    // This call succeeds because success is judged by whether the directory exists.
    EXPECT_TRUE(CreateDirectoryTree(baseText + "/配置/b/c/"_cp936));  // exists, trailing "/"
    EXPECT_TRUE(DirectoryExists(baseText + "/配置"_cp936));

    std::ofstream(base / "file") << "x";
    EXPECT_FALSE(DirectoryExists(baseText + "/file"));
    // The file "file" blocks every mkdir below it, so the tree never exists.
    EXPECT_FALSE(CreateDirectoryTree(baseText + "/file/sub"));
    EXPECT_FALSE(CreateDirectoryTree(""));
    EXPECT_FALSE(DirectoryExists(""));
    fs::remove_all(base);
}

// The settings folder holds a proxy password: only its owner may look inside, while the levels
// above it stay open. Creating it again leaves an existing folder's mode alone.
TEST(Directory, GivesTheModeToTheLastLevelOnly) {
    const fs::path base = fs::temp_directory_path() / ("dir_mode_" + std::to_string(::getpid()));
    fs::remove_all(base);
    const Text baseText = TextFromPath(base.string());
    // A known umask of 022 leaves 0755 and 0700 unchanged, so the exact modes can be compared. The
    // old umask is restored at the end.
    const mode_t previous = ::umask(022);
    EXPECT_TRUE(CreateDirectoryTree(baseText + "/program/config/", 0700));
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(base / "program"), fs::perms(0755));
    EXPECT_EQ(mode(base / "program" / "config"), fs::perms(0700));
    // After the mode is changed by hand, a second creation must leave 0750 alone.
    fs::permissions(base / "program" / "config", fs::perms(0750));
    EXPECT_TRUE(CreateDirectoryTree(baseText + "/program/config", 0700));
    EXPECT_EQ(mode(base / "program" / "config"), fs::perms(0750));
    ::umask(previous);
    fs::remove_all(base);
}

TEST(Directory, RunDirectoryIsTheFolderOfThisProgram) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Both sides compare the file-system form of the path.
    EXPECT_EQ(PathFromText(RunDirectory()), exe.parent_path().string());
}

}  // namespace
}  // namespace varnelo
