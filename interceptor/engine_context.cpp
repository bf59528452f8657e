/*
 * Ties the engine's listeners (a TCP relay, a DNS endpoint and a UDP endpoint) to the process
 * capture that redirects traffic to them, and carries the upstream proxy and the library-wide DNS
 * setting to both. Start builds the listeners under mutex_ and OpenDrive opens the capture;
 * whichever of the two runs later registers the listener ports with the capture. SetGlobalProxy
 * checks a proxy with no lock held, then hands its route to every listener and recomputes routes_.
 * The capture is a shared_ptr swapped under captureMutex_. Error reports whichever is newer: the
 * last failed operation or the latest entry in failures_.
 */
#include "interceptor/engine_context.h"

#include <chrono>

#include "base/charset_converter.h"
#include "interceptor/common/monotonic_clock.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/proxy_check.h"

namespace varnelo::interceptor {

namespace {

std::mutex g_dnsMutex;
DnsSetting g_dnsSetting;

// Every live context, so that a change of the library-wide DNS setting reaches their captures.
std::mutex g_contextsMutex;
// Contexts are added and removed under g_contextsMutex, which SetDnsServerSetting holds while it
// walks them, so it never calls into a context whose destructor has passed its erase.
std::set<EngineContext*> g_contexts;

// The program names programs in code page 936; file names on Linux are UTF-8. Nothing when the
// name is not valid code page 936 or the conversion is not available.
std::optional<std::string> NameAsUtf8(const std::string& cp936Name) {
    // An empty name becomes an empty string rather than nullopt, without making a converter.
    if (cp936Name.empty()) return std::string();
    return CharsetConverter("UTF-8", "CP936").Convert(cp936Name);
}

}  // namespace

bool SetDnsServerSetting(const std::string& server) {
    auto parsed = ParseDnsSetting(server);
    // A setting that fails to parse leaves the current one and every context untouched.
    if (!parsed) return false;
    {
        std::lock_guard lock(g_dnsMutex);
        g_dnsSetting = *parsed;
    }
    // g_dnsMutex is released first, because ApplyNameAndUdpCapture reads the setting through
    // DnsServerSetting and would otherwise wait on the same mutex.
    std::lock_guard lock(g_contextsMutex);
    for (EngineContext* context : g_contexts) context->ApplyNameAndUdpCapture();
    return true;
}

DnsSetting DnsServerSetting() {
    std::lock_guard lock(g_dnsMutex);
    return g_dnsSetting;
}

// senders_ gets callbacks that look up the current capture and captureAll_ on each call, so it
// follows whatever capture is open, or none.
EngineContext::EngineContext(std::string stateDir)
    : stateDir_(std::move(stateDir)),
      senders_(std::make_unique<CapturedSockets>(
          [this] {
              auto capture = CaptureNow();
              return capture ? capture->CapturedProcesses() : std::vector<pid_t>();
          },
          [this] { return captureAll_.load(); })) {
    std::lock_guard lock(g_contextsMutex);
    g_contexts.insert(this);
}

EngineContext::~EngineContext() {
    {
        std::lock_guard lock(g_contextsMutex);
        // Unregistered before Close, so a DNS setting change that arrives during the teardown no
        // longer reaches this context.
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
    // The relay gets the fake range only in remote mode; in every other mode it gets none.
    if (relay_)
        relay_->SetFakeAddresses(setting.mode == DnsSetting::Mode::kRemote ? &fakes_ : nullptr);
    // Computed the same way at the end of Start, and the two computations must agree. A dnsPort of
    // 0 sends names direct, and without a UDP endpoint both UDP ports are 0.
    routes_ = {dnsPort, upstream_.has_value(), static_cast<uint16_t>(udp_ ? udp_->Port() : 0),
               static_cast<uint16_t>(udp_ ? udp_->Port6() : 0)};
    std::string reason;
    // A refused change becomes the engine's error, but routes_ has already been replaced.
    if (auto capture = CaptureNow(); capture && !capture->SetRoutes(routes_, &reason)) {
        SetErrorLocked(reason);
    }
}

// Returns a copy of the pointer, so the caller keeps the capture alive even if UnDrive takes it
// away meanwhile.
std::shared_ptr<ProcessCapture> EngineContext::CaptureNow() const {
    std::lock_guard lock(captureMutex_);
    return capture_;
}

BpfCapture& EngineContext::BpfCaptureForTests() { return static_cast<BpfCapture&>(*CaptureNow()); }

bool EngineContext::SetPort(int port) {
    if (port < 0 || port > 65535) return false;
    std::lock_guard lock(mutex_);
    port_ = static_cast<uint16_t>(port);
    // A running relay keeps its port until the next start; the rules must follow the listeners.
    if (!relay_) {
        // With no relay running, the capture's rules follow the configured port at once; with one,
        // they follow the relay's port, which Start sets.
        if (auto capture = CaptureNow()) capture->SetPort(port_, nullptr);
    }
    return true;
}

uint16_t EngineContext::Port() const {
    std::lock_guard lock(mutex_);
    // While the relay runs, this is the relay's port, which differs from port_ once SetPort has
    // changed it.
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
    // mutex_ is held through all of Start, so calls that take it wait until the engine is fully
    // built or has failed.
    if (!relay->Start(port_, &reason)) {
        SetErrorLocked(reason.empty() ? "the engine could not listen on its port" : reason);
        return false;
    }
    std::string captureError;
    auto capture = CaptureNow();
    // The redirect rules are pointed at the port the relay actually listens on before the other
    // endpoints start.
    if (capture && !capture->SetPort(relay->Port(), &captureError)) {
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
    // The DNS endpoint starts on port 0; the port it ends up with reaches the capture through
    // RegisterEndpointsLocked and routes_.
    if (!dns->Start(0, &reason)) {
        SetErrorLocked("the engine's DNS endpoint cannot listen: " + reason);
        // A DNS failure stops the relay and fails the whole Start, unlike a UDP failure below.
        relay->Stop();
        return false;
    }
    dns->SetUpstream(upstreamRoute_);
    UdpRelayOptions udpOptions;
    udpOptions.mark = kEngineMark;
    // The destination of each captured datagram is looked up by its ticket in the capture that is
    // open at that moment.
    auto udp = std::make_unique<UdpEndpoint>(
        [this](uint32_t ticket, sockaddr_storage* destination) {
            auto capture = CaptureNow();
            return capture && capture->UdpDestination(ticket, destination);
        },
        &failures_, &fakes_, udpOptions, senders_.get());
    if (!udp->Start(&reason)) {
        // Captured UDP is then refused, never sent directly.
        SetErrorLocked("the engine's UDP endpoint cannot listen: " + reason);
        // Start still succeeds, but udp_ stays null and both UDP ports in routes_ become 0.
        udp.reset();
    } else {
        udp->SetUpstream(upstreamRoute_);
    }
    // The members are set only after the relay and DNS endpoint have started, so a failed Start
    // leaves relay_ null and a later call tries again.
    relay_ = std::move(relay);
    dns_ = std::move(dns);
    udp_ = std::move(udp);
    RegisterEndpointsLocked();
    uint16_t dnsPort =
        DnsServerSetting().mode != DnsSetting::Mode::kOff && upstream_ ? dns_->Port() : 0;
    routes_ = {dnsPort, upstream_.has_value(), static_cast<uint16_t>(udp_ ? udp_->Port() : 0),
               static_cast<uint16_t>(udp_ ? udp_->Port6() : 0)};
    if (capture && !capture->SetRoutes(routes_, &captureError)) SetErrorLocked(captureError);
    return true;
}

void EngineContext::Close() {
    // The capture is closed first, so nothing is still redirected to listeners that are about to
    // stop.
    UnDrive();
    std::unique_ptr<Relay> relay;
    std::unique_ptr<DnsServer> dns;
    std::unique_ptr<UdpEndpoint> udp;
    {
        std::lock_guard lock(mutex_);
        // The endpoints are taken out under mutex_ and stopped after it is released, so calls that
        // take mutex_ do not wait on the stops.
        relay = std::move(relay_);
        dns = std::move(dns_);
        udp = std::move(udp_);
        // The endpoints are gone: the next capture sends nothing to them.
        routes_ = {0, upstream_.has_value(), 0, 0};
    }
    // Stopped in the reverse of the order in which Start made them.
    if (udp) udp->Stop();
    if (dns) dns->Stop();
    if (relay) relay->Stop();
}

bool EngineContext::SetGlobalProxy(const std::string& url) {
    std::optional<Upstream> upstream;
    std::shared_ptr<UpstreamRoute> route;
    // An empty url clears the upstream without any check.
    if (!url.empty()) {
        upstream = ParseProxyUrl(url);
        if (!upstream) {
            Fail("the upstream proxy address is malformed");
            std::lock_guard lock(mutex_);
            // A default record with only the malformed flag and the wall time set.
            lastCheck_ = ProxyCheckRecord();
            lastCheck_->malformed = true;
            lastCheck_->atMs = WallClockMs();
            return false;
        }
        // Blocks for up to a few seconds: no lock is held meanwhile, so the engine's other
        // operations (and its relay) go on.
        const int64_t checkStart = MonotonicMilliseconds();
        ProxyCheckResult check = CheckProxy(*upstream, checkLimit_.load(), kEngineMark);
        {
            std::lock_guard lock(mutex_);
            // Keeps host:port, the check's failure and detail, its duration in milliseconds and
            // the wall time, whether or not the check passed.
            lastCheck_ = ProxyCheckRecord{upstream->host + ":" + std::to_string(upstream->port),
                                          check.failure,
                                          false,
                                          check.detail,
                                          MonotonicMilliseconds() - checkStart,
                                          WallClockMs()};
        }
        if (!check.Ok()) {
            // A failed check leaves the previous upstream in place and only records the failure.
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
        // Running endpoints get the new route here; endpoints made later get it from
        // upstreamRoute_ in Start.
        if (relay_) relay_->SetUpstream(upstreamRoute_);
        if (dns_) dns_->SetUpstream(upstreamRoute_);
        if (udp_) udp_->SetUpstream(upstreamRoute_);
    }
    // Called after mutex_ is released, because it takes mutex_ itself; whether an upstream exists
    // decides if names go to the DNS endpoint.
    ApplyNameAndUdpCapture();
    return true;
}

std::optional<Upstream> EngineContext::CurrentUpstream() const {
    std::lock_guard lock(mutex_);
    return upstream_;
}

bool EngineContext::OpenDrive() {
    std::lock_guard drive(driveMutex_);
    if (DriveOpen()) return true;
    // Port() and routes_ are read first because the capture is opened with them; Port() takes
    // mutex_ itself.
    uint16_t port = Port();
    CaptureRoutes routes;
    {
        std::lock_guard lock(mutex_);
        routes = routes_;
    }
    std::string reason;
    std::shared_ptr<ProcessCapture> capture =
        OpenProcessCapture(port, routes, kEngineMark, stateDir_, &reason);
    if (!capture) {
        Fail(reason);
        return false;
    }
    std::lock_guard lock(mutex_);
    // A successful open clears the earlier error and the refusal counters, so Error counts only
    // what this capture reports.
    error_.clear();
    udpRefusedSeen_ = 0;  // a new capture counts from zero
    {
        std::lock_guard refusals(refusalsMutex_);
        refusalsSeen_ = {};
    }
    {
        std::lock_guard current(captureMutex_);
        capture_ = std::move(capture);
    }
    // If the relay is already running, its ports are registered now; otherwise Start registers
    // them.
    RegisterEndpointsLocked();
    return true;
}

void EngineContext::UnDrive() {
    std::lock_guard drive(driveMutex_);
    std::shared_ptr<ProcessCapture> capture;
    {
        std::lock_guard current(captureMutex_);
        // Taken out under captureMutex_ and closed outside it; callers that still hold a copy from
        // CaptureNow keep a closed but live object.
        capture = std::move(capture_);
    }
    if (capture) capture->Close();
}

bool EngineContext::DriveOpen() const { return CaptureNow() != nullptr; }

CaptureKind EngineContext::CaptureInUse() const {
    auto capture = CaptureNow();
    return capture ? capture->Kind() : CaptureKind::kNone;
}

bool EngineContext::ResolveDestination(int fd, const sockaddr_storage& peer,
                                       sockaddr_storage* destination, socklen_t* length) {
    // With a capture open, the capture answers; without one, the kernel's original destination for
    // the socket is used.
    if (auto capture = CaptureNow()) {
        return capture->OriginalDestination(fd, peer, destination, length);
    }
    return OriginalDestination(fd, destination, length);
}

void EngineContext::RegisterEndpointsLocked() {
    // Captured traffic goes only to these sockets (the kernel checks, so that nobody else who
    // binds the ports after the engine is gone receives it).
    auto capture = CaptureNow();
    // Registration needs both the relay and the capture, so the later of Start and OpenDrive does
    // it. Missing DNS or UDP endpoints register as port 0.
    if (!relay_ || !capture) return;
    capture->RegisterEndpoints(relay_->Port(), dns_ ? dns_->Port() : 0, udp_ ? udp_->Port() : 0,
                               udp_ ? udp_->Port6() : 0);
}

void EngineContext::RecordCaptureRefusals() const {
    static constexpr FailureReason kReasons[] = {
        FailureReason::kOutsiderRefused, FailureReason::kEngineAddressTaken,
        FailureReason::kSocketKindRefused, FailureReason::kDirectPacketDropped,
        FailureReason::kResolverDaemonRefused};
    // kReasons is indexed by CaptureRefusal, so the two lists must keep the same order and length.
    static_assert(std::size(kReasons) == static_cast<size_t>(CaptureRefusal::kCount));
    auto capture = CaptureNow();
    CaptureRefusalCounts now = capture ? capture->RefusalCounts() : CaptureRefusalCounts{};
    std::lock_guard lock(refusalsMutex_);
    for (size_t kind = 0; kind < now.size(); ++kind) {
        // Only growth since the last look is recorded: counts of 3 and then 7 record "4 refused",
        // and a count at or below the seen one records nothing.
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
    auto capture = CaptureNow();
    if (!capture) return false;
    sockaddr_storage destination{};
    socklen_t length = sizeof destination;
    // A connection is admitted only when the capture has an original destination for it; the
    // destination itself is thrown away.
    return capture->OriginalDestination(fd, peer, &destination, &length);
}

bool EngineContext::FromCaptureUdp(const sockaddr_storage& from, const sockaddr_storage& at) {
    // Either capture: the sending socket must be held by a captured process. Under rules that
    // rewrite packets, the socket still names the resolver its program chose, not `at`.
    auto capture = CaptureNow();
    if (!capture) return false;
    // Admission needs Sender to find a captured socket for the source address.
    return senders_->Sender(from, capture->RewritesPackets() ? sockaddr_storage{} : at).has_value();
}

void EngineContext::RefreshLocalAddressesNowAndThen(ProcessCapture& capture) {
    // The machine's addresses stay direct; they are read again at most once a second.
    int64_t now = MonotonicMilliseconds();
    int64_t last = addressesReadAt_.load();
    // The compare-exchange lets only one of several concurrent callers refresh: with last at 0, a
    // call at 1500 refreshes and stores 1500, and a call at 1800 skips.
    if (now - last < 1000 || !addressesReadAt_.compare_exchange_strong(last, now)) return;
    capture.RefreshLocalAddresses();
}

void EngineContext::AddPid(pid_t pid) {
    NoteCaptured(pid);
    if (auto capture = CaptureNow()) {
        // The machine's addresses are refreshed, at most once a second, before the pid is
        // captured.
        RefreshLocalAddressesNowAndThen(*capture);
        capture->AddPid(pid);
    }
}

void EngineContext::DelPid(pid_t pid) {
    if (auto capture = CaptureNow()) capture->RemovePid(pid);
}

void EngineContext::CancelAll() {
    if (auto capture = CaptureNow()) capture->CancelAll();
    // captureAll_ is cleared even when no capture is open.
    captureAll_ = false;
}

void EngineContext::AddName(const std::string& cp936Name) {
    auto name = NameAsUtf8(cp936Name);
    auto capture = CaptureNow();
    // A name that fails to convert or converts to nothing is dropped, and so is any name that
    // arrives with no capture open.
    if (!name || name->empty() || !capture) return;
    RefreshLocalAddressesNowAndThen(*capture);
    capture->AddName(*name);
}

void EngineContext::DelName(const std::string& cp936Name) {
    auto name = NameAsUtf8(cp936Name);
    auto capture = CaptureNow();
    if (!name || !capture) return;
    capture->RemoveName(*name);
}

void EngineContext::CaptureAll(bool on) {
    auto capture = CaptureNow();
    std::string reason = "the capture is not open";
    // captureAll_ changes only when the capture accepts; otherwise the capture's reason, or the
    // default one when no capture is open, becomes the error.
    if (!capture || !capture->SetCaptureAll(on, &reason)) return Fail(reason);
    captureAll_ = on;
}

uint64_t EngineContext::FailuresRecorded() const {
    uint64_t total = 0;
    // The total over every FailureReason, which SetErrorLocked and Error compare to tell whether a
    // failure came after the last error.
    for (size_t i = 0; i < static_cast<size_t>(FailureReason::kCount); ++i) {
        total += failures_.Count(static_cast<FailureReason>(i));
    }
    return total;
}

std::string EngineContext::Error() const {
    // UDP the kernel refused since the last look is recorded as the latest failure.
    auto capture = CaptureNow();
    uint64_t udpRefused = capture ? capture->RefusedUdpCount() : 0;
    uint64_t seen = udpRefusedSeen_.load();
    // The compare-exchange lets only one of several concurrent callers record a given rise: with
    // seen at 2 and refused at 5, it records "3 refused" and stores 5.
    if (udpRefused > seen && udpRefusedSeen_.compare_exchange_strong(seen, udpRefused)) {
        failures_.Record(FailureReason::kUdpNotCarried,
                         std::to_string(udpRefused - seen) + " refused");
    }
    RecordCaptureRefusals();
    std::lock_guard lock(mutex_);
    // A failure recorded after the last failed operation is the newer news.
    if (FailuresRecorded() != failuresAtError_) return failures_.Latest();
    if (!error_.empty()) return error_;
    // With no newer failure and no error, an open capture reports what it uses; with no capture,
    // the text is empty.
    return capture ? "capture in use: " + capture->InUse() : std::string();
}

size_t EngineContext::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return relay_ ? relay_->ConnectionCount() : 0;
}

void EngineContext::Fail(std::string reason) {
    std::lock_guard lock(mutex_);
    SetErrorLocked(std::move(reason));
}

// Callers hold mutex_. The failure total is saved with the error: if 5 failures were recorded at
// that point, a sixth one later makes Error report that failure instead.
void EngineContext::SetErrorLocked(std::string reason) {
    error_ = std::move(reason);
    failuresAtError_ = FailuresRecorded();
}

}  // namespace varnelo::interceptor
