// The engine as the program drives it, through SunnyNet.dll, in the laboratory of
// testsupport/netns_lab.h: a
// destination that logs every source, a SOCKS5 proxy for each address family, and an engine
// started in the client namespace with its capture open. Shared by the tests of both captures.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/library_exports.h"
#include "interceptor/cgroup2.h"
#include "interceptor/nft_rules.h"
#include "testsupport/eventually.h"
#include "testsupport/lab_client.h"
#include "testsupport/lab_proxies.h"
#include "testsupport/netns_lab.h"

#define VARNELO_DECLARE_EXPORT(name, type) extern "C" std::type_identity_t<type> name;
VARNELO_SUNNYNET_EXPORTS(VARNELO_DECLARE_EXPORT)
#undef VARNELO_DECLARE_EXPORT

namespace varnelo::interceptor::lab {

// The laboratory's names, as the engine's tests use them.
using namespace testsupport;
using namespace testsupport::lab;

inline constexpr uint16_t kLocalPort = 8081;
inline constexpr const char* kBpfMount = "/sys/fs/bpf";

inline std::string ProxyUrl(const std::string& host, const std::string& password = kProxyPassword,
                            uint16_t port = kProxyPort) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "socks5://" + std::string(kProxyUser) + ":" + password + "@" + h + ":" +
           std::to_string(port) + "/";
}

inline std::string TakeText(char* text) {
    std::string copy = text ? text : "";
    Free(text);
    return copy;
}

inline bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The pinned capture directories of engines of process `owner`.
inline std::vector<std::string> PinDirectoriesOf(pid_t owner) {
    std::vector<std::string> dirs;
    std::string prefix = "varnelo-" + std::to_string(owner) + "-";
    if (DIR* d = ::opendir(kBpfMount)) {
        while (dirent* entry = ::readdir(d)) {
            if (std::string_view(entry->d_name).starts_with(prefix)) {
                dirs.push_back(std::string(kBpfMount) + "/" + entry->d_name);
            }
        }
        ::closedir(d);
    }
    return dirs;
}

// Everything an engine of process `owner` may have left: cgroups, tables, pinned programs.
inline std::vector<std::string> TracesOf(pid_t owner) {
    std::vector<std::string> traces;
    auto cgroups = Cgroup2::Discover(nullptr);
    std::string prefix = "varnelo-" + std::to_string(owner) + "-";
    if (cgroups) {
        for (const auto& name : cgroups->TopLevelNames()) {
            if (name.starts_with(prefix)) traces.push_back("cgroup " + name);
        }
    }
    Nftables nft;
    for (const auto& table : nft.InetTables()) {
        if (table.starts_with("varnelo_" + std::to_string(owner) + "_")) traces.push_back("table " + table);
    }
    for (const auto& dir : PinDirectoriesOf(owner)) traces.push_back("pins " + dir);
    return traces;
}

// Open descriptors of this process.
inline int OpenDescriptors() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++count;
        ::closedir(d);
    }
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// `nftables`: the capture through cgroup and nftables (eBPF switched off); else the default,
// eBPF where the machine allows it.
template <bool nftables>
class EngineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The relay, the echo server and the clients all run in this process or its children.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
        // Read by the engine at OpenDrive, in this process and in the holders it starts.
        if (nftables) {
            ::setenv("VARNELO_CAPTURE", "nftables", 1);
        } else {
            ::unsetenv("VARNELO_CAPTURE");
        }
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ns_ = std::make_unique<Namespaces>();
        ASSERT_TRUE(ns_->Ok()) << ns_->Error();
        std::vector<UniqueFd> listeners;
        listeners.push_back(ListenIn(*ns_, ns_->Remote(), kDestinationV4, kDestinationPort));
        listeners.push_back(ListenIn(*ns_, ns_->Remote(), kDestinationV6, kDestinationPort));
        listeners.push_back(ListenIn(*ns_, ns_->Client(), kClientV4, kLocalPort));
        for (const auto& l : listeners) ASSERT_TRUE(l.Valid());
        server_ = std::make_unique<EchoServer>(std::move(listeners));
        proxy4_ = StartProxy(*ns_, kProxyV4, kProxySourceV4);
        proxy6_ = StartProxy(*ns_, kProxyV6, kProxySourceV6);
        // From here on the engine, its threads and the clients live in the client namespace.
        ASSERT_TRUE(ns_->Enter(ns_->Client()));
        ctx_ = CreateSunnyNet();
        ASSERT_EQ(SunnyNetSetPort(ctx_, 0), 1);
        ASSERT_EQ(SunnyNetStart(ctx_), 1) << TakeText(SunnyNetError(ctx_));
        ASSERT_EQ(OpenDrive(ctx_, 2), 1) << TakeText(SunnyNetError(ctx_));
        ASSERT_EQ(SetGlobalProxy(ctx_, ProxyUrl(kProxyV4).c_str(), 0), 1);
    }

    void TearDown() override {
        if (ctx_) ReleaseSunnyNet(ctx_);
        ctx_ = 0;
        EXPECT_EQ(TracesOf(::getpid()), std::vector<std::string>());
        server_.reset();
        proxy4_.Kill();
        proxy6_.Kill();
        ns_.reset();
    }

    std::string LastSource() {
        auto sources = server_->Sources();
        return sources.empty() ? "none" : sources.back();
    }

    // Restarts the engine on a known port (the client namespace is the test's own: it is free).
    void RestartOnPort(uint16_t port) {
        ASSERT_EQ(SunnyNetClose(ctx_), 1);
        ASSERT_EQ(SunnyNetSetPort(ctx_, port), 1);
        ASSERT_EQ(SunnyNetStart(ctx_), 1) << TakeText(SunnyNetError(ctx_));
        ASSERT_EQ(OpenDrive(ctx_, 2), 1) << TakeText(SunnyNetError(ctx_));
    }

    // ProcessCancelAll and ProcessDelPid each let a captured process connect directly again (and,
    // with the cgroup capture, put it back into its own cgroup).
    void CheckReleasedProcessesConnectDirectlyAgain() {
        Client client;
        const std::string origin = CgroupOf(client.pid());
        struct Case {
            const char* what;
            void (*release)(int ctx, pid_t pid);
        } cases[] = {
            {"ProcessCancelAll", [](int ctx, pid_t) { ProcessCancelAll(ctx); }},
            {"ProcessDelPid", [](int ctx, pid_t pid) { ProcessDelPid(ctx, pid); }},
        };
        for (const auto& c : cases) {
            ProcessAddPid(ctx_, client.pid());
            if (nftables) {
                EXPECT_NE(CgroupOf(client.pid()), origin) << c.what;
            }
            EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
            EXPECT_EQ(LastSource(), kProxySourceV4) << c.what;
            c.release(ctx_, client.pid());
            if (nftables) {
                EXPECT_EQ(CgroupOf(client.pid()), origin) << c.what;
            }
            EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
            EXPECT_EQ(LastSource(), kClientV4) << c.what;
        }
    }

    // A program that is not captured connects straight to the engine's listeners, again and
    // again: every connection is refused (none loops back into the engine), the engine keeps no
    // descriptor for them and says why.
    void CheckStraightConnectionsToTheEngineAreRefused() {
        constexpr uint16_t kEnginePort = 47001;
        RestartOnPort(kEnginePort);
        Client stranger;
        int before = OpenDescriptors();
        for (const char* address : {"127.0.0.1", "::1"}) {
            for (int round = 0; round < 5; ++round) {
                EXPECT_NE(stranger.Connect(address, kEnginePort, 20, 100), "ok") << address;
            }
        }
        EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before + 2; }))
            << before << " -> " << OpenDescriptors();
        EXPECT_EQ(server_->Count(), 0u);
        std::string error = TakeText(SunnyNetError(ctx_));
        EXPECT_TRUE(error.find("engine itself") != std::string::npos ||
                    error.find("destination of a captured connection is unknown") != std::string::npos)
            << error;
        // The engine still carries captured connections.
        Client captured;
        ProcessAddPid(ctx_, captured.pid());
        EXPECT_EQ(captured.Connect(kDestinationV4, kDestinationPort), "ok");
        EXPECT_EQ(LastSource(), kProxySourceV4);
    }

    // With the engine's process almost out of descriptors, a captured program's connections
    // fail or go through the proxy, never direct; the engine recovers once descriptors are free.
    void CheckDescriptorExhaustionNeverLetsCapturedConnectionsGoDirect() {
        Client captured;
        ProcessAddPid(ctx_, captured.pid());
        ASSERT_EQ(captured.Connect(kDestinationV4, kDestinationPort), "ok");
        server_->Reset();
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // Room for the reserve and a handful of connections, no more (the soft limit: the engine
        // reads it at every connection).
        rlimit limit{static_cast<rlim_t>(OpenDescriptors()) + 100, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::string result = captured.Connect(kDestinationV4, kDestinationPort, 200, 100);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_NE(result, "ok");
        auto sources = server_->Sources();
        EXPECT_EQ(std::count(sources.begin(), sources.end(), std::string(kClientV4)), 0);
        std::string error = TakeText(SunnyNetError(ctx_));
        EXPECT_NE(error.find("out of file descriptors"), std::string::npos) << error;
        EXPECT_EQ(captured.Connect(kDestinationV4, kDestinationPort), "ok");
        EXPECT_EQ(LastSource(), kProxySourceV4);
    }

    std::unique_ptr<Namespaces> ns_;
    std::unique_ptr<EchoServer> server_;
    Child proxy4_, proxy6_;
    int ctx_ = 0;
};

}  // namespace varnelo::interceptor::lab
