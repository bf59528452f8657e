/*
 * Runs the client half of a SOCKS5 handshake as a machine that does no I/O: Start or Request
 * queues bytes in output_, the caller drains them through Output and ConsumeOutput, and Feed
 * gathers the proxy's answers in input_ until wanted_ bytes are there, then Advance acts on the
 * step_ that is due. Greeting and authentication answers go to Socks5Greeting, which may queue the
 * next message into the same output_. The CONNECT reply is read in two parts, because its length
 * is known only from its fourth and fifth bytes. Fail empties every buffer, so a failed client
 * neither sends nor takes anything more.
 */
#include "interceptor/proxy/socks5_client.h"

#include <algorithm>
#include <utility>

namespace varnelo::interceptor {

using namespace socks5;

namespace {

// Reads a char of the answer as an unsigned byte; the caller makes sure that i is below s.size().
uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Wording for the CONNECT reply codes of RFC 1928; 0 (success) and any code above 8 fall to the
// default text.
const char* ReplyText(uint8_t code) {
    switch (code) {
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown reply code";
    }
}

}  // namespace

// The third greeting argument is true for both pipelined modes, false only for kTextbook.
Socks5Client::Socks5Client(std::string user, std::string password, Socks5Target target,
                           Socks5Mode mode)
    : greeting_(std::move(user), std::move(password), mode != Socks5Mode::kTextbook),
      target_(std::move(target)),
      hasTarget_(true),
      mode_(mode) {
    Start();
}

Socks5Client::Socks5Client(std::string user, std::string password, Socks5Mode mode)
    : greeting_(std::move(user), std::move(password), mode != Socks5Mode::kTextbook), mode_(mode) {
    Start();
}

// A client built without a target skips the Writable check here and is checked in Request instead.
void Socks5Client::Start() {
    // A user name or password too long for RFC 1929 fails the greeting at once.
    if ((hasTarget_ && !Writable(target_)) ||
        greeting_.Current() == Socks5Greeting::State::kFailed) {
        Fail(Socks5Error::kBadRequest);
        return;
    }
    greeting_.Start(&output_);
    // Only kPipelined queues CONNECT behind the greeting; kAuthPipelined queues it in
    // AfterAuthentication.
    if (mode_ == Socks5Mode::kPipelined && hasTarget_) QueueConnectRequest();
    Expect(Step::kGreeting, Socks5Greeting::kAnswerLength);
}

// Ignored in every state but kReady. The state is set to kInProgress before the check so that
// Fail, when it runs, moves it to kFailed.
void Socks5Client::Request(const Socks5Target& target) {
    if (state_ != Socks5State::kReady) return;
    target_ = target;
    hasTarget_ = true;
    state_ = Socks5State::kInProgress;
    if (!Writable(target_)) return Fail(Socks5Error::kBadRequest);
    QueueConnectRequest();
    // Five bytes: VER, REP, RSV, ATYP and the first byte of the bound address, enough to learn the
    // reply's full length.
    Expect(Step::kReplyHead, 5);
}

bool Socks5Client::AppendEarlyData(std::span<const uint8_t> data) {
    // In textbook mode connectQueued_ is set only once authentication is answered, so earlier
    // early data is refused.
    if (state_ != Socks5State::kInProgress || !connectQueued_) return false;
    output_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
}

bool Socks5Client::PipelinedAuthUnanswered() const {
    return state_ == Socks5State::kInProgress && greeting_.AuthUnanswered();
}

bool Socks5Client::AwaitsPipelinedAuthAnswer() const {
    return state_ == Socks5State::kInProgress && greeting_.AwaitsAuthAnswer();
}

void Socks5Client::Expect(Step step, size_t bytes) {
    step_ = step;
    input_.clear();
    wanted_ = bytes;
}

void Socks5Client::AfterAuthentication() {
    if (!hasTarget_) {
        step_ = Step::kReady;
        state_ = Socks5State::kReady;
        input_.clear();
        wanted_ = 0;
        return;
    }
    // In kPipelined mode the request already went out with the greeting, so it must not be queued
    // twice.
    if (!connectQueued_) QueueConnectRequest();
    Expect(Step::kReplyHead, 5);
}

std::span<const uint8_t> Socks5Client::Output() const {
    return {reinterpret_cast<const uint8_t*>(output_.data()) + outputSent_,
            output_.size() - outputSent_};
}

// Clamped so that a count beyond what is pending cannot push outputSent_ past the end. Once
// everything is sent the buffer is emptied, and output_ stops growing from one message to the
// next.
void Socks5Client::ConsumeOutput(size_t count) {
    outputSent_ += std::min(count, output_.size() - outputSent_);
    if (outputSent_ == output_.size()) {
        output_.clear();
        outputSent_ = 0;
    }
}

size_t Socks5Client::BytesWanted() const {
    return state_ == Socks5State::kInProgress ? wanted_ - input_.size() : 0;
}

// Each step takes at most BytesWanted(), and the loop ends as soon as the state leaves
// kInProgress, so bytes behind the last reply stay untaken. With kPipelined answers of 2 + 2 + 10
// bytes followed by 4 bytes of stream, *consumed is 14.
Socks5State Socks5Client::Feed(std::span<const uint8_t> data, size_t* consumed) {
    size_t taken = 0;
    while (taken < data.size() && state_ == Socks5State::kInProgress) {
        size_t n = std::min(BytesWanted(), data.size() - taken);
        input_.append(reinterpret_cast<const char*>(data.data()) + taken, n);
        taken += n;
        if (BytesWanted() == 0) Advance();
    }
    if (consumed) *consumed = taken;
    return state_;
}

void Socks5Client::Advance() {
    switch (step_) {
        case Step::kGreeting: {
            const uint8_t answer[] = {Byte(input_, 0), Byte(input_, 1)};
            // Socks5Greeting may append the authentication request to output_ while it handles the
            // method answer.
            switch (greeting_.Feed(answer, &output_)) {
                case Socks5Greeting::State::kFailed:
                    return Fail(greeting_.Error());
                case Socks5Greeting::State::kDone:
                    return AfterAuthentication();
                case Socks5Greeting::State::kInProgress:
                    // Another answer of kAnswerLength bytes is due (the authentication status).
                    return Expect(Step::kGreeting, Socks5Greeting::kAnswerLength);
            }
            return;
        }
        case Step::kReplyHead: {
            // VER REP RSV ATYP and the first byte of the bound address.
            if (Byte(input_, 0) != kVersion) return Fail(Socks5Error::kBadVersion);
            replyCode_ = Byte(input_, 1);
            if (replyCode_ != 0) return Fail(Socks5Error::kConnectRefused);
            // The rest: the bound address beyond its first byte, then the port.
            const uint8_t type = Byte(input_, 3);
            size_t rest;
            if (type == kAddressName) {
                // Name: one length byte is already read; the rest is the name plus a 2-byte port,
                // so "host" gives 4 + 2 = 6 and a total of 11.
                rest = Byte(input_, 4) + 2;
            } else if (size_t length = AddressLength(type)) {
                // IPv4 gives 4 - 1 + 2 = 5, so the whole reply is 5 + 5 = 10 bytes; IPv6 gives 15
                // + 2 = 17, for 22 bytes.
                rest = length - 1 + 2;
            } else {
                return Fail(Socks5Error::kBadReply);
            }
            step_ = Step::kReplyRest;
            // input_ is kept, so wanted_ counts from the start of the reply and covers the bytes
            // already read.
            wanted_ = input_.size() + rest;
            return;
        }
        // The bound address and the port are read only so that they are not left in the stream;
        // they are not examined.
        case Step::kReplyRest:
            step_ = Step::kDone;
            state_ = Socks5State::kConnected;
            input_.clear();
            wanted_ = 0;
            return;
        case Step::kReady:
        case Step::kDone:
            return;
    }
}

// Only for a target that Start or Request found Writable.
void Socks5Client::QueueConnectRequest() {
    // VER, CMD and a zero RSV byte, followed by ATYP, address and port.
    output_ += static_cast<char>(kVersion);
    output_ += static_cast<char>(kCommandConnect);
    output_ += '\0';
    AppendAddress(target_, &output_);
    connectQueued_ = true;
}

void Socks5Client::Fail(Socks5Error error) {
    state_ = Socks5State::kFailed;
    error_ = error;
    output_.clear();
    outputSent_ = 0;
    input_.clear();
    wanted_ = 0;
}

std::string Socks5Client::ErrorText() const {
    switch (error_) {
        case Socks5Error::kNone:
            return {};
        case Socks5Error::kBadVersion:
            return "the proxy does not speak SOCKS5";
        case Socks5Error::kNoAcceptableMethod:
            return "the proxy accepts none of the offered methods";
        case Socks5Error::kUnexpectedMethod:
            return "the proxy chose a method that was not offered";
        case Socks5Error::kAuthFailed:
            return "the proxy refused the user name or password";
        case Socks5Error::kConnectRefused:
            // replyCode_ is set only when the reply head was read, which is the case for
            // kConnectRefused.
            return std::string("the proxy refused the connection: ") + ReplyText(replyCode_);
        case Socks5Error::kBadReply:
            return "malformed reply from the proxy";
        case Socks5Error::kBadRequest:
            return "the request cannot be sent to the proxy";
    }
    return {};
}

}  // namespace varnelo::interceptor
