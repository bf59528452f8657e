/*
 * Builds the status line and the details button and listens to its own StatusFeed for the panel's
 * whole life. Each status becomes either a red, timed failure text or the capture summary, and
 * only while proxying. SetProxying makes the panel a holder of the feed, so the timer follows
 * proxying, and the details window, built on first open, shares the same feed.
 */
#include "app/status_panel.h"

#include "app/details_window.h"
#include "app/failure_texts.h"
#include "app/status_fonts.h"

namespace varnelo {

StatusPanel::StatusPanel(std::function<std::string()> fetch, DetailsWindow::Probe probe,
                         QWidget* window)
    : QWidget(window), feed_(std::move(fetch)), probe_(std::move(probe)) {
    setObjectName(QString::fromUtf8("状态栏"));
    line_ = new QLabel(this);
    line_->setObjectName(QString::fromUtf8("状态行"));
    line_->setGeometry(0, 0, 232, kHeight - 4);
    line_->setWordWrap(true);
    line_->setFont(StatusFont(12));
    details_ = new QPushButton(QString::fromUtf8("详情"), this);
    details_->setObjectName(QString::fromUtf8("详情按钮"));
    details_->setGeometry(240, 4, 64, 28);
    details_->setFont(StatusFont(14));
    connect(details_, &QPushButton::clicked, this, [this] { OpenDetails(); });
    feed_.Listen(this, [this](const std::optional<EngineStatus>& status) { Show(status); });
}

StatusPanel::~StatusPanel() {
    delete window_.data();
    feed_.Unlisten(this);
}

void StatusPanel::SetProxying(bool proxying) {
    proxying_ = proxying;
    // The start time is set only when proxying begins; failures older than it are never put on the
    // line.
    if (proxying) proxyingSince_ = QDateTime::currentDateTime();
    line_->clear();
    feed_.Want(this, proxying);
}

void StatusPanel::Show(const std::optional<EngineStatus>& status) {
    if (!proxying_ || !status) return;
    // A failure since proxying began, while it is recent, says more than the counts.
    if (!status->failures.isEmpty()) {
        const StatusFailure& latest = status->failures.back();
        // A failure at 12:00:00.500 under a status at 12:00:02.500 is 2000 ms old, below 10000, so
        // it is shown; a status at 12:00:10.501 brings the summary back.
        if (latest.at >= proxyingSince_ && latest.at.msecsTo(status->at) < kFailureShownMs) {
            line_->setStyleSheet(QStringLiteral("color: #c00000;"));
            line_->setText(latest.at.toString(QStringLiteral("HH:mm:ss ")) +
                           DescribeFailure(latest, status->upstream, false));
            return;
        }
    }
    // Clearing the style sheet takes away the red that a failure left.
    line_->setStyleSheet(QString());
    line_->setText(CaptureSummary(*status));
}

void StatusPanel::OpenDetails() {
    // When the details window has been deleted the QPointer reads null, so a new window is built
    // over the same feed.
    if (!window_) window_ = new DetailsWindow(feed_, probe_, window());
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace varnelo
