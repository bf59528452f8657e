// The exported functions, called through SunnyNet.dll itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "contract/library_exports.h"
#include "interceptor/engine_context.h"
#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "testsupport/socket_helpers.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The declarations come from the same export list the library is built from, so a changed
// signature stops this test from compiling; only the SunnyNet list is declared, because the
// library's own additions are not called through here.
#define VARNELO_DECLARE_EXPORT(name, type) extern "C" std::type_identity_t<type> name;
VARNELO_SUNNYNET_EXPORTS(VARNELO_DECLARE_EXPORT)
#undef VARNELO_DECLARE_EXPORT

namespace varnelo::interceptor {
namespace {

// Copies the library's text and hands the allocation back with Free. A null answer becomes "", so
// an empty Error() and an unknown context read the same here.
std::string TakeText(char* text) {
    std::string copy = text ? text : "";
    Free(text);
    return copy;
}

// A TCP connection attempt to the loopback address of the family; true when it was accepted.
bool CanConnect(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    // A blocking connect to loopback that is refused gives false. The socket is closed on every
    // path, so repeated probes leave no descriptors behind.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// A port that nothing listens on right now, on 127.0.0.1 and ::1 alike.
uint16_t FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        uint16_t port = ntohs(a.sin_port);
        // For example, if the kernel hands out 40000 but something answers on [::1]:40000, that
        // port is skipped and the loop tries again.
        if (!CanConnect(AF_INET6, port)) return port;
    }
    return 0;
}

TEST(Exports, ContextsAreIndependentAndUnknownOnesAnswerNothing) {
    int a = CreateSunnyNet();
    int b = CreateSunnyNet();
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    ASSERT_NE(a, b);
    // The proxy requires user "u" and password "p", so the check of a's address passes.
    testing::TestProxy proxy({.user = "u", .password = "p"});
    const std::string url = "socks5://u:p@127.0.0.1:" + std::to_string(proxy.Port()) + "/";
    EXPECT_EQ(SetGlobalProxy(a, url.c_str(), 0), 1);
    // b's address is refused; the check below shows that the failure is kept only in b's Error().
    EXPECT_EQ(SetGlobalProxy(b, "http://nope", 0), 0);
    // Error() is "" here, which SunnyNetError answers as null, and TakeText turns that back into
    // "".
    EXPECT_EQ(TakeText(SunnyNetError(a)), "");  // b's failure is b's alone
    EXPECT_NE(TakeText(SunnyNetError(b)), "");
    ReleaseSunnyNet(a);
    ReleaseSunnyNet(b);
    // Released and never created contexts: every call answers zero or null, none crashes.
    for (int gone : {a, b, 0, -1, 987654}) {
        EXPECT_EQ(SunnyNetStart(gone), 0);
        EXPECT_EQ(SunnyNetSetPort(gone, 1234), 0);
        EXPECT_EQ(SetGlobalProxy(gone, "", 0), 0);
        // The export ignores its second argument.
        EXPECT_EQ(OpenDrive(gone, 2), 0);
        EXPECT_EQ(SunnyNetError(gone), nullptr);
        EXPECT_EQ(SunnyNetInstallCert(gone), nullptr);
        ProcessAddPid(gone, ::getpid());
        ProcessAddName(gone, "x");
        ProcessCancelAll(gone);
        ReleaseSunnyNet(gone);
    }
}

TEST(Exports, StartListensOnBothLoopbacksAndCloseRemovesTheListeners) {
    uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    int ctx = CreateSunnyNet();
    EXPECT_EQ(SunnyNetSetPort(ctx, port), 1);
    ASSERT_EQ(SunnyNetStart(ctx), 1) << TakeText(SunnyNetError(ctx));
    // A second Start on a running context answers 1 and changes nothing.
    EXPECT_EQ(SunnyNetStart(ctx), 1);  // already running
    EXPECT_TRUE(CanConnect(AF_INET, port));
    EXPECT_TRUE(CanConnect(AF_INET6, port));
    // SunnyNetClose answers 1 whenever the context exists; after it, both loopback listeners must
    // be gone.
    EXPECT_EQ(SunnyNetClose(ctx), 1);
    EXPECT_FALSE(CanConnect(AF_INET, port));
    EXPECT_FALSE(CanConnect(AF_INET6, port));
    ASSERT_EQ(SunnyNetStart(ctx), 1);  // a closed engine starts again
    EXPECT_TRUE(CanConnect(AF_INET, port));
    // ReleaseSunnyNet takes the context out of the registry and closes it, so its listeners go
    // too.
    ReleaseSunnyNet(ctx);
    EXPECT_FALSE(CanConnect(AF_INET, port));
    EXPECT_FALSE(CanConnect(AF_INET6, port));
}

TEST(Exports, StartOnAPortInUseFailsWithAReason) {
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0 lets the kernel choose; getsockname below reads which port it chose, and that port is
    // then given to the engine.
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &length);
    int ctx = CreateSunnyNet();
    SunnyNetSetPort(ctx, ntohs(a.sin_port));
    // Before any operation fails there is no reason and no open capture, so Error() is empty and
    // the export answers null.
    EXPECT_EQ(SunnyNetError(ctx), nullptr);
    EXPECT_EQ(SunnyNetStart(ctx), 0);
    EXPECT_NE(TakeText(SunnyNetError(ctx)), "");
    ReleaseSunnyNet(ctx);
    ::close(busy);
}

TEST(Exports, PortsOutsideTheTcpRangeAreRefused) {
    int ctx = CreateSunnyNet();
    // The refused values lie just outside the 1..65535 range or far above it; 1 and 65535 are the
    // range ends. 0 is left out because it means "a free port".
    for (int bad : {-1, 65536, 1 << 30}) EXPECT_EQ(SunnyNetSetPort(ctx, bad), 0) << bad;
    for (int good : {1, 10000, 65535}) EXPECT_EQ(SunnyNetSetPort(ctx, good), 1) << good;
    ReleaseSunnyNet(ctx);
}

TEST(Exports, CertificateExportsLeaveTheTrustStoreAloneAndSaySo) {
    int ctx = CreateSunnyNet();
    std::string report = TakeText(SunnyNetInstallCert(ctx));
    // The program's certificate check accepts a report that holds this text.
    EXPECT_NE(report.find("already in store"), std::string::npos) << report;
    // ExportCert answers null for every context, and SetScriptPage answers "no" for a known one.
    EXPECT_EQ(ExportCert(ctx), nullptr);
    EXPECT_EQ(TakeText(SetScriptPage(ctx, "")), "no");
    ReleaseSunnyNet(ctx);
}

TEST(Exports, MessageIdsTheEngineNeverHandedOutAnswerNothing) {
    const char data[] = "abc";
    // The ids include 0 and negative values; each of these exports answers a constant, whatever
    // the id.
    for (int id : {0, 1, 42, -5}) {
        EXPECT_EQ(GetWebsocketBodyLen(id), 0);
        EXPECT_EQ(GetWebsocketBody(id), nullptr);
        EXPECT_EQ(GetUdpData(id), nullptr);
        EXPECT_EQ(SetUdpData(id, data, 3), 0);
        EXPECT_EQ(TcpSendMsg(id, data, 3), 0);
        EXPECT_EQ(TcpSendMsgClient(id, data, 3), 0);
        EXPECT_EQ(UdpSendToServer(id, data, 3), 0);
        EXPECT_EQ(UdpSendToClient(id, data, 3), 0);
        EXPECT_EQ(SendWebsocketBody(id, 1, data, 3), 0);
        EXPECT_EQ(CloseWebsocket(id), 0);
        EXPECT_EQ(TcpCloseClient(id), 0);
        EXPECT_EQ(SetTcpAgent(id, "socks5://a:1/", 0), 0);
        SetTcpBody(id, 1, data, 3);
    }
    EXPECT_EQ(SunnyNetGetSocket5User(0), nullptr);
}

TEST(Exports, BytesToIntReadsLittleEndianLengthFields) {
    struct Case {
        unsigned char bytes[8];
        int length;
        int expected;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 8, 0},
        {{5, 0, 0, 0, 0, 0, 0, 0}, 8, 5},
        {{0x34, 0x12, 0, 0, 0, 0, 0, 0}, 8, 0x1234},
        {{0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}, 8, 0x7fffffff},
        {{0x34, 0x12, 0x99, 0x99, 0, 0, 0, 0}, 2, 0x1234},  // only `length` bytes count
        {{1, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(BytesToInt(c.bytes, c.length), c.expected);
    // A null pointer answers 0 before any byte is read; a length of 0 does the same.
    EXPECT_EQ(BytesToInt(nullptr, 8), 0);
}

// Without the rights to make a cgroup and a table, OpenDrive answers 0 and says why. Run in a
// child that drops root inside a network namespace of its own, so nothing could touch the
// machine's rules even if the check were wrong.
TEST(Exports, OpenDriveWithoutRightsAnswersZeroWithTheReason) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        // As root, the child first enters a network namespace of its own and then drops to uid and
        // gid 65534. It exits with 3 if any step fails, which the exit-status assertion below
        // catches. A child that is not root already lacks the rights.
        if (::geteuid() == 0 && (::unshare(CLONE_NEWNET) != 0 || ::setresgid(65534, 65534, 65534) ||
                                 ::setresuid(65534, 65534, 65534))) {
            ::_exit(3);
        }
        int ctx = CreateSunnyNet();
        int opened = OpenDrive(ctx, 2);
        char* reason = SunnyNetError(ctx);
        // The report has the form "opened:reason", for example "0:" followed by the text of
        // Error().
        std::string report = std::to_string(opened) + ":" + (reason ? reason : "");
        [[maybe_unused]] ssize_t n = ::write(result[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(result[1]);
    char buffer[512] = {};
    // A single read of up to 511 bytes; the buffer's last byte stays zero.
    ssize_t n = ::read(result[0], buffer, sizeof buffer - 1);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string report(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_TRUE(report.starts_with("0:")) << report;
    // More than 10 characters means at least 9 characters of reason after "0:".
    EXPECT_GT(report.size(), 10u) << report;  // a reason, not only the zero
}

std::string Socks5Url(const std::string& user, const std::string& password, uint16_t port) {
    // User and password go into the address as they are; the next test's "pa@ss" shows that an '@'
    // in the password is still parsed into the expected Upstream.
    return "socks5://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port) + "/";
}

TEST(EngineContext, SetGlobalProxyKeepsTheOldUpstreamOnAMalformedAddress) {
    testing::TestProxy proxy({.user = "user", .password = "pa@ss"});
    EngineContext context;
    ASSERT_TRUE(context.SetGlobalProxy(Socks5Url("user", "pa@ss", proxy.Port())))
        << context.Error();
    Upstream expected{"127.0.0.1", proxy.Port(), "user", "pa@ss"};
    EXPECT_EQ(context.CurrentUpstream(), expected);
    // These lack a host, lack a port, use another scheme, or are not an address at all. Each is
    // refused and the checked upstream stays.
    for (const char* bad : {"socks5://", "socks5://host/", "socks4://h:1/", "garbage"}) {
        EXPECT_FALSE(context.SetGlobalProxy(bad)) << bad;
        EXPECT_EQ(context.CurrentUpstream(), expected) << bad;
    }
    EXPECT_TRUE(context.SetGlobalProxy(""));
    EXPECT_EQ(context.CurrentUpstream(), std::nullopt);
}

TEST(EngineContext, AProxyThatFailsTheCheckIsRefusedAndErrorSaysWhy) {
    testing::TestProxy good({.user = "user", .password = "right"});
    testing::TestProxy noAuth({});
    testing::TestProxy silent({.silent = true});
    const uint16_t closedPort = [] {
        // Bound for a moment and released: nothing listens there afterwards.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = testsupport::Loopback(0);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return ntohs(a.sin_port);
    }();
    EngineContext context;
    // With a 500 ms limit, the proxy that never answers ends in a timeout well inside the 3-second
    // bound checked below.
    context.SetProxyCheckLimit(std::chrono::milliseconds(500));
    ASSERT_TRUE(context.SetGlobalProxy(Socks5Url("user", "right", good.Port())));
    const auto kept = context.CurrentUpstream();
    struct Case {
        const char* what;
        std::string url;
        FailureReason reason;
    } cases[] = {
        {"wrong password", Socks5Url("user", "wrong", good.Port()),
         FailureReason::kProxyAuthRefused},
        {"closed port", Socks5Url("user", "right", closedPort), FailureReason::kProxyUnreachable},
        {"no authentication offered", Socks5Url("user", "right", noAuth.Port()),
         FailureReason::kProxyMethodUnsupported},
        {"never answers", Socks5Url("user", "right", silent.Port()), FailureReason::kProxyTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(context.SetGlobalProxy(c.url));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_TRUE(context.Error().starts_with(FailureText(c.reason))) << context.Error();
        // Each reason occurs in exactly one case, so its count is 1 after that case.
        EXPECT_EQ(context.Failures().Count(c.reason), 1u);
        EXPECT_EQ(context.CurrentUpstream(), kept);
    }
    // Whatever failed last is what Error tells.
    EXPECT_FALSE(context.SetGlobalProxy("garbage"));
    // A malformed address fails before any check, with this exact text, and it becomes the latest
    // failure.
    EXPECT_EQ(context.Error(), "the upstream proxy address is malformed");
    // A check failure that comes after it is again what Error() tells.
    EXPECT_FALSE(context.SetGlobalProxy(cases[0].url));
    EXPECT_TRUE(context.Error().starts_with(FailureText(FailureReason::kProxyAuthRefused)));
}

}  // namespace
}  // namespace varnelo::interceptor
