#include "app/program.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>

#include "app/qt_app_fixture.h"
#include "app/qt_text.h"
#include "app/termination_signals.h"
#include "engine/testing/recording_control.h"
#include "platform/qt/message_box_qt.h"

namespace varnelo {
namespace {

// Never destroyed: read while the process ends.
const Text* const kFatalText = new Text("启动进程代理失败，请尝试使用管理员运行"_cp936);

RecordedBoxes& Boxes() {
    static RecordedBoxes boxes;
    return boxes;
}

// Runs after the exit handler (registered before it): what the library saw, and the window's fate.
void ReportAfterExit() {
    std::string line = Objects().window ? "window alive;" : "window gone;";
    for (const std::string& call : testing::Recorder().TakeCalls()) line += " " + call;
    // No text conversion here: the conversion layer's own statics are gone by now.
    line += "; box:";
    for (const MessageBoxRequest& box : Boxes().shown) {
        line += box.text == *kFatalText ? " the fatal box" : " another box";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The engine and connection objects and the exit handler, as start-up makes them, with the report
// registered before the exit handler.
ProgramObjects& CreateProgramObjects() {
    ProgramObjects& objects = Objects();
    objects.engine = std::make_unique<ProxyEngine>(Boxes());
    // After the library's own state exists, so that the report runs before that state goes.
    std::atexit(ReportAfterExit);
    objects.connection = std::make_unique<ConnectionOps>(Boxes());
    RegisterExitHandler();
    return objects;
}

// The program's start-up, with the capture driver failing inside the creation handler.
void StartAndFailToOpenTheDriver() {
    TestApplication();
    auto& library = testing::Recorder();
    library.Reset();
    library.SetResult("CreateSunnyNet", 7);
    library.SetResult("SunnyNetStart", 1);
    library.SetResult("OpenDrive", 0);
    ProgramObjects& objects = CreateProgramObjects();
    static auto processes = MakeSystemProcessTable();
    static auto picker = MakeX11WindowPicker();
    objects.window = std::make_unique<MainWindow>(MainWindowParts{
        *objects.engine, *objects.connection, Boxes(), *processes, *picker, objects.state,
        "/nonexistent",
        [](NoticeRecord& record, std::stop_token) { record.publishedVersion = "9.5"; },
        [](const Text&, UpdateWindow&) { return false; }, [] { return 23456; },
        [](const MessageBoxRequest& request) { FatalExit(Boxes(), request); }});
    library.TakeCalls();
    objects.window->Load();
    std::fprintf(stderr, "creation returned\n");
}

// The program's start-up, with the user closing the window while the notice is read.
void StartAndCloseWhileTheNoticeIsRead() {
    QApplication& application = TestApplication();
    auto& library = testing::Recorder();
    library.Reset();
    library.SetResult("CreateSunnyNet", 7);
    library.SetResult("SunnyNetStart", 1);
    library.SetResult("OpenDrive", 1);
    ProgramObjects& objects = Objects();
    objects.engine = std::make_unique<ProxyEngine>(Boxes());
    std::atexit(ReportAfterExit);
    objects.connection = std::make_unique<ConnectionOps>(Boxes());
    RegisterExitHandler();
    static auto processes = MakeSystemProcessTable();
    static auto picker = MakeX11WindowPicker();
    objects.window = std::make_unique<MainWindow>(
        MainWindowParts{*objects.engine, *objects.connection, Boxes(), *processes, *picker,
                        objects.state, "/nonexistent",
                        [](NoticeRecord& record, std::stop_token stop) {
                            // A read that waits on the network until the window stops it.
                            for (int i = 0; i < 1000 && !stop.stop_requested(); ++i)
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            record.publishedVersion = "9.5";
                        },
                        [](const Text&, UpdateWindow&) { return false; }, [] { return 23456; },
                        [](const MessageBoxRequest& request) { FatalExit(Boxes(), request); }});
    library.TakeCalls();
    QTimer::singleShot(50, [] {  // the user, while the notice is read
        std::fprintf(stderr, "window %s\n", Objects().window->isVisible() ? "shown" : "hidden");
        Objects().window->close();
    });
    std::fprintf(stderr, "returned %d\n", RunMainWindow(application));
    std::exit(0);  // the exit handler runs again here, and must do nothing
}

TEST(ProgramExit, ClosingTheWindowWhileTheNoticeIsReadEndsWithoutStartingTheEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartAndCloseWhileTheNoticeIsRead(), ::testing::ExitedWithCode(0),
                "window shown\n.*returned 0\n.*window gone; ReleaseSunnyNet\\(7\\); box:\n");
}

TEST(ProgramExit, EndingInsideTheCreationHandlerReleasesTheEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartAndFailToOpenTheDriver(), ::testing::ExitedWithCode(0),
                "window gone; SunnyNetSetPort\\(7, 23456\\) .* OpenDrive\\(7, 2\\) "
                "ReleaseSunnyNet\\(7\\); box: the fatal box\n");
}

// The program running its message loop with the engine started, when SIGTERM arrives (as from
// the package's removal).
void RunUntilTerminated() {
    TestApplication();
    auto& library = testing::Recorder();
    library.Reset();
    library.SetResult("CreateSunnyNet", 7);
    CreateProgramObjects();
    ASSERT_TRUE(EndOnTerminationSignals([] {
        RunExitHandler();
        std::exit(0);
    }));
    library.TakeCalls();
    std::raise(SIGTERM);
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    std::fprintf(stderr, "still running\n");
}

TEST(ProgramExit, TerminationSignalEndsThroughTheExitHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunUntilTerminated(), ::testing::ExitedWithCode(0),
                "window gone; ReleaseSunnyNet\\(7\\); box:\n");
}

// The program, under the real message boxes, when a termination signal arrives while one of its
// boxes is open: the start handler's (after typing and a click of 开启代理) and the creation
// sequence's. The box lives on its handler's stack: the program must end without freeing it from
// under the handler (once free(): invalid pointer, SIGABRT), with the input saved and the engine
// released.
struct BoxCase {
    const char* name;
    const char* published;  // the notice's version
    bool certInstalled;
    const char* entry;  // typed with the name "typed-name" before the start; nullptr: no typing
    int proxyAccepted;  // SetGlobalProxy's answer
    const char* box;
};
const BoxCase kBoxCases[] = {
    {"entry rejected", "9.5", true, "no entry", 0, "sk5有问题"},
    {"proxy refused", "9.5", true, "127.0.0.1|1080|u|p", 0, "设置上游代理失败"},
    {"proxy accepted", "9.5", true, "127.0.0.1|1080|u|p", 1, "设置成功，自动监控同名进程"},
    {"notice not read", "", true, nullptr, 0, "请连接网络后重试！"},
    {"update offered", "9.6", true, nullptr, 0, "最新版本：9.6"},
    {"certificate not installed", "9.5", false, nullptr, 0, "自动安装证书到系统失败"},
};

// One directory for the test and the death tests' children, which run the test anew in a process
// of their own: the first to ask names it after its process and hands it down.
std::filesystem::path SignalRunDirectory() {
    const char* const kVariable = "VARNELO_PROGRAM_TEST_DIR";
    if (const char* inherited = std::getenv(kVariable)) return inherited;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("varnelo-program-test-" + std::to_string(::getpid()));
    ::setenv(kVariable, dir.c_str(), 1);
    return dir;
}

void RunAndSignalWhileTheBoxIsOpen(const BoxCase& c, int signal, const std::string& runDirectory) {
    QApplication& application = TestApplication();
    auto& library = testing::Recorder();
    library.Reset();
    library.SetResult("CreateSunnyNet", 7);
    library.SetResult("SunnyNetStart", 1);
    library.SetResult("OpenDrive", 1);
    library.SetResult("SetGlobalProxy", c.proxyAccepted);
    library.SetPointerResult("SunnyNetInstallCert",
                             std::string(c.certInstalled ? "CertUtil: -addstore command completed "
                                                           "successfully."
                                                         : "access denied"));
    static QtMessageBoxes boxes;
    ProgramObjects& objects = Objects();
    objects.engine = std::make_unique<ProxyEngine>(boxes);
    std::atexit(ReportAfterExit);
    objects.connection = std::make_unique<ConnectionOps>(boxes);
    RegisterExitHandler();
    ASSERT_TRUE(EndOnTerminationSignals(boxes));
    static auto processes = MakeSystemProcessTable();
    static auto picker = MakeX11WindowPicker();
    objects.window = std::make_unique<MainWindow>(
        MainWindowParts{*objects.engine, *objects.connection, boxes, *processes, *picker,
                        objects.state, TextFromPath(runDirectory),
                        [published = Text(c.published)](NoticeRecord& record, std::stop_token) {
                            record.publishedVersion = published;
                        },
                        [](const Text&, UpdateWindow&) { return false; }, [] { return 23456; },
                        [](const MessageBoxRequest& request) { FatalExit(Boxes(), request); }});
    MainWindow& window = *objects.window;
    // The user, once the creation sequence has enabled the start button: types and starts; then
    // the signal, once the box is open.
    auto* user = new QTimer(&application);
    QObject::connect(user, &QTimer::timeout, [user, &window, entry = c.entry, signal] {
        auto* start = window.findChild<QPushButton*>(QString::fromUtf8("按钮1"));
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            user->stop();
            std::fprintf(stderr, "box open: %s\n", box->text().toUtf8().constData());
            std::raise(signal);
        } else if (entry != nullptr && start->isEnabled()) {
            window.findChild<QLineEdit*>(QString::fromUtf8("编辑框_进程名"))
                ->setText(QStringLiteral("typed-name"));
            window.findChild<QLineEdit*>(QString::fromUtf8("编辑框1"))
                ->setText(QString::fromUtf8(entry));
            // From the message loop, not from inside this timer's slot: the timer must go on
            // ticking while the box is open.
            QTimer::singleShot(0, start, &QPushButton::click);
        }
    });
    user->start(20);
    library.TakeCalls();
    std::fprintf(stderr, "returned %d\n", RunMainWindow(application));
    std::exit(0);  // as main() returns
}

TEST(ProgramExit, TerminationSignalWhileABoxIsOpenEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path dir = SignalRunDirectory();
    for (const BoxCase& c : kBoxCases) {
        for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
            EXPECT_EXIT(RunAndSignalWhileTheBoxIsOpen(c, signal, dir.string()),
                        ::testing::ExitedWithCode(0),
                        std::string("box open: ") + c.box +
                            "(.|\n)*returned 0\n(.|\n)*window gone;.* ReleaseSunnyNet\\(7\\);");
            std::ifstream in(dir / "config" / "账号.ini", std::ios::binary);
            const std::string saved(std::istreambuf_iterator<char>(in), {});
            // Without typing, what the window held: the form's sample entry.
            const Text entry = c.entry ? Text(c.entry) : Text("127.0.0.1|1080|user|password");
            if (c.entry) {
                EXPECT_NE(saved.find("编辑框_进程名=typed-name"_cp936), std::string::npos) << saved;
            }
            EXPECT_NE(saved.find("编辑框1="_cp936 + entry), std::string::npos) << saved;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnelo
