#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "notice/self_update.h"
#include "support/http_policy.h"
#include "support/stoppable_transfer.h"

namespace varnelo {
namespace {

constexpr long kReadSize = 10240;  // no read asks for more
constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 60;  // a download that stalls this long counts as cut off

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct Sink {
    std::FILE* file = nullptr;
    long long bytes = 0;
    bool writeFailed = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t length = size * count;
    if (std::fwrite(data, 1, length, sink->file) != length) {
        sink->writeFailed = true;
        return 0;  // makes the transfer fail with a write error
    }
    sink->bytes += static_cast<long long>(length);
    return length;
}

// The file is installed and run with the program's rights: it comes over https only, every
// redirect included, with its certificate verified like every request of the program.
bool Configure(CURL* easy, const std::string& url, Sink& sink, const std::string& authorityFile) {
    if (!SetTlsVerification(easy, authorityFile) ||
        !SetRedirectPolicy(easy, RedirectPolicy::kHttpsOnly, true)) {
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mozilla/5.0");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadSize);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    return true;
}

// The address as the transport takes it, or the verdict that stops it before any request.
std::optional<DownloadVerdict> Refusal(const Text& address, std::string& url) {
    bool secure = false;
    url = TransportUrl(address, &secure);
    if (url.empty()) {
        // Another scheme (ftp://, file://...) is refused for not being https, not as a dead link.
        return address.find("://") != Text::npos ? DownloadVerdict::NotHttps
                                                 : DownloadVerdict::CannotOpen;
    }
    if (!secure) return DownloadVerdict::NotHttps;
    return std::nullopt;
}

DownloadVerdict Judge(CURL* easy, CURLcode code, const Sink& sink, DownloadResult& result) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (sink.writeFailed) return DownloadVerdict::CannotWrite;
    if (result.httpStatus == 0) return DownloadVerdict::CannotOpen;
    // Only a redirect to another scheme gets this far with this error.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && result.httpStatus >= 300 && result.httpStatus < 400) {
        return DownloadVerdict::NotHttps;
    }
    if (result.httpStatus < 200 || result.httpStatus > 299) return DownloadVerdict::HttpError;
    if (code != CURLE_OK) return DownloadVerdict::Incomplete;
    if (announced >= 0 && announced != sink.bytes) return DownloadVerdict::Incomplete;
    if (sink.bytes == 0) return DownloadVerdict::Empty;
    return DownloadVerdict::Complete;
}

}  // namespace

DownloadResult DownloadToFile(const Text& address, const std::string& path,
                              const std::stop_token& stop, const std::string& authorityFile) {
    DownloadResult result;
    std::error_code ignored;
    std::string url;
    if (auto refused = Refusal(address, url)) {
        std::filesystem::remove(path, ignored);
        result.verdict = *refused;
        return result;
    }
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) {
        std::filesystem::remove(path, ignored);
        return result;
    }
    // Created or emptied before the first byte arrives: nothing of an earlier download survives.
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        std::filesystem::remove(path, ignored);
        result.verdict = DownloadVerdict::CannotWrite;
        return result;
    }
    Sink sink{file.get()};
    CURLcode code = Configure(easy.get(), url, sink, authorityFile)
                        ? RunStoppableTransfer(easy.get(), stop)
                        : CURLE_FAILED_INIT;
    if (std::fclose(file.release()) != 0) sink.writeFailed = true;
    result.bytes = sink.bytes;
    result.verdict =
        stop.stop_requested() ? DownloadVerdict::Stopped : Judge(easy.get(), code, sink, result);
    if (result.verdict == DownloadVerdict::Complete && !IsExecutableForThisMachine(path)) {
        result.verdict = DownloadVerdict::NotExecutable;
    }
    if (result.verdict != DownloadVerdict::Complete) std::filesystem::remove(path, ignored);
    return result;
}

}  // namespace varnelo
