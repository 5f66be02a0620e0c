#include "platform/gtk/main_loop.h"

#include <glib.h>

namespace cinevo::platform::gtk {

MainLoop::MainLoop()
    : owner_(std::this_thread::get_id()), loop_(adopt(g_main_loop_new(nullptr, FALSE))) {}

MainLoop::~MainLoop() = default;

Status MainLoop::post(Task run, Task abandon) {
  std::lock_guard lock(mutex_);
  if (ended_) return base::fail("post", "the event loop has ended");
  queue_.emplace_back(std::move(run), std::move(abandon));
  if (source_id_ == 0) schedule_locked();
  return {};
}

void MainLoop::schedule_locked() {
  // The source keeps the loop object alive until it has run or been removed.
  using Owner = std::shared_ptr<MainLoop>;
  source_id_ = g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean { return dispatch(p); },
      box<Owner>(shared_from_this()), unbox_free<Owner>);
}

int MainLoop::dispatch(void* p) {
  MainLoop& self = **static_cast<std::shared_ptr<MainLoop>*>(p);
  Task run;
  {
    std::lock_guard lock(self.mutex_);
    self.source_id_ = 0;
    if (self.queue_.empty()) return G_SOURCE_REMOVE;
    run = std::move(self.queue_.front().first);
    self.queue_.pop_front();
    // One task per turn, the next one on a fresh source: a task that runs a nested loop
    // (a modal dialog, the cookie writer's wait) does not hold back the tasks behind it.
    if (!self.queue_.empty()) self.schedule_locked();
  }
  if (run) run();
  return G_SOURCE_REMOVE;
}

bool MainLoop::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void MainLoop::adopt_current_thread() {
  std::lock_guard lock(mutex_);
  owner_ = std::this_thread::get_id();
}

bool MainLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

int MainLoop::run() {
  adopt_current_thread();
  g_main_loop_run(loop_.get());
  return exit_code_;
}

void MainLoop::quit(int code) {
  exit_code_ = code;
  g_main_loop_quit(loop_.get());
}

void MainLoop::finish() {
  std::deque<std::pair<Task, Task>> abandoned;
  unsigned source = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned.swap(queue_);
    source = source_id_;
    source_id_ = 0;
  }
  if (source != 0) g_source_remove(source);
  for (auto& [run, abandon] : abandoned) {
    if (abandon) abandon();
  }
}

}  // namespace cinevo::platform::gtk
