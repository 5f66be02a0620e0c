#include "platform/gtk/main_loop.h"

#include <glib.h>

namespace cinevo::platform::gtk {
namespace {

class GLibTimer final : public Timer {
 public:
  explicit GLibTimer(GOwned<GSource> source) : source_(std::move(source)) {}

 private:
  GOwned<GSource> source_;  // taken off the context with the handle
};

// GLib's default main context as the queue's native loop.
class GLibLoop final : public NativeLoop {
 public:
  void wake(std::weak_ptr<TaskQueue> queue) override {
    // One task per turn, each on a fresh idle source: a task that runs a nested loop (a modal
    // dialog) does not hold back the tasks behind it.
    using Owner = std::weak_ptr<TaskQueue>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto q = static_cast<Owner*>(data)->lock()) q->run_next();
          return G_SOURCE_REMOVE;
        },
        box<Owner>(std::move(queue)), unbox_free<Owner>);
  }
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override {
    return std::make_unique<GLibTimer>(
        gtk::start_timer(static_cast<guint>(delay.count()), std::move(fire)));
  }
  std::chrono::milliseconds monotonic() override {
    return std::chrono::milliseconds(g_get_monotonic_time() / 1000);
  }
};

}  // namespace

MainLoop::MainLoop()
    : tasks_(TaskQueue::create(std::make_unique<GLibLoop>())),
      loop_(adopt(g_main_loop_new(nullptr, FALSE))) {}

MainLoop::~MainLoop() = default;

int MainLoop::run() {
  adopt_current_thread();
  g_main_loop_run(loop_.get());
  return exit_code_;
}

void MainLoop::quit(int code) {
  exit_code_ = code;
  g_main_loop_quit(loop_.get());
}

}  // namespace cinevo::platform::gtk
