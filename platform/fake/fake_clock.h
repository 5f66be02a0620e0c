// The fake's driven clock: its time moves only when the test drives it (FakeApp::run_until,
// advance, run_until_idle), so sleeps, waits and timers end without the wall clock. The driving
// itself is FakeApp's (fake_clock.cpp); this holds what it shares with the threads it counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/task_queue.h"

namespace cinevo::platform::fake {

struct Delay {
  std::string thread;
  std::chrono::milliseconds duration;
  std::thread::id id = std::this_thread::get_id();  // tells unnamed threads apart
  std::chrono::milliseconds at{0};  // the fake's time when the sleep began (see elapsed())
};

// The wakes of the loop's task queue, its timers, the fake's clock and the threads started
// through FakeApp::spawn, under one lock so that "idle" is one consistent reading. Shared with
// those threads and with the task queue, which may outlive the application object.
struct FakeLoop {
  struct Timer {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };
  std::mutex mutex;
  std::condition_variable changed;  // the driver: something happened that may end its wait
  std::condition_variable tick;     // blocked threads: the clock moved or a wait was answered
  std::chrono::milliseconds elapsed{0};  // monotonic; only the test's driving moves it
  std::uint64_t changes = 0;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, std::string> live;  // spawned threads still running: serial, name
  int finished = 0;
  std::uint64_t wakes = 0;  // turns the task queue asked for and has not had yet
  std::map<std::uint64_t, Timer> timers;
  std::uint64_t next_timer = 1;
};

// The task queue's native loop on the driven clock: a wake is a turn the driver owes the
// queue, a timer fires once the driven time passes its due time.
class FakeNativeLoop final : public NativeLoop {
 public:
  explicit FakeNativeLoop(std::shared_ptr<FakeLoop> loop) : loop_(std::move(loop)) {}
  void wake(std::weak_ptr<TaskQueue> queue) override;
  std::unique_ptr<platform::Timer> start_timer(std::chrono::milliseconds delay,
                                               std::function<void()> fire) override;
  std::chrono::milliseconds monotonic() override;

  // Both take the loop's lock.
  static std::uint64_t add_timer(FakeLoop& loop, std::chrono::milliseconds delay,
                                 std::function<void()> task);
  static void cancel_timer(FakeLoop& loop, std::uint64_t id);

 private:
  std::shared_ptr<FakeLoop> loop_;
};

// The name the current thread was started with through FakeApp::spawn ("" otherwise).
std::string current_thread_name();

}  // namespace cinevo::platform::fake
