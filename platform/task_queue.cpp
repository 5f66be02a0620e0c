/*
 * Hands work from any thread to the loop thread: post queues a task and asks the native loop for a
 * wake, which leads to run_next taking the oldest one. mutex_ guards the queue, the flags and the
 * owner, and is released before the native loop or a task is called, so tasks may post again.
 */
#include "platform/task_queue.h"

namespace cinevo::platform {

std::shared_ptr<TaskQueue> TaskQueue::create(std::unique_ptr<NativeLoop> native) {
  return std::shared_ptr<TaskQueue>(new TaskQueue(std::move(native)));
}

TaskQueue::TaskQueue(std::unique_ptr<NativeLoop> native)
    : native_(std::move(native)), owner_(std::this_thread::get_id()) {}

Status TaskQueue::post(Task run, Task abandon) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return base::fail("post", "the event loop has ended");
    queue_.emplace_back(std::move(run), std::move(abandon));
    // With two posts before a turn, the first finds woken_ false and wakes the loop; the second
    // finds it true and only queues.
    wake = !std::exchange(woken_, true);
  }
  if (wake) native_->wake(weak_from_this());
  return {};
}

void TaskQueue::run_next() {
  Task run;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
    if (queue_.empty()) return;
    run = std::move(queue_.front().first);
    queue_.pop_front();
    again = !queue_.empty();
    if (again) woken_ = true;
  }
  if (again) native_->wake(weak_from_this());
  if (run) run();
}

bool TaskQueue::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void TaskQueue::adopt_current_thread() {
  std::lock_guard lock(mutex_);
  owner_ = std::this_thread::get_id();
}

bool TaskQueue::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void TaskQueue::finish() {
  std::deque<std::pair<Task, Task>> abandoned;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned.swap(queue_);
  }
  for (auto& [run, abandon] : abandoned) {
    if (abandon) abandon();
  }
}

}  // namespace cinevo::platform
