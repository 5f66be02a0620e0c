// The GTK backend's event loop: GLib's main loop, and the task queue of every backend behind it,
// woken through an idle source, timed through timeout sources, on GLib's monotonic clock.
#pragma once

#include <memory>

#include <glib.h>

#include "platform/gtk/glib_handles.h"
#include "platform/task_queue.h"

namespace cinevo::platform::gtk {

// What GLib does for the task queue.
class GlibNativeLoop final : public NativeLoop {
 public:
  void wake(std::weak_ptr<TaskQueue> queue) override;
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override;
  std::chrono::milliseconds monotonic() override;
};

class MainLoop {
 public:
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Handed to every window, web view and tray; it outlives the loop where they do.
  const std::shared_ptr<TaskQueue>& queue() const { return queue_; }
  // Runs GLib's loop on the calling thread (which becomes the loop thread) until quit();
  // returns the code given to quit().
  int run();
  void quit(int code);

 private:
  std::shared_ptr<TaskQueue> queue_;
  GOwned<GMainLoop> loop_;
  int exit_code_ = 0;
};

}  // namespace cinevo::platform::gtk
