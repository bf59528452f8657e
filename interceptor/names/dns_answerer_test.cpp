/*
 * Checks DnsAnswerer against hand-built wire-format queries, with a recording FakeForwarder in
 * place of the proxy and a four-slot FakeAddressPool, and reads every reply back with ldns. Each
 * test builds a Fixture, asks through Answer or AnswerLocally, then inspects the parsed reply, the
 * queries the forwarder saw, the pool and the FailureLog. The cases cover fake-address answers,
 * empty HTTPS/SVCB answers, byte-for-byte forwarding, SERVFAIL on failed forwarding or an
 * exhausted pool, UDP truncation, malformed packets and randomly damaged ones.
 */
#include "interceptor/names/dns_answerer.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace varnelo::interceptor {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns spaced hex text into bytes: every non-hex character is skipped, so fixtures can be split
// for reading, and the digits are then taken in pairs. An odd last digit is dropped, as the loop
// needs two digits left.
Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Queries as dig and the C library send them.
const std::string kHeader1234 = "1234 0120 0001 0000 0000 0001";  // RD AD, one question, EDNS
const std::string kExampleCom = "07 6578616d706c65 03 636f6d 00";
// The trailing OPT record advertises a UDP size of 0x04d0 (1232) bytes, so the reply to this query
// must carry EDNS too.
const Bytes kQueryA = Hex(kHeader1234 + kExampleCom + "0001 0001" + "00 0029 04d0 00 00 0000 0000");
// Additional count 0: no OPT record, which the first test relies on to see EDNS left out of the
// answer.
const Bytes kQueryAaaa = Hex("abcd 0100 0001 0000 0000 0000" + kExampleCom + "001c 0001");
const Bytes kQueryHttps = Hex("abce 0100 0001 0000 0000 0000" + kExampleCom + "0041 0001");
const Bytes kQuerySvcb = Hex("abcf 0100 0001 0000 0000 0000" + kExampleCom + "0040 0001");
const std::string kWwwExampleCom = "03 777777 07 6578616d706c65 03 636f6d 00";
const Bytes kQueryMx = Hex("5555 0100 0001 0000 0000 0000" + kWwwExampleCom + "000f 0001");
// The resolver's answer to kQueryMx: a CNAME chain (www.example.com -> a.example.net ->
// b.example.net) and the MX record, names compressed with pointers into earlier records.
const Bytes kAnswerMx =
    Hex("5555 8180 0001 0003 0000 0000" + kWwwExampleCom +
        "000f 0001"
        "c00c 0005 0001 0000012c 000f 01 61 07 6578616d706c65 03 6e6574 00"  // -> a.example.net
        "c02d 0005 0001 0000012c 0004 01 62 c02f"                            // a -> b.example.net
        "c048 000f 0001 0000012c 0009 000a 04 6d61696c c02f");  // b MX 10 mail.example.net

// Lets unique_ptr release packets with ldns_pkt_free, so failed assertions that return early leak
// nothing.
struct PacketFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// Null when ldns rejects the bytes, so ASSERT_TRUE on the result is the test that an answer is a
// well-formed message.
Packet Parse(const Bytes& wire) {
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK) return nullptr;
    return Packet(p);
}

// Text of the record's first rdata field; ldns_rdf2str allocates with malloc, hence std::free, and
// a null result becomes an empty string.
std::string RdataText(const ldns_rr* rr) {
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

// Records every query it is handed and replies with `answer`; only when `answer` is empty does it
// set *why, to `failure`, which is how the tests make forwarding fail with a known reason.
class FakeForwarder : public DnsForwarder {
  public:
    std::optional<Bytes> Forward(std::span<const uint8_t> query, FailureReason* why) override {
        queries.emplace_back(query.begin(), query.end());
        if (!answer) *why = failure;
        return answer;
    }
    std::vector<Bytes> queries;
    std::optional<Bytes> answer;
    FailureReason failure = FailureReason::kProxyUnreachable;
};

// Members are declared pool, forwarder, log, answerer: the answerer holds references to the first
// three, so it is built after them and destroyed before them.
struct Fixture {
    Fixture() {
        FakeAddressPoolOptions options;
        options.capacity = 4;
        // The answerer's TTL follows this: the first test expects 1 second on the A record.
        options.ttl = std::chrono::seconds(1);
        // These eight bytes become the top 64 bits of fake IPv6 addresses: fd00:0000:0000:0007, so
        // the first one handed out is fd00:0:0:7::1.
        options.ipv6Prefix = std::array<uint8_t, 8>{0xfd, 0, 0, 0, 0, 0, 0, 7};
        pool = std::make_unique<FakeAddressPool>(options);
        answerer = std::make_unique<DnsAnswerer>(*pool, forwarder, &log);
    }
    std::optional<Bytes> Ask(const Bytes& query, DnsTransport transport = DnsTransport::kUdp,
                             DnsSetting::Mode mode = DnsSetting::Mode::kRemote) {
        return answerer->Answer(query, transport, mode);
    }
    std::unique_ptr<FakeAddressPool> pool;
    FakeForwarder forwarder;
    FailureLog log;
    std::unique_ptr<DnsAnswerer> answerer;
};

TEST(DnsAnswerer, AnswersAddressQuestionsFromTheFakePoolWithAShortTtl) {
    Fixture f;
    auto answer = f.Ask(kQueryA);
    ASSERT_TRUE(answer);
    Packet a = Parse(*answer);
    ASSERT_TRUE(a);
    EXPECT_EQ(ldns_pkt_id(a.get()), 0x1234);
    EXPECT_TRUE(ldns_pkt_qr(a.get()));
    // The answer copies RD from the query, while QR marks it as a response.
    EXPECT_TRUE(ldns_pkt_rd(a.get()));
    EXPECT_EQ(ldns_pkt_get_rcode(a.get()), LDNS_RCODE_NOERROR);
    EXPECT_TRUE(ldns_pkt_edns(a.get()));  // the query had EDNS
    ASSERT_EQ(ldns_pkt_ancount(a.get()), 1);
    const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(a.get()), 0);
    EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_A);
    EXPECT_EQ(ldns_rr_ttl(rr), 1u);
    EXPECT_EQ(RdataText(rr), "198.18.0.1");
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    EXPECT_STREQ(owner, "example.com.");
    std::free(owner);

    auto answer6 = f.Ask(kQueryAaaa);
    ASSERT_TRUE(answer6);
    Packet a6 = Parse(*answer6);
    ASSERT_TRUE(a6);
    EXPECT_EQ(ldns_pkt_id(a6.get()), 0xabcd);
    EXPECT_FALSE(ldns_pkt_edns(a6.get()));
    ASSERT_EQ(ldns_pkt_ancount(a6.get()), 1);
    EXPECT_EQ(RdataText(ldns_rr_list_rr(ldns_pkt_answer(a6.get()), 0)), "fd00:0:0:7::1");

    // Maps the fake address back to the name, showing the pool stored the mapping the answer
    // handed out.
    in_addr fake{};
    inet_pton(AF_INET, "198.18.0.1", &fake);
    EXPECT_EQ(f.pool->NameOf(fake), "example.com");
    EXPECT_TRUE(f.forwarder.queries.empty());  // nothing left the engine
}

TEST(DnsAnswerer, HttpsAndSvcbGetAnEmptyAnswer) {
    Fixture f;
    for (const Bytes* query : {&kQueryHttps, &kQuerySvcb}) {
        auto answer = f.Ask(*query);
        ASSERT_TRUE(answer);
        Packet a = Parse(*answer);
        ASSERT_TRUE(a);
        EXPECT_EQ(ldns_pkt_get_rcode(a.get()), LDNS_RCODE_NOERROR);
        EXPECT_EQ(ldns_pkt_qdcount(a.get()), 1);
        EXPECT_EQ(ldns_pkt_ancount(a.get()), 0);
    }
    EXPECT_TRUE(f.forwarder.queries.empty());
}

TEST(DnsAnswerer, ForwardsOtherQuestionsAndPassesOnlyMatchingAnswers) {
    Fixture f;
    ASSERT_TRUE(Parse(kAnswerMx)) << "the compressed answer fixture must be a valid message";
    f.forwarder.answer = kAnswerMx;
    auto answer = f.Ask(kQueryMx);
    ASSERT_EQ(f.forwarder.queries.size(), 1u);
    // The query is forwarded unchanged, and the resolver's answer, compression pointers and all,
    // comes back byte for byte rather than being rebuilt.
    EXPECT_EQ(f.forwarder.queries[0], kQueryMx);  // the query goes unchanged
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, kAnswerMx);  // and so does the answer
    Packet a = Parse(*answer);
    ASSERT_EQ(ldns_pkt_ancount(a.get()), 3);
    EXPECT_EQ(RdataText(ldns_rr_list_rr(ldns_pkt_answer(a.get()), 1)), "b.example.net.");

    // An answer to another id or another question, or none at all: SERVFAIL, and the reason kept.
    struct Case {
        const char* what;
        std::optional<Bytes> reply;
    };
    Bytes otherId = kAnswerMx;
    // Byte 1 is the low byte of the id, so the id becomes 0x5556 and no longer matches the query's
    // 0x5555.
    otherId[1] = 0x56;
    Bytes otherType = kAnswerMx;
    otherType[30] = 0x10;  // question type TXT
    const Case cases[] = {{"other id", otherId},
                          {"other question", otherType},
                          {"garbage", Hex("5555 81")},
                          {"no answer", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.forwarder.answer = c.reply;
        auto failed = f.Ask(kQueryMx);
        ASSERT_TRUE(failed);
        Packet p = Parse(*failed);
        ASSERT_TRUE(p);
        EXPECT_EQ(ldns_pkt_id(p.get()), 0x5555);
        EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_SERVFAIL);
        EXPECT_EQ(ldns_pkt_ancount(p.get()), 0);
    }
    // One log entry per failed case; the last one, with no reply at all, leaves the forwarder's
    // kProxyUnreachable as the reason.
    EXPECT_EQ(f.log.Count(FailureReason::kNameNotResolved), 4u);
    EXPECT_NE(f.log.Latest().find("www.example.com"), std::string::npos) << f.log.Latest();
    EXPECT_NE(f.log.Latest().find("cannot be reached"), std::string::npos) << f.log.Latest();
}

TEST(DnsAnswerer, ResolverModeForwardsEveryQueryForRealAnswers) {
    Fixture f;
    Bytes real = Hex("abcd 8180 0001 0001 0000 0000" + kExampleCom + "001c 0001" +
                     "c00c 001c 0001 00000e10 0010 20010db8000000000000000000000001");
    f.forwarder.answer = real;
    auto answer = f.Ask(kQueryAaaa, DnsTransport::kTcp, DnsSetting::Mode::kResolver);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, real);
    EXPECT_EQ(f.forwarder.queries.size(), 1u);
    // Resolver mode hands out no fake addresses, so the pool stays empty.
    EXPECT_EQ(f.pool->Size(), 0u);
}

TEST(DnsAnswerer, UdpAnswersTooLargeForTheClientAreTruncated) {
    Fixture f;
    // An answer of 600 bytes to a query without EDNS (the client takes 512 bytes over UDP).
    std::string records;
    for (int i = 0; i < 20; ++i)
        records += "c00c 0010 0001 0000012c 001a 19 " + std::string(50, 'a');
    Bytes big = Hex("5555 8180 0001 0014 0000 0000" + kWwwExampleCom + "0010 0001" + records);
    Bytes queryTxt = kQueryMx;
    // Same edit as in the forwarding test: the query asks for TXT so that it matches the question
    // in `big`.
    queryTxt[30] = 0x10;
    ASSERT_TRUE(Parse(big));
    ASSERT_GT(big.size(), 512u);
    f.forwarder.answer = big;

    // The query has no EDNS, so over UDP the client takes 512 bytes: the answer is cut to header
    // and question with TC set, and the same query over TCP gets the full answer.
    auto udp = f.Ask(queryTxt, DnsTransport::kUdp);
    ASSERT_TRUE(udp);
    Packet t = Parse(*udp);
    ASSERT_TRUE(t);
    EXPECT_TRUE(ldns_pkt_tc(t.get()));
    EXPECT_EQ(ldns_pkt_ancount(t.get()), 0);
    EXPECT_EQ(ldns_pkt_qdcount(t.get()), 1);
    EXPECT_LE(udp->size(), 512u);

    auto tcp = f.Ask(queryTxt, DnsTransport::kTcp);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(*tcp, big);
}

TEST(DnsAnswerer, AnExhaustedPoolGivesServfailNeverARealLookup) {
    Fixture f;  // 4 slots, 1 s TTL
    // Fills all four slots; with a 1 second TTL none has expired when example.com asks right
    // after, so no address is free.
    for (const char* name : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(f.pool->AddressV4(name));
    }
    auto answer = f.Ask(kQueryA);
    ASSERT_TRUE(answer);
    Packet a = Parse(*answer);
    EXPECT_EQ(ldns_pkt_get_rcode(a.get()), LDNS_RCODE_SERVFAIL);
    // Running out of fake addresses must not fall back to the forwarder: SERVFAIL is given and the
    // pool's reason logged.
    EXPECT_TRUE(f.forwarder.queries.empty());
    EXPECT_EQ(f.log.Count(FailureReason::kNameNotResolved), 1u);
    EXPECT_NE(f.log.Latest().find(FailureText(FailureReason::kFakeAddressesExhausted)),
              std::string::npos)
        << f.log.Latest();
}

// What comes back for packets that are not sound queries: nothing (drop) or an rcode.
TEST(DnsAnswerer, MalformedAndHostilePacketsGetFormerrNotimplOrAreDropped) {
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<int> rcode;  // nullopt: dropped
    };
    const std::string q = "7777 0100 0001 0000 0000 0000";
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"shorter than a header", Hex("7777 0100 0001 0000 0000"), std::nullopt},
        {"an answer, not a query", kAnswerMx, std::nullopt},
        {"name cut short", Hex(q + "07 6578616d"), LDNS_RCODE_FORMERR},
        {"no type and class", Hex(q + kExampleCom), LDNS_RCODE_FORMERR},
        {"pointer to itself", Hex(q + "c00c 0001 0001"), LDNS_RCODE_FORMERR},
        {"pointer loop of two", Hex(q + "01 61 c00e 0001 0001 c00c"), LDNS_RCODE_FORMERR},
        {"pointer past the end", Hex(q + "c0ff 0001 0001"), LDNS_RCODE_FORMERR},
        {"label past the end", Hex(q + "3f 61 0001 0001"), LDNS_RCODE_FORMERR},
        {"label longer than 63", Hex(q + "41 " + std::string(130, '6') + "00 0001 0001"),
         LDNS_RCODE_FORMERR},
        {"counts beyond the data", Hex("7777 0100 0001 ffff ffff ffff" + kExampleCom + "0001 0001"),
         LDNS_RCODE_FORMERR},
        {"no question", Hex("7777 0100 0000 0000 0000 0000"), LDNS_RCODE_FORMERR},
        {"two questions",
         Hex("7777 0100 0002 0000 0000 0000" + kExampleCom + "0001 0001" + kExampleCom +
             "001c 0001"),
         LDNS_RCODE_FORMERR},
        {"opcode STATUS", Hex("7777 1100 0001 0000 0000 0000" + kExampleCom + "0001 0001"),
         LDNS_RCODE_NOTIMPL},
        {"opcode UPDATE", Hex("7777 2800 0001 0000 0000 0000" + kExampleCom + "0006 0001"),
         LDNS_RCODE_NOTIMPL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Fixture per case, so the forwarder's query list and the pool start empty each
        // time.
        Fixture f;
        auto answer = f.Ask(c.packet);
        ASSERT_EQ(answer.has_value(), c.rcode.has_value());
        EXPECT_TRUE(f.forwarder.queries.empty());
        if (!answer) continue;
        Packet a = Parse(*answer);
        ASSERT_TRUE(a);
        EXPECT_EQ(ldns_pkt_id(a.get()), 0x7777);
        EXPECT_TRUE(ldns_pkt_qr(a.get()));
        EXPECT_EQ(ldns_pkt_get_rcode(a.get()), *c.rcode);
        EXPECT_EQ(ldns_pkt_ancount(a.get()), 0);
    }
}

TEST(DnsAnswerer, NamesAProxyCannotTakeAreForwardedNotGivenFakeAddresses) {
    Fixture f;
    // "a b.example" (a space inside a label) and "a\0b.example".
    for (const std::string label : {"03 612062", "03 610062"}) {
        SCOPED_TRACE(label);
        f.forwarder.queries.clear();
        f.forwarder.answer.reset();
        auto answer =
            f.Ask(Hex("1111 0100 0001 0000 0000 0000" + label + " 07 6578616d706c65 00 0001 0001"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(f.forwarder.queries.size(), 1u);
        EXPECT_EQ(ldns_pkt_get_rcode(Parse(*answer).get()), LDNS_RCODE_SERVFAIL);
    }
    EXPECT_EQ(f.pool->Size(), 0u);
}

TEST(DnsAnswerer, RandomlyDamagedPacketsNeverCrashAndEveryAnswerParses) {
    Fixture f;
    f.forwarder.answer = kAnswerMx;
    // Fixed seed, so a failing round can be reproduced by its number.
    std::mt19937 random(11);
    const Bytes* seeds[] = {&kQueryA, &kQueryAaaa, &kQueryMx, &kQueryHttps, &kAnswerMx};
    for (int round = 0; round < 3000; ++round) {
        Bytes packet = *seeds[round % 5];
        const int damage = 1 + static_cast<int>(random() % 4);
        for (int d = 0; d < damage; ++d) {
            switch (random() % 3) {
                case 0:
                    packet[random() % packet.size()] = static_cast<uint8_t>(random());
                    break;
                case 1:
                    // Resizing may leave the packet empty; the check below puts a byte back so the
                    // next `random() % packet.size()` never divides by zero.
                    packet.resize(random() % (packet.size() + 1));
                    break;
                default:
                    packet.push_back(static_cast<uint8_t>(random()));
                    break;
            }
            if (packet.empty()) packet.push_back(0);
        }
        // The forwarder always returns kAnswerMx, so a damaged query that gets forwarded mostly
        // meets a mismatching id or question and exercises the SERVFAIL path.
        auto answer = f.Ask(packet, round % 2 ? DnsTransport::kTcp : DnsTransport::kUdp);
        if (!answer) continue;
        Packet a = Parse(*answer);
        ASSERT_TRUE(a) << "round " << round;
        EXPECT_TRUE(ldns_pkt_qr(a.get()));
        // Only reached when an answer came back, which takes at least a header, so packet[1]
        // exists; the answer's id must echo the damaged query's first two bytes.
        EXPECT_EQ(ldns_pkt_id(a.get()), (packet[0] << 8) | packet[1]);
    }
}

}  // namespace
}  // namespace varnelo::interceptor

namespace varnelo::interceptor {
namespace {

TEST(DnsAnswerer, AnswerLocallyNeverForwardsAndSaysWhenForwardingIsNeeded) {
    Fixture f;
    f.forwarder.answer = kAnswerMx;
    struct Case {
        const char* what;
        const Bytes* query;
        DnsSetting::Mode mode;
        bool answered, needsForwarding;
    };
    const Case cases[] = {
        {"A, remote", &kQueryA, DnsSetting::Mode::kRemote, true, false},
        {"HTTPS, remote", &kQueryHttps, DnsSetting::Mode::kRemote, true, false},
        {"MX, remote", &kQueryMx, DnsSetting::Mode::kRemote, false, true},
        {"A, resolver", &kQueryA, DnsSetting::Mode::kResolver, false, true},
        {"an answer", &kAnswerMx, DnsSetting::Mode::kResolver, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the opposite of the expected value, so each case shows AnswerLocally wrote
        // the flag rather than left it.
        bool needsForwarding = !c.needsForwarding;
        auto answer =
            f.answerer->AnswerLocally(*c.query, DnsTransport::kUdp, c.mode, &needsForwarding);
        EXPECT_EQ(answer.has_value(), c.answered);
        EXPECT_EQ(needsForwarding, c.needsForwarding);
    }
    EXPECT_TRUE(f.forwarder.queries.empty());
    // Questions that only Answer can handle are passed back to it rather than failed here, so
    // nothing is logged.
    EXPECT_EQ(f.log.Count(FailureReason::kNameNotResolved), 0u);
}

}  // namespace
}  // namespace varnelo::interceptor
