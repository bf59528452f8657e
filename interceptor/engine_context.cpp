#include "interceptor/engine_context.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/charset_converter.h"
#include "interceptor/capture/cgroup2.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/proxy_check.h"

namespace varnelo::interceptor {

namespace {

std::mutex g_dnsMutex;
DnsSetting g_dnsSetting;

// Every live context, so that a change of the library-wide DNS setting reaches their captures.
std::mutex g_contextsMutex;
std::set<EngineContext*> g_contexts;

// VARNELO_CAPTURE=nftables switches the capture in the kernel off (tests of the fallback).
bool BpfWanted() {
    const char* choice = std::getenv("VARNELO_CAPTURE");
    return !(choice && std::string_view(choice) == "nftables") && BpfCapture::Built();
}

// The program names programs in code page 936; file names on Linux are UTF-8. Nothing when the
// name is not valid code page 936 or the conversion is not available.
std::optional<std::string> NameAsUtf8(const std::string& cp936Name) {
    if (cp936Name.empty()) return std::string();
    return CharsetConverter("UTF-8", "CP936").Convert(cp936Name);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool SetDnsServerSetting(const std::string& server) {
    auto parsed = ParseDnsSetting(server);
    if (!parsed) return false;
    {
        std::lock_guard lock(g_dnsMutex);
        g_dnsSetting = *parsed;
    }
    std::lock_guard lock(g_contextsMutex);
    for (EngineContext* context : g_contexts) context->ApplyNameAndUdpCapture();
    return true;
}

DnsSetting DnsServerSetting() {
    std::lock_guard lock(g_dnsMutex);
    return g_dnsSetting;
}

EngineContext::EngineContext(std::string stateDir)
    : capture_(kEngineMark, std::move(stateDir)),
      names_([this](pid_t pid) { capture_.AddPid(pid); }),
      bpf_(std::make_shared<BpfCapture>()),
      senders_(std::make_unique<CapturedSockets>(
          [this] {
              return kind_ == CaptureKind::kBpf ? bpf_->CapturedProcesses() : std::vector<pid_t>();
          },
          [this] { return captureAll_.load(); })) {
    std::lock_guard lock(g_contextsMutex);
    g_contexts.insert(this);
}

EngineContext::~EngineContext() {
    {
        std::lock_guard lock(g_contextsMutex);
        g_contexts.erase(this);
    }
    Close();
}

uint16_t EngineContext::DnsPort() const {
    std::lock_guard lock(mutex_);
    return dns_ ? dns_->Port() : 0;
}

uint16_t EngineContext::UdpPort() const {
    std::lock_guard lock(mutex_);
    return udp_ ? udp_->Port() : 0;
}

uint16_t EngineContext::Udp6Port() const {
    std::lock_guard lock(mutex_);
    return udp_ ? udp_->Port6() : 0;
}

void EngineContext::ApplyNameAndUdpCapture() {
    DnsSetting setting = DnsServerSetting();
    std::lock_guard lock(mutex_);
    // Without an upstream, names and UDP go direct as they always did.
    uint16_t dnsPort =
        (setting.mode != DnsSetting::Mode::kOff && upstream_ && dns_) ? dns_->Port() : 0;
    if (relay_)
        relay_->SetFakeAddresses(setting.mode == DnsSetting::Mode::kRemote ? &fakes_ : nullptr);
    std::string reason;
    if (!bpf_->SetNameAndUdpCapture(dnsPort, upstream_.has_value(), udp_ ? udp_->Port() : 0,
                                    udp_ ? udp_->Port6() : 0, &reason) ||
        !capture_.SetSealed(upstream_.has_value(), dnsPort, &reason)) {
        SetErrorLocked(reason);
    }
}

bool EngineContext::SetPort(int port) {
    if (port < 0 || port > 65535) return false;
    std::lock_guard lock(mutex_);
    port_ = static_cast<uint16_t>(port);
    // A running relay keeps its port until the next start; the rules must follow the listeners.
    if (!relay_) {
        capture_.SetPort(port_, nullptr);
        bpf_->SetPort(port_, nullptr);
    }
    return true;
}

uint16_t EngineContext::Port() const {
    std::lock_guard lock(mutex_);
    return relay_ ? relay_->Port() : port_;
}

bool EngineContext::Start() {
    std::lock_guard lock(mutex_);
    if (relay_) return true;
    auto relay = std::make_unique<Relay>(kEngineMark);
    relay->SetFailureLog(&failures_);
    relay->SetUpstream(upstreamRoute_);
    // The fake range is the engine's own only while names are answered with fake addresses.
    if (DnsServerSetting().mode == DnsSetting::Mode::kRemote) relay->SetFakeAddresses(&fakes_);
    relay->SetDestinationResolver(
        [this](int fd, const sockaddr_storage& peer, sockaddr_storage* destination,
               socklen_t* length) { return ResolveDestination(fd, peer, destination, length); });
    std::string reason;
    if (!relay->Start(port_, &reason)) {
        SetErrorLocked(reason.empty() ? "the engine could not listen on its port" : reason);
        return false;
    }
    std::string captureError;
    if (!capture_.SetPort(relay->Port(), &captureError) ||
        !bpf_->SetPort(relay->Port(), &captureError)) {
        SetErrorLocked(captureError);
        return false;
    }
    DnsServerOptions dnsOptions;
    dnsOptions.mark = kEngineMark;
    dnsOptions.setting = [] { return DnsServerSetting(); };
    // Only what the capture sent is answered: anyone on the machine can reach loopback.
    dnsOptions.admitTcp = [this](int fd, const sockaddr_storage& peer) {
        return FromCaptureTcp(fd, peer);
    };
    dnsOptions.admitUdp = [this](const sockaddr_storage& from, const sockaddr_storage& at) {
        return FromCaptureUdp(from, at);
    };
    auto dns = std::make_unique<DnsServer>(fakes_, &failures_, dnsOptions);
    if (!dns->Start(0, &reason)) {
        SetErrorLocked("the engine's DNS endpoint cannot listen: " + reason);
        relay->Stop();
        return false;
    }
    dns->SetUpstream(upstreamRoute_);
    UdpRelayOptions udpOptions;
    udpOptions.mark = kEngineMark;
    std::weak_ptr<BpfCapture> bpf = bpf_;
    auto udp = std::make_unique<UdpCapture>(
        [bpf](uint32_t ticket, sockaddr_storage* destination) {
            auto capture = bpf.lock();
            return capture && capture->UdpDestination(ticket, destination);
        },
        &failures_, &fakes_, udpOptions, senders_.get());
    if (!udp->Start(&reason)) {
        // Captured UDP is then refused, never sent directly.
        SetErrorLocked("the engine's UDP endpoint cannot listen: " + reason);
        udp.reset();
    } else {
        udp->SetUpstream(upstreamRoute_);
    }
    relay_ = std::move(relay);
    dns_ = std::move(dns);
    udp_ = std::move(udp);
    RegisterEndpointsLocked();
    uint16_t dnsPort =
        DnsServerSetting().mode != DnsSetting::Mode::kOff && upstream_ ? dns_->Port() : 0;
    if (!bpf_->SetNameAndUdpCapture(dnsPort, upstream_.has_value(), udp_ ? udp_->Port() : 0,
                                    udp_ ? udp_->Port6() : 0, &captureError) ||
        !capture_.SetSealed(upstream_.has_value(), dnsPort, &captureError)) {
        SetErrorLocked(captureError);
    }
    return true;
}

void EngineContext::Close() {
    UnDrive();
    std::unique_ptr<Relay> relay;
    std::unique_ptr<DnsServer> dns;
    std::unique_ptr<UdpCapture> udp;
    {
        std::lock_guard lock(mutex_);
        relay = std::move(relay_);
        dns = std::move(dns_);
        udp = std::move(udp_);
        bpf_->SetNameAndUdpCapture(0, upstream_.has_value(), 0, 0, nullptr);
    }
    if (udp) udp->Stop();
    if (dns) dns->Stop();
    if (relay) relay->Stop();
}

bool EngineContext::SetGlobalProxy(const std::string& url) {
    std::optional<Upstream> upstream;
    std::shared_ptr<UpstreamRoute> route;
    if (!url.empty()) {
        upstream = ParseProxyUrl(url);
        if (!upstream) {
            Fail("the upstream proxy address is malformed");
            std::lock_guard lock(mutex_);
            lastCheck_ = ProxyCheckRecord();
            lastCheck_->malformed = true;
            lastCheck_->atMs = WallClockMs();
            return false;
        }
        // Blocks for up to a few seconds: no lock is held meanwhile, so the engine's other
        // operations (and its relay) go on.
        const int64_t checkStart = NowMs();
        ProxyCheckResult check = CheckProxy(*upstream, checkLimit_.load(), kEngineMark);
        {
            std::lock_guard lock(mutex_);
            lastCheck_ = ProxyCheckRecord{upstream->host + ":" + std::to_string(upstream->port),
                                          check.failure,
                                          false,
                                          check.detail,
                                          NowMs() - checkStart,
                                          WallClockMs()};
        }
        if (!check.Ok()) {
            failures_.Record(*check.failure, check.detail);
            return false;
        }
        // What the check found serves the relay, the UDP relay and the DNS forwarding alike.
        route = UpstreamRoute::Create(*upstream, check.address);
    }
    {
        std::lock_guard lock(mutex_);
        upstream_ = upstream;
        upstreamRoute_ = route;
        if (relay_) relay_->SetUpstream(upstreamRoute_);
        if (dns_) dns_->SetUpstream(upstreamRoute_);
        if (udp_) udp_->SetUpstream(upstreamRoute_);
    }
    ApplyNameAndUdpCapture();
    return true;
}

std::optional<Upstream> EngineContext::CurrentUpstream() const {
    std::lock_guard lock(mutex_);
    return upstream_;
}

bool EngineContext::OpenDrive() {
    if (DriveOpen()) return true;
    uint16_t port = Port();
    std::string bpfReason = "switched off (VARNELO_CAPTURE=nftables)";
    if (BpfWanted()) {
        if (bpf_->Open(port, &bpfReason)) {
            // What a crashed engine of the fallback kind left behind goes too.
            if (auto cgroups = Cgroup2::Discover(nullptr)) {
                Nftables nft;
                RemoveLeftovers(*cgroups, nft, capture_.StateDirectory());
            }
            std::lock_guard lock(mutex_);
            error_.clear();
            fallbackReason_.clear();
            udpRefusedSeen_ = 0;  // a new capture counts from zero
            {
                std::lock_guard refusals(refusalsMutex_);
                refusalsSeen_ = {};
            }
            kind_ = CaptureKind::kBpf;
            RegisterEndpointsLocked();
            return true;
        }
    } else if (!BpfCapture::Built()) {
        bpfReason = "not built";
    }
    std::string reason;
    if (capture_.Open(port, &reason)) {
        if (auto bpffs = BpfFileSystem(nullptr)) RemoveBpfLeftovers(*bpffs);
        std::lock_guard lock(mutex_);
        error_.clear();
        fallbackReason_ = bpfReason;
        kind_ = CaptureKind::kNftables;
        return true;
    }
    Fail("the process capture cannot be prepared: " + reason + " (eBPF: " + bpfReason + ")");
    return false;
}

void EngineContext::UnDrive() {
    names_.Clear();
    bpf_->Close();
    capture_.Close();
    kind_ = CaptureKind::kNone;
}

bool EngineContext::DriveOpen() const { return kind_ != CaptureKind::kNone; }

CaptureKind EngineContext::CaptureInUse() const { return kind_; }

bool EngineContext::ResolveDestination(int fd, const sockaddr_storage& peer,
                                       sockaddr_storage* destination, socklen_t* length) {
    if (kind_ == CaptureKind::kBpf) return bpf_->OriginalDestination(fd, peer, destination, length);
    return OriginalDestination(fd, destination, length);
}

void EngineContext::RegisterEndpointsLocked() {
    // Captured traffic goes only to these sockets (the kernel checks, so that nobody else who
    // binds the ports after the engine is gone receives it).
    if (!relay_) return;
    bpf_->RegisterEndpoints(relay_->Port(), dns_ ? dns_->Port() : 0, udp_ ? udp_->Port() : 0,
                            udp_ ? udp_->Port6() : 0);
}

void EngineContext::RecordCaptureRefusals() const {
    static constexpr FailureReason kReasons[] = {
        FailureReason::kOutsiderRefused, FailureReason::kEngineAddressTaken,
        FailureReason::kSocketKindRefused, FailureReason::kDirectPacketDropped,
        FailureReason::kResolverDaemonRefused};
    static_assert(std::size(kReasons) == static_cast<size_t>(CaptureRefusal::kCount));
    CaptureRefusalCounts now = bpf_->RefusalCounts();
    std::lock_guard lock(refusalsMutex_);
    for (size_t kind = 0; kind < now.size(); ++kind) {
        if (now[kind] <= refusalsSeen_[kind]) continue;
        failures_.Record(
            kReasons[kind],
            std::to_string(now[kind] - refusalsSeen_[kind]) +
                (kind == static_cast<size_t>(CaptureRefusal::kDroppedDirect) ? " dropped"
                                                                             : " refused"));
        refusalsSeen_[kind] = now[kind];
    }
}

// A DNS-over-TCP connection the capture redirected has its record under its port, as the
// relay's connections do; taking it leaves none behind.
bool EngineContext::FromCaptureTcp(int fd, const sockaddr_storage& peer) {
    if (kind_ != CaptureKind::kBpf) return false;  // names are captured by the kernel only
    sockaddr_storage destination{};
    socklen_t length = sizeof destination;
    return bpf_->OriginalDestination(fd, peer, &destination, &length);
}

bool EngineContext::FromCaptureUdp(const sockaddr_storage& from, const sockaddr_storage& at) {
    if (kind_ != CaptureKind::kBpf) return false;
    return senders_->Sender(from, at).has_value();
}

void EngineContext::RefreshLocalAddressesNowAndThen() {
    // The machine's addresses stay direct; they are read again at most once a second.
    int64_t now = NowMs();
    int64_t last = addressesReadAt_.load();
    if (now - last < 1000 || !addressesReadAt_.compare_exchange_strong(last, now)) return;
    bpf_->RefreshLocalAddresses();
}

void EngineContext::AddPid(pid_t pid) {
    NoteCaptured(pid);
    if (kind_ == CaptureKind::kBpf) {
        RefreshLocalAddressesNowAndThen();
        bpf_->AddPid(pid);
    } else {
        capture_.AddPid(pid);
    }
}

void EngineContext::DelPid(pid_t pid) {
    if (kind_ == CaptureKind::kBpf) {
        bpf_->RemovePid(pid);
    } else {
        capture_.RemovePid(pid);
    }
}

void EngineContext::CancelAll() {
    if (kind_ == CaptureKind::kBpf) {
        bpf_->CancelAll();
        captureAll_ = false;
        return;
    }
    names_.Clear();
    capture_.SetCaptureAll(false, nullptr);
    capture_.CancelAll();
}

void EngineContext::AddName(const std::string& cp936Name) {
    auto name = NameAsUtf8(cp936Name);
    if (!name || name->empty()) return;
    if (kind_ != CaptureKind::kBpf) return names_.Add(*name);
    RefreshLocalAddressesNowAndThen();
    if (!bpf_->AddName(*name)) return;
    // Instances already running are captured now; the kernel marks the ones that start later.
    for (pid_t pid : FindProcessesByName({*name})) bpf_->AddPid(pid);
}

void EngineContext::DelName(const std::string& cp936Name) {
    auto name = NameAsUtf8(cp936Name);
    if (!name) return;
    if (kind_ != CaptureKind::kBpf) return names_.Remove(*name);
    bpf_->RemoveName(*name);
}

void EngineContext::CaptureAll(bool on) {
    std::string reason;
    bool done = kind_ == CaptureKind::kBpf ? bpf_->SetCaptureAll(on, &reason)
                                           : capture_.SetCaptureAll(on, &reason);
    if (!done) return Fail(reason);
    captureAll_ = on;
}

uint64_t EngineContext::FailuresRecorded() const {
    uint64_t total = 0;
    for (size_t i = 0; i < static_cast<size_t>(FailureReason::kCount); ++i) {
        total += failures_.Count(static_cast<FailureReason>(i));
    }
    return total;
}

std::string EngineContext::Error() const {
    // UDP the kernel refused since the last look is recorded as the latest failure.
    uint64_t udpRefused = bpf_->RefusedUdpCount();
    uint64_t seen = udpRefusedSeen_.load();
    if (udpRefused > seen && udpRefusedSeen_.compare_exchange_strong(seen, udpRefused)) {
        failures_.Record(FailureReason::kUdpNotCarried,
                         std::to_string(udpRefused - seen) + " refused");
    }
    RecordCaptureRefusals();
    std::lock_guard lock(mutex_);
    // A failure recorded after the last failed operation is the newer news.
    if (FailuresRecorded() != failuresAtError_) return failures_.Latest();
    if (!error_.empty()) return error_;
    switch (kind_.load()) {
        case CaptureKind::kBpf: {
            std::string limits = bpf_->Limitations();
            return "capture in use: eBPF at the socket" + (limits.empty() ? "" : "; " + limits);
        }
        case CaptureKind::kNftables:
            return "capture in use: cgroup and nftables (eBPF not used: " + fallbackReason_ + ")";
        case CaptureKind::kNone:
            break;
    }
    return {};
}

size_t EngineContext::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return relay_ ? relay_->ConnectionCount() : 0;
}

void EngineContext::Fail(std::string reason) {
    std::lock_guard lock(mutex_);
    SetErrorLocked(std::move(reason));
}

void EngineContext::SetErrorLocked(std::string reason) {
    error_ = std::move(reason);
    failuresAtError_ = FailuresRecorded();
}

}  // namespace varnelo::interceptor
