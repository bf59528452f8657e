/*
 * Matches running processes against a typed executable name and registers them with the proxy
 * engine. FindPidsByName takes one snapshot of the table and keeps every entry that NamesEqual
 * accepts. RescanTarget always matches with caseSensitive false and adds each found id again on
 * every call.
 */
#include "app/process_targeting.h"

#include "base/executable_name.h"

namespace varnelo {
namespace {

std::u16string_view UpToZero(const Utf16& text) {
    // With no NUL, find yields npos and substr keeps the whole text, so "ab\0cd" reads as "ab".
    return std::u16string_view(text).substr(0, text.find(u'\0'));
}

}  // namespace

bool NamesEqual(const Utf16& name, const Utf16& wanted, bool caseSensitive) {
    if (name.empty() || wanted.empty()) return false;
    const std::u16string_view a = UpToZero(name), b = UpToZero(wanted);
    return caseSensitive ? a == b : SameExecutableName(a, b);
}

PidList FindPidsByName(ProcessTable& table, const Text& name, bool caseSensitive) {
    PidList pids;
    const Utf16 wanted = TextToUtf16(name);
    if (wanted.empty()) return pids;
    for (const ProcessEntry& entry : table.Snapshot()) {
        if (NamesEqual(entry.exeName, wanted, caseSensitive)) pids.push_back(entry.pid);
    }
    return pids;
}

Text ExeNameOfPid(ProcessTable& table, std::uint32_t pid) {
    auto name = table.ExeNameOf(pid);
    return name ? Utf16ToCp936(*name) : Text();
}

void RescanTarget(ProcessTable& table, const Text& targetName, ProxyEngine& engine) {
    for (std::uint32_t pid : FindPidsByName(table, targetName, false)) {
        engine.ProcessAddPid(static_cast<int>(pid));
    }
}

}  // namespace varnelo
