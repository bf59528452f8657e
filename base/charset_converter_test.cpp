#include "base/charset_converter.h"

#include <gtest/gtest.h>

#include <string>

namespace varnelo {
namespace {

// The whole-or-nothing conversion, as the engine reads program names in code page 936. (The
// replacing Run is tested through the text layer and the decoding of web pages.)
TEST(CharsetConverter, ConvertGivesAllOrNothing) {
    struct Case {
        const char* name;
        std::string cp936;
        std::optional<std::string> utf8;
    } cases[] = {
        {"ASCII", "Game.exe", "Game.exe"},
        {"Chinese", "\xd3\xce\xcf\xb7.exe", "\xe6\xb8\xb8\xe6\x88\x8f.exe"},  // 游戏.exe
        {"empty", "", ""},
        {"invalid pair",
         "a\x81\x20"
         "b",
         std::nullopt},
        {"cut off at the end", "ab\xd3", std::nullopt},
    };
    for (const Case& c : cases) {
        CharsetConverter converter("UTF-8", "CP936");
        ASSERT_TRUE(converter.ok());
        EXPECT_EQ(converter.Convert(c.cp936), c.utf8) << c.name;
    }
    std::string many;  // 中 grows from 2 bytes to 3: the output takes more than one buffer
    for (int i = 0; i < 2000; ++i) many += "\xd6\xd0";
    auto converted = CharsetConverter("UTF-8", "CP936").Convert(many);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->size(), 6000u);
    EXPECT_EQ(converted->substr(0, 6), "\xe4\xb8\xad\xe4\xb8\xad");
}

TEST(CharsetConverter, UnknownCharsetConvertsNothing) {
    CharsetConverter converter("UTF-8", "NO-SUCH-CHARSET");
    EXPECT_FALSE(converter.ok());
    EXPECT_EQ(converter.Convert("abc"), std::nullopt);
    EXPECT_EQ(converter.Run("abc", 1, "?"), "");
}

}  // namespace
}  // namespace varnelo
