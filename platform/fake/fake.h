// An in-memory, deterministic backend for wiring tests. The test's thread is the event-loop
// thread: it drives the loop and the fake's clock with pump(), run_until(), run_until_idle()
// and advance(). Time is the fake's own: sleeps, waits and timers end only when the test moves
// the clock, so no test waits on the wall clock. Sleeps and waits are recorded, thread starts
// can be made to fail, and every window, web view, tray and facility keeps what was done to it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "platform/load_policy.h"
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
  FakeWebView(const FakeWebView&) = delete;
  FakeWebView& operator=(const FakeWebView&) = delete;

  std::string label() const override { return label_; }
  Status navigate(const std::string& url) override;
  Status evaluate_script(const std::string& script) override;
  Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a) override;
  Result<std::vector<Cookie>> cookies() override;
  Status delete_cookie(const Cookie& cookie) override;
  Status clear_browsing_data() override;
  Status with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) override;
  Status ask_user(const std::string& question, std::function<void(PromptAnswer)> answered) override;
  Status ask_to_leave(std::function<void(bool leave)> answer) override;

  void attach(std::weak_ptr<App> app) { bind_app(std::move(app)); }
  // Starts loading the window's first page on the event loop.
  void load_first_page(const std::string& url);

  // --- test side ---
  // Loads run through the same load policy as the real backends: the window's first page is
  // loaded when the window is created, program navigations wait until it is up, and a page
  // that cannot be reached for want of network keeps the current page and is retried on the
  // fake's timers (post_after). Event-loop thread (the test's) only, like the engine.
  //
  // A page-initiated navigation: asks the navigation hook, then loads.
  Decision simulate_navigation(const std::string& url);
  // By default a load runs through at once (started, committed, finished). Held, each load
  // stays under way after its start until the test finishes or fails it.
  void hold_loads(bool on);
  // The URL of the load under way, if any.
  std::optional<std::string> loading();
  // Commits and finishes the load under way; false without one.
  bool finish_load();
  // The load under way fails, before its commit or (`committed`) after it; false without one.
  // Whether the engine's error page shows is the load policy's answer.
  bool fail_load(LoadFailure why, bool committed = false);
  // Without network, a load of an http(s) page fails at once before its commit. A change is
  // reported as the engine's network monitor reports it.
  void set_network(bool available);
  bool retry_pending() const { return retry_timer_ != 0; }
  // Pages the engine's error page was shown for, in order.
  std::vector<std::string> error_pages();
  // Every main-frame load that started, by target URL, in order (retries included).
  std::vector<std::string> started_loads();
  // The engine's content process ends (killed, crashed): the load under way, if any, goes with
  // it, and the load policy hears of it at the fake's elapsed time.
  void simulate_content_process_gone();
  // The part of the engine that keeps cookies ends and another takes over: the cookies with no
  // expiry (kept in memory only) are gone, and the cookie-store-lost hook hears of it.
  void simulate_network_process_gone();
  // The pages the program's unavailable page was shown for, in order.
  std::vector<std::string> unavailable_pages();
  // A sub-frame's navigation: asks the navigation hook only.
  Decision simulate_frame_navigation(const std::string& url);
  void simulate_new_window(const std::string& url);
  // A page's permission request, as the engine hands it to the permission hook (event-loop
  // thread). The returned value is the engine's answer once there is one.
  std::shared_ptr<std::optional<bool>> simulate_permission_request(PermissionRequest request);
  // The program's prompt on show, if any, and the user answering it.
  std::optional<std::string> prompt();
  bool answer_prompt(PromptAnswer answer);
  int prompts_shown();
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

  // The page's zoom, as the real backends keep it: each committed page takes the level the
  // program keeps for it, and a zoom command steps it and tells the program.
  double zoom();
  void zoom_by(PageCommand command);

  // The page's beforeunload handler: with it on, ask_to_leave shows its prompt and waits for
  // the user's answer; without it the page answers leave at once (on the loop thread, inside
  // the call).
  void set_leave_prompt(bool on);
  int leave_prompts();  // prompts shown so far
  // The user answers the prompt on show; false when none is.
  bool answer_leave_prompt(bool leave);

  std::string current_url();
  std::vector<std::string> navigations();  // every navigate() target, in order
  std::vector<std::string> scripts();      // every evaluated script, in order
  std::vector<Cookie> jar();
  void set_jar(std::vector<Cookie> cookies);
  // Runs `then` once, on the caller's thread, after the next cookie list has been taken and
  // before it is answered: what the engine does in between.
  void after_next_cookie_list(std::function<void()> then) {
    std::lock_guard lock(mutex_);
    after_cookie_list_ = std::move(then);
  }
  void refuse_cookie(const std::string& name);  // the engine refuses to store it
  // Whether the cookie writer's answers confirm a store (as WebKit's do) or only a hand-over
  // (as WebView2's do); not confirming unless told.
  void set_confirms_stored(bool on) {
    std::lock_guard lock(mutex_);
    confirms_stored_ = on;
  }
  int clear_count();
  void mark_destroyed() {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
  }
  const std::vector<UserScript>& user_scripts() const { return config_scripts_; }
  FailSwitches& failures() { return failures_; }

 private:
  // The engine's part of a program load: the hook is asked, then the load begins.
  void engine_load(const std::string& url);
  // The load starts, the engine reporting `engine_url` (the target for program loads, the
  // page on show for the page's own).
  void begin_load(const std::string& url, const std::string& engine_url);
  // Carries out the policy's actions; true when they let the engine's error page show.
  bool apply(const LoadActions& actions);
  void deliver(PageLoadEvent::Kind kind, const std::string& url);

  FakeApp& app_;
  std::string label_;
  std::vector<UserScript> config_scripts_;
  PageLoadHook on_page_load_;
  NavigationHook on_navigation_;
  DownloadHook on_download_;
  NewWindowHook on_new_window_;
  CookieStoreLostHook on_cookie_store_lost_;
  PermissionHook on_permission_;
  std::optional<std::string> prompt_;  // event-loop thread only, as the prompt below
  std::function<void(PromptAnswer)> prompt_answered_;
  int prompts_shown_ = 0;
  std::function<double(const std::string&)> zoom_for_page_;
  std::function<void(const std::string&, double)> on_zoom_;

  std::mutex mutex_;
  std::string current_url_;
  double zoom_ = 1.0;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
  std::vector<Cookie> jar_;
  std::set<std::string> refused_;
  bool confirms_stored_ = false;
  int clears_ = 0;
  bool destroyed_ = false;  // its window is gone: program calls fail
  std::function<void()> after_cookie_list_;
  std::vector<std::string> error_pages_;
  std::vector<std::string> started_loads_;
  std::vector<std::string> unavailable_pages_;
  FailSwitches failures_;
  bool leave_prompt_ = false;
  int leave_prompts_ = 0;
  std::function<void(bool)> leave_answer_;  // the prompt on show

  // Event-loop thread only.
  LoadPolicy policy_;
  std::optional<std::string> loading_;
  bool hold_ = false;
  bool network_ = true;
  std::uint64_t retry_timer_ = 0;
};

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, const WindowConfig& config);
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;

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
  // A window key the page left alone, as the backends carry it out: offered to the program's
  // hook first; else close is the window's close, zooms step the page's zoom, and the others
  // are recorded in ops() as "command(<name>)". True when the program's hook took it.
  bool press(PageCommand command);
  void set_focused(bool focused);
  void set_native_alpha_supported(bool on);
  FailSwitches& failures() { return failures_; }

 private:
  Status op(const std::string& name, const std::function<void(State&)>& change);

  FakeApp& app_;
  std::string label_;
  std::shared_ptr<FakeWebView> webview_;
  std::function<bool(PageCommand)> on_command_;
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
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;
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
  std::chrono::milliseconds at{0};  // the fake's time when the sleep began (see elapsed())
};

// The loop's queue, the fake's clock and the threads started through FakeApp::spawn, under one
// lock so that "idle" is one consistent reading. Shared with those threads, which may outlive
// the application object.
struct FakeLoop {
  std::mutex mutex;
  std::condition_variable changed;  // the driver: something happened that may end its wait
  std::condition_variable tick;     // blocked threads: the clock moved or a wait was answered
  std::chrono::milliseconds elapsed{0};  // monotonic; only the test's driving moves it
  std::uint64_t changes = 0;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, std::string> live;  // spawned threads still running: serial, name
  int finished = 0;
};

class FakeApp : public App {
 public:
  FakeApp(AppContext context, std::vector<std::string> args, std::vector<Plugin> plugins,
          PageLoadHook page_load, WindowEventHandler window_event);
  ~FakeApp() override;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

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
  Result<NotificationId> show_notification(Notification note) override;
  void close_notification(NotificationId id) override;
  Status show_in_file_manager(const std::filesystem::path& file) override;
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() override;
  void message_box(const std::string& title, const std::string& text) override;
  Status shell_open(const std::filesystem::path& program, const std::string& params) override;
  Result<ProcessResult> run_process(const std::vector<std::string>& argv) override;
  Status spawn(std::optional<std::string> name, std::function<void()> body) override;
  // Both block the calling thread on the fake's clock: a sleep ends once the test has moved
  // the clock past its deadline; a wait ends as soon as `done` is sent (true) or once the
  // clock passes its time-out (false). On the event-loop thread, which the test drives, the
  // loop's own time passes instead: the clock moves on as soon as the other threads are idle
  // (queued tasks and timers wait, as behind a real sleep).
  void sleep(std::chrono::milliseconds duration) override;
  bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) override;
  // The wall clock: a fixed start plus the fake's elapsed time (see set_clock).
  std::chrono::system_clock::time_point now() override;
  int process_id() override { return 4242; }

  // --- test side ---
  // Makes the calling thread the event-loop thread and starts the run: setup hook, ready.
  // Returns the setup hook's status.
  Status start(RunEventHandler handler, const SetupHook& setup);
  // Runs queued tasks, and timers that are due, until none is left. Never moves the clock.
  void pump();
  // A task run on the loop once `delay` of the fake's time has passed (a backend's own timer,
  // such as a load retry); the id cancels it.
  std::uint64_t post_after(std::chrono::milliseconds delay, std::function<void()> task);
  void cancel_timer(std::uint64_t id);

  // Driving the clock. The system is idle when no task is queued, no timer is due, and every
  // thread started through spawn() that is still running is blocked in a fake sleep or wait
  // that has not yet ended (its deadline is ahead and its signal not sent). A thread blocked
  // anywhere else (a file, a lock, a plain OneShot, the network) counts as busy: the driver
  // waits for it. Threads the test starts itself are not seen: start them through spawn().
  //
  // Runs the loop until `done` holds. Whenever the system is idle and `done` does not hold, the
  // clock moves to the next deadline (the earliest sleep, wait time-out or timer). False when
  // nothing is left to happen within `horizon` of the fake's time, after 100000 moves, or when
  // the system stays busy for 30 s of real time (a failure, reported on stderr).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds horizon = std::chrono::hours(1));
  // Runs the loop until the system is idle, without moving the clock: whatever can happen
  // without time passing has happened. False only on the failures above.
  bool run_until_idle();
  // Moves the clock forward by `d` through every deadline on the way, letting the system
  // settle at each as a real clock would, and settles again at the end. False only on the
  // failures above.
  bool advance(std::chrono::milliseconds d);
  // The fake's time since the application was made; moved only by the calls above and by
  // sleeps and waits on the event-loop thread.
  std::chrono::milliseconds elapsed();
  // The loop goes away, as at the end of a process: queued tasks and timers are dropped unrun
  // and later posts fail. Tasks hold the application, so a queue left behind keeps it alive.
  void abandon_loop();
  // The same as run_until, for code written before it.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds horizon = std::chrono::hours(1)) {
    return run_until(done, horizon);
  }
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
  // Sets the wall clock that now() reads (it starts at 2026-01-01T00:00:00Z). Wakes nobody:
  // sleeps, waits and timers run on the fake's monotonic time, as real ones do.
  void set_clock(std::chrono::system_clock::time_point t);
  // The single-instance callback, as a second launch would trigger it.
  void second_instance(std::vector<std::string> args, std::string cwd);

  std::vector<std::string> spawned();
  // How many spawned threads have returned (a worker that loops until quitting never does).
  int finished_threads();
  std::vector<Delay> delays();
  std::vector<std::chrono::milliseconds> waits();
  std::vector<Note> notifications();
  // The user activates notification `index` (in notifications() order): its action, if any,
  // is posted to the loop. False when it has none.
  bool activate_notification(std::size_t index);
  // The user dismisses notification `index`: its on_closed, if any, is posted. False when it
  // is no longer on show.
  bool dismiss_notification(std::size_t index);
  // Ids the program closed with close_notification, in order.
  std::vector<NotificationId> closed_notifications();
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

  // How a drive ended.
  enum class Drive { done, horizon, stuck };
  // The driving loop behind run_until, advance and the event-loop thread's own sleeps and
  // waits. `run_loop` false: the loop thread is the one waiting, so tasks and timers wait.
  Drive drive(const std::function<bool()>& done, std::chrono::milliseconds end, bool run_loop);
  bool quiet(bool run_loop);  // idle, as above (lock held)
  std::optional<std::chrono::milliseconds> next_deadline(bool run_loop);  // lock held
  void move_clock(std::chrono::milliseconds to);                           // lock held
  // Blocks a thread other than the loop's until the clock passes `deadline` or `done` is sent.
  bool block(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
             base::OneShot<bool>* done);
  void report_stuck(const char* why);

  std::atomic<std::thread::id> main_thread_;
  std::shared_ptr<FakeLoop> loop_ = std::make_shared<FakeLoop>();
  std::mutex& mutex_ = loop_->mutex;
  std::deque<std::function<void()>> tasks_;
  struct Timer {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };
  struct Blocked {
    std::chrono::milliseconds deadline;
    base::OneShot<bool>* done;  // null for a sleep
    std::uint64_t serial;       // the spawned thread's, 0 for any other thread
    std::string thread;
  };
  std::map<std::uint64_t, Blocked> blocked_;
  std::uint64_t next_blocked_ = 1;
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
  // now() is this plus the elapsed time.
  std::chrono::system_clock::time_point wall_base_{std::chrono::seconds(1767225600)};

  std::function<void(FakeWebView&)> web_view_created_;
  std::vector<std::string> spawned_;
  std::vector<Delay> delays_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<Note> notifications_;
  struct NoteState {
    NotificationId id = 0;
    std::function<void()> on_activate;
    std::function<void()> on_closed;
    bool open = true;
  };
  std::vector<NoteState> note_states_;  // parallel to notifications_
  NotificationId next_note_id_ = 1;
  std::vector<NotificationId> closed_notes_;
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
  FakeBuilder(const FakeBuilder&) = delete;
  FakeBuilder& operator=(const FakeBuilder&) = delete;
  // Abandons the loop of the application it built (the end of the test's process).
  ~FakeBuilder() override;
  Result<std::shared_ptr<App>> build(AppContext context) override;
  // Runs the loop on the calling thread until an exit goes through, moving the fake's clock
  // whenever the system is idle. With nothing left to happen and no exit it reports that on
  // stderr and returns -1 (a real loop would wait for ever).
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
