// Ends the process if a test hangs despite its bounded waits, so a stuck event loop shows up as a
// failure with a line on stderr instead of running into the test runner's timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace cinevo::test {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds within) {
    thread_ = std::thread([this, within] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, within, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: test did not finish in %lld s\n",
                     static_cast<long long>(within.count()));
        std::_Exit(3);
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace cinevo::test
