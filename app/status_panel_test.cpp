/*
 * Tests the engine's status from text to screen. It covers number and duration formats, parsing
 * the engine's JSON and refusing other input, Chinese failure texts for every reason the built
 * engine reports, and the status panel with its details window. StatusText writes a status as the
 * engine does, with one process and two flows by default. The panel's fetch returns whatever the
 * test last put in status_, and Refresh pushes it through the feed at once, so each step is
 * checked without waiting on the timer.
 */
#include "app/status_panel.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <string>
#include <type_traits>

#include "app/details_window.h"
#include "app/engine_status.h"
#include "app/failure_texts.h"
#include "app/qt_app_fixture.h"
#include "engine/library.h"

// Failures show the texts, not their UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace varnelo {
namespace {

// A status as the engine writes it, at `at` (ms since 1970), with the given failures.
std::string StatusText(
    qint64 at, const std::string& failures = "",
    const std::string& processes = R"([{"pid":4242,"name":"VarneloTarget","since":1000}])",
    const std::string& flows =
        R"([{"pid":4242,"protocol":"tcp","destination":"far.lab:443","up":1024,)"
        R"("down":2097152,"ageMs":65000,"state":"relaying"},)"
        R"({"pid":4242,"protocol":"udp","destination":"198.51.100.7:53","up":900,)"
        R"("down":950,"ageMs":3000,"state":"ready"}])") {
    // The totals add up to 5000 + 900 = 5900 bytes up and 3145728 + 950 = 3146678 bytes down,
    // which the parse test expects.
    return R"({"version":1,"at":)" + std::to_string(at) +
           R"(,"complete":true,"capture":"ebpf","upstream":"203.0.113.5:1080","check":null,)"
           R"("processes":)" +
           processes + R"(,"flows":)" + flows +
           R"(,"totals":{"tcp":{"flows":3,"up":5000,"down":3145728},)"
           R"("udp":{"flows":1,"up":900,"down":950}},"failures":[)" +
           failures + R"(],"failureCounts":{"proxy_timeout":0}})";
}

// Bytes stay below 1024; 1536/1024 gives 1.5 KB, 12897485/1048576 gives 12.3 MB, and gigabytes
// take two decimals. Durations are 754000 ms = 12:34 and 3723000 ms = 1 h 2 min 3 s.
TEST(EngineStatus, SizesAndDurationsReadAsTheUserExpects) {
    struct Case {
        qint64 bytes;
        const char* text;
    } sizes[] = {
        {0, "0 B"},         {1023, "1023 B"},      {1024, "1.0 KB"},       {1536, "1.5 KB"},
        {524288, "512 KB"}, {12897485, "12.3 MB"}, {1610612736, "1.50 GB"}};
    for (const auto& c : sizes) EXPECT_EQ(FormatBytes(c.bytes), QString(c.text)) << c.bytes;
    EXPECT_EQ(FormatDuration(5000), "0:05");
    EXPECT_EQ(FormatDuration(754000), "12:34");
    EXPECT_EQ(FormatDuration(3723000), "1:02:03");
}

TEST(EngineStatus, ReadsTheEnginesTextAndRefusesAnythingElse) {
    auto status = ParseEngineStatus(QByteArray::fromStdString(StatusText(5000)));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->processes.size(), 1);
    EXPECT_EQ(status->flows.size(), 2);
    EXPECT_EQ(status->flows[0].destination, "far.lab:443");
    EXPECT_EQ(status->totalUp, 5900);
    EXPECT_EQ(status->totalDown, 3146678);
    // A listed pid gives its name and pid, an unlisted one gives "pid N", and pid 0 gives a dash.
    EXPECT_EQ(ProcessLabel(*status, 4242), "VarneloTarget (4242)");
    EXPECT_EQ(ProcessLabel(*status, 7), "pid 7");
    EXPECT_EQ(ProcessLabel(*status, 0), QString::fromUtf8("—"));
    // Refused inputs: empty, JSON null, an array, another version, a cut-off object, and a lone
    // 0xFF byte.
    for (const char* bad : {"", "null", "[]", "{\"version\":2}", "{\"version\":1,", "\xff"}) {
        EXPECT_FALSE(ParseEngineStatus(bad)) << bad;
    }
}

TEST(FailureTexts, EveryReasonTheEngineCanRecordHasChineseText) {
    // The engine itself, built beside the program: its status names every reason it can record.
    // It stays loaded to the end, as it does in the program: its table of contexts lives as long
    // as the library, and unloading it would leave that table to the leak check as lost.
    static Library& engine = *new Library(std::filesystem::path(VARNELO_ENGINE_LIBRARY));
    ASSERT_TRUE(engine.Loaded()) << engine.Problem();
    ASSERT_NE(engine.Exports().SunnyNetStatus, nullptr);
    // The text is freed with the engine's own Free and the context is released before the parse is
    // checked, so a failing assert leaves nothing open.
    const int context = VARNELO_CALL(engine, CreateSunnyNet);
    char* text = VARNELO_CALL(engine, SunnyNetStatus, context);
    ASSERT_NE(text, nullptr);
    auto status = ParseEngineStatus(QByteArray(text));
    VARNELO_CALL(engine, Free, text);
    VARNELO_CALL(engine, ReleaseSunnyNet, context);
    ASSERT_TRUE(status);
    ASSERT_GE(status->reasonKeys.size(), 20);
    for (const QString& key : status->reasonKeys) {
        EXPECT_TRUE(FailureTextZh(key)) << "no Chinese text for the engine's reason \""
                                        << key.toStdString() << "\" (app/failure_texts.cpp)";
    }
    EXPECT_TRUE(FailureTextZh("proxy_address_malformed"));  // the check's own outcome
}

TEST(FailureTexts, TheRefusedProxysReasonNamesTheProxy) {
    struct Case {
        const char* outcome;
        const char* reason;
    } cases[] = {
        {"proxy_auth_refused", "账号或密码被代理拒绝"},
        {"proxy_unreachable", "无法连接到代理 192.0.2.1:1080"},
        {"proxy_timeout", "代理没有回应"},
        {"ok", ""},
        {"a_reason_from_a_newer_engine", "its own words"},
    };
    for (const auto& c : cases) {
        EngineStatus status;
        // Known outcomes give fixed texts, and the unreachable one names the address from the
        // check. "ok" gives an empty text, an unknown outcome falls back to the check's own words,
        // and a status with no check gives a null string.
        status.check = StatusCheck{c.outcome, "its own words", "192.0.2.1:1080", 3, {}};
        EXPECT_EQ(ProxyRefusalReason(status), QString::fromUtf8(c.reason)) << c.outcome;
    }
    EXPECT_EQ(ProxyRefusalReason(EngineStatus()), QString());
}

class StatusPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestApplication();
        // The fetch answers status_, and the probe records its targets in probed_ and answers
        // probeAnswer_, so tests drive both by setting fields. panel_ is declared after window_
        // and so is destroyed first; the other way round, the parent would delete the panel under
        // the unique_ptr.
        panel_ = std::make_unique<StatusPanel>([this] { return status_; },
                                               [this](const std::string& targets) {
                                                   probed_ = targets;
                                                   return probeAnswer_;
                                               },
                                               &window_);
    }
    QString Line() const { return panel_->Line()->text(); }
    bool Red() const { return panel_->Line()->styleSheet().contains("#c00000"); }

    QWidget window_;
    std::string status_;
    std::string probed_, probeAnswer_;
    std::unique_ptr<StatusPanel> panel_;
};

TEST_F(StatusPanelTest, TheLineSaysWhatIsCapturedOrTheLatestFailureOnlyWhileProxying) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    status_ = StatusText(now);
    panel_->Feed().Refresh();
    // The status was read but the panel is not proxying yet, so Show returns early and the line
    // stays empty.
    EXPECT_EQ(Line(), "");  // not proxying yet
    panel_->SetProxying(true);
    EXPECT_TRUE(panel_->Feed().Running());
    // 5900/1024 gives 5.8 KB up, and 3146678/1048576 gives 3.0 MB down.
    EXPECT_EQ(Line(), QString::fromUtf8("已捕获 1 个进程 · 2 个连接 · ↑5.8 KB ↓3.0 MB"));
    EXPECT_FALSE(Red());

    status_ = StatusText(now, "", "[]", "[]");
    panel_->Feed().Refresh();
    EXPECT_EQ(Line(), QString::fromUtf8("暂无捕获的进程"));

    // A failure since proxying began is shown in red with its time, for a while.
    const qint64 failedAt = now + 500;
    const std::string failure = R"({"reason":"proxy_unreachable","text":"t","detail":"x","at":)" +
                                std::to_string(failedAt) + "}";
    // Two seconds after the failure it is within kFailureShownMs, so it shows in red, naming the
    // status's upstream address.
    status_ = StatusText(failedAt + 2000, failure);
    panel_->Feed().Refresh();
    EXPECT_EQ(Line(), QDateTime::fromMSecsSinceEpoch(failedAt).toString("HH:mm:ss ") +
                          QString::fromUtf8("无法连接到代理 203.0.113.5:1080"));
    EXPECT_TRUE(Red());
    // One millisecond past kFailureShownMs the failure is too old, and the summary returns without
    // red.
    status_ = StatusText(failedAt + StatusPanel::kFailureShownMs + 1, failure);
    panel_->Feed().Refresh();
    EXPECT_FALSE(Red());
    EXPECT_TRUE(Line().startsWith(QString::fromUtf8("已捕获 1 个进程")));

    panel_->SetProxying(false);
    EXPECT_EQ(Line(), "");
    EXPECT_FALSE(panel_->Feed().Running());
}

TEST_F(StatusPanelTest, TheDetailsWindowListsEachConnectionSortedByValueAndTheFailures) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // This failure is long before now and the panel is not proxying, yet it still reaches the
    // details window's list. The open window alone keeps the feed running.
    status_ = StatusText(
        now, R"({"reason":"proxy_auth_refused","text":"t","detail":"user bob","at":1000})",
        R"([{"pid":4242,"name":"VarneloTarget","since":1000},{"pid":77,"name":"idle","since":1000}])");
    panel_->DetailsButton()->click();
    DetailsWindow* details = panel_->Details();
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    EXPECT_TRUE(panel_->Feed().Running());  // the open window follows the engine
    QAbstractItemModel* model = details->Model();
    // Three rows: the two flows of pid 4242, plus a row for pid 77, which is captured but has no
    // flow.
    ASSERT_EQ(model->rowCount(), 3);
    const auto cell = [&](int row, int column) {
        return model->index(row, column).data().toString();
    };
    // Sorted by ↓, largest first, by value (as text "950 B" would come before "2.0 MB").
    EXPECT_EQ(cell(0, DetailsWindow::kProcess), "VarneloTarget (4242)");
    EXPECT_EQ(cell(0, DetailsWindow::kProtocol), "TCP");
    EXPECT_EQ(cell(0, DetailsWindow::kDestination), "far.lab:443");
    EXPECT_EQ(cell(0, DetailsWindow::kUp), "1.0 KB");
    EXPECT_EQ(cell(0, DetailsWindow::kDown), "2.0 MB");
    // ageMs 65000 is 1 min 5 s.
    EXPECT_EQ(cell(0, DetailsWindow::kDuration), "1:05");
    EXPECT_EQ(cell(0, DetailsWindow::kState), QString::fromUtf8("传输中"));
    EXPECT_EQ(cell(1, DetailsWindow::kDestination), "198.51.100.7:53");
    EXPECT_EQ(cell(2, DetailsWindow::kProcess), "idle (77)");  // captured, no connection
    EXPECT_EQ(cell(2, DetailsWindow::kState), QString::fromUtf8("已捕获"));
    details->Table()->sortByColumn(DetailsWindow::kUp, Qt::AscendingOrder);
    // Ascending by up, pid 77's row comes first, then 900 B, then 1024 bytes as 1.0 KB.
    EXPECT_EQ(cell(0, DetailsWindow::kProcess), "idle (77)");
    EXPECT_EQ(cell(1, DetailsWindow::kUp), "900 B");
    EXPECT_EQ(cell(2, DetailsWindow::kUp), "1.0 KB");

    ASSERT_EQ(details->Failures()->count(), 1);
    EXPECT_TRUE(details->Failures()->item(0)->text().endsWith(
        QString::fromUtf8("账号或密码被代理拒绝 (user bob)")));
    details->close();
    // Closing the window drops its want, and with no proxying nothing else holds the feed.
    EXPECT_FALSE(panel_->Feed().Running());
}

TEST_F(StatusPanelTest, TestingTheProxyShowsEachCheckWithItsOutcomeAndTime) {
    status_ = StatusText(QDateTime::currentMSecsSinceEpoch());
    panel_->DetailsButton()->click();
    DetailsWindow* details = panel_->Details();
    ASSERT_NE(details, nullptr);
    struct Case {
        std::string answer;
        const char* shown;
    } cases[] = {
        {R"([{"check":"tcp_connect","target":"1.1.1.1:80","outcome":"ok","ms":12},)"
         R"({"check":"udp_associate","target":"","outcome":"proxy_no_udp","ms":3},)"
         R"({"check":"name_connect","target":"example.com:80","outcome":"ok","ms":40}])",
         "TCP 连接 (1.1.1.1:80)：成功，用时 12 毫秒\n"
         "UDP 转发：失败：代理不支持 UDP，用时 3 毫秒\n"
         "由代理解析域名 (example.com:80)：成功，用时 40 毫秒"},
        {"", "没有设置上游代理：请先开启代理"},
    };
    for (const auto& c : cases) {
        probeAnswer_ = c.answer;
        details->ProbeButton()->click();
        // The probe runs off the window's thread; events are pumped for up to 5 s until the button
        // comes back.
        EXPECT_FALSE(details->ProbeButton()->isEnabled());  // until the answer is in
        QElapsedTimer clock;
        clock.start();
        while (!details->ProbeButton()->isEnabled() && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(details->ProbeResult()->text(), QString::fromUtf8(c.shown));
        // Each click hands the probe the same kProbeTargets, and an empty answer shows that no
        // upstream is set.
        EXPECT_EQ(probed_, DetailsWindow::kProbeTargets);
    }
}

}  // namespace
}  // namespace varnelo
