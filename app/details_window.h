// The details window ("详情"): a live, sortable table of the captured processes and their
// connections (process, protocol, destination, ↑, ↓, duration, state), the traffic of the last
// 60 seconds, the recent failures with their times, and "测试代理", which checks the upstream for
// a TCP CONNECT, a UDP ASSOCIATE and a name the proxy resolves. Follows the status feed while open.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <string>
#include "app/status_feed.h"

namespace varnelo {

class TrafficGraph;

class DetailsWindow final : public QWidget {
  public:
    // The table's columns, in order.
    enum Column { kProcess, kProtocol, kDestination, kUp, kDown, kDuration, kState, kColumns };

    // What "测试代理" asks the proxy for: an address, and a name only the proxy resolves.
    static constexpr const char* kProbeTargets = "1.1.1.1:80 example.com:80";
    // kProbeTargets, or VARNELO_PROBE_TARGETS where it is set (tests and the demo keep the check
    // on addresses of their own namespaces).
    static std::string ProbeTargets();
    // Runs the engine's proxy check (ProxyEngine::ProbeProxyJson) for the targets; called on a
    // thread of its own. Empty: no "测试代理".
    using Probe = std::function<std::string(const std::string& targets)>;

    DetailsWindow(StatusFeed& feed, Probe probe, QWidget* owner);
    ~DetailsWindow() override;

    QTableView* Table() const { return table_; }
    QAbstractItemModel* Model() const { return sorted_; }  // as shown (sorted)
    QListWidget* Failures() const { return failures_; }
    QLabel* Summary() const { return summary_; }
    QPushButton* ProbeButton() const { return probeButton_; }
    QLabel* ProbeResult() const { return probeResult_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void Show(const std::optional<EngineStatus>& status);
    void FillTable(const EngineStatus& status);
    void FillFailures(const EngineStatus& status);
    void StartProbe();
    void ShowProbe(const std::string& answer);

    StatusFeed& feed_;
    QLabel* summary_ = nullptr;
    QStandardItemModel* model_ = nullptr;
    QSortFilterProxyModel* sorted_ = nullptr;
    QTableView* table_ = nullptr;
    TrafficGraph* graph_ = nullptr;
    QListWidget* failures_ = nullptr;
    Probe probe_;
    QPushButton* probeButton_ = nullptr;
    QLabel* probeResult_ = nullptr;
};

}  // namespace varnelo
