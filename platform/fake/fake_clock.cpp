#include "platform/fake/fake_clock.h"

#include <algorithm>
#include <iostream>

#include "platform/fake/fake_app.h"

namespace cinevo::platform::fake {

namespace {

thread_local std::string t_thread_name;
// Set on threads started through FakeApp::spawn: which loop counts them, and as which thread.
thread_local const FakeLoop* t_loop = nullptr;
thread_local std::uint64_t t_serial = 0;

// Bounds of every drive: clock moves, and real time while the system stays busy.
constexpr std::uint64_t kMaxMoves = 100000;
constexpr auto kRealTimeGuard = std::chrono::seconds(30);
// A blocked waiter looks at its signal this often on its own, for when nobody drives.
constexpr auto kWaiterRecheck = std::chrono::milliseconds(10);

}  // namespace

std::string current_thread_name() { return t_thread_name; }

void FakeNativeLoop::wake(std::weak_ptr<TaskQueue> /*queue*/) {
  {
    std::lock_guard lock(loop_->mutex);
    ++loop_->wakes;
    ++loop_->changes;
  }
  loop_->changed.notify_all();
}

namespace {
class FakeTimer final : public platform::Timer {
 public:
  FakeTimer(std::weak_ptr<FakeLoop> loop, std::uint64_t id) : loop_(std::move(loop)), id_(id) {}
  ~FakeTimer() override {
    if (auto loop = loop_.lock()) FakeNativeLoop::cancel_timer(*loop, id_);
  }

 private:
  std::weak_ptr<FakeLoop> loop_;
  std::uint64_t id_;
};
}  // namespace

std::unique_ptr<platform::Timer> FakeNativeLoop::start_timer(std::chrono::milliseconds delay,
                                                             std::function<void()> fire) {
  return std::make_unique<FakeTimer>(loop_, add_timer(*loop_, delay, std::move(fire)));
}

std::chrono::milliseconds FakeNativeLoop::monotonic() {
  std::lock_guard lock(loop_->mutex);
  return loop_->elapsed;
}

std::uint64_t FakeNativeLoop::add_timer(FakeLoop& loop, std::chrono::milliseconds delay,
                                        std::function<void()> task) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(loop.mutex);
    id = loop.next_timer++;
    loop.timers.emplace(id, FakeLoop::Timer{loop.elapsed + delay, std::move(task)});
    ++loop.changes;
  }
  loop.changed.notify_all();
  return id;
}

void FakeNativeLoop::cancel_timer(FakeLoop& loop, std::uint64_t id) {
  std::function<void()> dropped;  // its captures go outside the lock
  std::lock_guard lock(loop.mutex);
  auto it = loop.timers.find(id);
  if (it == loop.timers.end()) return;
  dropped = std::move(it->second.task);
  loop.timers.erase(it);
}

// ---------------------------------------------------------------------------------------------
// FakeApp: the loop's queue, its timers, and the driven clock

Status FakeApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // An exit that went through ends the run before the queue itself is abandoned.
    if (ended_) return base::fail("the event loop is gone");
  }
  return queue_->post(std::move(task));
}

Status FakeApp::spawn(std::optional<std::string> name, std::function<void()> body) {
  const std::string n = name.value_or("");
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    if (failing_spawns_.count(n)) return base::fail("failed to spawn thread");
    spawned_.push_back(n);
    // Counted from here, so that the thread is busy before it first runs.
    serial = loop_->next_serial++;
    loop_->live.emplace(serial, n);
    ++loop_->changes;
  }
  try {
    std::thread([n, serial, loop = loop_, body = std::move(body)]() mutable {
      t_thread_name = n;
      t_loop = loop.get();
      t_serial = serial;
      body();
      body = nullptr;  // what the body holds goes before the thread counts as finished
      {
        std::lock_guard lock(loop->mutex);
        loop->live.erase(serial);
        ++loop->finished;
        ++loop->changes;
      }
      loop->changed.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex_);
    loop_->live.erase(serial);
    return base::fail("failed to spawn thread", e.what());
  }
  return {};
}

void FakeApp::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  const auto now = loop_->elapsed;
  delays_.push_back({t_thread_name, duration, std::this_thread::get_id(), now});
  const auto deadline = now + std::max(duration, std::chrono::milliseconds(0));
  if (!on_main_thread()) {
    (void)block(lock, deadline, nullptr);
    return;
  }
  // The loop's own thread sleeps: its time passes while the other threads run to their next
  // blocking point; queued tasks wait, as they would behind a real sleep.
  lock.unlock();
  if (drive([] { return false; }, deadline, false) == Drive::stuck) return;
  lock.lock();
  move_clock(deadline);
}

bool FakeApp::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  waits_.push_back(timeout);
  const auto deadline = loop_->elapsed + std::max(timeout, std::chrono::milliseconds(0));
  if (done.ready()) return true;
  if (!on_main_thread()) return block(lock, deadline, &done);
  lock.unlock();
  const auto how = drive([&] { return done.ready(); }, deadline, false);
  if (how == Drive::done) return true;
  if (how == Drive::horizon) {
    lock.lock();
    move_clock(deadline);
  }
  return done.ready();
}

bool FakeApp::block(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                    base::OneShot<bool>* done) {
  const auto id = next_blocked_++;
  const std::uint64_t serial = t_loop == loop_.get() ? t_serial : 0;
  blocked_.emplace(id, Blocked{deadline, done, serial, t_thread_name});
  ++loop_->changes;
  loop_->changed.notify_all();
  const auto over = [&] { return loop_->elapsed >= deadline || (done && done->ready()); };
  while (!over()) {
    // A sent signal does not reach this lock: the driver passes it on when it sees it, and a
    // waiter also looks by itself now and then, for when no one drives.
    if (done)
      loop_->tick.wait_for(lock, kWaiterRecheck);
    else
      loop_->tick.wait(lock);
  }
  blocked_.erase(id);
  ++loop_->changes;
  loop_->changed.notify_all();
  return !done || done->ready();
}

int FakeApp::finished_threads() {
  std::lock_guard lock(mutex_);
  return loop_->finished;
}

std::chrono::system_clock::time_point FakeApp::now() {
  std::lock_guard lock(mutex_);
  return wall_base_ + loop_->elapsed;
}

std::chrono::milliseconds FakeApp::elapsed() {
  std::lock_guard lock(mutex_);
  return loop_->elapsed;
}

void FakeApp::pump() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (loop_->wakes > 0) {
        --loop_->wakes;
      } else {
        auto& timers = loop_->timers;
        auto due = std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) {
          return a.second.due < b.second.due;
        });
        if (due == timers.end() || due->second.due > loop_->elapsed) return;
        task = std::move(due->second.task);
        timers.erase(due);
      }
    }
    if (task)
      task();
    else
      queue_->run_next();
    loop_->tick.notify_all();  // a waiter the task answered looks again at once
  }
}

std::uint64_t FakeApp::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  return FakeNativeLoop::add_timer(*loop_, delay, std::move(task));
}

void FakeApp::cancel_timer(std::uint64_t id) { FakeNativeLoop::cancel_timer(*loop_, id); }

void FakeApp::abandon_loop() {
  std::map<std::uint64_t, FakeLoop::Timer> timers;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    timers.swap(loop_->timers);
    loop_->wakes = 0;
  }
  // Dropped outside the lock: a task's captures may reach the application when destroyed.
  queue_->finish();
}

bool FakeApp::quiet(bool run_loop) {
  if (run_loop) {
    if (loop_->wakes > 0) return false;
    for (const auto& [id, t] : loop_->timers)
      if (t.due <= loop_->elapsed) return false;
  }
  std::size_t blocked_spawned = 0;
  for (const auto& [id, b] : blocked_) {
    // Woken but not yet away: still busy.
    if (b.deadline <= loop_->elapsed || (b.done && b.done->ready())) return false;
    if (b.serial && loop_->live.count(b.serial)) ++blocked_spawned;
  }
  return blocked_spawned == loop_->live.size();
}

std::optional<std::chrono::milliseconds> FakeApp::next_deadline(bool run_loop) {
  std::optional<std::chrono::milliseconds> next;
  const auto consider = [&](std::chrono::milliseconds t) {
    if (t > loop_->elapsed && (!next || t < *next)) next = t;
  };
  for (const auto& [id, b] : blocked_) consider(b.deadline);
  if (run_loop)
    for (const auto& [id, t] : loop_->timers) consider(t.due);
  return next;
}

void FakeApp::move_clock(std::chrono::milliseconds to) {
  if (to <= loop_->elapsed) return;
  loop_->elapsed = to;
  ++loop_->changes;
  loop_->tick.notify_all();
}

void FakeApp::report_stuck(const char* why) {
  std::string busy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& live : loop_->live) {
      const auto serial = live.first;
      const bool waiting = std::any_of(blocked_.begin(), blocked_.end(),
                                       [&](const auto& b) { return b.second.serial == serial; });
      if (!waiting) busy += (busy.empty() ? "\"" : ", \"") + live.second + "\"";
    }
    busy += busy.empty() ? "none" : "";
    busy += loop_->wakes > 0 ? "; tasks queued" : "; no task queued";
  }
  std::cerr << "fake clock: " << why << " (busy threads: " << busy << ")\n";
}

FakeApp::Drive FakeApp::drive(const std::function<bool()>& done, std::chrono::milliseconds end,
                              bool run_loop) {
  const auto guard = std::chrono::steady_clock::now() + kRealTimeGuard;
  std::uint64_t moves = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= guard) {
      report_stuck("the system stayed busy for 30 s of real time");
      return Drive::stuck;
    }
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = loop_->changes;
    }
    if (run_loop) pump();
    if (done()) return Drive::done;
    std::unique_lock lock(mutex_);
    // Whatever happened since `done` was asked may have made it hold: ask again.
    if (loop_->changes != seen) continue;
    if (!quiet(run_loop)) {
      loop_->tick.notify_all();  // passes on signals sent to blocked waiters
      // Busy threads may change what `done` reads without passing a fake call: look again
      // soon even without news.
      loop_->changed.wait_for(lock, std::chrono::milliseconds(1),
                              [&] { return loop_->changes != seen; });
      continue;
    }
    const auto next = next_deadline(run_loop);
    if (!next || *next > end) return Drive::horizon;
    if (++moves > kMaxMoves) {
      lock.unlock();
      report_stuck("the clock moved 100000 times without the condition holding");
      return Drive::stuck;
    }
    move_clock(*next);
  }
}

bool FakeApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds horizon) {
  return drive(done, elapsed() + horizon, true) == Drive::done;
}

bool FakeApp::run_until_idle() {
  return drive([] { return false; }, elapsed(), true) == Drive::horizon;
}

bool FakeApp::advance(std::chrono::milliseconds d) {
  const auto target = elapsed() + d;
  if (drive([] { return false; }, target, true) == Drive::stuck) return false;
  {
    std::lock_guard lock(mutex_);
    move_clock(target);
  }
  return run_until_idle();
}

void FakeApp::fail_spawn(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_spawns_.insert(name);
}
void FakeApp::allow_spawn(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_spawns_.erase(name);
}
void FakeApp::set_clock(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_base_ = t - loop_->elapsed;
}

}  // namespace cinevo::platform::fake
