// The running copy's side of the single-instance guard on the event loop: accepts each later
// launch on the listening socket, reads its message and hands it on. A peer that does not
// finish its message within five seconds is dropped. At most `max_connections` are read at
// once, and a process out of descriptors waits on a timer before it accepts again: either way
// the peers wait queued in the socket instead of the loop spinning on a readable socket.
// Event-loop thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/glib_handles.h"

namespace cinevo::platform::gtk {

class InstanceWatch {
 public:
  using Received = std::function<void(const std::string& message)>;

  // A launch is one short connection; more at once is someone else's flood.
  static constexpr std::size_t max_connections = 16;
  // The pause after running out of descriptors: doubled at each failure in a row, up to the
  // longest; a connection accepted starts again from the first.
  static constexpr guint first_backoff_ms = 100;
  static constexpr guint longest_backoff_ms = 3200;

  // Watches `listen_fd` (owned by the caller) until the watch goes.
  InstanceWatch(int listen_fd, Received received);
  ~InstanceWatch();
  InstanceWatch(const InstanceWatch&) = delete;
  InstanceWatch& operator=(const InstanceWatch&) = delete;

  // For tests: whether the listening socket is watched now, the connections being read, and
  // the pause the back-off timer is armed with (0 when none is).
  bool listening() const { return static_cast<bool>(listen_); }
  std::size_t connections() const { return connections_.size(); }
  guint backoff_ms() const { return backoff_ ? backoff_ms_ : 0; }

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
  static gboolean on_backoff(gpointer data);
  static gboolean on_readable(gint fd, GIOCondition, gpointer data);
  static gboolean on_timeout(gpointer data);
  void listen();
  void close(Connection* connection);

  const int listen_fd_;
  Received received_;
  std::vector<std::unique_ptr<Connection>> connections_;
  GOwned<GSource> listen_;   // absent while at the cap or backing off
  GOwned<GSource> backoff_;  // armed after running out of descriptors
  guint backoff_ms_ = 0;     // the last pause; 0 after a connection was accepted
};

}  // namespace cinevo::platform::gtk
