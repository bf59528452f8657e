// Fuzzes the decoding of a response body into text (DecodeResponseText): the charset named by the
// page's own meta tag, any name iconv knows or does not, and bodies that are not valid in it.
// Checked: the text ends at its first zero byte, as the program's texts do.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/response_charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const varnelo::ByteSet body(data, data + size);
    const varnelo::Text text = varnelo::DecodeResponseText(body);
    if (text.find('\0') != varnelo::Text::npos) {
        std::fprintf(stderr, "response_charset_fuzz: a zero byte inside the decoded text\n");
        std::abort();
    }
    return 0;
}
