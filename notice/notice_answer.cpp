/*
 * Turns the share service's raw answer into notice text and takes the notice fields from that
 * text. The strict JSON syntax check runs before the script-evaluating document sees any byte. The
 * document works in code page 936, so the answer is converted first.
 */
#include "notice/notice_answer.h"

#include <string_view>

#include "notice/html_to_text.h"
#include "notice/json_syntax.h"
#include "notice/notice_record.h"
#include "notice/text_between.h"
#include "support/json_document.h"

namespace varnelo {
namespace {

constexpr const char* kAnswerPath =
    "data['rsp_body']['RspMsg_body']['note_list'][0]['html_content']";

}  // namespace

Text NoticeTextOfAnswer(const ByteSet& answer, const ScriptLimits& limits) {
    // The content of a top-level JSON string would run as script; an object holds no code.
    if (!IsJsonObjectText(
            std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()))) {
        return {};
    }
    JsonDocument document = JsonDocument::Create(limits);
    if (!document.Parse(Utf8ToCp936(answer))) return {};
    return HtmlToText(document.GetText(kAnswerPath));
}

void TakeNoticeFields(const Text& noticeText, NoticeRecord& record) {
    static const Text kClose = "】"_cp936;
    // The notice and address are taken only when a closed version field is found. Otherwise the
    // record keeps its earlier notice and address, and publishedVersion becomes empty.
    record.publishedVersion = TextBetween(noticeText, "版本号【"_cp936, kClose);
    if (record.publishedVersion.empty()) return;
    record.updateNotice = TextBetween(noticeText, "更新公告【"_cp936, kClose);
    record.updateSoftwareAddress = TextBetween(noticeText, "更新软件地址【"_cp936, kClose);
}

}  // namespace varnelo
