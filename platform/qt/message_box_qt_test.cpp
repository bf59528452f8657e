/*
 * Tests QtMessageBoxes by showing real boxes in one QApplication shared by all the tests.
 * Zero-delay timers act on the boxes; they fire inside each box's own modal loop, where the box is
 * the active modal widget. Cases cover the caption, text, icon, buttons and answer, pressing or
 * escaping, Chinese buttons with and without Qt's translation, the owner window, and closing every
 * box for good. The translation installed by one test stays in force for the later ones, since its
 * state is global.
 */
#include "platform/qt/message_box_qt.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <optional>

namespace varnelo {
namespace {

// Function-local statics make one QApplication for the whole test program on first call; argc and
// argv must outlive it, so they are static too.
QApplication& App() {
    static int argc = 1;
    static char name[] = "platform_qt_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget* parent = nullptr;
    bool modal = false;
    // Filled in from inside the box's loop while the box is shown.
    QStringList buttonTexts;  // in the order Ok, Yes, No (those the box has)
};

// Shows the request and, from inside the box's own event loop, notes what the box shows and then
// presses the given button (or closes the box with Escape when none is given).
MessageAnswer ShowAndPress(const MessageBoxRequest& request, QMessageBox::StandardButton press,
                           SeenBox& seen) {
    App();
    // Queued before Show starts, the timer fires inside the box's exec loop, so the active modal
    // widget is this box.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = {box->windowTitle(),     box->text(),         box->icon(),
                box->standardButtons(), box->parentWidget(), box->isModal()};
        for (auto button : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No}) {
            if (QAbstractButton* shown = box->button(button)) seen.buttonTexts << shown->text();
        }
        if (press == QMessageBox::NoButton) {
            // reject is what Escape does: the box ends without a chosen button.
            box->reject();
        } else {
            box->button(press)->click();
        }
    });
    // A fresh object for each call; only the translation state carries over between calls.
    QtMessageBoxes boxes;
    return boxes.Show(request);
}

TEST(QtMessageBoxes, ShowsTextCaptionIconAndButtonsAndAnswersThePressedButton) {
    struct Case {
        MessageBoxRequest request;
        QString title;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
        MessageAnswer answer;
    };
    // The first case gives no caption and expects the default "信息："; the last two close without
    // pressing, so Yes/No answers No and OK answers Ok.
    const Case cases[] = {
        {{"在当前目录下未找到 SunnyNet.dll \r\n\r\n请重试！"_cp936, "", MessageButtons::Ok,
          MessageIcon::Error},
         QString::fromUtf8("信息："),
         QMessageBox::Critical,
         QMessageBox::Ok,
         QMessageBox::Ok,
         MessageAnswer::Ok},
        {{"是否更新?"_cp936, "证书安装失败"_cp936, MessageButtons::YesNo, MessageIcon::Question},
         QString::fromUtf8("证书安装失败"),
         QMessageBox::Question,
         QMessageBox::Yes | QMessageBox::No,
         QMessageBox::Yes,
         MessageAnswer::Yes},
        {{"x", "c", MessageButtons::YesNo, MessageIcon::Warning},
         "c",
         QMessageBox::Warning,
         QMessageBox::Yes | QMessageBox::No,
         QMessageBox::No,
         MessageAnswer::No},
        {{"x", "c", MessageButtons::YesNo, MessageIcon::Information},
         "c",
         QMessageBox::Information,
         QMessageBox::Yes | QMessageBox::No,
         QMessageBox::NoButton,
         MessageAnswer::No},
        {{"x", "c", MessageButtons::Ok, MessageIcon::None},
         "c",
         QMessageBox::NoIcon,
         QMessageBox::Ok,
         QMessageBox::NoButton,
         MessageAnswer::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        SeenBox seen;
        EXPECT_EQ(ShowAndPress(c.request, c.press, seen), c.answer);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.text.toStdU16String(), Cp936ToUtf16(c.request.text));
        EXPECT_EQ(seen.icon, c.icon);
        EXPECT_EQ(seen.buttons, c.buttons);
        // Show runs each box with exec, so every box must be modal.
        EXPECT_TRUE(seen.modal);
        // With no owner in the request, the box has no parent.
        EXPECT_EQ(seen.parent, nullptr);
    }
}

// Chinese buttons whatever the locale: Qt's own translation, or fixed texts where it is missing.
TEST(QtMessageBoxes, ButtonsAreChineseWithOrWithoutQtsTranslation) {
    App();
    // An English default locale means Chinese texts can only come from the translation or from the
    // fixed texts.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        const char* what;
        QString directory;
        bool loads;
    } cases[] = {
        {"Qt's translation", QString(), true},
        {"translation missing", QStringLiteral("/nonexistent/translations"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The empty directory loads from Qt's translations folder and must succeed on the test
        // machine; the missing folder also removes that earlier translator, so the fixed texts
        // must show.
        EXPECT_EQ(InstallChineseTranslation(c.directory), c.loads);
        SeenBox ok, yesNo;
        ShowAndPress({"x", "c", MessageButtons::Ok, MessageIcon::None}, QMessageBox::Ok, ok);
        ShowAndPress({"x", "c", MessageButtons::YesNo, MessageIcon::None}, QMessageBox::Yes, yesNo);
        EXPECT_EQ(ok.buttonTexts, QStringList{QString::fromUtf8("确定")});
        ASSERT_EQ(yesNo.buttonTexts.size(), 2);
        // Only the first character is checked, because Qt's texts and the fixed ones may differ
        // after it, for example in an access-key suffix.
        EXPECT_TRUE(yesNo.buttonTexts[0].startsWith(QString::fromUtf8("是")))
            << yesNo.buttonTexts[0].toStdString();
        EXPECT_TRUE(yesNo.buttonTexts[1].startsWith(QString::fromUtf8("否")))
            << yesNo.buttonTexts[1].toStdString();
    }
    // Installs Qt's translation again, leaving the state a first Show would have made.
    InstallChineseTranslation();
}

TEST(QtMessageBoxes, BelongsToItsOwnerWindow) {
    App();
    QWidget owner;
    // The owner passed in the request must become the box's parent widget.
    MessageBoxRequest request{"x", "c", MessageButtons::Ok, MessageIcon::None, &owner};
    SeenBox seen;
    ShowAndPress(request, QMessageBox::Ok, seen);
    EXPECT_EQ(seen.parent, &owner);
}

// The program told to end while boxes are open (one opened from inside another's loop): both
// close, each answering as if closed without a choice, their callers go on and free them; later
// boxes are not shown at all.
TEST(QtMessageBoxes, CloseAllForGoodClosesOpenBoxesAndShowsNoMore) {
    App();
    QWidget owner;
    QtMessageBoxes boxes;
    std::optional<MessageAnswer> inner;
    // The outer timer runs inside the outer box's loop and opens the inner box; the inner timer
    // runs in the inner box's loop, so CloseAllForGood is called while both boxes are open.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] { boxes.CloseAllForGood(); });
        inner = boxes.Show({"inner", "c", MessageButtons::Ok, MessageIcon::None, &owner});
    });
    const MessageAnswer outer =
        boxes.Show({"outer", "c", MessageButtons::YesNo, MessageIcon::None, &owner});
    // The outer Yes/No box closed without a choice answers No, and the inner OK box answers Ok.
    EXPECT_EQ(outer, MessageAnswer::No);
    EXPECT_EQ(inner, MessageAnswer::Ok);
    bool shown = false;
    QTimer safety;  // a box shown after all would wait for ever: note it and close it
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [&] {
        if (auto* box = QApplication::activeModalWidget()) {
            shown = true;
            box->close();
        }
    });
    // Two seconds is long enough to catch a box that was wrongly shown.
    safety.start(2000);
    // Both later calls must return at once without showing a box, so the safety timer finds no
    // modal widget.
    EXPECT_EQ(boxes.Show({"later", "c", MessageButtons::YesNo, MessageIcon::None, &owner}),
              MessageAnswer::No);
    EXPECT_EQ(boxes.Show({"later", "c", MessageButtons::Ok, MessageIcon::None}), MessageAnswer::Ok);
    EXPECT_FALSE(shown);
    // No QMessageBox is left under the owner, so each box was freed by its own caller.
    EXPECT_EQ(owner.findChildren<QMessageBox*>().size(), 0);
}

}  // namespace
}  // namespace varnelo
