/*
 * Builds a top-level window that shows the engine's status in four parts: a summary line, a
 * sortable table of flows and captured processes, a traffic graph and a newest-first failure list,
 * with an optional proxy test below. The constructor registers a listener with the StatusFeed, and
 * showEvent and hideEvent switch the feed's delivery for this window on and off. Each delivered
 * status goes through Show, which sets the summary and then calls FillTable, the graph and
 * FillFailures in turn. The table is a QStandardItemModel seen through a QSortFilterProxyModel
 * that sorts by kSortRole, so size and duration columns sort by number while showing formatted
 * text. The proxy test runs the Probe on a detached thread and posts its JSON answer back to the
 * application's thread for ShowProbe.
 */
#include "app/details_window.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QVBoxLayout>
#include <cstdlib>
#include <thread>

#include "app/failure_texts.h"
#include "app/status_fonts.h"
#include "app/traffic_graph.h"

namespace varnelo {
namespace {

// What sorts a cell: numbers by value, texts as shown.
constexpr int kSortRole = Qt::UserRole + 1;

// Maps the engine's flow state keys to Chinese by a linear search of a small table; any other key,
// say "idle", is returned unchanged.
QString StateText(const QString& state) {
    static const std::pair<const char*, const char*> kStates[] = {
        {"connecting", "连接中"}, {"handshake", "握手中"}, {"relaying", "传输中"},
        {"ready", "就绪"},        {"failed", "失败"},
    };
    for (const auto& [key, text] : kStates) {
        if (state == QLatin1String(key)) return QString::fromUtf8(text);
    }
    return state;
}

// Anything other than "ebpf" or "nftables", an empty capture field included, reads as not enabled.
QString CaptureText(const QString& capture) {
    if (capture == QLatin1String("ebpf")) return QString::fromUtf8("eBPF（套接字）");
    if (capture == QLatin1String("nftables")) return QString::fromUtf8("cgroup 与 nftables");
    return QString::fromUtf8("未开启");
}

// Every cell carries a sort key under kSortRole: the numeric value when one is passed, otherwise
// its own text. So "1.5 KB" (key 1536) sorts above "999 B" (key 999) even though the text alone
// would sort the other way.
QStandardItem* Cell(const QString& text, const QVariant& sortKey = {}) {
    auto* item = new QStandardItem(text);
    item->setData(sortKey.isValid() ? sortKey : QVariant(text), kSortRole);
    item->setEditable(false);
    return item;
}

}  // namespace

// Qt::Window makes this a separate top-level window even with an owner, while the owner still
// deletes it as its child.
DetailsWindow::DetailsWindow(StatusFeed& feed, Probe probe, QWidget* owner)
    : QWidget(owner, Qt::Window), feed_(feed), probe_(std::move(probe)) {
    setObjectName(QString::fromUtf8("详情窗口"));
    setWindowTitle(QString::fromUtf8("详情 - Varnelo-加速"));
    setFont(StatusFont(13));
    resize(760, 560);
    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    summary_->setObjectName(QString::fromUtf8("概况"));
    summary_->setWordWrap(true);
    layout->addWidget(summary_);

    // kColumns is the enum's last member, so it counts the seven columns that the header labels
    // fill.
    model_ = new QStandardItemModel(0, kColumns, this);
    model_->setHorizontalHeaderLabels({QString::fromUtf8("进程"), QString::fromUtf8("协议"),
                                       QString::fromUtf8("目标"), QString::fromUtf8("↑"),
                                       QString::fromUtf8("↓"), QString::fromUtf8("时长"),
                                       QString::fromUtf8("状态")});
    sorted_ = new QSortFilterProxyModel(this);
    sorted_->setSourceModel(model_);
    sorted_->setSortRole(kSortRole);
    // Dynamic sorting re-sorts the rows appended on each refresh under the column and order the
    // user last chose.
    sorted_->setDynamicSortFilter(true);
    table_ = new QTableView(this);
    table_->setObjectName(QString::fromUtf8("连接表"));
    table_->setModel(sorted_);
    table_->setSortingEnabled(true);
    // The table starts with the largest download on top; clicking a header changes the column and
    // order.
    table_->sortByColumn(kDown, Qt::DescendingOrder);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The destination takes what the other columns leave.
    table_->horizontalHeader()->setSectionResizeMode(kDestination, QHeaderView::Stretch);
    table_->setColumnWidth(kProcess, 170);
    table_->setColumnWidth(kProtocol, 50);
    table_->setColumnWidth(kUp, 80);
    table_->setColumnWidth(kDown, 80);
    table_->setColumnWidth(kDuration, 60);
    table_->setColumnWidth(kState, 70);
    // Stretch factors 3, 1 and 1 split the spare height between the table, the graph and the
    // failure list in the ratio 3:1:1.
    layout->addWidget(table_, 3);

    layout->addWidget(new QLabel(QString::fromUtf8("最近 60 秒的流量"), this));
    graph_ = new TrafficGraph(this);
    layout->addWidget(graph_, 1);

    layout->addWidget(new QLabel(QString::fromUtf8("最近的失败"), this));
    failures_ = new QListWidget(this);
    failures_->setObjectName(QString::fromUtf8("失败列表"));
    layout->addWidget(failures_, 1);

    // Without a probe function the button and result label are never created and stay null.
    // StartProbe and ShowProbe are reached only through that button.
    if (probe_) {
        auto* row = new QHBoxLayout;
        probeButton_ = new QPushButton(QString::fromUtf8("测试代理"), this);
        probeButton_->setObjectName(QString::fromUtf8("测试代理"));
        connect(probeButton_, &QPushButton::clicked, this, [this] { StartProbe(); });
        probeResult_ = new QLabel(this);
        probeResult_->setObjectName(QString::fromUtf8("测试结果"));
        probeResult_->setWordWrap(true);
        row->addWidget(probeButton_, 0, Qt::AlignTop);
        row->addWidget(probeResult_, 1);
        layout->addLayout(row);
    }

    // A status that arrives while the window is hidden is ignored.
    feed_.Listen(this, [this](const std::optional<EngineStatus>& status) {
        if (isVisible()) Show(status);
    });
}

// Unregistering here keeps the feed from calling the listener, which captures this, after the
// window is gone.
DetailsWindow::~DetailsWindow() { feed_.Unlisten(this); }

void DetailsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    feed_.Want(this, true);  // reads at once, then once a second
}

void DetailsWindow::hideEvent(QHideEvent* event) {
    // Withdraws the request made in showEvent, so the once-a-second reads for this window stop
    // while it is hidden.
    feed_.Want(this, false);
    QWidget::hideEvent(event);
}

// A nullopt status replaces only the summary text; the table, graph and failure list keep what the
// previous status put there.
void DetailsWindow::Show(const std::optional<EngineStatus>& status) {
    if (!status) {
        summary_->setText(QString::fromUtf8("引擎没有提供状态"));
        return;
    }
    QString summary = QString::fromUtf8("捕获方式：") + CaptureText(status->capture) +
                      QString::fromUtf8("    上游代理：") +
                      (status->upstream.isEmpty() ? QString::fromUtf8("未设置") : status->upstream);
    // The last check adds its time, its outcome in Chinese (the raw outcome key when the table
    // lacks one) and its duration. For example, an ok check at 14:03:07 that took 250 ms reads
    // "上次检查：14:03:07 成功，用时 250 毫秒".
    if (status->check) {
        const StatusCheck& check = *status->check;
        summary += QString::fromUtf8("    上次检查：") +
                   check.at.toString(QStringLiteral("HH:mm:ss ")) +
                   (check.outcome == QLatin1String("ok")
                        ? QString::fromUtf8("成功")
                        : FailureTextZh(check.outcome, check.upstream).value_or(check.outcome)) +
                   QString::fromUtf8("，用时 %1 毫秒").arg(check.ms);
    }
    summary += QLatin1Char('\n') + CaptureSummary(*status);
    summary_->setText(summary);
    FillTable(*status);
    graph_->SetSamples(feed_.Traffic(), status->at);
    FillFailures(*status);
}

// Rebuilds the model from scratch on each status: all rows are removed, then one row is appended
// per flow and one per captured process that has no flow.
void DetailsWindow::FillTable(const EngineStatus& status) {
    model_->removeRows(0, model_->rowCount());
    // Holds every pid that owns at least one flow, so a process that has flows is not listed a
    // second time.
    QSet<qint64> withFlows;
    for (const StatusFlow& flow : status.flows) {
        withFlows.insert(flow.pid);
        model_->appendRow({Cell(ProcessLabel(status, flow.pid)), Cell(flow.protocol.toUpper()),
                           Cell(flow.destination), Cell(FormatBytes(flow.up), flow.up),
                           Cell(FormatBytes(flow.down), flow.down),
                           Cell(FormatDuration(flow.ageMs), flow.ageMs),
                           Cell(StateText(flow.state))});
    }
    // A captured process without a connection has a row of its own.
    for (const StatusProcess& process : status.processes) {
        if (withFlows.contains(process.pid)) continue;
        // The process row's duration is how long the process has been captured at the status time.
        // Captured at 12:00:00 with a status at 12:01:30, that gives 90000 ms, shown as 1:30.
        const qint64 age = process.since.msecsTo(status.at);
        // The empty up and down cells carry 0 as their sort key, so in the default descending sort
        // these rows fall below any flow with traffic.
        model_->appendRow({Cell(ProcessLabel(status, process.pid)), Cell(QStringLiteral("—")),
                           Cell(QString()), Cell(QString(), qint64{0}), Cell(QString(), qint64{0}),
                           Cell(FormatDuration(age), age), Cell(QString::fromUtf8("已捕获"))});
    }
}

// The list is cleared and refilled each time; status.failures comes oldest first, which is why the
// loop runs in reverse.
void DetailsWindow::FillFailures(const EngineStatus& status) {
    failures_->clear();
    // Newest first.
    for (auto it = status.failures.rbegin(); it != status.failures.rend(); ++it) {
        failures_->addItem(it->at.toString(QStringLiteral("HH:mm:ss  ")) +
                           DescribeFailure(*it, status.upstream, true));
    }
    // An empty failure list gets a single placeholder line, so the box never shows up blank.
    if (status.failures.isEmpty()) failures_->addItem(QString::fromUtf8("暂无失败"));
}

std::string DetailsWindow::ProbeTargets() {
    const char* chosen = std::getenv("VARNELO_PROBE_TARGETS");
    // An unset or empty VARNELO_PROBE_TARGETS falls back to kProbeTargets. The pointer from getenv
    // is copied into the returned string at once.
    return chosen && *chosen ? chosen : kProbeTargets;
}

void DetailsWindow::StartProbe() {
    // The button stays disabled until ShowProbe runs, so a second probe cannot be started from it
    // while one is running.
    probeButton_->setEnabled(false);
    probeResult_->setText(QString::fromUtf8("正在测试代理……"));
    // The checks take seconds: the window goes on meanwhile, and a window closed by then is not
    // told.
    std::thread([probe = probe_, targets = ProbeTargets(), self = QPointer<DetailsWindow>(this)] {
        // The worker has its own copies of probe_ and the targets and touches no widget. self is a
        // QPointer, which becomes null once the window is deleted.
        std::string answer = probe(targets);
        // Posting to the application object with a queued connection runs the lambda on the
        // application's thread, where widgets may be used. The window's existence is checked
        // there, not on the worker.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, answer = std::move(answer)] {
                if (self) self->ShowProbe(answer);
            },
            Qt::QueuedConnection);
    }).detach();
}

// Expects a JSON array of objects with check, target, outcome and ms fields. Any answer that is
// not an array is taken to mean that no upstream proxy is set.
void DetailsWindow::ShowProbe(const std::string& answer) {
    probeButton_->setEnabled(true);
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(answer));
    if (!document.isArray()) {
        probeResult_->setText(QString::fromUtf8("没有设置上游代理：请先开启代理"));
        return;
    }
    static const std::pair<const char*, const char*> kChecks[] = {
        {"tcp_connect", "TCP 连接"},
        {"udp_associate", "UDP 转发"},
        {"name_connect", "由代理解析域名"},
    };
    QStringList lines;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject check = value.toObject();
        QString what = check.value("check").toString();
        // Known check keys become Chinese labels; an unknown key is shown as given.
        for (const auto& [key, text] : kChecks) {
            if (what == QLatin1String(key)) what = QString::fromUtf8(text);
        }
        const QString target = check.value("target").toString();
        if (!target.isEmpty()) what += QStringLiteral(" (") + target + QLatin1Char(')');
        const QString outcome = check.value("outcome").toString();
        // A failed outcome is looked up without a proxy, so a "{proxy}" placeholder becomes empty
        // and the trim drops the blank before it. An unknown outcome shows its raw key.
        const QString result =
            outcome == QLatin1String("ok")
                ? QString::fromUtf8("成功")
                : QString::fromUtf8("失败：") + FailureTextZh(outcome).value_or(outcome);
        lines << what + QString::fromUtf8("：") + result +
                     QString::fromUtf8("，用时 %1 毫秒").arg(check.value("ms").toInteger());
    }
    probeResult_->setText(lines.join(QLatin1Char('\n')));
}

}  // namespace varnelo
