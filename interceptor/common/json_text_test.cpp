/*
 * Checks that JsonString escapes quotes, backslashes and control bytes, keeps valid multibyte
 * text, and turns each byte that starts no valid UTF-8 sequence into U+FFFD.
 */
#include "interceptor/common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varnelo::interceptor {
namespace {

// Bad input is replaced byte by byte: the cut "\xe8\xb4" gives two U+FFFD, the overlong slash two,
// the three-byte surrogate three.
TEST(JsonString, EscapesWhatJsonNeedsAndKeepsTheTextValidUtf8) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain", "far.lab:443", "\"far.lab:443\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"control bytes", std::string("a\nb\0c", 5), "\"a\\u000ab\\u0000c\""},
        {"Chinese kept", "账号或密码", "\"账号或密码\""},
        {"stray byte",
         "a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"cut sequence at the end", "\xe8\xb4", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace varnelo::interceptor
