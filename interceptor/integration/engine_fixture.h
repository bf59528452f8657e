// The engine as the program drives it, through SunnyNet.dll, in the laboratory of
// testsupport/netns_lab.h: a
// destination that logs every source, a SOCKS5 proxy for each address family, and an engine
// started in the client namespace with its capture open. Shared by the tests of both captures.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "contract/library_exports.h"
#include "interceptor/capture/bpf_capture.h"
#include "interceptor/capture/cgroup2.h"
#include "interceptor/capture/nft_rules.h"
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
        if (table.starts_with("varnelo_" + std::to_string(owner) + "_"))
            traces.push_back("table " + table);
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

// A thread of this process for as long as the object lives: a task id that is not the pid.
class OwnThread {
  public:
    OwnThread() {
        thread_ = std::thread([this] {
            id_ = ::gettid();
            while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (id_ == 0) std::this_thread::yield();
    }
    ~OwnThread() {
        done_ = true;
        thread_.join();
    }
    pid_t Id() const { return id_.load(); }

  private:
    std::atomic<pid_t> id_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// `nftables`: the capture through cgroup and nftables (eBPF switched off); else the default,
// eBPF where the machine allows it.
template <bool nftables>
class EngineFixture : public ::testing::Test {
  public:
    // Which capture, for tests run with either; its name in their names.
    static constexpr bool kNftables = nftables;
    static constexpr const char* kCaptureName = nftables ? "CgroupNftables" : "Ebpf";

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
        // A machine that cannot have the kernel capture at all; one that has BTF must use it.
        if (!nftables && (!BpfCaptureBuilt() || !FileExists("/sys/kernel/btf/vmlinux"))) {
            GTEST_SKIP() << "no eBPF capture in this build or no BTF in this kernel";
        }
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
        if (!nftables) {
            ASSERT_EQ(TakeText(SunnyNetError(ctx_)), "capture in use: eBPF at the socket");
        }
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

    std::unique_ptr<Namespaces> ns_;
    std::unique_ptr<EchoServer> server_;
    Child proxy4_, proxy6_;
    int ctx_ = 0;
};

}  // namespace varnelo::interceptor::lab
