#include "interceptor/engine_context.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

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

// What Error() answers in a child process whose descriptors are limited to `limit` (the relay
// raises the soft limit to the hard one, so both are lowered): after Start, with a failure
// recorded before it, and again after a newer failure. Empty when the child could not report.
std::pair<std::string, std::string> ErrorsUnderDescriptorLimit(rlim_t limit) {
    int report[2];
    if (::pipe(report) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string text;
        {
            EngineContext context;
            context.Failures().Record(FailureReason::kProxyTimeout, "older");
            rlimit lowered{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) == 0) {
                context.Start();
                text = context.Error() + '\n';
                context.Failures().Record(FailureReason::kProxyClosed, "newer");
                text += context.Error() + '\n' + context.Failures().Latest() + '\n';
            }
        }
        [[maybe_unused]] ssize_t n = ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    if (lines.size() != 3 || lines[1] != lines[2]) return {lines.empty() ? "" : lines[0], ""};
    return {lines[0], lines[1]};
}

// Error() answers the newest news: an operation's error until a failure is recorded after it,
// whichever of Start's steps failed. The endpoints are made to fail by a descriptor limit that
// leaves room for the relay but not for all of them; each limit in turn, so that each endpoint's
// failure is seen.
TEST(EngineContext, AnEndpointThatCannotStartIsTheErrorUntilANewerFailure) {
    std::set<std::string> seen;
    for (rlim_t limit = 4; limit < 256 && seen.size() < 2; ++limit) {
        auto [error, afterNewer] = ErrorsUnderDescriptorLimit(limit);
        for (const char* endpoint : {"the engine's DNS endpoint", "the engine's UDP endpoint"}) {
            if (error.rfind(endpoint, 0) != 0 || !seen.insert(endpoint).second) continue;
            EXPECT_NE(afterNewer.find("newer"), std::string::npos)
                << endpoint << ": " << afterNewer;
        }
        EXPECT_EQ(error.find("older"), std::string::npos) << "limit " << limit;
    }
    EXPECT_EQ(seen.size(), 2u) << "no descriptor limit made both endpoints fail";
}

}  // namespace
}  // namespace varnelo::interceptor
