// Fuzzes the rendering of the notice's HTML to plain text (HtmlToText, on libxml2's HTML parser),
// with any markup, character references and code-page-936 bytes. Checked: the text has no blank
// or line break at either end and no zero byte. (A tab of preformatted text is the text's own.)

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "notice/html_to_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const varnelo::Text html(reinterpret_cast<const char*>(data), size);
    const varnelo::Text text = varnelo::HtmlToText(html);
    auto edge = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    const char* finding = nullptr;
    if (!text.empty() && (edge(text.front()) || edge(text.back())))
        finding = "a blank or line break at an end of the text";
    if (text.find('\0') != varnelo::Text::npos) finding = "a zero byte inside the text";
    if (finding) {
        std::fprintf(stderr, "html_to_text_fuzz: %s\n", finding);
        std::abort();
    }
    return 0;
}
