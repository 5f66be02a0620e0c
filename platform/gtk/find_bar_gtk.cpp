// The find bar: a small box over the page's top right corner, below the window bar, with the
// text to find, the number of matches, previous and next. The engine's find controller
// searches and highlights; Esc (or the close button) ends the search and gives the page its
// focus back.
#include <string>

#include "platform/gtk/page_controls_gtk.h"

namespace cinevo::platform::gtk {
namespace {

// Key under which the bar's box carries its FindBar. The controller's signal handlers get back
// from the box to the state with it, and open_find_bar uses it to tell the bar from the overlay's
// other children.
constexpr char bar_key[] = "cinevo-find-bar";
// Shared by the count and the search, so the number shown follows the same matching rules as the
// highlights. Wrapping lets next go on from the last match to the first.
constexpr guint find_options =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// Below the page's 28-px window bar.
constexpr int bar_clearance = 34;

// Holds plain pointers and owns no widget: the entry and the label belong to the box, and the box
// to the overlay.
struct FindBar {
  WebKitWebView* view = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
};

WebKitFindController* finder(const FindBar& bar) {
  return webkit_web_view_get_find_controller(bar.view);
}

// Gives "0 matches", "1 match", "2 matches"; only exactly one is singular.
void show_count(FindBar& bar, guint matches) {
  const std::string text = matches == 1 ? "1 match" : std::to_string(matches) + " matches";
  gtk_label_set_text(GTK_LABEL(bar.count), text.c_str());
}

// Starts the search afresh for the entry's present text. The number isn't known on return: it
// arrives later through the controller's "counted-matches" signal, which calls show_count. Empty
// text ends the search and blanks the label, so no old highlights or number stay behind.
void search(FindBar& bar) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar.entry));
  if (!text || !*text) {
    webkit_find_controller_search_finish(finder(bar));
    gtk_label_set_text(GTK_LABEL(bar.count), "");
    return;
  }
  // The search itself reports no total in the form shown here, so the count is asked for
  // separately; G_MAXUINT leaves both practically without a limit.
  webkit_find_controller_count_matches(finder(bar), text, find_options, G_MAXUINT);
  webkit_find_controller_search(finder(bar), text, find_options, G_MAXUINT);
}

// The entry keeps its text, which lets open_find_bar offer it again and repeat the search.
void close_bar(FindBar& bar) {
  webkit_find_controller_search_finish(finder(bar));
  gtk_widget_hide(bar.box);
  gtk_widget_grab_focus(GTK_WIDGET(bar.view));
}

// Moves within the search that search() began; with an empty entry there is none to move in.
void next(FindBar& bar) {
  if (*gtk_entry_get_text(GTK_ENTRY(bar.entry))) webkit_find_controller_search_next(finder(bar));
}
void previous(FindBar& bar) {
  if (*gtk_entry_get_text(GTK_ENTRY(bar.entry)))
    webkit_find_controller_search_previous(finder(bar));
}

// Runs before the entry's own key handling. TRUE keeps Esc and Enter from going further, while
// FALSE lets ordinary typing reach the entry.
gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& bar = *static_cast<FindBar*>(data);
  if (event->keyval == GDK_KEY_Escape) {
    close_bar(bar);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    if (event->state & GDK_SHIFT_MASK)
      previous(bar);
    else
      next(bar);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* icon_button(const char* icon, const char* tip, GCallback on_click, FindBar* bar) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tip);
  // A click leaves the keyboard focus in the entry, so Enter and Esc still reach on_entry_key
  // afterwards.
  gtk_widget_set_can_focus(button, FALSE);
  g_signal_connect(button, "clicked", on_click, bar);
  return button;
}

}  // namespace

void add_find_bar(GtkOverlay* overlay, WebKitWebView* view) {
  auto* bar = new FindBar{view, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4), gtk_search_entry_new(),
                          gtk_label_new("")};
  gtk_widget_set_name(bar->box, "cinevo-find-bar");
  gtk_style_context_add_class(gtk_widget_get_style_context(bar->box), "background");
  gtk_style_context_add_class(gtk_widget_get_style_context(bar->box), "frame");
  gtk_widget_set_halign(bar->box, GTK_ALIGN_END);
  gtk_widget_set_valign(bar->box, GTK_ALIGN_START);
  gtk_widget_set_margin_top(bar->box, bar_clearance);
  gtk_widget_set_margin_end(bar->box, 12);
  gtk_entry_set_placeholder_text(GTK_ENTRY(bar->entry), "Find in page");
  // Room for "999 matches", which is 11 characters, so the buttons needn't shift as shorter counts
  // change.
  gtk_label_set_width_chars(GTK_LABEL(bar->count), 11);
  gtk_box_pack_start(GTK_BOX(bar->box), bar->entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(bar->box), bar->count, FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(bar->box),
      icon_button("go-up-symbolic", "Previous match",
                  G_CALLBACK(+[](GtkButton*, gpointer d) { previous(*static_cast<FindBar*>(d)); }),
                  bar),
      FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(bar->box),
      icon_button("go-down-symbolic", "Next match",
                  G_CALLBACK(+[](GtkButton*, gpointer d) { next(*static_cast<FindBar*>(d)); }),
                  bar),
      FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(bar->box),
      icon_button("window-close-symbolic", "Close",
                  G_CALLBACK(+[](GtkButton*, gpointer d) { close_bar(*static_cast<FindBar*>(d)); }),
                  bar),
      FALSE, FALSE, 0);
  // The order matters: the children are made visible first, as show_all would skip a box already
  // marked no-show-all. The mark then keeps a later show_all on the window from revealing the bar,
  // and open_find_bar only has to show the box.
  gtk_widget_show_all(bar->box);
  gtk_widget_set_no_show_all(bar->box, TRUE);
  gtk_widget_hide(bar->box);
  gtk_overlay_add_overlay(overlay, bar->box);

  // GtkSearchEntry sends this shortly after typing pauses, not at each key.
  g_signal_connect(bar->entry, "search-changed",
                   G_CALLBACK(+[](GtkSearchEntry*, gpointer d) { search(*static_cast<FindBar*>(d)); }),
                   bar);
  g_signal_connect(bar->entry, "key-press-event", G_CALLBACK(on_entry_key), bar);
  // Connected through the box, so that the handlers go with it.
  WebKitFindController* controller = webkit_web_view_get_find_controller(view);
  g_signal_connect_object(controller, "counted-matches",
                          G_CALLBACK(+[](WebKitFindController*, guint matches, gpointer box) {
                            if (auto* b = static_cast<FindBar*>(g_object_get_data(
                                    G_OBJECT(box), bar_key)))
                              show_count(*b, matches);
                          }),
                          bar->box, GConnectFlags(0));
  // A failed search shows "0 matches" in place of the previous number.
  g_signal_connect_object(controller, "failed-to-find-text",
                          G_CALLBACK(+[](WebKitFindController*, gpointer box) {
                            if (auto* b = static_cast<FindBar*>(g_object_get_data(
                                    G_OBJECT(box), bar_key)))
                              show_count(*b, 0);
                          }),
                          bar->box, GConnectFlags(0));
  // The bar's state lives as long as its box.
  g_object_set_data_full(G_OBJECT(bar->box), bar_key, bar,
                         [](gpointer p) { delete static_cast<FindBar*>(p); });
}

// Also serves when the bar is already open: it takes the focus again and selects the text.
void open_find_bar(GtkOverlay* overlay) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* it = children; it; it = it->next) {
    auto* bar = static_cast<FindBar*>(g_object_get_data(G_OBJECT(it->data), bar_key));
    if (!bar) continue;
    // Shown before the focus is taken, since a hidden entry can't receive it.
    gtk_widget_show(bar->box);
    gtk_widget_grab_focus(bar->entry);
    // Opened again over an earlier search: the text is selected, ready to be typed over.
    gtk_editable_select_region(GTK_EDITABLE(bar->entry), 0, -1);
    // Closing ended the search, so kept text must be searched again to bring back its highlights
    // and count.
    if (*gtk_entry_get_text(GTK_ENTRY(bar->entry))) search(*bar);
  }
  // Frees only the list; the widgets stay with the overlay.
  g_list_free(children);
}

}  // namespace cinevo::platform::gtk
