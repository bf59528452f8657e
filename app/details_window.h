// The details window ("详情"): a live, sortable table of the captured processes and their
// connections (process, protocol, destination, ↑, ↓, duration, state), the traffic of the last
// 60 seconds, and the recent failures with their times. Follows the status feed while it is open.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>

#include "app/status_feed.h"

namespace varnelo {

class TrafficGraph;

class DetailsWindow final : public QWidget {
  public:
    // The table's columns, in order.
    enum Column { kProcess, kProtocol, kDestination, kUp, kDown, kDuration, kState, kColumns };

    DetailsWindow(StatusFeed& feed, QWidget* owner);
    ~DetailsWindow() override;

    QTableView* Table() const { return table_; }
    QAbstractItemModel* Model() const { return sorted_; }  // as shown (sorted)
    QListWidget* Failures() const { return failures_; }
    QLabel* Summary() const { return summary_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void Show(const std::optional<EngineStatus>& status);
    void FillTable(const EngineStatus& status);
    void FillFailures(const EngineStatus& status);

    StatusFeed& feed_;
    QLabel* summary_ = nullptr;
    QStandardItemModel* model_ = nullptr;
    QSortFilterProxyModel* sorted_ = nullptr;
    QTableView* table_ = nullptr;
    TrafficGraph* graph_ = nullptr;
    QListWidget* failures_ = nullptr;
};

}  // namespace varnelo
