// The fake application and builder: window and tray registries, the run, and the recorders
// of what the program asked of the system (notifications, launches, processes, exits).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_failures.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_engine.h"
#include "platform/fake/fake_window.h"
#include "platform/platform.h"

namespace cinevo::platform::fake {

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
  // The event loop's task queue, as the real backends hand theirs to their web views.
  std::shared_ptr<TaskQueue> queue() const { return queue_; }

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

  std::shared_ptr<FakeLoop> loop_ = std::make_shared<FakeLoop>();
  std::mutex& mutex_ = loop_->mutex;
  std::shared_ptr<TaskQueue> queue_ =
      TaskQueue::create(std::make_unique<FakeNativeLoop>(loop_));
  struct Blocked {
    std::chrono::milliseconds deadline;
    base::OneShot<bool>* done;  // null for a sleep
    std::uint64_t serial;       // the spawned thread's, 0 for any other thread
    std::string thread;
  };
  std::map<std::uint64_t, Blocked> blocked_;
  std::uint64_t next_blocked_ = 1;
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

}  // namespace cinevo::platform::fake
