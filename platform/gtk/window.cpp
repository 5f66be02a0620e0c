// Windows: the GtkWindow around a web view, its commands and events, and moving and resizing
// a window without native decorations over the page's own title bar.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro; the platform layer has a type of that name.
#undef Status

#include <cmath>
#include <cstdio>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

guint32 server_time(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  return GDK_CURRENT_TIME;
}

bool on_wayland(GtkWindow* w) {
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(w)));
}

// An undecorated GTK 3 window does not tell a Wayland compositor that it draws its own frame
// (the page's bar), so the compositor would add a title bar and border of its own.
void announce_own_frame(GtkWindow* w) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk_window && GDK_IS_WAYLAND_WINDOW(gdk_window) && !gtk_window_get_decorated(w))
    gdk_wayland_window_announce_csd(gdk_window);
}

// Unmaps the window. Its popups (the page's tooltip) go first: a Wayland popup must not
// outlive the mapping of its parent.
void unmap(GtkWindow* w) {
  // The page sets its tooltip again on the next hover; until then none may pop up.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  // The web view, below the overlay that holds the find bar.
  while (child && GTK_IS_BIN(child)) child = gtk_bin_get_child(GTK_BIN(child));
  if (child) gtk_widget_set_has_tooltip(child, FALSE);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* other = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(other) == GTK_WINDOW_POPUP &&
        gtk_window_get_transient_for(other) == w && gtk_widget_get_visible(GTK_WIDGET(other)))
      gtk_widget_hide(GTK_WIDGET(other));
  }
  g_list_free(all);
  gtk_widget_hide(GTK_WIDGET(w));
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

}  // namespace

GtkWin::GtkWin(std::weak_ptr<GtkApp> app, std::shared_ptr<TaskQueue> loop, std::string label,
               std::shared_ptr<EngineView> webview)
    : app_(std::move(app)),
      loop_(std::move(loop)),
      label_(std::move(label)),
      webview_(std::move(webview)) {}

GtkWin::~GtkWin() = default;

void GtkWin::attach(GtkWidget* window, bool resizable, const FrameGeometry& frame) {
  window_ = window;
  resizable_ = resizable;
  frame_ = frame;
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), this);
  if (gtk_widget_get_realized(window)) announce_own_frame(GTK_WINDOW(window));
  if (GtkWidget* view = GTK_WIDGET(WebKitDriver::widget_of(*webview_))) {
    // Connected before WebKit's own handlers run, so that presses over the bar's filler and
    // the edges can be taken before the page sees them.
    gtk_widget_add_events(
        view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
  }
}

void GtkWin::destroy_quietly() {
  if (!window_) return;
  quiet_ = true;
  gtk_widget_destroy(window_);
}

template <class T>
Result<T> GtkWin::on_window(const char* what, std::function<Result<T>(GtkWindow*)> fn) {
  auto self = shared_from_this();
  auto result = loop_->call<T>(
      [self, fn = std::move(fn)]() -> Result<T> {
        if (!self->window_) return base::fail("window destroyed");
        return fn(GTK_WINDOW(self->window_));
      },
      TaskQueue::command_limit);
  if (!result) return base::fail(what, result.error());
  return result;
}

Status GtkWin::command(const char* what, std::function<void(GtkWindow*)> fn) {
  return on_window<void>(what, [fn = std::move(fn)](GtkWindow* w) -> Status {
    fn(w);
    return {};
  });
}

Status GtkWin::show() {
  return command("show", [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Status GtkWin::hide() {
  auto self = shared_from_this();
  return command("hide", [self](GtkWindow* w) {
    unmap(w);
    self->minimised_ = false;  // mapped again, a window is never minimised
  });
}

Status GtkWin::minimize() {
  auto self = shared_from_this();
  return command("minimize", [self](GtkWindow* w) {
    gtk_window_iconify(w);
    if (on_wayland(w)) self->minimised_ = true;
  });
}

Status GtkWin::unminimize() {
  auto self = shared_from_this();
  return command("unminimize", [self](GtkWindow* w) { self->restore(w); });
}

void GtkWin::restore(GtkWindow* w) {
  // A Wayland client cannot ask for its own un-minimising, and without an activation
  // protocol nothing else brings the window back; a window mapped anew starts un-minimised.
  if (minimised_ && gtk_widget_get_visible(GTK_WIDGET(w))) {
    unmap(w);
    gtk_widget_show(GTK_WIDGET(w));
  }
  minimised_ = false;
  gtk_window_deiconify(w);
}

Status GtkWin::maximize() {
  return command("maximize", [](GtkWindow* w) { gtk_window_maximize(w); });
}

Status GtkWin::unmaximize() {
  return command("unmaximize", [](GtkWindow* w) { gtk_window_unmaximize(w); });
}

Result<bool> GtkWin::is_maximized() {
  return on_window<bool>("is maximized", [](GtkWindow* w) -> Result<bool> {
    return gtk_window_is_maximized(w) != FALSE;
  });
}

Result<bool> GtkWin::is_visible() {
  return on_window<bool>("is visible", [](GtkWindow* w) -> Result<bool> {
    return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
  });
}

Status GtkWin::set_focus() {
  return command("set focus",
                 [](GtkWindow* w) { gtk_window_present_with_time(w, server_time(GTK_WIDGET(w))); });
}

Status GtkWin::set_always_on_top(bool on) {
  return command("set always on top", [on](GtkWindow* w) {
    // Wayland has no stacking control for clients: keeping above is not offered there.
    if (!on_wayland(w)) gtk_window_set_keep_above(w, on);
  });
}

Status GtkWin::set_decorations(bool on) {
  return command("set decorations", [on](GtkWindow* w) {
    gtk_window_set_decorated(w, on);
    announce_own_frame(w);
  });
}

Status GtkWin::set_shadow(bool) {
  // An undecorated X11 window gets its shadow, if any, from the compositor.
  return command("set shadow", [](GtkWindow*) {});
}

Status GtkWin::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                    std::uint8_t a) {
  auto self = shared_from_this();
  return command("window background", [self, r, g, b, a](GtkWindow* w) {
    if (!self->css_) {
      self->css_ = adopt(gtk_css_provider_new());
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                     GTK_STYLE_PROVIDER(self->css_.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", r, g, b,
                  a / 255.0);
    gtk_css_provider_load_from_data(self->css_.get(), css, -1, nullptr);
  });
}

Status GtkWin::destroy() {
  return command("destroy", [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

Status GtkWin::bring_to_front() {
  auto self = shared_from_this();
  return command("bring to front", [self](GtkWindow* w) {
    self->restore(w);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present_with_time(w, server_time(GTK_WIDGET(w)));
  });
}

bool GtkWin::apply_native_alpha(std::uint8_t alpha) {
  auto shown = on_window<bool>("native alpha", [alpha](GtkWindow* w) -> Result<bool> {
    // Without a compositor the window's own alpha does not show, and the caller dims the
    // page instead; the window then stays opaque, or a compositor started later would dim
    // it a second time.
    const bool shows =
        alpha == 255 || gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(w))) != FALSE;
    gtk_widget_set_opacity(GTK_WIDGET(w), shows ? alpha / 255.0 : 1.0);
    return shows;
  });
  return shown && *shown;
}

Status GtkWin::hide_native() {
  auto self = shared_from_this();
  return command("hide native", [self](GtkWindow* w) {
    unmap(w);
    self->minimised_ = false;
  });
}

// --- events ----------------------------------------------------------------------------------

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  auto keep = self->shared_from_this();
  WindowEvent event{};
  event.kind = WindowEvent::Kind::close_requested;
  if (auto app = self->app_.lock()) app->window_event(*self, event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkWin::focus_changed(bool focused) {
  auto keep = shared_from_this();
  WindowEvent event{};
  event.kind = WindowEvent::Kind::focus_changed;
  event.focused = focused;
  if (auto app = app_.lock()) app->window_event(*this, event);
}

void GtkWin::on_realize(GtkWidget* widget, gpointer) { announce_own_frame(GTK_WINDOW(widget)); }

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  // Focused again, the window is back from wherever the user minimised it to.
  static_cast<GtkWin*>(data)->minimised_ = false;
  static_cast<GtkWin*>(data)->focus_changed(true);
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWin*>(data)->focus_changed(false);
  return FALSE;
}

void GtkWin::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  auto keep = self->shared_from_this();
  g_signal_handlers_disconnect_by_data(widget, self);
  if (GtkWidget* view = GTK_WIDGET(WebKitDriver::widget_of(*self->webview_)))
    g_signal_handlers_disconnect_by_data(view, self);
  self->webview_->detach();
  self->window_ = nullptr;
  self->css_.reset();
  if (auto app = self->app_.lock()) {
    app->forget_window(self);
    if (!self->quiet_) {
      WindowEvent event{};
      event.kind = WindowEvent::Kind::destroyed;
      app->window_event(*self, event);
    }
  }
}

// --- moving and resizing a window without decorations ----------------------------------------

std::optional<GdkWindowEdge> GtkWin::edge_at(double x, double y) const {
  const double w = gtk_widget_get_allocated_width(window_);
  const double h = gtk_widget_get_allocated_height(window_);
  switch (frame_zone(frame_, w, h, x, y, true)) {
    case FrameZone::north_west:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case FrameZone::north_east:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case FrameZone::south_west:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case FrameZone::south_east:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case FrameZone::north:
      return GDK_WINDOW_EDGE_NORTH;
    case FrameZone::south:
      return GDK_WINDOW_EDGE_SOUTH;
    case FrameZone::west:
      return GDK_WINDOW_EDGE_WEST;
    case FrameZone::east:
      return GDK_WINDOW_EDGE_EAST;
    case FrameZone::caption:
    case FrameZone::client:
      break;
  }
  return std::nullopt;
}

bool GtkWin::in_bar(double x, double y) const {
  const double w = gtk_widget_get_allocated_width(window_);
  const double h = gtk_widget_get_allocated_height(window_);
  return frame_zone(frame_, w, h, x, y, false) == FrameZone::caption;
}

gboolean GtkWin::on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (!self->window_ || gtk_window_get_decorated(GTK_WINDOW(self->window_))) return FALSE;
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(view, self->window_, static_cast<int>(event->x),
                                        static_cast<int>(event->y), &x, &y))
    return FALSE;
  GtkWindow* window = GTK_WINDOW(self->window_);
  const bool maximized = gtk_window_is_maximized(window);
  if (event->type == GDK_BUTTON_PRESS) {
    if (!maximized && self->resizable_) {
      if (auto edge = self->edge_at(x, y)) {
        gtk_window_begin_resize_drag(window, *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root),
                                     static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
    if (self->in_bar(x, y)) {
      // The move starts once the pointer has travelled, so that a double click still arrives.
      self->press_ = Press{true, event->button, event->x_root, event->y_root};
      return TRUE;
    }
  } else if (event->type == GDK_2BUTTON_PRESS && self->in_bar(x, y)) {
    self->press_.active = false;
    if (maximized)
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWin::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (!self->press_.active) return FALSE;
  self->press_.active = false;
  return TRUE;
}

gboolean GtkWin::on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (!self->window_) return FALSE;
  GtkWindow* window = GTK_WINDOW(self->window_);
  if (self->press_.active) {
    if (!(event->state & GDK_BUTTON1_MASK)) {
      self->press_.active = false;
      return FALSE;
    }
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(view), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::hypot(event->x_root - self->press_.x_root, event->y_root - self->press_.y_root) >=
        threshold) {
      self->press_.active = false;
      gtk_window_begin_move_drag(window, static_cast<gint>(self->press_.button),
                                 static_cast<gint>(self->press_.x_root),
                                 static_cast<gint>(self->press_.y_root), event->time);
    }
    return TRUE;
  }
  if (gtk_window_get_decorated(window) || !self->resizable_ || gtk_window_is_maximized(window)) {
    return FALSE;
  }
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(view, self->window_, static_cast<int>(event->x),
                                        static_cast<int>(event->y), &x, &y))
    return FALSE;
  GdkWindow* gdk_window = gtk_widget_get_window(view);
  if (auto edge = self->edge_at(x, y)) {
    auto cursor = adopt(gdk_cursor_new_from_name(gtk_widget_get_display(view), cursor_name(*edge)));
    gdk_window_set_cursor(gdk_window, cursor.get());
    self->edge_cursor_ = true;
    return TRUE;
  }
  if (self->edge_cursor_) {
    // Back to the page's cursor, which the engine sets again as the pointer moves on.
    gdk_window_set_cursor(gdk_window, nullptr);
    self->edge_cursor_ = false;
  }
  return FALSE;
}

}  // namespace cinevo::platform::gtk
