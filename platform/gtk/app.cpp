// The GTK side of the application's lifecycle: construction, GLib's loop with the termination
// signals, re-executing the program, what the clean-up releases, and the builder that starts the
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
    : GtkApp(std::make_unique<MainLoop>(), std::move(context), std::move(args),
             std::move(page_load), std::move(setup), std::move(window_event)) {}

GtkApp::GtkApp(std::unique_ptr<MainLoop> main_loop, AppContext context,
               std::vector<std::string> args, PageLoadHook page_load, SetupHook setup,
               WindowEventHandler window_event)
    : AppCore(std::move(context), std::move(args), main_loop->queue(), std::move(page_load),
              std::move(setup), std::move(window_event)),
      main_loop_(std::move(main_loop)) {}

GtkApp::~GtkApp() {
  // The last reference may go on a worker thread; toolkit objects are only let go on the
  // loop thread (the process ends soon after the run anyway).
  stop_instance_watch();
  release_instance(instance_socket_, instance_claim_);
  if (loop_->on_loop_thread()) return;
  // Off the loop thread the contexts are left to the end of the process.
  for (auto& [dir, context] : contexts_) static_cast<void>(context.release());
}

// --- the run ---------------------------------------------------------------------------------

gboolean GtkApp::on_ready(gpointer data) {
  (void)static_cast<GtkApp*>(data)->start_run();  // a failure ends the loop with 101
  return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_signal(gpointer data) {
  // SIGTERM, SIGINT and SIGHUP (the terminal closed, a session manager ending the session)
  // are exit requests like any other, with code 0: what the exit saves is saved.
  static_cast<GtkApp*>(data)->request_exit(0, false);
  return G_SOURCE_CONTINUE;
}

int GtkApp::run_loop() {
  signal_sources_[0] = attach_source(g_unix_signal_source_new(SIGTERM), on_signal, this);
  signal_sources_[1] = attach_source(g_unix_signal_source_new(SIGINT), on_signal, this);
  // Started under nohup (SIGHUP ignored), a hang-up is still meant to pass by.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    signal_sources_[2] = attach_source(g_unix_signal_source_new(SIGHUP), on_signal, this);
  // Ahead of anything already posted: the setup hook runs before any other event.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);

  const int code = main_loop_->run();

  for (auto& source : signal_sources_) source.reset();
  return code;
}

void GtkApp::end_loop(int code) { main_loop_->quit(code); }

Status GtkApp::reexec() {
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
  return base::fail("restart", std::strerror(errno));
}

void GtkApp::release_on_cleanup() {
  stop_instance_watch();
  release_instance(instance_socket_, instance_claim_);
  instance_claim_ = Claim{};
}

void GtkApp::exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

namespace {

class GtkBuilder final : public CoreBuilder {
 public:
  explicit GtkBuilder(std::vector<std::string> args) : CoreBuilder(std::move(args)) {}

 protected:
  std::shared_ptr<AppCore> make_app(AppContext context) override {
    return std::make_shared<GtkApp>(std::move(context), args(), page_load_, setup_,
                                    window_event_);
  }

  Status prepare(AppCore& app) override {
    // The program name names the windows' class and the D-Bus client; set before GTK starts.
    const std::string& name = app.context().package.name;
    if (!name.empty() && (!g_get_prgname() || name != g_get_prgname())) g_set_prgname(name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return base::fail("gtk init", "cannot open the display");
    app.queue()->adopt_current_thread();
    return {};
  }
};

}  // namespace
}  // namespace cinevo::platform::gtk

namespace cinevo::platform {

std::unique_ptr<Builder> create_builder(std::vector<std::string> args) {
  return std::make_unique<gtk::GtkBuilder>(std::move(args));
}

}  // namespace cinevo::platform
