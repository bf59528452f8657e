#include "interceptor/proxy/proxy_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interceptor/proxy/socks5_udp_fixture.h"

namespace varnelo::interceptor {
namespace {

using namespace std::chrono_literals;

// "check outcome" per result, in order.
std::vector<std::string> Outcomes(const std::vector<ProbeResult>& results) {
    std::vector<std::string> outcomes;
    for (const ProbeResult& r : results) {
        outcomes.push_back(r.check + " " + std::string(r.failure ? FailureKey(*r.failure) : "ok"));
    }
    return outcomes;
}

TEST(ProbeProxy, ChecksAnAddressUdpAndANameEachOnItsOwnAndSaysWhatFailed) {
    struct Case {
        const char* name;
        testing::TestUdpProxyOptions proxy;
        std::string password, addressTarget;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"a proxy that carries all three",
         {},
         "p",
         "192.0.2.1:80",
         {"tcp_connect ok", "udp_associate ok", "name_connect ok"}},
        {"one that refuses UDP ASSOCIATE, as microsocks does",
         {.associateReply = 7},
         "p",
         "[2001:db8::1]:443",
         {"tcp_connect ok", "udp_associate proxy_no_udp", "name_connect ok"}},
        {"a refused password",
         {},
         "wrong",
         "192.0.2.1:80",
         {"tcp_connect proxy_auth_refused", "udp_associate proxy_auth_refused",
          "name_connect proxy_auth_refused"}},
        {"an address that is none",
         {},
         "p",
         "far.example:80",
         {"tcp_connect destination_unknown", "udp_associate ok", "name_connect ok"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestUdpProxy proxy(c.proxy);
        auto results = ProbeProxy(Upstream{"127.0.0.1", proxy.Port(), "u", c.password},
                                  c.addressTarget, "far.example:80", 2s, 0);
        EXPECT_EQ(Outcomes(results), c.outcomes);
        for (const ProbeResult& r : results) EXPECT_LT(r.ms, 2000) << r.check;
        if (c.password == "p" && c.addressTarget == "192.0.2.1:80") {
            // The name goes to the proxy as a name.
            EXPECT_EQ(proxy.Connects(),
                      (std::vector<std::string>{"192.0.2.1:80", "far.example:80"}));
        }
    }
    // Nothing listening: every check says the proxy cannot be reached.
    auto results =
        ProbeProxy(Upstream{"127.0.0.1", 1, "u", "p"}, "192.0.2.1:80", "a.example:1", 2s, 0);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"tcp_connect proxy_unreachable",
                                                           "udp_associate proxy_unreachable",
                                                           "name_connect proxy_unreachable"}));
    EXPECT_EQ(ProbeJson({results[0]}),
              "[{\"check\":\"tcp_connect\",\"target\":\"192.0.2.1:80\",\"outcome\":"
              "\"proxy_unreachable\",\"ms\":" +
                  std::to_string(results[0].ms) + "}]");
}

}  // namespace
}  // namespace varnelo::interceptor
