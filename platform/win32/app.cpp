// The Win32 side of the application's lifecycle: construction, the message loop with the
// session's end, re-executing the program, what the clean-up releases, thread names, and the
// builder.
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
    : Win32App(std::make_unique<MessageLoop>(), std::move(context), std::move(args),
               std::move(page_load), std::move(setup), std::move(window_event)) {}

Win32App::Win32App(std::unique_ptr<MessageLoop> main_loop, AppContext context,
                   std::vector<std::string> args, PageLoadHook page_load, SetupHook setup,
                   WindowEventHandler window_event)
    : AppCore(std::move(context), std::move(args), main_loop->queue(), std::move(page_load),
              std::move(setup), std::move(window_event)),
      main_loop_(std::move(main_loop)) {}

Win32App::~Win32App() {
  instance_stop_->store(true);
  instance_mutex_.reset();
}

int Win32App::run_loop() {
  if (auto st = main_loop_->start(); !st) {
    std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
    return 101;
  }
  // Explorer announces a (re)started taskbar with this message; tray icons are added again.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The session's end (log-off, shut-down) is an exit request like any other, with code 0.
  std::weak_ptr<Win32App> weak = std::static_pointer_cast<Win32App>(shared_from_this());
  main_loop_->on_session_end([weak] {
    if (auto app = weak.lock()) app->request_exit(0, false);
  });
  // The setup hook runs before anything already posted; a failure has the loop end at once.
  (void)start_run();
  return main_loop_->run();
}

void Win32App::end_loop(int code) { main_loop_->quit(code); }

Status Win32App::reexec() {
  // The same command line as this launch, from the program file as it is now.
  std::wstring command = GetCommandLineW();
  const std::wstring exe = base::running_executable().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::fflush(nullptr);
  if (!CreateProcessW(exe.empty() ? nullptr : exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                      0, nullptr, nullptr, &si, &pi))
    return base::fail("restart", last_error_text());
  // Closed here: _Exit runs no destructors.
  { const OwnedProcess started(pi); }
  std::_Exit(0);
}

void Win32App::release_on_cleanup() {
  if (!instance_stop_->exchange(true)) stop_instance_pipe();
  instance_mutex_.reset();
}

void Win32App::exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// --- threads ---------------------------------------------------------------------------------

std::function<void(const std::string& name)> Win32App::thread_namer() const {
  return [](const std::string& name) { name_this_thread(name); };
}

int Win32App::process_id() { return static_cast<int>(GetCurrentProcessId()); }

// --- builder ---------------------------------------------------------------------------------

namespace {

class Win32Builder final : public CoreBuilder {
 public:
  explicit Win32Builder(std::vector<std::string> args) : CoreBuilder(std::move(args)) {}

 protected:
  std::shared_ptr<AppCore> make_app(AppContext context) override {
    return std::make_shared<Win32App>(std::move(context), args(), page_load_, setup_,
                                      window_event_);
  }

  Status prepare(AppCore& app) override { return static_cast<Win32App&>(app).start_loop(); }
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
  const win32::OwnedLocal<LPWSTR*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv.get()[i]));
  return args;
}

}  // namespace cinevo::platform
