// Below the window's buttons: the status line, updated once a second while proxying ("已捕获 N 个
// 进程 · M 个连接 · ↑x ↓y", "暂无捕获的进程", or the latest failure in red with its time), and the
// "详情" button that opens the details window.
#pragma once

#include <QDateTime>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "app/details_window.h"
#include "app/status_feed.h"

namespace varnelo {

class StatusPanel final : public QWidget {
  public:
    // The height the panel takes below the buttons.
    static constexpr int kHeight = 40;
    // A failure stays on the status line this long after it happened.
    static constexpr int kFailureShownMs = 10000;

    // `fetch` answers the engine's status text (ProxyEngine::StatusJson); `probe` checks the
    // proxy for the details window's "测试代理" (ProxyEngine::ProbeProxyJson).
    StatusPanel(std::function<std::string()> fetch, DetailsWindow::Probe probe, QWidget* window);
    ~StatusPanel() override;  // closes the details window too

    // Proxying starts (the line follows the engine from now on) or ends (the line empties).
    void SetProxying(bool proxying);
    bool Proxying() const { return proxying_; }

    QLabel* Line() const { return line_; }
    QPushButton* DetailsButton() const { return details_; }
    DetailsWindow* Details() const { return window_; }  // null until first opened
    StatusFeed& Feed() { return feed_; }

  private:
    void Show(const std::optional<EngineStatus>& status);
    void OpenDetails();

    StatusFeed feed_;
    DetailsWindow::Probe probe_;
    QLabel* line_ = nullptr;
    QPushButton* details_ = nullptr;
    // A window of its own, owned by the main window (it closes with it); deleted here first,
    // since it follows this panel's feed.
    QPointer<DetailsWindow> window_;
    bool proxying_ = false;
    QDateTime proxyingSince_;
};

}  // namespace varnelo
