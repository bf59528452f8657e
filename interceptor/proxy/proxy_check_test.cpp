#include "interceptor/proxy/proxy_check.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "testsupport/socket_helpers.h"
#include "testsupport/test_tcp_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace varnelo::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::TestProxy;
using testsupport::Loopback;
using testsupport::SendAll;
using testsupport::TestServer;

std::optional<SocketAddress> NotFound(const std::string&, uint16_t, std::string* error) {
    *error = "Name or service not known";
    return std::nullopt;
}

// A port on 127.0.0.1 that is bound but does not listen: connections to it are refused.
class ClosedPort {
  public:
    ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address = Loopback(0);
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    uint16_t Port() const { return port_; }

  private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

TEST(ProxyCheck, TellsEachWayAProxyCanFailInBoundedTime) {
    TestProxy good({.user = "alice", .password = "s:e@cret"});
    TestProxy wrongPassword({.user = "alice", .password = "other"});
    TestProxy noAuth({});
    TestProxy silent({.silent = true});
    TestServer http([](int fd) { SendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); });
    TestServer hangsUp([](int) {});
    ClosedPort closed;

    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        HostResolver resolver;
        std::optional<FailureReason> failure;
    } cases[] = {
        {"usable", "127.0.0.1", good.Port(), ResolveHost, std::nullopt},
        {"name of a usable proxy", "localhost", good.Port(), ResolveHost, std::nullopt},
        {"host not found", "proxy.example.invalid", good.Port(), NotFound,
         FailureReason::kProxyHostNotFound},
        {"closed port", "127.0.0.1", closed.Port(), ResolveHost, FailureReason::kProxyUnreachable},
        {"wrong password", "127.0.0.1", wrongPassword.Port(), ResolveHost,
         FailureReason::kProxyAuthRefused},
        {"proxy without authentication", "127.0.0.1", noAuth.Port(), ResolveHost,
         FailureReason::kProxyMethodUnsupported},
        {"never answers", "127.0.0.1", silent.Port(), ResolveHost, FailureReason::kProxyTimeout},
        {"not SOCKS5", "127.0.0.1", http.Port(), ResolveHost, FailureReason::kProxyNotSocks5},
        {"hangs up", "127.0.0.1", hangsUp.Port(), ResolveHost, FailureReason::kProxyClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        ProxyCheckResult result =
            CheckProxy({c.host, c.port, "alice", "s:e@cret"}, 700ms, 0, c.resolver);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(result.failure, c.failure) << result.detail;
        EXPECT_EQ(result.address.has_value(), !c.failure.has_value());
        if (c.failure) {
            EXPECT_FALSE(result.detail.empty());
        }
    }
    EXPECT_EQ(good.Connected(), 0) << "the check asked the proxy for a connection";
    EXPECT_EQ(wrongPassword.AuthFailures(), 1);
}

TEST(ProxyCheck, ALookupThatHangsIsLeftBehindAtTheLimit) {
    TestProxy good({.user = "alice", .password = "s:e@cret"});
    auto slow = [](const std::string&, uint16_t, std::string*) -> std::optional<SocketAddress> {
        std::this_thread::sleep_for(2s);
        return std::nullopt;
    };
    const auto started = std::chrono::steady_clock::now();
    ProxyCheckResult result =
        CheckProxy({"slow.example", good.Port(), "alice", "s:e@cret"}, 300ms, 0, slow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(result.failure, FailureReason::kProxyHostNotFound);
    EXPECT_NE(result.detail.find("slow.example"), std::string::npos) << result.detail;
}

}  // namespace
}  // namespace varnelo::interceptor
