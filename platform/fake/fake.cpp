#include "platform/fake/fake.h"

#include <algorithm>
#include <iostream>

#include "base/files.h"

namespace cinevo::platform::fake {
namespace {

thread_local std::string t_thread_name;

Status injected(const FailSwitches& f, const std::string& op) {
  if (auto e = f.error(op)) return base::fail(*e);
  return {};
}

class FakeEngineCookie : public EngineCookie {
 public:
  FakeEngineCookie(Cookie c, const FailSwitches& f) : cookie(std::move(c)), failures(f) {}
  Status set_expires(double s) override {
    if (auto st = injected(failures, "set_expires"); !st) return st;
    cookie.expires = static_cast<std::int64_t>(s);
    return {};
  }
  Status set_http_only(bool on) override {
    if (auto st = injected(failures, "set_http_only"); !st) return st;
    cookie.http_only = on;
    return {};
  }
  Status set_secure(bool on) override {
    if (auto st = injected(failures, "set_secure"); !st) return st;
    cookie.secure = on;
    return {};
  }
  Status set_same_site(SameSite s) override {
    if (auto st = injected(failures, "set_same_site"); !st) return st;
    cookie.same_site = s;
    return {};
  }
  Cookie cookie;
  const FailSwitches& failures;
};

class FakeCookieManager : public CookieManager {
 public:
  FakeCookieManager(FakeWebView& view, const FailSwitches& f, std::set<std::string> refused)
      : view_(view), failures_(f), refused_(std::move(refused)) {}
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    if (auto st = injected(failures_, "create_cookie"); !st) return base::fail(st.error());
    Cookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = path;
    return std::unique_ptr<EngineCookie>(std::make_unique<FakeEngineCookie>(c, failures_));
  }
  Status add_or_update(EngineCookie& cookie) override {
    if (auto st = injected(failures_, "add_or_update"); !st) return st;
    auto& c = static_cast<FakeEngineCookie&>(cookie).cookie;
    if (refused_.count(c.name)) return base::fail("the cookie was refused");
    auto jar = view_.jar();
    std::erase_if(jar, [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    jar.push_back(c);
    view_.set_jar(std::move(jar));
    return {};
  }

 private:
  FakeWebView& view_;
  const FailSwitches& failures_;
  std::set<std::string> refused_;
};

}  // namespace

std::string current_thread_name() { return t_thread_name; }

// ---------------------------------------------------------------------------------------------
// FakeWebView

FakeWebView::FakeWebView(FakeApp& app, std::string label, const WindowConfig& config)
    : app_(app),
      label_(std::move(label)),
      config_scripts_(config.scripts),
      on_page_load_(config.on_page_load),
      on_navigation_(config.on_navigation),
      on_download_(config.on_download),
      on_new_window_(config.on_new_window),
      current_url_(config.url) {}

Status FakeWebView::navigate(const std::string& url) {
  if (auto st = injected(failures_, "navigate"); !st) return st;
  {
    std::lock_guard lock(mutex_);
    navigations_.push_back(url);
  }
  // Engines load asynchronously and ask the navigation policy for their own loads too.
  return app_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock()) self->simulate_navigation(url);
  });
}

Decision FakeWebView::simulate_navigation(const std::string& url) {
  if (on_navigation_ && on_navigation_(Navigation{url, true}) == Decision::cancel)
    return Decision::cancel;
  load(url);
  return Decision::allow;
}

Decision FakeWebView::simulate_frame_navigation(const std::string& url) {
  // A sub-frame's load changes neither the current page nor its page-load events.
  if (on_navigation_) return on_navigation_(Navigation{url, false});
  return Decision::allow;
}

void FakeWebView::load(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    current_url_ = url;
  }
  for (auto kind : {PageLoadEvent::Kind::started, PageLoadEvent::Kind::finished}) {
    const PageLoadEvent event{kind, url};
    if (on_page_load_) on_page_load_(*this, event);
    if (app_.page_load_) app_.page_load_(*this, event);
  }
}

void FakeWebView::simulate_new_window(const std::string& url) {
  if (on_new_window_) on_new_window_(url);
}

FakeWebView::DownloadAnswer FakeWebView::simulate_download(const std::string& url,
                                                           const std::filesystem::path& proposed) {
  DownloadEvent event{DownloadEvent::Kind::requested, url, proposed, std::nullopt, false};
  DownloadAnswer answer;
  if (on_download_) answer.decision = on_download_(*this, event);
  answer.destination = event.destination;
  answer.reserved = event.reserved;
  if (answer.decision == Decision::allow && !event.reserved && base::exists(event.destination)) {
    answer.refused = true;
    simulate_download_finished(url, std::nullopt, false);
  }
  return answer;
}

void FakeWebView::simulate_download_finished(const std::string& url,
                                             std::optional<std::filesystem::path> path,
                                             bool success) {
  DownloadEvent event{DownloadEvent::Kind::finished, url, {}, std::move(path), success};
  if (on_download_) on_download_(*this, event);
}

Status FakeWebView::evaluate_script(const std::string& script) {
  if (auto st = injected(failures_, "evaluate_script"); !st) return st;
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  return {};
}

Status FakeWebView::set_background_color(std::uint8_t, std::uint8_t, std::uint8_t,
                                         std::uint8_t) {
  return injected(failures_, "set_background_color");
}

Result<std::vector<Cookie>> FakeWebView::cookies() {
  // Engines answer cookie queries on the event loop; asking from it would deadlock.
  if (app_.on_main_thread()) return base::fail("cookie list requested on the event-loop thread");
  if (auto st = injected(failures_, "cookies"); !st) return base::fail(st.error());
  return jar();
}

Status FakeWebView::delete_cookie(const Cookie& cookie) {
  if (auto st = injected(failures_, "delete_cookie"); !st) return st;
  std::lock_guard lock(mutex_);
  std::erase_if(jar_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  return {};
}

Status FakeWebView::clear_browsing_data() {
  if (auto st = injected(failures_, "clear_browsing_data"); !st) return st;
  std::lock_guard lock(mutex_);
  ++clears_;
  return {};
}

Status FakeWebView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  if (auto st = injected(failures_, "with_cookie_manager"); !st) return st;
  std::set<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    refused = refused_;
  }
  return app_.post([weak = weak_from_this(), fn = std::move(fn), refused = std::move(refused)] {
    auto self = weak.lock();
    if (!self) {
      fn(base::fail("the web view is gone"));
      return;
    }
    if (auto e = self->failures_.error("cookie_manager")) {
      fn(base::fail(*e));
      return;
    }
    FakeCookieManager manager(*self, self->failures_, refused);
    fn(&manager);
  });
}

std::string FakeWebView::current_url() {
  std::lock_guard lock(mutex_);
  return current_url_;
}
std::vector<std::string> FakeWebView::navigations() {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<std::string> FakeWebView::scripts() {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<Cookie> FakeWebView::jar() {
  std::lock_guard lock(mutex_);
  return jar_;
}
void FakeWebView::set_jar(std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  jar_ = std::move(cookies);
}
void FakeWebView::refuse_cookie(const std::string& name) {
  std::lock_guard lock(mutex_);
  refused_.insert(name);
}
int FakeWebView::clear_count() {
  std::lock_guard lock(mutex_);
  return clears_;
}

// ---------------------------------------------------------------------------------------------
// FakeWindow

FakeWindow::FakeWindow(FakeApp& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      webview_(std::make_shared<FakeWebView>(app, config.label, config)) {
  state_.visible = config.visible;
  state_.decorations = config.decorations;
  state_.shadow = config.shadow;
  state_.title = config.title;
  state_.width = config.width;
  state_.height = config.height;
  state_.resizable = config.resizable;
  state_.user_agent = config.user_agent;
  state_.data_directory = config.data_directory;
}

Status FakeWindow::op(const std::string& name, const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  ops_.push_back(name);
  if (auto e = failures_.error(name)) return base::fail(*e);
  if (state_.destroyed) return base::fail("window destroyed");
  change(state_);
  return {};
}

Status FakeWindow::show() {
  return op("show", [](State& s) { s.visible = true; });
}
Status FakeWindow::hide() {
  return op("hide", [](State& s) { s.visible = false; });
}
Status FakeWindow::hide_native() {
  return op("hide_native", [](State& s) { s.visible = false; });
}
Status FakeWindow::minimize() {
  return op("minimize", [](State& s) { s.minimized = true; });
}
Status FakeWindow::unminimize() {
  return op("unminimize", [](State& s) { s.minimized = false; });
}
Status FakeWindow::maximize() {
  return op("maximize", [](State& s) { s.maximized = true; });
}
Status FakeWindow::unmaximize() {
  return op("unmaximize", [](State& s) { s.maximized = false; });
}
Result<bool> FakeWindow::is_maximized() {
  bool v = false;
  if (auto st = op("is_maximized", [&](State& s) { v = s.maximized; }); !st)
    return base::fail(st.error());
  return v;
}
Result<bool> FakeWindow::is_visible() {
  bool v = false;
  if (auto st = op("is_visible", [&](State& s) { v = s.visible; }); !st)
    return base::fail(st.error());
  return v;
}
Status FakeWindow::set_focus() {
  return op("set_focus", [](State& s) { s.focused = true; });
}
Status FakeWindow::set_always_on_top(bool on) {
  return op(std::string("set_always_on_top(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.always_on_top = on; });
}
Status FakeWindow::set_decorations(bool on) {
  return op(std::string("set_decorations(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.decorations = on; });
}
Status FakeWindow::set_shadow(bool on) {
  return op(std::string("set_shadow(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.shadow = on; });
}
Status FakeWindow::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
  return op("set_background_color", [=](State& s) { s.background = {r, g, b, a}; });
}
Status FakeWindow::bring_to_front() {
  return op("bring_to_front", [](State& s) {
    s.minimized = false;
    s.visible = true;
    s.focused = true;
  });
}
bool FakeWindow::apply_native_alpha(std::uint8_t alpha) {
  bool supported = false;
  auto st = op("apply_native_alpha(" + std::to_string(alpha) + ")", [&](State& s) {
    supported = native_alpha_ || alpha == 255;
    if (supported) s.alpha = alpha;
  });
  return st && supported;
}
Status FakeWindow::destroy() {
  auto st = op("destroy", [](State& s) { s.destroyed = true; s.visible = false; });
  if (!st) return st;
  {
    std::lock_guard lock(app_.mutex_);
    app_.windows_.erase(label_);
  }
  WindowEvent event{.kind = WindowEvent::Kind::destroyed};
  app_.window_event(*this, event);
  return {};
}

FakeWindow::State FakeWindow::state() {
  std::lock_guard lock(mutex_);
  return state_;
}
std::vector<std::string> FakeWindow::ops() {
  std::lock_guard lock(mutex_);
  return ops_;
}
bool FakeWindow::request_close() {
  WindowEvent event{.kind = WindowEvent::Kind::close_requested};
  app_.window_event(*this, event);
  if (event.prevent_close) return false;
  (void)destroy();
  return true;
}
void FakeWindow::set_focused(bool focused) {
  {
    std::lock_guard lock(mutex_);
    state_.focused = focused;
  }
  WindowEvent event{.kind = WindowEvent::Kind::focus_changed, .focused = focused};
  app_.window_event(*this, event);
}
void FakeWindow::set_native_alpha_supported(bool on) {
  std::lock_guard lock(mutex_);
  native_alpha_ = on;
}

// ---------------------------------------------------------------------------------------------
// FakeTray

Status FakeTray::set_menu(const Menu& menu) {
  if (auto st = injected(failures_, "set_menu"); !st) return st;
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return {};
}
Status FakeTray::set_visible(bool visible) {
  if (auto st = injected(failures_, "set_visible"); !st) return st;
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return {};
}
void FakeTray::set_shown(bool shown) {
  if (shown_.exchange(shown) == shown) return;
  if (config_.on_shown_changed) config_.on_shown_changed(shown);
}
Menu FakeTray::menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}
bool FakeTray::visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}
void FakeTray::choose(const std::string& item_id) {
  if (config_.on_menu) config_.on_menu(item_id);
}
void FakeTray::icon_event(const TrayIconEvent& event) {
  if (config_.on_icon_event) config_.on_icon_event(event);
}

// ---------------------------------------------------------------------------------------------
// FakeApp

FakeApp::FakeApp(AppContext context, std::vector<std::string> args, std::vector<Plugin> plugins,
                 PageLoadHook page_load, WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      plugins_(std::move(plugins)),
      page_load_(std::move(page_load)),
      window_event_(std::move(window_event)),
      main_thread_(std::this_thread::get_id()),
      app_data_dir_(std::filesystem::path("/nonexistent/fake-app-data")),
      downloads_dir_(std::filesystem::path("/nonexistent/fake-downloads")) {}

FakeApp::~FakeApp() = default;

Status FakeApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return base::fail("the event loop is gone");
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

Result<std::shared_ptr<Window>> FakeApp::create_window(WindowConfig config) {
  if (auto st = injected(failures_, "create_window"); !st) return base::fail(st.error());
  std::lock_guard lock(mutex_);
  if (windows_.count(config.label)) return base::fail("a window labelled " + config.label + " exists");
  auto w = std::make_shared<FakeWindow>(*this, config);
  w->fake_webview()->attach(weak_from_this());
  if (web_view_created_) web_view_created_(*w->fake_webview());
  windows_[config.label] = w;
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) {
  return fake_window(label);
}

std::vector<std::shared_ptr<Window>> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<TrayIcon>> FakeApp::create_tray(TrayConfig config) {
  if (auto st = injected(failures_, "create_tray"); !st) return base::fail(st.error());
  std::lock_guard lock(mutex_);
  auto t = std::make_shared<FakeTray>(std::move(config), tray_host_);
  trays_[t->id()] = t;
  return std::shared_ptr<TrayIcon>(t);
}

std::shared_ptr<TrayIcon> FakeApp::tray_by_id(const std::string& id) { return fake_tray(id); }

Status FakeApp::exit(int code) {
  if (auto st = injected(failures_, "exit"); !st) return st;
  return post([this, code] { dispatch_exit_request(code, false); });
}

void FakeApp::dispatch_exit_request(int code, bool restart) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    exit_requests_.push_back(code);
  }
  RunEvent event{RunEvent::Kind::exit_requested, code, restart};
  if (run_handler_) run_handler_(shared_from_this(), event);
  if (event.prevent_exit && !restart) return;
  cleanup_before_exit();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    exit_code_ = code;
  }
  RunEvent exit_event{RunEvent::Kind::exit, code, restart};
  if (run_handler_) run_handler_(shared_from_this(), exit_event);
  cv_.notify_all();
}

void FakeApp::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  dispatch_exit_request(0, true);
}

void FakeApp::cleanup_before_exit() {
  std::vector<std::shared_ptr<FakeTray>> trays;
  {
    std::lock_guard lock(mutex_);
    ++cleanups_;
    for (auto& [id, t] : trays_) trays.push_back(t);
  }
  for (auto& t : trays) (void)t->set_visible(false);
}

void FakeApp::exit_process(int code) {
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
  ended_ = true;
  if (!exit_code_) exit_code_ = code;
}

Result<std::filesystem::path> FakeApp::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}
Result<std::filesystem::path> FakeApp::downloads_dir() {
  std::lock_guard lock(mutex_);
  return downloads_dir_;
}

Status FakeApp::notify(const std::string& title, const std::string& body) {
  if (auto st = injected(failures_, "notify"); !st) return st;
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body, false});
  note_actions_.emplace_back();
  return {};
}

Status FakeApp::notify_with_action(const std::string& title, const std::string& body,
                                   std::function<void()> on_activate) {
  if (auto st = injected(failures_, "notify"); !st) return st;
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body, static_cast<bool>(on_activate)});
  note_actions_.push_back(std::move(on_activate));
  return {};
}

bool FakeApp::activate_notification(std::size_t index) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (index >= note_actions_.size() || !note_actions_[index]) return false;
    action = note_actions_[index];
  }
  return static_cast<bool>(post(std::move(action)));
}

Status FakeApp::show_in_file_manager(const std::filesystem::path& file) {
  if (auto st = injected(failures_, "show_in_file_manager"); !st) return st;
  std::lock_guard lock(mutex_);
  if (file_manager_)
    reveals_.push_back({Reveal::How::file_manager, file});
  else
    reveals_.push_back({Reveal::How::folder, file.parent_path()});
  return {};
}

void FakeApp::set_file_manager_present(bool present) {
  std::lock_guard lock(mutex_);
  file_manager_ = present;
}

Status FakeApp::set_autostart(bool enabled) {
  if (auto st = injected(failures_, "set_autostart"); !st) return st;
  std::lock_guard lock(mutex_);
  autostart_ = enabled;
  return {};
}

Result<bool> FakeApp::autostart_enabled() {
  std::lock_guard lock(mutex_);
  return autostart_;
}

void FakeApp::message_box(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  message_boxes_.push_back({title, text});
}

Status FakeApp::shell_open(const std::filesystem::path& program, const std::string& params) {
  {
    std::lock_guard lock(mutex_);
    launches_.push_back({program, params});
  }
  return injected(failures_, "shell_open");
}

Status FakeApp::do_open_url(const std::string& url) {
  if (auto st = injected(failures_, "open_url"); !st) return st;
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

Result<App::ProcessResult> FakeApp::run_process(const std::vector<std::string>& argv) {
  std::function<void(const std::vector<std::string>&)> observer;
  ProcessResult result;
  {
    std::lock_guard lock(mutex_);
    processes_.push_back(argv);
    observer = process_observer_;
    result = process_result_;
  }
  if (auto st = injected(failures_, "run_process"); !st) return base::fail(st.error());
  if (observer) observer(argv);
  return result;
}

std::vector<std::vector<std::string>> FakeApp::processes() {
  std::lock_guard lock(mutex_);
  return processes_;
}

void FakeApp::set_process_result(ProcessResult result) {
  std::lock_guard lock(mutex_);
  process_result_ = std::move(result);
}

void FakeApp::on_process(std::function<void(const std::vector<std::string>&)> observer) {
  std::lock_guard lock(mutex_);
  process_observer_ = std::move(observer);
}

Status FakeApp::spawn(std::optional<std::string> name, std::function<void()> body) {
  const std::string n = name.value_or("");
  {
    std::lock_guard lock(mutex_);
    if (failing_spawns_.count(n)) return base::fail("failed to spawn thread");
    spawned_.push_back(n);
  }
  std::thread([n, body = std::move(body), finished = finished_] {
    t_thread_name = n;
    body();
    finished->fetch_add(1);
  }).detach();
  return {};
}

void FakeApp::sleep(std::chrono::milliseconds duration) {
  double scale;
  {
    std::lock_guard lock(mutex_);
    delays_.push_back({t_thread_name, duration});
    scale = time_scale_;
  }
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(duration.count() * scale));
}

bool FakeApp::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  double scale;
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(timeout);
    scale = wait_scale_;
  }
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(timeout.count() * scale));
  return done.wait_for(real).has_value();
}

int FakeApp::finished_threads() const { return finished_->load(); }

std::chrono::system_clock::time_point FakeApp::now() {
  std::lock_guard lock(mutex_);
  return clock_.value_or(std::chrono::system_clock::now());
}

Status FakeApp::start(RunEventHandler handler, const SetupHook& setup) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  if (setup) {
    if (auto st = setup(std::static_pointer_cast<App>(shared_from_this())); !st) return st;
  }
  RunEvent ready{.kind = RunEvent::Kind::ready};
  if (run_handler_) run_handler_(shared_from_this(), ready);
  return {};
}

void FakeApp::pump() {
  for (;;) {
    std::function<void()> task;
    const auto time = now();
    {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        auto due = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
          return a.second.due < b.second.due;
        });
        if (due == timers_.end() || due->second.due > time) return;
        task = std::move(due->second.task);
        timers_.erase(due);
      }
    }
    task();
  }
}

std::uint64_t FakeApp::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto due = now() + delay;
  std::lock_guard lock(mutex_);
  const auto id = next_timer_++;
  timers_.emplace(id, Timer{due, std::move(task)});
  return id;
}

void FakeApp::cancel_timer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

void FakeApp::abandon_loop() {
  std::deque<std::function<void()>> tasks;
  std::map<std::uint64_t, Timer> timers;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  // Dropped outside the lock: a task's captures may reach the application when destroyed.
}

bool FakeApp::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !tasks_.empty(); });
  }
}

std::optional<int> FakeApp::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
bool FakeApp::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}
std::shared_ptr<FakeTray> FakeApp::fake_tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}
void FakeApp::set_app_data_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}
void FakeApp::set_downloads_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  downloads_dir_ = std::move(dir);
}
void FakeApp::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}
void FakeApp::fail_spawn(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_spawns_.insert(name);
}
void FakeApp::allow_spawn(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_spawns_.erase(name);
}
void FakeApp::set_time_scale(double scale) {
  std::lock_guard lock(mutex_);
  time_scale_ = scale;
  wait_scale_ = std::max(scale, 0.01);
}
void FakeApp::set_clock(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  clock_ = t;
}
void FakeApp::second_instance(std::vector<std::string> args, std::string cwd) {
  for (const auto& p : plugins_) {
    if (p.name == "single-instance" && p.on_second_instance) {
      auto cb = p.on_second_instance;
      (void)post([self = shared_from_this(), cb, args, cwd] {
        cb(std::static_pointer_cast<App>(self), args, cwd);
      });
    }
  }
}

void FakeApp::window_event(Window& window, WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

#define FAKE_GETTER(type, name, member) \
  type FakeApp::name() {                \
    std::lock_guard lock(mutex_);       \
    return member;                      \
  }
FAKE_GETTER(std::vector<std::string>, spawned, spawned_)
FAKE_GETTER(std::vector<Delay>, delays, delays_)
FAKE_GETTER(std::vector<std::chrono::milliseconds>, waits, waits_)
FAKE_GETTER(std::vector<Note>, notifications, notifications_)
FAKE_GETTER(std::vector<Reveal>, reveals, reveals_)
FAKE_GETTER(std::vector<Note>, message_boxes, message_boxes_)
FAKE_GETTER(std::vector<std::string>, opened_urls, opened_)
FAKE_GETTER(std::vector<Launch>, launches, launches_)
FAKE_GETTER(std::vector<int>, exit_codes, exit_codes_)
FAKE_GETTER(int, cleanups, cleanups_)
FAKE_GETTER(int, restarts, restarts_)
FAKE_GETTER(std::vector<std::optional<int>>, exit_requests, exit_requests_)
#undef FAKE_GETTER

// ---------------------------------------------------------------------------------------------
// FakeBuilder

FakeBuilder::~FakeBuilder() {
  if (app_) app_->abandon_loop();
}

Result<std::shared_ptr<App>> FakeBuilder::build(AppContext context) {
  for (const auto& p : plugins_)
    if (p.validate)
      if (auto st = p.validate(context); !st) return base::fail(st.error());
  app_ = std::make_shared<FakeApp>(std::move(context), args_, plugins_, page_load_, window_event_);
  return std::shared_ptr<App>(app_);
}

Status FakeBuilder::start(const std::shared_ptr<App>& app, RunEventHandler handler) {
  auto fake = std::static_pointer_cast<FakeApp>(app);
  return fake->start(std::move(handler), setup_);
}

int FakeBuilder::run(const std::shared_ptr<App>& app, RunEventHandler handler) {
  auto fake = std::static_pointer_cast<FakeApp>(app);
  if (auto st = fake->start(std::move(handler), setup_); !st) {
    std::cerr << "Failed to setup app: " << st.error() << '\n';
    return 101;
  }
  while (!fake->ended()) fake->wait_until([&] { return fake->ended(); }, std::chrono::hours(24));
  return fake->exit_code().value_or(0);
}

std::vector<std::string> FakeBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

}  // namespace cinevo::platform::fake
