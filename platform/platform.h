// The desktop-shell platform: application, windows, web views, tray, facilities, threads and
// time. One interface, several backends (GTK on Linux, an in-memory fake for tests, Win32
// later). No toolkit type appears here; the executable picks a backend by what it links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/completion.h"
#include "base/result.h"
#include "platform/context.h"

namespace cinevo::platform {

using base::Result;
using base::Status;
using Json = nlohmann::json;

class App;
class Window;
class WebView;

// ---------------------------------------------------------------------------------------------
// Web view

enum class SameSite { none, lax, strict };

// A cookie as the engine reports it. Absent fields are ones the engine did not give.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  std::optional<std::int64_t> expires;  // seconds since 1970; absent for a session cookie
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<SameSite> same_site;
};

// The engine's own steps for writing one cookie, so a failure names the step that failed.
class EngineCookie {
 public:
  virtual ~EngineCookie() = default;
  virtual Status set_expires(double seconds_since_1970) = 0;
  virtual Status set_http_only(bool on) = 0;
  virtual Status set_secure(bool on) = 0;
  virtual Status set_same_site(SameSite same_site) = 0;
};

// The engine's cookie writer, handed to with_cookie_manager's closure on the event-loop thread
// and valid only while that closure runs. It never turns the event loop itself: cookies are
// handed to the engine one after the other and the engine's answers come back in one reply.
class CookieManager {
 public:
  virtual ~CookieManager() = default;
  // A success without a cookie object is possible on some engines; callers treat it as failure.
  virtual Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                              const std::string& value,
                                                              const std::string& domain,
                                                              const std::string& path) = 0;
  // Hands `cookie` (made by create_cookie) to the engine to be stored and returns at once; its
  // outcome comes with when_done's reply.
  virtual void add_or_update(std::unique_ptr<EngineCookie> cookie) = 0;
  // Calls `done` exactly once, on the event-loop thread and after the closure has returned,
  // once the engine has answered every cookie handed to add_or_update (or a backend's own
  // time limit for the answers has passed): one status per cookie, in the order handed over.
  // Call it once, after the last add_or_update.
  virtual void when_done(std::function<void(std::vector<Status>)> done) = 0;
};

struct PageLoadEvent {
  enum class Kind { started, finished };
  Kind kind;
  std::string url;
};

// The download hook answers a request with allow (the engine saves to `destination`) or
// cancel (nothing is downloaded and no finished event follows). Finished events ignore the
// answer.
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind;
  std::string url;
  // requested: the engine's proposal, which the hook may replace.
  std::filesystem::path destination;
  // finished: the final path when the engine reports one, and the outcome.
  std::optional<std::filesystem::path> path;
  bool success = false;
  // requested: set by the hook when `destination` is a file the hook itself created to hold
  // the name, which the engine then replaces. Any other existing destination is refused:
  // engines delete it when such a download fails.
  bool reserved = false;
};

enum class Decision { allow, cancel };

// A navigation the engine is about to make or has just started.
struct Navigation {
  std::string url;
  // True for the top-level frame, false for a sub-frame; absent when the engine cannot tell
  // at the moment it asks. A backend that answers absent reports every main-frame navigation
  // again with true once its load has started (and for each server redirect); the hook's
  // answer to that second report is ignored, since the load is under way.
  std::optional<bool> main_frame;
};

using PageLoadHook = std::function<void(WebView&, const PageLoadEvent&)>;
using NavigationHook = std::function<Decision(const Navigation&)>;
using DownloadHook = std::function<Decision(WebView&, DownloadEvent&)>;
// The engine never gets a new window: the hook only decides what to do instead.
using NewWindowHook = std::function<void(const std::string& url)>;

class WebView {
 public:
  virtual ~WebView() = default;
  virtual std::string label() const = 0;
  // The application the web view belongs to (empty once it is gone).
  std::shared_ptr<App> app() const { return app_.lock(); }

  // Safe from any thread; work is done on the event-loop thread.
  virtual Status navigate(const std::string& url) = 0;
  virtual Status evaluate_script(const std::string& script) = 0;
  virtual Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;

  // Blocking engine calls, made from worker threads (never from the event-loop thread).
  virtual Result<std::vector<Cookie>> cookies() = 0;
  virtual Status delete_cookie(const Cookie& cookie) = 0;
  virtual Status clear_browsing_data() = 0;

  // Hands `fn` to the event-loop thread with the engine's cookie writer, or the error of
  // getting it. The returned status is the hand-off's.
  virtual Status with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) = 0;

 protected:
  void bind_app(std::weak_ptr<App> app) { app_ = std::move(app); }

 private:
  std::weak_ptr<App> app_;
};

// ---------------------------------------------------------------------------------------------
// Windows

struct UserScript {
  std::string source;
  bool all_frames = true;  // false: the top-level frame only
};

struct WindowConfig {
  std::string label;
  std::string url;  // an app page ("index.html") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool visible = true;
  std::string user_agent;
  std::optional<std::filesystem::path> data_directory;
  bool decorations = true;
  bool shadow = true;
  std::vector<UserScript> scripts;  // document-start scripts, in order
  PageLoadHook on_page_load;
  NavigationHook on_navigation;
  DownloadHook on_download;
  NewWindowHook on_new_window;
};

// Window commands are safe from any thread; each may fail.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::shared_ptr<WebView> webview() = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  virtual Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;
  virtual Status destroy() = 0;

  // Native steps. Restores a minimised window, shows it and asks for the foreground.
  virtual Status bring_to_front() = 0;
  // Sets the window's own alpha; true when the window now shows it (false: no native alpha,
  // callers fall back to the page).
  virtual bool apply_native_alpha(std::uint8_t alpha) = 0;
  // Hides the native window at once (before the platform's own hide).
  virtual Status hide_native() = 0;
};

struct WindowEvent {
  enum class Kind { close_requested, focus_changed, destroyed };
  Kind kind;
  bool focused = false;          // focus_changed
  bool prevent_close = false;    // close_requested: set by a handler to keep the window
};

// ---------------------------------------------------------------------------------------------
// Tray

struct MenuItem {
  enum class Kind { normal, check, separator };
  Kind kind = Kind::normal;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
};
using Menu = std::vector<MenuItem>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

struct TrayConfig {
  std::string id;
  Icon icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // A tray host started or went away after the icon was created; called on the event loop.
  std::function<void(bool shown)> on_shown_changed;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual Status set_menu(const Menu& menu) = 0;
  virtual Status set_visible(bool visible) = 0;
  // Whether a tray host shows the icon now. Known as soon as the icon is created; without a
  // host nothing on screen can bring a hidden window back.
  virtual bool shown() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Application

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind;
  std::optional<int> code;
  bool restart = false;        // a restart cannot be held back
  bool prevent_exit = false;   // exit_requested: set by a handler to hold the exit back
};

using SetupHook = std::function<Status(const std::shared_ptr<App>&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const std::shared_ptr<App>&, RunEvent&)>;

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  // Event loop. Posting fails once the loop has ended.
  virtual Status post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Managed state, one value per type; absent means "do nothing".
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  // The managed value of type T, created default-constructed when there is none yet.
  template <class T>
  std::shared_ptr<T> state_or_create() {
    std::lock_guard lock(state_mutex_);
    auto& slot = state_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Application events: emitted to every listener.
  Status emit(const std::string& event, const Json& payload);
  using Listener = std::function<void(const std::string& payload_json)>;
  void listen(const std::string& event, Listener listener);

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(WindowConfig config) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Tray.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;

  // Lifecycle. `exit` requests an exit with a code; it reaches the run-event handler first.
  virtual Status exit(int code) = 0;
  virtual void restart() = 0;
  virtual void cleanup_before_exit() = 0;
  // Ends the process now, without the event loop (after cleanup_before_exit). The fake
  // backend records the code and returns.
  virtual void exit_process(int code) = 0;

  const AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> downloads_dir() = 0;

  // Facilities.
  // Opens http, https and mailto URLs with the default handler; anything else is refused.
  Status open_url(const std::string& url);
  // Desktop notifications; title and body are plain text.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // The same with a default action: activating the notification runs `on_activate` on the
  // event-loop thread (never, when the notification service offers no actions).
  virtual Status notify_with_action(const std::string& title, const std::string& body,
                                    std::function<void()> on_activate) = 0;
  // Shows `file` in the user's file manager, selected; where no file manager offers that, opens
  // the folder holding it with the default handler.
  virtual Status show_in_file_manager(const std::filesystem::path& file) = 0;
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;
  // Modal information box with one OK button; call on the event-loop thread.
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  // The system's "open this program with this parameter string".
  virtual Status shell_open(const std::filesystem::path& program, const std::string& params) = 0;
  // Runs a program (argv[0], looked up on PATH) and waits for it to end; the result carries
  // its exit status and what it wrote to standard output and error. An error: it could not
  // be started.
  struct ProcessResult {
    int exit_status = 0;
    std::string output;
  };
  virtual Result<ProcessResult> run_process(const std::vector<std::string>& argv) = 0;

  // Threads and time. Threads are detached; a start can fail.
  virtual Status spawn(std::optional<std::string> name, std::function<void()> body) = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Waits for `done` at most `timeout`; true when it was signalled.
  virtual bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual int process_id() = 0;

 protected:
  App(AppContext context, std::vector<std::string> args)
      : context_(std::move(context)), args_(std::move(args)) {}
  virtual Status do_open_url(const std::string& url) = 0;

 private:
  AppContext context_;
  std::vector<std::string> args_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::shared_ptr<Listener>> listeners_;
};

// ---------------------------------------------------------------------------------------------
// Builder and run

struct Plugin {
  std::string name;  // "opener", "single-instance", "autostart", "updater", "notification"
  // single-instance: called in the running copy with the other launch's arguments and cwd.
  std::function<void(const std::shared_ptr<App>&, std::vector<std::string>, std::string)>
      on_second_instance;
  // Checked while the application is built; an error fails the build.
  std::function<Status(const AppContext&)> validate;
};

class Builder {
 public:
  virtual ~Builder() = default;

  Builder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  Builder& on_page_load(PageLoadHook hook) {
    page_load_ = std::move(hook);
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }

  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Creates the event loop and initialises the plug-ins in registration order.
  virtual Result<std::shared_ptr<App>> build(AppContext context) = 0;
  // Runs the loop on the calling thread until an exit goes through; returns the exit code.
  // The setup hook runs once when the loop is ready; its error ends the run with 101.
  virtual int run(const std::shared_ptr<App>& app, RunEventHandler handler) = 0;

 protected:
  std::vector<Plugin> plugins_;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
};

// The linked backend's builder.
std::unique_ptr<Builder> create_builder(std::vector<std::string> args);

}  // namespace cinevo::platform

namespace cinevo::platform {
// The process's command line, the program path first.
std::vector<std::string> process_args();
}  // namespace cinevo::platform
