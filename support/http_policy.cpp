/*
 * Prepares libcurl easy handles the same way for every caller. TransportUrl turns a code-page-936
 * URL into a percent-encoded absolute http or https URL through libcurl's CURLU parser.
 * SetTlsVerification switches on peer and host checks, using either a given CA file or the system
 * store plus the extra authorities. SetRedirectPolicy maps a RedirectPolicy onto the follow, count
 * and protocol options. TransportUrl comes first in practice, since its `secure` flag is what
 * SetRedirectPolicy needs.
 */
#include "support/http_policy.h"

#include <cstdint>
#include <memory>

#include "support/web_access_settings.h"

namespace varnelo {
namespace {

// Deleter for the unique_ptr, so the CURLU handle is released on every return path of
// TransportUrl, including the early failures.
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// Copies one part out of the parsed URL and frees libcurl's buffer. A part that is absent or fails
// to read gives the empty string, which TransportUrl treats as a missing host.
std::string UrlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

template <typename T>
bool Set(CURL* handle, CURLoption option, T value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

std::string TransportUrl(const Text& url, bool* secure) {
    std::string escaped;
    for (std::uint8_t byte : Cp936ToUtf8(url)) {
        static const char* kHex = "0123456789ABCDEF";
        // Only non-ASCII bytes and the space are encoded, while '%' and every other ASCII
        // character pass through unchanged. Example: byte 0xE4 gives high nibble 14 -> 'E' and low
        // nibble 4 -> '4', so "%E4".
        if (byte >= 0x80 || byte == ' ') {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 15];
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    UrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, escaped.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
    // Rejects other schemes such as ftp, and URLs with an empty host.
    if ((scheme != "http" && scheme != "https") || UrlPart(parsed.get(), CURLUPART_HOST).empty()) {
        return {};
    }
    if (secure) *secure = scheme == "https";
    // Credentials written inside a URL are not used.
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    // Setting a part to nullptr clears it, so the returned URL carries neither userinfo nor a
    // #fragment.
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return UrlPart(parsed.get(), CURLUPART_URL);
}

bool SetTlsVerification(CURL* easy, const std::string& authorityFile) {
    // VERIFYHOST 2 makes libcurl check that the certificate names the host. VERIFYPEER 1 turns
    // chain checking on.
    if (!Set(easy, CURLOPT_SSL_VERIFYPEER, 1L) || !Set(easy, CURLOPT_SSL_VERIFYHOST, 2L)) {
        return false;
    }
    if (!authorityFile.empty()) return Set(easy, CURLOPT_CAINFO, authorityFile.c_str());
    // The authorities of this process are added to the system's store, never put in its place.
    return !CurrentWebAccessSettings().hasExtraAuthorities ||
           Set(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraAuthorities);
}

bool SetRedirectPolicy(CURL* easy, RedirectPolicy policy, bool secure) {
    switch (policy) {
        case RedirectPolicy::kNotFollowed:
            return Set(easy, CURLOPT_FOLLOWLOCATION, 0L);
        case RedirectPolicy::kNoDowngrade:
            return Set(easy, CURLOPT_FOLLOWLOCATION, 1L) && Set(easy, CURLOPT_MAXREDIRS, 10L) &&
                   Set(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        case RedirectPolicy::kHttpsOnly:
            return Set(easy, CURLOPT_PROTOCOLS_STR, "https") &&
                   Set(easy, CURLOPT_FOLLOWLOCATION, 1L) && Set(easy, CURLOPT_MAXREDIRS, 10L) &&
                   Set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return false;
}

}  // namespace varnelo
