#include "app/responsive_wait.h"

#include <QEventLoop>
#include <QMetaObject>
#include <thread>

namespace varnelo {

void WaitResponsively(const std::function<void(std::stop_token)>& work, std::stop_token stop) {
    QEventLoop loop;
    std::thread worker([&] {
        work(stop);
        // Queued: the loop may not be running yet, or may be running an inner loop (a box).
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

}  // namespace varnelo
