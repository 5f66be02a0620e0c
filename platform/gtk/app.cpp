// The application's lifecycle: construction, the event loop, the run (setup hook, exit
// requests, signals, restart), the clean-up before the end, and the builder that starts the
// toolkit.
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {

// --- construction ----------------------------------------------------------------------------

GtkApp::GtkApp(AppContext context, std::vector<std::string> args, PageLoadHook page_load,
               SetupHook setup, WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      page_load_(std::move(page_load)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)) {}

GtkApp::~GtkApp() {
  // The last reference may go on a worker thread; toolkit objects are only let go on the
  // loop thread (the process ends soon after the run anyway).
  stop_instance_watch();
  release_instance(instance_socket_, instance_claim_);
  if (loop_->on_loop_thread()) return;
  // Off the loop thread the contexts are left to the end of the process.
  for (auto& [dir, context] : contexts_) static_cast<void>(context.release());
}

// --- event loop ------------------------------------------------------------------------------

Status GtkApp::post(std::function<void()> task) { return loop_->post(std::move(task)); }

bool GtkApp::on_main_thread() const { return loop_->on_loop_thread(); }

void GtkApp::deliver_run_event(RunEvent& event) {
  if (run_handler_) run_handler_(std::static_pointer_cast<App>(shared_from_this()), event);
}

gboolean GtkApp::on_ready(gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  auto app = std::static_pointer_cast<App>(self->shared_from_this());
  // Windows the configuration declares for creation come first; ours declares none.
  for (const auto& declared : self->context().windows) {
    if (!declared.create) continue;
    WindowConfig config;
    config.label = declared.label;
    config.url = declared.url;
    config.title = declared.title;
    if (declared.width > 0) config.width = declared.width;
    if (declared.height > 0) config.height = declared.height;
    if (auto window = self->create_window_now(std::move(config)); !window) {
      std::fprintf(stderr, "Failed to setup app: %s\n", window.error().c_str());
      std::fflush(stderr);
      self->cleanup_now();
      self->main_loop_.quit(101);
      return G_SOURCE_REMOVE;
    }
  }
  if (self->setup_) {
    Status st = self->setup_(app);
    if (!st) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
      std::fflush(stderr);
      self->cleanup_now();
      self->main_loop_.quit(101);
      return G_SOURCE_REMOVE;
    }
  }
  RunEvent ready{};
  ready.kind = RunEvent::Kind::ready;
  self->deliver_run_event(ready);
  return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_signal(gpointer data) {
  // SIGTERM, SIGINT and SIGHUP (the terminal closed, a session manager ending the session)
  // are exit requests like any other, with code 0: what the exit saves is saved.
  static_cast<GtkApp*>(data)->request_exit(0, false);
  return G_SOURCE_CONTINUE;
}

int GtkApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  loop_->adopt_current_thread();
  signal_sources_[0] = attach_source(g_unix_signal_source_new(SIGTERM), on_signal, this);
  signal_sources_[1] = attach_source(g_unix_signal_source_new(SIGINT), on_signal, this);
  // Started under nohup (SIGHUP ignored), a hang-up is still meant to pass by.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    signal_sources_[2] = attach_source(g_unix_signal_source_new(SIGHUP), on_signal, this);
  // Ahead of anything already posted: the setup hook runs before any other event.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);

  const int code = main_loop_.run();

  for (auto& source : signal_sources_) source.reset();
  loop_->finish();  // from here on posting fails
  shutting_down_ = true;
  RunEvent exit_event{};
  exit_event.kind = RunEvent::Kind::exit;
  exit_event.code = code;
  deliver_run_event(exit_event);
  std::vector<std::shared_ptr<GtkWin>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    remaining = windows_;
  }
  for (auto& window : remaining) window->destroy_quietly();
  cleanup_now();
  return code;
}

void GtkApp::request_exit(int code, bool restart) {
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

Status GtkApp::exit(int code) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  return base::with_prefix(loop_->post([self, code] { self->request_exit(code, false); }), "exit");
}

void GtkApp::do_restart() {
  std::vector<std::string> argv = args();
  std::string exe = base::running_executable().string();
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";
  if (argv.empty()) argv.push_back(exe);
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(exe.c_str(), raw.data());
  std::fprintf(stderr, "restart: %s\n", std::strerror(errno));
  std::fflush(stderr);
  main_loop_.quit(1);
}

void GtkApp::restart() {
  if (loop_->on_loop_thread()) return request_exit(0, true);
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  if (loop_->post([self] { self->request_exit(0, true); })) {
    // The process image is replaced from the loop thread; this thread has nothing left to do.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return;
  }
  cleanup_before_exit();
  do_restart();
}

void GtkApp::cleanup_now() {
  if (cleaned_up_.exchange(true)) return;
  std::vector<std::shared_ptr<GtkTray>> trays;
  {
    std::lock_guard lock(trays_mutex_);
    trays.swap(trays_);
  }
  for (auto& tray : trays) tray->remove();
  stop_instance_watch();
  release_instance(instance_socket_, instance_claim_);
  instance_claim_ = Claim{};
}

void GtkApp::cleanup_before_exit() {
  if (loop_->on_loop_thread() || loop_->ended()) return cleanup_now();
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  auto done = loop_->call<void>(
      [self]() -> Status {
        self->cleanup_now();
        return {};
      },
      TaskQueue::command_limit);
  if (!done) cleanup_now();  // the loop is gone: nothing else touches the toolkit now
}

void GtkApp::exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

namespace {

class GtkBuilder final : public Builder {
 public:
  explicit GtkBuilder(std::vector<std::string> args) : args_(std::move(args)) {}
  GtkBuilder(const GtkBuilder&) = delete;
  GtkBuilder& operator=(const GtkBuilder&) = delete;

  Result<std::shared_ptr<App>> build(AppContext context) override {
    auto app =
        std::make_shared<GtkApp>(std::move(context), args_, page_load_, setup_, window_event_);
    for (const auto& plugin : plugins_) {
      if (plugin.validate) {
        if (auto st = plugin.validate(app->context()); !st) return base::fail(st.error());
      }
      if (plugin.name == "single-instance") {
        if (auto st = app->claim_single_instance(plugin.on_second_instance); !st)
          return base::fail(st.error());
      }
    }
    // The program name names the windows' class and the D-Bus client; set before GTK starts.
    const std::string& name = app->context().package.name;
    if (!name.empty() && (!g_get_prgname() || name != g_get_prgname())) g_set_prgname(name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return base::fail("gtk init", "cannot open the display");
    app->queue()->adopt_current_thread();
    return std::static_pointer_cast<App>(app);
  }

  int run(const std::shared_ptr<App>& app, RunEventHandler handler) override {
    auto gtk_app = std::dynamic_pointer_cast<GtkApp>(app);
    if (!gtk_app) {
      std::fprintf(stderr, "run: the application was not built by the GTK backend\n");
      return 101;
    }
    return gtk_app->run(std::move(handler));
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace
}  // namespace cinevo::platform::gtk

namespace cinevo::platform {

std::unique_ptr<Builder> create_builder(std::vector<std::string> args) {
  return std::make_unique<gtk::GtkBuilder>(std::move(args));
}

}  // namespace cinevo::platform
