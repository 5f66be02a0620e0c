// Tray icons: a StatusNotifierItem of our own on the session bus, with its menu exported by
// libdbusmenu-glib. The item is not menu-first: a host's primary click (Activate) is the
// icon's left click, the menu belongs to the secondary click. The item registers with the
// StatusNotifierWatcher and again whenever a watcher (re)appears, as after a panel restart.
// On X11 with no watcher the icon goes to a classic (XEmbed) tray instead, when there is one.
//
// This file keeps what the parts share: the tray's commands, its removal and the events it
// hands on. The item is in tray_sni_gtk.cpp, its menu in tray_menu_gtk.cpp and the X11 icon
// (which also makes and ends the tray object) in tray_x11_gtk.cpp.

#include "platform/gtk/tray_gtk.h"

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {

void GtkTray::update_shown() {
  const bool shown = registered_ || embedded_;
  if (shown_.exchange(shown) == shown) return;
  auto keep = shared_from_this();
  if (config_.on_shown_changed) config_.on_shown_changed(shown);
}

// --- events and commands ---------------------------------------------------------------------

void GtkTray::menu_chosen(const std::string& id) {
  auto keep = shared_from_this();
  if (config_.on_menu) config_.on_menu(id);
}

void GtkTray::activated() {
  auto keep = shared_from_this();
  if (config_.on_icon_event) {
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::click;
    event.button = TrayIconEvent::Button::left;
    event.state = TrayIconEvent::State::up;
    config_.on_icon_event(event);
  }
}

Status GtkTray::set_menu(const Menu& menu) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, menu]() -> Status {
                                 if (!self->menu_server_) return base::fail("tray icon removed");
                                 return self->export_menu(menu);
                               },
                               TaskQueue::command_limit),
                           "set menu");
}

Status GtkTray::set_visible(bool visible) {
  auto self = shared_from_this();
  return base::with_prefix(
      loop_->call<void>(
          [self, visible]() -> Status {
            if (!self->menu_server_) return base::fail("tray icon removed");
            if (self->visible_ == visible) return {};
            self->visible_ = visible;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (self->status_icon_) gtk_status_icon_set_visible(self->status_icon_.get(), visible);
            G_GNUC_END_IGNORE_DEPRECATIONS
            if (self->object_id_) {
              g_dbus_connection_emit_signal(
                  self->bus_.get(), nullptr, kItemPath, kItemInterface, "NewStatus",
                  g_variant_new("(s)", visible ? "Active" : "Passive"), nullptr);
            }
            return {};
          },
          TaskQueue::command_limit),
      "set visible");
}

void GtkTray::remove() {
  close_popup();
  if (bus_) {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    watch_id_ = object_id_ = 0;
    if (!bus_name_.empty()) {
      // Releasing the name withdraws the item from the watcher.
      g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    }
    bus_.reset();
  }
  menu_server_.reset();  // unexports the menu
  stop_xembed();
  registered_ = false;
  shown_ = false;
}

}  // namespace cinevo::platform::gtk
