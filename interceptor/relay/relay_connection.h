// One relayed connection: connect (to the upstream proxy or the destination), the SOCKS5
// handshake, then both directions until each side has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "base/unique_fd.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/failure_reason.h"
#include "interceptor/common/flow_status.h"
#include "interceptor/proxy/socks5_client.h"
#include "interceptor/proxy/upstream_route.h"
#include "interceptor/relay/warm_pool.h"

namespace varnelo::interceptor {

class RelayConnection;

// What a connection asks of the relay that owns it.
class RelayOwner {
  public:
    virtual EventLoop& Loop() = 0;
    virtual void Finished(RelayConnection* connection) = 0;       // closed; free it after the batch
    virtual void WantsMoreTime(RelayConnection* connection) = 0;  // call Resume() next round
    // Where a connection that gives up records why (none: not recorded).
    virtual FailureLog* Failures() { return nullptr; }
    // What is known about upstreams, and their warm connections.
    virtual WarmPool& Pool() = 0;

  protected:
    ~RelayOwner() = default;
};

class RelayConnection final : private EventLoop::Timer {
  public:
    struct Limits {
        int connectMs;
        int handshakeMs;
        uint32_t mark;
        // How long a pipelined authentication may go unanswered, on top of four times the time
        // the greeting's answer took, before the proxy counts as one that drops pipelined bytes.
        int pipelineStallMs = 1500;
    };

    RelayConnection(RelayOwner* owner, UniqueFd client, Limits limits);
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    // Starts the way out. On failure the connection finishes at once (reported to the owner).
    void Begin(const sockaddr* destination, socklen_t length, std::shared_ptr<UpstreamRoute> route);

    // Before Begin: the proxy is asked for this name rather than the destination's address;
    // `hold` is kept while the connection lives.
    void AskForName(Socks5Target target, std::shared_ptr<void> hold) {
        named_ = true;
        target_ = std::move(target);
        hold_ = std::move(hold);
    }

    // Carries on pumping after WantsMoreTime.
    void Resume();

    // Closes both sides with a reset, without telling the owner (the relay is going away).
    void Abandon();

    bool Finished() const { return state_ == State::kClosed; }

    // For the status snapshot (the relay's thread): the program's end of the connection, set
    // once when it is accepted, and what the connection is doing and has carried.
    void SetProgram(const sockaddr_storage& peer) {
        program_ = CompactAddress::From(reinterpret_cast<const sockaddr*>(&peer));
    }
    FlowStatus Status() const;
    uint64_t BytesUp() const { return toUpstream_.carried; }
    uint64_t BytesDown() const { return toClient_.carried; }

  private:
    enum class State { kConnecting, kHandshake, kRelaying, kClosed };

    // One direction of the stream, from one socket to the other. Small amounts are copied
    // through a scratch buffer; once a read fills it, the flow switches to splicing through a
    // pipe of its own (no copy through user space). Bytes the receiver could not take yet wait
    // in the pipe, or in a buffer of the flow's own that exists only while they wait.
    struct Flow {
        UniqueFd pipeRead, pipeWrite;
        size_t pending = 0;  // bytes in the pipe or the buffer, not yet written on
        std::unique_ptr<char[]> buffer;
        size_t bufferStart = 0;
        bool bulk = false;    // reads fill the scratch buffer: splice from now on
        bool noPipe = false;  // a pipe could not be had: keep copying
        bool sourceEnded = false;
        bool shutDown = false;  // the end passed on with shutdown(SHUT_WR)
        uint64_t carried = 0;   // bytes written on to the receiver
        bool Done() const { return shutDown; }
    };

    // Reports events on one of the two sockets to the connection.
    struct Side : EventLoop::Handler {
        RelayConnection* connection = nullptr;
        bool upstream = false;
        void OnEvents(uint32_t events) override;
    };

    enum class PumpResult { kBlocked, kEnded, kMore, kFailed };

    void OnClientEvents(uint32_t events);
    void OnUpstreamEvents(uint32_t events);
    void OnTimeout() override;
    void ConnectToProxy();
    void Connected();
    void StartHandshake(std::unique_ptr<Socks5Client> socks);
    void Handshake();
    bool FlushHandshake();
    void TakeEarlyData();
    // The handshake failed in a way that the textbook handshake on a new connection may avoid:
    // retries once, unseen by the client; otherwise closes.
    enum class Fault {
        kOther,       // an answer that a new connection would not change
        kPipelining,  // the proxy dropped or mangled what came behind the greeting
        kClosed,      // the proxy closed or reset the connection before its answer
    };
    // Closes (recording `reason`) when no retry is made.
    void RetryOrClose(Fault fault, FailureReason reason, std::string_view detail = {});
    void StartRelaying();
    // Pumps the flows the events concern (both when events is 0); closes on failure or when
    // both flows have ended.
    void PumpFlows(bool toUpstream, bool toClient);
    PumpResult Pump(Flow& flow, int from, int to);
    static void LeadWith(Flow& flow, const void* bytes, size_t size);
    PumpResult Drain(Flow& flow, int to);
    PumpResult Copy(Flow& flow, int from, int to);
    void Close(bool reset);
    // Records why the connection could not be carried, then closes it with a reset.
    void GiveUp(FailureReason reason, std::string_view detail = {});
    // A connect could not even start (errno tells why).
    void GiveUpConnect(const sockaddr* way);
    void Unwatch();

    RelayOwner* owner_;
    Limits limits_;
    UniqueFd client_;
    UniqueFd upstream_;
    Side clientSide_, upstreamSide_;
    Flow toUpstream_, toClient_;
    std::unique_ptr<Socks5Client> socks_;
    Socks5Target target_;
    bool named_ = false;
    std::shared_ptr<void> hold_;
    std::shared_ptr<UpstreamRoute> route_;  // the proxy, fixed when accepted; null: direct
    UpstreamRecord* record_ = nullptr;      // the upstream's record when via the proxy
    // The client's first bytes, sent behind the CONNECT request before its reply; kept until the
    // reply so that a retry can send them again.
    std::string early_;
    int64_t handshakeStart_ = 0;
    State state_ = State::kConnecting;
    bool waitingForTime_ = false;
    std::optional<SocketAddress>
        proxy_;              // the upstream's address, fixed when the connection begins
    bool fromPool_ = false;  // the upstream connection was a warm one
    bool retried_ = false;
    bool stallArmed_ = false;
    CompactAddress program_;      // the captured program's end
    CompactAddress destination_;  // where it was headed (see target_ for a name)
    int64_t startedMs_ = 0;
    // The client's socket was found empty during the handshake and no event came since: its first
    // bytes are not looked for again at each step of the proxy's answer.
    bool clientEmpty_ = false;
};

}  // namespace varnelo::interceptor
