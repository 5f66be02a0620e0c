// A classic X11 tray icon (XEmbed), for X11 sessions where no StatusNotifierWatcher takes the
// item: made once a tray manager runs, and given up when a watcher appears.

#include "platform/gtk/backend.h"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; the platform layer has a type of that name.
#undef Status

namespace cinevo::platform::gtk {
namespace {

bool on_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

// The selection an X11 tray manager of the default screen owns.
Atom tray_selection(Display* xdisplay) {
  const int screen = gdk_x11_screen_get_screen_number(gdk_screen_get_default());
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XInternAtom(xdisplay, name.c_str(), False);
}

// Whether a classic X11 tray (a system tray manager) runs on the default screen.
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
  GOwned<GSource> pending;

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
    pending.reset();
    gdk_window_remove_filter(root, &TrayManagerWatch::filter, this);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayManagerWatch*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection && !self->pending) {
      // Not from inside the filter: the callback ends the watch, and the filter with it.
      self->pending = attach_task(g_idle_source_new(), [self] {
        self->pending.reset();
        auto appeared = self->appeared;  // the call may destroy the watch
        appeared();
      });
    }
    return GDK_FILTER_CONTINUE;
  }
};

// Made and ended here, where the manager watch a tray may own is a complete type.
GtkTray::GtkTray(std::shared_ptr<TaskQueue> loop, TrayConfig config)
    : loop_(std::move(loop)), id_(config.id), config_(std::move(config)) {}

GtkTray::~GtkTray() = default;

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

}  // namespace cinevo::platform::gtk
