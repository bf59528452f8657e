// An epoll loop for one thread, with deadlines and tasks posted from other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "interceptor/common/monotonic_clock.h"

namespace varnelo::interceptor {

class EventLoop {
  public:
    // Receives the epoll events of the descriptors it was registered for.
    class Handler {
      public:
        virtual void OnEvents(uint32_t events) = 0;

      protected:
        ~Handler() = default;
    };

    // A deadline; OnTimeout runs on the loop thread once it passes, unless disarmed first.
    class Timer {
      public:
        virtual void OnTimeout() = 0;
        bool Armed() const { return armed_; }

      protected:
        ~Timer() = default;

      private:
        friend class EventLoop;
        std::multimap<int64_t, Timer*>::iterator position_;
        bool armed_ = false;
    };

    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // false + reason when epoll or the wake-up descriptor cannot be made.
    bool Init(std::string* error);

    // Registration; the handler must outlive it. Closing the descriptor removes it too.
    bool Add(int fd, uint32_t events, Handler* handler);
    // Hands a registered descriptor to another handler (one system call instead of two). Events
    // of the current round already taken for the old handler still reach it.
    bool Rebind(int fd, uint32_t events, Handler* handler);
    void Remove(int fd);

    void Arm(Timer* timer, int milliseconds);  // re-arming moves the deadline
    void Disarm(Timer* timer);

    // Runs until Quit. afterBatch runs after each round of events and timers; when it answers
    // true (more work waiting) the next round does not sleep.
    void Run(const std::function<bool()>& afterBatch);

    // Any thread: runs task on the loop thread soon; Quit makes Run return.
    void Post(std::function<void()> task);
    void Quit();

    // Any thread but the loop's: runs task on the loop thread and waits at most waitMs for what
    // it answers; nullopt when the loop did not answer in time (the task may still run later).
    template <typename T>
    std::optional<T> Ask(std::function<T()> task, int waitMs) {
        struct Answer {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> value;
        };
        auto answer = std::make_shared<Answer>();
        Post([task = std::move(task), answer] {
            T value = task();
            std::lock_guard lock(answer->mutex);
            answer->value = std::move(value);
            answer->done.notify_all();
        });
        std::unique_lock lock(answer->mutex);
        answer->done.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [&] { return answer->value.has_value(); });
        return std::move(answer->value);
    }

    // The time its timers count in (MonotonicMilliseconds).
    static int64_t NowMs() { return MonotonicMilliseconds(); }

  private:
    bool Register(int operation, int fd, uint32_t events, Handler* handler);  // EPOLL_CTL_ADD/MOD
    void RunPosted();
    void FireTimers();
    int WaitTimeout(bool busy) const;

    UniqueFd epoll_;
    UniqueFd wake_;
    std::multimap<int64_t, Timer*> deadlines_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool quit_ = false;
};

}  // namespace varnelo::interceptor
