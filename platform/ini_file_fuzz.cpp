// Fuzzes the INI reader and writer with any file content, as a settings file edited by hand (or
// damaged) would be: ReadProfileString never reads past its buffer, and a value written with
// WriteProfileString reads back as itself, leaving every other key's value as it was, whenever
// the profile format can hold what was written (no line break, a key that does not open a
// section line, names and value without enclosing blanks, a value without enclosing quotes).
//
// The file lives in a directory of this process's own under $TMPDIR, removed when the run ends.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ini_file.h"

namespace {

using varnelo::Text;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "ini_file_fuzz: %s\n", what);
    std::abort();
}

std::string directory;

void RemoveDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

const std::string& SettingsFile() {
    static const std::string file = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnelo-ini-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) Finding("cannot make a scratch directory");
        directory = pattern;
        std::atexit(RemoveDirectory);
        return directory + "/settings.ini";
    }();
    return file;
}

void Store(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) Finding("cannot write the scratch file");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Trimmed(const Text& s) { return s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back())); }

bool HasLineBreak(const Text& s) { return s.find_first_of("\r\n") != Text::npos; }

Text Folded(Text s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
}

// What the profile format can hold and give back unchanged.
bool Storable(const Text& section, const Text& key, const Text& value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    if (key.empty() || key.front() == '[' || key.find('=') != Text::npos) return false;
    if (section.find(']') != Text::npos) return false;
    if (!Trimmed(section) || !Trimmed(key) || !Trimmed(value)) return false;
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    return !quoted;
}

constexpr size_t kLargeBuffer = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string& file = SettingsFile();
    const Text section = input.ConsumeRandomLengthString(40);
    const Text key = input.ConsumeRandomLengthString(40);
    const Text value = input.ConsumeRandomLengthString(200);
    const Text otherSection = input.ConsumeRandomLengthString(40);
    const Text otherKey = input.ConsumeRandomLengthString(40);
    const size_t buffer = input.ConsumeIntegralInRange<size_t>(0, 64);
    Store(file, input.ConsumeRemainingBytesAsString());

    const Text cut = varnelo::ReadProfileString(file, otherSection, otherKey, buffer);
    if (buffer == 0 ? !cut.empty() : cut.size() >= buffer)
        Finding("a value read does not fit its buffer");
    const Text other = varnelo::ReadProfileString(file, otherSection, otherKey, kLargeBuffer);
    if (other.compare(0, cut.size(), cut) != 0)
        Finding("a value cut to its buffer is not its start");

    if (!Storable(section, key, value)) {
        if (HasLineBreak(value) && varnelo::WriteProfileString(file, section, key, value))
            Finding("a value with a line break was written");
        return 0;
    }
    if (!varnelo::WriteProfileString(file, section, key, value))
        Finding("a value the format holds was not written");
    if (varnelo::ReadProfileString(file, section, key, kLargeBuffer) != value)
        Finding("a value written reads back otherwise");
    const bool sameKey = Folded(section) == Folded(otherSection) && Folded(key) == Folded(otherKey);
    if (!sameKey && varnelo::ReadProfileString(file, otherSection, otherKey, kLargeBuffer) != other)
        Finding("writing one key changed another");
    return 0;
}
