/*
 * Saves and restores the text of every QLineEdit under a window into one INI section, keyed by
 * each box's object name. Values are escaped so that each stays a single unquoted line. Texts stay
 * CP936 Text values and are converted to and from QString only at the widgets. The default file is
 * data/setsoft.ini under the run directory, and the data directory is created when missing.
 */
#include "app/input_persistence.h"

#include <QLineEdit>

#include "app/qt_text.h"
#include "app/split_non_empty.h"
#include "platform/directory.h"
#include "platform/ini_file.h"

namespace varnelo {
namespace {

// Scans left to right and resumes after each match, so matches never overlap and inserted text is
// never rescanned: replacing "aa" with "b" in "aaa" gives "ba".
Text ReplaceAll(const Text& text, const Text& from, const Text& to) {
    Text out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != Text::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start, Text::npos);
    return out;
}

const Text kSection = "编辑框"_cp936;
const Text kBreakMark = "><br><";
const Text kQuoteMark = "#引号"_cp936;

Text NameOf(const QObject& box) { return FromQString(box.objectName()); }

Text ContentOf(const QLineEdit& box) { return FromQString(box.text()); }

bool Excluded(const Text& name, const std::vector<Text>& exclusions) {
    for (const Text& excluded : exclusions) {
        if (excluded == name) return true;
    }
    return false;
}

}  // namespace

Text EscapeSettingValue(const Text& content) {
    // CR LF pairs are escaped before lone CR and LF are blanked; in the other order both halves of
    // each pair would become blanks.
    Text escaped = ReplaceAll(content, "\r\n", kBreakMark);
    // A lone line break (pasted from elsewhere) cannot stand in the file, which would then refuse
    // the whole value: it is kept as a blank.
    for (char& c : escaped) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // Quotes are escaped last. Escape marks already present in the content are not escaped
    // themselves, so they turn into a break or a quote when read back.
    return ReplaceAll(escaped, "\"", kQuoteMark);
}

Text UnescapeSettingValue(const Text& stored) {
    return ReplaceAll(ReplaceAll(stored, kBreakMark, "\r\n"), kQuoteMark, "\"");
}

// The returned count includes excluded boxes. Each box is written by its own call, and a failed
// write does not stop the loop.
int SaveEditBoxes(QWidget& window, const Text& file, const Text& exclusions) {
    const Text path = file.empty() ? DefaultSettingsPath() : file;
    const std::vector<Text> excluded = SplitNonEmpty(exclusions, "|");
    const auto boxes = window.findChildren<QLineEdit*>();
    for (const QLineEdit* box : boxes) {
        const Text name = NameOf(*box);
        if (Excluded(name, excluded)) continue;
        WriteProfileString(path, kSection, name, EscapeSettingValue(ContentOf(*box)));
    }
    return static_cast<int>(boxes.size());
}

int RestoreEditBoxes(QWidget& window, const Text& file) {
    const Text path = file.empty() ? DefaultSettingsPath() : file;
    const auto boxes = window.findChildren<QLineEdit*>();
    for (QLineEdit* box : boxes) {
        // A value longer than the buffer comes back cut to kSettingValueBuffer - 1 characters. An
        // empty value, stored or missing, leaves the box's current text.
        const Text stored = ReadProfileString(path, kSection, NameOf(*box), kSettingValueBuffer);
        if (!stored.empty()) box->setText(ToQString(UnescapeSettingValue(stored)));
    }
    return static_cast<int>(boxes.size());
}

Text DefaultSettingsPath(const Text& runDirectory) {
    const Text data = runDirectory + "/data";
    // Creating the directory first lets the first save succeed in a fresh run directory.
    if (!DirectoryExists(data)) CreateDirectoryTree(data);
    return data + "/setsoft.ini";
}

Text DefaultSettingsPath() { return DefaultSettingsPath(RunDirectory()); }

Text SettingsPath(const Text& runDirectory) { return runDirectory + "/config/账号.ini"_cp936; }

}  // namespace varnelo
