// Tray icons: a StatusNotifierItem of our own on the session bus, with its menu exported by
// libdbusmenu-glib. The item is not menu-first: a host's primary click (Activate) is the
// icon's left click, the menu belongs to the secondary click. The item registers with the
// StatusNotifierWatcher and again whenever a watcher (re)appears, as after a panel restart.
// On X11 with no watcher the icon goes to a classic (XEmbed) tray instead, when there is one.

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/gtk/backend.h"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; the platform layer has a type of that name.
#undef Status

namespace cinevo::platform::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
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

// dbusmenu labels mark mnemonics with "_"; a literal one is doubled.
std::string menu_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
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

bool on_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

// Whether a classic X11 tray (a system tray manager) runs on the default screen.
// The selection an X11 tray manager of the default screen owns.
Atom tray_selection(Display* xdisplay) {
  const int screen = gdk_x11_screen_get_screen_number(gdk_screen_get_default());
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XInternAtom(xdisplay, name.c_str(), False);
}

bool x11_tray_manager_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(xdisplay, tray_selection(xdisplay)) != None;
}

}  // namespace

// Listens on the root window for a tray manager announcing itself (its MANAGER client message)
// and then calls `appeared` once, from the loop, with the filter already gone.
struct GtkTray::TrayManagerWatch {
  GdkWindow* root = nullptr;
  Atom manager = None;
  Atom selection = None;
  std::function<void()> appeared;
  guint pending = 0;

  TrayManagerWatch(const TrayManagerWatch&) = delete;
  TrayManagerWatch& operator=(const TrayManagerWatch&) = delete;

  explicit TrayManagerWatch(std::function<void()> on_appeared) : appeared(std::move(on_appeared)) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    manager = XInternAtom(xdisplay, "MANAGER", False);
    selection = tray_selection(xdisplay);
    root = gdk_screen_get_root_window(gdk_screen_get_default());
    // Managers announce themselves to the root window's structure listeners. Added to what
    // this connection already selects there, which the toolkit does not all record.
    XWindowAttributes attributes;
    const ::Window xroot = GDK_WINDOW_XID(root);
    if (XGetWindowAttributes(xdisplay, xroot, &attributes) &&
        !(attributes.your_event_mask & StructureNotifyMask))
      XSelectInput(xdisplay, xroot, attributes.your_event_mask | StructureNotifyMask);
    gdk_window_add_filter(root, &TrayManagerWatch::filter, this);
  }
  ~TrayManagerWatch() {
    if (pending) g_source_remove(pending);
    gdk_window_remove_filter(root, &TrayManagerWatch::filter, this);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayManagerWatch*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection && !self->pending) {
      // Not from inside the filter: the callback ends the watch, and the filter with it.
      self->pending = run_later([self] {
        self->pending = 0;
        auto appeared = self->appeared;  // the call may destroy the watch
        appeared();
      });
    }
    return GDK_FILTER_CONTINUE;
  }
};

struct GtkTray::ItemData {
  std::weak_ptr<GtkTray> tray;
  std::string id;
};

GtkTray::GtkTray(std::shared_ptr<MainLoop> loop, TrayConfig config)
    : loop_(std::move(loop)), id_(config.id), config_(std::move(config)) {}

GtkTray::~GtkTray() = default;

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

Status GtkTray::export_menu(const Menu& menu) {
  auto root = adopt(dbusmenu_menuitem_new());
  for (const auto& item : menu) {
    auto owned_entry = adopt(dbusmenu_menuitem_new());
    DbusmenuMenuitem* entry = owned_entry.get();
    switch (item.kind) {
      case MenuItem::Kind::separator:
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        break;
      case MenuItem::Kind::check:
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                        : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        [[fallthrough]];
      case MenuItem::Kind::normal:
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menu_label(item.label).c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
        g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                              G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer p) {
                                auto* data = static_cast<ItemData*>(p);
                                if (auto tray = data->tray.lock()) tray->menu_chosen(data->id);
                              }),
                              box(ItemData{weak_from_this(), item.id}),
                              unbox_closure_free<ItemData>, GConnectFlags(0));
        break;
    }
    // The parent takes a reference of its own, as the server does of the root.
    dbusmenu_menuitem_child_append(root.get(), entry);
  }
  if (!menu_server_) menu_server_ = adopt(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu_server_.get(), root.get());
  menu_ = menu;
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

void GtkTray::update_shown() {
  const bool shown = registered_ || embedded_;
  if (shown_.exchange(shown) == shown) return;
  auto keep = shared_from_this();
  if (config_.on_shown_changed) config_.on_shown_changed(shown);
}

// --- a classic X11 tray icon (XEmbed), where no watcher runs --------------------------------

void GtkTray::start_xembed() {
  if (status_icon_ || tray_manager_watch_ || !on_x11()) return;
  // With no tray the icon would only wait for one, at the cost of its image and a window:
  // it is made when a tray announces itself. Watching first, then asking, misses no tray.
  tray_manager_watch_ = std::make_unique<TrayManagerWatch>([weak = weak_from_this()] {
    if (auto tray = weak.lock()) {
      tray->tray_manager_watch_.reset();
      tray->make_status_icon();
    }
  });
  // The manager embeds the icon shortly; its presence already says that the icon will show.
  embedded_ = x11_tray_manager_present();
  if (embedded_) {
    tray_manager_watch_.reset();
    make_status_icon();
  }
}

void GtkTray::make_status_icon() {
  auto pixbuf = pixbuf_from_png(config_.icon.png);
  // The toolkit's own XEmbed icon: deprecated, yet the one way to such trays in GTK 3.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  status_icon_ = adopt(pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf.get())
                              : gtk_status_icon_new_from_icon_name("application-x-executable"));
  GtkStatusIcon* icon = status_icon_.get();
  gtk_status_icon_set_title(icon, config_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, config_.tooltip.c_str());
  gtk_status_icon_set_visible(icon, visible_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // A left click activates; the right click asks for the menu; a middle click does nothing.
  g_signal_connect(
      icon, "activate",
      G_CALLBACK(+[](GtkStatusIcon*, gpointer p) { static_cast<GtkTray*>(p)->activated(); }), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer p) {
                     static_cast<GtkTray*>(p)->popup_menu(0, 0);
                   }),
                   this);
  g_signal_connect(icon, "notify::embedded",
                   G_CALLBACK(+[](GObject* icon, GParamSpec*, gpointer p) {
                     auto* tray = static_cast<GtkTray*>(p);
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     tray->embedded_ = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
                     G_GNUC_END_IGNORE_DEPRECATIONS
                     tray->update_shown();
                   }),
                   this);
  // A tray that appeared before the icon was made embeds it shortly: it will show.
  if (!embedded_ && x11_tray_manager_present()) {
    embedded_ = true;
    update_shown();
  }
}

void GtkTray::stop_xembed() {
  tray_manager_watch_.reset();
  if (!status_icon_) return;
  g_signal_handlers_disconnect_by_data(status_icon_.get(), this);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(status_icon_.get(), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  status_icon_.reset();
  embedded_ = false;
}

// --- the menu where the item shows it itself (ContextMenu, the X11 tray's right click) -------

void GtkTray::popup_menu(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
  // Wayland has no root window to place a menu on; its hosts draw the exported menu.
  if (!display || !root || !GDK_IS_X11_DISPLAY(display)) return;
  close_popup();
  // Sunk: the menu is ours (no container holds it) until the next one replaces it.
  popup_ = adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  GtkWidget* menu = popup_.get();
  for (const auto& item : menu_) {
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
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind != MenuItem::Kind::separator) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                              auto* data = static_cast<ItemData*>(p);
                              if (auto tray = data->tray.lock()) tray->menu_chosen(data->id);
                            }),
                            box(ItemData{weak_from_this(), item.id}), unbox_closure_free<ItemData>,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (x <= 0 && y <= 0 && pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  // The host's click happened in another process; GTK places and grabs a menu relative to a
  // triggering press, so one is made up on the root window.
  GOwned<GdkEvent> owned_trigger(gdk_event_new(GDK_BUTTON_PRESS));
  GdkEvent* trigger = owned_trigger.get();
  // The event holds a reference to its window, which freeing the event drops.
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.x_root = trigger->button.x = x;
  trigger->button.y_root = trigger->button.y = y;
  if (pointer) gdk_event_set_device(trigger, pointer);
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger);
}

void GtkTray::close_popup() {
  if (!popup_) return;
  gtk_widget_destroy(popup_.get());
  popup_.reset();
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
                               MainLoop::command_limit),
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
          MainLoop::command_limit),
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
