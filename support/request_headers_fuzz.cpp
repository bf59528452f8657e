// Fuzzes the request header block the HTTP client builds from a caller's headers and the cookies
// a server set (BuildRequestHeaders, NormalizeHeaderNames, HeaderValue). Checked: normalising
// names twice changes nothing more than once, and a block that had no cookie line gets the
// cookies.
//
// Input: the caller's header lines, the cookie text, a header name; the last bytes choose the
// verb and the two switches.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/cookies.h"
#include "support/request_headers.h"

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "request_headers_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using varnelo::Text;
    FuzzedDataProvider input(data, size);
    const int method = input.ConsumeIntegralInRange(0, 2);
    const bool addDefaults = input.ConsumeBool();
    const bool normalize = input.ConsumeBool();
    const Text headers = input.ConsumeRandomLengthString(1000);
    const Text cookies = input.ConsumeRandomLengthString(200);
    const Text name = input.ConsumeRemainingBytesAsString();

    const Text block =
        varnelo::BuildRequestHeaders(headers, method, cookies, addDefaults, normalize);
    if (!cookies.empty() && !varnelo::ContainsText(headers, "Cookie:", true) &&
        !varnelo::ContainsText(block, cookies))
        Finding("the cookies are missing from a block that had no cookie line");
    const Text once = varnelo::NormalizeHeaderNames(headers);
    if (varnelo::NormalizeHeaderNames(once) != once)
        Finding("normalising the header names twice differs from once");
    varnelo::HeaderValue(block, name);
    return 0;
}
