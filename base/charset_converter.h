// Conversion between two charsets by the names glibc's iconv knows ("CP936", "UTF-8", "UTF-16LE",
// "WCHAR_T", "BIG5", ...): the program's text layer, its decoding of web pages and the engine's
// reading of code-page-936 names all convert through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <iconv.h>

namespace varnelo {

class CharsetConverter {
  public:
    CharsetConverter(const char* to, const char* from);
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    // False when iconv does not know one of the two names; Run and Convert then convert nothing.
    bool ok() const;

    // Converts all of `input`. `step` is the size of one input character as far as refusals go:
    // each character the target lacks, or that is invalid, becomes `replacement` and conversion
    // goes on after it; an incomplete sequence at the end becomes one `replacement` too. Empty
    // when the converter is not ok().
    std::string Run(std::string_view input, std::size_t step, std::string_view replacement);

    // Converts all of `input` or nothing: nullopt when a character is invalid, lacking in the
    // target or cut off at the end, or when the converter is not ok().
    std::optional<std::string> Convert(std::string_view input);

  private:
    iconv_t cd_;
};

}  // namespace varnelo
