// Benchmark of the re-scan: the time of one RescanTarget over the system's process table beside a
// bare /proc listing, and the CPU share of the real window while it idles with its re-scan timer.
// Runs beside the recording SunnyNet.dll (testbin). Usage:
//   rescan_bench scan TARGET_NAME ROUNDS
//   rescan_bench idle TARGET_NAME SECONDS     (TARGET_NAME "-" = never started: 100 ms ticks)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/process_targeting.h"
#include "app/qt_app_fixture.h"
#include "app/qt_text.h"
#include "engine/testing/recording_control.h"

using namespace varnelo;

namespace {

// Sorts its own copy and takes the element at size/2, so an even count gives the upper of the two
// middle values: {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `body` `rounds` times, timing each run on the steady clock in milliseconds, and reports the
// median, so one slow round does not move the result the way it would move a mean.
template <typename Body>
double MedianMilliseconds(int rounds, Body body) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    return Median(times);
}

// Counts the entries of /proc whose name starts with a digit, which are the per-process
// directories. It opens nothing inside them, so it is the floor under any listing that a re-scan
// does.
int BareProcListing() {
    int count = 0;
    DIR* dir = opendir("/proc");
    while (dirent* entry = readdir(dir))
        count += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
    closedir(dir);
    return count;
}

// The kernel's part of a re-scan: one readlink of /proc/PID/exe per process.
int ReadEveryExeLink() {
    int count = 0;
    char buffer[4096];
    DIR* dir = opendir("/proc");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string link = std::string(entry->d_name) + "/exe";
        // The path is relative to the open /proc directory, so "1234/exe" resolves without an
        // absolute path. A link that cannot be read, for example because its process has gone,
        // adds nothing to the count.
        count += readlinkat(dirfd(dir), link.c_str(), buffer, sizeof buffer) > 0;
    }
    closedir(dir);
    return count;
}

// Sums the user and system CPU time this process has used so far, in seconds; Idle takes the
// difference of two readings.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Scan(const Text& target, int rounds) {
    RecordedBoxes boxes;
    testing::Recorder().Reset();
    ProxyEngine engine(boxes);
    auto table = MakeSystemProcessTable();
    // The matches are counted once, before any timing, only for the printed line.
    std::size_t matches = FindPidsByName(*table, target, false).size();
    const double rescan = MedianMilliseconds(rounds, [&] {
        RescanTarget(*table, target, engine);
        // Taking the recorded calls after each round keeps the recorder's list from growing across
        // rounds.
        testing::Recorder().TakeCalls();
    });
    int processes = 0;
    // `processes` keeps the count from the last round and is printed beside the matches.
    const double bare = MedianMilliseconds(rounds, [&] { processes = BareProcListing(); });
    const double links = MedianMilliseconds(rounds, [] { ReadEveryExeLink(); });
    std::printf("processes %d, matches %zu\n", processes, matches);
    std::printf("RescanTarget        median %.3f ms\n", rescan);
    // The ratio is RescanTarget's median over the listing's median: 6.0 ms against 1.5 ms prints
    // 4.0.
    std::printf("bare /proc listing  median %.3f ms  (ratio %.1f)\n", bare, rescan / bare);
    std::printf("listing + readlink of every exe  median %.3f ms  (ratio %.2f)\n", links,
                rescan / links);
    return 0;
}

// Builds the real main window over the recording engine, with results set so that starting, the
// driver, the global proxy and the certificate step all succeed. It then measures this process's
// CPU share while the event loop idles for `seconds`.
int Idle(const Text& target, int seconds) {
    TestApplication();
    RecordedBoxes boxes;
    auto& library = testing::Recorder();
    library.Reset();
    library.SetResult("SunnyNetStart", 1);
    library.SetResult("OpenDrive", 1);
    library.SetResult("SetGlobalProxy", 1);
    library.SetPointerResult("SunnyNetInstallCert", std::string("already in store"));
    ProxyEngine engine(boxes);
    ConnectionOps connection(boxes);
    auto table = MakeSystemProcessTable();
    auto picker = MakeX11WindowPicker();
    ProgramState state;
    char dir[] = "/tmp/rescan_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    MainWindow window(MainWindowParts{
        engine, connection, boxes, *table, *picker, state, dir,
        [](NoticeRecord& record, std::stop_token) { record.publishedVersion = "9.5"; },
        [](const Text&, UpdateWindow&) { return false; }, [] { return 23456; },
        [](const MessageBoxRequest&) {}});
    window.Load();
    window.show();
    // With "-" the window stays as loaded, with no name typed and nothing started. Any other name
    // is typed into the name field and the button is clicked, as a user starts it.
    if (target != "-") {
        window.findChild<QLineEdit*>(QString::fromUtf8("编辑框_进程名"))
            ->setText(ToQString(target));
        window.findChild<QPushButton*>(QString::fromUtf8("按钮1"))->click();
    }
    // Drops the calls made while loading and starting, so that `calls` counts only what the idle
    // loop causes.
    library.TakeCalls();
    // The real message loop, as in the program: it sleeps between the timer's ticks.
    std::size_t calls = 0;
    QTimer drain;
    // Draining each second keeps the recorder's list short; each batch's size is added to `calls`.
    QObject::connect(&drain, &QTimer::timeout, [&] { calls += library.TakeCalls().size(); });
    drain.start(1000);
    QEventLoop loop;
    // The single-shot timer has `loop` as its context, so it quits that loop after `seconds` and
    // goes away with it.
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = CpuSeconds();
    loop.exec();
    calls += library.TakeCalls().size();
    const double cpu = CpuSeconds() - cpuStart;
    std::printf(
        "idle %s: %.2f %% of one core over %d s (%zu engine calls)\n",
        target == "-" ? "before any start (100 ms ticks, no name)" : "after start (500 ms re-scan)",
        100.0 * cpu / (clock.elapsed() / 1000.0), seconds, calls);
    window.close();
    std::system((std::string("rm -rf ") + dir).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rescan_bench scan|idle TARGET_NAME ROUNDS|SECONDS\n");
        return 2;
    }
    const std::string mode = argv[1];
    // The name is read as a path into Text. atoi gives 0 for a count that is not a number, and an
    // unknown mode returns 2, as a wrong argument count does.
    const Text target = TextFromPath(argv[2]);
    const int number = std::atoi(argv[3]);
    if (mode == "scan") return Scan(target, number);
    if (mode == "idle") return Idle(target, number);
    return 2;
}
