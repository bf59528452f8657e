#include "base/executable_name.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(SameExecutableName, IgnoresOnlyAsciiLetterCase) {
    EXPECT_TRUE(SameExecutableName("Curl", "cURL"));
    EXPECT_TRUE(SameExecutableName("a.EXE", "A.exe"));
    EXPECT_FALSE(SameExecutableName("curl", "curl2"));
    EXPECT_FALSE(SameExecutableName("curl", "cur"));
    // Bytes outside A-Z compare exactly: "\xc3\xa4" (a umlaut) is not "\xc3\x84" (A umlaut).
    EXPECT_FALSE(SameExecutableName("\xc3\xa4", "\xc3\x84"));
}

}  // namespace
}  // namespace varnelo
