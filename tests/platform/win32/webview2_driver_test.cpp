// The WebView2 driver under Wine against the test double of the runtime (a WebView2Loader.dll
// of ours beside this program, tests/windows/webview2_double): the engine view over the real
// driver in a plain window, the test playing the page's part through the double's own API.
// Nothing here waits on the clock: the loop is pumped until the double and the queue are idle.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine_view.h"
#include "platform/task_queue.h"
#include "platform/win32/engine_win32.h"
// After windows.h.
#include <WebView2.h>

#include "tests/windows/webview2_double/double_api.h"

namespace cinevo::platform::win32 {
namespace {

constexpr UINT kWake = WM_APP + 7;

// The event loop of this test: the thread's message queue, a message-only window for the task
// queue's wakes and for timers.
class TestLoop final : public NativeLoop {
 public:
  TestLoop() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"cinevo-webview2-test-loop";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~TestLoop() override { DestroyWindow(hwnd_); }
  void wake(std::weak_ptr<TaskQueue> queue) override {
    queue_ = std::move(queue);
    PostMessageW(hwnd_, kWake, 0, 0);
  }
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override {
    const UINT_PTR id = ++next_timer_;
    timers_[id] = std::move(fire);
    SetTimer(hwnd_, id, static_cast<UINT>(delay.count()), nullptr);
    struct Armed final : Timer {
      TestLoop* loop;
      UINT_PTR id;
      Armed(TestLoop* l, UINT_PTR i) : loop(l), id(i) {}
      ~Armed() override {
        KillTimer(loop->hwnd_, id);
        loop->timers_.erase(id);
      }
    };
    return std::make_unique<Armed>(this, id);
  }
  std::chrono::milliseconds monotonic() override {
    return std::chrono::milliseconds(GetTickCount64());
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<TestLoop*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && msg == kWake) {
      if (auto q = self->queue_.lock()) q->run_next();
      return 0;
    }
    if (self && msg == WM_TIMER) {
      KillTimer(h, wp);
      auto it = self->timers_.find(wp);
      if (it != self->timers_.end()) {
        auto fire = it->second;
        fire();
      }
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }
  HWND hwnd_ = nullptr;
  std::weak_ptr<TaskQueue> queue_;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 0;
};

// The double's test side, found in the loader DLL beside this program.
struct Double {
  // The same module the driver loads, found as the driver finds it: beside the program, its
  // imports in the system folder.
  HMODULE dll = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  template <class F>
  F get(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  void reset() const { get<DoubleReset>("double_reset")(); }
  int pending() const { return get<DoublePending>("double_pending")(); }
  std::string log() const { return get<DoubleLog>("double_log")(); }
  std::string state() const { return get<DoubleStateJson>("double_state_json")(); }
  std::string cookies() const { return get<DoubleCookiesJson>("double_cookies_json")(); }
  void navigate(const std::string& url, bool main, bool user = true) const {
    (void)get<DoubleSimulateNavigation>("double_simulate_navigation")(url.c_str(), main, user);
  }
  void new_window(const std::string& url) const {
    get<DoubleSimulateNewWindow>("double_simulate_new_window")(url.c_str(), 1);
  }
  void download(const std::string& url, const std::string& path, const std::string& body) const {
    get<DoubleSimulateDownload>("double_simulate_download")(url.c_str(), path.c_str(),
                                                            body.c_str());
  }
  void process_failed(int kind) const { get<DoubleProcessFailed>("double_process_failed")(kind); }
  void script_result(const char* json) const {
    get<DoubleSetScriptResult>("double_set_script_result")(json);
  }
  void page_stays(bool stays) const { get<DoubleSetPageStays>("double_set_page_stays")(stays); }
  void user_zoom(double factor) const {
    get<DoubleSimulateUserZoom>("double_simulate_user_zoom")(factor);
  }
  void runtime_missing(bool on) const {
    get<DoubleSetRuntimeMissing>("double_set_runtime_missing")(on);
  }
};

// Positions of lines of the double's log (-1: absent), the first at or after `from`.
int line_at(const std::string& log, const std::string& start, int from = 0) {
  std::istringstream in(log);
  std::string line;
  int i = 0;
  while (std::getline(in, line)) {
    if (i >= from && line.rfind(start, 0) == 0) return i;
    ++i;
  }
  return -1;
}

class Webview2Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(d.dll, nullptr) << "the double is not beside the test program";
    d.reset();
    queue = TaskQueue::create(std::make_unique<TestLoop>());
    data = std::filesystem::temp_directory_path() / "cinevo-webview2-test" / "webview";
    std::filesystem::remove_all(data.parent_path());
    std::filesystem::create_directories(data);
    downloads = data.parent_path() / "Downloads";
    std::filesystem::create_directories(downloads);
    window = CreateWindowExW(0, L"STATIC", L"page", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    config.label = "main";
    config.title = "Cinevo";
    config.user_agent = "Test Agent/1.0";
    config.scripts = {{"window.a = 1;", true}, {"window.b = 2;", true}, {"window.c = 3;", false}};
  }
  void TearDown() override {
    if (view) view->detach();
    view.reset();
    if (d.dll) pump();
    if (window) DestroyWindow(window);
    if (queue) queue->finish();
  }

  // Builds the view over the real driver; false when the driver refused to start.
  Result<bool> start() {
    EngineView::Hooks hooks;
    hooks.window_page_load = [this](WebView&, const PageLoadEvent& e) {
      loads.push_back((e.kind == PageLoadEvent::Kind::started ? "started " : "finished ") + e.url);
    };
    hooks.navigation = [this](const Navigation& n) {
      asked.push_back(std::string(!n.main_frame ? "? " : *n.main_frame ? "main " : "sub ") + n.url);
      const bool refused = n.url.find("/__quill_win_chrome__/") != std::string::npos ||
                           (!refuse.empty() && n.url.find(refuse) != std::string::npos);
      return refused ? Decision::cancel : Decision::allow;
    };
    hooks.new_window = [this](const std::string& url) { opened.push_back(url); };
    hooks.download = [this](WebView&, DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::finished) {
        finished.push_back((e.success ? "ok " : "failed ") + (e.path ? e.path->string() : ""));
        return Decision::allow;
      }
      if (download_answer) return download_answer(e);
      return Decision::allow;
    };
    EngineView::Host host;
    host.page_url = [this](const std::string& page) {
      return engine_ ? engine_->page_url(page) : page;
    };
    host.downloads_dir = [this] { return downloads; };
    view = std::make_shared<EngineView>(queue, "main", std::move(hooks), std::move(host));
    const EngineStart s{window, config, data, view, queue,
                        [](const std::string& path) -> std::optional<AppPage> {
                          if (path != "/index.html") return std::nullopt;
                          return AppPage{"text/html", "<p>Loading</p>"};
                        }};
    auto engine = start_engine(s);
    if (!engine) return base::fail(engine.error());
    engine_ = engine->get();
    view->attach(std::move(*engine));
    RECT r;
    GetClientRect(window, &r);
    engine_->fit(r);
    return true;
  }

  // Runs the loop until the double and the task queue have nothing left (bounded).
  void pump(const std::function<bool()>& until = {}) {
    for (int turn = 0; turn < 20000; ++turn) {
      MSG msg;
      bool any = false;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        any = true;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (until && until()) return;
      if (!until && !any && d.pending() == 0) return;
      if (!any) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    ADD_FAILURE() << "the loop never settled";
  }

  // A blocking engine call from a worker, as the program makes it, while this thread pumps.
  template <class T>
  T from_worker(std::function<T()> call) {
    std::optional<T> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out = call();
      done = true;
    });
    pump([&] { return done.load(); });
    worker.join();
    return std::move(*out);
  }

  Double d;
  std::shared_ptr<TaskQueue> queue;
  std::filesystem::path data, downloads;
  HWND window = nullptr;
  WindowConfig config;
  std::shared_ptr<EngineView> view;
  Win32Engine* engine_ = nullptr;
  std::vector<std::string> loads, asked, opened, finished;
  std::function<Decision(DownloadEvent&)> download_answer;
  std::string refuse;  // the navigation hook also cancels URLs holding this
};

TEST_F(Webview2Driver, StartsInTheWebviewFolderWithTheScriptsRegisteredBeforeTheFirstLoad) {
  // The hook would refuse the first page: the program's own load is not its to refuse.
  refuse = "index.html";
  ASSERT_TRUE(start());
  // Asked for before the engine is up: kept, and carried out in order once it is.
  view->load("index.html");
  view->driver()->run_script("window.later = 1;");
  pump();
  const std::string state = d.state();
  const std::string folder = data.string();
  std::string escaped;
  for (char c : folder) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(state.find("\"userDataFolder\":\"" + escaped + "\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"additionalBrowserArguments\":\"--disable-features=msWebOOUI,"
                       "msPdfOOUI,msSmartScreenProtection\""),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("\"UserAgent\":\"Test Agent/1.0\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"AreDevToolsEnabled\":false"), std::string::npos) << state;
  EXPECT_NE(state.find("\"IsNonClientRegionSupportEnabled\":true"), std::string::npos) << state;
  // The engine's own conveniences stay on.
  for (const char* on : {"AreDefaultContextMenusEnabled", "IsZoomControlEnabled",
                         "AreBrowserAcceleratorKeysEnabled"})
    EXPECT_NE(state.find(std::string("\"") + on + "\":true"), std::string::npos) << on << state;
  EXPECT_TRUE(engine_->handles_drag());

  const std::string log = d.log();
  const int navigate = line_at(log, "Navigate https://app.localhost/index.html");
  ASSERT_GE(navigate, 0) << log;
  for (int s = 0, at = 0; s < 3; ++s) {
    at = line_at(log, "script ", at);
    ASSERT_GE(at, 0) << log;
    EXPECT_LT(at, navigate) << "a script was registered after the first load\n" << log;
    ++at;
  }
  EXPECT_GT(line_at(log, "ExecuteScript window.later = 1;"), navigate) << log;
  EXPECT_GE(line_at(log, "WebResourceRequested https://app.localhost/index.html answered"), 0)
      << log;
  EXPECT_EQ(loads, (std::vector<std::string>{"started https://app.localhost/index.html",
                                             "finished https://app.localhost/index.html"}));
  // The program's own load is not the page's: the hook only hears of it once it started.
  EXPECT_EQ(line_at(log, "navigation cancelled"), -1) << log;
  EXPECT_EQ(asked, std::vector<std::string>{"main https://app.localhost/index.html"});
}

TEST_F(Webview2Driver, TheChromeSentinelIsCancelledAndFramesAreToldApart) {
  ASSERT_TRUE(start());
  view->load("index.html");
  pump();
  const std::string sentinel = "https://app.localhost/__quill_win_chrome__/close";
  d.navigate(sentinel, true);
  d.navigate("https://frame.example/inner", false);
  d.navigate("https://service.example/next", true);
  pump();
  EXPECT_EQ(asked, (std::vector<std::string>{"main https://app.localhost/index.html",
                                             "main " + sentinel, "sub https://frame.example/inner",
                                             "main https://service.example/next"}));
  const std::string log = d.log();
  EXPECT_GE(line_at(log, "navigation cancelled " + sentinel), 0) << log;
  EXPECT_GE(line_at(log, "FrameNavigationCompleted https://frame.example/inner"), 0) << log;
  // The cancelled navigation never started a load; the page's next one did.
  EXPECT_EQ(loads, (std::vector<std::string>{"started https://app.localhost/index.html",
                                             "finished https://app.localhost/index.html",
                                             "started https://service.example/next",
                                             "finished https://service.example/next"}));
}

TEST_F(Webview2Driver, NewWindowsAreHandledWithoutAWindowOfTheEngine) {
  ASSERT_TRUE(start());
  view->load("index.html");
  pump();
  d.new_window("https://service.example/popup");
  pump();
  EXPECT_EQ(opened, std::vector<std::string>{"https://service.example/popup"});
  EXPECT_GE(line_at(d.log(), "new window handled"), 0) << d.log();
}

TEST_F(Webview2Driver, ADownloadLandsUnderTheReservedNameAndAnExistingFileIsNeverOverwritten) {
  ASSERT_TRUE(start());
  view->load("index.html");
  pump();
  // The hook reserves a free name by creating the file, as the program's downloads do.
  const auto reserved = downloads / "report (1).pdf";
  download_answer = [&](DownloadEvent& e) {
    EXPECT_EQ(e.destination, downloads / "report.pdf");
    std::ofstream(reserved) << "";
    e.destination = reserved;
    e.reserved = true;
    return Decision::allow;
  };
  d.download("https://service.example/report", "C:\\engine\\Downloads\\report.pdf", "PDF-1");
  pump();
  ASSERT_EQ(finished, std::vector<std::string>{"ok " + reserved.string()}) << d.log();
  std::ifstream in(reserved);
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "PDF-1");

  // A destination that exists and is not the hook's reservation: the engine never gets it.
  const auto existing = downloads / "kept.txt";
  std::ofstream(existing) << "mine";
  download_answer = [&](DownloadEvent& e) {
    e.destination = existing;
    return Decision::allow;
  };
  finished.clear();
  d.download("https://service.example/kept", "C:\\engine\\Downloads\\kept.txt", "theirs");
  pump();
  EXPECT_EQ(finished, std::vector<std::string>{"failed "});
  EXPECT_GE(line_at(d.log(), "download cancelled"), 0) << d.log();
  std::ifstream kept(existing);
  std::getline(kept, body);
  EXPECT_EQ(body, "mine");
}

TEST_F(Webview2Driver, CookiesAreWrittenThroughTheCookieManagerListedDeletedAndCleared) {
  ASSERT_TRUE(start());
  view->load("index.html");
  pump();
  std::vector<Status> answers;
  bool confirms = true;
  ASSERT_TRUE(view->with_cookie_manager([&](Result<CookieManager*> m) {
    ASSERT_TRUE(m) << m.error();
    confirms = (*m)->confirms_stored();
    for (const char* name : {"session", "theme"}) {
      auto c = (*m)->create_cookie(name, std::string(name) + "-v", ".service.example", "/");
      ASSERT_TRUE(c) << c.error();
      ASSERT_TRUE(*c);
      ASSERT_TRUE((**c).set_expires(4102444800.0));
      ASSERT_TRUE((**c).set_http_only(true));
      ASSERT_TRUE((**c).set_secure(true));
      ASSERT_TRUE((**c).set_same_site(SameSite::strict));
      (*m)->add_or_update(std::move(*c));
    }
    (*m)->when_done([&](std::vector<Status> s) { answers = std::move(s); });
  }));
  pump([&] { return answers.size() == 2; });
  for (const auto& a : answers) EXPECT_TRUE(a) << a.error();
  // AddOrUpdateCookie has no completion: handed over is not stored.
  EXPECT_FALSE(confirms);
  const std::string log = d.log();
  EXPECT_GE(line_at(log, "AddOrUpdateCookie session .service.example/"), 0) << log;

  auto listed = from_worker<Result<std::vector<Cookie>>>([&] { return view->cookies(); });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const Cookie& first = listed->front();
  EXPECT_EQ(first.name, "session");
  EXPECT_EQ(first.value, "session-v");
  EXPECT_EQ(first.domain, ".service.example");
  EXPECT_TRUE(first.expires == 4102444800);
  EXPECT_TRUE(first.http_only == true);
  EXPECT_TRUE(first.secure == true);
  EXPECT_TRUE(first.same_site == SameSite::strict);
  EXPECT_GE(line_at(d.log(), "GetCookies \"\""), 0) << d.log();

  Status deleted = from_worker<Status>([&] { return view->delete_cookie(first); });
  EXPECT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(d.cookies().find("\"session\""), std::string::npos) << d.cookies();
  Status cleared = from_worker<Status>([&] { return view->clear_browsing_data(); });
  EXPECT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(d.cookies(), "[]");
}

// The window exists before its engine: the runtime makes the environment and then the
// controller, each answered later on the loop. Cookie calls made in between wait for it, as a
// restore started with the window does, and so do calls made while the engine is made again.
TEST_F(Webview2Driver, CookieCallsMadeBeforeTheEngineIsUpWaitForIt) {
  ASSERT_TRUE(start());
  ASSERT_EQ(line_at(d.log(), "CreateCoreWebView2Controller"), -1) << d.log();
  std::vector<Status> answers;
  ASSERT_TRUE(view->with_cookie_manager([&](Result<CookieManager*> m) {
    ASSERT_TRUE(m) << m.error();
    auto c = (*m)->create_cookie("session", "s1", ".service.example", "/");
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(*c);
    (*m)->add_or_update(std::move(*c));
    (*m)->when_done([&](std::vector<Status> s) { answers = std::move(s); });
  }));
  auto listed = from_worker<Result<std::vector<Cookie>>>([&] { return view->cookies(); });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers.front()) << answers.front().error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "session");
  const std::string log = d.log();
  const int controller = line_at(log, "CreateCoreWebView2Controller");
  EXPECT_GE(controller, 0) << log;
  EXPECT_GT(line_at(log, "AddOrUpdateCookie session"), controller) << log;

  pump();
  d.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  Status deleted = from_worker<Status>([&] { return view->delete_cookie(listed->front()); });
  EXPECT_TRUE(deleted) << deleted.error();
  const std::string again = d.log();
  const int failed = line_at(again, "ProcessFailed");
  ASSERT_GE(failed, 0) << again;
  const int made_again = line_at(again, "CreateCoreWebView2Controller", failed);
  EXPECT_GT(made_again, failed) << again;
  EXPECT_GT(line_at(again, "DeleteCookiesWithDomainAndPath"), made_again) << again;
  EXPECT_EQ(d.cookies(), "[]");
}

TEST_F(Webview2Driver, TheBackgroundTakesOnlyAnOpaqueOrAClearAlpha) {
  ASSERT_TRUE(start());
  pump();
  struct Case {
    std::uint8_t alpha;
    bool taken;
  };
  for (const Case c : {Case{255, true}, Case{0, true}, Case{128, false}, Case{254, false}}) {
    const Status st = view->driver()->set_background(10, 20, 30, c.alpha);
    EXPECT_EQ(static_cast<bool>(st), c.taken) << int{c.alpha};
    if (!st) {
      EXPECT_EQ(st.error(), "WebView2 takes an alpha of 0 or 255 only");
    }
  }
  // The last one taken stays.
  EXPECT_NE(d.state().find("\"background\":[0,10,20,30]"), std::string::npos) << d.state();
}

// Each page gets the zoom kept for it as it commits; what the user zooms is reported for the
// page on show, and so is a kept level the engine had to bring into its range, but never the
// driver's own setting.
TEST_F(Webview2Driver, EachPageGetsItsKeptZoomAndTheUsersZoomIsReportedForIt) {
  std::vector<std::string> zooms;
  config.zoom_for_page = [](const std::string& url) {
    if (url.ends_with("/big")) return 1.5;
    if (url.ends_with("/huge")) return 12.0;
    return 1.0;
  };
  config.on_zoom = [&zooms](const std::string& url, double level) {
    zooms.push_back(url + " " + std::to_string(level));
  };
  ASSERT_TRUE(start());
  auto zoom = [this] {
    const std::string state = d.state();
    const auto at = state.find("\"zoom\":");
    return at == std::string::npos ? -1.0 : std::stod(state.substr(at + 7));
  };
  view->load("https://service.example/big");
  pump();
  EXPECT_DOUBLE_EQ(zoom(), 1.5);
  EXPECT_TRUE(zooms.empty());

  d.user_zoom(2.0);
  pump();
  EXPECT_EQ(zooms, std::vector<std::string>{"https://service.example/big 2.000000"});

  // The next page: its own level, not the user's zoom of the page before; a zoom back to 1 is
  // the user's too.
  d.navigate("https://service.example/plain", true);
  pump();
  EXPECT_DOUBLE_EQ(zoom(), 1.0);
  d.user_zoom(1.5);
  d.user_zoom(1.0);
  pump();
  EXPECT_EQ(zooms, (std::vector<std::string>{"https://service.example/big 2.000000",
                                             "https://service.example/plain 1.500000",
                                             "https://service.example/plain 1.000000"}));

  // A kept level beyond the engine's range comes back as the level it shows.
  d.navigate("https://service.example/huge", true);
  pump();
  EXPECT_DOUBLE_EQ(zoom(), 5.0);
  EXPECT_EQ(zooms.back(), "https://service.example/huge 5.000000");
  EXPECT_EQ(zooms.size(), 4u) << d.log();
}

// Asked to let the page go (Quit): a page that would not ask goes at once; one that asks gets
// the engine's prompt over its window, brought up from the tray, and goes only when the user
// leaves. The navigation that brings the prompt is the driver's own: no hook hears of it and
// nothing loads.
TEST_F(Webview2Driver, APageThatAsksBeforeItGoesGetsItsPromptOverTheWindowAndMayStay) {
  ASSERT_TRUE(start());
  view->load("https://service.example/editor");
  pump();
  const auto loads_before = loads;
  const auto asked_before = asked;
  std::vector<std::string> answers;
  auto ask = [&] {
    ASSERT_TRUE(
        view->ask_to_leave([&](bool leave) { answers.push_back(leave ? "leave" : "stay"); }));
    pump();
  };
  const std::string leave_navigation = "Navigate https://app.localhost/__leave__";

  d.script_result("false");
  ask();
  EXPECT_EQ(answers, std::vector<std::string>{"leave"});
  EXPECT_EQ(line_at(d.log(), leave_navigation), -1) << d.log();

  d.script_result("true");
  ShowWindow(window, SW_HIDE);
  d.page_stays(true);
  ask();
  EXPECT_EQ(answers, std::vector<std::string>{"leave"}) << "the user stayed";
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_GE(line_at(d.log(), "beforeunload: the user stays", line_at(d.log(), leave_navigation)), 0)
      << d.log();

  d.page_stays(false);
  ask();
  EXPECT_EQ(answers, (std::vector<std::string>{"leave", "leave"}));
  EXPECT_GE(line_at(d.log(), "navigation cancelled https://app.localhost/__leave__"), 0) << d.log();
  EXPECT_EQ(loads, loads_before);
  EXPECT_EQ(asked, asked_before);
}

TEST_F(Webview2Driver, AContentProcessThatExitedLoadsThePageAgain) {
  ASSERT_TRUE(start());
  view->load("index.html");
  pump();
  d.navigate("https://service.example/home", true);
  pump();
  loads.clear();
  d.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  pump();
  EXPECT_EQ(loads, (std::vector<std::string>{"started https://service.example/home",
                                             "finished https://service.example/home"}));
}

TEST_F(Webview2Driver, AnEndedBrowserProcessMakesTheEngineAgainAndLoadsThePageAgain) {
  ASSERT_TRUE(start());
  view->load("index.html");
  pump();
  d.navigate("https://service.example/home", true);
  pump();
  loads.clear();
  d.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  pump();
  const std::string log = d.log();
  const int failed = line_at(log, "ProcessFailed");
  ASSERT_GE(failed, 0) << log;
  // A new environment and controller, the page scripts again, then the page.
  const int environment = line_at(log, "CreateCoreWebView2EnvironmentWithOptions", failed);
  const int controller = line_at(log, "CreateCoreWebView2Controller", failed);
  const int again = line_at(log, "Navigate https://service.example/home", failed);
  EXPECT_GT(environment, failed) << log;
  EXPECT_GT(controller, environment) << log;
  EXPECT_GT(line_at(log, "AddScriptToExecuteOnDocumentCreated", controller), controller) << log;
  EXPECT_GT(again, controller) << log;
  EXPECT_EQ(loads, (std::vector<std::string>{"started https://service.example/home",
                                             "finished https://service.example/home"}));
}

TEST_F(Webview2Driver, WithoutTheRuntimeTheStartFailsAfterAMessageBoxNamingIt) {
  d.runtime_missing(true);
  // The box is modal: a helper finds it by its title and answers it, as a user would.
  std::atomic<bool> seen{false};
  std::thread user([&] {
    for (int i = 0; i < 600 && !seen; ++i) {
      if (HWND box = FindWindowW(nullptr, L"Microsoft Edge WebView2 Runtime")) {
        seen = true;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        break;
      }
      Sleep(50);
    }
  });
  const ULONGLONG before = GetTickCount64();
  auto started = start();
  const ULONGLONG took = GetTickCount64() - before;
  user.join();
  EXPECT_TRUE(seen) << "the start returned after " << took << " ms without a box to be seen";
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("WebView2: no Microsoft Edge WebView2 Runtime (0x80070002", 0),
            0u)
      << started.error();
  view.reset();
}

}  // namespace
}  // namespace cinevo::platform::win32
