// What a browser window does around its page and WebKitGTK leaves to the program: the usual
// keys and mouse buttons, zoom kept per page, the find bar, a context menu without items that
// would open engine windows, and the window brought up when the page asks before it goes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/platform.h"

namespace cinevo::platform::gtk {

class GtkApp;

// Wraps `view` in the window's content (an overlay that can show the find bar above the page)
// and connects the controls; they live as long as the window widget. Event-loop thread.
void install_page_controls(const std::shared_ptr<GtkApp>& app, GtkWidget* window,
                           WebKitWebView* view, const WindowConfig& config);

// The find bar over `view`'s page, made hidden inside `overlay`; opened with open_find_bar.
void add_find_bar(GtkOverlay* overlay, WebKitWebView* view);
void open_find_bar(GtkOverlay* overlay);

}  // namespace cinevo::platform::gtk
