// The client side of a SOCKS5 CONNECT (RFC 1928): the greeting and authentication of
// Socks5Greeting, then the request, as a state machine that does no I/O: the caller sends what
// Output() holds and feeds back what the proxy answers. A caller either reads no more than
// BytesWanted(), so that no byte of the relayed stream that follows the CONNECT reply is taken, or
// reads more and passes on what Feed() leaves unconsumed as that stream's first bytes.
//
// Textbook mode sends each message once the answer to the one before has come. Pipelined mode
// sends the greeting, the authentication and the request in one go and then reads the three
// answers in turn: one round trip instead of three, for proxies that keep bytes that arrive
// before they answered (dante does; microsocks handles one message per read and drops the rest,
// so a pipelined handshake stalls there and must be retried the textbook way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "interceptor/proxy/socks5_greeting.h"
#include "interceptor/proxy/socks5_protocol.h"

namespace varnelo::interceptor {

// kReady: authenticated and waiting for Request() (a client made without a target).
enum class Socks5State { kInProgress, kReady, kConnected, kFailed };

// kAuthPipelined: greeting and authentication together, the request once they are answered.
enum class Socks5Mode { kTextbook, kAuthPipelined, kPipelined };

class Socks5Client {
  public:
    // Empty user and password: offers "no authentication" only; otherwise "username/password"
    // only, so that a proxy cannot quietly pass around the configured credentials.
    Socks5Client(std::string user, std::string password, Socks5Target target,
                 Socks5Mode mode = Socks5Mode::kTextbook);

    // Without a target: greets and authenticates, then stays kReady until Request() names the
    // target (a connection kept warm for the next relayed one).
    Socks5Client(std::string user, std::string password, Socks5Mode mode);

    // kReady only: queues the CONNECT request for target.
    void Request(const Socks5Target& target);

    // Queues bytes of the relayed stream right behind the CONNECT request, before its reply, for
    // the proxy to pass on once connected. Only while the request is queued or unanswered.
    // false (nothing queued) at any other time.
    bool AppendEarlyData(std::span<const uint8_t> data);

    // The CONNECT request is queued or out and its reply has not come yet.
    bool RequestPending() const { return connectQueued_ && state_ == Socks5State::kInProgress; }

    // The authentication went out with the greeting and is not answered yet (the greeting may
    // be). A proxy that drops pipelined bytes stalls or fails here.
    bool PipelinedAuthUnanswered() const;
    // ... and the greeting is answered: only the authentication's answer is missing.
    bool AwaitsPipelinedAuthAnswer() const;

    // Bytes to send to the proxy now; the caller reports what it sent with ConsumeOutput.
    std::span<const uint8_t> Output() const;
    void ConsumeOutput(size_t count);

    // How many bytes the next step needs (0 when done or failed).
    size_t BytesWanted() const;

    // Takes what the proxy answered, step after step within one call, up to the end of its reply
    // and never past it (the bytes behind the reply are not taken; *consumed tells how many
    // were). Any split of the answer gives the same result.
    Socks5State Feed(std::span<const uint8_t> data, size_t* consumed = nullptr);

    Socks5State State() const { return state_; }
    Socks5Error Error() const { return error_; }
    uint8_t ReplyCode() const { return replyCode_; }  // CONNECT reply code when kConnectRefused
    std::string ErrorText() const;

  private:
    enum class Step { kGreeting, kReady, kReplyHead, kReplyRest, kDone };

    void Start();
    void Fail(Socks5Error error);
    void AfterAuthentication();
    void QueueConnectRequest();
    void Expect(Step step, size_t bytes);
    void Advance();

    Socks5Greeting greeting_;
    Socks5Target target_;
    bool hasTarget_ = false;
    bool connectQueued_ = false;  // the request is out or queued
    Socks5Mode mode_;
    std::string output_;
    size_t outputSent_ = 0;
    std::string input_;  // the part of the current answer read so far
    size_t wanted_ = 0;  // total length of the current answer, as far as known
    Step step_ = Step::kGreeting;
    Socks5State state_ = Socks5State::kInProgress;
    Socks5Error error_ = Socks5Error::kNone;
    uint8_t replyCode_ = 0;
};

}  // namespace varnelo::interceptor
