/*
 * Tests the greeting in three ways: a table of proxy answers, the accessors that track pipelined
 * answers, and the refusal of an overlong field. Converse starts a greeting and feeds it answers
 * two bytes at a time while it is in progress. It returns everything the greeting appended, and
 * each case compares that byte for byte with what it expects.
 */
#include "interceptor/proxy/socks5_greeting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelo::interceptor {
namespace {

using State = Socks5Greeting::State;

// Feeds the proxy's answers two bytes at a time; what the greeting sent, all told.
std::string Converse(Socks5Greeting& greeting, const std::vector<uint8_t>& answers) {
    std::string sent;
    greeting.Start(&sent);
    // Feeding stops at the first final state, so answers after a failure are never fed. A trailing
    // odd byte is skipped, and an empty list leaves the greeting waiting after Start.
    for (size_t i = 0; i + 1 < answers.size() && greeting.Current() == State::kInProgress; i += 2)
        greeting.Feed(std::span<const uint8_t, 2>(answers.data() + i, 2), &sent);
    return sent;
}

TEST(Socks5Greeting, SendsWhatEachStepNeedsAndTellsEachFailure) {
    // Version 5 with one method each: hello offers method 0 and helloAuth offers method 2.
    const std::string hello = {5, 1, 0}, helloAuth = {5, 1, 2};
    // This is the RFC 1929 request for "al" and "pwd": version 1, length 2, the user, length 3,
    // then the password.
    const std::string auth = {1, 2, 'a', 'l', 3, 'p', 'w', 'd'};
    // The pipelined and textbook cases expect the same total bytes because Converse gathers
    // everything sent, and only when it goes out differs. An auth answer of version 5 reports the
    // same kBadVersion as a method answer of version 4.
    struct Case {
        const char* what;
        bool credentials, pipelined;
        std::vector<uint8_t> answers;
        std::string sent;
        State state;
        Socks5Error error;
    } cases[] = {
        {"no credentials", false, false, {5, 0}, hello, State::kDone, Socks5Error::kNone},
        {"credentials",
         true,
         false,
         {5, 2, 1, 0},
         helloAuth + auth,
         State::kDone,
         Socks5Error::kNone},
        {"credentials pipelined",
         true,
         true,
         {5, 2, 1, 0},
         helloAuth + auth,
         State::kDone,
         Socks5Error::kNone},
        {"awaiting the method", true, false, {}, helloAuth, State::kInProgress, Socks5Error::kNone},
        {"not SOCKS5", false, false, {4, 0}, hello, State::kFailed, Socks5Error::kBadVersion},
        {"no method acceptable",
         true,
         false,
         {5, 0xFF},
         helloAuth,
         State::kFailed,
         Socks5Error::kNoAcceptableMethod},
        {"a method not offered",
         true,
         false,
         {5, 0},
         helloAuth,
         State::kFailed,
         Socks5Error::kUnexpectedMethod},
        {"auth answer not version 1",
         true,
         false,
         {5, 2, 5, 0},
         helloAuth + auth,
         State::kFailed,
         Socks5Error::kBadVersion},
        {"credentials refused",
         true,
         true,
         {5, 2, 1, 1},
         helloAuth + auth,
         State::kFailed,
         Socks5Error::kAuthFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Credentials are "al" and "pwd", or both empty, to match auth above.
        Socks5Greeting greeting(c.credentials ? "al" : "", c.credentials ? "pwd" : "", c.pipelined);
        EXPECT_EQ(Converse(greeting, c.answers), c.sent);
        EXPECT_EQ(greeting.Current(), c.state);
        EXPECT_EQ(greeting.Error(), c.error);
    }
}

TEST(Socks5Greeting, PipelinedTellsWhichAnswerIsMissing) {
    Socks5Greeting greeting("al", "pwd", true);
    std::string sent;
    greeting.Start(&sent);
    // Right after Start the authentication is out but the method answer has not come, so only
    // AuthUnanswered holds.
    EXPECT_TRUE(greeting.AuthUnanswered());
    EXPECT_FALSE(greeting.AwaitsAuthAnswer());
    const uint8_t method[] = {5, 2};
    // Method 2 moves the step to kAuth, so now only the authentication's answer is missing.
    greeting.Feed(method, &sent);
    EXPECT_TRUE(greeting.AwaitsAuthAnswer());
    const uint8_t accepted[] = {1, 0};
    greeting.Feed(accepted, &sent);
    // Status 0 makes the state kDone, which clears AuthUnanswered.
    EXPECT_FALSE(greeting.AuthUnanswered());
}

TEST(Socks5Greeting, RefusesCredentialsTooLongToSend) {
    // A 256-byte user is one byte over kMaxField, so the constructor fails and Start appends
    // nothing.
    Socks5Greeting greeting(std::string(256, 'u'), "p");
    std::string sent;
    greeting.Start(&sent);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(greeting.Error(), Socks5Error::kBadRequest);
}

}  // namespace
}  // namespace varnelo::interceptor
