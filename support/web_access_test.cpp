#include "support/web_access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include "testsupport/test_authority.h"
#include "testsupport/test_http_proxy.h"
#include "testsupport/test_http_server.h"
#include "testsupport/trusted_authority_suite.h"

namespace varnelo {
namespace {

using httplib::Request;
using httplib::Response;

Text Msg(const char* utf8) { return Utf8ToCp936(utf8); }

// A listening loopback socket. With `answer` empty it never accepts (a server that hangs);
// otherwise it accepts one connection, reads the request head and writes `answer`, then closes,
// or with `hold` keeps the connection open, silent, until the client closes it.
class RawServer {
  public:
    explicit RawServer(std::string answer = {}, bool hold = false)
        : answer_(std::move(answer)), hold_(hold) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (!answer_.empty()) thread_ = std::thread([this] { ServeOnce(); });
    }
    ~RawServer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void ServeOnce() {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) head += c;
        send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        while (hold_ && recv(client, &c, 1, 0) > 0) {
        }
        close(client);
    }
    std::string answer_;
    bool hold_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A port where nothing listens.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// What the server saw of the last request.
struct Seen {
    std::mutex mutex;
    std::string method;
    std::string path;
    httplib::Headers headers;

    void Record(const Request& req) {
        std::lock_guard<std::mutex> lock(mutex);
        method = req.method;
        path = req.path;
        headers = req.headers;
    }
    std::string Header(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

class WebAccessTest : public testsupport::TrustedAuthoritySuite<SetExtraTrustedAuthorities> {
  protected:
    void SetUp() override {
        AddRoutes(http_);
        ASSERT_TRUE(http_.Start());
        SetPendingMessagesHook([this] { ++hookCalls_; });
    }
    void TearDown() override {
        SetPendingMessagesHook({});
        SetUploadWriteObserver({});
    }

    void AddRoutes(TestHttpServer& server) {
        auto& r = server.Routes();
        r.set_pre_routing_handler([this](const Request& req, Response&) {
            seen_.Record(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        r.Get("/hello", [](const Request&, Response& res) { res.set_content("hi", "text/plain"); });
        r.Post("/echo",
               [](const Request& req, Response& res) { res.set_content(req.body, "text/plain"); });
        r.Post("/307", [](const Request&, Response& res) { res.set_redirect("/echo", 307); });
        r.Get("/redirect", [](const Request&, Response& res) {
            res.set_redirect("/hello", 302);
            res.set_content("moved", "text/plain");
        });
        r.Get("/auth", [](const Request& req, Response& res) {
            if (req.get_header_value("Authorization") == "Basic dXNlcjpwYXNz") {  // user:pass
                res.set_content("welcome", "text/plain");
            } else {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"t\"");
            }
        });
        r.Get("/cookies", [](const Request&, Response& res) {
            res.set_header("Set-Cookie", "a=1; path=/");
            res.headers.emplace("Set-Cookie", "b=2");
            res.set_content("ok", "text/plain");
        });
        r.Get("/gbk", [](const Request&, Response& res) {
            res.set_content("<html><meta charset=\"gbk\">" + Msg("中文页面"), "text/html");
        });
        r.Get("/utf8", [](const Request&, Response& res) {
            res.set_content("<html><meta charset=\"utf-8\">中文页面", "text/html");
        });
        r.Get("/", [](const Request& req, Response& res) {
            res.set_content("root " + req.get_param_value("x"), "text/plain");
        });
    }

    TestHttpServer http_;
    Seen seen_;
    std::atomic<int> hookCalls_{0};
};

TEST_F(WebAccessTest, GetDeliversBodyStatusHeadersAndSendsTheDefaultLines) {
    WebAccessRequest request;
    request.url = http_.BaseUrl() + "/hello";
    request.location = "untouched";
    EXPECT_EQ(WebAccess(request), "hi");
    EXPECT_EQ(request.statusText, "200 OK");
    EXPECT_EQ(request.returnedHeaders.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
        << request.returnedHeaders;
    EXPECT_EQ(request.returnedHeaders.substr(request.returnedHeaders.size() - 4), "\r\n\r\n");
    EXPECT_NE(request.returnedHeaders.find("Content-Length: 2\r\n"), Text::npos);
    EXPECT_EQ(request.responseBytes, (ByteSet{'h', 'i'}));
    EXPECT_EQ(request.location, "untouched");
    EXPECT_EQ(request.returnedCookies, "");
    EXPECT_EQ(hookCalls_, 1);

    EXPECT_EQ(seen_.method, "GET");
    EXPECT_EQ(seen_.Header("User-Agent"),
              "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)");
    EXPECT_EQ(seen_.Header("Accept"), "text/html, application/xhtml+xml, */*");
    EXPECT_EQ(seen_.Header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen_.Header("Accept-Language"), "zh-cn");
    EXPECT_EQ(seen_.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(seen_.Header("Content-Type"), "<none>");
    EXPECT_EQ(seen_.Header("Cookie"), "<none>");
}

TEST_F(WebAccessTest, PostSendsTheBodyWithItsLengthAndFormType) {
    WebAccessRequest request;
    request.url = http_.BaseUrl() + "/echo";
    request.method = 1;
    request.bodyText = "k=v&x=1";
    EXPECT_EQ(WebAccess(request), "k=v&x=1");
    EXPECT_EQ(seen_.Header("Content-Length"), "7");
    EXPECT_EQ(seen_.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen_.Header("Expect"), "<none>");

    // Bytes win over text, zero bytes included; the caller's type replaces the default one.
    request.bodyBytes = {'a', 0, 'b'};
    request.headers = "content-type: application/json;charset=UTF-8";
    WebAccess(request);
    EXPECT_EQ(request.responseBytes, request.bodyBytes);
    EXPECT_EQ(seen_.Header("Content-Type"), "application/json;charset=UTF-8");
}

TEST_F(WebAccessTest, EveryVerbNumber) {
    const std::pair<int, const char*> cases[] = {
        {-1, "GET"},   {0, "GET"},   {1, "POST"},    {2, "HEAD"},  {3, "PUT"}, {4, "OPTIONS"},
        {5, "DELETE"}, {6, "TRACE"}, {7, "CONNECT"}, {8, "PATCH"}, {9, "GET"},
    };
    for (const auto& [method, verb] : cases) {
        EXPECT_STREQ(VerbForMethod(method), verb);
        WebAccessRequest request;
        request.url = http_.BaseUrl() + "/verb";
        request.method = method;
        request.timeoutSeconds = 5;
        seen_.Record(Request{});
        WebAccess(request);
        EXPECT_EQ(seen_.method, verb) << method << ": " << request.statusText;
        EXPECT_NE(request.statusText.substr(0, 1), "7") << method << ": " << request.statusText;
    }
}

TEST_F(WebAccessTest, LargeUploadArrivesWholeInPiecesOfAtMostOneMebibyte) {
    std::vector<std::size_t> pieces;
    SetUploadWriteObserver([&pieces](std::size_t n) { pieces.push_back(n); });
    WebAccessRequest request;
    request.url = http_.BaseUrl() + "/echo";
    request.method = 1;
    request.headers = "Content-Type: application/octet-stream";
    request.bodyBytes.resize(2'500'000);
    for (std::size_t i = 0; i < request.bodyBytes.size(); ++i) {
        request.bodyBytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    WebAccess(request);
    EXPECT_EQ(request.statusText, "200 OK");
    EXPECT_EQ(seen_.Header("Content-Length"), "2500000");
    ASSERT_EQ(request.responseBytes.size(), 2'500'000u);
    EXPECT_TRUE(request.responseBytes == request.bodyBytes);

    std::size_t offset = 0;
    for (std::size_t n : pieces) {
        EXPECT_LE(n, kDefaultUploadChunkSize);
        // No piece crosses a chunk boundary: the body goes out chunk after chunk.
        EXPECT_EQ(offset / kDefaultUploadChunkSize, (offset + n - 1) / kDefaultUploadChunkSize);
        offset += n;
    }
    EXPECT_EQ(offset, 2'500'000u);
}

TEST_F(WebAccessTest, UploadHonoursASmallerChunkSize) {
    std::size_t largest = 0;
    SetUploadWriteObserver([&largest](std::size_t n) { largest = std::max(largest, n); });
    SetUploadChunkSize(10'000);
    WebAccessRequest request;
    request.url = http_.BaseUrl() + "/echo";
    request.method = 1;
    request.headers = "Content-Type: application/octet-stream";
    request.bodyText.assign(100'000, 'z');
    EXPECT_TRUE(WebAccess(request) == request.bodyText) << request.statusText;
    SetUploadChunkSize(0);
    EXPECT_EQ(UploadChunkSize(), kDefaultUploadChunkSize);
    EXPECT_EQ(largest, 10'000u);
}

TEST_F(WebAccessTest, RedirectsFollowedOrNot) {
    WebAccessRequest followed;
    followed.url = http_.BaseUrl() + "/redirect";
    followed.location = "before";
    EXPECT_EQ(WebAccess(followed), "hi");
    EXPECT_EQ(followed.statusText, "200 OK");
    EXPECT_EQ(followed.location, "before");
    EXPECT_EQ(followed.returnedHeaders.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    WebAccessRequest stopped;
    stopped.url = http_.BaseUrl() + "/redirect";
    stopped.noRedirect = true;
    EXPECT_EQ(WebAccess(stopped), "moved");
    EXPECT_EQ(stopped.statusText, "302 Found");
    EXPECT_EQ(stopped.location, "/hello");

    // A 307 keeps verb and body: the body is sent again from its start.
    WebAccessRequest post;
    post.url = http_.BaseUrl() + "/307";
    post.method = 1;
    post.bodyText = "again";
    EXPECT_EQ(WebAccess(post), "again");
}

TEST_F(WebAccessTest, BasicCredentialsAtTheServer) {
    struct Case {
        Text user;
        Text password;
        Text status;
    };
    const Case cases[] = {{"user", "pass", "200 OK"},
                          {"user", "", "401 Unauthorized"},
                          {"", "pass", "401 Unauthorized"},
                          {"user", "wrong", "401 Unauthorized"}};
    for (const Case& c : cases) {
        WebAccessRequest request;
        request.url = http_.BaseUrl() + "/auth";
        request.user = c.user;
        request.password = c.password;
        WebAccess(request);
        EXPECT_EQ(request.statusText, c.status) << c.user << ":" << c.password;
    }
    // Credentials inside the URL are not used.
    WebAccessRequest inUrl;
    inUrl.url = "http://user:pass@127.0.0.1:" + std::to_string(http_.Port()) + "/auth";
    WebAccess(inUrl);
    EXPECT_EQ(inUrl.statusText, "401 Unauthorized");
}

TEST_F(WebAccessTest, ThroughAProxyForHttpAndHttps) {
    TestHttpServer https(authority_->ServerCertPath(), authority_->ServerKeyPath());
    AddRoutes(https);
    ASSERT_TRUE(https.Start());
    TestHttpProxy proxy;
    ASSERT_TRUE(proxy.Start());

    WebAccessRequest plain;
    plain.url = http_.BaseUrl() + "/hello?q=1";
    plain.proxy = proxy.Address();
    EXPECT_EQ(WebAccess(plain), "hi") << plain.statusText;

    WebAccessRequest secure;
    secure.url = https.BaseUrlFor("localhost") + "/hello";
    secure.proxy = "https=" + proxy.Address();
    EXPECT_EQ(WebAccess(secure), "hi") << secure.statusText;

    std::vector<std::string> lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "GET http://127.0.0.1:" + std::to_string(http_.Port()) + "/hello?q=1 HTTP/1.1");
    EXPECT_EQ(lines[1], "CONNECT localhost:" + std::to_string(https.Port()) + " HTTP/1.1");

    WebAccessRequest unusable;
    unusable.url = http_.BaseUrl() + "/hello";
    unusable.proxy = "socks=127.0.0.1:1";
    EXPECT_EQ(WebAccess(unusable), "");
    EXPECT_EQ(unusable.statusText, Msg("702 创建WinHttp会话失败!"));
}

TEST_F(WebAccessTest, BasicCredentialsAtTheProxy) {
    TestHttpServer https(authority_->ServerCertPath(), authority_->ServerKeyPath());
    AddRoutes(https);
    ASSERT_TRUE(https.Start());
    TestHttpProxy proxy({.user = "pu", .password = "pp"});
    ASSERT_TRUE(proxy.Start());

    struct Case {
        std::string url;
        Text proxyUser;
        Text proxyPassword;
        Text status;
    };
    const Case cases[] = {
        {http_.BaseUrl() + "/hello", "pu", "pp", "200 OK"},
        {https.BaseUrl() + "/hello", "pu", "pp", "200 OK"},
        {http_.BaseUrl() + "/hello", "pu", "bad", "407 Proxy Authentication Required"},
        {http_.BaseUrl() + "/hello", "", "", "407 Proxy Authentication Required"},
        // A refused tunnel means the request could not be sent.
        {https.BaseUrl() + "/hello", "pu", "", Msg("711 发送请求失败!")},
    };
    for (const Case& c : cases) {
        WebAccessRequest request;
        request.url = c.url;
        request.proxy = proxy.Address();
        request.proxyUser = c.proxyUser;
        request.proxyPassword = c.proxyPassword;
        Text result = WebAccess(request);
        EXPECT_EQ(request.statusText, c.status)
            << c.url << " " << c.proxyUser << ":" << c.proxyPassword;
        EXPECT_EQ(result, c.status == "200 OK" ? "hi" : "");
    }
    EXPECT_EQ(proxy.RejectedCount(), 3);
}

TEST_F(WebAccessTest, FailuresLeaveTheOutputsAlone) {
    RawServer silent;  // accepts nothing, answers nothing
    std::string padded = "HTTP/1.1 200 OK\r\n";
    while (padded.size() < (3u << 20)) padded += "X-Pad: " + std::string(1000, 'p') + "\r\n";
    RawServer endlessHeaders(padded);
    RawServer notHttp("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nProtocol mismatch.\r\n");
    struct Case {
        const char* name;
        std::string url;
        Text headers;
        bool normalize;
        Text status;
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "", true,
         Msg("703 创建WinHttp连接失败!")},
        {"unresolvable", "http://no-such-host.invalid/", "", true, Msg("703 创建WinHttp连接失败!")},
        {"time-out", silent.Url(), "", true, Msg("712 服务器未响应!")},
        {"endless header block", endlessHeaders.Url(), "", true, Msg("712 服务器未响应!")},
        {"an answer that is not HTTP", notHttp.Url(), "", true, Msg("712 服务器未响应!")},
        {"not a URL", "no url", "", true, Msg("701 解析URL地址失败!")},
        {"other scheme", "ftp://127.0.0.1/", "", true, Msg("701 解析URL地址失败!")},
        {"empty URL", "", "", true, Msg("701 解析URL地址失败!")},
        {"header line without colon", http_.BaseUrl() + "/hello", "junk", false,
         Msg("710 设置协议头失败!")},
    };
    for (const Case& c : cases) {
        hookCalls_ = 0;
        WebAccessRequest request;
        request.url = c.url;
        request.headers = c.headers;
        request.normalizeHeaders = c.normalize;
        request.timeoutSeconds = 1;
        request.returnedHeaders = "h";
        request.returnedCookies = "c";
        request.location = "l";
        request.responseBytes = {'b'};
        request.cookies = "s=1";
        EXPECT_EQ(WebAccess(request), "") << c.name;
        EXPECT_EQ(request.statusText, c.status) << c.name;
        EXPECT_EQ(request.returnedHeaders, "h") << c.name;
        EXPECT_EQ(request.returnedCookies, "c") << c.name;
        EXPECT_EQ(request.location, "l") << c.name;
        EXPECT_EQ(request.responseBytes, ByteSet{'b'}) << c.name;
        EXPECT_EQ(request.cookies, "s=1") << c.name;
        EXPECT_EQ(hookCalls_, 1) << c.name;
    }
}

// The program stops its requests when it is closed or told to end; a request must not go on
// waiting for its 30 s time-out then.
TEST_F(WebAccessTest, StopEndsAWaitingRequestAtOnce) {
    using namespace std::chrono_literals;
    RawServer silent;
    RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true);
    struct Case {
        const char* name;
        std::string url;
        bool stoppedBefore;
        Text status;
    };
    const Case cases[] = {
        {"stopped before it starts", silent.Url(), true, Msg("711 发送请求失败!")},
        {"waiting for the response", silent.Url(), false, Msg("711 发送请求失败!")},
        {"waiting for the rest of the body", stalled.Url("/x"), false, Msg("713 读取数据失败!")},
    };
    for (const Case& c : cases) {
        std::stop_source source;
        WebAccessRequest request;
        request.url = c.url;
        request.stop = source.get_token();
        if (c.stoppedBefore) source.request_stop();
        std::jthread stopper([&] {
            std::this_thread::sleep_for(300ms);
            source.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WebAccess(request), "") << c.name;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(request.statusText, c.status) << c.name;
        EXPECT_LT(took, 10s) << c.name << ": the request waited for its time-out";
    }
}

TEST_F(WebAccessTest, CertificatesThatDoNotVerifyFailTheSend) {
    TestAuthority stranger;  // never trusted
    TestAuthority::Options expired;
    expired.expired = true;
    TestAuthority trustedButExpired(expired);
    TestAuthority::Options otherName;
    otherName.dnsNames = {"other.test"};
    otherName.includeLoopbackAddress = false;
    TestAuthority trustedOtherName(otherName);
    ASSERT_TRUE(SetExtraTrustedAuthorities(trustedButExpired.CaCertPath()));
    ASSERT_TRUE(SetExtraTrustedAuthorities(trustedOtherName.CaCertPath()));

    const std::pair<const char*, TestAuthority*> cases[] = {
        {"unknown authority", &stranger},
        {"expired", &trustedButExpired},
        {"wrong name", &trustedOtherName},
        {"trusted", authority_},
    };
    for (const auto& [name, ca] : cases) {
        ASSERT_TRUE(ca->ok()) << ca->error();
        TestHttpServer server(ca->ServerCertPath(), ca->ServerKeyPath());
        AddRoutes(server);
        ASSERT_TRUE(server.Start());
        WebAccessRequest request;
        request.url = server.BaseUrl() + "/hello";
        Text result = WebAccess(request);
        if (ca == authority_) {
            EXPECT_EQ(result, "hi") << request.statusText;
        } else {
            EXPECT_EQ(result, "") << name;
            EXPECT_EQ(request.statusText, Msg("711 发送请求失败!")) << name;
        }
    }
    EXPECT_FALSE(SetExtraTrustedAuthorities("/nonexistent/ca.pem"));
}

TEST_F(WebAccessTest, CookiesExtractedSentAndMerged) {
    WebAccessRequest request;
    request.url = http_.BaseUrl() + "/cookies";
    request.cookies = "c=3; a=0";
    WebAccess(request);
    EXPECT_EQ(seen_.Header("Cookie"), "c=3; a=0");
    EXPECT_EQ(request.returnedCookies, "a=1; b=2; c=3");
    EXPECT_EQ(request.cookies, "a=1; b=2; c=3");

    WebAccessRequest noMerge;
    noMerge.url = http_.BaseUrl() + "/cookies";
    noMerge.cookies = "c=3";
    noMerge.mergeCookies = false;
    WebAccess(noMerge);
    EXPECT_EQ(noMerge.returnedCookies, "a=1; b=2");
    EXPECT_EQ(noMerge.cookies, "c=3");

    WebAccessRequest none;
    none.url = http_.BaseUrl() + "/hello";
    none.cookies = "a=1; b=2";
    WebAccess(none);
    EXPECT_EQ(none.returnedCookies, "a=1; b=2");
    EXPECT_EQ(none.cookies, "a=1; b=2");

    // A caller's own cookie line keeps `cookies` out.
    WebAccessRequest own;
    own.url = http_.BaseUrl() + "/hello";
    own.headers = "cookie: x=1";
    own.cookies = "a=1";
    WebAccess(own);
    EXPECT_EQ(seen_.Header("Cookie"), "x=1");
}

TEST_F(WebAccessTest, GbkAndUtf8PagesBecomeCodePage936Text) {
    WebAccessRequest gbk;
    gbk.url = http_.BaseUrl() + "/gbk";
    EXPECT_EQ(WebAccess(gbk), "<html><meta charset=\"gbk\">" + Msg("中文页面"));
    WebAccessRequest utf8;
    utf8.url = http_.BaseUrl() + "/utf8";
    EXPECT_EQ(WebAccess(utf8), "<html><meta charset=\"utf-8\">" + Msg("中文页面"));
    EXPECT_EQ(utf8.responseBytes.size(),
              std::string("<html><meta charset=\"utf-8\">中文页面").size());
}

TEST_F(WebAccessTest, UrlShapes) {
    // A query right after the host goes out as "/" followed by the query.
    WebAccessRequest query;
    query.url = "http://127.0.0.1:" + std::to_string(http_.Port()) + "?x=5";
    EXPECT_EQ(WebAccess(query), "root 5");
    EXPECT_EQ(seen_.path, "/");

    // An empty header block is simply not sent.
    WebAccessRequest bare;
    bare.url = http_.BaseUrl() + "/hello";
    bare.addDefaultHeaders = false;
    EXPECT_EQ(WebAccess(bare), "hi") << bare.statusText;
    EXPECT_EQ(seen_.Header("Accept"), "<none>");
    EXPECT_EQ(seen_.Header("User-Agent"), "<none>");
}

TEST_F(WebAccessTest, BodyCutShortIsAReadFailure) {
    RawServer truncating(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nSet-Cookie: t=1\r\n\r\n0123456789");
    WebAccessRequest request;
    request.url = truncating.Url("/x");
    request.timeoutSeconds = 5;
    EXPECT_EQ(WebAccess(request), "");
    EXPECT_EQ(request.statusText, Msg("713 读取数据失败!"));
    EXPECT_EQ(request.returnedHeaders,
              "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nSet-Cookie: t=1\r\n\r\n");
    EXPECT_EQ(request.returnedCookies, "t=1");
    EXPECT_EQ(request.responseBytes.size(), 10u);
}

TEST_F(WebAccessTest, RedirectFromHttpsDownToHttpIsNotFollowed) {
    TestHttpServer https(authority_->ServerCertPath(), authority_->ServerKeyPath());
    std::string target = http_.BaseUrl() + "/hello";
    https.Routes().Get("/down",
                       [&target](const Request&, Response& res) { res.set_redirect(target, 302); });
    ASSERT_TRUE(https.Start());
    WebAccessRequest request;
    request.url = https.BaseUrl() + "/down";
    EXPECT_EQ(WebAccess(request), "");
    EXPECT_EQ(request.statusText, "302 Found");
    EXPECT_EQ(request.location, target);
}

TEST_F(WebAccessTest, DirectMeansDirectWhateverTheEnvironmentSays) {
    TestHttpProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::string value = "http://" + proxy.Address();
    setenv("http_proxy", value.c_str(), 1);
    setenv("HTTPS_PROXY", value.c_str(), 1);
    WebAccessRequest request;
    request.url = http_.BaseUrl() + "/hello";
    Text result = WebAccess(request);
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    EXPECT_EQ(result, "hi");
    EXPECT_TRUE(proxy.RequestLines().empty());
}

TEST_F(WebAccessTest, HttpsWithTheTrustedAuthority) {
    TestHttpServer https(authority_->ServerCertPath(), authority_->ServerKeyPath());
    AddRoutes(https);
    ASSERT_TRUE(https.Start());
    WebAccessRequest request;
    request.url = https.BaseUrlFor("localhost");  // no path: "/"
    EXPECT_EQ(WebAccess(request), "root ");
    EXPECT_EQ(seen_.path, "/");
}

}  // namespace
}  // namespace varnelo
