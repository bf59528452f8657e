// Fuzzes the reading of the share service's answer that carries the publisher's notice, as the
// program reads it at start-up: the JSON object check, the document's parse (which evaluates its
// text as script), the note's HTML to text, and the notice's fields. Checked: nothing but a JSON
// object reaches the script engine, every JSON object does parse there (an answer the check lets
// through and the document then refuses would cost the user the notice), and a field taken is
// one the text holds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "notice/json_syntax.h"
#include "notice/notice_answer.h"
#include "notice/notice_record.h"
#include "support/json_document.h"

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "notice_answer_fuzz: %s\n", what);
    std::abort();
}

// Short enough for a fuzzer's pace; a parse that needs more counts as a finding (a hang).
const varnelo::ScriptLimits kLimits{std::chrono::milliseconds(2000), std::size_t{64} << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnelo;
    const ByteSet answer(data, data + size);
    const std::string_view utf8(reinterpret_cast<const char*>(data), size);
    if (IsJsonObjectText(utf8)) {
        JsonDocument document = JsonDocument::Create(kLimits);
        ScriptErrorInfo error;
        if (!document.Parse(Utf8ToCp936(answer), false, &error)) {
            std::fprintf(stderr, "script error %d: %s\n", error.number, error.description.c_str());
            Finding("a JSON object the check lets through does not parse as a document");
        }
    }
    const Text notice = NoticeTextOfAnswer(answer, kLimits);
    if (!notice.empty() && !IsJsonObjectText(utf8))
        Finding("a notice read from an answer that is not a JSON object");
    NoticeRecord record;
    TakeNoticeFields(notice, record);
    for (const Text* field :
         {&record.publishedVersion, &record.updateNotice, &record.updateSoftwareAddress}) {
        if (notice.find(*field) == Text::npos) Finding("a field that the notice does not hold");
    }
    if (record.publishedVersion.empty() &&
        !(record.updateNotice.empty() && record.updateSoftwareAddress.empty()))
        Finding("notice fields taken without a published version");
    return 0;
}
