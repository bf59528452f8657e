#include "app/responsive_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/qt_app_fixture.h"

namespace varnelo {
namespace {

using namespace std::chrono_literals;

// Work that waits like a request on a network that does not answer, until it is stopped.
void WaitUntilStopped(std::stop_token stop, std::atomic<bool>& stopped) {
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    stopped = stop.stop_requested();
}

TEST(WaitResponsively, TheWindowsEventsRunWhileTheWorkWaits) {
    TestApplication();
    std::stop_source stop;
    std::atomic<bool> stopped{false};
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++ticks == 5) stop.request_stop();  // the user closes the window
    });
    tick.start(10);
    WaitResponsively([&](std::stop_token token) { WaitUntilStopped(token, stopped); },
                     stop.get_token());
    EXPECT_TRUE(stopped) << "the work was not stopped: no event ran during the wait";
    EXPECT_GE(ticks, 5);
}

// A termination signal makes the application quit, which ends every event loop at once: the wait
// must still last until its work has returned, and the window's events must still run until then.
void QuitWhileWaiting() {
    TestApplication();
    std::stop_source stop;
    std::atomic<bool> stopped{false};
    int ticksAfterQuit = 0;
    bool quit = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!quit) {
            quit = true;
            QCoreApplication::exit(0);
        } else if (++ticksAfterQuit == 5) {
            stop.request_stop();
        }
    });
    tick.start(10);
    WaitResponsively([&](std::stop_token token) { WaitUntilStopped(token, stopped); },
                     stop.get_token());
    std::fprintf(stderr, "work %s, %d ticks after the quit\n", stopped ? "stopped" : "not stopped",
                 ticksAfterQuit);
    std::exit(0);
}

TEST(WaitResponsively, LastsUntilTheWorkHasReturnedAfterTheApplicationIsToldToQuit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(QuitWhileWaiting(), ::testing::ExitedWithCode(0),
                "work stopped, ([5-9]|[1-9][0-9]+) ticks after the quit\n");
}

}  // namespace
}  // namespace varnelo
