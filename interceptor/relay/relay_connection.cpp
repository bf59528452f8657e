#include "interceptor/relay/relay_connection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/socks5_failure.h"

namespace varnelo::interceptor {
namespace {

// The pipe of a flow that carries bulk data. A larger pipe moves more per call: 1 MiB (the most an
// unprivileged process may ask for by default) took a fifth less of the engine's CPU per gigabyte
// than 256 KiB on bench-relay's single stream. Its pages are taken only while data waits in it.
constexpr size_t kPipeSize = 1024 * 1024;
constexpr size_t kScratchSize = 16 * 1024;  // reads of this size mean bulk data
// Rounds one event may pump before other connections get their turn.
constexpr int kRoundsPerTurn = 16;
constexpr size_t kEarlyDataMax = 1024;  // first bytes sent before the proxy's reply
constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

void RelayConnection::Side::OnEvents(uint32_t events) {
    if (upstream) {
        connection->OnUpstreamEvents(events);
    } else {
        connection->OnClientEvents(events);
    }
}

RelayConnection::RelayConnection(RelayOwner* owner, UniqueFd client, Limits limits)
    : owner_(owner), limits_(limits), client_(std::move(client)) {
    clientSide_.connection = this;
    upstreamSide_.connection = this;
    upstreamSide_.upstream = true;
}

RelayConnection::~RelayConnection() { Abandon(); }

// The sockets leave epoll explicitly before they close: a child forked by the host program may
// still hold them until its exec, and epoll would go on reporting them for a freed connection.
void RelayConnection::Unwatch() {
    if (Armed()) owner_->Loop().Disarm(this);
    if (client_.Valid()) owner_->Loop().Remove(client_.Get());
    if (upstream_.Valid()) owner_->Loop().Remove(upstream_.Get());
}

void RelayConnection::Abandon() {
    Unwatch();
    CloseWithReset(client_);
    CloseWithReset(upstream_);
    state_ = State::kClosed;
}

void RelayConnection::Begin(const sockaddr* destination, socklen_t length,
                            std::shared_ptr<UpstreamRoute> route) {
    route_ = std::move(route);
    destination_ = CompactAddress::From(destination);
    startedMs_ = EventLoop::NowMs();
    if (!owner_->Loop().Add(client_.Get(), kSocketEvents, &clientSide_)) return Close(true);
    if (named_ && !route_) return Close(true);  // a name is never resolved here
    if (!route_) {
        upstream_ = StartConnect(destination, length, limits_.mark);
        if (!upstream_.Valid()) return GiveUpConnect(destination);
        if (!owner_->Loop().Add(upstream_.Get(), kSocketEvents, &upstreamSide_)) return Close(true);
        owner_->Loop().Arm(this, limits_.connectMs);
        return;
    }
    // Fail closed: with a proxy set, a connection that cannot reach it never goes direct.
    proxy_ = route_->Current();
    if (!proxy_) return GiveUp(FailureReason::kProxyHostNotFound, route_->Proxy().host);
    if (!named_) target_ = Socks5Target::FromAddress(destination);
    const Upstream& upstream = route_->Proxy();
    record_ =
        &owner_->Pool().Record(proxy_->Get(), proxy_->length, upstream.user, upstream.password);
    owner_->Pool().NoteDemand(*record_);
    if (auto warm = owner_->Pool().Take(*record_)) {
        upstream_ = std::move(warm->fd);
        if (!owner_->Loop().Rebind(upstream_.Get(), kSocketEvents, &upstreamSide_)) {
            return Close(true);
        }
        fromPool_ = true;
        warm->socks->Request(target_);
        return StartHandshake(std::move(warm->socks));
    }
    ConnectToProxy();
}

void RelayConnection::ConnectToProxy() {
    state_ = State::kConnecting;
    upstream_ = StartConnect(proxy_->Get(), proxy_->length, limits_.mark);
    if (!upstream_.Valid()) return GiveUpConnect(proxy_->Get());
    if (!owner_->Loop().Add(upstream_.Get(), kSocketEvents, &upstreamSide_)) return Close(true);
    owner_->Loop().Arm(this, limits_.connectMs);
}

void RelayConnection::OnClientEvents(uint32_t events) {
    if (state_ == State::kClosed) return;
    if (events & (EPOLLIN | EPOLLRDHUP)) clientEmpty_ = false;
    if (state_ == State::kRelaying) {
        return PumpFlows(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR),
                         events & (EPOLLOUT | EPOLLHUP | EPOLLERR));
    }
    // The client gave up before the way out was ready. A half-close is fine: its data waits.
    if (events & (EPOLLERR | EPOLLHUP)) return Close(true);
    // Its first bytes may go behind the request before the proxy has answered it.
    if (state_ == State::kHandshake && (events & (EPOLLIN | EPOLLRDHUP))) Handshake();
}

void RelayConnection::OnUpstreamEvents(uint32_t events) {
    switch (state_) {
        case State::kConnecting:
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Connected();
            return;
        case State::kHandshake:
            Handshake();
            return;
        case State::kRelaying:
            PumpFlows(events & (EPOLLOUT | EPOLLHUP | EPOLLERR),
                      events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR));
            return;
        case State::kClosed:
            return;
    }
}

void RelayConnection::OnTimeout() {
    // A pipelined authentication left unanswered: the proxy dropped what followed the greeting.
    if (state_ == State::kHandshake && stallArmed_ && socks_->AwaitsPipelinedAuthAnswer()) {
        return RetryOrClose(Fault::kPipelining, FailureReason::kProxyTimeout);
    }
    if (state_ == State::kHandshake) return GiveUp(FailureReason::kProxyTimeout);
    if (state_ == State::kConnecting) {
        GiveUp(route_ ? FailureReason::kProxyUnreachable : FailureReason::kDirectConnectFailed,
               "no answer to the connection in time");
    }
}

void RelayConnection::Connected() {
    if (int error = SocketError(upstream_.Get())) {
        return GiveUp(
            route_ ? FailureReason::kProxyUnreachable : FailureReason::kDirectConnectFailed,
            std::strerror(error));
    }
    if (!route_) return StartRelaying();
    // Greeting and authentication together unless the upstream is known to drop pipelined bytes;
    // the request and the client's first bytes with them once it is known to keep them.
    Socks5Mode mode = Socks5Mode::kTextbook;
    const Upstream& upstream = route_->Proxy();
    bool credentials = upstream.HasCredentials();
    if (credentials && record_->pipelining == Pipelining::kUnknown)
        mode = Socks5Mode::kAuthPipelined;
    if (credentials && record_->pipelining == Pipelining::kWorks) mode = Socks5Mode::kPipelined;
    StartHandshake(std::make_unique<Socks5Client>(upstream.user, upstream.password, target_, mode));
}

void RelayConnection::StartHandshake(std::unique_ptr<Socks5Client> socks) {
    socks_ = std::move(socks);
    state_ = State::kHandshake;
    clientEmpty_ = false;
    handshakeStart_ = EventLoop::NowMs();
    stallArmed_ = false;
    owner_->Loop().Arm(this, limits_.handshakeMs);
    Handshake();
}

bool RelayConnection::FlushHandshake() {
    while (!socks_->Output().empty()) {
        auto out = socks_->Output();
        ssize_t sent = send(upstream_.Get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (sent < 0) return WouldBlock();
        socks_->ConsumeOutput(static_cast<size_t>(sent));
    }
    return true;
}

// Puts what the client has sent so far behind the request, up to a small amount (dante keeps
// up to 2 KiB that arrive before its reply and drops the connection beyond that).
void RelayConnection::TakeEarlyData() {
    if (record_ == nullptr || record_->pipelining != Pipelining::kWorks ||
        !socks_->RequestPending() || early_.size() >= kEarlyDataMax || toUpstream_.sourceEnded ||
        toUpstream_.pending > 0 || clientEmpty_) {
        return;
    }
    char bytes[kEarlyDataMax];
    ssize_t got = recv(client_.Get(), bytes, kEarlyDataMax - early_.size(), MSG_DONTWAIT);
    if (got < 0 && WouldBlock()) clientEmpty_ = true;  // until the client's next event
    if (got == 0) toUpstream_.sourceEnded = true;
    if (got <= 0) return;  // nothing yet; a failure shows once relaying
    socks_->AppendEarlyData({reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(got)});
    early_.append(bytes, static_cast<size_t>(got));
}

void RelayConnection::Handshake() {
    uint8_t answer[512];
    for (;;) {
        TakeEarlyData();
        bool pipelinedAuth = socks_->PipelinedAuthUnanswered();
        if (!FlushHandshake()) {
            return RetryOrClose(pipelinedAuth ? Fault::kPipelining : Fault::kClosed,
                                FailureReason::kProxyClosed, std::strerror(errno));
        }
        if (socks_->State() != Socks5State::kInProgress) break;
        // The answers to everything sent so far in one read, and the destination's first bytes
        // behind them if they came along: those lead the stream to the client.
        ssize_t got = recv(upstream_.Get(), answer, sizeof answer, 0);
        if (got < 0 && WouldBlock()) break;
        if (got <= 0) {
            return RetryOrClose(pipelinedAuth ? Fault::kPipelining : Fault::kClosed,
                                FailureReason::kProxyClosed,
                                got < 0 ? std::strerror(errno) : std::string_view());
        }
        size_t consumed = 0;
        socks_->Feed({answer, static_cast<size_t>(got)}, &consumed);
        if (socks_->State() == Socks5State::kConnected && consumed < static_cast<size_t>(got)) {
            LeadWith(toClient_, answer + consumed, static_cast<size_t>(got) - consumed);
        }
        if (socks_->State() == Socks5State::kFailed) {
            Socks5Error error = socks_->Error();
            bool mangled = error == Socks5Error::kBadVersion || error == Socks5Error::kBadReply;
            return RetryOrClose(pipelinedAuth && mangled ? Fault::kPipelining : Fault::kOther,
                                FailureOfSocks5(error, socks_->ReplyCode()));
        }
        if (pipelinedAuth && !socks_->PipelinedAuthUnanswered()) {
            // The authentication sent with the greeting was answered: the proxy keeps such bytes.
            record_->pipelining = Pipelining::kWorks;
            stallArmed_ = false;
            owner_->Loop().Arm(this, limits_.handshakeMs);
        }
        if (socks_->AwaitsPipelinedAuthAnswer() && !stallArmed_) {
            int64_t greeting = EventLoop::NowMs() - handshakeStart_;
            int64_t limit =
                std::min<int64_t>(limits_.handshakeMs, limits_.pipelineStallMs + 4 * greeting);
            owner_->Loop().Arm(this, static_cast<int>(limit));
            stallArmed_ = true;
        }
    }
    if (socks_->State() == Socks5State::kConnected) return StartRelaying();
    if (socks_->State() == Socks5State::kFailed) {  // a request it cannot send
        RetryOrClose(Fault::kOther, FailureOfSocks5(socks_->Error(), socks_->ReplyCode()));
    }
}

void RelayConnection::RetryOrClose(Fault fault, FailureReason reason, std::string_view detail) {
    bool retry = false;
    if (!retried_ && record_ != nullptr) {
        if (fault == Fault::kPipelining) {
            // The proxy never answered the authentication, so it made no connection: the first
            // bytes, if any went out, reached nobody and go again.
            record_->pipelining = Pipelining::kBroken;
            retry = true;
        } else if (fault == Fault::kClosed && fromPool_) {
            // A warm connection the proxy had let go. Once first bytes went out on it they may
            // have reached the destination: those are not sent twice.
            owner_->Pool().TurnOff(*record_);
            retry = early_.empty();
        }
    }
    if (!retry) return GiveUp(reason, detail);
    retried_ = true;
    fromPool_ = false;
    owner_->Loop().Remove(upstream_.Get());
    CloseWithReset(upstream_);
    socks_.reset();
    if (!early_.empty()) {
        // They go first once the new handshake is done.
        LeadWith(toUpstream_, early_.data(), early_.size());
        std::string().swap(early_);
    }
    ConnectToProxy();
}

void RelayConnection::StartRelaying() {
    owner_->Loop().Disarm(this);
    // The client's first bytes that went out behind the request are carried; what the proxy's
    // socket could not take yet (always the end of them) is counted once written.
    const size_t waiting = socks_ ? socks_->Output().size() : 0;
    toUpstream_.carried += early_.size() - std::min(waiting, early_.size());
    if (socks_ && !socks_->Output().empty()) {
        // First bytes the proxy's socket could not take yet: they lead the stream.
        auto rest = socks_->Output();
        LeadWith(toUpstream_, rest.data(), rest.size());
    }
    if (record_ != nullptr) {
        record_->proven = true;
        owner_->Pool().NoteDemand(*record_);
    }
    socks_.reset();
    route_.reset();
    record_ = nullptr;
    std::string().swap(early_);
    state_ = State::kRelaying;
    PumpFlows(true, true);
}

void RelayConnection::Resume() {
    waitingForTime_ = false;
    if (state_ == State::kRelaying) PumpFlows(true, true);
}

void RelayConnection::PumpFlows(bool toUpstream, bool toClient) {
    if (waitingForTime_) return;  // already queued for another round of both flows
    bool more = false;
    for (auto [wanted, flow, from, to] :
         {std::tuple{toUpstream, &toUpstream_, client_.Get(), upstream_.Get()},
          std::tuple{toClient, &toClient_, upstream_.Get(), client_.Get()}}) {
        if (!wanted) continue;
        PumpResult result = Pump(*flow, from, to);
        if (result == PumpResult::kFailed) return Close(true);
        more = more || result == PumpResult::kMore;
    }
    if (toUpstream_.Done() && toClient_.Done()) return Close(false);
    if (more) {
        waitingForTime_ = true;
        owner_->WantsMoreTime(this);
    }
}

RelayConnection::PumpResult RelayConnection::Pump(Flow& flow, int from, int to) {
    for (int round = 0;;) {
        if (flow.Done()) return PumpResult::kEnded;
        if (flow.pending > 0) {
            PumpResult drained = Drain(flow, to);
            if (drained != PumpResult::kMore) return drained;
            continue;
        }
        if (flow.sourceEnded) {
            flow.shutDown = true;
            shutdown(to, SHUT_WR);
            return PumpResult::kEnded;
        }
        if (++round > kRoundsPerTurn) return PumpResult::kMore;
        if (flow.bulk && !flow.pipeWrite.Valid() && !flow.noPipe) {
            int fds[2];
            if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
                flow.pipeRead.Reset(fds[0]);
                flow.pipeWrite.Reset(fds[1]);
                // A larger pipe moves more per call; the default size serves as well.
                fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
            } else {
                flow.noPipe = true;
            }
        }
        if (!flow.pipeWrite.Valid()) {
            PumpResult copied = Copy(flow, from, to);
            if (copied != PumpResult::kMore) return copied;
            continue;
        }
        // Reading only into an empty pipe means EAGAIN can only come from the socket.
        ssize_t moved = splice(from, nullptr, flow.pipeWrite.Get(), nullptr, kPipeSize,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved > 0) {
            flow.pending = static_cast<size_t>(moved);
        } else if (moved == 0) {
            flow.sourceEnded = true;
        } else {
            return WouldBlock() ? PumpResult::kBlocked : PumpResult::kFailed;
        }
    }
}

// Bytes a flow carries before anything else it reads (a flow leads with at most one such piece).
void RelayConnection::LeadWith(Flow& flow, const void* bytes, size_t size) {
    flow.buffer = std::make_unique<char[]>(size);
    std::memcpy(flow.buffer.get(), bytes, size);
    flow.bufferStart = 0;
    flow.pending = size;
}

// Writes out what waits; kMore once nothing does.
RelayConnection::PumpResult RelayConnection::Drain(Flow& flow, int to) {
    while (flow.pending > 0) {
        ssize_t sent;
        if (flow.buffer) {
            sent = send(to, flow.buffer.get() + flow.bufferStart, flow.pending, MSG_NOSIGNAL);
        } else {
            sent = splice(flow.pipeRead.Get(), nullptr, to, nullptr, flow.pending,
                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        }
        if (sent < 0) return WouldBlock() ? PumpResult::kBlocked : PumpResult::kFailed;
        flow.pending -= static_cast<size_t>(sent);
        flow.bufferStart += static_cast<size_t>(sent);
        flow.carried += static_cast<size_t>(sent);
    }
    flow.buffer.reset();  // an idle flow holds no memory
    flow.bufferStart = 0;
    return PumpResult::kMore;
}

// One read through the scratch buffer and one write; kMore when the source may have more.
RelayConnection::PumpResult RelayConnection::Copy(Flow& flow, int from, int to) {
    static thread_local char scratch[kScratchSize];
    ssize_t got = recv(from, scratch, sizeof scratch, 0);
    if (got == 0) {
        flow.sourceEnded = true;
        return PumpResult::kMore;
    }
    if (got < 0) return WouldBlock() ? PumpResult::kBlocked : PumpResult::kFailed;
    size_t size = static_cast<size_t>(got);
    if (size == sizeof scratch) flow.bulk = true;
    ssize_t sent = send(to, scratch, size, MSG_NOSIGNAL);
    if (sent < 0 && !WouldBlock()) return PumpResult::kFailed;
    size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
    flow.carried += done;
    if (done < size) {
        flow.buffer = std::make_unique<char[]>(size - done);
        std::memcpy(flow.buffer.get(), scratch + done, size - done);
        flow.bufferStart = 0;
        flow.pending = size - done;
    }
    return PumpResult::kMore;
}

void RelayConnection::GiveUpConnect(const sockaddr* way) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) return GiveUp(FailureReason::kOutOfDescriptors);
    GiveUp(route_ ? FailureReason::kProxyUnreachable : FailureReason::kDirectConnectFailed,
           AddressText(way) + ": " + std::strerror(error));
}

void RelayConnection::GiveUp(FailureReason reason, std::string_view detail) {
    if (state_ == State::kClosed) return;
    if (FailureLog* log = owner_->Failures()) log->Record(reason, detail);
    Close(true);
}

void RelayConnection::Close(bool reset) {
    if (state_ == State::kClosed) return;
    Unwatch();
    if (reset) {
        CloseWithReset(client_);
        CloseWithReset(upstream_);
    } else {
        client_.Reset();
        upstream_.Reset();
    }
    // What was carried stays for the totals.
    const uint64_t up = toUpstream_.carried, down = toClient_.carried;
    toUpstream_ = Flow();
    toClient_ = Flow();
    toUpstream_.carried = up;
    toClient_.carried = down;
    socks_.reset();
    route_.reset();
    record_ = nullptr;
    std::string().swap(early_);
    state_ = State::kClosed;
    owner_->Finished(this);
}

FlowStatus RelayConnection::Status() const {
    FlowStatus status;
    status.program = program_.Full();
    const sockaddr_storage destination = destination_.Full();
    status.destination = named_ ? target_.address + ":" + std::to_string(target_.port)
                                : AddressText(reinterpret_cast<const sockaddr*>(&destination));
    status.bytesUp = toUpstream_.carried;
    status.bytesDown = toClient_.carried;
    status.startedMs = startedMs_;
    switch (state_) {
        case State::kConnecting:
            status.state = "connecting";
            break;
        case State::kHandshake:
            status.state = "handshake";
            break;
        case State::kRelaying:
            status.state = "relaying";
            break;
        case State::kClosed:
            status.state = "closed";
            break;
    }
    return status;
}

}  // namespace varnelo::interceptor
