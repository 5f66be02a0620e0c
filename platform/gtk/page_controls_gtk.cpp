#include "platform/gtk/page_controls_gtk.h"

#include <cctype>
#include <string>

#include "platform/gtk/backend.h"
#include "platform/gtk/glib_handles.h"

namespace cinevo::platform::gtk {
namespace {

constexpr char controls_key[] = "cinevo-page-controls";

struct Controls {
  std::weak_ptr<GtkApp> app;
  GtkWidget* window = nullptr;  // the toplevel; owns everything here
  GtkOverlay* overlay = nullptr;
  WebKitWebView* view = nullptr;
  std::function<bool(PageCommand)> on_command;
  std::function<double(const std::string&)> zoom_for_page;
  std::function<void(const std::string&, double)> on_zoom;
  std::function<bool(const std::string&)> is_external_link;
};

std::string current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void zoom(Controls& c, PageCommand command) {
  const double level = zoom_after(webkit_web_view_get_zoom_level(c.view), command);
  webkit_web_view_set_zoom_level(c.view, level);
  if (c.on_zoom) c.on_zoom(current_uri(c.view), level);
}

void toggle_fullscreen(Controls& c) {
  GdkWindow* native = gtk_widget_get_window(c.window);
  const bool full = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN);
  if (full)
    gtk_window_unfullscreen(GTK_WINDOW(c.window));
  else
    gtk_window_fullscreen(GTK_WINDOW(c.window));
}

void print(Controls& c) {
  auto operation = adopt(webkit_print_operation_new(c.view));
  // The operation keeps itself alive while its dialog is up.
  (void)webkit_print_operation_run_dialog(operation.get(), GTK_WINDOW(c.window));
}

void run_command(Controls& c, PageCommand command) {
  auto keep_app = c.app.lock();
  if (c.on_command && c.on_command(command)) return;
  switch (command) {
    case PageCommand::reload:
      webkit_web_view_reload(c.view);
      break;
    case PageCommand::zoom_in:
    case PageCommand::zoom_out:
    case PageCommand::zoom_reset:
      zoom(c, command);
      break;
    case PageCommand::back:
      if (webkit_web_view_can_go_back(c.view)) webkit_web_view_go_back(c.view);
      break;
    case PageCommand::forward:
      if (webkit_web_view_can_go_forward(c.view)) webkit_web_view_go_forward(c.view);
      break;
    case PageCommand::find:
      open_find_bar(c.overlay);
      break;
    case PageCommand::print:
      print(c);
      break;
    case PageCommand::fullscreen:
      toggle_fullscreen(c);
      break;
    case PageCommand::close:
      // The window's own close: the close-requested event decides (hide to the tray).
      gtk_window_close(GTK_WINDOW(c.window));
      break;
    case PageCommand::quit:
      break;  // the program's alone
  }
}

KeyChord chord_of(const GdkEventKey* event) {
  KeyChord chord;
  // Letters by their lower-case name, whatever Shift or Caps Lock did to them.
  const guint keyval = gdk_keyval_to_lower(event->keyval);
  const char* name = gdk_keyval_name(keyval);
  chord.key = name ? name : "";
  const GdkModifierType mods = gtk_accelerator_get_default_mod_mask();
  const guint state = event->state & mods;
  chord.ctrl = (state & GDK_CONTROL_MASK) != 0;
  chord.alt = (state & GDK_MOD1_MASK) != 0;
  chord.shift = (state & GDK_SHIFT_MASK) != 0;
  return chord;
}

// Connected after the window's own handler: WebKit hands each key to the page first and
// dispatches it again only when the page did not take it (no preventDefault), so a key seen
// here is one the page left alone.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  auto command = command_for_key(chord_of(event));
  if (!command || !page_sees_first(*command)) return FALSE;
  run_command(c, *command);
  return TRUE;
}

// Connected before: the keys the window takes ahead of the page.
gboolean on_key_press_first(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  auto command = command_for_key(chord_of(event));
  if (!command || page_sees_first(*command)) return FALSE;
  run_command(c, *command);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  auto command = command_for_button(event->button);
  if (!command) return FALSE;
  run_command(c, *command);
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double dy = 0;
  if (event->direction == GDK_SCROLL_UP)
    dy = -1;
  else if (event->direction == GDK_SCROLL_DOWN)
    dy = 1;
  else if (event->direction == GDK_SCROLL_SMOOTH)
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), nullptr, &dy);
  auto command = command_for_ctrl_wheel(dy);
  if (!command) return TRUE;  // Ctrl+wheel sideways: nothing, and no scrolling either
  run_command(c, *command);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  if (load_event != WEBKIT_LOAD_COMMITTED || !c.zoom_for_page) return;
  webkit_web_view_set_zoom_level(view, c.zoom_for_page(current_uri(view)));
}

// Items that would open an engine window, which the program never makes: the page would be
// replaced instead of a window opening.
bool opens_engine_window(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return true;
    default:
      return false;
  }
}

void open_in_browser(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  if (!parameter) return;
  if (auto app = c.app.lock()) (void)app->open_url(g_variant_get_string(parameter, nullptr));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (opens_engine_window(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  const char* link = webkit_hit_test_result_context_is_link(hit)
                         ? webkit_hit_test_result_get_link_uri(hit)
                         : nullptr;
  if (link && c.is_external_link && c.is_external_link(link)) {
    auto action = adopt(g_simple_action_new("open-link-in-browser", G_VARIANT_TYPE_STRING));
    g_signal_connect(action.get(), "activate", G_CALLBACK(open_in_browser), &c);
    webkit_context_menu_prepend(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()),
                                                        "Open Link in Browser",
                                                        g_variant_new_string(link)));
  }
  return FALSE;  // the engine shows the menu
}

// The page asks before it goes (Quit or a navigation): its prompt shows over the page, which
// may be hidden in the tray, so the window comes up for it.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& c = *static_cast<Controls*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    gtk_window_present(GTK_WINDOW(c.window));
  return FALSE;  // the engine's own dialog
}

}  // namespace

void install_page_controls(const std::shared_ptr<GtkApp>& app, GtkWidget* window,
                           WebKitWebView* view, const WindowConfig& config) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(overlay);
  add_find_bar(GTK_OVERLAY(overlay), view);

  auto* c = new Controls{app,
                         window,
                         GTK_OVERLAY(overlay),
                         view,
                         config.on_command,
                         config.zoom_for_page,
                         config.on_zoom,
                         config.is_external_link};
  // Freed with the window, after its last signal.
  g_object_set_data_full(G_OBJECT(window), controls_key, c,
                         [](gpointer p) { delete static_cast<Controls*>(p); });
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press_first), c);
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_key_press), c);
  gtk_widget_add_events(GTK_WIDGET(view), GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), c);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), c);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), c);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), c);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), c);
}

}  // namespace cinevo::platform::gtk
