// Asks the engine for its status once a second while the window proxies or the details window is
// open, keeps the traffic of the last 60 seconds, and hands each status to whoever listens (the
// status line, the details window). Runs on the window's thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/engine_status.h"

namespace varnelo {

// Bytes per second each way, over one second.
struct TrafficSample {
    QDateTime at;
    double up = 0, down = 0;
};

class StatusFeed final : public QObject {
  public:
    static constexpr int kPeriodMs = 1000;
    static constexpr size_t kSamplesKept = 60;

    // `fetch` answers the engine's status text (ProxyEngine::StatusJson in the program).
    explicit StatusFeed(std::function<std::string()> fetch, QObject* parent = nullptr);

    // Each holder of a reason to watch (proxying, the details window) asks for it; the feed runs
    // while any does. Asking makes it read at once.
    void Want(const void* holder, bool wanted);
    bool Running() const { return timer_.isActive(); }

    // Reads the status now and tells the listeners (also while not running).
    void Refresh();

    // `listener` is called with every status read (nullopt: the engine gave none), until
    // Unlisten(owner).
    void Listen(const void* owner,
                std::function<void(const std::optional<EngineStatus>&)> listener);
    void Unlisten(const void* owner);

    const std::optional<EngineStatus>& Latest() const { return latest_; }
    const std::deque<TrafficSample>& Traffic() const { return traffic_; }

  private:
    void Sample(const EngineStatus& status);

    std::function<std::string()> fetch_;
    QTimer timer_;
    std::vector<const void*> holders_;
    std::vector<std::pair<const void*, std::function<void(const std::optional<EngineStatus>&)>>>
        listeners_;
    std::optional<EngineStatus> latest_;
    std::deque<TrafficSample> traffic_;
    std::optional<std::pair<qint64, qint64>> lastTotals_;
    QDateTime lastAt_;
};

}  // namespace varnelo
