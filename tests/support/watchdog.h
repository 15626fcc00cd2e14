// Bounds for operations that must not hang: a hang has to fail the test, with a message,
// rather than stall the whole run until CI gives up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace vantrel_test {

// Aborts the test program with `what` unless destroyed within `bound`. A hung thread
// cannot be joined, so giving up is the only way out.
class Watchdog {
  public:
    Watchdog(std::chrono::milliseconds bound, std::string what)
        : what_(std::move(what)), thread_([this, bound] { Watch(bound); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    void Watch(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!wake_.wait_for(hold, bound, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what_.c_str(),
                         static_cast<long long>(bound.count()));
            std::fflush(stderr);
            std::abort();
        }
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it reads exist
};

// Runs `operation` under a watchdog.
template <typename Operation>
void WithinBound(std::chrono::milliseconds bound, const std::string& what, Operation operation) {
    Watchdog watchdog(bound, what);
    operation();
}

}  // namespace vantrel_test
