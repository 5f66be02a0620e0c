// The platform contract, written once against the seam and run against every backend through
// its harness (harness.h). Each case runs one application: the event loop on the test's main
// thread, the case's driver on a thread of its own that plays the workers and the user. Every
// wait has a limit; where a backend cannot do a thing for real, the case says so and skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/platform/contract/harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace cinevo::platform::contract {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Watchdog;

// One missed line costs at most 20 s of real time. Five such waits in a row use up the 100 s that
// run gives its Watchdog, so a driver should stop at the first wait it cannot do without; that is
// why those waits are asserted with ASSERT_TRUE.
constexpr auto limit = 20s;

// --- small tools -------------------------------------------------------------------------------

// Lines that happened, which other threads wait on.
class Log {
 public:
  // Appends under the lock and wakes the waiters after it is released, so a thread woken by
  // notify_all does not at once block on a mutex still held here. Hooks on the loop thread and the
  // driver both call it, and the order in which they take the lock is the order the tests later
  // compare.
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // The predicate runs with mutex_ held. It must work on the vector it is given and must not call
  // lines, contains or dump, which would lock the same non-recursive mutex again. The result is
  // the predicate's last answer, so false means the time ran out with the condition still unmet.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds within = limit) {
    std::unique_lock lock(mutex_);
    // The predicate form tests the lines before it sleeps, so a line added before the wait began
    // is found at once and no notification can be missed. It also absorbs spurious wake-ups.
    return cv_.wait_for(lock, within, [&] { return pred(lines_); });
  }
  // Matches a whole line, not a part of one. Since hooks write the thread into the line, waiting
  // for "task 2 on loop" also fails when the task ran elsewhere: the log would then hold "task 2
  // elsewhere" and the wait would run out.
  bool wait_contains(const std::string& line, std::chrono::milliseconds within = limit) {
    return wait_for(
        [&](const auto& l) { return std::find(l.begin(), l.end(), line) != l.end(); }, within);
  }
  // Looks once and does not wait. A false answer means something only after the caller has waited
  // for a later event, as the frame checks do by loading "/last" first.
  bool contains(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Returns a copy taken under the lock, so a caller can loop over it or compare it while other
  // threads go on adding. Two calls can see different logs; take one copy when positions are to be
  // compared.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string dump() {
    std::ostringstream out;
    for (const auto& l : lines()) out << "  " << l << "\n";
    return out.str();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Position of the first equal line, or -1 when there is none. Because -1 is smaller than any real
// position, a check such as "first < second" also passes when the first line is absent; callers
// must check the earlier one for >= 0 themselves.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// Checks `pred` every 10 ms of real time until it holds or `within` has passed. For things the
// loop does on its own (no time of the backend's clock needs to pass).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = limit) {
  // The deadline is on the steady clock, which the backend's own time does not touch, so this ends
  // even where that time stands still.
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Tested before the clock, so the predicate runs at least once, and once more after the last
    // sleep. Callers rely on it running: many store the last state they saw in an outer variable
    // to print when the wait fails.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Lets the backend's time pass in steps until `pred` holds, at most `steps` steps.
bool pass_time_until(Harness& h, const std::function<bool()>& pred,
                     std::chrono::milliseconds step, int steps) {
  // With the usual 50 ms and 40 steps at most 2000 ms of the backend's time go by. The predicate
  // is tested before each step, so a condition that holds already costs no time at all.
  for (int i = 0; i < steps; ++i) {
    if (pred()) return true;
    h.pass_time(step);
  }
  // After the last step a thread whose time has come may still need a moment of real time to run
  // and send its answer. These 2 s allow for that without moving the backend's clock further.
  return eventually(pred, 2s);
}

// Only the exact value "1" turns the faults on; unset, empty or "true" leave them as skips. The
// variable is read again at each call.
bool show_faults() {
  const char* v = std::getenv("CINEVO_CONTRACT_FAULTS");
  return v && std::string(v) == "1";
}

// A known fault of the backend ends the case here, named, unless CINEVO_CONTRACT_FAULTS=1
// asks to see it fail.
#define CONTRACT_FAULT_POINT(h, name)                                                  \
  do {                                                                                 \
    if (auto fault_ = (h).known_fault(name); fault_ && !show_faults())                 \
      GTEST_SKIP() << "known contract fault of the " << (h).backend() << " backend ("  \
                   << (name) << "): " << *fault_;                                      \
  } while (0)

// GTEST_SKIP returns from the function it stands in, so this belongs in the test's own body.
// Inside a driver lambda it would leave just the driver, and the checks after the run would go on.
// Placed before the run, it also saves building an application that cannot show anything.
#define CONTRACT_NEEDS(h, ability)                                              \
  do {                                                                          \
    if (auto reason_ = (h).cannot(ability))                                     \
      GTEST_SKIP() << "the " << (h).backend() << " backend: " << *reason_;       \
  } while (0)

using Driver = std::function<void(const std::shared_ptr<App>&)>;

// GoogleTest makes a new fixture object for each test, so every case gets its own harness and
// application. A driver runs on another thread; what it writes into the test's locals may be read
// without a lock once run has returned, because run waits for the driver's last signal.
class Contract : public ::testing::Test {
 protected:
  // Builds the application, runs its loop on this thread and the driver on another once the
  // loop is ready; the driver's end asks for exit(0). `observe` hears every run event first.
  // The run's exit code.
  int run(Builder& builder, const Driver& driver, const RunEventHandler& observe = nullptr) {
    // Started before build, so that its 100 s span the making of the application as well as the
    // loop and the wait for the driver.
    Watchdog watchdog(100s);
    auto built = builder.build(h->context());
    if (!built) {
      // No test expects -1, so the caller's check of the exit code fails too and points at the
      // same cause.
      ADD_FAILURE() << "build: " << built.error();
      return -1;
    }
    // Kept in the fixture so that a test can go on calling the application after its loop has
    // ended, which is how the late calls are checked.
    app = *built;
    // The driver is one of the application's threads, so a backend with a driven clock sees
    // when it waits.
    auto finished = std::make_shared<base::OneShot<bool>>();
    // This call holds the test's thread until the loop ends, and the handler runs inside it. The
    // driver is therefore started from the ready event: earlier there would be no running loop to
    // answer its posts.
    const int code = builder.run(app, [&](const std::shared_ptr<App>& a, RunEvent& e) {
      // Called before the filter below, so the observer hears exit requests and the exit too, and
      // can set prevent_exit on the event itself.
      if (observe) observe(a, e);
      if (e.kind != RunEvent::Kind::ready) return;
      // The harness learns of the application before the driver exists, since a driver may use the
      // harness in its first line.
      h->started(a);
      // The driver is captured by reference, which holds because run does not return before
      // `finished` was sent or the process has ended. The application and the signal are captured
      // as shared pointers, since this thread still calls exit after it has sent the signal and
      // may outlast run by a moment.
      auto started = a->spawn("contract-driver", [&driver, a, finished] {
        // A fatal assertion in the driver returns from the driver alone. Control comes back here,
        // the signal is sent and exit(0) still ends the loop, so a failed step does not leave the
        // test hanging; the run's code is then 0 and the recorded failure is what marks the test.
        driver(a);
        finished->send(true);
        (void)a->exit(0);
      });
      // Without a thread nobody would send the signal or ask for the exit. Both are done here,
      // with code 1, so the loop ends and the callers that expect 0 fail as well.
      if (!started) {
        ADD_FAILURE() << started.error();
        finished->send(false);
        (void)a->exit(1);
      }
    });
    // Tests whether a value arrived, not what it was: the false sent after a failed spawn counts
    // as finished. The wait matters when the loop ended before the driver did, as in the test that
    // lets exit(7) through while its driver is still running.
    if (!finished->wait_for(30s)) {
      // A driver still running holds references to the test's locals, so returning would pull them
      // from under it. _Exit ends the process with code 3 at once and runs no destructors; the
      // message goes to stderr first because nothing is reported afterwards.
      std::fprintf(stderr, "the driver did not end with the run\n");
      std::_Exit(3);
    }
    return code;
  }

  // The label doubles as the title, and the first page is "/start", the very address
  // first_page_done waits for. A test that changes the url must wait for its own page instead.
  WindowConfig window_config(const std::string& label) {
    WindowConfig config;
    config.label = label;
    config.title = label;
    config.url = h->url("/start");
    config.width = 640;
    config.height = 480;
    return config;
  }

  // Declared before the application, so it is destroyed after it: members go in reverse order, and
  // the application may still lean on what the harness set up.
  std::unique_ptr<Harness> h = make_harness();
  std::shared_ptr<App> app;
};

// Waits for the window's first page ("/start"), where the backend loads it, so that the page
// acts from a settled state.
bool first_page_done(Harness& h, Log& loads) {
  // On a backend with this known fault the first page's end is not reported, and waiting for it
  // would cost the full 20 s and then fail. Answering true lets the rest of the case run; with the
  // faults asked for, the wait is made after all.
  if (h.known_fault("first-page-load") && !show_faults()) return true;
  return loads.wait_contains("w:finished:" + h.url("/start"));
}

// Builds lines such as "w:finished:" followed by the url. The letter names the listener, 'w' for
// the window's own hook and 'a' for the application's, so both can write to one log and their
// order can be compared. first_page_done looks for the 'w' form.
std::string load_line(char who, const PageLoadEvent& e) {
  return std::string(1, who) +
         (e.kind == PageLoadEvent::Kind::started ? ":started:" : ":finished:") + e.url;
}

// --- event loop --------------------------------------------------------------------------------

TEST_F(Contract, PostedTasksRunOnTheLoopThreadInOrderAndPostingEndsWithTheLoop) {
  Log log;
  auto builder = h->builder();
  builder->setup([&](const std::shared_ptr<App>& a) -> Status {
    log.add(a->on_main_thread() ? "setup on loop" : "setup elsewhere");
    return {};
  });
  const int code = run(*builder, [&](const std::shared_ptr<App>& a) {
    log.add(a->on_main_thread() ? "driver on loop" : "driver elsewhere");
    for (int i = 0; i < 3; ++i) {
      // The application is captured by value and so stays alive as long as the task does; the log
      // is captured by reference because it belongs to the test body, which outlasts the run.
      ASSERT_TRUE(a->post([&log, a, i] {
        log.add("task " + std::to_string(i) + (a->on_main_thread() ? " on loop" : " elsewhere"));
      }));
    }
    // The driver's return asks for exit(0), so it must first see the last task done, or the loop
    // might end with tasks still waiting. That tasks 0 and 1 ran before this one is left to the
    // exact list after the run.
    ASSERT_TRUE(log.wait_contains("task 2 on loop")) << log.dump();
  });
  EXPECT_EQ(code, 0);
  // "driver elsewhere" has a fixed place before the tasks because the driver logs it before it
  // posts the first one.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"setup on loop", "driver elsewhere",
                                                   "task 0 on loop", "task 1 on loop",
                                                   "task 2 on loop"}))
      << log.dump();

  // Once the loop has ended nothing can be handed to it, and nothing new is made.
  bool ran = false;
  auto late = app->post([&ran] { ran = true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "post: the event loop has ended");
  auto late_exit = app->exit(0);
  ASSERT_FALSE(late_exit);
  // Only the "exit: " prefix is fixed here; the cause after it may differ between backends, unlike
  // the post, window and tray errors, which are compared in full.
  EXPECT_EQ(late_exit.error().rfind("exit: ", 0), 0u) << late_exit.error();
  auto late_window = app->create_window(window_config("late"));
  ASSERT_FALSE(late_window);
  EXPECT_EQ(late_window.error(), "create window: the event loop has ended");
  // A refused window must leave no trace in the registry either, or its label would stay taken by
  // something that does not exist. The tray icon is checked the same way below.
  EXPECT_EQ(app->get_window("late"), nullptr);
  TrayConfig late_tray;
  late_tray.id = "late";
  auto late_icon = app->create_tray(std::move(late_tray));
  ASSERT_FALSE(late_icon);
  EXPECT_EQ(late_icon.error(), "tray icon: the event loop has ended");
  EXPECT_EQ(app->tray_by_id("late"), nullptr);
  // Read at the very end: the refused closure was neither run on the spot by post nor by one of
  // the calls that followed.
  EXPECT_FALSE(ran);
}

// Gives lines such as "exit_requested 5 on loop"; an event without a code leaves the number out,
// as in "ready on loop". The thread is part of the text, so an event delivered on the wrong thread
// breaks the comparison of the whole list.
std::string run_event_line(const std::shared_ptr<App>& a, const RunEvent& e) {
  const char* kind = e.kind == RunEvent::Kind::ready            ? "ready"
                     : e.kind == RunEvent::Kind::exit_requested ? "exit_requested"
                                                                : "exit";
  return std::string(kind) + (e.code ? " " + std::to_string(*e.code) : "") +
         (a->on_main_thread() ? " on loop" : " elsewhere");
}

// setup, ready, then each exit request; one held back leaves the loop running, and the one let
// through ends it with its code and a last exit event.
TEST_F(Contract, RunEventsComeInOrderOnTheLoopAndAnExitRequestCanBeHeldBack) {
  Log events;
  auto builder = h->builder();
  builder->setup([&](const std::shared_ptr<App>& a) -> Status {
    events.add(a->on_main_thread() ? "setup on loop" : "setup elsewhere");
    return {};
  });
  const int code = run(
      *builder,
      [&](const std::shared_ptr<App>& a) {
        // The request counts as taken even though the handler will hold it back: exit answers
        // whether the loop accepted it, not whether the run ends.
        ASSERT_TRUE(a->exit(5));
        // The held request must be in the log before the next task is posted, so that the order of
        // the two lines is settled and the task proves the loop survived the request.
        ASSERT_TRUE(events.wait_contains("exit_requested 5 on loop")) << events.dump();
        // Held back: the loop still runs tasks.
        ASSERT_TRUE(a->post([&events] { events.add("task after the held exit"); }));
        ASSERT_TRUE(events.wait_contains("task after the held exit")) << events.dump();
        ASSERT_TRUE(a->exit(7));
        // Waiting for the exit event here keeps the driver from returning too early. Its closing
        // exit(0) would otherwise race with exit(7) and could add a third request to the list.
        ASSERT_TRUE(events.wait_contains("exit 7 on loop")) << events.dump();
      },
      [&](const std::shared_ptr<App>& a, RunEvent& e) {
        // Logging comes before prevent_exit is set, which is harmless: the driver woken by the
        // line can only post a task, and the loop does not run that until this handler has
        // returned.
        events.add(run_event_line(a, e));
        if (e.kind == RunEvent::Kind::exit_requested && e.code == 5) e.prevent_exit = true;
      });
  EXPECT_EQ(code, 7);
  // The driver's own exit(0) at its end came too late to be heard.
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"setup on loop", "ready on loop", "exit_requested 5 on loop",
                                      "task after the held exit", "exit_requested 7 on loop",
                                      "exit 7 on loop"}))
      << events.dump();
}

// The setup hook's error ends the run before ready: it is written to stderr and the run
// answers 101; the loop is over then, as after any other end.
TEST_F(Contract, ASetupErrorEndsTheRunWith101BeforeReady) {
  // The fixture's run is of no use here. It starts its driver on ready, which must not come in
  // this case, and would report the missing driver instead of the setup error. The test therefore
  // builds and runs by hand with its own time limit.
  Watchdog watchdog(60s);
  Log events;
  auto builder = h->builder();
  builder->setup([](const std::shared_ptr<App>&) -> Status { return base::fail("boom"); });
  // Building succeeds although the hook is bound to fail, since the hook belongs to the run and
  // not to the build.
  auto built = builder->build(h->context());
  ASSERT_TRUE(built) << built.error();
  ::testing::internal::CaptureStderr();
  const int code = builder->run(*built, [&](const std::shared_ptr<App>& a, RunEvent& e) {
    events.add(run_event_line(a, e));
  });
  // Taken before the checks, so that stderr is back to normal whatever they find. The text is then
  // searched rather than compared, as a backend's libraries may write lines of their own.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: boom\n"), std::string::npos) << err;
  // Only ready is ruled out here. Whether an exit event follows is settled by
  // AFailedSetupHookEndsTheRunWith101AndNeverReady, which compares the full list.
  for (const auto& l : events.lines()) EXPECT_EQ(l.rfind("ready", 0), std::string::npos) << l;
  auto late = (*built)->post([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "post: the event loop has ended");
}

// --- threads and time --------------------------------------------------------------------------

TEST_F(Contract, SpawnRunsNamedAndUnnamedThreadsOffTheLoop) {
  Log log;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  // Linux keeps 15 characters of a thread's name; this one fits.
                  ASSERT_TRUE(a->spawn("contract-work", [&log, a, this] {
                    // The name is read on the new thread itself, so the line shows what the system
                    // keeps for that thread and not merely what was passed to spawn.
                    log.add("named " + h->thread_name() +
                            (a->on_main_thread() ? " on loop" : " off loop"));
                  }));
                  ASSERT_TRUE(a->spawn(std::nullopt, [&log, a] {
                    log.add(std::string("unnamed") + (a->on_main_thread() ? " on loop" : " off loop"));
                  }));
                  // Both threads write to a log that belongs to the test, so waiting for both
                  // lines also makes sure that neither is still to write when the driver asks for
                  // the exit.
                  EXPECT_TRUE(log.wait_contains("named contract-work off loop")) << log.dump();
                  EXPECT_TRUE(log.wait_contains("unnamed off loop")) << log.dump();
                }),
            0);
}

TEST_F(Contract, SleepLastsAtLeastItsDurationOnTheBackendsClock) {
  // Lives outside the driver because it is read after the run, where a known fault can still skip
  // the case.
  base::OneShot<std::chrono::milliseconds> slept;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  ASSERT_TRUE(a->spawn("sleeper", [&slept, a] {
                    const auto t0 = a->now();
                    a->sleep(200ms);
                    slept.send(std::chrono::duration_cast<std::chrono::milliseconds>(a->now() - t0));
                  }));
                  // The 200 ms sleep should end after four steps of 50 ms; up to 40 are allowed,
                  // which is 2000 ms of the backend's time. On a clock that moves only when told
                  // to, the sleeper would not wake without these steps.
                  ASSERT_TRUE(pass_time_until(*h, [&] { return slept.ready(); }, 50ms, 40));
                }),
            0);
  // The driver has already seen the value ready, so no waiting is needed; an empty answer here
  // means the driver failed earlier.
  auto elapsed = slept.wait_for(0ms);
  ASSERT_TRUE(elapsed);
  CONTRACT_FAULT_POINT(*h, "sleep-on-clock");
  // A lower bound alone: on a real clock the sleeper may be woken late, and the contract promises
  // no upper limit.
  EXPECT_GE(elapsed->count(), 200);
}

TEST_F(Contract, WaitForAnswersSignalledOrTimedOut) {
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  // Already signalled: true at once.
                  base::OneShot<bool> done;
                  // Sent before the wait starts, so the signal has to be remembered. A wait that
                  // notices only later signals would run into its timeout and answer false.
                  done.send(true);
                  EXPECT_TRUE(a->wait_for(done, 10s));

                  // Signalled while waiting: true, without its timeout having passed.
                  base::OneShot<bool> signal;
                  base::OneShot<std::pair<bool, std::chrono::milliseconds>> answer;
                  // The thread holds references to the driver's locals. That is sound because the
                  // driver waits for the answer, which is the last thing the thread touches,
                  // before it can leave this scope.
                  ASSERT_TRUE(a->spawn("waiter", [&signal, &answer, a] {
                    const auto t0 = a->now();
                    const bool got = a->wait_for(signal, 10s);
                    answer.send({got, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          a->now() - t0)});
                  }));
                  // Sent without knowing whether the waiter has begun to wait. Both orders must
                  // give true, so the test does not depend on how the threads are scheduled.
                  signal.send(true);
                  auto signalled = answer.wait_for(limit);
                  ASSERT_TRUE(signalled);
                  EXPECT_TRUE(signalled->first);
                  // Tells a real wake-up from a timeout that happens to answer true: with 10 s
                  // gone on the backend's clock, the signal would not have been what ended the
                  // wait.
                  EXPECT_LT(signalled->second, 10s);

                  // Never signalled: false once the timeout has passed on the backend's clock.
                  base::OneShot<bool> never;
                  base::OneShot<bool> timed_out;
                  ASSERT_TRUE(a->spawn("waiter", [&never, &timed_out, a] {
                    timed_out.send(a->wait_for(never, 100ms));
                  }));
                  // Two steps of 50 ms cover the 100 ms timeout; the other 38 are slack for the
                  // time the waiter needs to get going.
                  ASSERT_TRUE(pass_time_until(*h, [&] { return timed_out.ready(); }, 50ms, 40));
                  // Compared with an optional that holds false, so "answered false" is kept apart
                  // from "no answer yet", which would be an empty optional.
                  EXPECT_EQ(timed_out.wait_for(0ms), std::optional<bool>(false));
                }),
            0);
}

TEST_F(Contract, NowMovesWithTheBackendsTime) {
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  const auto t0 = a->now();
                  h->pass_time(100ms);
                  const auto t1 = a->now();
                  // At least 100 ms rather than exactly that, because a real clock goes on between
                  // the readings. The next check asks that a later reading is not behind an
                  // earlier one.
                  EXPECT_GE(t1 - t0, 100ms);
                  EXPECT_GE(a->now(), t1);
                }),
            0);
}

// --- windows -----------------------------------------------------------------------------------

using Field = std::optional<bool> WindowView::*;

// Pairs a member pointer with its name, so that describe and the steps below can walk over a
// WindowView's fields instead of spelling out a case for each.
struct FieldName {
  Field field;
  const char* name;
};
// A field used in a step's `shows` must be listed here. The search for a name compares these
// pointers, and a field missing from the table would go unreported when the harness cannot observe
// it.
constexpr FieldName field_names[] = {{&WindowView::visible, "visible"},
                                     {&WindowView::minimized, "minimized"},
                                     {&WindowView::maximized, "maximized"},
                                     {&WindowView::above, "above"},
                                     {&WindowView::focused, "focused"}};

// Prints, for example, "visible=yes minimized=no maximized=? ". The question mark stands for an
// empty optional: the harness cannot tell, which is different from no.
std::string describe(const WindowView& v) {
  if (!v.exists) return "no such window ";
  std::string out;
  for (const auto& f : field_names) {
    const auto& value = v.*(f.field);
    out += std::string(f.name) + "=" + (value ? (*value ? "yes" : "no") : "?") + " ";
  }
  return out;
}

// One step of a window's life: a command, what the window system then shows, and what the
// window itself answers: its visibility at once, when the command has returned (it is the
// program's own request), whether it is maximised once the window manager has done it.
struct WindowStep {
  const char* name;
  // Empty for the first step, which checks the window just as it was created.
  std::function<Status(Window&)> act;
  // Fields left out are not checked, so a step states just what its command is answerable for.
  std::vector<std::pair<Field, bool>> shows;
  // Empty means not asked. The minimise steps leave it so: what is_visible answers for a minimised
  // window is not part of the contract, while the window system must show it as not visible.
  std::optional<bool> is_visible;
  std::optional<bool> is_maximized;
};

TEST_F(Contract, WindowCommandsChangeWhatTheWindowSystemShows) {
  // The order matters, since each step starts from the state the one before it left. "unminimize"
  // needs the window minimised, and "bring to front" proves something only because "minimize
  // again" comes just before it. A step put in between must hand on the state its successor
  // expects.
  const std::vector<WindowStep> steps = {
      {"created visible", nullptr,
       {{&WindowView::visible, true}, {&WindowView::maximized, false}, {&WindowView::above, false}},
       true, false},
      {"hide", [](Window& w) { return w.hide(); }, {{&WindowView::visible, false}}, false, {}},
      {"show", [](Window& w) { return w.show(); }, {{&WindowView::visible, true}}, true, {}},
      {"maximize", [](Window& w) { return w.maximize(); },
       {{&WindowView::maximized, true}, {&WindowView::visible, true}}, {}, true},
      {"unmaximize", [](Window& w) { return w.unmaximize(); }, {{&WindowView::maximized, false}},
       {}, false},
      {"minimize", [](Window& w) { return w.minimize(); },
       {{&WindowView::minimized, true}, {&WindowView::visible, false}}, {}, {}},
      {"unminimize", [](Window& w) { return w.unminimize(); },
       {{&WindowView::minimized, false}, {&WindowView::visible, true}}, {}, {}},
      {"always on top", [](Window& w) { return w.set_always_on_top(true); },
       {{&WindowView::above, true}}, {}, {}},
      {"no longer on top", [](Window& w) { return w.set_always_on_top(false); },
       {{&WindowView::above, false}}, {}, {}},
      {"hide at once", [](Window& w) { return w.hide_native(); }, {{&WindowView::visible, false}},
       false, {}},
      {"show again", [](Window& w) { return w.show(); }, {{&WindowView::visible, true}}, true, {}},
      {"minimize again", [](Window& w) { return w.minimize(); }, {{&WindowView::minimized, true}},
       {}, {}},
      {"bring to front", [](Window& w) { return w.bring_to_front(); },
       {{&WindowView::minimized, false}, {&WindowView::visible, true}, {&WindowView::focused, true}},
       true, {}},
      // Taken without a change the harness can see.
      {"no decorations", [](Window& w) { return w.set_decorations(false); }, {}, true, {}},
      {"shadow", [](Window& w) { return w.set_shadow(true); }, {}, true, {}},
      {"window background", [](Window& w) { return w.set_background_color(255, 255, 255, 255); },
       {}, true, {}},
      {"page background",
       [](Window& w) { return w.webview()->set_background_color(255, 255, 255, 255); }, {}, true,
       {}},
  };

  // Filled on the driver's thread and read by the test after run has returned, so it needs no
  // lock.
  std::vector<std::string> unobservable;
  // A fatal assertion in here leaves this lambda alone, not the driver; the caller therefore asks
  // HasFatalFailure before it destroys the window and goes on with the next one.
  auto run_steps = [&](Window& w) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.act) {
        auto st = step.act(w);
        ASSERT_TRUE(st) << st.error();
      }
      // Asked once and without waiting. The answer follows the program's own request, so it must
      // be right as soon as the command has returned, however long the window manager takes.
      if (step.is_visible) {
        EXPECT_EQ(w.is_visible(), Result<bool>(*step.is_visible));
      }
      WindowView seen;
      // The window system catches up in its own time, so this polls. The wanted fields must hold
      // together in one reading: the view is taken afresh at each try, and one wrong field rejects
      // it.
      const bool held = eventually([&] {
        seen = h->observe(w);
        if (!seen.exists) return false;
        for (const auto& [field, want] : step.shows) {
          const auto& value = seen.*field;
          // A field the harness cannot observe does not fail the step; it is collected below and
          // named in the skip message.
          if (value && *value != want) return false;
        }
        return true;
      });
      EXPECT_TRUE(held) << describe(seen);
      for (const auto& [field, want] : step.shows) {
        if ((seen.*field).has_value()) continue;
        for (const auto& f : field_names)
          if (f.field == field) unobservable.push_back(std::string(step.name) + ": " + f.name);
      }
      if (step.is_maximized) {
        // Unlike is_visible this is polled, because the window manager does the maximising and the
        // window learns of it later.
        EXPECT_TRUE(
            eventually([&] { return w.is_maximized() == Result<bool>(*step.is_maximized); }));
      }
    }
  };
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  // A decorated window, and one without a frame, as the program's main window is.
                  for (const bool decorated : {true, false}) {
                    // The whole list of steps runs twice, each time on a new window with a label
                    // of its own, so a fault that shows up only without a frame is reported under
                    // "frameless".
                    SCOPED_TRACE(decorated ? "decorated" : "frameless");
                    auto config = window_config(decorated ? "states" : "frameless");
                    config.decorations = decorated;
                    auto created = a->create_window(std::move(config));
                    ASSERT_TRUE(created) << created.error();
                    Window& w = **created;
                    run_steps(w);
                    if (::testing::Test::HasFatalFailure()) return;
                    ASSERT_TRUE(w.destroy());
                  }
                }),
            0);
  // Skipping comes last, when every step has been checked. A failure recorded before it still
  // counts as a failure; the skip just tells that part of the picture could not be seen.
  if (!unobservable.empty()) {
    std::string list;
    for (const auto& u : unobservable) list += " [" + u + "]";
    GTEST_SKIP() << "the " << h->backend() << " harness cannot observe:" << list;
  }
}

// The window's own alpha is applied exactly when the call says it shows; otherwise the window
// stays opaque (the caller dims the page instead, and a compositor started later must not dim
// the window a second time).
TEST_F(Contract, NativeAlphaShowsExactlyWhenTheCallSaysSo) {
  bool unobservable = false;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto created = a->create_window(window_config("alpha"));
                  ASSERT_TRUE(created) << created.error();
                  Window& w = **created;
                  for (std::uint8_t alpha : {std::uint8_t{128}, std::uint8_t{255}}) {
                    SCOPED_TRACE(alpha);
                    // The call's own answer decides what is expected next, so a backend may say no
                    // to 128, for want of a compositor perhaps, and still pass as long as the
                    // window then stays opaque.
                    const bool shows = w.apply_native_alpha(alpha);
                    if (alpha == 255) {
                      EXPECT_TRUE(shows);
                    }
                    // For 128 shown this is 128 / 255, about 0.502; for a refused alpha it is 1.
                    // The tolerance of 0.01 used below is wider than one step of an 8-bit alpha,
                    // about 0.004, so rounding on the way does not matter.
                    const double want = shows ? alpha / 255.0 : 1.0;
                    std::optional<double> seen;
                    EXPECT_TRUE(eventually([&] {
                      seen = h->observe(w).opacity;
                      return seen && std::abs(*seen - want) < 0.01;
                    })) << "call answered " << shows << ", opacity seen "
                        << (seen ? std::to_string(*seen) : "?");
                    unobservable = unobservable || !seen;
                  }
                }),
            0);
  if (unobservable) GTEST_SKIP() << "the " << h->backend() << " harness cannot observe opacity";
}

TEST_F(Contract, FocusMovesBetweenWindowsAndIsReported) {
  // Checked before anything is built, so with this fault known no windows are opened at all.
  CONTRACT_FAULT_POINT(*h, "focus-moves");
  Log events;
  auto builder = h->builder();
  builder->on_window_event([&](Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::focus_changed)
      events.add(w.label() + (e.focused ? " in" : " out"));
  });
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto first = a->create_window(window_config("first"));
                  ASSERT_TRUE(first) << first.error();
                  auto second = a->create_window(window_config("second"));
                  ASSERT_TRUE(second) << second.error();
                  // Focus goes to the first window and then to the second, whichever the window
                  // system had favoured at creation. The second round is what must produce the
                  // "first out" line awaited after the loop.
                  for (auto [to, other] : {std::pair{*first, *second}, std::pair{*second, *first}}) {
                    SCOPED_TRACE("focus to " + to->label());
                    ASSERT_TRUE(to->set_focus());
                    WindowView a_view, b_view;
                    EXPECT_TRUE(eventually([&] {
                      a_view = h->observe(*to);
                      b_view = h->observe(*other);
                      // The two sides are judged differently. The target must be seen focused,
                      // while for the other window it is enough that it is not seen focused, so a
                      // harness that cannot tell does not fail it.
                      return a_view.focused == std::optional<bool>(true) &&
                             b_view.focused != std::optional<bool>(true);
                    })) << describe(a_view)
                        << "| " << describe(b_view);
                    EXPECT_TRUE(events.wait_contains(to->label() + " in")) << events.dump();
                  }
                  EXPECT_TRUE(events.wait_contains("first out")) << events.dump();
                }),
            0);
}

TEST_F(Contract, DestroyEndsTheWindowAndLaterCallsFail) {
  Log events;
  // The handler is registered before any application exists, and it runs on the loop while the
  // driver stores the pointer from its own thread; hence an atomic. Until it is set, events are
  // logged as "elsewhere".
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  builder->on_window_event([&](Window& w, WindowEvent& e) {
    if (e.kind != WindowEvent::Kind::destroyed) return;
    App* a = app_seen.load();
    events.add("destroyed " + w.label() + (a && a->on_main_thread() ? " on loop" : " elsewhere"));
  });
  std::shared_ptr<Window> doomed;
  // Known faults met inside the driver are noted here by name, because skipping the test is
  // possible only from its own body, after the run.
  std::vector<std::string> faults;
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto created = a->create_window(window_config("doomed"));
                  ASSERT_TRUE(created) << created.error();
                  doomed = *created;
                  // The window must have reached the window system first. Otherwise its absence
                  // after destroy would prove nothing, as it might not have appeared yet.
                  ASSERT_TRUE(eventually([&] { return h->observe(*doomed).exists; }));
                  EXPECT_EQ(a->get_window("doomed"), doomed);
                  EXPECT_EQ(a->get_window("nobody"), nullptr);
                  // Labels are unique while the window lives, hidden or not.
                  ASSERT_TRUE(doomed->hide());
                  // The window is hidden at this point, so the refusal shows that a label stays
                  // taken for as long as its window exists and not just while it can be seen.
                  auto taken = a->create_window(window_config("doomed"));
                  ASSERT_FALSE(taken);
                  EXPECT_EQ(taken.error(), "create window: a window labelled doomed exists");

                  ASSERT_TRUE(doomed->destroy());
                  ASSERT_TRUE(events.wait_for([](const auto& l) { return !l.empty(); }))
                      << events.dump();
                  EXPECT_EQ(a->get_window("doomed"), nullptr);
                  EXPECT_TRUE(a->windows().empty());

                  // The window system no longer has it.
                  EXPECT_TRUE(eventually([&] { return !h->observe(*doomed).exists; }));

                  // The web view is fetched from a window already destroyed: the handle must still
                  // be usable, so that its calls can fail with a message.
                  auto view = doomed->webview();
                  // Each fails with its own step and the one cause, word for word.
                  struct Later {
                    // The expected text is put together as step, colon, cause: {"hide", ...} must
                    // give "hide: window destroyed". The two web view entries replace the default
                    // cause and name a fault that may excuse them.
                    const char* step;
                    std::function<Status()> call;
                    const char* cause = "window destroyed";
                    const char* fault = nullptr;
                  };
                  // Turns the Result<bool> queries into a Status by dropping the value, so they
                  // fit in the same table as the commands.
                  auto answer = [](auto r) -> Status {
                    if (!r) return base::fail(r.error());
                    return {};
                  };
                  const char* view_gone = "web view destroyed";
                  const std::vector<Later> later = {
                      {"show", [&] { return doomed->show(); }},
                      {"hide", [&] { return doomed->hide(); }},
                      {"hide native", [&] { return doomed->hide_native(); }},
                      {"minimize", [&] { return doomed->minimize(); }},
                      {"unminimize", [&] { return doomed->unminimize(); }},
                      {"maximize", [&] { return doomed->maximize(); }},
                      {"unmaximize", [&] { return doomed->unmaximize(); }},
                      {"is visible", [&] { return answer(doomed->is_visible()); }},
                      {"is maximized", [&] { return answer(doomed->is_maximized()); }},
                      {"set focus", [&] { return doomed->set_focus(); }},
                      {"set always on top", [&] { return doomed->set_always_on_top(true); }},
                      {"set decorations", [&] { return doomed->set_decorations(false); }},
                      {"set shadow", [&] { return doomed->set_shadow(true); }},
                      {"window background",
                       [&] { return doomed->set_background_color(1, 2, 3, 255); }},
                      {"bring to front", [&] { return doomed->bring_to_front(); }},
                      {"destroy", [&] { return doomed->destroy(); }},
                      {"navigate", [&] { return view->navigate(h->url("/late")); }, view_gone,
                       "webview-after-destroy"},
                      {"evaluate script", [&] { return view->evaluate_script("1"); }, view_gone,
                       "webview-after-destroy"},
                  };
                  for (const auto& call : later) {
                    const Status st = call.call();
                    // The excuse covers only a call that wrongly succeeded on a backend with that
                    // known fault. A call that fails with the wrong words is still compared below
                    // and fails the test.
                    if (st && call.fault && h->known_fault(call.fault) && !show_faults()) {
                      faults.push_back(call.fault);
                      continue;
                    }
                    EXPECT_EQ(st ? std::string("ok") : st.error(),
                              std::string(call.step) + ": " + call.cause)
                        << call.step << " after destroy";
                  }
                  // This one answers a bool and has no error text, so it stands outside the table:
                  // a window that is gone cannot show an alpha.
                  EXPECT_FALSE(doomed->apply_native_alpha(128));

                  // The label is free again.
                  auto again = a->create_window(window_config("doomed"));
                  EXPECT_TRUE(again) << (again ? "" : again.error());
                }),
            0);
  for (const auto& f : faults) CONTRACT_FAULT_POINT(*h, f);
  // Reported once, on the loop.
  CONTRACT_FAULT_POINT(*h, "destroy-event-on-loop");
  // The second window labelled "doomed" is still open when the run ends, and yet one line is
  // expected: destroy reports the event, the end of the run does not.
  EXPECT_EQ(events.lines(), std::vector<std::string>{"destroyed doomed on loop"}) << events.dump();
}

// A close request from the window system reaches the handler on the loop: held back, the
// window stays as it was; let through, the window is destroyed and reported so, last.
TEST_F(Contract, CloseRequestsCanBeHeldBackAndOneLetThroughDestroysTheWindow) {
  Log events;
  // Set by the driver and read by the handler on the loop, hence atomic.
  std::atomic<bool> keep_open{true};
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  builder->on_window_event([&](Window& w, WindowEvent& e) {
    App* a = app_seen.load();
    const std::string where = a && a->on_main_thread() ? " on loop" : " elsewhere";
    if (e.kind == WindowEvent::Kind::close_requested) {
      // Decided before it is logged: the test lets the next close through once it sees this one.
      e.prevent_close = keep_open.load();
      events.add("close " + w.label() + where);
    } else if (e.kind == WindowEvent::Kind::destroyed) {
      events.add("destroyed " + w.label() + where);
    }
  });
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto created = a->create_window(window_config("closing"));
                  ASSERT_TRUE(created) << created.error();
                  auto window = *created;
                  ASSERT_TRUE(eventually([&] { return h->observe(*window).exists; }));

                  h->request_close(*window);
                  ASSERT_TRUE(events.wait_contains("close closing on loop")) << events.dump();
                  // A close held back must change nothing: the label still finds the same object,
                  // the window answers that it is visible, and the window system still has it.
                  EXPECT_EQ(a->get_window("closing"), window);
                  EXPECT_EQ(window->is_visible(), Result<bool>(true));
                  EXPECT_TRUE(h->observe(*window).exists);

                  // Cleared before the request is made, so the handler is sure to see it when the
                  // second close arrives.
                  keep_open = false;
                  h->request_close(*window);
                  // Waits for the destroyed line because the second close is logged with the same
                  // words as the first; waiting for "close closing on loop" again would be
                  // satisfied by the old line at once.
                  ASSERT_TRUE(events.wait_contains("destroyed closing on loop")) << events.dump();
                  EXPECT_EQ(a->get_window("closing"), nullptr);
                  EXPECT_TRUE(a->windows().empty());
                  EXPECT_TRUE(eventually([&] { return !h->observe(*window).exists; }));
                  auto gone = window->show();
                  ASSERT_FALSE(gone);
                  EXPECT_NE(gone.error().find("window destroyed"), std::string::npos)
                      << gone.error();
                }),
            0);
  // The close line stands twice, as the request that was let through is put to the handler as
  // well, and "destroyed" comes after it.
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"close closing on loop",
                                                      "close closing on loop",
                                                      "destroyed closing on loop"}))
      << events.dump();
}

// --- web view ----------------------------------------------------------------------------------

TEST_F(Contract, NavigateReportsStartedThenFinishedToTheWindowThenTheApp) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  Log loads;
  std::atomic<App*> app_seen{nullptr};
  // Makes one listener per letter for the same log. The " off loop" ending is added only on the
  // wrong thread, so a correct event equals the plain line and a misplaced one makes the wait
  // below run out.
  auto record = [&](char who) {
    return [&, who](WebView&, const PageLoadEvent& e) {
      App* a = app_seen.load();
      loads.add(load_line(who, e) + (a && !a->on_main_thread() ? " off loop" : ""));
    };
  };
  auto builder = h->builder();
  builder->on_page_load(record('a'));
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto config = window_config("page");
                  config.on_page_load = record('w');
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  ASSERT_NE(view, nullptr);
                  EXPECT_EQ(view->label(), "page");
                  EXPECT_EQ(view->app(), a);
                  const std::string one = h->url("/one");
                  ASSERT_TRUE(view->navigate(one));
                  // The application's "finished" is the last of the four expected lines, so once
                  // it is there the other three must be in the log already.
                  ASSERT_TRUE(loads.wait_contains("a:finished:" + one)) << loads.dump();
                  const auto l = loads.lines();
                  const auto ws = index_of(l, "w:started:" + one);
                  const auto as = index_of(l, "a:started:" + one);
                  const auto wf = index_of(l, "w:finished:" + one);
                  const auto af = index_of(l, "a:finished:" + one);
                  // This check carries the chain that follows. With ws at 0 or more and each later
                  // position greater than the one before, none of the four can be -1, so a missing
                  // event cannot pass as an early one.
                  EXPECT_GE(ws, 0) << loads.dump();
                  EXPECT_LT(ws, as) << loads.dump();
                  EXPECT_LT(as, wf) << loads.dump();
                  EXPECT_LT(wf, af) << loads.dump();
                }),
            0);
}

TEST_F(Contract, FirstPageOfANewWindowIsLoadedAndReported) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  CONTRACT_FAULT_POINT(*h, "first-page-load");
  Log loads;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto config = window_config("first");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  ASSERT_TRUE(a->create_window(std::move(config)));
                  EXPECT_TRUE(loads.wait_contains("w:finished:" + h->url("/start"))) << loads.dump();
                  // Position 0: nothing may be reported for a new window before its first page has
                  // started, not even a blank page of the engine's own.
                  EXPECT_EQ(index_of(loads.lines(), "w:started:" + h->url("/start")), 0)
                      << loads.dump();
                }),
            0);
}

// A navigation asked for while the window's first page is still loading (here in the same
// loop task that made the window) follows once that page is up: the first page is always shown.
TEST_F(Contract, ANavigationAskedWhileTheFirstPageLoadsFollowsOnceItIsUp) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  CONTRACT_FAULT_POINT(*h, "first-page-load");
  Log loads;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  const std::string second = h->url("/second");
                  base::OneShot<std::string> made;
                  // Creating the window and asking for the second page happen in one task, so the
                  // loop has no chance to finish the first page between them. Done from the
                  // driver's thread, the page might be up already and the case would test nothing.
                  ASSERT_TRUE(a->post([&] {
                    auto config = window_config("held");
                    config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                      loads.add(load_line('w', e));
                    };
                    auto created = a->create_window(std::move(config));
                    if (!created) return made.send(created.error());
                    auto st = (*created)->webview()->navigate(second);
                    made.send(st ? std::string("ok") : st.error());
                  }));
                  // The wait also protects the task's references to the driver's locals, `second`
                  // and `made`, which must outlive it.
                  ASSERT_EQ(made.wait_for(limit), std::optional<std::string>("ok"));
                  ASSERT_TRUE(loads.wait_contains("w:finished:" + second)) << loads.dump();
                  const auto l = loads.lines();
                  const auto first_finished = index_of(l, "w:finished:" + h->url("/start"));
                  // Needed because the comparison after it would also hold for -1, that is, for a
                  // first page that was dropped in favour of the second.
                  ASSERT_GE(first_finished, 0) << loads.dump();
                  EXPECT_LT(first_finished, index_of(l, "w:started:" + second)) << loads.dump();
                }),
            0);
}

// The hook's answer to a page's own navigation, and what it is told about frames: the
// top-level load is reported with main_frame true (at once, or after an absent first report),
// a sub-frame's never.
TEST_F(Contract, NavigationHookCancelsAndTellsTheMainFrameFromAFrame) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  Log loads;
  Log asked;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto config = window_config("hooked");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  config.on_navigation = [&](const Navigation& n) {
                    App* app_now = app_seen.load();
                    // An absent answer is written as "?". It is allowed as a first report, so the
                    // checks at the end rule out just the wrong claims: "sub" for the top-level
                    // page and "main" for the frame.
                    const char* frame = !n.main_frame ? "?" : *n.main_frame ? "main" : "sub";
                    asked.add(std::string(frame) + " " + n.url +
                              (app_now && !app_now->on_main_thread() ? " off loop" : ""));
                    return n.url.find("/blocked") != std::string::npos ? Decision::cancel
                                                                       : Decision::allow;
                  };
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  // The first page, where the backend loads it, is done before the page acts.
                  ASSERT_TRUE(first_page_done(*h, loads)) << loads.dump();

                  h->page_goes_to(*view, h->url("/blocked"));
                  // Searches for the address inside the line, since the prefix may be "main" or
                  // "?" at this point.
                  ASSERT_TRUE(asked.wait_for([&](const auto& l) {
                    return std::any_of(l.begin(), l.end(), [&](const auto& x) {
                      return x.find(h->url("/blocked")) != std::string::npos;
                    });
                  })) << asked.dump();
                  // A second navigation by the same page does two jobs: it shows that the page
                  // that was refused is still there to act, and its end gives "/blocked" time to
                  // turn up in the load log if it had been started after all.
                  h->page_goes_to(*view, h->url("/after"));
                  ASSERT_TRUE(loads.wait_contains("w:finished:" + h->url("/after"))) << loads.dump();
                  // The cancelled navigation never started, and the page that asked stayed.
                  for (const auto& l : loads.lines())
                    EXPECT_EQ(l.find("/blocked"), std::string::npos) << loads.dump();

                  const std::string top = h->url("/with-frame");
                  const std::string frame = h->url("/framed/");
                  h->page_goes_to(*view, top);
                  ASSERT_TRUE(loads.wait_contains("w:finished:" + top)) << loads.dump();
                  // The hook is told about the frame at a time of its own, not necessarily before
                  // the outer page is finished, so it gets a separate wait.
                  ASSERT_TRUE(asked.wait_for([&](const auto& l) {
                    return std::any_of(l.begin(), l.end(), [&](const auto& x) {
                      return x.find(frame) != std::string::npos;
                    });
                  })) << asked.dump();
                  // The later load's end comes after everything about the frame was reported.
                  h->page_goes_to(*view, h->url("/last"));
                  ASSERT_TRUE(loads.wait_contains("w:finished:" + h->url("/last"))) << loads.dump();
                  // Compares the full line, so "? " followed by the address is not enough: the
                  // top-level load must have been reported as the main frame at some point.
                  EXPECT_TRUE(asked.contains("main " + top)) << asked.dump();
                  EXPECT_FALSE(asked.contains("sub " + top)) << asked.dump();
                  EXPECT_FALSE(asked.contains("main " + frame)) << asked.dump();
                  for (const auto& l : asked.lines())
                    EXPECT_EQ(l.find("off loop"), std::string::npos) << asked.dump();
                }),
            0);
}

TEST_F(Contract, NewWindowHookGetsTheUrlAndNoWindowOpens) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  Log opened;
  Log loads;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto config = window_config("opener");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  config.on_new_window = [&](const std::string& url) { opened.add(url); };
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  ASSERT_TRUE(first_page_done(*h, loads)) << loads.dump();
                  h->page_opens_window(*(*created)->webview(), h->url("/popup"));
                  ASSERT_TRUE(opened.wait_contains(h->url("/popup"))) << opened.dump();
                  // The count comes from the application's registry: the request went to the hook
                  // and made no window of its own.
                  EXPECT_EQ(a->windows().size(), 1u);
                }),
            0);
}

TEST_F(Contract, EvaluateScriptRunsInThePage) {
  CONTRACT_NEEDS(*h, Ability::run_scripts);
  Log loads;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto config = window_config("scripted");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  ASSERT_TRUE(loads.wait_contains("w:finished:" + h->url("/start"))) << loads.dump();
                  // evaluate_script gives back just a status, so the script shows its result by
                  // going to an address built from it. The page has to compute 2 + 3 for
                  // "/echo?sum=5" to be loaded; handing the script over without running it would
                  // leave the wait below to run out.
                  ASSERT_TRUE((*created)->webview()->evaluate_script(
                      "location.assign('/echo?sum=' + (2 + 3))"));
                  EXPECT_TRUE(loads.wait_contains("w:finished:" + h->url("/echo?sum=5")))
                      << loads.dump();
                }),
            0);
}

TEST_F(Contract, AskToLeaveAnswersLeaveOnTheLoopForAPageThatDoesNotAsk) {
  Log loads, answers;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto config = window_config("leaving");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  // A page is asked once it is up; a backend without an engine has none.
                  if (!h->cannot(Ability::web_engine)) {
                    ASSERT_TRUE(first_page_done(*h, loads)) << loads.dump();
                  }
                  auto view = (*created)->webview();
                  // The answer arrives later through the closure, which holds the application
                  // itself and the log by reference; the log belongs to the test body and so
                  // outlasts the run.
                  ASSERT_TRUE(view->ask_to_leave([&answers, a](bool leave) {
                    answers.add(std::string(leave ? "leave" : "stay") +
                                (a->on_main_thread() ? " on loop" : " off loop"));
                  }));
                  EXPECT_TRUE(answers.wait_contains("leave on loop")) << answers.dump();
                  // Nothing is asked of a page that is gone.
                  ASSERT_TRUE((*created)->destroy());
                  const Status after = view->ask_to_leave([&answers](bool) {
                    answers.add("answer after destroy");
                  });
                  ASSERT_FALSE(after);
                  EXPECT_EQ(after.error(), "ask to leave: web view destroyed");
                }),
            0);
  // Checked once the loop is over, when no more answers can come: one for the live page, and none
  // for the call refused after destroy.
  EXPECT_EQ(answers.lines(), std::vector<std::string>{"leave on loop"}) << answers.dump();
}

// One prompt at a time: a second ask is refused while one shows and never answered; a new page
// ends the prompt on show as dismissed, and so does the window's end; a gone web view asks
// nothing. Every answer comes once, on the loop.
TEST_F(Contract, OnePromptAtATimeEndedUnansweredByANewPageOrTheWindowsEnd) {
  CONTRACT_NEEDS(*h, Ability::show_prompts);
  CONTRACT_NEEDS(*h, Ability::web_engine);
  Log loads, answers;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto config = window_config("asking");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  ASSERT_TRUE(first_page_done(*h, loads)) << loads.dump();
                  // Asks from a loop task and hands the outcome back as text: "shown", or the
                  // error of a refused ask. The user's answer is a separate matter and goes to
                  // `answers` when it comes. The driver blocks until the task has reported,
                  // because the task refers to the local `asked`.
                  auto ask = [&](const std::string& question) {
                    base::OneShot<std::string> asked;
                    const bool posted = static_cast<bool>(a->post([&, question] {
                      auto st = view->ask_user(question, [&answers, a, question](PromptAnswer p) {
                        const char* how = p == PromptAnswer::allow  ? " allowed"
                                          : p == PromptAnswer::deny ? " denied"
                                                                    : " dismissed";
                        answers.add(question + how +
                                    (a->on_main_thread() ? " on loop" : " elsewhere"));
                      });
                      asked.send(st ? std::string("shown") : st.error());
                    }));
                    return posted ? asked.wait_for(limit).value_or("no answer") : "not posted";
                  };
                  EXPECT_EQ(ask("first"), "shown");
                  // The first prompt is still up, so this is refused at once. Its closure must not
                  // be called later either, which the final list confirms.
                  EXPECT_EQ(ask("second"), "ask: a prompt is on show");
                  ASSERT_TRUE(view->navigate(h->url("/next")));
                  ASSERT_TRUE(loads.wait_contains("w:finished:" + h->url("/next"))) << loads.dump();
                  ASSERT_TRUE(answers.wait_contains("first dismissed on loop")) << answers.dump();
                  // Also shows that the dismissed prompt has freed its place; if it had not, this
                  // would be refused like the second.
                  EXPECT_EQ(ask("third"), "shown");
                  ASSERT_TRUE((*created)->destroy());
                  ASSERT_TRUE(answers.wait_contains("third dismissed on loop")) << answers.dump();
                  EXPECT_EQ(ask("fourth"), "ask: web view destroyed");
                }),
            0);
  // Four asks and two answers: the second and the fourth were refused and leave no line, and
  // neither accepted one is answered twice.
  EXPECT_EQ(answers.lines(), (std::vector<std::string>{"first dismissed on loop",
                                                       "third dismissed on loop"}))
      << answers.dump();
}

// --- cookies -----------------------------------------------------------------------------------

struct CookieWanted {
  std::string name;
  std::string value;
  std::string domain;
  std::int64_t expires = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::lax;
};

// Writes one cookie through the engine's cookie writer, from a worker thread; the writer's
// steps run on the event-loop thread. The outcome of the whole write.
Status write_cookie(App& app, WebView& view, const CookieWanted& wanted) {
  // Shared between this call and the engine's closures, so an answer that comes after the wait
  // below has run out still finds a live object to write to.
  auto outcome = std::make_shared<base::OneShot<Status>>();
  auto handed = view.with_cookie_manager([&app, wanted, outcome](Result<CookieManager*> manager) {
    // An inner lambda, so that each step can leave with its own error by a plain return. The
    // closure around it returns nothing and could not pass a Status on.
    auto steps = [&]() -> Status {
      if (!app.on_main_thread()) return base::fail("the writer ran off the event-loop thread");
      if (!manager) return base::fail(manager.error());
      auto cookie = (*manager)->create_cookie(wanted.name, wanted.value, wanted.domain, "/");
      // Two ways of failing are kept apart: the call reports an error, or it reports success and
      // hands over an empty pointer, which the next line catches before it is used.
      if (!cookie) return base::fail(cookie.error());
      if (!*cookie) return base::fail("no cookie object");
      EngineCookie& c = **cookie;
      if (auto st = c.set_expires(static_cast<double>(wanted.expires)); !st) return st;
      if (auto st = c.set_http_only(wanted.http_only); !st) return st;
      if (auto st = c.set_secure(wanted.secure); !st) return st;
      if (auto st = c.set_same_site(wanted.same_site); !st) return st;
      (*manager)->add_or_update(std::move(*cookie));
      // The engine's answer comes once, after this closure has returned.
      (*manager)->when_done([&app, outcome](std::vector<Status> answers) {
        if (!app.on_main_thread()) return outcome->send(base::fail("answered off the loop"));
        // One cookie was handed over, so exactly one answer is due. An empty list is refused here
        // too, which makes the front() below valid.
        if (answers.size() != 1) return outcome->send(base::fail("not one answer per cookie"));
        outcome->send(std::move(answers.front()));
      });
      return {};
    };
    // Only a failure is sent from here. When the steps succeed, the closure given to when_done
    // sends the result later, so the outcome is sent once on either path.
    if (auto st = steps(); !st) outcome->send(st);
  });
  // If the closure was not accepted it will not run, and waiting for its outcome would cost 20 s
  // for nothing.
  if (!handed) return handed;
  // Blocks the calling thread while the steps run on the loop, so this function must not be called
  // from the loop thread itself: it would be waiting for work that only it could do.
  auto done = outcome->wait_for(limit);
  if (!done) return base::fail("the cookie writer never answered");
  return *done;
}

// An expiry in whole seconds since 1970 that no test outlives.
std::int64_t two_hours_from_now() {
  // Whole seconds plus 7200, which is two hours. The value passes through a double on its way to
  // the engine; whole numbers of this size are exact there, so the cookie read back can be
  // compared for equality.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         7200;
}

// The result points into the vector passed in and is valid until that vector is changed or
// assigned to; the cookie test looks its cookie up again after each new listing for this reason.
// Null when no name matches, and the first match when several do.
const Cookie* find_cookie(const std::vector<Cookie>& cookies, const std::string& name) {
  for (const auto& c : cookies)
    if (c.name == name) return &c;
  return nullptr;
}

TEST_F(Contract, CookiesAreWrittenListedDeletedAndCleared) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  bool cleared_all = false;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto created = a->create_window(window_config("jar"));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  const std::int64_t expires = two_hours_from_now();
                  // The two cookies differ in the http-only flag and the same-site rule, so a
                  // backend that returns fixed values for these would fail on one of them.
                  CookieWanted kept{"kept", "k1", h->cookie_domain(), expires, true, false,
                                  SameSite::strict};
                  CookieWanted added{"added", "v1", h->cookie_domain(), expires, false, false,
                                   SameSite::lax};
                  for (const auto* wanted : {&kept, &added}) {
                    auto st = write_cookie(*a, *view, *wanted);
                    ASSERT_TRUE(st) << wanted->name << ": " << st.error();
                  }
                  auto listed = view->cookies();
                  ASSERT_TRUE(listed) << listed.error();
                  const Cookie* c = find_cookie(*listed, "added");
                  ASSERT_NE(c, nullptr);
                  EXPECT_EQ(c->value, "v1");
                  EXPECT_EQ(c->domain, h->cookie_domain());
                  EXPECT_EQ(c->path, "/");
                  EXPECT_EQ(c->expires, std::optional<std::int64_t>(expires));
                  EXPECT_EQ(c->http_only, std::optional<bool>(false));
                  EXPECT_EQ(c->same_site, std::optional<SameSite>(SameSite::lax));
                  const Cookie* k = find_cookie(*listed, "kept");
                  ASSERT_NE(k, nullptr);
                  EXPECT_EQ(k->http_only, std::optional<bool>(true));
                  EXPECT_EQ(k->same_site, std::optional<SameSite>(SameSite::strict));

                  // Writing the same name, domain and path again replaces the cookie.
                  added.value = "v2";
                  ASSERT_TRUE(write_cookie(*a, *view, added));
                  listed = view->cookies();
                  ASSERT_TRUE(listed) << listed.error();
                  // Counts instead of looking up, because find_cookie stops at the first match and
                  // would not notice an old copy left beside the new one.
                  EXPECT_EQ(std::count_if(listed->begin(), listed->end(),
                                          [](const Cookie& x) { return x.name == "added"; }),
                            1);
                  c = find_cookie(*listed, "added");
                  ASSERT_NE(c, nullptr);
                  EXPECT_EQ(c->value, "v2");

                  // `c` points into `listed`, so it is used here before the next listing replaces
                  // that vector.
                  ASSERT_TRUE(view->delete_cookie(*c));
                  listed = view->cookies();
                  ASSERT_TRUE(listed) << listed.error();
                  EXPECT_EQ(find_cookie(*listed, "added"), nullptr);
                  // The other cookie must still be there: deleting one may not take the whole jar
                  // along.
                  EXPECT_NE(find_cookie(*listed, "kept"), nullptr);

                  ASSERT_TRUE(view->clear_browsing_data());
                  listed = view->cookies();
                  ASSERT_TRUE(listed) << listed.error();
                  // Noted rather than checked, so that the test body can first skip on a backend
                  // known to leave cookies behind, after all the earlier checks have been made.
                  cleared_all = listed->empty();
                }),
            0);
  CONTRACT_FAULT_POINT(*h, "clear-removes-cookies");
  EXPECT_TRUE(cleared_all) << "cookies left after clear_browsing_data";
}

// The writer hands cookies over and returns: it never turns the loop itself, so a task posted
// inside the closure runs only after it, and the one reply comes after it too. A batch with
// nothing handed over still gets its one, empty, reply.
TEST_F(Contract, TheCookieWriterNeverTurnsTheLoopAndAlwaysRepliesOnce) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  // Declared in the test body, not in the driver, because it is read after the loop has ended to
  // make sure that no second reply came.
  Log empty;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto created = a->create_window(window_config("writer"));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  const std::int64_t expires = two_hours_from_now();
                  Log order;
                  base::OneShot<std::string> written;
                  ASSERT_TRUE(view->with_cookie_manager([&](Result<CookieManager*> manager) {
                    if (!manager) return written.send(manager.error());
                    (void)a->post([&] { order.add("posted task"); });
                    for (const char* name : {"added", "added2"}) {
                      auto cookie = (*manager)->create_cookie(name, "v1", h->cookie_domain(), "/");
                      if (!cookie) return written.send(cookie.error());
                      if (!*cookie) return written.send("no cookie object");
                      EngineCookie& c = **cookie;
                      // The braced list calls all four setters, in the order written, before the
                      // loop looks at the first result. The first error found is the one sent.
                      for (const Status& st :
                           {c.set_expires(static_cast<double>(expires)), c.set_http_only(false),
                            c.set_secure(false), c.set_same_site(SameSite::lax)})
                        if (!st) return written.send(st.error());
                      (*manager)->add_or_update(std::move(*cookie));
                    }
                    (*manager)->when_done([&](std::vector<Status> answers) {
                      order.add(a->on_main_thread() ? "reply on loop" : "reply elsewhere");
                      // Two cookies were handed over, so two answers are due; "ok" also needs each
                      // of them to be a success. With several failures the last one's text is
                      // kept.
                      std::string text =
                          answers.size() == 2 ? "ok" : "answers: " + std::to_string(answers.size());
                      for (const auto& answer : answers)
                        if (!answer) text = answer.error();
                      written.send(text);
                    });
                    // The closure's last statement. If the writer had turned the loop while it
                    // worked, the posted task or the reply would have got into the log ahead of
                    // this line.
                    order.add("closure returned");
                  }));
                  auto outcome = written.wait_for(limit);
                  ASSERT_TRUE(outcome);
                  ASSERT_EQ(*outcome, "ok");
                  // Both lines are awaited before the order is judged. It also keeps `order` alive
                  // long enough: it is a local of the driver, and the task and the reply write to
                  // it by reference.
                  ASSERT_TRUE(order.wait_contains("posted task")) << order.dump();
                  ASSERT_TRUE(order.wait_contains("reply on loop")) << order.dump();
                  // Only the first place is fixed. Whether the posted task or the reply comes next
                  // is left to the backend.
                  EXPECT_EQ(order.lines().front(), "closure returned") << order.dump();
                  auto listed = view->cookies();
                  ASSERT_TRUE(listed) << listed.error();
                  EXPECT_NE(find_cookie(*listed, "added"), nullptr);
                  EXPECT_NE(find_cookie(*listed, "added2"), nullptr);

                  // Nothing is added before when_done, so the expected line is "reply 0". A writer
                  // that answers only as cookies complete would stay silent here.
                  ASSERT_TRUE(view->with_cookie_manager([&](Result<CookieManager*> manager) {
                    if (!manager) return empty.add("no writer: " + manager.error());
                    (*manager)->when_done([&](std::vector<Status> answers) {
                      empty.add("reply " + std::to_string(answers.size()));
                    });
                  }));
                  ASSERT_TRUE(empty.wait_for([](const auto& l) { return !l.empty(); }))
                      << empty.dump();
                }),
            0);
  // Once the loop is over nothing more can come: the reply came once.
  EXPECT_EQ(empty.lines(), std::vector<std::string>{"reply 0"}) << empty.dump();
}

// The engine answers them on the event-loop thread, so asking from it would wait forever.
TEST_F(Contract, BlockingEngineCallsFailOnTheLoopThread) {
  // `run` gives back the error text, or an empty string when the call succeeded. Success is the
  // wrong outcome on the loop thread, so an empty string is what a known fault may excuse.
  struct Call {
    const char* name;
    const char* fault;
    std::function<std::string(WebView&)> run;
  };
  const std::vector<Call> calls = {
      {"cookies", nullptr,
       [](WebView& v) {
         auto r = v.cookies();
         return r ? std::string() : r.error();
       }},
      {"delete_cookie", "blocking-delete-on-loop",
       [](WebView& v) {
         auto r = v.delete_cookie(Cookie{"x", "1", "contract.test", "/", {}, {}, {}, {}});
         return r ? std::string() : r.error();
       }},
      {"clear_browsing_data", "blocking-clear-on-loop",
       [](WebView& v) {
         auto r = v.clear_browsing_data();
         return r ? std::string() : r.error();
       }},
  };
  std::vector<std::string> faults;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto created = a->create_window(window_config("loop"));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  for (const auto& call : calls) {
                    base::OneShot<std::string> answer;
                    // Posting is what puts the call on the event-loop thread; the driver waits
                    // outside and is free to notice if the call gets stuck.
                    ASSERT_TRUE(a->post([&] { answer.send(call.run(*view)); }));
                    auto error = answer.wait_for(limit);
                    // A call that blocks instead of refusing shows up as a missing answer, with
                    // its name.
                    ASSERT_TRUE(error) << call.name << " did not answer on the loop";
                    // Excused only when the call succeeded. A wrong error text is still checked
                    // below, known fault or not.
                    if (call.fault && h->known_fault(call.fault) && !show_faults() &&
                        error->empty()) {
                      faults.push_back(call.fault);
                      continue;
                    }
                    EXPECT_NE(error->find("event-loop thread"), std::string::npos)
                        << call.name << " on the loop answered \"" << *error << "\"";
                  }
                }),
            0);
  for (const auto& f : faults) CONTRACT_FAULT_POINT(*h, f);
}

// --- downloads ---------------------------------------------------------------------------------

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a missing download fails the
  // comparison with the expected body instead of needing a check of its own.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives "finished", the url, the path and "ok" or "failed", with "-" in the place of a path the
// backend did not supply.
std::string download_line(const DownloadEvent& e) {
  if (e.kind == DownloadEvent::Kind::requested) return "requested " + e.url;
  return "finished " + e.url + " " + (e.path ? e.path->string() : "-") +
         (e.success ? " ok" : " failed");
}

TEST_F(Contract, DownloadsAskTheHookAndReportTheirEnd) {
  CONTRACT_NEEDS(*h, Ability::web_engine);
  test::TempDir tmp;
  Log downloads;
  Log loads;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto config = window_config("downloads");
                  config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
                    loads.add(load_line('w', e));
                  };
                  config.on_download = [&](WebView&, DownloadEvent& e) {
                    App* now = app_seen.load();
                    downloads.add(download_line(e) +
                                  (now && !now->on_main_thread() ? " off loop" : ""));
                    if (e.kind != DownloadEvent::Kind::requested) return Decision::allow;
                    // A destination is set even though the download is refused. Should a backend
                    // overlook the refusal, the file would turn up as cancelled.bin, and that name
                    // is looked for at the end.
                    if (e.url.ends_with("?cancel")) {
                      e.destination = tmp.path() / "cancelled.bin";
                      return Decision::cancel;
                    }
                    e.destination =
                        tmp.path() / (e.url.find("/cut.bin") != std::string::npos ? "cut.bin"
                                                                                  : "saved.bin");
                    return Decision::allow;
                  };
                  auto created = a->create_window(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  auto view = (*created)->webview();
                  ASSERT_TRUE(first_page_done(*h, loads)) << loads.dump();

                  // Allowed: finished at the hook's destination, with the whole body.
                  const std::string file = h->url("/file.bin");
                  h->page_goes_to(*view, file);
                  // The exact line covers the address, the destination chosen by the hook and the
                  // success flag in one wait.
                  ASSERT_TRUE(downloads.wait_contains(
                      "finished " + file + " " + (tmp.path() / "saved.bin").string() + " ok"))
                      << downloads.dump();
                  EXPECT_EQ(index_of(downloads.lines(), "requested " + file), 0)
                      << downloads.dump();
                  EXPECT_EQ(read_text(tmp.path() / "saved.bin"), Harness::download_body);

                  // Cancelled: asked, and never finished (a later download's end comes first).
                  const std::string cancelled = h->url("/file.bin?cancel");
                  h->page_goes_to(*view, cancelled);
                  ASSERT_TRUE(downloads.wait_contains("requested " + cancelled))
                      << downloads.dump();
                  // Started after the cancelled one and waited for to its end, so a "finished" for
                  // the cancelled download would have had its chance to appear before the log is
                  // searched for it.
                  const std::string cut = h->url("/cut.bin");
                  h->page_goes_to(*view, cut);
                  // A body that breaks off is a failed download.
                  ASSERT_TRUE(downloads.wait_for([&](const auto& l) {
                    return std::any_of(l.begin(), l.end(), [&](const auto& x) {
                      // Just the beginning is compared, with the space closing off the address.
                      // The path is left open, since a backend may have none to report for a
                      // broken download.
                      return x.rfind("finished " + cut + " ", 0) == 0;
                    });
                  })) << downloads.dump();
                  for (const auto& l : downloads.lines()) {
                    if (l.rfind("finished " + cut + " ", 0) == 0) {
                      EXPECT_TRUE(l.ends_with(" failed")) << l;
                    }
                    // The position is 0 when the line starts with this text, so any other value
                    // means that this line is not the end of the cancelled download.
                    EXPECT_NE(l.rfind("finished " + cancelled, 0), 0u) << downloads.dump();
                    EXPECT_EQ(l.find("off loop"), std::string::npos) << l;
                  }
                  EXPECT_FALSE(fs::exists(tmp.path() / "cancelled.bin"));
                }),
            0);
}

// --- tray --------------------------------------------------------------------------------------

// A one-pixel PNG.
const std::vector<std::uint8_t> tiny_png = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The hooks keep references to the log and to the pointer, so both must outlive the icon; the
// tests declare them in their own body, outside the driver. The id is the same at each call, and a
// second icon made from this in one run is refused because of it.
TrayConfig tray_config(Log& log, std::atomic<App*>& app_seen) {
  TrayConfig config;
  config.id = "contract_tray";
  config.icon.png = tiny_png;
  config.tooltip = "Cinevo Contract";
  // Left clicks are not to open the menu, so that a click made through the harness reaches
  // on_icon_event.
  config.menu_on_left_click = false;
  // Five entries, the number the tests wait for before they read the menu. They then rely on the
  // positions: 1 is the separator, 2 the ticked entry and 3 the disabled one.
  config.menu = {{MenuItem::Kind::normal, "show", "Show", true, false},
                 {MenuItem::Kind::separator, "", "", true, false},
                 {MenuItem::Kind::check, "minimised", "Start Minimised", true, true},
                 {MenuItem::Kind::normal, "version", "Version 1.2.3", false, false},
                 {MenuItem::Kind::normal, "quit", "Quit", true, false}};
  auto where = [&app_seen] {
    App* a = app_seen.load();
    return std::string(a && a->on_main_thread() ? " on loop" : " elsewhere");
  };
  config.on_menu = [&log, where](const std::string& id) { log.add("menu " + id + where()); };
  config.on_icon_event = [&log, where](const TrayIconEvent& e) {
    log.add(std::string(e.kind == TrayIconEvent::Kind::click ? "click" : "other") +
            (e.button == TrayIconEvent::Button::left ? " left" : " other") +
            (e.state == TrayIconEvent::State::up ? " up" : " down") + where());
  };
  return config;
}

// Writes a menu for failure messages, for example "[Show] [ separator] [Start Minimised checked]
// [Version 1.2.3 disabled] [Quit] ". An entry without a check state says nothing about it.
std::string describe(const Result<std::vector<HostMenuEntry>>& menu) {
  if (!menu) return "error: " + menu.error();
  std::string out;
  for (const auto& e : menu.value())
    out += "[" + e.label + (e.enabled ? "" : " disabled") + (e.separator ? " separator" : "") +
           (e.checked ? (*e.checked ? " checked" : " unchecked") : "") + "] ";
  return out;
}

TEST_F(Contract, TrayMenuAsTheHostSeesItFollowsChangesAndVisibility) {
  Log log;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto created = a->create_tray(tray_config(log, app_seen));
                  ASSERT_TRUE(created) << created.error();
                  auto tray = *created;
                  EXPECT_EQ(tray->id(), "contract_tray");
                  EXPECT_EQ(a->tray_by_id("contract_tray"), tray);
                  EXPECT_EQ(a->tray_by_id("other"), nullptr);

                  // Starts out as an error, so that a wait that fails has something true to print
                  // even if the menu was not read.
                  Result<std::vector<HostMenuEntry>> menu = base::fail("not read");
                  ASSERT_TRUE(eventually([&] {
                    menu = h->host_menu(*tray);
                    return menu && menu->size() == 5;
                  })) << describe(menu);
                  EXPECT_EQ((*menu)[0].label, "Show");
                  EXPECT_TRUE((*menu)[1].separator);
                  EXPECT_EQ((*menu)[2].checked, std::optional<bool>(true));
                  EXPECT_FALSE((*menu)[3].enabled);
                  EXPECT_TRUE((*menu)[4].enabled);
                  EXPECT_EQ(h->host_shows(*tray), Result<bool>(true));

                  // set_menu replaces the whole menu, so the host must end up with two entries and
                  // not seven. The check entry returns under the same id with its tick removed,
                  // which shows whether the new state got through.
                  ASSERT_TRUE(tray->set_menu(
                      {{MenuItem::Kind::check, "minimised", "Start Minimised", true, false},
                       {MenuItem::Kind::normal, "extra", "Refresh", true, false}}));
                  // Size, label and check state must be right in the same reading; a host caught
                  // halfway between the two menus does not count.
                  EXPECT_TRUE(eventually([&] {
                    menu = h->host_menu(*tray);
                    return menu && menu->size() == 2 && (*menu)[1].label == "Refresh" &&
                           (*menu)[0].checked == std::optional<bool>(false);
                  })) << describe(menu);

                  ASSERT_TRUE(tray->set_visible(false));
                  EXPECT_TRUE(eventually([&] { return h->host_shows(*tray) == Result<bool>(false); }));
                  ASSERT_TRUE(tray->set_visible(true));
                  EXPECT_TRUE(eventually([&] { return h->host_shows(*tray) == Result<bool>(true); }));
                  // A new menu's check state is not a choice.
                  EXPECT_TRUE(log.lines().empty()) << log.dump();
                }),
            0);
}

TEST_F(Contract, TrayChoicesAndClicksReachTheHooksOnTheLoop) {
  Log log;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto created = a->create_tray(tray_config(log, app_seen));
                  ASSERT_TRUE(created) << created.error();
                  auto tray = *created;
                  ASSERT_TRUE(eventually([&] {
                    auto menu = h->host_menu(*tray);
                    return menu && menu->size() == 5;
                  }));
                  // The harness picks by the label the user sees, and the hook receives the id:
                  // "Quit" arrives as "menu quit".
                  ASSERT_TRUE(h->choose(*tray, "Quit"));
                  ASSERT_TRUE(h->choose(*tray, "Start Minimised"));
                  // Waits for the second choice and then compares both lines, which settles their
                  // order and rules out doubled events.
                  ASSERT_TRUE(log.wait_contains("menu minimised on loop")) << log.dump();
                  EXPECT_EQ(log.lines(), (std::vector<std::string>{"menu quit on loop",
                                                                   "menu minimised on loop"}));
                  ASSERT_TRUE(h->click(*tray));
                  // Only waited for, not compared as a list: a backend may also report the button
                  // going down.
                  EXPECT_TRUE(log.wait_contains("click left up on loop")) << log.dump();
                }),
            0);
}

// Whether a host shows the icon is known at once and followed as hosts come and go.
TEST_F(Contract, TrayShownFollowsTheTrayHost) {
  CONTRACT_NEEDS(*h, Ability::tray_host_changes);
  Log log;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  // The host's state is set before there is an icon, hence the null; the icon then
                  // has to find the host when it is created.
                  h->tray_host(true, nullptr);
                  auto config = tray_config(log, app_seen);
                  config.on_shown_changed = [&](bool shown) {
                    App* now = app_seen.load();
                    log.add(std::string(shown ? "shown" : "hidden") +
                            (now && now->on_main_thread() ? " on loop" : " elsewhere"));
                  };
                  auto created = a->create_tray(std::move(config));
                  ASSERT_TRUE(created) << created.error();
                  auto tray = *created;
                  // Asked straight after creation without a wait, because the first state must be
                  // known by the time create_tray returns.
                  EXPECT_TRUE(tray->shown());
                  h->tray_host(false, tray.get());
                  ASSERT_TRUE(log.wait_contains("hidden on loop")) << log.dump();
                  EXPECT_FALSE(tray->shown());
                  h->tray_host(true, tray.get());
                  ASSERT_TRUE(log.wait_contains("shown on loop")) << log.dump();
                  EXPECT_TRUE(tray->shown());
                  // Two lines for two changes. The state at creation is not reported as a change.
                  EXPECT_EQ(log.lines(), (std::vector<std::string>{"hidden on loop", "shown on loop"}));
                }),
            0);
}

// A label or id held by a live window or icon is refused with the same text on every backend,
// and the first holder stays in the registry.
TEST_F(Contract, ALabelOrIdInUseIsRefusedAndTheFirstHolderStays) {
  Log log;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto window = a->create_window(window_config("twin"));
                  ASSERT_TRUE(window) << window.error();
                  auto twin = a->create_window(window_config("twin"));
                  ASSERT_FALSE(twin);
                  EXPECT_EQ(twin.error(), "create window: a window labelled twin exists");
                  EXPECT_EQ(a->get_window("twin"), *window);
                  EXPECT_EQ(a->windows().size(), 1u);
                  // The first window is still the one on screen, and still answers.
                  EXPECT_TRUE(h->observe(**window).exists);
                  EXPECT_EQ((*window)->is_visible(), Result<bool>(true));

                  auto tray = a->create_tray(tray_config(log, app_seen));
                  ASSERT_TRUE(tray) << tray.error();
                  Result<std::vector<HostMenuEntry>> menu = base::fail("not read");
                  // The first icon's menu must have reached the host before the clash is provoked,
                  // or its presence afterwards could not be told from a late arrival.
                  ASSERT_TRUE(eventually([&] {
                    menu = h->host_menu(**tray);
                    return menu && menu->size() == 5;
                  })) << describe(menu);
                  // Same id but a different tooltip and a menu of one entry, so if the refused
                  // icon had taken over anything, the host would show "Other" in place of the five
                  // entries.
                  auto second = tray_config(log, app_seen);
                  second.tooltip = "second";
                  second.menu = {{MenuItem::Kind::normal, "other", "Other", true, false}};
                  auto taken = a->create_tray(std::move(second));
                  ASSERT_FALSE(taken);
                  EXPECT_EQ(taken.error(), "tray icon: a tray icon with id contract_tray exists");
                  EXPECT_EQ(a->tray_by_id("contract_tray"), *tray);
                  // The first icon is still the one in use: the host shows its menu, and its
                  // commands still reach it.
                  menu = h->host_menu(**tray);
                  ASSERT_TRUE(menu) << menu.error();
                  ASSERT_EQ(menu->size(), 5u) << describe(menu);
                  EXPECT_EQ((*menu)[0].label, "Show");
                  // Hiding and showing through the first icon's handle proves that it still
                  // controls what the host displays; an icon left on screen but cut off from its
                  // handle would fail here.
                  ASSERT_TRUE((*tray)->set_visible(false));
                  EXPECT_TRUE(
                      eventually([&] { return h->host_shows(**tray) == Result<bool>(false); }));
                  ASSERT_TRUE((*tray)->set_visible(true));
                  EXPECT_TRUE(
                      eventually([&] { return h->host_shows(**tray) == Result<bool>(true); }));
                }),
            0);
}

// The application's clean-up takes its tray icons away: the id finds none, and the icon's
// commands fail with "tray icon removed", during the run and after it.
TEST_F(Contract, CleanUpRemovesTheTrayIconsAndTheirCommandsFail) {
  Log log;
  std::atomic<App*> app_seen{nullptr};
  // Held outside the driver, so the icon object outlives both the registry entry and the run, and
  // its commands can be tried after each.
  std::shared_ptr<TrayIcon> kept;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto created = a->create_tray(tray_config(log, app_seen));
                  ASSERT_TRUE(created) << created.error();
                  kept = *created;
                  ASSERT_TRUE(kept->set_visible(true));
                  a->cleanup_before_exit();
                  a->cleanup_before_exit();  // idempotent
                  EXPECT_EQ(a->tray_by_id("contract_tray"), nullptr);
                  auto visible = kept->set_visible(true);
                  ASSERT_FALSE(visible);
                  EXPECT_EQ(visible.error(), "set visible: tray icon removed");
                  // Even an empty menu, with nothing to put up, has to be refused on a removed
                  // icon.
                  auto menu = kept->set_menu({});
                  ASSERT_FALSE(menu);
                  EXPECT_EQ(menu.error(), "set menu: tray icon removed");
                }),
            0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(app->tray_by_id("contract_tray"), nullptr);
  EXPECT_FALSE(kept->set_visible(true));
}

// The run's end is a clean-up too: afterwards no id finds an icon and none answers.
TEST_F(Contract, TheRunsEndRemovesTheTrayIcons) {
  Log log;
  std::atomic<App*> app_seen{nullptr};
  std::shared_ptr<TrayIcon> kept;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  auto created = a->create_tray(tray_config(log, app_seen));
                  ASSERT_TRUE(created) << created.error();
                  kept = *created;
                  EXPECT_EQ(a->tray_by_id("contract_tray"), kept);
                }),
            0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(app->tray_by_id("contract_tray"), nullptr);
  EXPECT_FALSE(kept->set_visible(true));
  EXPECT_FALSE(kept->set_menu({}));
}

// --- the run ------------------------------------------------------------------------------------

std::string run_line(const RunEvent& e) {
  // Unlike run_event_line this leaves the thread out and joins the code with a colon, as in "exit
  // requested:5".
  const char* kind = e.kind == RunEvent::Kind::ready            ? "ready"
                     : e.kind == RunEvent::Kind::exit_requested ? "exit requested"
                                                                : "exit";
  return std::string(kind) + (e.code ? ":" + std::to_string(*e.code) : "");
}

// The setup hook runs before ready; an exit request the handler holds back leaves the loop
// running, the next one ends it with its code, and exit comes last, once.
TEST_F(Contract, TheRunGoesSetupReadyThenExitAndAHeldBackExitWaits) {
  // Run by hand because the fixture's driver would add its own exit(0) to the requests this test
  // counts.
  Watchdog watchdog(100s);
  Log log;
  auto builder = h->builder();
  builder->setup([&](const std::shared_ptr<App>&) -> Status {
    log.add("setup");
    return {};
  });
  auto built = builder->build(h->context());
  ASSERT_TRUE(built) << built.error();
  bool held = false;
  const int code = builder->run(*built, [&](const std::shared_ptr<App>& a, RunEvent& e) {
    log.add(run_line(e));
    if (e.kind == RunEvent::Kind::ready) {
      h->started(a);
      // Asked from inside the ready handler, on the loop itself, so exit has to queue its request
      // there and must not wait for the loop to deal with it.
      EXPECT_TRUE(a->exit(5));
    } else if (e.kind == RunEvent::Kind::exit_requested && !std::exchange(held, true)) {
      e.prevent_exit = true;
      // The new request is made while the held one is still being handled. It must come as an
      // event of its own afterwards, which gives the order 5, then 7, then exit.
      EXPECT_TRUE(a->exit(7));
    }
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"setup", "ready", "exit requested:5",
                                                   "exit requested:7", "exit:7"}))
      << log.dump();
}

// A failed start ends the run with 101 and never reaches ready: the run of `context` whose setup
// hook fails, and what the handler heard.
std::vector<std::string> failed_start(Harness& h, AppContext context, int& code) {
  Watchdog watchdog(100s);
  Log log;
  auto builder = h.builder();
  builder->setup([&](const std::shared_ptr<App>&) -> Status {
    log.add("setup");
    return base::fail("setup step", "broken");
  });
  auto built = builder->build(std::move(context));
  if (!built) {
    // The code is left as the caller set it. Both callers start from 0, so their check for 101
    // fails along with the empty list.
    ADD_FAILURE() << built.error();
    return {};
  }
  code = builder->run(*built,
                      [&](const std::shared_ptr<App>&, RunEvent& e) { log.add(run_line(e)); });
  return log.lines();
}

TEST_F(Contract, AFailedSetupHookEndsTheRunWith101AndNeverReady) {
  int code = 0;
  EXPECT_EQ(failed_start(*h, h->context(), code), (std::vector<std::string>{"setup", "exit:101"}));
  EXPECT_EQ(code, 101);
}

// Declared windows come before the setup hook: one that cannot be made (its label taken by the
// one before it) fails the start before the hook runs.
TEST_F(Contract, ADeclaredWindowThatCannotBeMadeEndsTheRunWith101BeforeSetup) {
  auto context = h->context();
  // Both declarations carry the label "twin" and ask to be created: the first succeeds and the
  // second finds its label taken.
  for (int i = 0; i < 2; ++i) {
    WindowDeclaration declared;
    declared.label = "twin";
    declared.url = h->url("/start");
    declared.create = true;
    context.windows.push_back(declared);
  }
  int code = 0;
  // There is no "setup" line, although failed_start's hook logs one as its first act; its absence
  // is the proof that the hook was not called.
  EXPECT_EQ(failed_start(*h, std::move(context), code), (std::vector<std::string>{"exit:101"}));
  EXPECT_EQ(code, 101);
}

TEST_F(Contract, TrayWithoutAHostIsNotShown) {
  CONTRACT_NEEDS(*h, Ability::tray_host_changes);
  Log log;
  std::atomic<App*> app_seen{nullptr};
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  app_seen = a.get();
                  h->tray_host(false, nullptr);
                  auto created = a->create_tray(tray_config(log, app_seen));
                  // Having no host is not an error: the icon is made all the same, and only
                  // shown() tells that nobody displays it.
                  ASSERT_TRUE(created) << created.error();
                  EXPECT_FALSE((*created)->shown());
                }),
            0);
}

// --- facilities --------------------------------------------------------------------------------

TEST_F(Contract, NotificationsReachTheService) {
  CONTRACT_NEEDS(*h, Ability::observe_notifications);
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  h->prepare_notifications();
                  auto st = a->notify("Download complete", "report.pdf saved to Downloads");
                  ASSERT_TRUE(st) << st.error();
                  EXPECT_TRUE(eventually([&] {
                    // The harness gives each notification as title, bar, body. Others may be in
                    // the list, so the expected one is searched for.
                    const auto n = h->notifications();
                    return std::find(n.begin(), n.end(),
                                     "Download complete|report.pdf saved to Downloads") != n.end();
                  }));
                }),
            0);
}

TEST_F(Contract, OpenUrlOpensWebAndMailLinksAndRefusesTheRest) {
  struct Case {
    const char* url;
    bool opens;
  };
  // The refused addresses cover local files, scripts, another network scheme, the application's
  // own scheme and text without a scheme, so the rule behind them is a short list of allowed
  // schemes and not a list of forbidden ones.
  const std::vector<Case> cases = {
      {"https://contract.test/a", true},
      {"http://contract.test/b", true},
      {"mailto:someone@contract.test", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://contract.test/c", false},
      {"cinevo://localhost/index.html", false},
      {"no scheme at all", false},
  };
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  h->prepare_url_handler();
                  for (const auto& c : cases) {
                    auto st = a->open_url(c.url);
                    // A refusal must be visible to the caller as an error; dropping the address
                    // without a word and answering success would fail here.
                    EXPECT_EQ(static_cast<bool>(st), c.opens)
                        << c.url << ": " << (st ? "" : st.error());
                  }
                  // Only the allowed ones reached the handler (they all do before the last).
                  EXPECT_TRUE(eventually([&] { return h->opened_urls().size() >= 3; }));
                  auto opened = h->opened_urls();
                  // The handler may receive them in a different order than they were asked for, so
                  // both sides are compared sorted: "http:" before "https:" before "mailto:".
                  std::sort(opened.begin(), opened.end());
                  EXPECT_EQ(opened, (std::vector<std::string>{"http://contract.test/b",
                                                              "https://contract.test/a",
                                                              "mailto:someone@contract.test"}));
                }),
            0);
}

TEST_F(Contract, FoldersAreAbsoluteAndWhereTheSystemKeepsThem) {
  std::optional<fs::path> data, downloads;
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  auto d = a->app_data_dir();
                  ASSERT_TRUE(d) << d.error();
                  auto w = a->downloads_dir();
                  ASSERT_TRUE(w) << w.error();
                  EXPECT_TRUE(d->is_absolute()) << *d;
                  EXPECT_TRUE(w->is_absolute()) << *w;
                  EXPECT_NE(*d, *w);
                  data = *d;
                  downloads = *w;
                }),
            0);
  // Skips only after the run, so the checks for absolute and distinct folders are made on every
  // backend, and the exact places just where the harness can decide them.
  CONTRACT_NEEDS(*h, Ability::place_folders);
  EXPECT_EQ(data, h->expected_app_data_dir());
  EXPECT_EQ(downloads, h->expected_downloads_dir());
}

TEST_F(Contract, RunProcessReportsExitStatusAndOutput) {
  CONTRACT_NEEDS(*h, Ability::run_programs);
  auto builder = h->builder();
  EXPECT_EQ(run(*builder,
                [&](const std::shared_ptr<App>& a) {
                  // The script writes to both streams and ends with 3. A non-zero status is still
                  // a successful call, since the program ran; only the Result's value tells how it
                  // ended.
                  auto ran = a->run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
                  ASSERT_TRUE(ran) << ran.error();
                  EXPECT_EQ(ran->exit_status, 3);
                  // Looked for separately because the two streams share one output and their order
                  // in it is not promised.
                  EXPECT_NE(ran->output.find("out"), std::string::npos) << ran->output;
                  EXPECT_NE(ran->output.find("err"), std::string::npos) << ran->output;
                  // A program that cannot be started is an error and not an exit status, and the
                  // message has to name it.
                  auto missing = a->run_process({"/nonexistent/cinevo-contract-program"});
                  ASSERT_FALSE(missing);
                  EXPECT_NE(missing.error().find("cinevo-contract-program"), std::string::npos)
                      << missing.error();
                }),
            0);
}

}  // namespace
}  // namespace cinevo::platform::contract
