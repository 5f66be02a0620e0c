// The Win32 backend's classes: the application with its message loop, windows holding a web
// view over the build's engine (engine_win32.h), tray icons. Every window, menu and tray call
// happens on the event-loop thread (the thread that runs the message loop); other threads hand
// their calls to its task queue and wait for the answer.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/completion.h"
#include "base/utf16.h"
#include "platform/engine_view.h"
#include "platform/platform.h"
#include "platform/task_queue.h"
#include "platform/win32/engine_win32.h"
#include "platform/win32/handles.h"

namespace cinevo::platform::win32 {

// UTF-8 and the system's UTF-16.
using base::narrow;
using base::widen;
// The system's message for an error code, without the trailing line break.
std::string error_text(DWORD code);
std::string last_error_text();
// Names the calling thread where the system keeps thread names (Windows 10 1607 and later).
void name_this_thread(const std::string& name);

// Window messages of the backend.
inline constexpr UINT kRunTasks = WM_APP + 1;      // the loop's queue has work
inline constexpr UINT kTrayCallback = WM_APP + 2;  // Shell_NotifyIconW's callback message
inline constexpr UINT kStopLoop = WM_APP + 3;      // wParam: exit code

// What the message loop does for the task queue: a posted message wakes it, SetTimer on the
// message window times it, GetTickCount64 is its clock. Shared by the loop and the queue's
// native part, which may outlive the loop's window.
struct LoopWindow {
  std::mutex mutex;
  HWND window = nullptr;  // null before start() and after the loop's end
  bool missed = false;    // a wake came while there was no window
  std::map<UINT_PTR, std::function<void()>> timers;  // event-loop thread only
  UINT_PTR next_timer = 1;
};

class MessageNativeLoop final : public NativeLoop {
 public:
  explicit MessageNativeLoop(std::shared_ptr<LoopWindow> target) : target_(std::move(target)) {}
  void wake(std::weak_ptr<TaskQueue> queue) override;
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override;
  std::chrono::milliseconds monotonic() override;

 private:
  std::shared_ptr<LoopWindow> target_;
};

// The event-loop thread's message loop, whose message-only window drains the task queue of
// every backend and fires its timers.
class MessageLoop {
 public:
  using Task = std::function<void()>;
  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Event-loop thread: makes the message window; the calling thread becomes the loop thread.
  Status start();
  const std::shared_ptr<TaskQueue>& queue() const { return queue_; }
  // Runs the message loop until quit(); returns the code given to quit().
  int run();
  void quit(int code);
  HWND window() const { return window_.get(); }
  // Event-loop thread: called when the user's session ends (log-off, shut-down). The session
  // waits while the loop runs on (at most 10 s) for an exit to go through.
  void on_session_end(Task handler) { session_end_ = std::move(handler); }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  void fire_timer(UINT_PTR id);
  void session_ending();

  std::shared_ptr<LoopWindow> target_ = std::make_shared<LoopWindow>();
  std::shared_ptr<TaskQueue> queue_;
  OwnedWindow window_;
  OwnedWindow session_window_;  // hears the session's end, which message-only windows do not
  Task session_end_;
  bool quit_asked_ = false;
  int exit_code_ = 0;
};

class Win32App;

class Win32Window final : public Window, public std::enable_shared_from_this<Win32Window> {
 public:
  Win32Window(std::weak_ptr<Win32App> app, std::shared_ptr<TaskQueue> loop, std::string label);
  std::string label() const override { return label_; }
  std::shared_ptr<WebView> webview() override { return view_; }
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

  // Event-loop thread only. Makes the window, its view and the build's engine in it; the
  // first page follows with load_first_page.
  Status create(const WindowConfig& config, HICON icon);
  void load_first_page(const std::string& url) { view_->load(url); }
  HWND hwnd() const { return hwnd_.get(); }
  void destroy_quietly();

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT hit_test(LPARAM lp) const;
  Status start_view(const WindowConfig& config);
  void fit_engine();
  void restore_now(HWND h);
  Status command(const char* what, std::function<void(HWND)> fn);
  template <class T>
  Result<T> on_window(const char* what, std::function<Result<T>(HWND)> fn);
  void deliver(WindowEvent& event);

  std::weak_ptr<Win32App> app_;
  std::shared_ptr<TaskQueue> loop_;
  const std::string label_;
  std::shared_ptr<EngineView> view_;  // made by create
  // Event-loop thread only. The engine is the view's while attached, and gone at WM_DESTROY.
  Win32Engine* engine_ = nullptr;
  // The brush is declared first so that it outlives the window that paints with it; the window
  // procedure gives the window up at WM_DESTROY.
  OwnedGdi<HBRUSH> background_;
  OwnedWindow hwnd_;
  bool resizable_ = true;
  bool decorated_ = false;
  FrameGeometry frame_;
  bool quiet_ = false;
  // Under a window manager that answers a minimise late (Wine on X11), its answer can arrive
  // after the program has restored the window again; that stale minimise is dropped.
  bool minimise_asked_ = false;
  ULONGLONG stale_minimise_until_ = 0;
};

class Win32Tray final : public TrayIcon, public std::enable_shared_from_this<Win32Tray> {
 public:
  Win32Tray(std::shared_ptr<TaskQueue> loop, TrayConfig config, UINT taskbar_created);
  ~Win32Tray() override;
  std::string id() const override { return config_.id; }
  Status set_menu(const Menu& menu) override;
  Status set_visible(bool visible) override;
  bool shown() const override { return shown_; }

  // Event-loop thread only.
  Status create(OwnedIcon icon);
  void remove();
  HWND hwnd() const { return hwnd_.get(); }
  bool hidden() const { return !visible_; }
  // A balloon from the icon; `on_activate` runs when the user clicks it.
  Status balloon(const std::string& title, const std::string& body,
                 std::function<void()> on_activate);

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  bool add_icon();
  void popup_menu();
  void icon_event(TrayIconEvent::Kind kind, TrayIconEvent::Button button,
                  TrayIconEvent::State state);
  NOTIFYICONDATAW data() const;

  std::shared_ptr<TaskQueue> loop_;
  TrayConfig config_;
  const UINT taskbar_created_;
  std::atomic<bool> shown_{false};
  // Event-loop thread only. The icon outlives the window whose procedure adds it again.
  OwnedIcon icon_;
  OwnedWindow hwnd_;
  Menu menu_;
  bool visible_ = true;
  bool removed_ = false;
  std::function<void()> balloon_action_;

  friend class Win32App;
};

class Win32App final : public App {
 public:
  Win32App(AppContext context, std::vector<std::string> args, PageLoadHook page_load,
           SetupHook setup, WindowEventHandler window_event);
  ~Win32App() override;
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
  void sleep(std::chrono::milliseconds duration) override;
  bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) override;
  std::chrono::system_clock::time_point now() override;
  int process_id() override;

  // Building and running.
  using SecondInstanceCallback =
      std::function<void(const std::shared_ptr<App>&, std::vector<std::string>, std::string)>;
  Status claim_single_instance(SecondInstanceCallback callback);
  Status start_loop() { return main_loop_.start(); }
  int run(RunEventHandler handler);
  // The event loop's task queue, as the windows, web views and trays hold it.
  std::shared_ptr<TaskQueue> queue() const { return loop_; }

  // Event-loop thread only.
  void window_event(Window& window, WindowEvent& event);
  void forget_window(const Win32Window* window);
  // The application's page at `path` ("/index.html"); empty when none.
  std::optional<AppPage> app_page(const std::string& path) const;
  PageLoadHook app_page_load() const { return page_load_; }
  HICON icon();

 protected:
  Status do_open_url(const std::string& url) override;

 private:
  Result<std::shared_ptr<Window>> create_window_now(WindowConfig config);
  void request_exit(int code, bool restart);
  void do_restart();
  void cleanup_now();
  void deliver_run_event(RunEvent& event);
  void launch_received(const std::string& message);
  void stop_instance_pipe();
  std::wstring autostart_value_name() const;

  MessageLoop main_loop_;
  std::shared_ptr<TaskQueue> loop_ = main_loop_.queue();
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;

  // The icon made from the context's image, when it came to that; declared before the windows
  // so that it outlives every window that shows it.
  OwnedIcon made_icon_;
  std::mutex windows_mutex_;
  std::vector<std::shared_ptr<Win32Window>> windows_;
  std::mutex trays_mutex_;
  std::vector<std::shared_ptr<Win32Tray>> trays_;

  // Event-loop thread only.
  bool shutting_down_ = false;
  // Borrowed: a shared or system icon, or made_icon_; every window refers to it and every tray
  // holds a copy.
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;

  // Single instance.
  SecondInstanceCallback on_second_instance_;
  OwnedHandle instance_mutex_;
  std::wstring pipe_name_;
  std::shared_ptr<std::atomic<bool>> instance_stop_ = std::make_shared<std::atomic<bool>>(false);

  std::atomic<bool> cleaned_up_{false};
};

}  // namespace cinevo::platform::win32
