// The opening every SOCKS5 exchange of this library shares: the method selection (RFC 1928
// section 3) and, with credentials, the username/password sub-negotiation (RFC 1929). A state
// machine that does no I/O: Start() gives the first bytes to send, and each two-byte answer of
// the proxy, fed whole, gives what goes out next. The TCP CONNECT (Socks5Client), the UDP
// ASSOCIATE (Socks5UdpAssociate) and the proxy check all begin with it; the two requests are
// the step after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace varnelo::interceptor {

enum class Socks5Error {
    kNone,
    kBadVersion,          // the proxy does not speak SOCKS5 (or the auth sub-negotiation version)
    kNoAcceptableMethod,  // the proxy refused every method offered (0xFF)
    kUnexpectedMethod,    // the proxy chose a method that was not offered
    kAuthFailed,          // user name or password refused
    kConnectRefused,      // CONNECT answered with a nonzero reply code: see ReplyCode()
    kBadReply,            // malformed reply (unknown address type...)
    kBadRequest,          // the request cannot be expressed (unusable target, field too long)
};

class Socks5Greeting {
  public:
    enum class State { kInProgress, kDone, kFailed };

    // Both answers are two bytes: VER METHOD, then VER STATUS.
    static constexpr size_t kAnswerLength = 2;

    // Empty user and password: offers "no authentication" only; otherwise "username/password"
    // only, so that a proxy cannot quietly pass around the configured credentials.
    // `pipelineAuth`: the authentication goes out with the greeting instead of after its
    // answer. A user name or password longer than 255 bytes fails at once (kBadRequest).
    Socks5Greeting(std::string user, std::string password, bool pipelineAuth = false);

    // Appends the first bytes to send (the greeting, and the authentication when pipelined).
    void Start(std::string* out);
    // One whole answer to the step in progress; appends what is to be sent next to *out.
    State Feed(std::span<const uint8_t, kAnswerLength> answer, std::string* out);

    State Current() const { return state_; }
    Socks5Error Error() const { return error_; }
    bool Credentials() const { return !user_.empty() || !password_.empty(); }
    // The method offered, and the one the proxy chose (when its answer came).
    uint8_t OfferedMethod() const;
    uint8_t ChosenMethod() const { return chosen_; }
    const std::string& User() const { return user_; }
    // The authentication went out with the greeting and is unanswered; AwaitsAuthAnswer: and the
    // greeting is answered, only the authentication's answer is missing.
    bool AuthUnanswered() const {
        return pipelineAuth_ && Credentials() && state_ == State::kInProgress;
    }
    bool AwaitsAuthAnswer() const { return AuthUnanswered() && step_ == Step::kAuth; }

  private:
    enum class Step { kMethod, kAuth };

    State OnMethod(uint8_t version, uint8_t method, std::string* out);
    State OnAuth(uint8_t version, uint8_t status);
    State Fail(Socks5Error error);

    std::string user_, password_;
    bool pipelineAuth_;
    Step step_ = Step::kMethod;
    State state_ = State::kInProgress;
    Socks5Error error_ = Socks5Error::kNone;
    uint8_t chosen_ = 0;
};

}  // namespace varnelo::interceptor
