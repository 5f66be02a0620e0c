// What every backend's application does the same way, written once: the window and tray
// registries with their failure texts, the order of a run (declared windows, the setup hook,
// ready, exit), exit requests, restart, the clean-up before the end, and threads and time. A
// backend supplies its native loop, its native windows and tray icons, and re-executing itself,
// through the protected hooks below.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/builder.h"
#include "platform/task_queue.h"

namespace cinevo::platform {

class AppCore : public App {
 public:
  ~AppCore() override = default;

  // --- the seam, as App says ---
  Status post(std::function<void()> task) final;
  bool on_main_thread() const final;
  Result<std::shared_ptr<Window>> create_window(WindowConfig config) final;
  std::shared_ptr<Window> get_window(const std::string& label) final;
  std::vector<std::shared_ptr<Window>> windows() final;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) final;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) final;
  Status exit(int code) override;
  void restart() final;
  void cleanup_before_exit() override;
  // The system's threads and clocks; the fake puts its driven clock in their place.
  Status spawn(std::optional<std::string> name, std::function<void()> body) override;
  void sleep(std::chrono::milliseconds duration) override;
  bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) override;
  std::chrono::system_clock::time_point now() override;

  // Runs the application on the calling thread, which becomes the event-loop thread, until an
  // exit goes through; then the loop's queue ends, the exit event is delivered, the windows
  // left are closed without events, and the clean-up runs. Returns the exit code.
  int run(RunEventHandler handler);
  const std::shared_ptr<TaskQueue>& queue() const { return loop_; }

  // --- for the backend's windows: event-loop thread ---
  // Hands a window's event to the builder's handler (none once the run is ending).
  void window_event(Window& window, WindowEvent& event);
  // A destroyed window leaves the registry.
  void forget_window(const Window* window);
  const PageLoadHook& page_load_hook() const { return page_load_; }

 protected:
  AppCore(AppContext context, std::vector<std::string> args, std::shared_ptr<TaskQueue> loop,
          PageLoadHook page_load, SetupHook setup, WindowEventHandler window_event);

  // Event-loop thread, once the loop runs: the declared windows, the setup hook, then ready.
  // On a failure it says "Failed to setup app: <error>" on stderr, cleans up and ends the loop
  // with 101; the failure is returned.
  Status start_run();
  // Event-loop thread: an exit request (a signal, the session's end, exit(), restart()).
  void request_exit(int code, bool restart);
  // run() in two halves, for a loop that a test drives instead: the calling thread becomes the
  // loop thread; and, once, the end of the run (the queue's end, the exit event, the quiet close
  // of the windows left, the clean-up).
  void begin_run(RunEventHandler handler);
  void end_run(int code);
  // For a run whose setup hook comes with its start rather than with the builder (the fake's).
  void set_setup(SetupHook setup) { setup_ = std::move(setup); }
  bool shutting_down() const { return shutting_down_; }
  // Every tray icon still registered, in creation order.
  std::vector<std::shared_ptr<TrayIcon>> trays();

  // --- what a backend supplies ---
  // Runs the native loop on the calling thread until end_loop; start_run is called first thing
  // once it runs. Returns the code handed to end_loop.
  virtual int run_loop() = 0;
  // Event-loop thread: ends the native loop with `code`.
  virtual void end_loop(int code) = 0;
  // Event-loop thread: the native window and its web view, before they are registered.
  virtual Result<std::shared_ptr<Window>> make_window(WindowConfig& config) = 0;
  // Event-loop thread, once registered: shows it when the configuration says so and starts its
  // first page.
  virtual void open_window(Window& window, const WindowConfig& config) = 0;
  // Event-loop thread, at the run's end: closes a window left open without any event.
  virtual void close_window_quietly(Window& window) = 0;
  // Event-loop thread: the native tray icon, before it is registered.
  virtual Result<std::shared_ptr<TrayIcon>> make_tray(TrayConfig config) = 0;
  // Event-loop thread, during the clean-up: takes the icon off the tray for good.
  virtual void remove_tray(TrayIcon& tray) = 0;
  // Event-loop thread, during the clean-up, after the tray icons: what else outlives the process
  // if left behind (the single-instance claim).
  virtual void release_on_cleanup() {}
  // Starts the program again with this launch's arguments in place of this process. Returns
  // only when that failed ("restart: <cause>"), or where no process ends (the fake).
  virtual Status reexec() = 0;
  // A thread other than the loop's that asked for a restart waits here while the loop thread
  // replaces the process (10 s of the backend's clock).
  virtual void await_reexec() { sleep(std::chrono::seconds(10)); }
  // Names the calling thread where the system keeps thread names; called on the new thread.
  virtual std::function<void(const std::string& name)> thread_namer() const { return {}; }
  // While the application is built: becomes the single running copy for the identifier, or
  // hands this launch to the copy that runs and ends the process.
  virtual Status claim_single_instance(SecondInstanceHook on_second_launch) = 0;

  friend class CoreBuilder;

 private:
  Result<std::shared_ptr<Window>> create_window_now(WindowConfig config);
  void deliver_run_event(RunEvent& event);
  void cleanup_now();

  std::shared_ptr<TaskQueue> loop_;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;  // set by run(), used on the event-loop thread

  std::mutex windows_mutex_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::mutex trays_mutex_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;

  bool shutting_down_ = false;  // event-loop thread only
  bool ended_run_ = false;      // event-loop thread only
  std::atomic<bool> cleaned_up_{false};
};

// The builder of every backend: checks the plug-ins, makes the backend's application, claims
// the single instance, and runs the application it made.
class CoreBuilder : public Builder {
 public:
  Result<std::shared_ptr<App>> build(AppContext context) override;
  int run(const std::shared_ptr<App>& app, RunEventHandler handler) override;

 protected:
  explicit CoreBuilder(std::vector<std::string> args) : args_(std::move(args)) {}
  const std::vector<std::string>& args() const { return args_; }
  // The backend's application over the builder's hooks.
  virtual std::shared_ptr<AppCore> make_app(AppContext context) = 0;
  // Once the single instance is claimed: what the backend starts before the run (the toolkit,
  // the loop's window).
  virtual Status prepare(AppCore& app) = 0;

 private:
  std::vector<std::string> args_;
  std::shared_ptr<AppCore> app_;  // the application it made
};

}  // namespace cinevo::platform
