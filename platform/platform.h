// The desktop-shell platform: application, windows, web views, tray, facilities, threads and
// time. One interface, several backends (GTK on Linux, Win32 on Windows, an in-memory fake for
// tests). No toolkit type appears here; the executable picks a backend by what it links.
//
// The contract each backend keeps, call by call, is written at each declaration. What holds
// everywhere:
// - Threads. One thread runs the event loop (the thread that called Builder::run). Every call
//   says which threads may make it: "any thread" calls made elsewhere are handed to the loop
//   and wait for its answer (at most 30 s; then the call fails with "no answer from the event
//   loop in time"). Every hook and handler is called on the event-loop thread, one at a time;
//   a hook may call back into the platform, but a blocking engine call from inside one fails.
// - Errors. A failure is text: "<step>: <cause>", the step naming the call ("navigate",
//   "create window", "tray icon", ...). Once the loop has ended, calls that need it fail with a
//   cause of "the event loop has ended"; calls on a destroyed window or web view fail with
//   "window destroyed" / "web view destroyed". Nothing here throws.
// - Objects. Windows, web views and tray icons are shared: a handle stays valid after its
//   native object is gone (its calls then fail as above). None of them can be copied.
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
#include "platform/frame_zones.h"
#include "platform/page_keys.h"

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
// Made and used on the event-loop thread, inside a with_cookie_manager closure.
class EngineCookie {
 public:
  EngineCookie() = default;
  EngineCookie(const EngineCookie&) = delete;
  EngineCookie& operator=(const EngineCookie&) = delete;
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
  CookieManager() = default;
  CookieManager(const CookieManager&) = delete;
  CookieManager& operator=(const CookieManager&) = delete;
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
  // True when a success in when_done's reply means the engine has stored the cookie; false
  // where the engine's add only says the cookie was handed over, so a caller that loads a page
  // next gives the store a moment first. An engine that cannot say does not confirm.
  virtual bool confirms_stored() const { return false; }
};

// A main-frame load (sub-frame loads are not reported). started carries the load's target;
// finished follows once the new page (or the engine's error page) is shown, with its URL. A load
// that fails and leaves the page before it, or that a newer load replaces, ends without finished.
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

// Every hook runs on the event-loop thread. The page-load hook sees main-frame loads only.
using PageLoadHook = std::function<void(WebView&, const PageLoadEvent&)>;
// Asked before any request of a navigation is sent, for every frame; cancel drops it without
// an error page. Not asked for loads the program itself starts (WebView::navigate).
using NavigationHook = std::function<Decision(const Navigation&)>;
// Asked once per download with the request, then told once of its end (unless it said cancel).
using DownloadHook = std::function<Decision(WebView&, DownloadEvent&)>;
// A page asked for a new window (window.open, target=_blank). The engine never gets one: the
// hook only decides what to do instead.
using NewWindowHook = std::function<void(const std::string& url)>;
// The engine lost the cookies it held only in memory, session cookies among them: the part of
// it that keeps them ended and a new one took over, while the page on show (`page_url`) stays
// as it was. Persisted cookies can be put back before the page is loaded again (navigate).
// Backends that cannot tell never call it.
using CookieStoreLostHook = std::function<void(WebView&, const std::string& page_url)>;

// What a page asks the user for. A camera-and-microphone request asks for both at once.
enum class Permission {
  notifications,
  geolocation,
  microphone,
  camera,
  clipboard_read,
  pointer_lock
};
struct PermissionRequest {
  std::string origin;  // "https://host[:port]" of the page that asks
  std::vector<Permission> kinds;
};
// How the user answered the program's own prompt; `dismissed`: the prompt went without an
// answer (the page moved on, another window took it away).
enum class PromptAnswer { allow, deny, dismissed };
// Event-loop thread. Called for every request of a page; `answer` tells the engine (true:
// granted) and may be called later, once. Dropping it unanswered denies.
using PermissionHook =
    std::function<void(WebView&, const PermissionRequest&, std::function<void(bool)> answer)>;
// Origins whose notifications are decided already, for the engine to know before any of its
// pages runs (a page reads Notification.permission without asking).
struct NotificationOrigins {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// The engine of one window. Held by its window; the last shared handle may outlive it.
class WebView {
 public:
  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  virtual ~WebView() = default;
  // The window's label. Any thread.
  virtual std::string label() const = 0;
  // The application the web view belongs to (empty once it is gone). Any thread.
  std::shared_ptr<App> app() const { return app_.lock(); }

  // Any thread. Loads `url`: an absolute URL, or an application page ("index.html") served
  // from the program's own assets. Returns once the load is asked for, not when it ends; its
  // progress reaches the page-load hook. While the window's first page is still loading, the
  // load waits until that page is up (the first page is always shown). Fails: "navigate: ...".
  virtual Status navigate(const std::string& url) = 0;
  // Any thread. Runs `script` in the main frame's current document, without waiting for it;
  // the script's own errors are not reported. Fails: "evaluate script: ...".
  virtual Status evaluate_script(const std::string& script) = 0;
  // Any thread. The colour shown where the page draws nothing (alpha 0: the window shows
  // through, where the window system can). Fails: "web view background: ...".
  virtual Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;

  // Blocking engine calls: worker threads only. From the event-loop thread they fail at once
  // ("<call>: not allowed on the event-loop thread"), since the engine answers there. Each
  // waits at most 20 s for the engine ("<call>: the engine did not answer in time").
  // Every cookie of the web view's store, in the engine's order ("cookies: ...").
  virtual Result<std::vector<Cookie>> cookies() = 0;
  // Deletes the cookie matching name, domain and path ("delete cookie: ...").
  virtual Status delete_cookie(const Cookie& cookie) = 0;
  // Clears every kind of stored site data: cookies, caches, storage ("clear browsing data: ...").
  virtual Status clear_browsing_data() = 0;

  // Any thread. Hands `fn` to the event-loop thread with the engine's cookie writer, or with
  // the error of getting it ("cookie manager: ..."). `fn` always runs exactly once when the
  // hand-off succeeds, also when the loop ends first (with "the event loop has ended"). The
  // returned status is the hand-off's.
  virtual Status with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) = 0;

  // Event-loop thread. Shows the program's own prompt over the page (not page content, which
  // the page could forge) with `question` and Allow / Deny; `answered` runs once. One prompt at
  // a time: while one shows, this fails ("ask: a prompt is on show") and `answered` never runs.
  // A new page dismisses it; it stays while the window is hidden.
  virtual Status ask_user(const std::string& question, std::function<void(PromptAnswer)> answered);
  // Any thread. Gives the page its say before the program goes away, as closing a browser tab
  // does (its beforeunload prompt, shown over the page, the window brought up for it). `answer`
  // runs once on the event-loop thread with true when the page may go; when the user chooses
  // to stay it never runs. A page without such a handler answers true at once, and so does a
  // hung one (WebKitGTK does not wait for a page that cannot run its handler). An answer still
  // pending is dropped by the next ask. Fails: "ask to leave: ..." (then nothing is asked).
  virtual Status ask_to_leave(std::function<void(bool leave)> answer) = 0;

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

// What a window shows until its page has drawn, and all an engine that cannot show pages
// shows: a colour with one centred line of text.
struct LoadingLook {
  std::uint32_t background = 0xffffff;  // 0xRRGGBB
  std::uint32_t text = 0x000000;
  std::string line;

  bool operator==(const LoadingLook&) const = default;
};

// What a window is made with. Every hook is optional.
struct WindowConfig {
  std::string label;  // unique among the application's windows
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
  // Undecorated: where the page's own bar moves the window and how near an edge resizes it.
  FrameGeometry frame;
  LoadingLook loading;
  std::vector<UserScript> scripts;  // document-start scripts, in order
  PageLoadHook on_page_load;
  NavigationHook on_navigation;
  DownloadHook on_download;
  NewWindowHook on_new_window;
  CookieStoreLostHook on_cookie_store_lost;
  PermissionHook on_permission;  // none: every request is denied
  // Event-loop thread, before each of the engine's page processes starts.
  std::function<NotificationOrigins()> notification_origins;
  // The user clicked one of the page's notifications (after the page was told).
  std::function<void()> on_page_notification_click;
  // A window key the page left alone (see page_keys.h), offered to the program first: true
  // when the program carried it out, false for the backend's own form (quit has none).
  std::function<bool(PageCommand)> on_command;
  // The zoom kept for the page at `url` (1.0 when none is), asked as each main-frame page
  // commits; and told when the user zooms it.
  std::function<double(const std::string& url)> zoom_for_page;
  std::function<void(const std::string& url, double level)> on_zoom;
  // Whether a link leads outside the program's service: its context menu then offers "Open
  // Link in Browser" (through open_url).
  std::function<bool(const std::string& url)> is_external_link;
};

// A top-level window holding one web view. Every command may be made from any thread; made
// elsewhere it waits for the loop's answer. A command reports that the window system was asked,
// not that it obeyed (a window manager may refuse focus or placement). Every failure reads
// "<command>: <cause>"; after destroy() every command fails with "window destroyed".
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;
  // Any thread; valid after destroy().
  virtual std::string label() const = 0;
  // Any thread. The window's web view (the same handle every time).
  virtual std::shared_ptr<WebView> webview() = 0;

  // Maps the window (unminimising it is not implied: see bring_to_front).
  virtual Status show() = 0;
  // Unmaps it; it keeps its state and stays in windows().
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  // The window system's current answers (a hidden window is not visible; a minimised one is).
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  // Asks for keyboard focus; the focus_changed event reports what happened.
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  // The window's own background, behind the web view.
  virtual Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;
  // Closes the window for good, without a close_requested event; the destroyed event follows
  // and the window leaves windows(). A second destroy() fails.
  virtual Status destroy() = 0;

  // Native steps. Restores a minimised window, shows it and asks for the foreground.
  virtual Status bring_to_front() = 0;
  // Event-loop thread. Sets the window's own alpha and answers whether the window now shows
  // it; false changes nothing (no native alpha now, e.g. no compositor): callers fall back to
  // the page.
  virtual bool apply_native_alpha(std::uint8_t alpha) = 0;
  // Hides the native window at once (before the platform's own hide).
  virtual Status hide_native() = 0;
};

// Delivered to the builder's window-event handler on the event-loop thread. close_requested
// comes from the window system (the user closed it); when no handler sets prevent_close the
// window is destroyed and destroyed follows. destroyed is the last event of a window.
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

// What a tray icon is made with. The callbacks run on the event-loop thread.
struct TrayConfig {
  std::string id;  // unique among the application's tray icons
  Icon icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  // A menu item was chosen (never for separators or disabled items).
  std::function<void(const std::string& item_id)> on_menu;
  // The icon was clicked or hovered, where the tray host reports it (some report only
  // activation: a left click, and no hover).
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // A tray host started or went away after the icon was created; called on the event loop.
  std::function<void(bool shown)> on_shown_changed;
};

// An icon in the system tray with its menu. Commands from any thread; failures read
// "<command>: <cause>"; after the application's clean-up the cause is "tray icon removed".
class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  virtual ~TrayIcon() = default;
  // Any thread.
  virtual std::string id() const = 0;
  // Replaces the whole menu; an open menu shows the new one the next time it opens.
  virtual Status set_menu(const Menu& menu) = 0;
  // Hides or shows the icon; a hidden icon keeps its menu.
  virtual Status set_visible(bool visible) = 0;
  // Any thread. Whether a tray host shows the icon now. Known as soon as the icon is created;
  // without a host nothing on screen can bring a hidden window back.
  virtual bool shown() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Application

// Delivered to the run-event handler on the event-loop thread: ready once, when the loop runs
// and the setup hook has succeeded; exit_requested for each exit(), restart() and termination
// signal; exit once, as the loop ends.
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

// The running application: event loop, windows, tray, lifecycle, facilities, threads and time.
class App : public std::enable_shared_from_this<App> {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  virtual ~App() = default;

  // Any thread. Queues `task` for the event-loop thread; tasks run in the order posted, each
  // after the poster's earlier tasks. A task posted from the loop thread runs after the current
  // one returns, never inside it. Fails once the loop has ended ("post: the event loop has
  // ended"); a task still queued when the loop ends is dropped without running.
  virtual Status post(std::function<void()> task) = 0;
  // Any thread. Whether the caller is the event-loop thread.
  virtual bool on_main_thread() const = 0;

  // Managed state, one value per type; absent means "do nothing". Any thread.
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

  // Application events, any thread: emit calls every listener of `event`, on the calling
  // thread, in the order they listened, with the payload as JSON text.
  Status emit(const std::string& event, const Json& payload);
  using Listener = std::function<void(const std::string& payload_json)>;
  void listen(const std::string& event, Listener listener);

  // Windows, any thread. create_window makes the window and its web view and starts loading
  // `url` (shown at once when `visible`). Fails with "create window: ..." (a label in use, the
  // loop ended, the engine could not start). A data folder that cannot be made is not a
  // failure: the web view then keeps its data in memory, and says so once on stderr.
  virtual Result<std::shared_ptr<Window>> create_window(WindowConfig config) = 0;
  // The window with this label; null when there is none (or it was destroyed).
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // Every window not yet destroyed, hidden ones included.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Tray, any thread. create_tray fails with "tray icon: ..." when no icon can be made (an id in
  // use, whose icon stays; no session bus). Whether a host shows it is TrayIcon::shown().
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) = 0;
  // The tray icon with this id; null when there is none.
  virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;

  // Lifecycle.
  // Any thread. Asks for an exit with `code`: the run-event handler hears exit_requested on the
  // loop thread and may hold it back; otherwise the loop ends and Builder::run returns `code`.
  // Fails only when the request cannot be delivered ("exit: ...").
  virtual Status exit(int code) = 0;
  // Any thread. Like exit(0), but it cannot be held back, and the program starts again with
  // the same arguments once this process has cleaned up. Called off the loop thread it does not
  // return.
  virtual void restart() = 0;
  // Any thread; idempotent. Removes what outlives the process if left behind: tray icons,
  // notifications' service connection, the single-instance claim.
  virtual void cleanup_before_exit() = 0;
  // Any thread. Ends the process now with `code`, without the event loop and without running
  // destructors (call cleanup_before_exit first). The fake backend records the code and returns.
  virtual void exit_process(int code) = 0;

  const AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }
  // Any thread. Where the program keeps its files ("<user data>/<identifier>"); not created
  // here. Fails with "app data dir: ..." when the user has no data folder or no identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // Any thread. The user's Downloads folder (not created here); "downloads dir: ..." on failure.
  virtual Result<std::filesystem::path> downloads_dir() = 0;

  // Facilities, any thread unless said otherwise.
  // Opens http, https and mailto URLs with the default handler; anything else is refused
  // ("open url: scheme not allowed: <scheme>"), as is a web URL that does not parse.
  Status open_url(const std::string& url);
  // Desktop notifications; title and body are plain text. Fails with "notify: ..." when no
  // notification service can be reached.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // The same with a default action: activating the notification runs `on_activate` on the
  // event-loop thread (never, when the notification service offers no actions).
  virtual Status notify_with_action(const std::string& title, const std::string& body,
                                    std::function<void()> on_activate) = 0;
  // The general form, for notifications the program follows after showing them (a page's).
  // Any thread, and never waits for the notification service on the event-loop thread: there
  // the notification is handed over and the service's answer comes later, through `on_failed`
  // when it cannot be shown. Each callback runs at most once, on the event-loop thread; after
  // `on_closed` or `on_failed` none runs again. Returns the notification's id for
  // close_notification; fails with "notify: ..." only when nothing could be started.
  struct Notification {
    std::string title;
    std::string body;                   // plain text
    std::string icon;                   // an image's file path or URI; empty: the program's own
    std::string action_label;           // the default action's label, where the service shows one
    std::function<void()> on_activate;  // the user clicked it; it is closed too
    std::function<void()> on_closed;    // it expired or the user dismissed it
    std::function<void(const std::string&)> on_failed;  // "notify: ..."
  };
  using NotificationId = std::uint64_t;
  virtual Result<NotificationId> show_notification(Notification note) = 0;
  // Any thread. Takes a notification off the desktop; unknown or ended ids are ignored, and its
  // callbacks do not run afterwards.
  virtual void close_notification(NotificationId id) = 0;
  // Shows `file` in the user's file manager, selected; where no file manager offers that, opens
  // the folder holding it with the default handler.
  virtual Status show_in_file_manager(const std::filesystem::path& file) = 0;
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;
  // Modal information box with one OK button and no owner window; returns when the user has
  // closed it. From another thread the caller waits as long (released when the loop ends).
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  // The system's "open this program with this parameter string", without waiting for it.
  // Backends that cannot run such a program fail with "shell open: ...".
  virtual Status shell_open(const std::filesystem::path& program, const std::string& params) = 0;
  // Runs a program (argv[0], looked up on PATH) and waits for it to end; the result carries
  // its exit status and what it wrote to standard output and error. An error: it could not
  // be started.
  struct ProcessResult {
    int exit_status = 0;
    std::string output;
  };
  virtual Result<ProcessResult> run_process(const std::vector<std::string>& argv) = 0;

  // Threads and time, any thread. Every wait of the program goes through these, so a backend
  // may run them on its own clock (the fake's clock is driven by the test).
  // Starts a detached thread running `body` (named `name` where the system keeps thread
  // names, cut to what it keeps). Fails with "spawn: ..." when no thread can be started.
  virtual Status spawn(std::optional<std::string> name, std::function<void()> body) = 0;
  // Returns after at least `duration` of the backend's clock. Never call on the loop thread.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Waits for `done` at most `timeout` of the backend's clock; true as soon as it is
  // signalled (also when it was before the call). Never call on the loop thread.
  virtual bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) = 0;
  // The backend's wall clock.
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

// A capability the program asks the backend for while the application is built.
struct Plugin {
  std::string name;  // "opener", "single-instance", "autostart", "updater", "notification"
  // single-instance: called in the running copy with the other launch's arguments and cwd.
  std::function<void(const std::shared_ptr<App>&, std::vector<std::string>, std::string)>
      on_second_instance;
  // Checked while the application is built; an error fails the build.
  std::function<Status(const AppContext&)> validate;
};

// Assembles and runs the application; used on the thread that will run the event loop.
class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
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

  // Creates the event loop and initialises the plug-ins in registration order; a plug-in's
  // error (or its validate's) fails the build with it. single-instance: when another copy for
  // the same identifier runs, it hears this launch and this build does not return (the
  // process ends with 0).
  virtual Result<std::shared_ptr<App>> build(AppContext context) = 0;
  // Runs the loop on the calling thread until an exit goes through; returns the exit code.
  // The setup hook runs once when the loop is ready, before ready; its error is written to
  // stderr and ends the run with 101.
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
