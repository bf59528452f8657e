#include "base/windows_program_name.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(WindowsProgramName, WineLoadersAreKnownByTheirFileName) {
    for (const char* name : {"wine", "wine64", "wine-preloader", "wine64-preloader",
                             "wine64-preloader.static", "wine-preloader.static"}) {
        EXPECT_TRUE(IsWineLoaderName(name)) << name;
    }
    for (const char* name : {"wineserver", "wineserver64", "Wine64", "wine64-preloade", "wine.exe",
                             "winedbg", "wine64.static.static", ""}) {
        EXPECT_FALSE(IsWineLoaderName(name)) << name;
    }
}

TEST(WindowsProgramName, LastComponentSplitsAtBothSlashes) {
    EXPECT_EQ(LastPathComponent("C:\\Games\\Game.exe"), "Game.exe");
    EXPECT_EQ(LastPathComponent("/home/u/.wine/drive_c/x/game.exe"), "game.exe");
    EXPECT_EQ(LastPathComponent("C:\\mixed/dir\\a.exe"), "a.exe");
    EXPECT_EQ(LastPathComponent("plain.exe"), "plain.exe");
    EXPECT_EQ(LastPathComponent("C:\\folder\\"), "");
}

TEST(WindowsProgramName, ChosenFromImageThenArgv0ThenCommandName) {
    const std::string image = "/tmp/p/drive_c/Games/Game.EXE";
    struct Case {
        const char* what;
        std::string comm, argv0;
        std::vector<std::string> maps;
        std::string expected;
    };
    const Case cases[] = {
        {"short name from the image",
         "Game.EXE",
         "game.exe",
         {"/usr/lib/x/ntdll.so", image},
         "Game.EXE"},
        {"argv[0] as a Windows path when no image fits",
         "game.exe",
         "C:\\Games\\GAME.exe",
         {},
         "GAME.exe"},
        {"the image wins over a lying argv[0]", "Game.EXE", "other.exe", {image}, "Game.EXE"},
        {"a dll of the same stem is no image", "game.exe", "", {"/w/game.exe.dll"}, "game.exe"},
        {"a long name's first 15 bytes pick the image",
         "vnprobe-longnam",
         "vnprobe-longname-two.exe",
         {"/w/vnprobe-longname-one.exe.config", "/w/vnprobe-longname-one.exe"},
         "vnprobe-longname-one.exe"},
        {"argv[0] carries a long name when no image is mapped yet",
         "vnprobe-longnam",
         "Z:\\w\\vnprobe-longname-two.exe",
         {},
         "vnprobe-longname-two.exe"},
        {"before Wine names it, the one image mapped",
         "wine64-preloade",
         "/usr/lib/wine/wine64",
         {"/usr/lib/wine/wine64", "/w/x.exe", "/w/x.exe"},
         "x.exe"},
        {"a renamed main thread: the one image mapped",
         "MainThread",
         "other",
         {"/w/game.exe"},
         "game.exe"},
        {"two images that do not fit: neither is sure",
         "MainThread",
         "other",
         {"/w/game.exe", "/w/launcher.exe"},
         "MainThread"},
        {"nothing mapped yet", "wine64-preloade", "/usr/lib/wine/wine64", {}, "wine64-preloade"},
        {"a 15-byte name is not cut", "abcdefghijk.exe", "abcdefghijk.exe", {}, "abcdefghijk.exe"},
        {"a shorter argv[0] name does not fit a longer one", "game.ex", "game.exe", {}, "game.ex"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WindowsProgramName(c.comm, c.argv0, c.maps), c.expected) << c.what;
    }
}

TEST(WindowsProgramName, CommandNameFitsOnlyItsOwnNames) {
    EXPECT_TRUE(CommandNameFits("GAME.exe", "game.EXE"));
    EXPECT_FALSE(CommandNameFits("game.exe", "game.exe2"));
    EXPECT_TRUE(CommandNameFits("vnprobe-longnam", "vnprobe-longname-one.exe"));
    EXPECT_TRUE(CommandNameFits("vnprobe-longnam", "vnprobe-longnam"));
    EXPECT_FALSE(CommandNameFits("vnprobe-longnam", "vnprobe-longna"));
    EXPECT_FALSE(CommandNameFits("", ""));
}

TEST(WindowsProgramName, MappedFilesAreReadFromTheMapsList) {
    const std::string maps =
        "140000000-140001000 r--p 00000000 08:01 123 /tmp/a dir/Game.exe\n"
        "140001000-140002000 r-xp 00001000 08:01 123 /tmp/a dir/Game.exe\n"
        "7f00-7f01 rw-p 00000000 00:00 0 \n"
        "7f01-7f02 rw-p 00000000 00:00 0                  [heap]\n"
        "7f02-7f03 r--p 00000000 08:01 77 /usr/lib/libc.so.6 (deleted)\n"
        "7f03-7f04 r--p 00000000 08:01 78 /no-newline-at-the-end";
    EXPECT_EQ(MappedFiles(maps),
              (std::vector<std::string>{"/tmp/a dir/Game.exe", "/usr/lib/libc.so.6",
                                        "/no-newline-at-the-end"}));
    EXPECT_TRUE(MappedFiles("").empty());
}

TEST(WindowsProgramName, NativeProcessesHaveNone) {
    EXPECT_EQ(WindowsProgramNameOf(::getpid()), "");
    EXPECT_EQ(WindowsProgramNameOf(0), "");
}

}  // namespace
}  // namespace varnelo
