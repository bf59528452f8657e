// The traffic of the last 60 seconds, drawn with QPainter: bytes per second up and down, the
// newest sample at the right edge, the scale's top labelled.
#pragma once

#include <QWidget>
#include <deque>

#include "app/status_feed.h"

namespace varnelo {

class TrafficGraph final : public QWidget {
  public:
    explicit TrafficGraph(QWidget* parent = nullptr);
    void SetSamples(const std::deque<TrafficSample>& samples, const QDateTime& now);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::deque<TrafficSample> samples_;
    QDateTime now_;
};

}  // namespace varnelo
