// A one-shot signal between threads: one side completes, the other waits with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace cinevo::base {

template <class T>
class OneShot {
 public:
  void send(T value) {
    // Notified under the lock: a waiter that sees the value may destroy this object as soon as
    // it can take the lock again, so nothing here may touch it after the unlock.
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }

  // The value, or nothing when `timeout` passed first.
  std::optional<T> wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace cinevo::base
