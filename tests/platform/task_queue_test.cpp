/*
 * Drives TaskQueue without a real event loop. The queue's wake() calls land in Wakes as weak
 * references, and Queue::turn() takes them out one by one and calls run_next() on the test's
 * thread. Posted tasks therefore wait until a test turns the loop, so it can look at the state in
 * between. Other threads wake the queue too, so a mutex guards the list.
 */
#include "platform/task_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cinevo::platform {
namespace {

// Wakes, as a caller on another thread leaves them for the loop thread.
struct Wakes {
  std::mutex mutex;
  std::vector<std::weak_ptr<TaskQueue>> list;
  bool empty() {
    std::lock_guard lock(mutex);
    return list.empty();
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
  std::shared_ptr<TaskQueue> take() {
    std::lock_guard lock(mutex);
    if (list.empty()) return nullptr;
    // Null when the queue is already gone; the entry is dropped either way, so turn() still moves
    // on.
    auto next = list.front().lock();
    list.erase(list.begin());
    return next;
  }
};

// A native loop whose wakes the test turns by hand.
class HandLoop final : public NativeLoop {
 public:
  explicit HandLoop(Wakes& wakes) : wakes_(wakes) {}
  void wake(std::weak_ptr<TaskQueue> queue) override {
    std::lock_guard lock(wakes_.mutex);
    wakes_.list.push_back(std::move(queue));
  }
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds, std::function<void()>) override {
    return nullptr;
  }
  std::chrono::milliseconds monotonic() override { return {}; }

 private:
  Wakes& wakes_;
};

struct Queue {
  Wakes wakes;
  // Declared after wakes because HandLoop keeps a reference to it: wakes is built first and
  // destroyed last.
  std::shared_ptr<TaskQueue> queue = TaskQueue::create(std::make_unique<HandLoop>(wakes));
  // Turns the loop until no wake is left; bounded.
  int turn() {
    int turns = 0;
    while (!wakes.empty() && turns < 100) {
      if (auto next = wakes.take()) next->run_next();
      ++turns;
    }
    return turns;
  }
};

TEST(TaskQueue, RunsTasksInOrderOnePerTurnAndNeverInsideThePoster) {
  Queue q;
  std::vector<std::string> ran;
  ASSERT_TRUE(q.queue->post([&] {
    ran.push_back("a");
    ASSERT_TRUE(q.queue->post([&] { ran.push_back("c"); }));
    ran.push_back("a-end");
  }));
  ASSERT_TRUE(q.queue->post([&] { ran.push_back("b"); }));
  EXPECT_EQ(q.wakes.size(), 1u);  // two posts, one wake on its way
  // One wake is enough only because run_next() leads to another while tasks remain: "a" posts "c"
  // behind "b", which makes three turns.
  EXPECT_EQ(q.turn(), 3);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "a-end", "b", "c"}));
}

TEST(TaskQueue, FinishAbandonsWhatIsQueuedAndRefusesMore) {
  Queue q;
  bool ran = false;
  bool abandoned = false;
  ASSERT_TRUE(q.queue->post([&] { ran = true; }, [&] { abandoned = true; }));
  q.queue->finish();
  // The wake from the post is still listed, so this calls run_next() on a finished queue.
  q.turn();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(abandoned);
  auto refused = q.queue->post([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "post: the event loop has ended");
}

TEST(TaskQueue, CallAnswersInPlaceOnTheLoopThreadAndFromAnotherThreadThroughTheQueue) {
  Queue q;
  auto here = q.queue->call<int>([]() -> Result<int> { return 7; });
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, 7);

  Result<int> there = base::fail("not yet");
  std::thread caller([&] { there = q.queue->call<int>([]() -> Result<int> { return 8; }); });
  // Bounded: the caller's post arrives, then the loop answers it.
  for (int i = 0; i < 2000 && q.wakes.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come before join(): the caller blocks in call() until its task has run here.
  q.turn();
  caller.join();
  ASSERT_TRUE(there);
  EXPECT_EQ(*there, 8);

  std::thread late([&] {
    there = q.queue->call<int>([]() -> Result<int> { return 9; });
  });
  for (int i = 0; i < 2000 && q.wakes.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ending the loop instead of turning it must release the waiting call with an error, or join()
  // would hang.
  q.queue->finish();
  late.join();
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error(), "the event loop has ended");
}

}  // namespace
}  // namespace cinevo::platform
