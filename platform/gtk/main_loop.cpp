#include "platform/gtk/main_loop.h"

namespace cinevo::platform::gtk {

void GlibNativeLoop::wake(std::weak_ptr<TaskQueue> queue) {
  // A fresh source for each turn: a task that runs a nested loop (a modal dialog, the cookie
  // writer's wait) does not hold back the tasks behind it. The queue may be gone by then.
  using Weak = std::weak_ptr<TaskQueue>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        if (auto q = static_cast<Weak*>(p)->lock()) q->run_next();
        return G_SOURCE_REMOVE;
      },
      box<Weak>(std::move(queue)), unbox_free<Weak>);
}

namespace {

// Shared by the source and the timer object: the source knows it has fired, the timer that it
// must not remove a source GLib has already dropped.
struct TimeoutState {
  std::function<void()> fire;
  bool fired = false;
};

class GlibTimer final : public Timer {
 public:
  GlibTimer(guint id, std::shared_ptr<TimeoutState> state) : id_(id), state_(std::move(state)) {}
  ~GlibTimer() override {
    if (!state_->fired) g_source_remove(id_);
  }

 private:
  guint id_;
  std::shared_ptr<TimeoutState> state_;
};

}  // namespace

std::unique_ptr<Timer> GlibNativeLoop::start_timer(std::chrono::milliseconds delay,
                                                   std::function<void()> fire) {
  using State = std::shared_ptr<TimeoutState>;
  auto state = std::make_shared<TimeoutState>();
  state->fire = std::move(fire);
  const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
  const guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        // Held here: the fired callback may destroy the timer and with it the last owner.
        State s = *static_cast<State*>(p);
        s->fired = true;
        auto fire = std::move(s->fire);
        if (fire) fire();
        return G_SOURCE_REMOVE;
      },
      box<State>(state), unbox_free<State>);
  return std::make_unique<GlibTimer>(id, std::move(state));
}

std::chrono::milliseconds GlibNativeLoop::monotonic() {
  return std::chrono::milliseconds(g_get_monotonic_time() / 1000);
}

MainLoop::MainLoop()
    : queue_(TaskQueue::create(std::make_unique<GlibNativeLoop>())),
      loop_(adopt(g_main_loop_new(nullptr, FALSE))) {}

int MainLoop::run() {
  queue_->adopt_current_thread();
  g_main_loop_run(loop_.get());
  return exit_code_;
}

void MainLoop::quit(int code) {
  exit_code_ = code;
  g_main_loop_quit(loop_.get());
}

}  // namespace cinevo::platform::gtk
