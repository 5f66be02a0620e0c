// Tray icons: an Ayatana AppIndicator (StatusNotifierItem with its menu over D-Bus) built
// from the icon bytes, the tooltip and the menu.

#include <unistd.h>

#include <atomic>

#include "base/files.h"
#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

std::string file_safe(const std::string& id) {
  std::string out;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? "tray" : out;
}

}  // namespace

struct GtkTray::ItemData {
  std::weak_ptr<GtkTray> tray;
  std::string id;
};

GtkTray::GtkTray(std::shared_ptr<MainLoop> loop, TrayConfig config)
    : loop_(std::move(loop)), id_(config.id), config_(std::move(config)) {}

GtkTray::~GtkTray() = default;

Status GtkTray::create(const std::filesystem::path& icon_dir) {
  // The tray host reads the icon by name from a theme folder of ours; each icon gets a new
  // name so that a host's cache never shows an old picture.
  static std::atomic<unsigned> serial{0};
  std::string icon_name = "application-x-executable";
  std::string theme_dir;
  if (!config_.icon.png.empty()) {
    icon_name = file_safe(id_) + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const auto path = icon_dir / (icon_name + ".png");
    const std::string_view bytes(reinterpret_cast<const char*>(config_.icon.png.data()),
                                 config_.icon.png.size());
    if (auto st = base::write_file(path, bytes, 0600); !st)
      return base::fail("tray icon", st.error());
    theme_dir = icon_dir.native();
  }
  // The indicator connects to the session bus asynchronously and, when that races its check
  // for a tray host, ends up with no connection and never registers. A bus that is already
  // connected closes that window.
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ = theme_dir.empty()
                   ? app_indicator_new(id_.c_str(), icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                   : app_indicator_new_with_path(id_.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 theme_dir.c_str());
  if (!indicator_) return base::fail("tray icon", "the indicator could not be created");
  app_indicator_set_title(indicator_, config_.tooltip.c_str());
  app_indicator_set_icon_full(indicator_, icon_name.c_str(), config_.tooltip.c_str());

  watch_activation();

  auto menu = build_menu(config_.menu);
  if (!menu) {
    remove();
    return base::fail("tray menu", menu.error());
  }
  menu_ = *menu;
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result<GtkWidget*> GtkTray::build_menu(const Menu& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  g_object_ref_sink(gtk_menu);
  for (const auto& item : menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        // Set before the handler is connected: only the user's choices reach on_menu.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::normal:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    if (!widget) {
      g_object_unref(gtk_menu);
      return base::fail("menu item " + item.id + ": not created");
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind != MenuItem::Kind::separator) {
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* data = static_cast<ItemData*>(p);
            if (auto tray = data->tray.lock()) tray->menu_chosen(data->id);
          }),
          new ItemData{weak_from_this(), item.id},
          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

namespace {

struct ActivationFilter {
  std::weak_ptr<GtkTray> tray;
  std::shared_ptr<MainLoop> loop;
  std::string path;
};

bool is_activation(const char* member) {
  return g_strcmp0(member, "Activate") == 0 || g_strcmp0(member, "SecondaryActivate") == 0 ||
         g_strcmp0(member, "XAyatanaSecondaryActivate") == 0;
}

}  // namespace

void GtkTray::watch_activation() {
  // AppIndicator reports a middle click (and a host's activation) only by activating a
  // visible item of the menu, which would show in the menu. The calls are seen on the bus
  // instead, on GDBus's own thread, and handed to the event loop.
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  std::string clean_id = id_;
  for (char& c : clean_id) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  auto* filter =
      new ActivationFilter{weak_from_this(), loop_, "/org/ayatana/NotificationItem/" + clean_id};
  filter_id_ = g_dbus_connection_add_filter(
      bus_,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
         gpointer data) -> GDBusMessage* {
        auto* f = static_cast<ActivationFilter*>(data);
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            f->path == (g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "") &&
            g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") == 0 &&
            is_activation(g_dbus_message_get_member(message))) {
          (void)f->loop->post([tray = f->tray] {
            if (auto t = tray.lock()) t->activated();
          });
        }
        return message;
      },
      filter, [](gpointer p) { delete static_cast<ActivationFilter*>(p); });
}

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
                                 if (!self->indicator_) return base::fail("tray icon removed");
                                 auto built = self->build_menu(menu);
                                 if (!built) return base::fail(built.error());
                                 app_indicator_set_menu(self->indicator_, GTK_MENU(*built));
                                 if (self->menu_) {
                                   gtk_widget_destroy(self->menu_);
                                   g_object_unref(self->menu_);
                                 }
                                 self->menu_ = *built;
                                 return {};
                               },
                               MainLoop::command_limit),
                           "set menu");
}

Status GtkTray::set_visible(bool visible) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, visible]() -> Status {
                                 if (!self->indicator_) return base::fail("tray icon removed");
                                 app_indicator_set_status(self->indicator_,
                                                          visible ? APP_INDICATOR_STATUS_ACTIVE
                                                                  : APP_INDICATOR_STATUS_PASSIVE);
                                 return {};
                               },
                               MainLoop::command_limit),
                           "set visible");
}

void GtkTray::remove() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);  // withdraws the item from the bus
    indicator_ = nullptr;
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  if (bus_) {
    if (filter_id_) g_dbus_connection_remove_filter(bus_, filter_id_);
    g_object_unref(bus_);
    bus_ = nullptr;
    filter_id_ = 0;
  }
}

}  // namespace cinevo::platform::gtk
