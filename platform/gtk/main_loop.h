// The event loop of the GTK backend: GLib's default main loop under the one task queue of every
// backend. Once the loop has ended, posting fails and tasks still queued are abandoned, which
// wakes anyone waiting for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <glib.h>

#include "base/result.h"
#include "platform/gtk/glib_handles.h"
#include "platform/task_queue.h"

namespace cinevo::platform::gtk {

using base::Result;
using base::Status;

class MainLoop {
 public:
  using Task = std::function<void()>;

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues `run` for the loop thread. `abandon`, if given, runs instead when the loop ends
  // before the task had its turn.
  Status post(Task run, Task abandon = {}) {
    return tasks_->post(std::move(run), std::move(abandon));
  }

  bool on_loop_thread() const { return tasks_->on_loop_thread(); }
  // The calling thread becomes the loop thread.
  void adopt_current_thread() { tasks_->adopt_current_thread(); }
  bool ended() const { return tasks_->ended(); }

  // Runs the loop on the calling thread until quit(); returns the code given to quit().
  int run();
  void quit(int code);
  // Marks the loop as ended and abandons every queued task. Called after run() returns.
  void finish() { tasks_->finish(); }

  // Runs `fn` on the loop thread and returns its answer: in place on the loop thread,
  // otherwise posted and waited for at most `limit`.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn, std::chrono::milliseconds limit) {
    return tasks_->call<T>(std::move(fn), limit);
  }

  const std::shared_ptr<TaskQueue>& tasks() const { return tasks_; }

  // The default limit for window, web-view and tray commands made from other threads.
  static constexpr std::chrono::milliseconds command_limit = TaskQueue::command_limit;

 private:
  std::shared_ptr<TaskQueue> tasks_;
  GOwned<GMainLoop> loop_;
  int exit_code_ = 0;
};

}  // namespace cinevo::platform::gtk
