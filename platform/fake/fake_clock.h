// The fake's driven clock: its time moves only when the test drives it (FakeApp::run_until,
// advance, run_until_idle), so sleeps, waits and timers end without the wall clock. The driving
// itself is FakeApp's (fake_clock.cpp); this holds what it shares with the threads it counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace cinevo::platform::fake {

struct Delay {
  std::string thread;
  std::chrono::milliseconds duration;
  std::thread::id id = std::this_thread::get_id();  // tells unnamed threads apart
  std::chrono::milliseconds at{0};  // the fake's time when the sleep began (see elapsed())
};

// The loop's queue, the fake's clock and the threads started through FakeApp::spawn, under one
// lock so that "idle" is one consistent reading. Shared with those threads, which may outlive
// the application object.
struct FakeLoop {
  std::mutex mutex;
  std::condition_variable changed;  // the driver: something happened that may end its wait
  std::condition_variable tick;     // blocked threads: the clock moved or a wait was answered
  std::chrono::milliseconds elapsed{0};  // monotonic; only the test's driving moves it
  std::uint64_t changes = 0;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, std::string> live;  // spawned threads still running: serial, name
  int finished = 0;
};

// The name the current thread was started with through FakeApp::spawn ("" otherwise).
std::string current_thread_name();

}  // namespace cinevo::platform::fake
