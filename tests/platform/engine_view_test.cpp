#include "platform/engine_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace cinevo::platform {
namespace {

using namespace std::chrono_literals;

// A native loop the test turns by hand, with timers that fire when the test moves its clock.
struct Hand {
  std::mutex mutex;
  bool woken = false;
  std::weak_ptr<TaskQueue> queue;
  std::chrono::milliseconds now{0};
  struct Pending {
    std::chrono::milliseconds due;
    std::function<void()> fire;
  };
  std::map<int, Pending> timers;
  int next_timer = 0;
};

class HandTimer final : public Timer {
 public:
  HandTimer(Hand& hand, int id) : hand_(hand), id_(id) {}
  ~HandTimer() override { hand_.timers.erase(id_); }

 private:
  Hand& hand_;
  int id_;
};

class HandLoop final : public NativeLoop {
 public:
  explicit HandLoop(Hand& hand) : hand_(hand) {}
  void wake(std::weak_ptr<TaskQueue> queue) override {
    std::lock_guard lock(hand_.mutex);
    hand_.woken = true;
    hand_.queue = std::move(queue);
  }
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override {
    const int id = ++hand_.next_timer;
    hand_.timers[id] = {hand_.now + delay, std::move(fire)};
    return std::make_unique<HandTimer>(hand_, id);
  }
  std::chrono::milliseconds monotonic() override { return hand_.now; }

 private:
  Hand& hand_;
};

// The engine as the test scripts it: every driver call is recorded, answers are kept for the
// test to give.
struct Script {
  std::vector<std::string> calls;
  std::vector<std::function<void(Status)>> add_answers;
  std::function<void(Result<std::vector<Cookie>>)> list_answer;
  bool confirms = true;
  std::string url;
};

class ScriptedCookie final : public EngineCookie {
 public:
  Status set_expires(double) override { return {}; }
  Status set_http_only(bool) override { return {}; }
  Status set_secure(bool) override { return {}; }
  Status set_same_site(SameSite) override { return {}; }
};

class ScriptedDriver final : public EngineDriver {
 public:
  explicit ScriptedDriver(Script& script) : s_(script) {}
  ~ScriptedDriver() override { s_.calls.push_back("gone"); }
  void load(const std::string& url) override { s_.calls.push_back("load " + url); }
  void run_script(const std::string& script) override { s_.calls.push_back("run " + script); }
  Status set_background(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t a) override {
    if (a != 255) return base::fail("no alpha here");
    return {};
  }
  std::string current_url() override { return s_.url; }
  void list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override {
    s_.calls.push_back("list");
    s_.list_answer = std::move(done);
  }
  void delete_cookie(const Cookie& c, std::function<void(Status)> done) override {
    s_.calls.push_back("delete " + c.name);
    done(base::fail("cookie not found"));
  }
  void clear_data(std::function<void(Status)> done) override { done(Status{}); }
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name, const std::string&,
                                                      const std::string&,
                                                      const std::string&) override {
    if (name.empty()) return base::fail("create: empty name");
    return std::unique_ptr<EngineCookie>(std::make_unique<ScriptedCookie>());
  }
  void add_cookie(std::unique_ptr<EngineCookie>, std::function<void(Status)> answered) override {
    s_.add_answers.push_back(std::move(answered));
  }
  bool confirms_stored() const override { return s_.confirms; }
  Status try_close() override {
    s_.calls.push_back("try close");
    return {};
  }
  void watch_network(bool on) override { s_.calls.push_back(on ? "watch" : "unwatch"); }

 private:
  Script& s_;
};

struct Rig {
  Hand hand;
  std::shared_ptr<TaskQueue> loop = TaskQueue::create(std::make_unique<HandLoop>(hand));
  Script script;
  std::vector<std::string> heard;  // the hooks, in the order they heard things
  test::TempDir dir;
  std::filesystem::path downloads = dir.path();
  Decision download_answer = Decision::allow;
  bool reserve = false;
  Decision navigation_answer = Decision::allow;
  std::shared_ptr<EngineView> view;

  Rig() {
    EngineView::Hooks hooks;
    hooks.window_page_load = [this](WebView&, const PageLoadEvent& e) {
      heard.push_back(std::string("window ") +
                      (e.kind == PageLoadEvent::Kind::started ? "started " : "finished ") + e.url);
    };
    hooks.app_page_load = [this](WebView&, const PageLoadEvent& e) {
      heard.push_back(std::string("app ") +
                      (e.kind == PageLoadEvent::Kind::started ? "started " : "finished ") + e.url);
    };
    hooks.navigation = [this](const Navigation& n) {
      heard.push_back("navigation " + n.url + " " +
                      (n.main_frame ? (*n.main_frame ? "main" : "sub") : "?"));
      return navigation_answer;
    };
    hooks.download = [this](WebView&, DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::finished) {
        heard.push_back(std::string("download finished ") + (e.success ? "ok" : "failed") +
                        (e.path ? " " + e.path->filename().string() : ""));
        return Decision::allow;
      }
      heard.push_back("download asked " + e.destination.filename().string());
      if (reserve) {
        e.destination = downloads / "reserved.bin";
        e.reserved = true;
      }
      return download_answer;
    };
    hooks.new_window = [this](const std::string& url) { heard.push_back("new window " + url); };
    hooks.cookie_store_lost = [this](WebView&, const std::string& url) {
      heard.push_back("cookies lost " + url);
    };
    EngineView::Host host;
    host.page_url = [](const std::string& page) { return "app://localhost/" + page; };
    host.downloads_dir = [this] { return downloads; };
    view = std::make_shared<EngineView>(loop, "main", std::move(hooks), std::move(host));
    view->attach(std::make_unique<ScriptedDriver>(script));
  }
  // Turns the loop until nothing is queued; bounded.
  void turn() {
    for (int i = 0; i < 100; ++i) {
      std::shared_ptr<TaskQueue> queue;
      {
        std::lock_guard lock(hand.mutex);
        if (!hand.woken) return;
        hand.woken = false;
        queue = hand.queue.lock();
      }
      if (queue) queue->run_next();
    }
  }
  // Moves the clock on, firing the timers that fall due, then turns the loop.
  void advance(std::chrono::milliseconds by) {
    hand.now += by;
    for (int i = 0; i < 100; ++i) {
      auto due = std::find_if(hand.timers.begin(), hand.timers.end(),
                              [&](const auto& t) { return t.second.due <= hand.now; });
      if (due == hand.timers.end()) break;
      auto fire = std::exchange(due->second.fire, {});
      due->second.due = std::chrono::milliseconds::max();  // fired: once only
      if (fire) fire();
    }
    turn();
  }
  // Runs `call` on a worker while this (the loop) thread turns the loop; bounded.
  template <class F>
  auto from_worker(F call) {
    using R = decltype(call());
    std::optional<R> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out.emplace(call());
      done = true;
    });
    for (int i = 0; i < 200000 && !done; ++i) {
      turn();
      std::this_thread::yield();
    }
    worker.join();
    return std::move(*out);
  }
  // The first page ran through: started, committed, finished.
  void first_page(const std::string& url) {
    view->load("index.html");
    view->load_started(url);
    view->load_committed(url);
    view->load_finished(url);
  }
};

TEST(EngineView, FirstPageResolvedAndHooksHearWindowThenBuilder) {
  Rig r;
  r.first_page("app://localhost/index.html");
  EXPECT_EQ(r.script.calls, (std::vector<std::string>{"load app://localhost/index.html"}));
  EXPECT_EQ(r.heard, (std::vector<std::string>{
                         "navigation app://localhost/index.html main",
                         "window started app://localhost/index.html",
                         "app started app://localhost/index.html",
                         "window finished app://localhost/index.html",
                         "app finished app://localhost/index.html",
                     }));
}

TEST(EngineView, NavigationAsksPolicyThenHookAndReportsTheMainFrameOnce) {
  const struct {
    std::optional<bool> frame;
    Decision answer;
    Decision expected;
    std::vector<std::string> heard;
  } cases[] = {
      // Unknown frame: asked, then told again as the main frame once its load starts.
      {std::nullopt,
       Decision::allow,
       Decision::allow,
       {"navigation https://a.test/ ?", "navigation https://a.test/ main",
        "window started https://a.test/", "app started https://a.test/"}},
      // Known main frame: asked once as such.
      {true,
       Decision::allow,
       Decision::allow,
       {"navigation https://a.test/ main", "window started https://a.test/",
        "app started https://a.test/"}},
      // A known sub-frame: asked as such, and no target of the main frame's next load.
      {false,
       Decision::allow,
       Decision::allow,
       {"navigation https://a.test/ sub", "navigation app://localhost/index.html main",
        "window started app://localhost/index.html", "app started app://localhost/index.html"}},
      // Cancelled: no load follows, and a start the engine still reports is not the target.
      {true,
       Decision::cancel,
       Decision::cancel,
       {"navigation https://a.test/ main", "navigation app://localhost/index.html main",
        "window started app://localhost/index.html", "app started app://localhost/index.html"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.first_page("app://localhost/index.html");
    r.heard.clear();
    r.navigation_answer = c.answer;
    EXPECT_EQ(r.view->navigation_requested(Navigation{"https://a.test/", c.frame}), c.expected);
    r.view->load_started("app://localhost/index.html");  // the engine reports the page on show
    EXPECT_EQ(r.heard, c.heard);
  }
  // A file dropped on the page: refused before the hook hears of it.
  Rig r;
  r.first_page("app://localhost/index.html");
  r.heard.clear();
  EXPECT_EQ(r.view->navigation_requested(Navigation{"FILE:///tmp/x.pdf", true}), Decision::cancel);
  EXPECT_TRUE(r.heard.empty());
}

TEST(EngineView, NavigateWaitsForTheFirstPageAndGoesThroughTheLoop) {
  Rig r;
  r.view->load("index.html");
  r.view->load_started("app://localhost/index.html");
  ASSERT_TRUE(r.view->navigate("https://a.test/"));  // on the loop thread: in place
  EXPECT_EQ(r.script.calls, (std::vector<std::string>{"load app://localhost/index.html"}));
  r.view->load_committed("app://localhost/index.html");
  r.view->load_finished("app://localhost/index.html");
  EXPECT_EQ(r.script.calls.back(), "load https://a.test/");
  // From a worker: posted, carried out when the loop turns.
  ASSERT_TRUE(r.from_worker([&] { return r.view->evaluate_script("1+1"); }));
  EXPECT_EQ(r.script.calls.back(), "run 1+1");
}

TEST(EngineView, RetryTimerAndNetworkWatchFollowTheLoadPolicy) {
  Rig r;
  r.first_page("app://localhost/index.html");
  r.view->load("https://a.test/");
  r.view->load_started("https://a.test/");
  EXPECT_FALSE(r.view->load_failed("https://a.test/", LoadFailure::error, false));
  r.view->load_finished("app://localhost/index.html");
  EXPECT_EQ(r.script.calls.back(), "watch");
  EXPECT_EQ(r.hand.timers.size(), 1u);
  r.advance(1999ms);
  EXPECT_EQ(r.script.calls.back(), "watch");
  r.advance(1ms);  // the first retry is due after 2 s
  EXPECT_EQ(r.script.calls.back(), "load https://a.test/");
  r.view->load_started("https://a.test/");
  EXPECT_FALSE(r.view->load_failed("https://a.test/", LoadFailure::error, false));
  r.view->load_finished("app://localhost/index.html");
  r.script.calls.clear();
  // The network comes back before the 4 s: the timer goes and the load is made now.
  r.view->network_changed(true);
  EXPECT_EQ(r.script.calls, (std::vector<std::string>{"unwatch", "load https://a.test/"}));
  r.advance(10s);
  EXPECT_EQ(r.script.calls.size(), 2u);  // the cancelled timer did not fire
  EXPECT_TRUE(r.hand.timers.empty() || r.hand.timers.begin()->second.fire == nullptr);
}

TEST(EngineView, ContentProcessGoneReloadsThenShowsTheUnavailablePage) {
  Rig r;
  r.first_page("https://a.test/home");
  testing::internal::CaptureStderr();
  for (int i = 0; i < max_crash_reloads; ++i) {
    r.view->content_process_gone("ended");
    EXPECT_EQ(r.script.calls.back(), "load https://a.test/home");
    r.advance(1s);
  }
  r.view->content_process_gone("ran out of memory");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("web view main: the page's content process ended\n"), std::string::npos);
  EXPECT_NE(err.find("web view main: the page's content process ran out of memory\n"),
            std::string::npos);
  EXPECT_EQ(r.script.calls.back(),
            "load app://localhost/unavailable.html#" + unavailable_fragment("https://a.test/home"));
}

TEST(EngineView, DownloadRule) {
  const struct {
    const char* name;
    Decision answer;
    bool reserve;
    bool exists;
    bool go;
    std::vector<std::string> heard;
  } cases[] = {
      {"allowed", Decision::allow, false, false, true, {"download asked a.bin"}},
      {"cancelled by the hook", Decision::cancel, false, false, false, {"download asked a.bin"}},
      {"existing file refused",
       Decision::allow,
       false,
       true,
       false,
       {"download asked a.bin", "download finished failed"}},
      {"the hook's reservation replaced",
       Decision::allow,
       true,
       true,
       true,
       {"download asked a.bin"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.download_answer = c.answer;
    r.reserve = c.reserve;
    if (c.exists) {
      std::ofstream(r.downloads / "a.bin") << "x";
      std::ofstream(r.downloads / "reserved.bin") << "";
    }
    const DownloadPlan plan = r.view->download_requested("https://a.test/a", "../dir/a.bin");
    EXPECT_EQ(plan.go, c.go) << c.name;
    EXPECT_EQ(r.heard, c.heard) << c.name;
    if (!plan.go) continue;
    EXPECT_EQ(plan.destination, r.downloads / (c.reserve ? "reserved.bin" : "a.bin")) << c.name;
    EXPECT_EQ(plan.replace, c.reserve) << c.name;
  }
  const struct {
    const char* suggested;
    const char* proposed;
  } names[] = {{"report.pdf", "report.pdf"},
               {"", ""},
               {"../../etc/passwd", "passwd"},
               {"dir/", ""},
               {"..", ""},
               {"C:\\x\\y.txt", "y.txt"}};
  for (const auto& n : names) EXPECT_EQ(proposed_download_name(n.suggested), n.proposed);
}

TEST(EngineView, BlockingCallsOnlyFromWorkersWithTheirPrefixes) {
  Rig r;
  EXPECT_EQ(r.view->cookies().error(), "cookies: not allowed on the event-loop thread");
  EXPECT_EQ(r.view->delete_cookie({}).error(),
            "delete cookie: not allowed on the event-loop thread");
  EXPECT_EQ(r.view->clear_browsing_data().error(),
            "clear browsing data: not allowed on the event-loop thread");
  EXPECT_EQ(r.from_worker([&] {
               return r.view->delete_cookie(Cookie{"sid", "", "", ""});
             }).error(),
            "delete cookie: cookie not found");
  EXPECT_TRUE(r.from_worker([&] { return r.view->clear_browsing_data(); }));
  // The engine answers later, on the loop.
  std::optional<Result<std::vector<Cookie>>> listed;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    listed = r.view->cookies();
    done = true;
  });
  for (int i = 0; i < 200000 && !r.script.list_answer; ++i) {
    r.turn();
    std::this_thread::yield();
  }
  ASSERT_TRUE(r.script.list_answer);
  r.script.list_answer(std::vector<Cookie>{Cookie{"sid", "1", "a.test", "/"}});
  worker.join();
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->at(0).name, "sid");
}

TEST(EngineView, EveryCallFailsWithItsPrefixOnceDetached) {
  Rig r;
  r.view->detach();
  EXPECT_EQ(r.script.calls.back(), "gone");
  EXPECT_EQ(r.view->navigate("x").error(), "navigate: web view destroyed");
  EXPECT_EQ(r.view->evaluate_script("x").error(), "evaluate script: web view destroyed");
  EXPECT_EQ(r.view->set_background_color(0, 0, 0, 0).error(),
            "web view background: web view destroyed");
  EXPECT_EQ(r.view->ask_to_leave([](bool) {}).error(), "ask to leave: web view destroyed");
  EXPECT_EQ(r.from_worker([&] { return r.view->cookies(); }).error(),
            "cookies: web view destroyed");
  EXPECT_EQ(r.from_worker([&] { return r.view->delete_cookie({}); }).error(),
            "delete cookie: web view destroyed");
  EXPECT_EQ(r.from_worker([&] { return r.view->clear_browsing_data(); }).error(),
            "clear browsing data: web view destroyed");
  std::string manager;
  ASSERT_TRUE(r.view->with_cookie_manager([&](Result<CookieManager*> m) { manager = m.error(); }));
  r.turn();
  EXPECT_EQ(manager, "cookie manager: web view destroyed");
}

TEST(EngineView, DriverFailuresKeepTheCallsPrefix) {
  Rig r;
  EXPECT_EQ(r.view->set_background_color(0, 0, 0, 0).error(), "web view background: no alpha here");
  EXPECT_TRUE(r.view->set_background_color(0, 0, 0, 255));
}

TEST(EngineView, CookieBatchAnswersInOrderWithinItsLimit) {
  for (const bool confirms : {true, false}) {
    Rig r;
    r.script.confirms = confirms;
    std::optional<std::vector<Status>> statuses;
    bool confirmed = !confirms;
    ASSERT_TRUE(r.view->with_cookie_manager([&](Result<CookieManager*> m) {
      ASSERT_TRUE(m);
      CookieManager& writer = **m;
      confirmed = writer.confirms_stored();
      EXPECT_EQ(writer.create_cookie("", "", "a.test", "/").error(), "create: empty name");
      for (const char* name : {"a", "b", "c"})
        writer.add_or_update(*writer.create_cookie(name, "1", "a.test", "/"));
      writer.when_done([&](std::vector<Status> s) { statuses = std::move(s); });
    }));
    r.turn();
    EXPECT_EQ(confirmed, confirms);
    ASSERT_EQ(r.script.add_answers.size(), 3u);
    // The engine answers out of order, and never for "b".
    r.script.add_answers[2](base::fail("refused"));
    r.script.add_answers[0](Status{});
    r.advance(9999ms);
    EXPECT_FALSE(statuses);
    r.advance(1ms);
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size(), 3u);
    EXPECT_TRUE((*statuses)[0]);
    EXPECT_EQ((*statuses)[1].error(), "the engine did not answer in time");
    EXPECT_EQ((*statuses)[2].error(), "refused");
    r.script.add_answers[1](Status{});  // too late: no second reply
    r.turn();
  }
  // Nothing handed over: the reply still comes on a later turn.
  Rig r;
  bool replied = false;
  ASSERT_TRUE(r.view->with_cookie_manager([&](Result<CookieManager*> m) {
    (*m)->when_done([&](std::vector<Status> s) { replied = s.empty(); });
    EXPECT_FALSE(replied);
  }));
  r.turn();
  EXPECT_TRUE(replied);
}

TEST(EngineView, LeaveAnswerOnlyForAnAskAndOnce) {
  Rig r;
  int left = 0;
  r.view->leave_allowed();  // the page's own window.close(): nothing asked
  ASSERT_TRUE(r.view->ask_to_leave([&](bool leave) { left += leave ? 1 : 0; }));
  EXPECT_EQ(r.script.calls.back(), "try close");
  r.view->leave_allowed();
  r.view->leave_allowed();
  EXPECT_EQ(left, 1);
}

TEST(EngineView, OtherReportsReachTheirHooks) {
  Rig r;
  r.script.url = "https://a.test/page";
  r.view->new_window_requested("https://b.test/");
  r.view->cookie_store_lost();
  r.view->download_finished("https://a.test/f", std::filesystem::path("/x/f.bin"), true);
  EXPECT_EQ(r.heard, (std::vector<std::string>{"new window https://b.test/",
                                               "cookies lost https://a.test/page",
                                               "download finished ok f.bin"}));
}

}  // namespace
}  // namespace cinevo::platform
