#include "interceptor/engine_context.h"

#include <gtest/gtest.h>

namespace varnelo::interceptor {
namespace {

TEST(DnsSetting, LibraryWideSettingKeepsItsValueWhenNewTextIsMalformed) {
    ASSERT_TRUE(SetDnsServerSetting("remote"));
    EXPECT_EQ(DnsServerSetting().mode, DnsSetting::Mode::kRemote);
    EXPECT_FALSE(SetDnsServerSetting("not a resolver"));
    EXPECT_EQ(DnsServerSetting().mode, DnsSetting::Mode::kRemote);
    ASSERT_TRUE(SetDnsServerSetting("[::1]:5300"));
    EXPECT_EQ(DnsServerSetting().Text(), "[::1]:5300");
    ASSERT_TRUE(SetDnsServerSetting(""));
    EXPECT_EQ(DnsServerSetting().mode, DnsSetting::Mode::kOff);
}

}  // namespace
}  // namespace varnelo::interceptor
