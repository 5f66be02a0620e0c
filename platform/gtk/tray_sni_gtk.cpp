// The StatusNotifierItem: the tray icon as an object of our own on the session bus, its
// properties and methods, and its registration with the StatusNotifierWatcher, renewed whenever
// a watcher (re)appears. Where no watcher takes it, the X11 icon stands in (tray_x11_gtk.cpp).

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/gtk/backend.h"
#include "platform/gtk/tray_gtk.h"

namespace cinevo::platform::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 2000;
// Hosts pick the pixmap nearest to the size they draw.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64, 128};

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// One pixmap: width, height and ARGB32 pixels in network byte order.
GVariant* pixmap_of(GdkPixbuf* source, int size) {
  auto scaled = adopt(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR));
  if (!scaled) return nullptr;
  GOwned<GdkPixbuf> with_alpha;
  if (!gdk_pixbuf_get_has_alpha(scaled.get()))
    with_alpha = adopt(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
  GdkPixbuf* rgba = with_alpha ? with_alpha.get() : scaled.get();
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::vector<guchar> argb(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      guchar* q = argb.data() + (static_cast<std::size_t>(y) * size + x) * 4;
      q[0] = p[3];
      q[1] = p[0];
      q[2] = p[1];
      q[3] = p[2];
    }
  }
  // Both are floating: the tuple takes the bytes, and the caller's array takes the tuple.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
  return g_variant_new("(ii@ay)", size, size, bytes);
}

// The icon at the sizes hosts draw, as a floating a(iiay); empty when the bytes are no image.
GVariant* pixmaps_of(const Icon& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!icon.png.empty()) {
    if (auto pixbuf = pixbuf_from_png(icon.png)) {
      for (int size : kPixmapSizes) {
        if (GVariant* one = pixmap_of(pixbuf.get(), size))
          g_variant_builder_add_value(&builder, one);
      }
    }
  }
  return g_variant_builder_end(&builder);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

Status GtkTray::create() {
  if (auto st = export_menu(config_.menu); !st) return base::fail("tray menu", st.error());

  GOwned<GError> error;
  bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) {
    // Without a session bus only a classic X11 tray can show the icon.
    start_xembed();
    shown_ = embedded_;
    return {};
  }
  static std::atomic<unsigned> serial{0};
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  auto reply = adopt(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, out(error)));
  if (!reply) {
    auto st = base::fail("bus name", error_text(error.get()));
    remove();
    return st;
  }
  guint32 outcome = 0;
  g_variant_get(reply.get(), "(u)", &outcome);
  reply.reset();
  if (outcome != 1 /* primary owner */) {
    remove();
    return base::fail("bus name", bus_name_ + " is taken");
  }

  static const GDBusInterfaceVTable vtable = {
      &GtkTray::on_method_call, &GtkTray::on_get_property, nullptr, {}};
  // The registration holds a reference of its own to the tray until it is unregistered.
  object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface(), &vtable,
                                                 box<std::shared_ptr<GtkTray>>(shared_from_this()),
                                                 unbox_free<std::shared_ptr<GtkTray>>, out(error));
  if (!object_id_) {
    auto st = base::fail("export", error_text(error.get()));
    remove();
    return st;
  }

  // Registered here and now when a watcher runs, so that whoever created the icon knows at
  // once whether it is shown; later (re)appearances of a watcher are followed below.
  reply = adopt(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
  if (reply) {
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    auto registered = adopt(g_dbus_connection_call_sync(
        bus_.get(), owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
        nullptr, nullptr));
    if (registered) {
      watcher_owner_ = owner;
      registered_ = true;
    }
  }
  if (!registered_) start_xembed();
  shown_ = registered_ || embedded_;
  watch_id_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &GtkTray::on_watcher_appeared,
      &GtkTray::on_watcher_vanished, box<std::weak_ptr<GtkTray>>(weak_from_this()),
      unbox_free<std::weak_ptr<GtkTray>>);
  return {};
}

// --- the item on the bus ---------------------------------------------------------------------

void GtkTray::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer data) {
  auto tray = *static_cast<std::shared_ptr<GtkTray>*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_strcmp0(method, "Activate") == 0) {
    tray->activated();
  } else if (g_strcmp0(method, "ContextMenu") == 0) {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    tray->popup_menu(x, y);
  }
  // SecondaryActivate (a middle click) and Scroll have no action.
}

GVariant* GtkTray::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
  auto& tray = **static_cast<std::shared_ptr<GtkTray>*>(data);
  const std::string prop = name;
  if (prop == "Category") return g_variant_new_string("ApplicationStatus");
  if (prop == "Id") return g_variant_new_string(tray.id_.c_str());
  if (prop == "Title") return g_variant_new_string(tray.config_.tooltip.c_str());
  if (prop == "Status") return g_variant_new_string(tray.visible_ ? "Active" : "Passive");
  if (prop == "WindowId") return g_variant_new_int32(0);
  if (prop == "IconName") return g_variant_new_string(tray.icon_name().c_str());
  if (prop == "IconPixmap") return g_variant_ref(tray.icon_pixmaps());
  if (prop == "IconThemePath" || prop == "OverlayIconName" || prop == "AttentionIconName" ||
      prop == "AttentionMovieName")
    return g_variant_new_string("");
  if (prop == "OverlayIconPixmap" || prop == "AttentionIconPixmap") return empty_pixmaps();
  if (prop == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray.config_.tooltip.c_str(), "");
  if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (prop == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void GtkTray::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                  gpointer data) {
  auto tray = static_cast<std::weak_ptr<GtkTray>*>(data)->lock();
  if (!tray || tray->watcher_owner_ == owner) return;
  // A new watcher (a panel that started or restarted) knows nothing of the item yet.
  auto ready = when_ready([weak = std::weak_ptr<GtkTray>(tray), watcher = std::string(owner)](
                              GObject* source, GAsyncResult* result) {
    auto reply = adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    if (!reply) return;
    if (auto t = weak.lock(); t && t->bus_) {
      t->watcher_owner_ = watcher;
      t->registered_ = true;
      t->stop_xembed();  // one icon, where the panel draws items
      t->update_shown();
    }
  });
  g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, ready.callback,
                         ready.data);
}

void GtkTray::on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
  auto tray = static_cast<std::weak_ptr<GtkTray>*>(data)->lock();
  // A closed connection is the whole bus going away, which ends the program anyway.
  if (!tray || !bus || g_dbus_connection_is_closed(bus)) return;
  tray->watcher_owner_.clear();
  tray->registered_ = false;
  tray->start_xembed();
  tray->update_shown();
}

// The icon's images and its theme name are worked out when a host first asks for them, not
// while the program starts: without a host they are never needed.
GVariant* GtkTray::icon_pixmaps() {
  if (!pixmaps_) pixmaps_ = adopt(g_variant_ref_sink(pixmaps_of(config_.icon)));
  return pixmaps_.get();
}

const std::string& GtkTray::icon_name() {
  if (!icon_name_) {
    // Once the icon is installed in the theme under the program's name, hosts may draw it
    // from the theme at any size.
    const char* name = g_get_prgname();
    icon_name_ = name && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)
                     ? std::string(name)
                     : std::string();
  }
  return *icon_name_;
}

}  // namespace cinevo::platform::gtk
