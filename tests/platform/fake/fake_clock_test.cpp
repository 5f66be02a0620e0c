// The fake's driven clock on its own: every wiring test that proves something did not happen
// leans on it, so what it promises is checked here directly. Time moves only when the test
// drives it; sleepers wake in deadline order at their deadline; a bounded wait ends at its
// signal or its time-out, whichever comes first on the fake's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/fake/fake.h"

namespace cinevo::platform::fake {
namespace {

using std::chrono::milliseconds;

class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppContext context;
    context.product_name = "Cinevo Clock";
    context.identifier = "org.cinevo.clock";
    auto app = builder_.build(std::move(context));
    ASSERT_TRUE(app);
    app_ = builder_.app();
  }
  void TearDown() override {
    // Spawned threads call into the application: none may outlive the test.
    EXPECT_TRUE(app_->run_until([&] { return app_->finished_threads() == spawned_; }));
  }

  // Starts a named thread through the fake, so that the driver counts it.
  void spawn(const std::string& name, std::function<void()> body) {
    ASSERT_TRUE(app_->spawn(name, std::move(body)));
    ++spawned_;
  }

  // What the threads saw, in the order they saw it.
  struct Seen {
    std::string who;
    milliseconds at;
    bool operator==(const Seen&) const = default;
  };
  void note(const std::string& who) {
    std::lock_guard lock(mutex_);
    seen_.push_back({who, app_->elapsed()});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  FakeBuilder builder_;
  std::shared_ptr<FakeApp> app_;
  int spawned_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(FakeClockTest, SleepersWakeInDeadlineOrderAtTheirDeadlineAndOnlyWhenDriven) {
  struct Sleeper {
    std::string name;
    milliseconds duration;
  };
  // Started out of order; one sleeps twice so that its second deadline falls between others'.
  const std::vector<Sleeper> sleepers = {{"c", milliseconds(300)},
                                         {"a", milliseconds(100)},
                                         {"zero", milliseconds(0)},
                                         {"b", milliseconds(200)}};
  for (const auto& s : sleepers) {
    spawn(s.name, [this, s] {
      app_->sleep(s.duration);
      note(s.name);
    });
  }
  spawn("twice", [this] {
    app_->sleep(milliseconds(50));
    note("twice");
    app_->sleep(milliseconds(200));
    note("twice again");
  });

  // Settling runs what needs no time: only the zero sleep ends, and the clock stays put.
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_EQ(app_->elapsed(), milliseconds(0));
  EXPECT_EQ(seen(), (std::vector<Seen>{{"zero", milliseconds(0)}}));

  // Every sleep is recorded with its thread, its length and the time it began.
  std::vector<std::tuple<std::string, milliseconds, milliseconds>> delays;
  for (const auto& d : app_->delays()) delays.emplace_back(d.thread, d.duration, d.at);
  std::sort(delays.begin(), delays.end());
  EXPECT_EQ(delays, (decltype(delays){{"a", milliseconds(100), milliseconds(0)},
                                      {"b", milliseconds(200), milliseconds(0)},
                                      {"c", milliseconds(300), milliseconds(0)},
                                      {"twice", milliseconds(50), milliseconds(0)},
                                      {"zero", milliseconds(0), milliseconds(0)}}));

  // Driving part of the way wakes exactly those whose deadline has been reached, at it.
  ASSERT_TRUE(app_->advance(milliseconds(100)));
  EXPECT_EQ(app_->elapsed(), milliseconds(100));
  EXPECT_EQ(seen(),
            (std::vector<Seen>{
                {"zero", milliseconds(0)}, {"twice", milliseconds(50)}, {"a", milliseconds(100)}}));

  ASSERT_TRUE(app_->run_until([&] { return app_->finished_threads() == spawned_; }));
  EXPECT_EQ(seen(), (std::vector<Seen>{{"zero", milliseconds(0)},
                                       {"twice", milliseconds(50)},
                                       {"a", milliseconds(100)},
                                       {"b", milliseconds(200)},
                                       {"twice again", milliseconds(250)},
                                       {"c", milliseconds(300)}}));
  // The second sleep began when the first ended.
  EXPECT_EQ(app_->delays().back().at, milliseconds(50));
  // The clock stopped at the last deadline it needed, not beyond.
  EXPECT_EQ(app_->elapsed(), milliseconds(300));
}

TEST_F(FakeClockTest, ABoundedWaitEndsAtItsSignalOrItsTimeOut) {
  struct Case {
    const char* name;
    milliseconds timeout;
    std::optional<milliseconds> signal_at;  // a loop timer sends it; none: never sent
    bool answer;
    milliseconds ends_at;
  };
  const std::vector<Case> cases = {
      {"signal before the time-out", milliseconds(1000), milliseconds(300), true,
       milliseconds(300)},
      {"signal at once", milliseconds(1000), milliseconds(0), true, milliseconds(0)},
      {"no signal", milliseconds(500), std::nullopt, false, milliseconds(500)},
      {"signal after the time-out", milliseconds(200), milliseconds(700), false, milliseconds(200)},
      {"zero time-out", milliseconds(0), std::nullopt, false, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = app_->elapsed();
    auto done = std::make_shared<base::OneShot<bool>>();
    if (c.signal_at) app_->post_after(*c.signal_at, [done] { done->send(true); });
    auto answer = std::make_shared<std::optional<bool>>();
    spawn(c.name, [this, done, answer, timeout = c.timeout, &c] {
      *answer = app_->wait_for(*done, timeout);
      note(c.name);
    });
    ASSERT_TRUE(app_->run_until([&] { return app_->finished_threads() == spawned_; }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, c.answer);
    EXPECT_EQ(seen().back(), (Seen{c.name, start + c.ends_at}));
    EXPECT_EQ(app_->waits().back(), c.timeout);
    // A signal left for later still comes at its own time, and nobody is waiting for it.
    ASSERT_TRUE(app_->advance(milliseconds(1000)));
  }
  EXPECT_EQ(app_->waits().size(), cases.size());
}

TEST_F(FakeClockTest, TimersRunInDueOrderOnlyAsTheClockIsDriven) {
  std::vector<std::string> ran;
  // Posted out of order; one is cancelled before it is due.
  app_->post_after(milliseconds(30), [&] { ran.push_back("30"); });
  app_->post_after(milliseconds(10), [&] { ran.push_back("10"); });
  const auto cancelled = app_->post_after(milliseconds(20), [&] { ran.push_back("20"); });
  app_->post_after(milliseconds(0), [&] { ran.push_back("0"); });
  ASSERT_TRUE(app_->post([&] { ran.push_back("task"); }));

  // Pumping runs what is due now and never moves the clock.
  app_->pump();
  EXPECT_EQ(ran, (std::vector<std::string>{"task", "0"}));
  EXPECT_EQ(app_->elapsed(), milliseconds(0));

  app_->cancel_timer(cancelled);
  ASSERT_TRUE(app_->advance(milliseconds(25)));
  EXPECT_EQ(ran, (std::vector<std::string>{"task", "0", "10"}));
  EXPECT_EQ(app_->elapsed(), milliseconds(25));

  // Waiting for something that needs a timer moves the clock to that timer and no further.
  ASSERT_TRUE(app_->run_until([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran.back(), "30");
  EXPECT_EQ(app_->elapsed(), milliseconds(30));
}

TEST_F(FakeClockTest, DrivingStopsAtItsHorizonWithoutMovingPastIt) {
  spawn("far", [this] {
    app_->sleep(milliseconds(5000));
    note("far");
  });
  // The only deadline lies beyond the horizon: nothing can happen within it.
  EXPECT_FALSE(app_->run_until([] { return false; }, milliseconds(1000)));
  EXPECT_EQ(app_->elapsed(), milliseconds(0));
  EXPECT_TRUE(seen().empty());
  // Moving the clock by hand stops where asked, even short of a deadline.
  ASSERT_TRUE(app_->advance(milliseconds(4999)));
  EXPECT_EQ(app_->elapsed(), milliseconds(4999));
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(app_->advance(milliseconds(1)));
  ASSERT_TRUE(app_->run_until([&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), (std::vector<Seen>{{"far", milliseconds(5000)}}));
}

TEST_F(FakeClockTest, TheLoopThreadsOwnSleepPassesTimeWhileItsTasksWait) {
  bool ran = false;
  ASSERT_TRUE(app_->post([&] { ran = true; }));
  spawn("worker", [this] {
    app_->sleep(milliseconds(40));
    note("worker");
  });
  // The test's thread is the loop's: its sleep lets the worker's deadline pass on the way.
  app_->sleep(milliseconds(100));
  EXPECT_EQ(app_->elapsed(), milliseconds(100));
  EXPECT_FALSE(ran) << "a task queued behind the loop's sleep ran during it";
  EXPECT_EQ(seen(), (std::vector<Seen>{{"worker", milliseconds(40)}}));
  app_->pump();
  EXPECT_TRUE(ran);
}

// The task queue's timers run on the driven clock: each fires once, at its time, in the order of
// their times; one whose handle goes first never fires, however far the clock moves.
TEST_F(FakeClockTest, QueueTimersFireOnceAtTheirTimeAndADroppedOneNever) {
  auto queue = app_->queue();
  std::vector<std::string> fired;
  auto later = queue->start_timer(milliseconds(300), [&] { fired.push_back("300"); });
  auto sooner = queue->start_timer(milliseconds(100), [&] { fired.push_back("100"); });
  auto dropped = queue->start_timer(milliseconds(200), [&] { fired.push_back("200"); });
  EXPECT_EQ(queue->monotonic(), milliseconds(0));
  dropped.reset();
  ASSERT_TRUE(app_->advance(milliseconds(150)));
  EXPECT_EQ(fired, (std::vector<std::string>{"100"}));
  ASSERT_TRUE(app_->advance(milliseconds(10000)));
  EXPECT_EQ(fired, (std::vector<std::string>{"100", "300"}));
  EXPECT_EQ(queue->monotonic(), milliseconds(10150));
  // Disarming one that has fired is harmless.
  sooner.reset();
  later.reset();
}

// Tasks posted from other threads reach the loop thread in order, each on a turn of its own.
TEST_F(FakeClockTest, TasksPostedElsewhereRunOnTheLoopInOrder) {
  std::vector<int> order;
  std::vector<bool> on_loop;
  spawn("poster", [&] {
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(app_->post([&, i] {
        order.push_back(i);
        on_loop.push_back(app_->on_main_thread());
      }));
  });
  ASSERT_TRUE(app_->run_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(on_loop, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace cinevo::platform::fake
