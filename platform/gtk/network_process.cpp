// The engine's network process. It keeps the cookies that live only in memory, session cookies
// among them; when it ends, the engine starts another for the next request, with none of them,
// and the page on show carries on signed out. WebKitGTK's 4.1 API says nothing of it: no signal
// on the web context, its website data manager or its cookie manager, and no process id (the
// web view's `web-process-terminated` is about the content process only). So the process is
// found among our children by its name, as pages load, and watched through a pidfd.
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

// The kernel keeps 15 characters of "WebKitNetworkProcess".
constexpr char network_process_name[] = "WebKitNetworkPr";
// A network process that ends again and again, say at every load, is watched no more for a
// while: each end loads the page again, which would go on for ever.
constexpr std::size_t max_ends_in_a_row = 3;
constexpr gint64 ends_window_us = 60 * G_USEC_PER_SEC;

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Our own child `pid` runs the network process now.
bool is_network_process(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  if (first_line(proc / "comm") != network_process_name) return false;
  const std::string stat = first_line(proc / "stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream fields(stat.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent == ::getpid();
}

// The process's children, from each of its threads (the engine spawns from more than one).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  }
  return out;
}

}  // namespace

struct GtkApp::NetworkProcessWatch {
  int pidfd = -1;
  GOwned<GSource> source;

  NetworkProcessWatch() = default;
  NetworkProcessWatch(const NetworkProcessWatch&) = delete;
  NetworkProcessWatch& operator=(const NetworkProcessWatch&) = delete;
  ~NetworkProcessWatch() {
    source.reset();
    if (pidfd >= 0) ::close(pidfd);
  }
};

void GtkApp::watch_network_process() {
  if (network_watch_ || shutting_down_) return;
  const gint64 now = g_get_monotonic_time();
  std::erase_if(network_ends_, [now](gint64 end) { return now - end >= ends_window_us; });
  if (network_ends_.size() >= max_ends_in_a_row) return;
  for (const pid_t child : children()) {
    if (!is_network_process(child)) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (fd < 0) return;  // a kernel without pidfds (before 5.3): the loss goes unnoticed
    // The number may have passed to another process between the listing and the open.
    if (!is_network_process(child)) {
      ::close(fd);
      continue;
    }
    auto watch = std::make_shared<NetworkProcessWatch>();
    watch->pidfd = fd;
    // A pidfd becomes readable when its process ends.
    watch->source = attach_source(
        g_unix_fd_source_new(fd, G_IO_IN),
        G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          auto* self = static_cast<GtkApp*>(data);
          // Held until the callback returns, as its source is the one now running.
          auto ended = std::move(self->network_watch_);
          if (self->shutting_down_) return G_SOURCE_REMOVE;
          self->network_ends_.push_back(g_get_monotonic_time());
          std::cerr << "web engine: its network process ended; the cookies it held only in "
                       "memory are gone\n";
          std::vector<std::shared_ptr<GtkWin>> windows;
          {
            std::lock_guard lock(self->windows_mutex_);
            windows = self->windows_;
          }
          for (const auto& window : windows) {
            if (auto view = std::dynamic_pointer_cast<EngineView>(window->webview()))
              view->cookie_store_lost();
          }
          return G_SOURCE_REMOVE;
        }),
        this);
    network_watch_ = std::move(watch);
    return;
  }
}

}  // namespace cinevo::platform::gtk
