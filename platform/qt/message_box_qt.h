// Message boxes with Qt Widgets (QMessageBox): the text and caption converted from code page 936,
// "信息：" as the caption of a box given none, the icon, OK or Yes/No, and the owner window
// (request.owner, a QWidget*) when given. A QApplication must exist; without one the box cannot be
// shown, its text goes to standard error and the answer is that of the first button.
// The buttons read 确定, 是 and 否 whatever the user's locale: the first box loads Qt's own Chinese
// translation; where it is missing, the boxes set those texts themselves.
#pragma once

#include <QMessageBox>
#include <QString>
#include <vector>

#include "platform/message_box.h"

namespace varnelo {

// Loads Qt's Chinese translation (qtbase_zh_CN.qm) from `directory` (empty: Qt's translations
// folder) into the running application, in place of one loaded before. True when it loaded; the
// boxes then show Qt's own Chinese texts, otherwise their fixed ones.
bool InstallChineseTranslation(const QString& directory = {});

class QtMessageBoxes : public MessageBoxes {
  public:
    MessageAnswer Show(const MessageBoxRequest& request) override;

    // For the end of the program (a termination signal): closes every box that is open, each
    // answering as if the user had closed it without choosing (Ok; No for a Yes/No box), and
    // from then on answers every box that way at once, without showing it. The boxes' callers
    // return in their own time, and each box is freed by its own caller. Window thread only.
    void CloseAllForGood();

  private:
    std::vector<QMessageBox*> open_;  // innermost last
    bool closedForGood_ = false;
};

}  // namespace varnelo
