/*
 * Carries an application from build to exit, with window, tray and exit work gathered on the
 * event-loop thread. CoreBuilder checks the plug-ins, makes the application, and lets run() accept
 * only that one. A run adopts the calling thread, enters the backend's native loop, and finishes
 * through end_run. Requests made on other threads reach the loop through the shared task queue,
 * while the two registries have a mutex each, so lookups work from other threads too. Exit,
 * restart, failed start and the end of the run meet in one clean-up, which does its work a single
 * time.
 */
#include "platform/app_core.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/registry_texts.h"

namespace cinevo::platform {

AppCore::AppCore(AppContext context, std::vector<std::string> args,
                 std::shared_ptr<TaskQueue> loop, PageLoadHook page_load, SetupHook setup,
                 WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      loop_(std::move(loop)),
      page_load_(std::move(page_load)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)) {}

Status AppCore::post(std::function<void()> task) { return loop_->post(std::move(task)); }

bool AppCore::on_main_thread() const { return loop_->on_loop_thread(); }

// --- windows and tray icons --------------------------------------------------------------------

Result<std::shared_ptr<Window>> AppCore::create_window(WindowConfig config) {
  if (loop_->ended()) return base::fail(kCreateWindowStep, "the event loop has ended");
  auto self = std::static_pointer_cast<AppCore>(shared_from_this());
  // The lambda is not mutable, so a config captured by value would be const inside it; behind a
  // pointer it can still be moved out.
  auto shared_config = std::make_shared<WindowConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<Window>>(
          [self, shared_config] { return self->create_window_now(std::move(*shared_config)); }),
      kCreateWindowStep);
}

Result<std::shared_ptr<Window>> AppCore::create_window_now(WindowConfig config) {
  // The lock taken by this lookup is released before the window is made and taken again to
  // register it. The label stays free in between because creation runs on the loop thread, one
  // window at a time.
  if (get_window(config.label)) return base::fail(window_label_in_use(config.label));
  auto window = make_window(config);
  if (!window) return window;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(*window);
  }
  // Registered first: the first page's hooks may already look the window up.
  open_window(**window, config);
  return window;
}

std::shared_ptr<Window> AppCore::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> AppCore::windows() {
  std::lock_guard lock(windows_mutex_);
  // Returns a copy, so a caller such as end_run can walk the list while closing windows take
  // themselves out of the registry.
  return windows_;
}

void AppCore::forget_window(const Window* window) {
  std::lock_guard lock(windows_mutex_);
  // Matches by address, not label; a window that is not registered changes nothing.
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
}

void AppCore::window_event(Window& window, WindowEvent& event) {
  if (window_event_ && !shutting_down_) window_event_(window, event);
}

Result<std::shared_ptr<TrayIcon>> AppCore::create_tray(TrayConfig config) {
  if (loop_->ended()) return base::fail(kTrayIconStep, "the event loop has ended");
  auto self = std::static_pointer_cast<AppCore>(shared_from_this());
  auto shared_config = std::make_shared<TrayConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<TrayIcon>>(
          [self, shared_config]() -> Result<std::shared_ptr<TrayIcon>> {
            // The first holder of an id stays; a second icon is refused, never put in its place.
            if (self->tray_by_id(shared_config->id))
              return base::fail(tray_id_in_use(shared_config->id));
            auto tray = self->make_tray(std::move(*shared_config));
            if (!tray) return tray;
            // Taken only after tray_by_id has returned, since that call locks the same
            // non-recursive mutex.
            std::lock_guard lock(self->trays_mutex_);
            self->trays_.push_back(*tray);
            return tray;
          }),
      kTrayIconStep);
}

std::shared_ptr<TrayIcon> AppCore::tray_by_id(const std::string& id) {
  std::lock_guard lock(trays_mutex_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

std::vector<std::shared_ptr<TrayIcon>> AppCore::trays() {
  std::lock_guard lock(trays_mutex_);
  return trays_;
}

// --- the run -------------------------------------------------------------------------------------

void AppCore::deliver_run_event(RunEvent& event) {
  // The handler gets the event by reference, which is how its prevent_exit gets back to
  // request_exit.
  if (run_handler_) run_handler_(shared_from_this(), event);
}

Status AppCore::start_run() {
  Status st;
  // Windows the configuration declares for creation come first; ours declares none.
  for (const auto& declared : context().windows) {
    if (!declared.create) continue;
    WindowConfig config;
    config.label = declared.label;
    config.url = declared.url;
    config.title = declared.title;
    // A size of 0, the declaration's default, leaves WindowConfig's own value: 800 by 0 sets the
    // width and keeps the default height.
    if (declared.width > 0) config.width = declared.width;
    if (declared.height > 0) config.height = declared.height;
    // Called directly because this is already the loop thread. The first failure stops the
    // remaining declarations and also skips the setup hook.
    if (auto window = create_window_now(std::move(config)); !window) {
      st = base::fail(window.error());
      break;
    }
  }
  if (st && setup_) st = setup_(shared_from_this());
  if (!st) {
    std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
    std::fflush(stderr);
    cleanup_now();
    end_loop(101);
    return st;
  }
  RunEvent ready{};
  ready.kind = RunEvent::Kind::ready;
  deliver_run_event(ready);
  return {};
}

int AppCore::run(RunEventHandler handler) {
  begin_run(std::move(handler));
  const int code = run_loop();
  end_run(code);
  return code;
}

void AppCore::begin_run(RunEventHandler handler) {
  // Stored before the loop starts, so that ready, the first event of the run, already finds it.
  run_handler_ = std::move(handler);
  loop_->adopt_current_thread();
}

void AppCore::end_run(int code) {
  if (std::exchange(ended_run_, true)) return;
  loop_->finish();  // from here on posting fails
  // Set before the windows are closed, so that window_event passes nothing more to the builder's
  // handler.
  shutting_down_ = true;
  RunEvent exit_event{};
  exit_event.kind = RunEvent::Kind::exit;
  exit_event.code = code;
  deliver_run_event(exit_event);
  for (auto& window : windows()) close_window_quietly(*window);
  // Does nothing after an ordinary exit, where request_exit has already cleaned up; it matters
  // when the native loop ended some other way.
  cleanup_now();
}

void AppCore::request_exit(int code, bool restart) {
  RunEvent event{};
  event.kind = RunEvent::Kind::exit_requested;
  event.code = code;
  event.restart = restart;
  deliver_run_event(event);
  // A handler can hold back an exit but not a restart. With prevent_exit set, exit(3) returns
  // here, nothing is cleaned up and the loop goes on.
  if (event.prevent_exit && !restart) return;
  // Has to come before reexec, which does not return once the process has been replaced.
  cleanup_now();
  if (!restart) return end_loop(code);
  if (Status st = reexec(); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::fflush(stderr);
    // The tray icons are already gone by now, so a failed restart ends the run with 1 instead of
    // resuming it.
    end_loop(1);
  }
}

Status AppCore::exit(int code) {
  auto self = std::static_pointer_cast<AppCore>(shared_from_this());
  // Success means only that the request was posted; the handler may still prevent the exit.
  return base::with_prefix(loop_->post([self, code] { self->request_exit(code, false); }),
                           "exit");
}

void AppCore::restart() {
  // On the loop thread the request runs in place: waiting here for a posted task would block the
  // very thread that has to run it.
  if (loop_->on_loop_thread()) return request_exit(0, true);
  auto self = std::static_pointer_cast<AppCore>(shared_from_this());
  if (loop_->post([self] { self->request_exit(0, true); })) {
    // The process is replaced from the loop thread; this thread has nothing left to do.
    await_reexec();
    return;
  }
  // Reached when posting is refused, as it is after end_run has finished the queue; the calling
  // thread then does the restart itself.
  cleanup_before_exit();
  if (Status st = reexec(); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::fflush(stderr);
    end_loop(1);
  }
}

void AppCore::cleanup_now() {
  // The atomic exchange picks one caller to do the work. Any later caller returns at once, even if
  // the first is still busy.
  if (cleaned_up_.exchange(true)) return;
  std::vector<std::shared_ptr<TrayIcon>> trays;
  {
    std::lock_guard lock(trays_mutex_);
    // The icons are taken out under the lock and removed after it is released, so remove_tray may
    // use the registry without deadlock and finds it empty.
    trays.swap(trays_);
  }
  for (auto& tray : trays) remove_tray(*tray);
  release_on_cleanup();
}

void AppCore::cleanup_before_exit() {
  if (loop_->on_loop_thread() || loop_->ended()) return cleanup_now();
  auto self = std::static_pointer_cast<AppCore>(shared_from_this());
  auto done = loop_->call<void>([self]() -> Status {
    self->cleanup_now();
    return {};
  });
  if (!done) cleanup_now();  // the loop is gone: nothing else touches the toolkit now
}

// --- threads and time ----------------------------------------------------------------------------

Status AppCore::spawn(std::optional<std::string> name, std::function<void()> body) {
  try {
    // thread_namer() is called here, on the calling thread, and only its result is captured, so
    // the new thread keeps no pointer to this object. The body must not let an exception out, as
    // that would terminate the process.
    std::thread thread([name = std::move(name), namer = thread_namer(), body = std::move(body)] {
      if (name && namer) namer(*name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return base::fail("spawn", e.what());
  }
  return {};
}

void AppCore::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool AppCore::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  // Tells whether an answer came in time, not what it was: a false that was sent still gives true.
  return done.wait_for(timeout).has_value();
}

std::chrono::system_clock::time_point AppCore::now() { return std::chrono::system_clock::now(); }

// --- the builder ---------------------------------------------------------------------------------

Result<std::shared_ptr<App>> CoreBuilder::build(AppContext context) {
  // Validation comes before make_app, so a rejected context fails the build with no application
  // created.
  for (const auto& plugin : plugins_) {
    if (plugin.validate) {
      if (auto st = plugin.validate(context); !st) return base::fail(st.error());
    }
  }
  auto app = make_app(std::move(context));
  if (single_instance_asked_) {
    if (auto st = app->claim_single_instance(single_instance_); !st)
      return base::fail(st.error());
  }
  if (auto st = prepare(*app); !st) return base::fail(st.error());
  // Remembered only once every step has succeeded; run() refuses an application whose build
  // failed.
  app_ = app;
  return std::static_pointer_cast<App>(app);
}

int CoreBuilder::run(const std::shared_ptr<App>& app, RunEventHandler handler) {
  // The test for an empty app_ is needed on its own: before any build, a null app would compare
  // equal to it and be dereferenced below.
  if (!app_ || app.get() != app_.get()) {
    std::fprintf(stderr, "run: the application was not built by this builder\n");
    return 101;
  }
  return app_->run(std::move(handler));
}

}  // namespace cinevo::platform
