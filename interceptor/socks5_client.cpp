/*
 * Drives the client side of a SOCKS5 handshake as a byte-level state machine with no socket of its
 * own. The caller sends what Output() returns, reports sent bytes through ConsumeOutput, and
 * passes received bytes to Feed, which takes only as many as BytesWanted asks for and calls
 * Advance at each complete message. Start queues the greeting, and depending on the mode also the
 * auth and CONNECT requests, ahead of the answers they depend on. A client built without a target
 * parks in the ready state after authentication until Request gives it one. Any error clears both
 * buffers and leaves a code that ErrorText words.
 */
#include "interceptor/socks5_client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <netinet/in.h>

namespace varnelo::interceptor {
namespace {

// Wire values of the protocol and its username/password sub-negotiation; the three address types
// are the values written to and read from the ATYP byte.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodPassword = 0x02;
constexpr uint8_t kNoAcceptable = 0xFF;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kTypeIpv4 = 1;
constexpr uint8_t kTypeName = 3;
constexpr uint8_t kTypeIpv6 = 4;

// Reads a byte as unsigned so comparisons with the constants above hold for values of 0x80 and up;
// Advance indexes only within the bytes already gathered for the current message.
uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Words the REP byte of a CONNECT reply; success (0) never reaches here, because only a nonzero
// code fails the handshake.
const char* ReplyText(uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown reply code";
    }
}

}  // namespace

// Copies the sockaddr into the family's concrete struct before reading it, so the caller's storage
// must be at least that large. Address bytes stay in network order and the port becomes host
// order; another family leaves the target default-constructed.
Socks5Target Socks5Target::FromAddress(const sockaddr* address) {
    Socks5Target target;
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        target.addressType = kTypeIpv4;
        target.address.assign(reinterpret_cast<const char*>(&in.sin_addr), 4);
        target.port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        // An IPv4-mapped address goes out as the IPv4 address it stands for.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            target.addressType = kTypeIpv4;
            target.address.assign(reinterpret_cast<const char*>(&in6.sin6_addr) + 12, 4);
        } else {
            target.addressType = kTypeIpv6;
            target.address.assign(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
        }
        target.port = ntohs(in6.sin6_port);
    }
    return target;
}

// The name is sent as given for the proxy to resolve; Usable later limits it to 1..255 bytes, what
// its one length byte can carry.
Socks5Target Socks5Target::FromName(std::string name, uint16_t port) {
    Socks5Target target;
    target.addressType = kTypeName;
    target.address = std::move(name);
    target.port = port;
    return target;
}

// The first flight is queued during construction, so Output() has bytes to send right away.
Socks5Client::Socks5Client(std::string user, std::string password, Socks5Target target,
                           Socks5Mode mode)
    : user_(std::move(user)), password_(std::move(password)), target_(std::move(target)),
      hasTarget_(true), mode_(mode) {
    Start();
}

// Without a target, the handshake stops after authentication until Request supplies one.
Socks5Client::Socks5Client(std::string user, std::string password, Socks5Mode mode)
    : user_(std::move(user)), password_(std::move(password)), mode_(mode) {
    Start();
}

namespace {

// Checks that the address length matches its type, so QueueConnectRequest writes a well-formed
// request.
bool Usable(const Socks5Target& target) {
    return (target.addressType == kTypeIpv4 && target.address.size() == 4) ||
           (target.addressType == kTypeIpv6 && target.address.size() == 16) ||
           (target.addressType == kTypeName && !target.address.empty() && target.address.size() <= 255);
}

}  // namespace

void Socks5Client::Start() {
    // The auth request stores each length in one byte, so longer credentials, or an unusable
    // target, fail before anything is queued.
    if ((hasTarget_ && !Usable(target_)) || user_.size() > 255 || password_.size() > 255) {
        Fail(Socks5Error::kBadRequest);
        return;
    }
    // Greeting: version, one method, then that method, e.g. 05 01 02 when WithPassword() holds.
    output_ = {static_cast<char>(kVersion), 1,
               static_cast<char>(WithPassword() ? kMethodPassword : kMethodNone)};
    // Outside textbook mode the auth request follows the greeting without waiting for the method
    // answer; Advance then does not queue it again.
    if (mode_ != Socks5Mode::kTextbook && WithPassword()) QueueAuthRequest();
    // Pipelined mode also queues CONNECT now, which lets AppendEarlyData place payload behind it
    // before any answer arrives.
    if (mode_ == Socks5Mode::kPipelined && hasTarget_) QueueConnectRequest();
    Expect(Step::kMethod, 2);
}

// Only a client parked in the ready state accepts a target; other calls are ignored. The state is
// set to in progress before validation so a bad target ends as a readable failure.
void Socks5Client::Request(const Socks5Target& target) {
    if (state_ != Socks5State::kReady) return;
    target_ = target;
    hasTarget_ = true;
    state_ = Socks5State::kInProgress;
    if (!Usable(target_)) return Fail(Socks5Error::kBadRequest);
    QueueConnectRequest();
    // Five bytes: the fixed head plus the first address byte, which for a name is its length.
    Expect(Step::kReplyHead, 5);
}

// Payload may only follow a queued CONNECT, so it reaches the wire after the request; otherwise
// nothing is taken and false is returned.
bool Socks5Client::AppendEarlyData(std::span<const uint8_t> data) {
    if (state_ != Socks5State::kInProgress || !connectQueued_) return false;
    output_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
}

// True while credentials sent ahead are unconfirmed: from the greeting until the auth answer is
// parsed.
bool Socks5Client::PipelinedAuthUnanswered() const {
    return mode_ != Socks5Mode::kTextbook && WithPassword() && state_ == Socks5State::kInProgress &&
           (step_ == Step::kMethod || step_ == Step::kAuth);
}

bool Socks5Client::AwaitsPipelinedAuthAnswer() const {
    return PipelinedAuthUnanswered() && step_ == Step::kAuth;
}

// Starts a new message: the gathered input is dropped and Feed collects exactly `bytes` more.
void Socks5Client::Expect(Step step, size_t bytes) {
    step_ = step;
    input_.clear();
    wanted_ = bytes;
}

// With no target, nothing is wanted in kReady, which stops Feed; otherwise CONNECT is queued
// unless pipelined mode already did.
void Socks5Client::AfterAuthentication() {
    if (!hasTarget_) {
        step_ = Step::kReady;
        state_ = Socks5State::kReady;
        input_.clear();
        wanted_ = 0;
        return;
    }
    if (!connectQueued_) QueueConnectRequest();
    Expect(Step::kReplyHead, 5);
}

// The unsent tail of the queue; an append or a ConsumeOutput that empties the buffer invalidates
// the span.
std::span<const uint8_t> Socks5Client::Output() const {
    return {reinterpret_cast<const uint8_t*>(output_.data()) + outputSent_, output_.size() - outputSent_};
}

// Clamped to what is pending, e.g. ConsumeOutput(5) with 3 pending consumes 3; once everything is
// sent the buffer resets instead of growing across steps.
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

// Can advance through several messages in one call and leaves bytes after the handshake
// unconsumed. E.g. without a password, 2 method bytes, a 10-byte IPv4 reply and 3 payload bytes:
// takes 2, 5, then 5, ends connected with *consumed = 12.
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
        case Step::kMethod: {
            // Each step checks the version byte first, so a peer that is not SOCKS5 fails as
            // kBadVersion.
            if (Byte(input_, 0) != kVersion) return Fail(Socks5Error::kBadVersion);
            uint8_t method = Byte(input_, 1);
            if (method == kNoAcceptable) return Fail(Socks5Error::kNoAcceptableMethod);
            if (method != (WithPassword() ? kMethodPassword : kMethodNone)) {
                return Fail(Socks5Error::kUnexpectedMethod);
            }
            if (!WithPassword()) return AfterAuthentication();
            if (mode_ == Socks5Mode::kTextbook) QueueAuthRequest();  // else it went out already
            // The auth answer is two bytes: sub-negotiation version and status, 0 meaning
            // accepted.
            Expect(Step::kAuth, 2);
            return;
        }
        case Step::kAuth:
            if (Byte(input_, 0) != kAuthVersion) return Fail(Socks5Error::kBadVersion);
            if (Byte(input_, 1) != 0) return Fail(Socks5Error::kAuthFailed);
            AfterAuthentication();
            return;
        case Step::kReplyHead: {
            // VER REP RSV ATYP and the first byte of the bound address.
            if (Byte(input_, 0) != kVersion) return Fail(Socks5Error::kBadVersion);
            // Kept so ErrorText can word a refusal.
            replyCode_ = Byte(input_, 1);
            if (replyCode_ != 0) return Fail(Socks5Error::kConnectRefused);
            size_t rest;
            switch (Byte(input_, 3)) {
                // Rest of the address (one byte already read) plus two port bytes: IPv4 needs 5,
                // IPv6 17; for a name byte 4 is its length, e.g. 11 needs 13.
                case kTypeIpv4: rest = 4 - 1 + 2; break;
                case kTypeIpv6: rest = 16 - 1 + 2; break;
                case kTypeName: rest = Byte(input_, 4) + 2; break;
                default: return Fail(Socks5Error::kBadReply);
            }
            step_ = Step::kReplyRest;
            // wanted_ grows from 5, so input_ keeps the head and Feed keeps appending to it.
            wanted_ = input_.size() + rest;
            return;
        }
        // The bound address and port go unused; the reply only has to be complete.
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

// Version 1, then user and password, each behind a one-byte length that Start bounded to 255.
void Socks5Client::QueueAuthRequest() {
    output_ += static_cast<char>(kAuthVersion);
    output_ += static_cast<char>(user_.size());
    output_ += user_;
    output_ += static_cast<char>(password_.size());
    output_ += password_;
}

// Version, command, reserved zero, address type, the address (a name behind its length byte), then
// the port high byte first.
void Socks5Client::QueueConnectRequest() {
    output_ += static_cast<char>(kVersion);
    output_ += static_cast<char>(kCommandConnect);
    output_ += '\0';
    output_ += static_cast<char>(target_.addressType);
    if (target_.addressType == kTypeName) output_ += static_cast<char>(target_.address.size());
    output_ += target_.address;
    output_ += static_cast<char>(target_.port >> 8);
    output_ += static_cast<char>(target_.port & 0xFF);
    // Tells AfterAuthentication and AppendEarlyData that the request is already queued.
    connectQueued_ = true;
}

// Drops unsent output and partial input, so nothing more goes out and Feed takes no more bytes.
void Socks5Client::Fail(Socks5Error error) {
    state_ = Socks5State::kFailed;
    error_ = error;
    output_.clear();
    outputSent_ = 0;
    input_.clear();
    wanted_ = 0;
}

// kNone gives an empty text; a refusal appends the proxy's reply wording.
std::string Socks5Client::ErrorText() const {
    switch (error_) {
        case Socks5Error::kNone: return {};
        case Socks5Error::kBadVersion: return "the proxy does not speak SOCKS5";
        case Socks5Error::kNoAcceptableMethod: return "the proxy accepts none of the offered methods";
        case Socks5Error::kUnexpectedMethod: return "the proxy chose a method that was not offered";
        case Socks5Error::kAuthFailed: return "the proxy refused the user name or password";
        case Socks5Error::kConnectRefused:
            return std::string("the proxy refused the connection: ") + ReplyText(replyCode_);
        case Socks5Error::kBadReply: return "malformed reply from the proxy";
        case Socks5Error::kBadRequest: return "the request cannot be sent to the proxy";
    }
    return {};
}

}  // namespace varnelo::interceptor
