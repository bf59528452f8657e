/*
 * Drives Socks5Client by hand with the helpers of socks5_fixture.h: TakeOutput drains what the
 * client would send, and Feed or FeedByteByByte plays the proxy's answers. Each test checks the
 * exact bytes that go out at every point, what state the client reaches, and how many input bytes
 * it takes, so that the relayed stream behind a reply is left alone. Cases cover each handshake
 * mode, IPv4, IPv6 and name targets, every refusal and malformed answer, requests the protocol
 * cannot express, partial sends, the warm client that waits in kReady, and early data.
 */
#include "interceptor/proxy/socks5_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interceptor/proxy/socks5_fixture.h"

namespace varnelo::interceptor {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace testing;  // the handshake helpers of socks5_fixture.h

// A 10-byte success reply: VER 5, REP 0, RSV, ATYP 1, four address bytes, then a two-byte port.
const Bytes kSuccessV4 = {5, 0, 0, 1, 10, 0, 0, 7, 0x1F, 0x90};

TEST(Socks5Client, WithoutCredentialsOffersNoAuthenticationAndConnects) {
    Socks5Client client("", "", AddressTarget("192.0.2.10", 443));
    // Empty credentials offer exactly one method, "no authentication" (0).
    EXPECT_EQ(TakeOutput(client), (Bytes{5, 1, 0}));
    EXPECT_EQ(client.BytesWanted(), 2u);
    EXPECT_EQ(client.Feed(Bytes{5, 0}), Socks5State::kInProgress);
    // The port goes out big-endian: 443 becomes 0x01, 0xBB.
    EXPECT_EQ(TakeOutput(client), (Bytes{5, 1, 0, 1, 192, 0, 2, 10, 0x01, 0xBB}));
    EXPECT_EQ(client.Feed(kSuccessV4), Socks5State::kConnected);
    EXPECT_EQ(client.BytesWanted(), 0u);
    EXPECT_TRUE(client.Output().empty());
}

TEST(Socks5Client, WithCredentialsAuthenticatesByteByByteAndLeavesTheStreamAlone) {
    Socks5Client client("alice", "p:@ss", AddressTarget("2001:db8::1", 8080));
    // With credentials, the only method offered is username/password (2).
    EXPECT_EQ(TakeOutput(client), (Bytes{5, 1, 2}));
    EXPECT_EQ(FeedByteByByte(client, {5, 2}), Socks5State::kInProgress);
    // The RFC 1929 request: version 1, then a length byte before the user name and before the
    // password.
    EXPECT_EQ(TakeOutput(client),
              (Bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 5, 'p', ':', '@', 's', 's'}));
    EXPECT_EQ(FeedByteByByte(client, {1, 0}), Socks5State::kInProgress);
    // ATYP 4 and the 16 address bytes of 2001:db8::1, which are 20 01 0d b8, eleven zeros and 01.
    Bytes expectedConnect = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
    expectedConnect.insert(expectedConnect.end(), 11, 0);
    expectedConnect.insert(expectedConnect.end(), {1, 0x1F, 0x90});
    EXPECT_EQ(TakeOutput(client), expectedConnect);

    // The bound address is a name; the relayed stream follows in the same read.
    Bytes reply = {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};
    Bytes withData = reply;
    withData.insert(withData.end(), {'H', 'T', 'T', 'P'});
    size_t consumed = 0;
    EXPECT_EQ(client.Feed(withData, &consumed), Socks5State::kConnected);
    // The 11-byte reply is taken; the four stream bytes behind it are left for the caller.
    EXPECT_EQ(consumed, reply.size());
}

TEST(Socks5Client, ReadsAnIpv6BoundAddressSplitAnywhere) {
    Bytes reply = {5, 0, 0, 4};
    reply.insert(reply.end(), 16, 0xAB);
    reply.insert(reply.end(), {0x12, 0x34});
    for (size_t split = 1; split < reply.size(); ++split) {
        SCOPED_TRACE(split);
        Socks5Client client("", "", AddressTarget("192.0.2.1", 80));
        client.Feed(Bytes{5, 0});
        size_t consumed = 0;
        EXPECT_EQ(client.Feed({reply.data(), split}, &consumed), Socks5State::kInProgress);
        EXPECT_EQ(consumed, split);
        // Before the head's five bytes are in, only 5 - split is wanted; after that the full
        // 22-byte length is known and 22 - split is wanted.
        EXPECT_EQ(client.BytesWanted(), split < 5 ? 5 - split : reply.size() - split);
        EXPECT_EQ(client.Feed({reply.data() + split, reply.size() - split}),
                  Socks5State::kConnected);
    }
}

TEST(Socks5Client, MappedIpv4DestinationGoesOutAsIpv4) {
    Socks5Client client("", "", AddressTarget("::ffff:198.51.100.4", 25));
    TakeOutput(client);
    client.Feed(Bytes{5, 0});
    // An IPv4-mapped IPv6 literal is sent as ATYP 1 with its four IPv4 bytes.
    EXPECT_EQ(TakeOutput(client), (Bytes{5, 1, 0, 1, 198, 51, 100, 4, 0, 25}));
}

TEST(Socks5Client, NameTargetSendsTheName) {
    Socks5Client client("", "", Socks5Target::FromName("example.org", 443));
    TakeOutput(client);
    client.Feed(Bytes{5, 0});
    // ATYP 3, then a length byte of 11 before the name.
    Bytes expected = {5, 1, 0, 3, 11};
    for (char c : std::string("example.org")) expected.push_back(static_cast<uint8_t>(c));
    expected.insert(expected.end(), {0x01, 0xBB});
    EXPECT_EQ(TakeOutput(client), expected);
}

// One way the handshake can end in kFailed: the answers to play, and the error and reply code
// expected.
struct Failure {
    const char* name;
    bool withPassword;
    std::vector<Bytes> answers;  // the proxy's answers, in order
    Socks5Error error;
    uint8_t replyCode;
};

TEST(Socks5Client, FailsOnEveryRefusalAndMalformedAnswer) {
    std::vector<Failure> cases = {
        {"SOCKS4 answer to greeting", false, {{4, 0}}, Socks5Error::kBadVersion, 0},
        {"HTTP answer to greeting", true, {{'H', 'T'}}, Socks5Error::kBadVersion, 0},
        {"no acceptable method", true, {{5, 0xFF}}, Socks5Error::kNoAcceptableMethod, 0},
        {"no-auth chosen although password offered",
         true,
         {{5, 0}},
         Socks5Error::kUnexpectedMethod,
         0},
        {"password chosen although not offered",
         false,
         {{5, 2}},
         Socks5Error::kUnexpectedMethod,
         0},
        {"GSSAPI chosen", false, {{5, 1}}, Socks5Error::kUnexpectedMethod, 0},
        {"password refused", true, {{5, 2}, {1, 1}}, Socks5Error::kAuthFailed, 0},
        {"password refused with odd status",
         true,
         {{5, 2}, {1, 0xFF}},
         Socks5Error::kAuthFailed,
         0},
        {"wrong auth version", true, {{5, 2}, {5, 0}}, Socks5Error::kBadVersion, 0},
        {"wrong version in CONNECT reply",
         false,
         {{5, 0}, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
         Socks5Error::kBadVersion,
         0},
        {"unknown bound address type", false, {{5, 0}, {5, 0, 0, 2, 0}}, Socks5Error::kBadReply, 0},
    };
    // Code 9 is outside RFC 1928; it still fails as kConnectRefused and is kept as the reply code.
    // Only the five head bytes are fed, since the client fails before it asks for the rest.
    for (uint8_t code = 1; code <= 9; ++code) {
        cases.push_back({"CONNECT refused",
                         true,
                         {{5, 2}, {1, 0}, {5, code, 0, 1, 0}},
                         Socks5Error::kConnectRefused,
                         code});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.replyCode));
        Socks5Client client(c.withPassword ? "u" : "", c.withPassword ? "p" : "",
                            AddressTarget("192.0.2.1", 80));
        for (const Bytes& answer : c.answers) {
            // Drains what the client queued before each answer; the ASSERT makes sure that no
            // earlier answer already ended the handshake.
            TakeOutput(client);
            ASSERT_EQ(client.State(), Socks5State::kInProgress);
            FeedByteByByte(client, answer);
        }
        EXPECT_EQ(client.State(), Socks5State::kFailed);
        EXPECT_EQ(client.Error(), c.error);
        EXPECT_EQ(client.ReplyCode(), c.replyCode);
        EXPECT_FALSE(client.ErrorText().empty());
        // Nothing more goes out or is taken after a failure.
        EXPECT_TRUE(client.Output().empty());
        EXPECT_EQ(client.BytesWanted(), 0u);
        size_t consumed = 1;
        // After a failure Feed takes nothing, so consumed is reset from 1 to 0.
        EXPECT_EQ(client.Feed(Bytes{5, 0}, &consumed), Socks5State::kFailed);
        EXPECT_EQ(consumed, 0u);
    }
}

TEST(Socks5Client, RefusesRequestsItCannotExpress) {
    // 256 bytes do not fit in the single length byte of either the RFC 1929 user name or a SOCKS5
    // name.
    const std::string tooLong(256, 'x');
    Socks5Client longUser(tooLong, "p", AddressTarget("192.0.2.1", 80));
    Socks5Client longName("", "", Socks5Target::FromName(tooLong, 80));
    sockaddr local{};
    local.sa_family = AF_UNIX;
    Socks5Client badFamily("", "", Socks5Target::FromAddress(&local));
    // All three fail already in the constructor and queue no greeting.
    for (Socks5Client* client : {&longUser, &longName, &badFamily}) {
        EXPECT_EQ(client->State(), Socks5State::kFailed);
        EXPECT_EQ(client->Error(), Socks5Error::kBadRequest);
        EXPECT_TRUE(client->Output().empty());
    }
}

TEST(Socks5Client, PartialSendsKeepTheRestQueued) {
    Socks5Client client("user", "pw", AddressTarget("192.0.2.1", 80));
    // The textbook greeting for credentials is {5, 1, 2}; after one byte is reported sent, {1, 2}
    // is still pending.
    client.ConsumeOutput(1);
    EXPECT_EQ(Bytes(client.Output().begin(), client.Output().end()), (Bytes{1, 2}));
    client.ConsumeOutput(2);
    EXPECT_TRUE(client.Output().empty());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Bytes kGreeting = {5, 1, 2};
const Bytes kAuth = {1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'};
const Bytes kConnect = {5, 1, 0, 1, 192, 0, 2, 1, 0, 80};

TEST(Socks5Client, EachModeSendsAheadWhatItMayAndReadsTheAnswersInTurn) {
    struct Case {
        const char* name;
        Socks5Mode mode;
        Bytes first, afterMethod, afterAuth;  // what goes out at each point
        bool authPipelined;
    } cases[] = {
        {"textbook", Socks5Mode::kTextbook, kGreeting, kAuth, kConnect, false},
        {"authentication pipelined",
         Socks5Mode::kAuthPipelined,
         Concat({kGreeting, kAuth}),
         {},
         kConnect,
         true},
        {"all pipelined",
         Socks5Mode::kPipelined,
         Concat({kGreeting, kAuth, kConnect}),
         {},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socks5Client client("user", "pw", AddressTarget("192.0.2.1", 80), c.mode);
        EXPECT_EQ(TakeOutput(client), c.first);
        // In textbook mode the authentication has not gone out yet, so it is not counted as
        // unanswered.
        EXPECT_EQ(client.PipelinedAuthUnanswered(), c.authPipelined);
        EXPECT_FALSE(client.AwaitsPipelinedAuthAnswer());
        client.Feed(Bytes{5, 2});
        // The pipelined modes have already sent the authentication, so the method answer queues
        // nothing new.
        EXPECT_EQ(TakeOutput(client), c.afterMethod);
        EXPECT_EQ(client.AwaitsPipelinedAuthAnswer(), c.authPipelined);
        client.Feed(Bytes{1, 0});
        EXPECT_FALSE(client.PipelinedAuthUnanswered());
        EXPECT_EQ(TakeOutput(client), c.afterAuth);
        EXPECT_EQ(FeedByteByByte(client, kSuccessV4), Socks5State::kConnected);
    }
}

TEST(Socks5Client, PipelinedAnswersInOneReadAreTakenUpToTheStream) {
    Socks5Client client("user", "pw", AddressTarget("192.0.2.1", 80), Socks5Mode::kPipelined);
    TakeOutput(client);
    Bytes answers = Concat({{5, 2}, {1, 0}, kSuccessV4, {'H', 'T', 'T', 'P'}});
    size_t consumed = 0;
    EXPECT_EQ(client.Feed(answers, &consumed), Socks5State::kConnected);
    EXPECT_EQ(consumed, answers.size() - 4);
}

TEST(Socks5Client, WarmClientWaitsAuthenticatedForItsRequest) {
    Socks5Client client("user", "pw", Socks5Mode::kAuthPipelined);
    EXPECT_EQ(TakeOutput(client), Concat({kGreeting, kAuth}));
    size_t consumed = 0;
    // The fifth byte (9) stands for the relayed stream: a client in kReady takes no more than the
    // 4 handshake bytes.
    EXPECT_EQ(client.Feed(Bytes{5, 2, 1, 0, 9}, &consumed), Socks5State::kReady);
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(client.BytesWanted(), 0u);
    EXPECT_TRUE(client.Output().empty());
    const Bytes early = {'G', 'E', 'T'};
    // In kReady no CONNECT is queued, so there is nothing to put early data behind.
    EXPECT_FALSE(client.AppendEarlyData(early)) << "no request to put them behind yet";

    client.Request(AddressTarget("192.0.2.1", 80));
    EXPECT_TRUE(client.AppendEarlyData(early));
    EXPECT_EQ(TakeOutput(client), Concat({kConnect, early}));
    EXPECT_EQ(FeedByteByByte(client, kSuccessV4), Socks5State::kConnected);
    EXPECT_FALSE(client.AppendEarlyData(early)) << "after the reply the stream is the relay's";

    Socks5Client badTarget("user", "pw", Socks5Mode::kTextbook);
    TakeOutput(badTarget);
    badTarget.Feed(Bytes{5, 2});
    TakeOutput(badTarget);
    badTarget.Feed(Bytes{1, 0});
    // A default Socks5Target is not writable, so Request fails at once with kBadRequest.
    badTarget.Request(Socks5Target{});
    EXPECT_EQ(badTarget.State(), Socks5State::kFailed);
    EXPECT_EQ(badTarget.Error(), Socks5Error::kBadRequest);
}

TEST(Socks5Client, EarlyDataWaitsForTheRequestInTextbookMode) {
    Socks5Client client("user", "pw", AddressTarget("192.0.2.1", 80));
    const Bytes early = {1, 2, 3};
    // Refused before the greeting and after the method answer; accepted only once the
    // authentication is answered and CONNECT is queued.
    EXPECT_FALSE(client.AppendEarlyData(early));
    TakeOutput(client);
    client.Feed(Bytes{5, 2});
    EXPECT_FALSE(client.AppendEarlyData(early));
    TakeOutput(client);
    client.Feed(Bytes{1, 0});
    EXPECT_TRUE(client.AppendEarlyData(early));
    EXPECT_EQ(TakeOutput(client), Concat({kConnect, early}));
}

}  // namespace
}  // namespace varnelo::interceptor
