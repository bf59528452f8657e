// The process-wide values of one run: set during start-up, read and written by the window's
// handlers, released by the exit handler. All texts are code page 936.
#pragma once

#include "notice/notice_record.h"
#include "platform/text.h"

namespace varnelo {

// The program's own version, compared byte-wise with the published one: the project's version
// in CMakeLists.txt, which the Debian package carries too.
inline constexpr const char* kOwnVersion = VARNELO_VERSION;

// The text code page is not among them: it is 936 for the whole run, the constant kCodePage936
// that every conversion uses. The upload chunk size is WebAccess's own process-wide setting,
// which start-up sets (RunProgram).
struct ProgramState {
    Text targetProcessName;  // set by each click of the start button
    Text currentVersion;     // "9.5" once the window's creation has begun the gate
    NoticeRecord notice;
    Text updateAddress;  // set when the offered update is accepted
};

}  // namespace varnelo
