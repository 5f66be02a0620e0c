// An in-memory, deterministic backend for wiring tests. The test's thread is the event-loop
// thread: it drives the loop with pump() / wait_until(). Sleeps and waits are recorded and
// scaled down, thread starts can be made to fail, and every window, web view, tray and
// facility keeps what was done to it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "platform/platform.h"

namespace cinevo::platform::fake {

class FakeApp;

// Operation names that should fail, with the error text to return.
class FailSwitches {
 public:
  void fail(const std::string& op, std::string error = "injected failure") {
    std::lock_guard lock(mutex_);
    errors_[op] = std::move(error);
  }
  void clear(const std::string& op) {
    std::lock_guard lock(mutex_);
    errors_.erase(op);
  }
  std::optional<std::string> error(const std::string& op) const {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(op);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> errors_;
};

// Posted work holds the view weakly: a view destroyed before its task runs drops the task.
class FakeWebView : public WebView, public std::enable_shared_from_this<FakeWebView> {
 public:
  FakeWebView(FakeApp& app, std::string label, const WindowConfig& config);

  std::string label() const override { return label_; }
  Status navigate(const std::string& url) override;
  Status evaluate_script(const std::string& script) override;
  Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a) override;
  Result<std::vector<Cookie>> cookies() override;
  Status delete_cookie(const Cookie& cookie) override;
  Status clear_browsing_data() override;
  Status with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) override;

  void attach(std::weak_ptr<App> app) { bind_app(std::move(app)); }

  // --- test side ---
  // A page-initiated navigation: asks the navigation hook, then loads (started, finished).
  Decision simulate_navigation(const std::string& url);
  // A sub-frame's navigation: asks the navigation hook only.
  Decision simulate_frame_navigation(const std::string& url);
  void simulate_new_window(const std::string& url);
  // Runs the download hook for a request. Like the real engine, a destination that exists
  // without being the hook's reservation is refused: the download then finishes at once as
  // failed, without a path, and `refused` is set.
  struct DownloadAnswer {
    Decision decision = Decision::allow;
    std::filesystem::path destination;
    bool reserved = false;
    bool refused = false;
  };
  DownloadAnswer simulate_download(const std::string& url, const std::filesystem::path& proposed);
  void simulate_download_finished(const std::string& url,
                                  std::optional<std::filesystem::path> path, bool success);

  std::string current_url();
  std::vector<std::string> navigations();  // every navigate() target, in order
  std::vector<std::string> scripts();      // every evaluated script, in order
  std::vector<Cookie> jar();
  void set_jar(std::vector<Cookie> cookies);
  void refuse_cookie(const std::string& name);  // the engine refuses to store it
  int clear_count();
  const std::vector<UserScript>& user_scripts() const { return config_scripts_; }
  FailSwitches& failures() { return failures_; }

 private:
  void load(const std::string& url);

  FakeApp& app_;
  std::string label_;
  std::vector<UserScript> config_scripts_;
  PageLoadHook on_page_load_;
  NavigationHook on_navigation_;
  DownloadHook on_download_;
  NewWindowHook on_new_window_;

  std::mutex mutex_;
  std::string current_url_;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
  std::vector<Cookie> jar_;
  std::set<std::string> refused_;
  int clears_ = 0;
  FailSwitches failures_;
};

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, const WindowConfig& config);

  std::string label() const override { return label_; }
  std::shared_ptr<WebView> webview() override { return webview_; }
  std::shared_ptr<FakeWebView> fake_webview() { return webview_; }

  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Result<bool> is_maximized() override;
  Result<bool> is_visible() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a) override;
  Status destroy() override;
  Status bring_to_front() override;
  bool apply_native_alpha(std::uint8_t alpha) override;
  Status hide_native() override;

  // --- test side ---
  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool always_on_top = false;
    bool decorations = true;
    bool shadow = true;
    bool destroyed = false;
    std::uint8_t alpha = 255;
    std::array<std::uint8_t, 4> background{0, 0, 0, 0};
    std::string title;
    double width = 0;
    double height = 0;
    bool resizable = true;
    std::string user_agent;
    std::optional<std::filesystem::path> data_directory;
  };
  State state();
  std::vector<std::string> ops();  // every command, in order ("show", "set_always_on_top(1)")
  // The window system asks to close it; true when it closed.
  bool request_close();
  void set_focused(bool focused);
  void set_native_alpha_supported(bool on);
  FailSwitches& failures() { return failures_; }

 private:
  Status op(const std::string& name, const std::function<void(State&)>& change);

  FakeApp& app_;
  std::string label_;
  std::shared_ptr<FakeWebView> webview_;
  std::mutex mutex_;
  State state_;
  std::vector<std::string> ops_;
  bool native_alpha_ = true;
  FailSwitches failures_;
};

class FakeTray : public TrayIcon {
 public:
  FakeTray(TrayConfig config, bool shown)
      : config_(std::move(config)), menu_(config_.menu), shown_(shown) {}
  std::string id() const override { return config_.id; }
  Status set_menu(const Menu& menu) override;
  Status set_visible(bool visible) override;
  bool shown() const override { return shown_; }

  // --- test side ---
  // A tray host appears or goes away; reported as the loop would.
  void set_shown(bool shown);
  Menu menu();
  bool visible();
  const TrayConfig& config() const { return config_; }
  void choose(const std::string& item_id);  // a menu choice, as the event loop delivers it
  void icon_event(const TrayIconEvent& event);
  FailSwitches& failures() { return failures_; }

 private:
  TrayConfig config_;
  std::mutex mutex_;
  Menu menu_;
  bool visible_ = true;
  std::atomic<bool> shown_;
  FailSwitches failures_;
};

struct Launch {
  std::filesystem::path program;
  std::string params;
};
struct Note {
  std::string title;
  std::string body;
  bool has_action = false;
  bool operator==(const Note&) const = default;
};
// What show_in_file_manager did: the file shown by the file manager, or its folder opened.
struct Reveal {
  enum class How { file_manager, folder };
  How how;
  std::filesystem::path path;
};
struct Delay {
  std::string thread;
  std::chrono::milliseconds duration;
  std::thread::id id = std::this_thread::get_id();  // tells unnamed threads apart
};

class FakeApp : public App {
 public:
  FakeApp(AppContext context, std::vector<std::string> args, std::vector<Plugin> plugins,
          PageLoadHook page_load, WindowEventHandler window_event);
  ~FakeApp() override;

  Status post(std::function<void()> task) override;
  bool on_main_thread() const override;
  Result<std::shared_ptr<Window>> create_window(WindowConfig config) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) override;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override;
  Status exit(int code) override;
  void restart() override;
  void cleanup_before_exit() override;
  void exit_process(int code) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> downloads_dir() override;
  Status notify(const std::string& title, const std::string& body) override;
  Status notify_with_action(const std::string& title, const std::string& body,
                            std::function<void()> on_activate) override;
  Status show_in_file_manager(const std::filesystem::path& file) override;
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() override;
  void message_box(const std::string& title, const std::string& text) override;
  Status shell_open(const std::filesystem::path& program, const std::string& params) override;
  Result<ProcessResult> run_process(const std::vector<std::string>& argv) override;
  Status spawn(std::optional<std::string> name, std::function<void()> body) override;
  void sleep(std::chrono::milliseconds duration) override;
  bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) override;
  std::chrono::system_clock::time_point now() override;
  int process_id() override { return 4242; }

  // --- test side ---
  // Makes the calling thread the event-loop thread and starts the run: setup hook, ready.
  // Returns the setup hook's status.
  Status start(RunEventHandler handler, const SetupHook& setup);
  // Runs queued tasks, and timers that are due, until none is left.
  void pump();
  // A task run on the loop once `delay` of the fake's time has passed (a backend's own timer,
  // such as a load retry); the id cancels it.
  std::uint64_t post_after(std::chrono::milliseconds delay, std::function<void()> task);
  void cancel_timer(std::uint64_t id);
  // The loop goes away, as at the end of a process: queued tasks and timers are dropped unrun
  // and later posts fail. Tasks hold the application, so a queue left behind keeps it alive.
  void abandon_loop();
  // Pumps until `done` holds or `limit` of real time passes; returns whether it held.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::optional<int> exit_code();  // set once an exit went through
  bool ended();

  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  std::shared_ptr<FakeTray> fake_tray(const std::string& id);
  void set_app_data_dir(Result<std::filesystem::path> dir);
  void set_downloads_dir(Result<std::filesystem::path> dir);
  // Prepares each web view as it is created, before anything can use it (failures, refusals).
  void on_web_view_created(std::function<void(FakeWebView&)> prepare) {
    web_view_created_ = std::move(prepare);
  }
  // Whether tray icons created from now on start shown by a tray host (default: yes).
  void set_tray_host(bool present);
  // Thread names whose start fails ("" for unnamed threads).
  void fail_spawn(const std::string& name);
  void allow_spawn(const std::string& name);
  // Real time slept per requested time (default 1/1000).
  void set_time_scale(double scale);
  // Moves the wall clock.
  void set_clock(std::chrono::system_clock::time_point t);
  // The single-instance callback, as a second launch would trigger it.
  void second_instance(std::vector<std::string> args, std::string cwd);

  std::vector<std::string> spawned();
  // How many spawned threads have returned (a worker that loops until quitting never does).
  int finished_threads() const;
  std::vector<Delay> delays();
  std::vector<std::chrono::milliseconds> waits();
  std::vector<Note> notifications();
  // The user activates notification `index` (in notifications() order): its action, if any,
  // is posted to the loop. False when it has none.
  bool activate_notification(std::size_t index);
  // Whether a file manager that can show a file is present (default yes).
  void set_file_manager_present(bool present);
  std::vector<Reveal> reveals();
  std::vector<Note> message_boxes();
  std::vector<std::string> opened_urls();
  std::vector<Launch> launches();
  // Programs run through run_process, and what the next runs answer (exit status 0 and no
  // output when nothing is set; "run_process" in failures() makes the start fail).
  std::vector<std::vector<std::string>> processes();
  void set_process_result(ProcessResult result);
  // Called with each run's arguments before it answers (on the calling thread).
  void on_process(std::function<void(const std::vector<std::string>&)> observer);
  std::vector<int> exit_codes();  // exit_process calls
  int cleanups();
  int restarts();
  std::vector<std::optional<int>> exit_requests();
  FailSwitches& failures() { return failures_; }

 protected:
  Status do_open_url(const std::string& url) override;

 private:
  friend class FakeWebView;
  friend class FakeWindow;
  void dispatch_exit_request(int code, bool restart);
  void window_event(Window& window, WindowEvent& event);

  std::vector<Plugin> plugins_;
  PageLoadHook page_load_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;

  std::atomic<std::thread::id> main_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  struct Timer {
    std::chrono::system_clock::time_point due;
    std::function<void()> task;
  };
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t next_timer_ = 1;
  bool ended_ = false;
  std::optional<int> exit_code_;

  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::shared_ptr<FakeTray>> trays_;
  Result<std::filesystem::path> app_data_dir_;
  Result<std::filesystem::path> downloads_dir_;
  bool autostart_ = false;
  bool tray_host_ = true;
  std::set<std::string> failing_spawns_;
  double time_scale_ = 0.001;
  double wait_scale_ = 0.01;
  std::optional<std::chrono::system_clock::time_point> clock_;

  std::function<void(FakeWebView&)> web_view_created_;
  std::vector<std::string> spawned_;
  // Shared with the detached threads, which may outlive the application object.
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
  std::vector<Delay> delays_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<Note> notifications_;
  std::vector<std::function<void()>> note_actions_;  // parallel to notifications_
  bool file_manager_ = true;
  std::vector<Reveal> reveals_;
  std::vector<Note> message_boxes_;
  std::vector<std::string> opened_;
  std::vector<Launch> launches_;
  std::vector<std::vector<std::string>> processes_;
  ProcessResult process_result_;
  std::function<void(const std::vector<std::string>&)> process_observer_;
  std::vector<int> exit_codes_;
  std::vector<std::optional<int>> exit_requests_;
  int cleanups_ = 0;
  int restarts_ = 0;
  FailSwitches failures_;
};

class FakeBuilder : public Builder {
 public:
  explicit FakeBuilder(std::vector<std::string> args = {}) : args_(std::move(args)) {}
  // Abandons the loop of the application it built (the end of the test's process).
  ~FakeBuilder() override;
  Result<std::shared_ptr<App>> build(AppContext context) override;
  // Runs the loop on the calling thread until an exit goes through.
  int run(const std::shared_ptr<App>& app, RunEventHandler handler) override;

  // --- test side ---
  // Starts the run without blocking: setup hook and ready. The test then pumps.
  Status start(const std::shared_ptr<App>& app, RunEventHandler handler);
  std::vector<std::string> plugin_names() const;
  std::shared_ptr<FakeApp> app() const { return app_; }

 private:
  std::vector<std::string> args_;
  std::shared_ptr<FakeApp> app_;
};

// The name the current thread was started with through FakeApp::spawn ("" otherwise).
std::string current_thread_name();

}  // namespace cinevo::platform::fake
