#include "app/main_window.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QMouseEvent>

#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/finder_images.h"
#include "app/qt_app_fixture.h"
#include "app/qt_text.h"
#include "engine/testing/recording_control.h"

namespace varnelo {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class ListedProcesses final : public ProcessTable {
  public:
    std::vector<ProcessEntry> Snapshot() override { return entries; }
    std::optional<Utf16> ExeNameOf(std::uint32_t pid) override {
        for (const ProcessEntry& e : entries) {
            if (e.pid == pid) return e.exeName;
        }
        return std::nullopt;
    }
    std::vector<ProcessEntry> entries;
};

class ScriptedPicker final : public WindowPicker {
  public:
    std::optional<std::uint32_t> PidUnderPointer() override { return pid; }
    bool OnWaylandDesktop() override { return wayland; }
    std::optional<std::uint32_t> pid;
    bool wayland = false;
};

QWidget* Child(QWidget& window, const char* name) {
    return window.findChild<QWidget*>(QString::fromUtf8(name));
}

// Lets the window's events run for a while (timer ticks included).
void RunEvents(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestApplication();
        library_.Reset();
        library_.SetResult("CreateSunnyNet", 7);
        library_.SetResult("SunnyNetStart", 1);
        library_.SetResult("OpenDrive", 1);
        library_.SetPointerResult(
            "SunnyNetInstallCert",
            std::string("CertUtil: -addstore command completed successfully."));
        runDir_ = fs::temp_directory_path() / ("window_" + std::to_string(::getpid()));
        fs::remove_all(runDir_);
        fs::create_directories(runDir_);
        engine_ = std::make_unique<ProxyEngine>(boxes_);
        connection_ = std::make_unique<ConnectionOps>(boxes_);
        notice_.publishedVersion = "9.5";
        processes_.entries = {
            {101, u"App.exe"}, {102, u"other"}, {103, u"app.EXE"}, {104, u"Other.bin"}};
        library_.TakeCalls();
    }
    void TearDown() override {
        window_.reset();
        engine_.reset();
        fs::remove_all(runDir_);
        library_.Reset();
    }

    MainWindow& Open() {
        MainWindowParts parts{
            *engine_,
            *connection_,
            boxes_,
            processes_,
            picker_,
            state_,
            TextFromPath(runDir_.string()),
            [this](NoticeRecord& record, std::stop_token stop) {
                if (noticeWait_) noticeWait_(stop);
                record = notice_;
            },
            [this](const Text& address, UpdateWindow& window) {
                updates_.push_back(address);
                if (updateCloses_) window.Close();
                return updateCloses_;
            },
            [] { return 23456; },
            [this](const MessageBoxRequest& request) { fatal_.push_back(request); }};
        window_ = std::make_unique<MainWindow>(std::move(parts));
        return *window_;
    }
    MainWindow& Loaded() {
        Open().Load();
        library_.TakeCalls();
        boxes_.shown.clear();
        return *window_;
    }
    QLineEdit* Edit(const char* name) { return static_cast<QLineEdit*>(Child(*window_, name)); }
    QPushButton* Button(const char* name) {
        return static_cast<QPushButton*>(Child(*window_, name));
    }
    QTimer* Timer() { return window_->findChild<QTimer*>(QString::fromUtf8("时钟2")); }
    // Runs the window's events until the re-scan has made `rescan` at least once (up to 10 s),
    // and checks that everything called meanwhile was the re-scan: how many 500 ms ticks fit in
    // a given time depends on the machine's load.
    void ExpectRescans(const Calls& rescan) {
        Calls calls;
        QElapsedTimer clock;
        clock.start();
        while (calls.size() < rescan.size() && clock.elapsed() < 10000) {
            RunEvents(50);
            for (std::string& call : library_.TakeCalls()) calls.push_back(std::move(call));
        }
        ASSERT_GE(calls.size(), rescan.size());
        ASSERT_EQ(calls.size() % rescan.size(), 0u) << ::testing::PrintToString(calls);
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i], rescan[i % rescan.size()]);
    }
    // 按钮1, 按钮3, 编辑框_进程名 as "EDE"-style letters.
    std::string States() {
        auto letter = [](QWidget* w) { return w->isEnabled() ? 'E' : 'D'; };
        return {letter(Button("按钮1")), letter(Button("按钮3")), letter(Edit("编辑框_进程名"))};
    }
    Text SettingsBytes() {
        std::ifstream in(runDir_ / "config" / "账号.ini", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::RecordingState& library_ = testing::Recorder();
    RecordedBoxes boxes_;
    ListedProcesses processes_;
    ScriptedPicker picker_;
    ProgramState state_;
    NoticeRecord notice_;
    std::function<void(std::stop_token)> noticeWait_;  // runs while the notice is "read"
    bool updateCloses_ = false;
    std::vector<Text> updates_;
    std::vector<MessageBoxRequest> fatal_;
    fs::path runDir_;
    std::unique_ptr<ProxyEngine> engine_;
    std::unique_ptr<ConnectionOps> connection_;
    std::unique_ptr<MainWindow> window_;
};

const Calls kEngineStart = {"SunnyNetSetPort(7, 23456)", "SunnyNetSetCallback(7, 0, 0, 0, 0)",
                            "SetDnsServer(\"remote\")",  "SunnyNetStart(7)",
                            "OpenDrive(7, 2)",           "SunnyNetInstallCert(7)"};

TEST_F(MainWindowTest, FormHasItsControlsInCreationOrder) {
    MainWindow& window = Open();
    EXPECT_EQ(window.objectName(), QString::fromUtf8("窗口"));
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Varnelo-加速"));
    EXPECT_EQ(window.pos(), QPoint(50, 50));
    // The form's size, and the status line below its buttons.
    EXPECT_EQ(window.size(), QSize(336, 277));
    struct Control {
        const char* name;
        QRect geometry;
        const char* text;
        int pixelSize;
        bool bold;
    } controls[] = {
        {"图片框1", {280, 8, 32, 32}, nullptr, 0, false},
        {"标签1", {16, 49, 304, 16}, "IP|端口|账号|密码|", 16, false},
        {"按钮3", {16, 173, 304, 32}, "取消代理", 24, true},
        {"编辑框_进程名", {16, 8, 248, 32}, "", 16, false},
        {"按钮1", {16, 129, 304, 32}, "开启代理", 24, true},
        {"编辑框1", {16, 89, 296, 32}, nullptr, 16, false},
    };
    QStringList order;
    for (QObject* child : window.children()) order << child->objectName();
    EXPECT_EQ(order, QStringList({QString::fromUtf8("时钟2"), QString::fromUtf8("图片框1"),
                                  QString::fromUtf8("标签1"), QString::fromUtf8("按钮3"),
                                  QString::fromUtf8("编辑框_进程名"), QString::fromUtf8("按钮1"),
                                  QString::fromUtf8("编辑框1"), QString::fromUtf8("状态栏")}));
    for (const Control& c : controls) {
        QWidget* w = Child(window, c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->geometry(), c.geometry) << c.name;
        if (c.text) EXPECT_EQ(w->property("text").toString(), QString::fromUtf8(c.text)) << c.name;
        if (c.pixelSize) {
            EXPECT_EQ(w->font().pixelSize(), c.pixelSize) << c.name;
            EXPECT_EQ(w->font().bold(), c.bold) << c.name;
            EXPECT_EQ(w->font().family(), "WenQuanYi Micro Hei") << c.name;
        }
    }
    // The sample entry has the entry's form: four non-empty pieces.
    EXPECT_EQ(Edit("编辑框1")->text().split('|', Qt::SkipEmptyParts).size(), 4);
    EXPECT_EQ(Timer()->interval(), 100);
    EXPECT_TRUE(Timer()->isActive());
    EXPECT_EQ(static_cast<QLabel*>(Child(window, "图片框1"))->pixmap().toImage(),
              FinderIcon().ToPixmap().toImage());
}

TEST_F(MainWindowTest, CreationRestoresPassesTheGateAndStartsTheEngine) {
    fs::create_directories(runDir_ / "config");
    std::ofstream(runDir_ / "config" / "账号.ini", std::ios::binary)
        << "[编辑框]\r\n编辑框_进程名=app.exe\r\n"_cp936;
    MainWindow& window = Open();
    window.Load();
    EXPECT_EQ(library_.TakeCalls(), kEngineStart);
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_FALSE(window.CloseRequested());
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Varnelo-加速  "));
    EXPECT_EQ(state_.currentVersion, "9.5");
    EXPECT_EQ(Edit("编辑框_进程名")->text(), "app.exe");
    EXPECT_EQ(States(), "EDE");
    EXPECT_TRUE(fs::is_directory(runDir_ / "config"));
    EXPECT_TRUE(updates_.empty());
    // Before the first start the name is empty: ticks register nothing.
    RunEvents(250);
    EXPECT_TRUE(library_.TakeCalls().empty());
}

// The notice is read away from the window's thread: meanwhile the window handles its events, its
// buttons do nothing, and closing it stops the read and ends the sequence.
TEST_F(MainWindowTest, WhileTheNoticeIsReadTheWindowAnswersAndClosingStopsTheRead) {
    library_.SetResult("SetGlobalProxy", 1);
    MainWindow& window = Open();
    window.show();
    std::atomic<bool> stopped{false};
    noticeWait_ = [&](std::stop_token stop) {
        // The network does not answer: the read waits until it is stopped (bounded).
        for (int i = 0; i < 1000 && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopped = stop.stop_requested();
    };
    std::string caption, states;
    // On the window's thread, while the read waits: the user looks, clicks and closes.
    QTimer::singleShot(50, &window, [&] {
        caption = window.windowTitle().toStdString();
        states = States();
        Button("按钮1")->click();  // disabled: no start
        Button("按钮3")->click();
        window.close();
    });
    window.Load();
    EXPECT_EQ(caption, "正在检查更新...") << "the window handled no events during the read";
    EXPECT_EQ(states, "DDE");
    EXPECT_TRUE(stopped) << "closing the window did not stop the read";
    EXPECT_TRUE(library_.TakeCalls().empty()) << "a button or the engine start ran";
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_TRUE(window.CloseRequested());
    EXPECT_TRUE(window.ClosedByUser());
    EXPECT_FALSE(window.isVisible());
    EXPECT_NE(SettingsBytes().find("编辑框1="_cp936), std::string::npos) << "input not saved";
}

TEST_F(MainWindowTest, VersionGate) {
    struct Case {
        const char* published;
        MessageAnswer answer;
        bool updateCloses;
        bool engineStarts;
    } cases[] = {
        {"", MessageAnswer::Ok, false, false},
        {"9.4", MessageAnswer::No, false, false},  // an older version is offered too
        {"9.6", MessageAnswer::No, false, false},
        {"9.4", MessageAnswer::Yes, false, true},  // the update failed: start-up goes on
        {"9.6", MessageAnswer::Yes, true, false},  // the update replaces the program
        {"9.5", MessageAnswer::Ok, false, true},
        {"9.50", MessageAnswer::No, false, false},  // compared byte for byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        notice_ = NoticeRecord{c.published, "修复问题"_cp936, "https://example.test/new"};
        updateCloses_ = c.updateCloses;
        updates_.clear();
        boxes_.shown.clear();
        boxes_.answers = {c.answer};
        library_.TakeCalls();
        MainWindow& window = Open();
        std::string captionDuringGate;
        boxes_.whileOpen = [&](const MessageBoxRequest&) {
            captionDuringGate = window.windowTitle().toStdString();
        };
        window.Load();
        boxes_.whileOpen = nullptr;
        EXPECT_EQ(library_.TakeCalls(), c.engineStarts ? kEngineStart : Calls{});
        EXPECT_EQ(window.CloseRequested(), !c.engineStarts);
        const std::string published = c.published;
        if (published == "9.5") {
            EXPECT_TRUE(boxes_.shown.empty());
            continue;
        }
        ASSERT_EQ(boxes_.shown.size(), 1u);
        const MessageBoxRequest& box = boxes_.shown[0];
        EXPECT_EQ(captionDuringGate, "正在检查更新...");
        EXPECT_EQ(box.owner, nullptr);
        if (published.empty()) {
            EXPECT_EQ(box.text, "请连接网络后重试！"_cp936);
            EXPECT_EQ(box.caption, "网络错误"_cp936);
            EXPECT_EQ(box.buttons, MessageButtons::Ok);
            EXPECT_EQ(box.icon, MessageIcon::None);
            continue;
        }
        EXPECT_EQ(box.text,
                  "最新版本："_cp936 + published + "\r\n当前版本：9.5\r\n更新内容：修复问题"_cp936);
        EXPECT_EQ(box.caption, "版本更新"_cp936);
        EXPECT_EQ(box.buttons, MessageButtons::YesNo);
        EXPECT_EQ(box.icon, MessageIcon::Information);
        EXPECT_EQ(updates_, c.answer == MessageAnswer::Yes
                                ? std::vector<Text>{"https://example.test/new"}
                                : std::vector<Text>{});
    }
}

TEST_F(MainWindowTest, ClosingByTheGateStillSavesTheInput) {
    fs::create_directories(runDir_ / "config");
    std::ofstream(runDir_ / "config" / "账号.ini", std::ios::binary)
        << "[编辑框]\r\n编辑框_进程名=kept.exe\r\n"_cp936;
    notice_.publishedVersion.clear();
    MainWindow& window = Open();
    window.Load();
    ASSERT_TRUE(window.CloseRequested());
    window.close();
    EXPECT_EQ(
        SettingsBytes(),
        "[编辑框]\r\n编辑框_进程名=kept.exe\r\n编辑框1=127.0.0.1|1080|user|password\r\n"_cp936);
}

TEST_F(MainWindowTest, EngineFailuresDuringCreation) {
    // Start fails: the library's error text in a stop box; no driver, no certificate.
    library_.SetResult("SunnyNetStart", 0);
    library_.SetPointerResult("SunnyNetError", std::string("port 23456 busy"));
    Open().Load();
    Calls calls = library_.TakeCalls();
    EXPECT_EQ(calls.back(), "SunnyNetError(7)");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OpenDrive(7, 2)"), 0);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, "port 23456 busy");
    EXPECT_EQ(boxes_.shown[0].caption, "启动失败"_cp936);
    EXPECT_EQ(boxes_.shown[0].icon, MessageIcon::Error);
    EXPECT_EQ(States(), "EDE");
    EXPECT_TRUE(fatal_.empty());

    // The driver cannot be opened: the fatal box, nothing after it.
    library_.SetResult("SunnyNetStart", 1);
    library_.SetResult("OpenDrive", 0);
    boxes_.shown.clear();
    Open().Load();
    calls = library_.TakeCalls();
    EXPECT_EQ(calls.back(), "OpenDrive(7, 2)");
    EXPECT_TRUE(boxes_.shown.empty());
    ASSERT_EQ(fatal_.size(), 1u);
    EXPECT_EQ(fatal_[0].text, "启动进程代理失败，请尝试使用管理员运行"_cp936);
    EXPECT_EQ(fatal_[0].caption, "");
    EXPECT_EQ(fatal_[0].buttons, MessageButtons::Ok);
    EXPECT_EQ(fatal_[0].icon, MessageIcon::None);

    // The certificate is not installed: the report in the box, start-up goes on.
    library_.SetResult("OpenDrive", 1);
    library_.SetPointerResult("SunnyNetInstallCert", std::string("access denied"));
    Open().Load();
    EXPECT_EQ(library_.TakeCalls(), kEngineStart);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text,
              "自动安装证书到系统失败,请手动安装证书！\r\n\r\naccess denied"_cp936);
    EXPECT_EQ(boxes_.shown[0].caption, "证书安装失败"_cp936);
    EXPECT_EQ(boxes_.shown[0].icon, MessageIcon::None);
    EXPECT_FALSE(window_->CloseRequested());
    EXPECT_TRUE(library_.EveryPointerFreedOnce());
}

TEST_F(MainWindowTest, ARefusedProxysBoxSaysWhyOnItsSecondLine) {
    struct Case {
        const char* outcome;  // of the engine's last check, as its status names it
        const char* box;
    } cases[] = {
        {"proxy_auth_refused", "设置上游代理失败\r\n账号或密码被代理拒绝"},
        {"proxy_unreachable", "设置上游代理失败\r\n无法连接到代理 1.2.3.4:8080"},
        {"proxy_timeout", "设置上游代理失败\r\n代理没有回应"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        library_.SetResult("SetGlobalProxy", 0);
        library_.SetPointerResult("SunnyNetStatus",
                                  R"({"version":1,"at":2,"capture":"ebpf","upstream":"",)"
                                  R"("check":{"outcome":")" +
                                      std::string(c.outcome) +
                                      R"(","detail":"","upstream":"1.2.3.4:8080","ms":3,"at":1},)"
                                      R"("processes":[],"flows":[],"failures":[]})");
        Loaded();
        Edit("编辑框1")->setText("1.2.3.4|8080|user|wrong");
        Button("按钮1")->click();
        ASSERT_EQ(boxes_.shown.size(), 1u);
        EXPECT_EQ(boxes_.shown[0].text, Utf8ToCp936(std::string_view(c.box)));
        EXPECT_EQ(States(), "EDE");
        EXPECT_TRUE(library_.EveryPointerFreedOnce());
    }
}

TEST_F(MainWindowTest, StartSequence) {
    struct Case {
        const char* entry;
        int accepted;         // SetGlobalProxy's answer
        const char* address;  // nullptr: rejected before the library is asked
        const char* box;
        const char* states;
    } cases[] = {
        {"1.2.3.4|8080|user|pass", 1, "socks5://user:pass@1.2.3.4:8080/",
         "设置成功，自动监控同名进程", "DED"},
        {"|h |80| u|p|fifth|", 1, "socks5:// u:p@h :80/", "设置成功，自动监控同名进程", "DED"},
        {"1.2.3.4|8080|user|pass", 0, "socks5://user:pass@1.2.3.4:8080/", "设置上游代理失败",
         "EDE"},
        {"1.2.3.4||user|pass", 1, nullptr, "sk5有问题", "EDE"},
        {"", 1, nullptr, "sk5有问题", "EDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        library_.SetResult("SetGlobalProxy", c.accepted);
        MainWindow& window = Loaded();
        Edit("编辑框_进程名")->setText("APP.exe");
        Edit("编辑框1")->setText(QString::fromUtf8(c.entry));
        std::string statesInBox;
        boxes_.whileOpen = [&](const MessageBoxRequest&) { statesInBox = States(); };
        Button("按钮1")->click();
        boxes_.whileOpen = nullptr;
        EXPECT_EQ(state_.targetProcessName, "APP.exe");  // replaced even when rejected
        Calls expected;
        if (c.address)
            expected.push_back("SetGlobalProxy(7, \"" + std::string(c.address) + "\", 0)");
        if (c.address && c.accepted) {
            // The name first, so that an instance starting meanwhile is not missed.
            expected.push_back("ProcessAddName(7, \"APP.exe\")");
            expected.push_back("ProcessAddPid(7, 101)");
            expected.push_back("ProcessAddPid(7, 103)");
        }
        EXPECT_EQ(library_.TakeCalls(), expected);
        ASSERT_EQ(boxes_.shown.size(), 1u);
        EXPECT_EQ(boxes_.shown[0].text, Utf8ToCp936(std::string_view(c.box)));
        EXPECT_EQ(boxes_.shown[0].caption, "提示"_cp936);
        EXPECT_EQ(boxes_.shown[0].buttons, MessageButtons::Ok);
        EXPECT_EQ(boxes_.shown[0].icon, MessageIcon::None);
        EXPECT_EQ(boxes_.shown[0].owner, static_cast<const QWidget*>(&window));
        const bool accepted = c.address && c.accepted;
        // While the success box is open the window is already proxying; the others are shown
        // while it is still starting.
        EXPECT_EQ(statesInBox, accepted ? "DED" : "DDE");
        EXPECT_EQ(States(), c.states);
        EXPECT_EQ(Timer()->interval(), accepted ? 500 : 100);
    }
}

TEST_F(MainWindowTest, RescanKeepsRunningAfterCancelAndAcrossStarts) {
    library_.SetResult("SetGlobalProxy", 1);
    Loaded();
    Edit("编辑框_进程名")->setText("app.exe");
    // The timer keeps ticking while the success box is open.
    const Calls rescan = {"ProcessAddPid(7, 101)", "ProcessAddPid(7, 103)"};
    boxes_.whileOpen = [&](const MessageBoxRequest&) {
        // The name is registered before the first re-scan hands over the running instances.
        EXPECT_EQ(library_.TakeCalls(),
                  (Calls{"SetGlobalProxy(7, \"socks5://user:password@127.0.0.1:1080/\", 0)",
                         "ProcessAddName(7, \"app.exe\")", rescan[0], rescan[1]}));
        ExpectRescans(rescan);
    };
    Button("按钮1")->click();
    boxes_.whileOpen = nullptr;
    library_.TakeCalls();

    // The name is taken back before the processes are let go: no instance starting meanwhile
    // is captured again.
    Button("按钮3")->click();
    EXPECT_EQ(library_.TakeCalls(), (Calls{"ProcessDelName(7, \"app.exe\")", "ProcessCancelAll(7)",
                                           "SetGlobalProxy(7, \"\", 0)"}));
    EXPECT_EQ(States(), "EDE");
    EXPECT_EQ(Timer()->interval(), 500);
    EXPECT_EQ(state_.targetProcessName, "app.exe");
    ExpectRescans(rescan);  // registered again, now without an upstream proxy

    // A rejected entry still replaces the name the re-scan looks for.
    Edit("编辑框_进程名")->setText("OTHER.BIN");
    Edit("编辑框1")->setText("x|y");
    Button("按钮1")->click();
    library_.TakeCalls();
    ExpectRescans({"ProcessAddPid(7, 104)"});
}

TEST_F(MainWindowTest, PickingPutsTheOwnersNameIntoTheEditBox) {
    library_.SetResult("SetGlobalProxy", 1);
    MainWindow& window = Loaded();
    auto* box = static_cast<QLabel*>(Child(window, "图片框1"));
    Button("按钮1")->click();  // proxying: the edit box is disabled, picking still works
    ASSERT_FALSE(Edit("编辑框_进程名")->isEnabled());
    const QPointF inside(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, inside, box->mapToGlobal(inside), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &press);
    EXPECT_EQ(box->pixmap().toImage(), EmptyFrameIcon().ToPixmap().toImage());
    EXPECT_EQ(box->cursor().hotSpot(), QPoint(15, 15));
    picker_.pid = 104;
    QMouseEvent release(QEvent::MouseButtonRelease, inside, box->mapToGlobal(inside),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &release);
    EXPECT_EQ(box->pixmap().toImage(), FinderIcon().ToPixmap().toImage());
    EXPECT_EQ(Edit("编辑框_进程名")->text(), "Other.bin");
    EXPECT_EQ(state_.targetProcessName, "");  // only the next start takes the name

    picker_.pid.reset();  // over no window
    QCoreApplication::sendEvent(box, &press);
    QCoreApplication::sendEvent(box, &release);
    EXPECT_EQ(Edit("编辑框_进程名")->text(), "");
    picker_.pid = 999;  // a process no longer listed
    Edit("编辑框_进程名")->setText("x");
    QCoreApplication::sendEvent(box, &press);
    QCoreApplication::sendEvent(box, &release);
    EXPECT_EQ(Edit("编辑框_进程名")->text(), "");
}

// On a Wayland desktop a release over a native Wayland window finds no X11 window: the empty
// name box asks for the name to be typed. XWayland windows are picked as on X11, and the hint
// goes away with the next pick that finds a window.
TEST_F(MainWindowTest, PickingOnWaylandAsksToTypeTheNameWhereNoWindowIsSeen) {
    MainWindow& window = Loaded();
    auto* box = static_cast<QLabel*>(Child(window, "图片框1"));
    const QPointF inside(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, inside, box->mapToGlobal(inside), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, inside, box->mapToGlobal(inside),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    struct Case {
        bool wayland;
        std::optional<std::uint32_t> pid;
        const char* text;
        const char* hint;
    };
    for (const Case& c :
         {Case{false, std::nullopt, "", ""}, Case{true, std::nullopt, "", "请手动输入进程名"},
          Case{true, 104, "Other.bin", ""}, Case{true, std::nullopt, "", "请手动输入进程名"},
          Case{false, 104, "Other.bin", ""}}) {
        SCOPED_TRACE(::testing::Message()
                     << "wayland " << c.wayland << ", pid " << c.pid.value_or(0));
        picker_.wayland = c.wayland;
        picker_.pid = c.pid;
        Edit("编辑框_进程名")->setText("typed before");
        QCoreApplication::sendEvent(box, &press);
        QCoreApplication::sendEvent(box, &release);
        EXPECT_EQ(Edit("编辑框_进程名")->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(Edit("编辑框_进程名")->placeholderText(), QString::fromUtf8(c.hint));
    }
}

}  // namespace
}  // namespace varnelo
