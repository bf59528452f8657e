// Fuzzes the cookie texts the HTTP client takes from responses and merges into its requests
// (ExtractCookies, MergeCookies), and the code-page-936 scanning rules they share with the header
// block. Checked: a text split at a delimiter joins back into itself (less a final delimiter), a
// match that FindText reports is one, at or after where the search began, and TrimBlanks leaves
// nothing more to trim.
//
// Input: response header lines (the first texts), then the cookies sent and received, then a
// delimiter or needle.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/cookies.h"

namespace {

using varnelo::Text;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "cookies_fuzz: %s\n", what);
    std::abort();
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

void CheckSplit(std::string_view text, std::string_view delimiter) {
    const std::vector<Text> pieces = varnelo::SplitText(text, delimiter);
    Text joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) joined += delimiter;
        joined += pieces[i];
    }
    const bool finalDropped = !delimiter.empty() && !pieces.empty() &&
                              joined.size() + delimiter.size() == text.size() &&
                              text.ends_with(delimiter);
    if (joined != text && !finalDropped) Finding("split pieces do not join back into the text");
}

void CheckFind(std::string_view text, std::string_view needle, size_t from, bool ignoreCase) {
    const size_t at = varnelo::FindText(text, needle, from, ignoreCase);
    if (at == std::string_view::npos) return;
    if (at < from || at + needle.size() > text.size()) Finding("a match outside the text searched");
    for (size_t i = 0; i < needle.size(); ++i) {
        const char a = text[at + i], b = needle[i];
        if (ignoreCase ? Fold(a) != Fold(b) : a != b) Finding("FindText reported no match");
    }
}

void CheckTrim(std::string_view text) {
    const Text trimmed = varnelo::TrimBlanks(text);
    if (text.find(trimmed) == std::string_view::npos)
        Finding("trimmed text is not part of the text");
    // A byte 0x20 may end a double-byte character and is then no blank: trimming again must
    // find nothing more to take.
    if (varnelo::TrimBlanks(trimmed) != trimmed)
        Finding("a blank left at an end of a trimmed text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<Text> lines;
    for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i)
        lines.push_back(input.ConsumeRandomLengthString(200));
    Text sent = input.ConsumeRandomLengthString(300);
    Text received = varnelo::ExtractCookies(lines);
    CheckTrim(received);
    const Text sentBefore = sent;
    varnelo::MergeCookies(sent, received);
    for (const Text& item : varnelo::SplitText(sent, "; ")) varnelo::CookieName(item);
    varnelo::RemoveDuplicateItems(sentBefore, "; ");

    const Text delimiter = input.ConsumeRandomLengthString(8);
    const size_t from = input.ConsumeIntegralInRange<size_t>(0, sentBefore.size());
    const bool ignoreCase = input.ConsumeBool();
    CheckSplit(sentBefore, delimiter);
    CheckFind(sentBefore, delimiter, from, ignoreCase);
    CheckTrim(sentBefore);
    return 0;
}
