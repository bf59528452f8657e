// What the share service answers when asked for the notice: a JSON object whose note holds the
// notice as HTML. This is the part of reading the notice that takes outside input.
#pragma once

#include "platform/text.h"
#include "support/script_engine.h"

namespace varnelo {

// The plain text of the note in a share-view answer, given as received (UTF-8 bytes, whatever the
// answer declares): the HTML at data.rsp_body.RspMsg_body.note_list[0].html_content, rendered to
// text. The document evaluates what it parses as script, so only an answer that is a plain JSON
// object is parsed (within `limits`): whatever else comes from the network never runs. The empty
// text for anything else, or when the answer holds no note.
Text NoticeTextOfAnswer(const ByteSet& answer, const ScriptLimits& limits);

// The fields of the notice text are taken by TakeNoticeFields (notice/notice_record.h), defined
// beside this.

}  // namespace varnelo
