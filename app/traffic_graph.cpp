/*
 * Keeps a copy of the latest samples and the time they belong to, and repaints from them.
 * SetSamples stores both and schedules an update. paintEvent maps age to the plot's width and rate
 * to its height. Samples more than 60 seconds before `now` are left out of the lines. The vertical
 * scale is the largest up or down rate among all stored samples, and never less than 1024.
 */
#include "app/traffic_graph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/engine_status.h"
#include "app/status_fonts.h"

namespace varnelo {
namespace {

constexpr int kSpanSeconds = 60;
const QColor kUpColor(0x1f, 0x77, 0xb4);
const QColor kDownColor(0x2c, 0xa0, 0x2c);

}  // namespace

TrafficGraph::TrafficGraph(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromUtf8("流量图"));
    setMinimumHeight(120);
    setFont(StatusFont(11));
}

void TrafficGraph::SetSamples(const std::deque<TrafficSample>& samples, const QDateTime& now) {
    samples_ = samples;
    now_ = now;
    update();
}

void TrafficGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::white);
    // The margins leave 18 pixels above for the scale label and legend, and 16 below for the time
    // labels.
    const QRectF plot = QRectF(rect()).adjusted(8, 18, -8, -16);
    painter.setPen(QColor(0xcc, 0xcc, 0xcc));
    painter.drawRect(plot);
    double top = 1024;  // at least 1 KB/s, so that an idle line lies flat at the bottom
    for (const TrafficSample& s : samples_) top = std::max({top, s.up, s.down});
    painter.setPen(Qt::darkGray);
    painter.drawText(QPointF(plot.left(), plot.top() - 4),
                     FormatBytes(static_cast<qint64>(top)) + QStringLiteral("/s"));
    painter.drawText(QRectF(plot.left(), plot.bottom() + 2, plot.width(), 14),
                     Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8("60 秒前"));
    painter.drawText(QRectF(plot.left(), plot.bottom() + 2, plot.width(), 14),
                     Qt::AlignRight | Qt::AlignTop, QString::fromUtf8("现在"));
    // Maps a time to x: on a 600-pixel plot, a sample 15 s older than now_ lands 150 pixels left
    // of the right edge. Future times clamp to the right edge, and ages over 60 s clamp to the
    // left edge.
    const auto x = [&](const QDateTime& at) {
        const double age = static_cast<double>(at.msecsTo(now_)) / 1000;
        return plot.right() -
               plot.width() * std::clamp(age, 0.0, double(kSpanSeconds)) / kSpanSeconds;
    };
    const auto y = [&](double rate) { return plot.bottom() - plot.height() * rate / top; };
    for (bool up : {false, true}) {
        QPainterPath path;
        bool first = true;
        for (const TrafficSample& s : samples_) {
            // Older samples are skipped, so each path starts at the first sample inside the span.
            if (s.at.msecsTo(now_) > kSpanSeconds * 1000) continue;
            const QPointF point(x(s.at), y(up ? s.up : s.down));
            if (first) {
                path.moveTo(point);
            } else {
                path.lineTo(point);
            }
            first = false;
        }
        painter.setPen(QPen(up ? kUpColor : kDownColor, 2));
        painter.drawPath(path);
    }
    // The legend at the top right.
    const QString legend[] = {QString::fromUtf8("↑ 上传"), QString::fromUtf8("↓ 下载")};
    double right = plot.right();
    // Text is placed from the right edge leftwards, download first, so the two read as upload then
    // download with a 12-pixel gap between them.
    for (int i = 1; i >= 0; --i) {
        const double width = painter.fontMetrics().horizontalAdvance(legend[i]);
        right -= width;
        painter.setPen(i == 0 ? kUpColor : kDownColor);
        painter.drawText(QPointF(right, plot.top() - 4), legend[i]);
        right -= 12;
    }
}

}  // namespace varnelo
