/*
 * Runs FetchNoticeText and ReadNoticeRecord against a local HTTPS server whose certificate comes
 * from a test authority that the suite trusts. FakeShareService answers any GET as the share page
 * with the configured cookies. It answers the share-view POST with the configured answer, and
 * records under a mutex what each request carried. The tests cover the requests' paths, headers,
 * cookie and body; the fields taken from a note; refusal of bad or script-bearing answers in
 * bounded time; stopping while the share page is held; and a server with an untrusted certificate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "notice/notice_record.h"
#include "notice/random_text.h"
#include "notice/share_view_request.h"
#include "support/web_access.h"
#include "testsupport/test_authority.h"
#include "testsupport/test_http_server.h"
#include "testsupport/trusted_authority_suite.h"

namespace varnelo {
namespace {

using namespace std::chrono_literals;

// Must equal, byte for byte, the User-Agent values that FetchNoticeText sends, without the header
// name.
const char* const kSharePageAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/50.0.2661.87 Safari/537.36";
const char* const kShareViewAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/78.0.3904.97 Safari/537.36";
// The fake service routes the share-view POST only on this path, and the request target must begin
// with it.
const char* const kShareViewPath = "/webapp/json/weiyunShareNoLogin/WeiyunShareView";

// The body the service expects, written out from its published shape; SEQ and KEY stand for the
// sequence number and the share key.
const std::string kExpectedBody =
    "{\"req_header\":\"{\\\"seq\\\":SEQ,\\\"type\\\":1,\\\"cmd\\\":12002,\\\"appid\\\":30113,"
    "\\\"version\\\":3,\\\"major_version\\\":3,\\\"minor_version\\\":3,\\\"fix_version\\\":3,"
    "\\\"wx_openid\\\":\\\"\\\",\\\"user_flag\\\":0}\","
    "\"req_body\":\"{\\\"ReqMsg_body\\\":{\\\"ext_req_head\\\":{\\\"token_info\\\":"
    "{\\\"token_type\\\":0,\\\"login_key_type\\\":1,\\\"login_key_value\\\":\\\"\\\"},"
    "\\\"language_info\\\":{\\\"language_type\\\":2052}},"
    "\\\".weiyun.WeiyunShareViewMsgReq_body\\\":{\\\"share_pwd\\\":\\\"tsqnol\\\","
    "\\\"share_key\\\":\\\"KEY\\\"}}}\"}";

// Places a JSON string literal as the html_content of the first note, at the path
// NoticeTextOfAnswer reads. The argument must already be quoted and escaped JSON.
std::string NoteAnswer(const std::string& htmlJsonString) {
    return R"({"data":{"rsp_body":{"RspMsg_body":{"note_list":[{"html_content":)" + htmlJsonString +
           R"(,"note_id":"n1"}]}},"retcode":0},"ret":0})";
}

// The note as the publisher writes it: Chinese text (one character as a JSON escape), character
// references, markup and line breaks.
const std::string kNoteAnswer =
    NoteAnswer(R"("<p>版本号【9.6】</p><p>\u66f4新公告【修复 &amp; 改进 &lt;b&gt;<br>第二行】</p>)"
               R"(<div>更新软件地址【https://example.com/tool?a=1&amp;b=2】</div>")");
// What kNoteAnswer must render to: the JSON escape and the character references are decoded, and
// br and each block boundary give one CRLF.
const Text kNoteText =
    "版本号【9.6】\r\n更新公告【修复 & 改进 <b>\r\n第二行】\r\n"
    "更新软件地址【https://example.com/tool?a=1&b=2】"_cp936;

// Counts and the last values seen, per route. It is copied out under the service's mutex by
// seen().
struct Seen {
    int pageRequests = 0;
    std::string pagePath, pageAgent;
    int viewRequests = 0;
    std::string viewTarget, viewAgent, viewContentType, viewCookie, viewBody;
};

// The share service: the share page sets cookies, the share-view interface answers a note.
class FakeShareService {
  public:
    FakeShareService(const TestAuthority& authority)
        : server_(authority.ServerCertPath(), authority.ServerKeyPath()) {
        // The pattern matches every GET path, so the share page is served whatever the share key.
        server_.Routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // A share page that keeps the program waiting (bounded; the service's end ends it).
            for (int i = 0; holdPage_ && !closing_ && i < 1000; ++i)
                std::this_thread::sleep_for(10ms);
            // Counted before the lock is taken, so ReleaseSharePage can tell that the handler got
            // past its wait.
            ++pagesAnswered_;
            std::lock_guard<std::mutex> lock(mutex_);
            ++seen_.pageRequests;
            seen_.pagePath = req.path;
            seen_.pageAgent = req.get_header_value("User-Agent");
            for (const std::string& cookie : cookies_) res.set_header("Set-Cookie", cookie);
            res.set_content("<html>share page</html>", "text/html");
        });
        server_.Routes().Post(kShareViewPath,
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  ++seen_.viewRequests;
                                  seen_.viewTarget = req.target;
                                  seen_.viewAgent = req.get_header_value("User-Agent");
                                  seen_.viewContentType = req.get_header_value("Content-Type");
                                  seen_.viewCookie = req.get_header_value("Cookie");
                                  seen_.viewBody = req.body;
                                  res.set_content(answer_, "application/json");
                              });
    }
    // Lets a held page handler leave its wait loop at once when the service goes away.
    ~FakeShareService() { closing_ = true; }
    bool Start() { return server_.Start(); }
    void HoldSharePage() { holdPage_ = true; }
    // Lets a held share page go, and waits (bounded) until its handler has ended.
    void ReleaseSharePage() {
        holdPage_ = false;
        // Waits at most 500 rounds of 10 ms for the first page handler to pass its wait.
        for (int i = 0; pagesAnswered_ == 0 && i < 500; ++i) std::this_thread::sleep_for(10ms);
    }
    void SetCookies(std::vector<std::string> cookies) { cookies_ = std::move(cookies); }
    void SetAnswer(std::string answer) { answer_ = std::move(answer); }
    Seen seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // The base URL plus the key as its only path segment; an empty key leaves just the trailing
    // slash.
    Text ShareAddress(const std::string& key) const {
        return server_.BaseUrlFor("localhost") + "/" + key;
    }

  private:
    TestHttpServer server_;
    std::mutex mutex_;
    std::vector<std::string> cookies_;
    // Defaults to the well-formed note, so a test that sets no answer expects kNoteText.
    std::string answer_ = kNoteAnswer;
    Seen seen_;
    std::atomic<bool> holdPage_{false};
    std::atomic<int> pagesAnswered_{0};
    std::atomic<bool> closing_{false};
};

class NoticeFetchTest : public testsupport::TrustedAuthoritySuite<SetExtraTrustedAuthorities> {
  protected:
    // The 10 s transfer timeout and the one-second script limit keep the bad-answer tests below
    // their 15 s bound.
    void SetUp() override {
        service_ = std::make_unique<FakeShareService>(*authority_);
        ASSERT_TRUE(service_->Start());
        options_.timeoutSeconds = 10;
        options_.scriptLimits.timeLimit = 1000ms;
    }

    std::unique_ptr<FakeShareService> service_;
    NoticeFetchOptions options_;
};

// The sequence number inside a body of the expected shape, or "" when the body has another shape.
std::string SequenceIn(const std::string& body, const std::string& key) {
    // Splits the expected body at SEQ and puts the key into the tail. The body must start with the
    // head and end with the tail, and what lies between is returned. For example, a body holding
    // seq 12345 and the right key gives "12345". A body of any other shape gives "".
    std::string pattern = kExpectedBody;
    std::string marker = "SEQ";
    size_t at = pattern.find(marker);
    std::string before = pattern.substr(0, at);
    std::string after = ReplaceAll(pattern.substr(at + marker.size()), "KEY", key);
    // The size test comes first so that the tail comparison never starts before the body's
    // beginning.
    if (body.size() < before.size() + after.size() || body.compare(0, before.size(), before) != 0 ||
        body.compare(body.size() - after.size(), after.size(), after) != 0) {
        return "";
    }
    return body.substr(before.size(), body.size() - before.size() - after.size());
}

TEST_F(NoticeFetchTest, ReadsTheNoteWithTheTokenOfTheSharePage) {
    // Only the wyctoken cookie's value counts; attributes such as Path and Secure are dropped, so
    // the token is T0k3n.
    service_->SetCookies({"a=1; Path=/", "wyctoken=T0k3n; Path=/; Secure", "b=2"});
    // The stamps taken before and after the fetch bound the first 13 digits of the sequence
    // number, read as a millisecond time.
    long long before = std::stoll(MillisecondStamp());

    Text text = FetchNoticeText(service_->ShareAddress("Ab3xYz"), options_);

    EXPECT_EQ(text, kNoteText);
    Seen seen = service_->seen();
    EXPECT_EQ(seen.pageRequests, 1);
    EXPECT_EQ(seen.pagePath, "/Ab3xYz");
    EXPECT_EQ(seen.pageAgent, kSharePageAgent);
    ASSERT_EQ(seen.viewRequests, 1);
    // The token appears as g_tk, and r must be "0." followed by digits.
    EXPECT_TRUE(std::regex_match(
        seen.viewTarget,
        std::regex(std::string(kShareViewPath) + R"(\?refer=chrome_windows&g_tk=T0k3n&r=0\.\d+)")))
        << seen.viewTarget;
    EXPECT_EQ(seen.viewCookie, "wyctoken=T0k3n");
    EXPECT_EQ(seen.viewAgent, kShareViewAgent);
    EXPECT_EQ(seen.viewContentType, "application/json;charset=UTF-8");
    std::string seq = SequenceIn(seen.viewBody, "Ab3xYz");
    ASSERT_TRUE(std::regex_match(seq, std::regex(R"(\d{17})"))) << seen.viewBody;
    long long stamp = std::stoll(seq.substr(0, 13));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::stoll(MillisecondStamp()));
}

TEST_F(NoticeFetchTest, FillsTheRecordFromTheNote) {
    NoticeRecord record;
    ReadNoticeRecord(record, service_->ShareAddress("Ab3xYz"), options_);
    EXPECT_EQ(record.publishedVersion, "9.6");
    EXPECT_EQ(record.updateNotice, "修复 & 改进 <b>\r\n第二行"_cp936);
    EXPECT_EQ(record.updateSoftwareAddress, "https://example.com/tool?a=1&b=2");
}

// Without the token cookie, the view request still goes out, with an empty g_tk and an empty
// cookie value.
TEST_F(NoticeFetchTest, WithoutTheCookieTheRequestStillGoesOutWithAnEmptyToken) {
    service_->SetCookies({"other=1"});
    EXPECT_EQ(FetchNoticeText(service_->ShareAddress("Ab3xYz"), options_), kNoteText);
    Seen seen = service_->seen();
    EXPECT_NE(seen.viewTarget.find("?refer=chrome_windows&g_tk=&r=0."), std::string::npos)
        << seen.viewTarget;
    EXPECT_EQ(seen.viewCookie, "wyctoken=");
}

// An address ending in a slash requests the page at "/" and leaves the share key in the body
// empty.
TEST_F(NoticeFetchTest, AddressEndingInSlashSendsAnEmptyShareKey) {
    FetchNoticeText(service_->ShareAddress(""), options_);
    Seen seen = service_->seen();
    EXPECT_EQ(seen.pagePath, "/");
    EXPECT_FALSE(SequenceIn(seen.viewBody, "").empty()) << seen.viewBody;
}

struct BadAnswer {
    const char* name;
    std::string answer;
};

class BadAnswerTest : public NoticeFetchTest, public testing::WithParamInterface<BadAnswer> {};

// Every bad answer arrives only after the share-view request, so exactly one view request is
// expected. publishedVersion must be cleared from its old value, all within 15 s.
TEST_P(BadAnswerTest, GivesNoNoticeInBoundedTime) {
    service_->SetAnswer(GetParam().answer);
    auto start = std::chrono::steady_clock::now();
    // The record starts with old values, so any failure to clear publishedVersion shows.
    NoticeRecord record{"old", "old notice", "old address"};
    ReadNoticeRecord(record, service_->ShareAddress("Ab3xYz"), options_);
    EXPECT_EQ(record.publishedVersion, "");
    EXPECT_EQ(service_->seen().viewRequests, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// The cases are non-JSON, an empty body, a JSON string holding script, objects without a note or
// HTML, a note without a version, script that loops or grows without end, and nesting far beyond
// the 512 limit. The script cases fail the syntax check before any evaluation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswerTest,
    testing::Values(
        BadAnswer{"NotJson", "<html><body>502 Bad Gateway</body></html>"}, BadAnswer{"Empty", ""},
        // Valid JSON, yet not an object: the content of a string would run as script.
        BadAnswer{
            "StringHoldingScript",
            R"js("({data:{rsp_body:{RspMsg_body:{note_list:[{html_content:'<p>版本号【6.6】</p>'}]}}}})")js"},
        BadAnswer{"NoData", R"({"ret":114200,"msg":"share not found"})"},
        BadAnswer{"NoNotes", R"({"data":{"rsp_body":{"RspMsg_body":{"note_list":[]}}}})"},
        BadAnswer{"NoHtml", R"({"data":{"rsp_body":{"RspMsg_body":{"note_list":[{}]}}}})"},
        BadAnswer{"NoVersionInNote", NoteAnswer(R"("<p>更新公告【x】</p>")")},
        BadAnswer{"EndlessScript", "(function(){for(;;){}})()"},
        BadAnswer{"EndlessGetter", "({get data(){for(;;){}}})"},
        BadAnswer{"ExhaustsMemory", "(function(){var s='x';for(;;){s=s+s}})()"},
        BadAnswer{"DeeplyNested", std::string(200000, '[') + std::string(200000, ']')}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return info.param.name; });

// Closing the window while the share page keeps it waiting ends the read at once: no notice, and
// the share-view request is not sent.
TEST_F(NoticeFetchTest, StopWhileTheSharePageWaitsGivesNoNoticeAndSendsNothingMore) {
    // The page is held for up to about 10 s, and the stop comes after 300 ms; returning within 8 s
    // shows that the stop cut the wait short.
    service_->HoldSharePage();
    std::stop_source stop;
    options_.stop = stop.get_token();
    std::jthread closer([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchNoticeText(service_->ShareAddress("Ab3xYz"), options_), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the read waited for the page";
    // Releasing the page before the counts are read lets the page handler end. A view count of
    // zero confirms the stop check between the requests.
    service_->ReleaseSharePage();
    EXPECT_EQ(service_->seen().viewRequests, 0);
}

// This server's certificate comes from a second authority the suite does not trust, so certificate
// verification fails on both requests and the view handler never runs.
TEST_F(NoticeFetchTest, ServiceWithAnUntrustedCertificateIsNotAsked) {
    TestAuthority stranger;
    ASSERT_TRUE(stranger.ok()) << stranger.error();
    FakeShareService forged(stranger);
    ASSERT_TRUE(forged.Start());
    EXPECT_EQ(FetchNoticeText(forged.ShareAddress("Ab3xYz"), options_), "");
    EXPECT_EQ(forged.seen().viewRequests, 0);
}

struct FieldCase {
    const char* name;
    Text notice;
    NoticeRecord expected;
};

class NoticeFieldsTest : public testing::TestWithParam<FieldCase> {};

TEST_P(NoticeFieldsTest, TakesTheFieldsOfTheText) {
    // The record starts filled, so fields left untouched are told apart from fields cleared.
    NoticeRecord record{"old", "old notice", "old address"};
    TakeNoticeFields(GetParam().notice, record);
    const NoticeRecord& expected = GetParam().expected;
    EXPECT_EQ(record.publishedVersion, expected.publishedVersion);
    EXPECT_EQ(record.updateNotice, expected.updateNotice);
    EXPECT_EQ(record.updateSoftwareAddress, expected.updateSoftwareAddress);
}

// Markers may come in any order and among other text, only the first occurrence of each counts,
// and a version left unclosed blocks every field.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeFieldsTest,
    testing::Values(
        FieldCase{"VersionOnly", "版本号【9.5】"_cp936, {"9.5", "", ""}},
        FieldCase{"AddressWithoutNotice", "版本号【9.6】更新软件地址【X】"_cp936, {"9.6", "", "X"}},
        // Without a version nothing else is taken: the other fields keep what they held.
        FieldCase{"UnclosedVersion",
                  "更新公告【n】 版本号【9.6"_cp936,
                  {"", "old notice", "old address"}},
        FieldCase{"EmptyText", "", {"", "old notice", "old address"}},
        FieldCase{"FirstOccurrenceWins",
                  "版本号【9.6】更新公告【一】更新公告【二】"_cp936,
                  {"9.6", "一"_cp936, ""}},
        FieldCase{
            "OrderAndSurroundingsIgnored",
            "更新公告【多行\r\n说明】\r\n其他【z】 版本号【10.0】 更新软件地址【http://h/f】"_cp936,
            {"10.0", "多行\r\n说明"_cp936, "http://h/f"}}),
    [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

// The sequence number is 17 digits; the fetch test reads its first 13 as a millisecond time.
TEST(ShareViewRequestTest, SequenceNumberHasSeventeenDigits) {
    EXPECT_TRUE(std::regex_match(NewSequenceNumber(), std::regex(R"(\d{17})")));
}

// The compiled-in address must be https with a host and one path segment, from which a share key
// is taken.
TEST(ShareViewRequestTest, CompiledInAddressIsAShareOfTheService) {
    Text address = NoticeShareAddress();
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(https://[^/]+/[^/]+)"))) << address;
    EXPECT_FALSE(ShareKeyOf(address).empty());
}

}  // namespace
}  // namespace varnelo
