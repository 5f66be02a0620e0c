// The event-loop thread's queue of work, written once for every backend. A backend supplies only
// its native loop: a way to be woken on the loop thread, timers and a monotonic clock. Calls
// made off the loop thread are posted and wait for their answer.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/completion.h"
#include "base/result.h"

namespace cinevo::platform {

using base::Result;
using base::Status;

class TaskQueue;

// A pending native timer; destroying it disarms the timer (loop thread only).
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer() = default;
};

// What a backend's loop offers the queue.
class NativeLoop {
 public:
  virtual ~NativeLoop() = default;
  // Any thread: have the loop thread call queue->run_next() on one of its next turns (the
  // queue may be gone by then). Repeated wakes before that turn may be folded into one.
  virtual void wake(std::weak_ptr<TaskQueue> queue) = 0;
  // Loop thread: runs `fire` once on the loop thread after `delay`, unless the timer goes first.
  virtual std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay,
                                             std::function<void()> fire) = 0;
  // The loop's monotonic clock (the fake's is driven by the test).
  virtual std::chrono::milliseconds monotonic() = 0;
};

class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  using Task = std::function<void()>;

  // The creating thread is the loop thread until adopt_current_thread says otherwise.
  static std::shared_ptr<TaskQueue> create(std::unique_ptr<NativeLoop> native);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Any thread. Queues `run` for the loop thread; tasks run in the order posted, one per turn,
  // never inside the task that posted them. `abandon`, if given, runs instead when the loop
  // ends before the task had its turn. Fails once ended ("post: the event loop has ended").
  Status post(Task run, Task abandon = {});

  bool on_loop_thread() const;
  // The calling thread becomes the loop thread (the thread that runs the native loop).
  void adopt_current_thread();
  bool ended() const;

  // Loop thread, from the native loop's wake: runs the oldest task and, when more wait, asks
  // for another wake, so a task that turns a nested loop does not hold back the rest.
  void run_next();
  // Marks the queue as ended and abandons every queued task (their abandon runs here).
  void finish();

  // Runs `fn` on the loop thread and returns its answer: in place on the loop thread,
  // otherwise posted and waited for at most `limit`.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn,
                 std::chrono::milliseconds limit = command_limit) {
    if (on_loop_thread()) return fn();
    auto reply = std::make_shared<base::OneShot<Result<T>>>();
    Status posted = post([fn = std::move(fn), reply] { reply->send(fn()); },
                         [reply] { reply->send(base::fail("the event loop has ended")); });
    if (!posted) return base::fail(posted.error());
    auto answer = reply->wait_for(limit);
    if (!answer) return base::fail("no answer from the event loop in time");
    return std::move(*answer);
  }

  // Loop thread.
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay, Task fire) {
    return native_->start_timer(delay, std::move(fire));
  }
  std::chrono::milliseconds monotonic() { return native_->monotonic(); }
  NativeLoop& native() { return *native_; }

  // The limit for window, web-view and tray commands made from other threads.
  static constexpr std::chrono::milliseconds command_limit{30000};

 private:
  explicit TaskQueue(std::unique_ptr<NativeLoop> native);

  std::unique_ptr<NativeLoop> native_;
  mutable std::mutex mutex_;
  std::deque<std::pair<Task, Task>> queue_;
  bool woken_ = false;  // a wake is on its way
  bool ended_ = false;
  std::thread::id owner_;
};

}  // namespace cinevo::platform
