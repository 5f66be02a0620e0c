// Windows and tray icons of the application: creation on the event loop, lookup by label or
// id, and the window events handed to the handler.
#include <cstdlib>
#include <cstring>

#include "platform/gtk/backend.h"
#include "platform/gtk/page_controls_gtk.h"
#include "platform/registry_texts.h"

namespace cinevo::platform::gtk {

GOwned<GdkPixbuf> pixbuf_from_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return nullptr;
  auto loader = adopt(gdk_pixbuf_loader_new());
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr)) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return nullptr;
  }
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr)) return nullptr;
  // The loader owns its image; the caller gets a reference of its own.
  return retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

Result<std::shared_ptr<Window>> GtkApp::create_window(WindowConfig config) {
  if (loop_->ended()) return base::fail("create window", "the event loop has ended");
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  auto shared_config = std::make_shared<WindowConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<Window>>(
          [self, shared_config] { return self->create_window_now(std::move(*shared_config)); },
          TaskQueue::command_limit),
      "create window");
}

Result<std::shared_ptr<Window>> GtkApp::create_window_now(WindowConfig config) {
  if (get_window(config.label)) return base::fail(window_label_in_use(config.label));
  auto web = web_context(config.data_directory);
  if (!web) return base::fail(web.error());

  auto settings = adopt(webkit_settings_new());
  if (!config.user_agent.empty())
    webkit_settings_set_user_agent(settings.get(), config.user_agent.c_str());
  // Every window.open reaches the new-window hook, which decides what happens instead.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // No back/forward page cache: a window without back and forward buttons gains little from
  // it, and with it the web process kept every page it left (about 0.6 MB a navigation,
  // without levelling off), which a program living in the tray for days cannot afford.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  // Microphone and camera for the pages that ask (the user's answer decides; see the
  // permission hook).
  webkit_settings_set_enable_media_stream(settings.get(), TRUE);
  // The engine's stand-in microphone and camera, for desktops that have none (the tests').
  if (const char* mock = std::getenv("CINEVO_MOCK_CAPTURE_DEVICES");
      mock && std::strcmp(mock, "1") == 0)
    webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);

  if (config.notification_origins)
    connect_notification_origins(*web, std::move(config.notification_origins));

  auto content = adopt(webkit_user_content_manager_new());
  for (const auto& script : config.scripts) {
    auto user_script = adopt(
        webkit_user_script_new(script.source.c_str(),
                               script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                 : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), user_script.get());
  }

  // Floating: the window sinks it when the view is added below, and owns it from then on.
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *web, "settings", settings.get(),
                              "user-content-manager", content.get(), nullptr));

  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  EngineView::Hooks hooks{config.on_page_load, page_load_,           config.on_navigation,
                          config.on_download,  config.on_new_window, config.on_cookie_store_lost};
  EngineView::Host host;
  host.app = self;
  host.page_url = [scheme = scheme()](const std::string& page) {
    return app_page_url(scheme, page);
  };
  host.downloads_dir = [weak = std::weak_ptr<GtkApp>(self)]() -> std::filesystem::path {
    if (auto app = weak.lock())
      if (auto dir = app->downloads_dir()) return *dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
  };
  auto webview =
      std::make_shared<EngineView>(loop_, config.label, std::move(hooks), std::move(host));
  webview->attach(std::make_unique<WebKitDriver>(*webview, WEBKIT_WEB_VIEW(view_widget), self,
                                                 config.on_permission,
                                                 config.on_page_notification_click));

  GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (const auto& icon = context().default_window_icon) {
    // Handed over once the window is on screen: decoding the image and sending it to the
    // window manager would otherwise hold up the window's first showing by several ms.
    using Png = std::vector<std::uint8_t>;
    g_signal_connect_data(window_widget, "map-event",
                          G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                            if (!gtk_window_get_icon(GTK_WINDOW(widget)))
                              if (auto pixbuf = pixbuf_from_png(*static_cast<Png*>(data)))
                                gtk_window_set_icon(GTK_WINDOW(widget), pixbuf.get());
                            return FALSE;
                          }),
                          box<Png>(icon->png), unbox_closure_free<Png>, GConnectFlags(0));
  }
  install_page_controls(self, window_widget, WEBKIT_WEB_VIEW(view_widget), config);
  gtk_widget_show(view_widget);

  auto win = std::make_shared<GtkWin>(self, loop_, config.label, webview);
  win->attach(window_widget, config.resizable, config.frame);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(win);
  }
  if (config.visible) gtk_widget_show(window_widget);
  webview->load(config.url);
  return std::static_pointer_cast<Window>(win);
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

void GtkApp::forget_window(const GtkWin* window) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
}

void GtkApp::window_event(Window& window, WindowEvent& event) {
  if (window_event_ && !shutting_down_) window_event_(window, event);
}

// --- tray ------------------------------------------------------------------------------------

Result<std::shared_ptr<TrayIcon>> GtkApp::create_tray(TrayConfig config) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  auto shared_config = std::make_shared<TrayConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<TrayIcon>>(
          [self, shared_config]() -> Result<std::shared_ptr<TrayIcon>> {
            if (self->tray_by_id(shared_config->id))
              return base::fail(tray_id_in_use(shared_config->id));
            auto tray = std::make_shared<GtkTray>(self->loop_, std::move(*shared_config));
            if (auto st = tray->create(); !st) return base::fail(st.error());
            std::lock_guard lock(self->trays_mutex_);
            self->trays_.push_back(tray);
            return std::static_pointer_cast<TrayIcon>(tray);
          },
          TaskQueue::command_limit),
      kTrayIconStep);
}

std::shared_ptr<TrayIcon> GtkApp::tray_by_id(const std::string& id) {
  std::lock_guard lock(trays_mutex_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

}  // namespace cinevo::platform::gtk
