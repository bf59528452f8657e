/*
 * Keeps a few SOCKS5 connections per upstream connected and authenticated, ready to be handed to
 * relayed connections. Record finds or makes the UpstreamRecord for an address and credentials;
 * NoteDemand opens a demand window and Fill starts WarmConnections up to the per-upstream limit
 * while the record is proven and not turned off. Each WarmConnection drives its own connect and
 * handshake from loop events, then waits on a lifetime timer until Take hands it over. Every
 * connection that ends goes through Finished, which moves it from owned_ to finished_ so it is
 * freed by Collect after the event batch, not while its own handler is running; a fault turns the
 * upstream's pool off.
 */
#include "interceptor/relay/warm_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "interceptor/common/socket_util.h"

namespace varnelo::interceptor {

// One warm connection: connects, greets and authenticates, then waits for Take() until its time
// is up. Any byte or end from the proxy while it waits is the proxy's doing: it stops being kept.
class WarmConnection final : private EventLoop::Handler, private EventLoop::Timer {
  public:
    WarmConnection(WarmPool* pool, UpstreamRecord* record) : pool_(pool), record_(record) {}

    bool Start(const WarmPoolLimits& limits) {
        limits_ = limits;
        fd_ = StartConnect(reinterpret_cast<const sockaddr*>(&record_->proxy), record_->proxyLength,
                           limits.mark);
        if (!fd_.Valid()) return false;
        if (!pool_->loop_.Add(fd_.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this))
            return false;
        // connectMs bounds the TCP connect and the whole greeting and authentication, because
        // Advance re-arms only once the handshake reaches kReady.
        pool_->loop_.Arm(this, limits.connectMs);
        return true;
    }

    bool Ready() const { return socks_ && socks_->State() == Socks5State::kReady; }

    // Hands the socket, still registered with the loop, and the handshake over; the connection
    // is finished afterwards and ignores what events of this round are left for it.
    WarmPool::Taken Release() {
        done_ = true;
        if (Armed()) pool_->loop_.Disarm(this);
        WarmPool::Taken taken{std::move(fd_), std::move(socks_)};
        return taken;
    }

    // Closes; with reset when the handshake had not ended (the proxy learns nothing was wanted).
    void Close() {
        done_ = true;
        Stop();
        if (Ready()) {
            fd_.Reset();
        } else {
            CloseWithReset(fd_);
        }
    }

    UpstreamRecord* Record() const { return record_; }

    // Still usable: the proxy has neither closed it nor sent anything since it got ready.
    bool StillOpen() const {
        char byte;
        ssize_t got = recv(fd_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Peeking one byte tells the three cases apart: 0 means the proxy closed, a positive count
        // means it sent something, and only EAGAIN means the socket is open and quiet.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

  private:
    void Stop() {
        if (Armed()) pool_->loop_.Disarm(this);
        if (fd_.Valid()) pool_->loop_.Remove(fd_.Get());
    }

    void OnEvents(uint32_t events) override {
        if (done_) return;
        if (!socks_) {
            // Until the connect has ended, only writability or an error is of interest;
            // readability alone is ignored.
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            if (SocketError(fd_.Get()) != 0) return Fail();
            // The pipelined mode is used only once the record knows it works; kUnknown and kBroken
            // both get the textbook exchange.
            Socks5Mode mode = record_->pipelining == Pipelining::kWorks ? Socks5Mode::kAuthPipelined
                                                                        : Socks5Mode::kTextbook;
            socks_ = std::make_unique<Socks5Client>(record_->user, record_->password, mode);
        }
        if (Ready()) {
            // The proxy spoke or closed while the connection waited.
            if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) || !StillOpen()) Fail();
            return;
        }
        if (events & EPOLLERR) return Fail();
        Advance();
    }

    void Advance() {
        uint8_t answer[64];
        for (;;) {
            while (!socks_->Output().empty()) {
                auto out = socks_->Output();
                ssize_t sent = send(fd_.Get(), out.data(), out.size(), MSG_NOSIGNAL);
                if (sent < 0) {
                    // On EAGAIN the loop still goes on to read; what was not sent goes out when
                    // the edge-triggered EPOLLOUT brings the next call.
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    return Fail();
                }
                socks_->ConsumeOutput(static_cast<size_t>(sent));
            }
            if (socks_->State() == Socks5State::kReady) {
                // Re-arming replaces the connect timer, so from now on an expiry counts as a quiet
                // end rather than a fault.
                pool_->loop_.Arm(this, limits_.lifetimeMs);
                return;
            }
            if (socks_->State() != Socks5State::kInProgress) return Fail();
            ssize_t got =
                recv(fd_.Get(), answer, std::min(sizeof answer, socks_->BytesWanted()), 0);
            if (got == 0) return Fail();
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return Fail();
            }
            socks_->Feed({answer, static_cast<size_t>(got)});
        }
    }

    void OnTimeout() override {
        if (done_) return;
        // A connection that waited its time leaves quietly; one that never got ready is a fault.
        bool ready = Ready();
        done_ = true;
        Close();
        // A connection that never got ready reports a fault, and Finished then turns the whole
        // upstream off.
        pool_->Finished(this, !ready);
    }

    void Fail() {
        done_ = true;
        Close();
        // After this the object sits in finished_, so returning through the caller's stack stays
        // valid until Collect.
        pool_->Finished(this, true);
    }

    WarmPool* pool_;
    UpstreamRecord* record_;
    WarmPoolLimits limits_{};
    UniqueFd fd_;
    std::unique_ptr<Socks5Client> socks_;
    bool done_ = false;
};

WarmPool::WarmPool(EventLoop& loop, WarmPoolLimits limits) : loop_(loop), limits_(limits) {}

WarmPool::~WarmPool() {
    // Connections in finished_ were already closed; only those still held in owned_ need it.
    for (auto& connection : owned_) connection->Close();
}

UpstreamRecord& WarmPool::Record(const sockaddr* proxy, socklen_t length, const std::string& user,
                                 const std::string& password) {
    // The key is the raw address bytes, then user and password, each behind a NUL, so the same
    // proxy with another password gets its own record.
    std::string key(reinterpret_cast<const char*>(proxy), length);
    key += '\0';
    key += user;
    key += '\0';
    key += password;
    auto& slot = records_[key];
    if (!slot) {
        slot = std::make_unique<UpstreamRecord>();
        // The copy is bounded by sockaddr_storage.
        std::memcpy(&slot->proxy, proxy, std::min<size_t>(length, sizeof slot->proxy));
        slot->proxyLength = length;
        slot->user = user;
        slot->password = password;
        // With perUpstream 0 the record starts off, and NoteDemand and Fill never open anything
        // for it.
        if (limits_.perUpstream == 0) slot->poolOff = true;
    }
    return *slot;
}

void WarmPool::NoteDemand(UpstreamRecord& record) {
    if (record.poolOff) return;
    // With the default 4000 ms, demand noted at time 10000 lets Fill start connections until
    // 14000.
    record.demandUntil = EventLoop::NowMs() + limits_.lifetimeMs;
    Fill(record);
}

void WarmPool::Fill(UpstreamRecord& record) {
    // warm counts connections still connecting as well as ready ones: with perUpstream 2, one
    // ready plus one connecting stops the loop.
    while (!record.poolOff && record.proven && record.warm.size() < limits_.perUpstream &&
           EventLoop::NowMs() < record.demandUntil) {
        auto connection = std::make_unique<WarmConnection>(this, &record);
        ++record.opened;
        // A failed Start is never added to owned_; Close removes whatever was registered, and the
        // object is destroyed at the end of this iteration.
        if (!connection->Start(limits_)) {
            connection->Close();
            TurnOff(record);
            return;
        }
        record.warm.push_back(connection.get());
        owned_.push_back(std::move(connection));
    }
}

std::optional<WarmPool::Taken> WarmPool::Take(UpstreamRecord& record) {
    for (size_t i = 0; i < record.warm.size(); ++i) {
        WarmConnection* connection = record.warm[i];
        // Connections still in their handshake are passed over.
        if (!connection->Ready()) continue;
        if (!connection->StillOpen()) {
            // Closed by the proxy before its time: the pool does not suit this upstream.
            connection->Close();
            Finished(connection, true);
            return std::nullopt;
        }
        // Release must come first: it moves the socket out before Finished parks the object and
        // may start a replacement.
        Taken taken = connection->Release();
        Finished(connection, false);
        return taken;
    }
    return std::nullopt;
}

void WarmPool::TurnOff(UpstreamRecord& record) {
    record.poolOff = true;
    std::vector<WarmConnection*> warm;
    // Emptying record.warm first makes the Finished calls of these connections return early.
    warm.swap(record.warm);
    for (WarmConnection* connection : warm) {
        connection->Close();
        auto it = std::find_if(owned_.begin(), owned_.end(), [connection](const auto& owned) {
            return owned.get() == connection;
        });
        if (it != owned_.end()) {
            // Parked, not destroyed: TurnOff can run inside a connection's own handler, through
            // Fail and Finished.
            finished_.push_back(std::move(*it));
            owned_.erase(it);
        }
    }
}

void WarmPool::Finished(WarmConnection* connection, bool upstreamFault) {
    UpstreamRecord& record = *connection->Record();
    auto it = std::find(record.warm.begin(), record.warm.end(), connection);
    if (it == record.warm.end()) return;  // already let go by TurnOff
    record.warm.erase(it);
    auto owned = std::find_if(owned_.begin(), owned_.end(),
                              [connection](const auto& o) { return o.get() == connection; });
    if (owned != owned_.end()) {
        finished_.push_back(std::move(*owned));
        owned_.erase(owned);
    }
    if (upstreamFault) return TurnOff(record);
    // Without a fault the slot is refilled, provided demand is still current.
    Fill(record);
}

void WarmPool::Collect() { finished_.clear(); }

}  // namespace varnelo::interceptor
