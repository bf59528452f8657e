/*
 * Installs one handler for SIGTERM, SIGHUP and SIGINT that writes a byte into a non-blocking pipe.
 * A QSocketNotifier on the pipe's read end, parented to the application object, then calls `end`
 * from the event loop, where it may do what a signal handler may not. The handler touches only
 * write and errno.
 */
#include "app/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace varnelo {
namespace {

int g_wakeWrite = -1;

void WakeWindowThread(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t written = ::write(g_wakeWrite, &byte, 1);
    errno = saved;
}

}  // namespace

bool EndOnTerminationSignals(void (*end)()) {
    // A second call changes nothing and ignores its `end`.
    if (g_wakeWrite >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wakeWrite = fds[1];
    auto* notifier =
        new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [end] { end(); });
    struct sigaction action {};
    action.sa_handler = WakeWindowThread;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

}  // namespace varnelo
