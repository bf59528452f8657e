/*
 * Reads the engine's status JSON into an EngineStatus and turns its numbers into the texts the
 * details window shows. ParseEngineStatus rejects text that fails to parse, is not an object or
 * does not carry version 1. Past that check it reads every field leniently: a missing field
 * becomes an empty string, a zero or the epoch. The formatting helpers are pure functions of their
 * arguments.
 */
#include "app/engine_status.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace varnelo {
namespace {

// JSON numbers are doubles; truncating to qint64 keeps whole milliseconds exact for any integer up
// to 2^53.
QDateTime FromMs(const QJsonValue& value) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(value.toDouble()));
}

qint64 Integer(const QJsonValue& value) { return static_cast<qint64>(value.toDouble()); }

}  // namespace

std::optional<EngineStatus> ParseEngineStatus(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject root = document.object();
    // A missing or non-integer version reads as 0 and is rejected like any other version.
    if (root.value("version").toInt() != 1) return std::nullopt;
    EngineStatus status;
    status.at = FromMs(root.value("at"));
    status.capture = root.value("capture").toString();
    status.upstream = root.value("upstream").toString();
    // Only an object makes status.check non-empty; a missing or null check leaves it nullopt.
    if (root.value("check").isObject()) {
        const QJsonObject check = root.value("check").toObject();
        status.check =
            StatusCheck{check.value("outcome").toString(), check.value("detail").toString(),
                        check.value("upstream").toString(), Integer(check.value("ms")),
                        FromMs(check.value("at"))};
    }
    for (const QJsonValue& value : root.value("processes").toArray()) {
        const QJsonObject p = value.toObject();
        status.processes.push_back(
            {Integer(p.value("pid")), p.value("name").toString(), FromMs(p.value("since"))});
    }
    for (const QJsonValue& value : root.value("flows").toArray()) {
        const QJsonObject f = value.toObject();
        status.flows.push_back({Integer(f.value("pid")), f.value("protocol").toString(),
                                f.value("destination").toString(), Integer(f.value("up")),
                                Integer(f.value("down")), Integer(f.value("ageMs")),
                                f.value("state").toString()});
    }
    const QJsonObject totals = root.value("totals").toObject();
    // TCP and UDP are added together, and a missing protocol contributes 0. For example, tcp up
    // 1000 and udp up 24 give totalUp 1024.
    for (const char* protocol : {"tcp", "udp"}) {
        const QJsonObject t = totals.value(QLatin1String(protocol)).toObject();
        status.totalUp += Integer(t.value("up"));
        status.totalDown += Integer(t.value("down"));
    }
    for (const QJsonValue& value : root.value("failures").toArray()) {
        const QJsonObject f = value.toObject();
        status.failures.push_back({f.value("reason").toString(), f.value("text").toString(),
                                   f.value("detail").toString(), FromMs(f.value("at"))});
    }
    // Only the keys of failureCounts are kept; the counts themselves are dropped.
    status.reasonKeys = root.value("failureCounts").toObject().keys().toVector();
    return status;
}

// Below 1024 the count is shown in bytes. Larger values are divided by 1024 until they fall under
// 1024 or reach TB, the last unit, so a larger value shows as more than 1024 TB.
QString FormatBytes(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    // Three significant figures at most: 1.50 GB, 12.3 MB, 512 KB.
    const int decimals = value < 10 ? (unit >= 2 ? 2 : 1) : value < 100 ? 1 : 0;
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// Milliseconds are truncated to whole seconds. Hours appear only when non-zero, and then minutes
// are padded to two digits: 3723000 ms gives 1:02:03, 754000 gives 12:34, 5000 gives 0:05.
QString FormatDuration(qint64 milliseconds) {
    const qint64 seconds = milliseconds / 1000;
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    const QString tail = QStringLiteral("%1:%2")
                             .arg(m, h ? 2 : 1, 10, QLatin1Char('0'))
                             .arg(s, 2, 10, QLatin1Char('0'));
    return h ? QString::number(h) + QLatin1Char(':') + tail : tail;
}

// The first process with a matching pid names it. A pid with no matching process shows as "pid N".
QString ProcessLabel(const EngineStatus& status, qint64 pid) {
    if (pid == 0) return QStringLiteral("—");
    for (const StatusProcess& process : status.processes) {
        if (process.pid == pid) return QStringLiteral("%1 (%2)").arg(process.name).arg(pid);
    }
    return QStringLiteral("pid %1").arg(pid);
}

QString CaptureSummary(const EngineStatus& status) {
    // Only when both lists are empty does the placeholder replace the counts; non-zero totals
    // alone do not prevent it.
    if (status.processes.isEmpty() && status.flows.isEmpty()) {
        return QString::fromUtf8("暂无捕获的进程");
    }
    return QString::fromUtf8("已捕获 %1 个进程 · %2 个连接 · ↑%3 ↓%4")
        .arg(status.processes.size())
        .arg(status.flows.size())
        .arg(FormatBytes(status.totalUp), FormatBytes(status.totalDown));
}

}  // namespace varnelo
