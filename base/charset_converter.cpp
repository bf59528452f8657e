/*
 * Wraps one iconv descriptor opened for a fixed pair of charsets and closed with the object. Run
 * converts everything, putting `replacement` in place of input it cannot convert. Convert either
 * converts all of the input or returns nullopt. Both pass output through a 4096-byte buffer,
 * appending it after each iconv call. Both end with a call without input to add any closing shift
 * bytes.
 */
#include "base/charset_converter.h"

#include <algorithm>
#include <cerrno>

namespace varnelo {

CharsetConverter::CharsetConverter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}

CharsetConverter::~CharsetConverter() {
    if (ok()) iconv_close(cd_);
}

// iconv_open reports failure as (iconv_t)-1, not as a null handle.
bool CharsetConverter::ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

std::string CharsetConverter::Run(std::string_view input, std::size_t step,
                                  std::string_view replacement) {
    std::string output;
    if (!ok()) return output;
    // iconv takes a non-const char** but does not write through the input pointer.
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd_, &in, &inLeft, &out, &outLeft);
        const int error = errno;
        output.append(buffer, out - buffer);
        // E2BIG only means the buffer filled up; the next round goes on from where iconv stopped.
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        output.append(replacement);
        if (error != EILSEQ) break;  // EINVAL: cut at the end
        // EILSEQ: skip one character of `step` bytes (for example, 2 for UTF-16 input), never
        // going past the end of the input.
        const std::size_t skip = std::min(step, inLeft);
        in += skip;
        inLeft -= skip;
    }
    char* out = buffer;
    std::size_t outLeft = sizeof buffer;
    iconv(cd_, nullptr, nullptr, &out, &outLeft);  // any shift state's closing bytes
    return output.append(buffer, out - buffer);
}

std::optional<std::string> CharsetConverter::Convert(std::string_view input) {
    if (!ok()) return std::nullopt;
    std::string output;
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char buffer[4096];
    bool flushed = false;
    while (!flushed) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        // Once the input is used up, a call without input adds any shift state's closing bytes.
        flushed = inLeft == 0;
        const std::size_t rc = flushed ? iconv(cd_, nullptr, nullptr, &out, &outLeft)
                                       : iconv(cd_, &in, &inLeft, &out, &outLeft);
        const int error = errno;
        output.append(buffer, out - buffer);
        if (rc == static_cast<std::size_t>(-1)) {
            if (error != E2BIG) return std::nullopt;
            flushed = false;  // the buffer was full: go on where it stopped
        }
    }
    return output;
}

}  // namespace varnelo
