#include "app/responsive_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <atomic>
#include <thread>

namespace varnelo {

void WaitResponsively(const std::function<void(std::stop_token)>& work, std::stop_token stop) {
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work(stop);
        done = true;
        // Queued: the loop may not be running yet, or may be running an inner loop (a box).
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // Told to quit, the application ends every event loop at once and starts none; the window
    // still handles its events until the work has returned (woken by the event posted above).
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
}

}  // namespace varnelo
