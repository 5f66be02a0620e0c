// The running application: the event loop, windows, tray, lifecycle, facilities, threads and
// time.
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
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/completion.h"
#include "base/result.h"
#include "platform/context.h"
#include "platform/tray.h"
#include "platform/web_view.h"
#include "platform/window.h"

namespace cinevo::platform {

using base::Result;
using base::Status;
using Json = nlohmann::json;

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
  // Hashed, not ordered: mingw-w64's libstdc++ orders a type of internal linkage before another
  // by the names' addresses, and the other way round by their text, so a std::map keyed by
  // type_index lost entries (the permission state, once added, hid the quit flag and no exit
  // could end the program). Its equality and hash agree with each other.
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::shared_ptr<Listener>> listeners_;
};

}  // namespace cinevo::platform
