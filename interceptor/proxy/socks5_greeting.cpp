/*
 * Runs the SOCKS5 method selection and, with credentials, the username/password sub-negotiation as
 * a two-step state machine. Start appends the greeting, plus the authentication when pipelined.
 * Feed passes each two-byte answer to OnMethod or OnAuth according to step_. Every failure goes
 * through Fail, which records the error and moves to kFailed. After kFailed or kDone, Start and
 * Feed do nothing, so a greeting refused by its constructor never emits a byte.
 */
#include "interceptor/proxy/socks5_greeting.h"

#include <utility>

#include "interceptor/proxy/socks5_protocol.h"

namespace varnelo::interceptor {

using namespace socks5;

namespace {

// Neither field may be longer than kMaxField: the constructor refuses longer ones.
std::string PasswordRequest(const std::string& user, const std::string& password) {
    // The request is VER ULEN UNAME PLEN PASSWD. For user "al" and password "pwd" it is 1, 2, 'a',
    // 'l', 3, 'p', 'w', 'd'.
    std::string request{static_cast<char>(kAuthVersion), static_cast<char>(user.size())};
    request += user;
    request += static_cast<char>(password.size());
    request += password;
    return request;
}

}  // namespace

Socks5Greeting::Socks5Greeting(std::string user, std::string password, bool pipelineAuth)
    : user_(std::move(user)), password_(std::move(password)), pipelineAuth_(pipelineAuth) {
    // RFC 1929 carries each in one length byte.
    if (user_.size() > kMaxField || password_.size() > kMaxField) Fail(Socks5Error::kBadRequest);
}

// The one method offered: username/password with credentials, else none.
uint8_t Socks5Greeting::OfferedMethod() const {
    // Start and OnMethod both call this, so the method checked in the proxy's answer is the same
    // one that was offered.
    return Credentials() ? kMethodPassword : kMethodNone;
}

void Socks5Greeting::Start(std::string* out) {
    // A greeting that failed in its constructor appends nothing here, not even the method offer.
    if (state_ != State::kInProgress) return;
    *out += {static_cast<char>(kVersion), 1, static_cast<char>(OfferedMethod())};
    // Pipelined, the authentication goes out at once, so OnMethod must not append it a second
    // time.
    if (pipelineAuth_ && Credentials()) *out += PasswordRequest(user_, password_);
}

Socks5Greeting::State Socks5Greeting::Feed(std::span<const uint8_t, kAnswerLength> answer,
                                           std::string* out) {
    // Answers that come after the end are ignored, and the final state is returned again.
    if (state_ != State::kInProgress) return state_;
    return step_ == Step::kMethod ? OnMethod(answer[0], answer[1], out)
                                  : OnAuth(answer[0], answer[1]);
}

Socks5Greeting::State Socks5Greeting::OnMethod(uint8_t version, uint8_t method, std::string* out) {
    if (version != kVersion) return Fail(Socks5Error::kBadVersion);
    // This is stored before the refusal checks, so ChosenMethod also reports 0xFF or a method that
    // was not offered.
    chosen_ = method;
    if (method == kNoAcceptableMethod) return Fail(Socks5Error::kNoAcceptableMethod);
    // With no credentials 0x00 is offered, so a proxy choosing 0x02 fails here, and so does 0x00
    // when credentials were given.
    if (method != OfferedMethod()) return Fail(Socks5Error::kUnexpectedMethod);
    if (!Credentials()) return state_ = State::kDone;
    if (!pipelineAuth_) *out += PasswordRequest(user_, password_);  // else it went out already
    // This is the only place step_ changes, so the next Feed goes to OnAuth and AwaitsAuthAnswer
    // can turn true.
    step_ = Step::kAuth;
    return state_;
}

Socks5Greeting::State Socks5Greeting::OnAuth(uint8_t version, uint8_t status) {
    if (version != kAuthVersion) return Fail(Socks5Error::kBadVersion);
    // Any nonzero status counts as a refusal.
    if (status != 0) return Fail(Socks5Error::kAuthFailed);
    return state_ = State::kDone;
}

// Returns kFailed so that callers can write return Fail(...).
Socks5Greeting::State Socks5Greeting::Fail(Socks5Error error) {
    error_ = error;
    return state_ = State::kFailed;
}

}  // namespace varnelo::interceptor
