#include "platform/gtk/instance_watch.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>

#include "platform/gtk/single_instance.h"

namespace cinevo::platform::gtk {

InstanceWatch::InstanceWatch(int listen_fd, Received received)
    : listen_fd_(listen_fd), received_(std::move(received)) {
  listen();
}

InstanceWatch::~InstanceWatch() {
  connections_.clear();
  listen_.reset();
  backoff_.reset();
}

InstanceWatch::Connection::~Connection() {
  // The sources go first: neither callback may run once the connection is gone.
  readable.reset();
  timeout.reset();
  if (fd >= 0) ::close(fd);
}

void InstanceWatch::listen() {
  if (listen_ || backoff_ || connections_.size() >= max_connections) return;
  listen_ =
      attach_source(g_unix_fd_source_new(listen_fd_, G_IO_IN), G_SOURCE_FUNC(on_listen), this);
}

void InstanceWatch::close(Connection* connection) {
  std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
  listen();  // below the cap again
}

gboolean InstanceWatch::on_listen(gint listen_fd, GIOCondition, gpointer data) {
  auto* self = static_cast<InstanceWatch*>(data);
  while (self->connections_.size() < max_connections) {
    const Accepted accepted = accept_launch(listen_fd);
    if (accepted.fd < 0) {
      if (!accepted.out_of_resources) return G_SOURCE_CONTINUE;  // nothing more queued
      // The peer stays queued and the socket readable: watching it now would spin. Held
      // until this callback returns, as it is the source now running.
      auto running = std::move(self->listen_);
      self->backoff_ms_ = self->backoff_ms_ == 0
                              ? first_backoff_ms
                              : std::min(self->backoff_ms_ * 2, longest_backoff_ms);
      self->backoff_ = attach_source(g_timeout_source_new(self->backoff_ms_), on_backoff, self);
      return G_SOURCE_REMOVE;
    }
    self->backoff_ms_ = 0;
    auto connection = std::make_unique<Connection>(self, accepted.fd);
    // Each source is removed with its connection, which therefore outlives every call.
    connection->readable = attach_source(g_unix_fd_source_new(accepted.fd, G_IO_IN),
                                         G_SOURCE_FUNC(on_readable), connection.get());
    connection->timeout =
        attach_source(g_timeout_source_new_seconds(5), on_timeout, connection.get());
    self->connections_.push_back(std::move(connection));
  }
  // At the cap: the rest wait queued until a connection ends.
  auto running = std::move(self->listen_);
  return G_SOURCE_REMOVE;
}

gboolean InstanceWatch::on_backoff(gpointer data) {
  auto* self = static_cast<InstanceWatch*>(data);
  auto running = std::move(self->backoff_);
  self->listen();
  return G_SOURCE_REMOVE;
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
