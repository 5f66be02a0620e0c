/*
 * Accepts launches on a listening socket and gathers each one's message, all from GLib sources on
 * the default main context. Each accepted socket gets a `Connection` with two sources, one for
 * incoming data and one for the time limit; whichever ends it first goes through `close`, which
 * destroys the connection and both sources. Only a completed message reaches the receiver.
 */
#include "platform/gtk/instance_watch.h"

#include <glib-unix.h>
#include <unistd.h>

#include "platform/gtk/single_instance.h"

namespace cinevo::platform::gtk {

InstanceWatch::InstanceWatch(int listen_fd, Received received)
    : received_(std::move(received)),
      listen_(attach_source(g_unix_fd_source_new(listen_fd, G_IO_IN), G_SOURCE_FUNC(on_listen),
                            this)) {}

InstanceWatch::~InstanceWatch() {
  connections_.clear();
  listen_.reset();
}

InstanceWatch::Connection::~Connection() {
  // The sources go first: neither callback may run once the connection is gone.
  readable.reset();
  timeout.reset();
  if (fd >= 0) ::close(fd);
}

void InstanceWatch::close(Connection* connection) {
  std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
}

gboolean InstanceWatch::on_listen(gint listen_fd, GIOCondition, gpointer data) {
  auto* self = static_cast<InstanceWatch*>(data);
  // One wake-up may stand for several waiting launches, so it accepts until there is no further
  // descriptor.
  for (int fd; (fd = accept_launch(listen_fd)) >= 0;) {
    auto connection = std::make_unique<Connection>(self, fd);
    // Each source is removed with its connection, which therefore outlives every call.
    connection->readable = attach_source(g_unix_fd_source_new(fd, G_IO_IN),
                                         G_SOURCE_FUNC(on_readable), connection.get());
    connection->timeout =
        attach_source(g_timeout_source_new_seconds(5), on_timeout, connection.get());
    self->connections_.push_back(std::move(connection));
  }
  return G_SOURCE_CONTINUE;
}

gboolean InstanceWatch::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  const ReadState state = read_launch(fd, connection->buffer);
  if (state == ReadState::more) return G_SOURCE_CONTINUE;
  // Moved out first, because `close` frees the connection and its buffer.
  const std::string message = std::move(connection->buffer);
  // Copied: the receiver may end the watch itself.
  const Received received = connection->watch->received_;
  connection->watch->close(connection);
  // Must stay last: the watch may be gone after this call. A read that ended in any other state is
  // dropped silently.
  if (state == ReadState::done) received(message);
  return G_SOURCE_REMOVE;
}

gboolean InstanceWatch::on_timeout(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  connection->watch->close(connection);
  return G_SOURCE_REMOVE;
}

}  // namespace cinevo::platform::gtk
