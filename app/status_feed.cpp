/*
 * Polls the engine's status on a one-second timer that runs only while at least one holder wants
 * it. Each read parses the fetched text into latest_, turns successive byte totals into up and
 * down rates, and then hands the result to every listener. Want and Unlisten keep holders_ and the
 * timer in step, and Refresh may also be called directly.
 */
#include "app/status_feed.h"

#include <algorithm>

namespace varnelo {

StatusFeed::StatusFeed(std::function<std::string()> fetch, QObject* parent)
    : QObject(parent), fetch_(std::move(fetch)) {
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

// A holder is kept at most once: wanting again adds nothing but still reads at once, and dropping
// an absent holder changes nothing. The timer stops as soon as the list empties.
void StatusFeed::Want(const void* holder, bool wanted) {
    auto found = std::find(holders_.begin(), holders_.end(), holder);
    if (wanted && found == holders_.end()) holders_.push_back(holder);
    if (!wanted && found != holders_.end()) holders_.erase(found);
    if (holders_.empty()) {
        timer_.stop();
        return;
    }
    if (wanted) Refresh();
    if (!timer_.isActive()) timer_.start();
}

void StatusFeed::Listen(const void* owner,
                        std::function<void(const std::optional<EngineStatus>&)> listener) {
    listeners_.emplace_back(owner, std::move(listener));
}

void StatusFeed::Unlisten(const void* owner) {
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == owner; });
    Want(owner, false);
}

void StatusFeed::Refresh() {
    const std::string text = fetch_();
    latest_ = ParseEngineStatus(QByteArray::fromStdString(text));
    if (latest_) Sample(*latest_);
    const auto listeners = listeners_;  // a listener may stop listening meanwhile
    for (const auto& [owner, listener] : listeners) listener(latest_);
}

void StatusFeed::Sample(const EngineStatus& status) {
    const std::pair totals{status.totalUp, status.totalDown};
    // The first reading, a restarted engine (totals went back) or readings far apart give no rate.
    const qint64 elapsed = lastAt_.isValid() ? lastAt_.msecsTo(status.at) : 0;
    // The rate is the byte growth over the elapsed seconds: up totals going from 1000 to 4000
    // across 1500 ms give 2000 B/s. Only the newest kSamplesKept samples are kept.
    if (lastTotals_ && elapsed > 0 && totals.first >= lastTotals_->first &&
        totals.second >= lastTotals_->second) {
        const double seconds = static_cast<double>(elapsed) / 1000;
        traffic_.push_back({status.at, (totals.first - lastTotals_->first) / seconds,
                            (totals.second - lastTotals_->second) / seconds});
        while (traffic_.size() > kSamplesKept) traffic_.pop_front();
    }
    // The totals and time are stored even when no rate was made, so the reading after an engine
    // restart becomes the new base.
    lastTotals_ = totals;
    lastAt_ = status.at;
}

}  // namespace varnelo
