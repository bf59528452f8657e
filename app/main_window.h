// The main window 窗口: two edit boxes (process name, proxy entry), the start and cancel buttons,
// the picking box, and the re-scan timer 时钟2. Its handlers run the creation sequence (restore
// the input, the version gate, starting the engine), the start and cancel sequences, window
// picking, and save the input when the window closes. Every collaborator comes in through
// MainWindowParts, so tests run the real window against stand-ins.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <stop_token>

#include "app/program_state.h"
#include "engine/connection_ops.h"
#include "engine/proxy_engine.h"
#include "notice/update_window.h"
#include "platform/message_box.h"
#include "platform/process_table.h"
#include "platform/window_picker.h"

namespace varnelo {

struct MainWindowParts {
    ProxyEngine& engine;
    ConnectionOps& connection;
    MessageBoxes& boxes;
    ProcessTable& processes;
    WindowPicker& picker;
    ProgramState& state;
    Text runDirectory;  // the program's folder, without a trailing "/"
    // Fills the notice record; blocks while it reads the remote notice, away from the window's
    // thread, and should return soon once `stop` is stopped (the window closing).
    std::function<void(NoticeRecord&, std::stop_token stop)> readNotice;
    // Runs the self-update from the address; true when it told the window to close.
    std::function<bool(const Text& updateAddress, UpdateWindow& window)> runSelfUpdate;
    // The port the engine listens on.
    std::function<int()> choosePort;
    // Shows the fatal box and ends the program; does not return in the program (tests record).
    std::function<void(const MessageBoxRequest&)> fatalExit;
};

class PickerBox;
class StatusPanel;

class MainWindow final : public QWidget, public UpdateWindow {
  public:
    // Builds the window and its controls (form positions, sizes, texts and fonts) and starts
    // 时钟2 at 100 ms. Nothing else happens before Load().
    explicit MainWindow(MainWindowParts parts);
    ~MainWindow() override;

    // The creation sequence, run with the window on screen: the notice is read and the update
    // downloaded away from the window's thread while the window handles its events, with both
    // buttons disabled until the engine starts. Afterwards, CloseRequested() tells whether the
    // window is to close (notice not read, update declined, the update replaced the program, the
    // user closed it or the program was told to end meanwhile); the caller then closes it (which
    // saves the input once) instead of running the message loop.
    void Load();
    bool CloseRequested() const { return closeRequested_; }
    bool ClosedByUser() const { return closedByUser_; }

    // The program is told to end (a termination signal), whatever the window is doing: what
    // waits is stopped, and every handler stops at its next step. Frees nothing and closes
    // nothing: the caller ends the event loops, then closes the window (which saves the input).
    void EndProgram();

    // UpdateWindow
    void SetCaption(const Text& caption) override;
    void Close() override;
    void WaitFor(const std::function<void(std::stop_token)>& work) override;
    bool Closing() const override { return closedByUser_ || ending_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    friend class PickerBox;
    void BuildControls();
    bool RunVersionGate();
    void StartEngine();
    void OnStartClicked();
    int SetGlobalProxyWhileResponsive(const Text& address);
    void OnCancelClicked();
    void OnTimerTick();
    void OnPickStarted();
    void OnPickFinished();
    MessageAnswer Box(const Text& text, const Text& caption, MessageButtons buttons,
                      MessageIcon icon, bool owned);
    Text SettingsFile() const;

    MainWindowParts parts_;
    QTimer* timer_ = nullptr;              // 时钟2
    PickerBox* picker_ = nullptr;          // 图片框1
    QLabel* label_ = nullptr;              // 标签1
    QPushButton* cancelButton_ = nullptr;  // 按钮3
    QLineEdit* processName_ = nullptr;     // 编辑框_进程名
    QPushButton* startButton_ = nullptr;   // 按钮1
    QLineEdit* proxyEntry_ = nullptr;      // 编辑框1
    StatusPanel* status_ = nullptr;        // below the buttons: the status line and "详情"
    bool loading_ = false;
    bool closeRequested_ = false;
    bool closedByUser_ = false;
    bool ending_ = false;
    bool saved_ = false;
    std::stop_source stopWaits_;  // stopped when the window closes or the program ends
    // The name handed to the engine's capture by name at the last successful start ("" when
    // none), taken back on cancel.
    Text registeredName_;
};

}  // namespace varnelo
