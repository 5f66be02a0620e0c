/*
 * Stands in for a desktop platform: requests for windows, trays, notifications, launches and exits
 * are recorded in memory under one mutex, which the getters take to hand copies back to the test.
 * Where a step can be made to fail, injected() supplies the error. The mutex is not recursive, so
 * run events, the process observer and notification callbacks are called or posted outside it. A
 * run starts with FakeBuilder::build, which validates the plugins and makes the application; start
 * then adopts the calling thread, runs the setup hook and sends ready. It ends once ended_ is set,
 * by dispatch_exit_request or exit_process, which is what FakeBuilder::run waits for.
 */
#include "platform/fake/fake_app.h"

#include <algorithm>
#include <iostream>

#include "platform/registry_texts.h"

namespace cinevo::platform::fake {

// ---------------------------------------------------------------------------------------------
// FakeApp

FakeApp::FakeApp(AppContext context, std::vector<std::string> args, std::vector<Plugin> plugins,
                 PageLoadHook page_load, WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      plugins_(std::move(plugins)),
      page_load_(std::move(page_load)),
      window_event_(std::move(window_event)),
      app_data_dir_(std::filesystem::path("/nonexistent/fake-app-data")),
      downloads_dir_(std::filesystem::path("/nonexistent/fake-downloads")) {}

FakeApp::~FakeApp() = default;

bool FakeApp::on_main_thread() const { return queue_->on_loop_thread(); }

// A label stays taken once a window is registered: a second create_window with "main" fails and
// leaves the first window in place. A failure injected here comes before the label check and
// registers nothing.
Result<std::shared_ptr<Window>> FakeApp::create_window(WindowConfig config) {
  if (auto st = injected(failures_, "create_window"); !st)
    return base::fail(kCreateWindowStep, st.error());
  std::shared_ptr<FakeWindow> w;
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(config.label))
      return base::fail(kCreateWindowStep, window_label_in_use(config.label));
    w = std::make_shared<FakeWindow>(*this, config);
    // Handed over as a weak pointer because the application already owns the window through
    // windows_; a strong one held in return would form a cycle.
    w->fake_webview()->attach(weak_from_this());
    // The hook runs with mutex_ held and before the window is registered, so it must not call
    // anything on the application that takes the mutex, such as fake_window().
    if (web_view_created_) web_view_created_(*w->fake_webview());
    windows_[config.label] = w;
  }
  // Loading starts after the unlock and after registration, so code run by the load can take
  // mutex_ and find the window by its label.
  w->fake_webview()->load_first_page(config.url);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) { return fake_window(label); }

// The map decides the order: windows come back sorted by label, not by when they were created.
std::vector<std::shared_ptr<Window>> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<TrayIcon>> FakeApp::create_tray(TrayConfig config) {
  if (auto st = injected(failures_, "create_tray"); !st)
    return base::fail(kTrayIconStep, st.error());
  std::lock_guard lock(mutex_);
  if (trays_.count(config.id)) return base::fail(kTrayIconStep, tray_id_in_use(config.id));
  // config is moved from here on, so the registry key below comes from the tray itself. tray_host_
  // is read once, at creation; a later set_tray_host does not touch this tray.
  auto t = std::make_shared<FakeTray>(std::move(config), tray_host_);
  trays_[t->id()] = t;
  return std::shared_ptr<TrayIcon>(t);
}

std::shared_ptr<TrayIcon> FakeApp::tray_by_id(const std::string& id) { return fake_tray(id); }

// Success only means the request was queued. The run handler sees it when the loop runs the task,
// and may still refuse it.
Status FakeApp::exit(int code) {
  if (auto st = injected(failures_, "exit"); !st) return st;
  return post([this, code] { dispatch_exit_request(code, false); });
}

// Takes a request through the handler, the cleanup and the final exit event, in that order. With
// exit(3) and a handler that sets prevent_exit, 3 is added to exit_requests_ but ended_ stays
// false and exit_code_ stays empty. The handler is called without the lock, so it can query the
// application.
void FakeApp::dispatch_exit_request(int code, bool restart) {
  {
    std::lock_guard lock(mutex_);
    // After the run has ended, further requests are neither recorded nor shown to the handler, so
    // the exit event is not sent twice by requests that follow one another.
    if (ended_) return;
    exit_requests_.push_back(code);
  }
  RunEvent event{RunEvent::Kind::exit_requested, code, restart};
  if (run_handler_) run_handler_(shared_from_this(), event);
  // A restart cannot be refused: prevent_exit counts only when restart is false.
  if (event.prevent_exit && !restart) return;
  cleanup_before_exit();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Set before the exit event goes out, so a handler that receives it already finds ended() true
    // and exit_code() filled.
    exit_code_ = code;
  }
  RunEvent exit_event{RunEvent::Kind::exit, code, restart};
  if (run_handler_) run_handler_(shared_from_this(), exit_event);
  {
    std::lock_guard lock(mutex_);
    // The count changes under the mutex, so a thread that checks it before waiting on
    // loop_->changed cannot miss the end of the run.
    ++loop_->changes;
  }
  loop_->changed.notify_all();
}

// Unlike exit(), this dispatches at once on the calling thread rather than through the queue, with
// code 0. The restart is counted even if the run has already ended.
void FakeApp::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  dispatch_exit_request(0, true);
}

void FakeApp::cleanup_before_exit() {
  // The trays are copied out so that set_visible runs without mutex_ held; the shared pointers
  // keep them alive meanwhile.
  std::vector<std::shared_ptr<FakeTray>> trays;
  {
    std::lock_guard lock(mutex_);
    ++cleanups_;
    for (auto& [id, t] : trays_) trays.push_back(t);
  }
  for (auto& t : trays) (void)t->set_visible(false);
}

// Returns to the caller instead of ending the process. It skips the run handler and the cleanup,
// and keeps an exit code that is already set: after a finished exit(3), exit_process(5) is
// recorded in exit_codes_ while exit_code() still gives 3.
void FakeApp::exit_process(int code) {
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
  ended_ = true;
  if (!exit_code_) exit_code_ = code;
}

// Gives back the stored Result as it is, so an error passed to set_app_data_dir becomes this
// call's failure.
Result<std::filesystem::path> FakeApp::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}
Result<std::filesystem::path> FakeApp::downloads_dir() {
  std::lock_guard lock(mutex_);
  return downloads_dir_;
}

Status FakeApp::notify(const std::string& title, const std::string& body) {
  return notify_with_action(title, body, {});
}

Status FakeApp::notify_with_action(const std::string& title, const std::string& body,
                                   std::function<void()> on_activate) {
  if (auto st = injected(failures_, "notify"); !st) return st;
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body, static_cast<bool>(on_activate)});
  // Pushed together with the entry in notifications_, because a test's index must mean the same
  // note in both lists. There is no on_closed here, so activating the note leaves it open and it
  // can be activated again.
  note_states_.push_back({next_note_id_++, std::move(on_activate), {}, true});
  return {};
}

// As a service that answers later: a failure reaches on_failed on the loop, not the caller.
Result<App::NotificationId> FakeApp::show_notification(Notification note) {
  if (auto st = injected(failures_, "notify"); !st) {
    if (note.on_failed) {
      auto failed = std::move(note.on_failed);
      (void)post([failed, text = st.error()] { failed(text); });
    }
    std::lock_guard lock(mutex_);
    // The caller still gets a fresh id, but neither list gains an entry, so the failed note has no
    // index to activate or dismiss.
    return next_note_id_++;
  }
  std::lock_guard lock(mutex_);
  const NotificationId id = next_note_id_++;
  notifications_.push_back({note.title, note.body, static_cast<bool>(note.on_activate)});
  note_states_.push_back({id, std::move(note.on_activate), std::move(note.on_closed), true});
  return id;
}

// Closing by the program does not call on_closed. An unknown id, or a note already closed, is
// ignored and not recorded again.
void FakeApp::close_notification(NotificationId id) {
  std::lock_guard lock(mutex_);
  for (auto& n : note_states_)
    if (n.id == id && n.open) {
      n.open = false;
      closed_notes_.push_back(id);
    }
}

bool FakeApp::activate_notification(std::size_t index) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (index >= note_states_.size() || !note_states_[index].open ||
        !note_states_[index].on_activate)
      return false;
    // Copied rather than moved, since a note without on_closed stays open and needs its action for
    // the next click.
    action = note_states_[index].on_activate;
    // A download's note may be clicked again; one the program follows ends with the click.
    if (note_states_[index].on_closed) note_states_[index].open = false;
  }
  return static_cast<bool>(post(std::move(action)));
}

bool FakeApp::dismiss_notification(std::size_t index) {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex_);
    if (index >= note_states_.size() || !note_states_[index].open) return false;
    note_states_[index].open = false;
    closed = note_states_[index].on_closed;
  }
  if (closed) (void)post(std::move(closed));
  // True means the note was open and is now closed, whether or not it had an on_closed to post.
  return true;
}

// With a file manager, /a/b.mp4 is recorded as that file; without one, as its folder /a.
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

// The launch is recorded before the failure is looked up, so launches() includes failed attempts.
// do_open_url does the reverse: a URL that fails to open is not recorded.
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

// The arguments are recorded even when the start is made to fail, but the observer is then not
// called. The result is copied before the observer runs, so a set_process_result made from inside
// the observer applies to the next run, not this one.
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
  // Called on a copy and without the lock, so the observer may use the application, or replace
  // itself through on_process.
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

// The thread is adopted first because the setup hook already counts as running on the loop. If the
// hook fails, its status is returned and ready is never sent.
Status FakeApp::start(RunEventHandler handler, const SetupHook& setup) {
  queue_->adopt_current_thread();
  run_handler_ = std::move(handler);
  if (setup) {
    if (auto st = setup(std::static_pointer_cast<App>(shared_from_this())); !st) return st;
  }
  RunEvent ready{.kind = RunEvent::Kind::ready};
  if (run_handler_) run_handler_(shared_from_this(), ready);
  return {};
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
// The callback is posted, so nothing happens until the loop next runs. The task holds copies of
// the arguments and a strong reference to the application, and does not depend on the caller's
// data.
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

// The event is passed by reference, so changes the handler makes to it are visible to the window
// that raised it.
void FakeApp::window_event(Window& window, WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

// Each getter returns a copy made under the lock, which later activity cannot change. The type
// must not contain a comma outside parentheses, or the preprocessor would split it into two
// arguments.
#define FAKE_GETTER(type, name, member) \
  type FakeApp::name() {                \
    std::lock_guard lock(mutex_);       \
    return member;                      \
  }
FAKE_GETTER(std::vector<std::string>, spawned, spawned_)
FAKE_GETTER(std::vector<Delay>, delays, delays_)
FAKE_GETTER(std::vector<std::chrono::milliseconds>, waits, waits_)
FAKE_GETTER(std::vector<Note>, notifications, notifications_)
FAKE_GETTER(std::vector<App::NotificationId>, closed_notifications, closed_notes_)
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
  // app_ is null when build was never called or a plugin's check failed.
  if (app_) app_->abandon_loop();
}

// Plugins are checked in order and the first failure stops the build before an application exists.
// The context is moved only after the last check has read it.
Result<std::shared_ptr<App>> FakeBuilder::build(AppContext context) {
  for (const auto& p : plugins_)
    if (p.validate)
      if (auto st = p.validate(context); !st) return base::fail(st.error());
  app_ = std::make_shared<FakeApp>(std::move(context), args_, plugins_, page_load_, window_event_);
  return std::shared_ptr<App>(app_);
}

Status FakeBuilder::start(const std::shared_ptr<App>& app, RunEventHandler handler) {
  // An unchecked cast: app must be a FakeApp, such as the one build returned.
  auto fake = std::static_pointer_cast<FakeApp>(app);
  return fake->start(std::move(handler), setup_);
}

// Returns the code of the exit that went through, 101 when the setup hook fails, or -1 when the
// drive gives up before any exit. The horizon is 8760 hours of the fake's time, not of real time.
int FakeBuilder::run(const std::shared_ptr<App>& app, RunEventHandler handler) {
  auto fake = std::static_pointer_cast<FakeApp>(app);
  if (auto st = fake->start(std::move(handler), setup_); !st) {
    std::cerr << "Failed to setup app: " << st.error() << '\n';
    return 101;
  }
  if (!fake->run_until([&] { return fake->ended(); }, std::chrono::hours(24 * 365))) {
    std::cerr << "fake run: nothing is left to happen and no exit was asked for\n";
    return -1;
  }
  return fake->exit_code().value_or(0);
}

std::vector<std::string> FakeBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

}  // namespace cinevo::platform::fake
