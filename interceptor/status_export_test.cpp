// The status export, called through SunnyNet.dll itself as the program calls it.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "contract/library_exports.h"
#include "interceptor/common/failure_reason.h"

// Declares each export with the type its list gives, so the test links against the library's own
// symbols and calls them with their real signatures.
#define VARNELO_DECLARE_EXPORT(name, type) extern "C" std::type_identity_t<type> name;
VARNELO_SUNNYNET_EXPORTS(VARNELO_DECLARE_EXPORT)
VARNELO_SUNNYNET_OWN_EXPORTS(VARNELO_DECLARE_EXPORT)
#undef VARNELO_DECLARE_EXPORT

namespace varnelo::interceptor {
namespace {

// A fresh context has no capture, flows or check yet, zero TCP totals and complete set.
TEST(SunnyNetStatus, AnUnknownContextGetsNothingAndAKnownOneAWholeStatus) {
    for (int unknown : {0, -1, 123456789}) EXPECT_EQ(SunnyNetStatus(unknown), nullptr) << unknown;
    const int context = CreateSunnyNet();
    ASSERT_NE(context, 0);
    char* text = SunnyNetStatus(context);
    ASSERT_NE(text, nullptr);
    const std::string status = text;
    // The text is copied before Free hands the buffer back to the library.
    Free(text);
    EXPECT_EQ(status.front(), '{');
    EXPECT_EQ(status.back(), '}');
    // Parts are matched as substrings, so member order does not matter but exact spelling without
    // spaces does.
    for (const char* part :
         {"\"capture\":\"none\"", "\"processes\":[]", "\"flows\":[]", "\"check\":null",
          "\"complete\":true", "\"tcp\":{\"flows\":0,\"up\":0,\"down\":0}"}) {
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
    }
    // A refused proxy address is the last check's outcome.
    EXPECT_EQ(SetGlobalProxy(context, "not a proxy", 0), 0);
    // Each call builds a new snapshot, so the refused address now shows as the check.
    text = SunnyNetStatus(context);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("\"outcome\":\"proxy_address_malformed\""), std::string::npos)
        << text;
    Free(text);
    // No upstream is set: nothing to test.
    EXPECT_EQ(SunnyNetProbeProxy(context, "192.0.2.1:80 a.example:80"), nullptr);
    // After release the handle is unknown again, so both exports return null.
    ReleaseSunnyNet(context);
    EXPECT_EQ(SunnyNetStatus(context), nullptr);
    EXPECT_EQ(SunnyNetProbeProxy(context, "192.0.2.1:80 a.example:80"), nullptr);
}

}  // namespace
}  // namespace varnelo::interceptor
