// The application's lifecycle: construction, the run (setup hook, exit requests, restart), the
// clean-up before the end, threads and time, and the builder.
#include <windows.h>
// Needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {

Win32App::Win32App(AppContext context, std::vector<std::string> args, PageLoadHook page_load,
                   SetupHook setup, WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      page_load_(std::move(page_load)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)) {}

Win32App::~Win32App() {
  instance_stop_->store(true);
  instance_mutex_.reset();
}

Status Win32App::post(std::function<void()> task) { return loop_->post(std::move(task)); }

bool Win32App::on_main_thread() const { return loop_->on_loop_thread(); }

void Win32App::deliver_run_event(RunEvent& event) {
  if (run_handler_) run_handler_(std::static_pointer_cast<App>(shared_from_this()), event);
}

// Creates the declared windows, calls the setup hook, delivers ready, then turns the loop until it
// quits. Returns 101 when the start or the set-up fails, otherwise the loop's code.
int Win32App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  if (auto st = main_loop_.start(); !st) {
    std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
    return 101;
  }
  // Explorer announces a (re)started taskbar with this message; tray icons are added again.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  // The session's end (log-off, shut-down) is an exit request like any other, with code 0.
  std::weak_ptr<Win32App> weak = self;
  // Weak, because main_loop_ is a member and keeps the closure: a shared handle in it would keep
  // its own application alive.
  main_loop_.on_session_end([weak] {
    if (auto app = weak.lock()) app->request_exit(0, false);
  });
  // The setup hook runs before anything already posted.
  bool failed = false;
  for (const auto& declared : context().windows) {
    if (!declared.create) continue;
    WindowConfig config;
    config.label = declared.label;
    config.url = declared.url;
    config.title = declared.title;
    // Zero or less leaves WindowConfig's own default: width 1200 with height 0 sets only the
    // width.
    if (declared.width > 0) config.width = declared.width;
    if (declared.height > 0) config.height = declared.height;
    if (auto window = create_window_now(std::move(config)); !window) {
      std::fprintf(stderr, "Failed to setup app: %s\n", window.error().c_str());
      failed = true;
      break;
    }
  }
  if (!failed && setup_) {
    if (Status st = setup_(self); !st) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
      failed = true;
    }
  }
  // The handler gets neither ready nor exit on this path. finish abandons the queued tasks, so
  // threads waiting in TaskQueue::call get an error instead of waiting out their limit.
  if (failed) {
    std::fflush(stderr);
    cleanup_now();
    loop_->finish();
    return 101;
  }
  RunEvent ready{};
  ready.kind = RunEvent::Kind::ready;
  deliver_run_event(ready);

  const int code = main_loop_.run();

  loop_->finish();  // from here on posting fails
  // From here window_event passes nothing on, so destroying the remaining windows does not reach
  // the program's handler.
  shutting_down_ = true;
  RunEvent exit_event{};
  exit_event.kind = RunEvent::Kind::exit;
  exit_event.code = code;
  deliver_run_event(exit_event);
  std::vector<std::shared_ptr<Win32Window>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    // Copied so that the lock is free during destruction: forget_window takes the same mutex and
    // erases from windows_, which would upset a loop over it.
    remaining = windows_;
  }
  for (auto& window : remaining) window->destroy_quietly();
  cleanup_now();
  return code;
}

// Loop thread. The handler sees the event first and may set prevent_exit, which counts only for a
// plain exit; a restart goes ahead regardless. The clean-up comes before quit, so the trays are
// removed before run delivers exit.
void Win32App::request_exit(int code, bool restart) {
  RunEvent event{};
  event.kind = RunEvent::Kind::exit_requested;
  event.code = code;
  event.restart = restart;
  deliver_run_event(event);
  if (event.prevent_exit && !restart) return;
  cleanup_now();
  if (restart) {
    do_restart();
    return;
  }
  main_loop_.quit(code);
}

Status Win32App::exit(int code) {
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  return base::with_prefix(loop_->post([self, code] { self->request_exit(code, false); }), "exit");
}

void Win32App::do_restart() {
  // The same command line as this launch, from the program file as it is now.
  std::wstring command = GetCommandLineW();
  const std::wstring exe = base::running_executable().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::fflush(nullptr);
  // CreateProcessW may write into the command line, hence the writable copy. With no known program
  // path it takes the program from the command line's first word.
  if (!CreateProcessW(exe.empty() ? nullptr : exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                      0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "restart: %s\n", last_error_text().c_str());
    std::fflush(stderr);
    // The clean-up has already run, so after a failed start the loop is told to quit with code 1.
    main_loop_.quit(1);
    return;
  }
  // Closed here: _Exit runs no destructors.
  { const OwnedProcess started(pi); }
  std::_Exit(0);
}

// Off the loop thread the request is posted. Posting fails only after the loop has ended; then
// this thread cleans up and starts the new process itself, without an exit_requested event.
void Win32App::restart() {
  if (loop_->on_loop_thread()) return request_exit(0, true);
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  if (loop_->post([self] { self->request_exit(0, true); })) {
    // The process ends from the loop thread; this thread has nothing left to do.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return;
  }
  cleanup_before_exit();
  do_restart();
}

// The exchange lets only the first caller through, from whichever thread. Trays are swapped out
// under the lock and removed outside it. instance_mutex_ is given up here, ahead of do_restart, so
// the new process does not find this one still holding it.
void Win32App::cleanup_now() {
  if (cleaned_up_.exchange(true)) return;
  std::vector<std::shared_ptr<Win32Tray>> trays;
  {
    std::lock_guard lock(trays_mutex_);
    trays.swap(trays_);
  }
  for (auto& tray : trays) tray->remove();
  if (!instance_stop_->exchange(true)) stop_instance_pipe();
  instance_mutex_.reset();
}

// Other threads have the loop thread clean up and wait up to 30 s for it. Without an answer the
// clean-up runs here; if the posted closure gets its turn later, cleaned_up_ makes it do nothing.
void Win32App::cleanup_before_exit() {
  if (loop_->on_loop_thread() || loop_->ended()) return cleanup_now();
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  auto done = loop_->call<void>(
      [self]() -> Status {
        self->cleanup_now();
        return {};
      },
      TaskQueue::command_limit);
  if (!done) cleanup_now();
}

// _Exit need not flush open streams, hence the flush. No clean-up happens here: call
// cleanup_before_exit first where tray icons must go.
void Win32App::exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// --- threads and time ------------------------------------------------------------------------

Status Win32App::spawn(std::optional<std::string> name, std::function<void()> body) {
  try {
    // Detached, so body must own or share everything it uses. The catch covers only a thread that
    // cannot start; an exception leaving body ends the process.
    std::thread thread([name = std::move(name), body = std::move(body)] {
      if (name) name_this_thread(*name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return base::fail("spawn", e.what());
  }
  return {};
}

void Win32App::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool Win32App::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  return done.wait_for(timeout).has_value();
}

std::chrono::system_clock::time_point Win32App::now() { return std::chrono::system_clock::now(); }

int Win32App::process_id() { return static_cast<int>(GetCurrentProcessId()); }

// --- builder ---------------------------------------------------------------------------------

namespace {

class Win32Builder final : public Builder {
 public:
  explicit Win32Builder(std::vector<std::string> args) : args_(std::move(args)) {}

  // Plugins are handled in list order and the first failure ends the build. start_loop comes last,
  // so a failed validation or instance claim returns before it.
  Result<std::shared_ptr<App>> build(AppContext context) override {
    auto app =
        std::make_shared<Win32App>(std::move(context), args_, page_load_, setup_, window_event_);
    for (const auto& plugin : plugins_) {
      if (plugin.validate) {
        if (auto st = plugin.validate(app->context()); !st) return base::fail(st.error());
      }
      if (plugin.name == "single-instance") {
        if (auto st = app->claim_single_instance(plugin.on_second_instance); !st)
          return base::fail(st.error());
      }
    }
    if (auto st = app->start_loop(); !st) return base::fail(st.error());
    return std::static_pointer_cast<App>(app);
  }

  int run(const std::shared_ptr<App>& app, RunEventHandler handler) override {
    auto win_app = std::dynamic_pointer_cast<Win32App>(app);
    if (!win_app) {
      std::fprintf(stderr, "run: the application was not built by the Win32 backend\n");
      return 101;
    }
    return win_app->run(std::move(handler));
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace
}  // namespace cinevo::platform::win32

namespace cinevo::platform {

std::unique_ptr<Builder> create_builder(std::vector<std::string> args) {
  return std::make_unique<win32::Win32Builder>(std::move(args));
}

std::vector<std::string> process_args() {
  std::vector<std::string> args;
  int count = 0;
  // The array and its strings are one block, released by OwnedLocal after the copies are made. A
  // failed split gives an empty list, without even the program's name.
  const win32::OwnedLocal<LPWSTR*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv.get()[i]));
  return args;
}

}  // namespace cinevo::platform
