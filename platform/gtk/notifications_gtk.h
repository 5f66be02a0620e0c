// Desktop notifications over org.freedesktop.Notifications, spoken directly with GDBus and
// only asynchronously: a notification service that takes a call and never answers must not
// hold the event loop (the window, the bar, the cookie poll) for the length of a D-Bus
// timeout, which a synchronous client library does at every notification.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/glib_handles.h"
#include "platform/platform.h"

namespace cinevo::platform::gtk {

// Event-loop thread only.
class DesktopNotifications : public std::enable_shared_from_this<DesktopNotifications> {
 public:
  explicit DesktopNotifications(std::string app_name);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Hands `note` to the service under `id`; `sent` hears once whether the service took it
  // ("notify: ..." when not), before any other callback of the note.
  void show(App::NotificationId id, App::Notification note,
            std::function<void(const Status&)> sent = {});
  void close(App::NotificationId id);

  // How long the service may take to answer; its capabilities are asked once, for less.
  static constexpr int call_timeout_ms = 10000;
  static constexpr int capabilities_timeout_ms = 3000;
  // Notifications handed over and not yet answered; more fail at once, so a page that
  // notifies in a loop at a service that does not answer does not pile up calls.
  static constexpr std::size_t pending_limit = 16;

 private:
  struct Entry {
    App::Notification note;
    std::function<void(const Status&)> sent;
    std::uint32_t server_id = 0;  // 0 until the service has answered
  };
  Status connect();
  void ask_capabilities();
  void send(App::NotificationId id);
  void fail(App::NotificationId id, const std::string& why);
  void on_signal(const char* name, GVariant* params);

  std::string app_name_;
  GOwned<GDBusConnection> bus_;
  guint subscription_ = 0;
  enum class Caps { unknown, asking, known } caps_ = Caps::unknown;
  bool body_markup_ = false;
  std::vector<App::NotificationId> waiting_;  // shown while the capabilities were asked
  std::map<App::NotificationId, Entry> entries_;
  std::size_t in_flight_ = 0;
};

}  // namespace cinevo::platform::gtk
