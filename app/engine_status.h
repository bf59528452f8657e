// The engine's status (the UTF-8 JSON text of SunnyNetStatus) read into plain values for the
// status line and the details window, and the texts they show: sizes in KB/MB/GB, durations, the
// status line itself.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

namespace varnelo {

struct StatusProcess {
    qint64 pid = 0;
    QString name;
    QDateTime since;
};

struct StatusFlow {
    qint64 pid = 0;  // 0: the owner is not known
    QString protocol;
    QString destination;
    qint64 up = 0, down = 0;
    qint64 ageMs = 0;
    QString state;
};

struct StatusFailure {
    QString reason;  // the engine's key, e.g. "proxy_auth_refused"
    QString text;    // the engine's own words (English), for a reason the program has no text for
    QString detail;
    QDateTime at;
};

struct StatusCheck {
    QString outcome;  // "ok", a reason key or "proxy_address_malformed"
    QString detail;
    QString upstream;  // "host:port"
    qint64 ms = 0;
    QDateTime at;
};

struct EngineStatus {
    QDateTime at;
    QString capture;
    QString upstream;
    std::optional<StatusCheck> check;
    QVector<StatusProcess> processes;
    QVector<StatusFlow> flows;
    qint64 totalUp = 0, totalDown = 0;  // TCP and UDP since the engine started
    QVector<StatusFailure> failures;    // oldest first
    QVector<QString> reasonKeys;        // every reason the engine can record
};

// nullopt when the text is empty or not the engine's status.
std::optional<EngineStatus> ParseEngineStatus(const QByteArray& json);

// 0 B, 999 B, 1.0 KB, 12.3 MB, 1.50 GB (units of 1024).
QString FormatBytes(qint64 bytes);
// 0:05, 12:34, 1:02:03.
QString FormatDuration(qint64 milliseconds);
// The process as the table names it: "firefox-esr (1234)", or "pid 1234" / "—" when unknown.
QString ProcessLabel(const EngineStatus& status, qint64 pid);

// "已捕获 N 个进程 · M 个连接 · ↑x ↓y", or "暂无捕获的进程" while nothing is captured.
QString CaptureSummary(const EngineStatus& status);

}  // namespace varnelo
