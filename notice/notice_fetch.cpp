/*
 * Reads the notice with two requests. The share page is fetched only for its cookies, from which
 * WycToken picks the token. A POST to the share-view address then carries that token both as a
 * cookie and inside the address, with a body built from a fresh sequence number and the share key.
 * NoticeTextOfAnswer turns the answer into text. Both requests share the options' timeout and stop
 * token.
 */
#include "notice/notice_answer.h"
#include "notice/notice_record.h"
#include "notice/share_view_request.h"
#include "support/script_random.h"
#include "support/web_access.h"

namespace varnelo {
namespace {

constexpr const char* kSharePageAgent =
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/50.0.2661.87 Safari/537.36";
constexpr const char* kShareViewHeaders =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/78.0.3904.97 Safari/537.36\r\n"
    "Content-Type: application/json;charset=UTF-8";

// The share page is requested only for the cookies it sets.
Text SharePageCookies(const Text& shareAddress, const NoticeFetchOptions& options) {
    WebAccessRequest request;
    request.url = shareAddress;
    request.headers = kSharePageAgent;
    request.timeoutSeconds = options.timeoutSeconds;
    request.stop = options.stop;
    WebAccess(request);
    return request.returnedCookies;
}

// The answer body exactly as received.
ByteSet ShareViewAnswer(const Text& address, const Text& body, const Text& token,
                        const NoticeFetchOptions& options) {
    WebAccessRequest request;
    request.url = address;
    request.method = 1;
    request.bodyText = body;
    request.cookies = "wyctoken=" + token;
    request.headers = kShareViewHeaders;
    request.timeoutSeconds = options.timeoutSeconds;
    request.stop = options.stop;
    WebAccess(request);
    return request.responseBytes;
}

}  // namespace

Text FetchNoticeText(const Text& shareAddress, const NoticeFetchOptions& options) {
    Text shareKey = ShareKeyOf(shareAddress);
    Text token = WycToken(SharePageCookies(shareAddress, options));
    // Checked between the requests, so a stop during the share page sends no share-view request.
    if (options.stop.stop_requested()) return {};
    Text address = ShareViewAddress(shareAddress, token, ScriptRandomText());
    // When ShareViewAddress yields nothing, no share-view request is made.
    if (address.empty()) return {};
    Text body = ShareViewBody(NewSequenceNumber(), shareKey);
    return NoticeTextOfAnswer(ShareViewAnswer(address, body, token, options), options.scriptLimits);
}

void ReadNoticeRecord(NoticeRecord& record, const Text& shareAddress,
                      const NoticeFetchOptions& options) {
    TakeNoticeFields(FetchNoticeText(shareAddress, options), record);
}

// Uses the compiled-in share address with the default options.
void ReadNoticeRecord(NoticeRecord& record) { ReadNoticeRecord(record, NoticeShareAddress()); }

}  // namespace varnelo
