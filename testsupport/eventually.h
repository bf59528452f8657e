// Waiting in tests for something that happens on another thread or in another process.
#pragma once

#include <chrono>
#include <thread>

namespace varnelo::testsupport {

// Asks `condition` every `step` until it holds or `limit` has passed; its last answer.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace varnelo::testsupport
