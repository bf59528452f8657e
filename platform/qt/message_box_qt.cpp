/*
 * Shows message boxes with QMessageBox and keeps their button texts Chinese. The first Show that
 * finds a QApplication tries once to load Qt's Chinese translation; each box sets fixed Chinese
 * texts while no translation is installed. Show runs each box modally in its own event loop and
 * lists it in open_ while it runs, so CloseAllForGood, called from inside such a loop, can reject
 * every open box; after that, Show answers at once without showing anything. The translation state
 * is global, shared by every QtMessageBoxes object.
 */
#include "platform/qt/message_box_qt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace varnelo {
namespace {

// The text is in code page 936; it goes to UTF-16, and then into a QString with an explicit
// length.
QString FromText(const Text& text) {
    const Utf16 utf16 = Cp936ToUtf16(text);
    return QString::fromUtf16(utf16.data(), static_cast<qsizetype>(utf16.size()));
}

// MessageIcon::None falls out of the switch and gives NoIcon.
QMessageBox::Icon QtIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Question:
            return QMessageBox::Question;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// The translation in use (owned; lives until it is replaced or the process ends).
QTranslator* g_translation = nullptr;
// Set on the first attempt whether it loaded or not, so a missing translation is not looked for
// again with every box.
bool g_translationTried = false;

// Without Qt's translation the texts are set here, with the same access keys.
void UseChineseButtonTexts(QMessageBox& box) {
    // With a translation installed, Qt's own texts stay; the fixed ones only replace the defaults.
    if (g_translation != nullptr) return;
    const std::pair<QMessageBox::StandardButton, const char*> texts[] = {
        {QMessageBox::Ok, "确定"}, {QMessageBox::Yes, "是(&Y)"}, {QMessageBox::No, "否(&N)"}};
    for (const auto& [button, text] : texts) {
        if (QAbstractButton* shown = box.button(button)) shown->setText(QString::fromUtf8(text));
    }
}

// Used when no box can be shown: Yes for a Yes/No box, Ok otherwise.
MessageAnswer FirstButton(MessageButtons buttons) {
    return buttons == MessageButtons::YesNo ? MessageAnswer::Yes : MessageAnswer::Ok;
}

}  // namespace

bool InstallChineseTranslation(const QString& directory) {
    g_translationTried = true;
    if (g_translation != nullptr) {
        // The old translator is taken out of the application before it is deleted.
        QCoreApplication::removeTranslator(g_translation);
        delete g_translation;
        g_translation = nullptr;
    }
    auto translation = std::make_unique<QTranslator>();
    const QString folder =
        directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : directory;
    // On failure the unique_ptr frees the new translator and g_translation stays null, so the
    // boxes fall back to their fixed texts.
    if (!translation->load(QStringLiteral("qtbase_zh_CN"), folder) ||
        !QCoreApplication::installTranslator(translation.get())) {
        return false;
    }
    g_translation = translation.release();
    return true;
}

MessageAnswer QtMessageBoxes::Show(const MessageBoxRequest& request) {
    const Text& caption = request.caption.empty() ? DefaultCaption() : request.caption;
    // qobject_cast gives null both when no application exists and when it is only a
    // QCoreApplication, which cannot show widgets.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        // Nowhere to show it; the user should still be able to read why the program stops.
        const std::string utf8 =
            Utf16ToUtf8(Cp936ToUtf16(caption)) + "\n" + Utf16ToUtf8(Cp936ToUtf16(request.text));
        std::fprintf(stderr, "%s\n", utf8.c_str());
        return FirstButton(request.buttons);
    }
    // After CloseAllForGood the answer is that of a box closed without a choice.
    if (closedForGood_)
        return request.buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
    if (!g_translationTried) InstallChineseTranslation();
    // request.owner is a const void*; when it is null the box has no parent.
    auto* owner = static_cast<QWidget*>(const_cast<void*>(request.owner));
    QMessageBox box(QtIcon(request.icon), FromText(caption), FromText(request.text),
                    QMessageBox::NoButton, owner);
    if (request.buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    UseChineseButtonTexts(box);
    // open_ points at a stack object; the erase after exec removes it before the box is destroyed.
    // A box opened from inside another's loop is pushed later, so the innermost is last.
    open_.push_back(&box);
    const int result = box.exec();
    open_.erase(std::find(open_.begin(), open_.end(), &box));
    // An OK box answers Ok however it was closed, Escape included.
    if (request.buttons == MessageButtons::Ok) return MessageAnswer::Ok;
    // Closing a Yes/No box without choosing (Escape, the window's close button) is a No.
    return result == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

void QtMessageBoxes::CloseAllForGood() {
    closedForGood_ = true;
    // Rejected, not destroyed: each box lives on its caller's stack until Show returns.
    for (QMessageBox* box : open_) box->reject();
}

}  // namespace varnelo
