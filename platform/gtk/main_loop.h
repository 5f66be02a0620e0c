// The event loop of the GTK backend: a task queue drained on the loop thread, and calls from
// other threads that wait for their answer. Once the loop has ended, posting fails and tasks
// still queued are abandoned, which wakes anyone waiting for them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

#include "base/completion.h"
#include "base/result.h"
#include "platform/gtk/glib_handles.h"

namespace cinevo::platform::gtk {

using base::Result;
using base::Status;

class MainLoop : public std::enable_shared_from_this<MainLoop> {
 public:
  using Task = std::function<void()>;

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues `run` for the loop thread. `abandon`, if given, runs instead when the loop ends
  // before the task had its turn.
  Status post(Task run, Task abandon = {});

  bool on_loop_thread() const;
  // The calling thread becomes the loop thread.
  void adopt_current_thread();
  bool ended() const;

  // Runs the loop on the calling thread until quit(); returns the code given to quit().
  int run();
  void quit(int code);
  // Marks the loop as ended and abandons every queued task. Called after run() returns.
  void finish();

  // Runs `fn` on the loop thread and returns its answer: in place on the loop thread,
  // otherwise posted and waited for at most `limit`.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn, std::chrono::milliseconds limit) {
    if (on_loop_thread()) return fn();
    auto reply = std::make_shared<base::OneShot<Result<T>>>();
    Status posted = post([fn = std::move(fn), reply] { reply->send(fn()); },
                         [reply] { reply->send(base::fail("the event loop has ended")); });
    if (!posted) return base::fail(posted.error());
    auto answer = reply->wait_for(limit);
    if (!answer) return base::fail("no answer from the event loop in time");
    return std::move(*answer);
  }

  // The default limit for window, web-view and tray commands made from other threads.
  static constexpr std::chrono::milliseconds command_limit{30000};

 private:
  static int dispatch(void* self);
  void schedule_locked();

  mutable std::mutex mutex_;
  std::deque<std::pair<Task, Task>> queue_;
  unsigned source_id_ = 0;
  bool ended_ = false;
  std::thread::id owner_;
  GOwned<GMainLoop> loop_;
  int exit_code_ = 0;
};

}  // namespace cinevo::platform::gtk
