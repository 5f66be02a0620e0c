// The running copy's side of the single-instance guard on the event loop: accepts each later
// launch on the listening socket, reads its message and hands it on. A peer that does not
// finish its message within five seconds is dropped. Event-loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/glib_handles.h"

namespace cinevo::platform::gtk {

class InstanceWatch {
 public:
  using Received = std::function<void(const std::string& message)>;

  // Watches `listen_fd` (owned by the caller) until the watch goes.
  InstanceWatch(int listen_fd, Received received);
  ~InstanceWatch();
  InstanceWatch(const InstanceWatch&) = delete;
  InstanceWatch& operator=(const InstanceWatch&) = delete;

 private:
  struct Connection {
    Connection(InstanceWatch* owner, int socket) : watch(owner), fd(socket) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    InstanceWatch* watch;
    int fd;
    std::string buffer;
    GOwned<GSource> readable;
    GOwned<GSource> timeout;
  };

  static gboolean on_listen(gint listen_fd, GIOCondition, gpointer data);
  static gboolean on_readable(gint fd, GIOCondition, gpointer data);
  static gboolean on_timeout(gpointer data);
  void close(Connection* connection);

  Received received_;
  std::vector<std::unique_ptr<Connection>> connections_;
  GOwned<GSource> listen_;
};

}  // namespace cinevo::platform::gtk
