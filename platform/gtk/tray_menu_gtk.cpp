// The tray icon's menu: exported over the bus with libdbusmenu-glib for hosts that draw it,
// and shown by the item itself where the host asks for that (ContextMenu, the X11 tray's
// right click).

#include "platform/gtk/backend.h"
#include "platform/gtk/tray_gtk.h"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; the platform layer has a type of that name.
#undef Status

namespace cinevo::platform::gtk {
namespace {

// dbusmenu labels mark mnemonics with "_"; a literal one is doubled.
std::string menu_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

}  // namespace

struct GtkTray::ItemData {
  std::weak_ptr<GtkTray> tray;
  std::string id;
};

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

}  // namespace cinevo::platform::gtk
