// The GTK backend's classes: application, windows with their web views, tray icons. Every
// toolkit object is touched on the event-loop thread only; calls from other threads are
// handed to the event loop's task queue and wait for their answer.
#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine_view.h"
#include "platform/gtk/glib_handles.h"
#include "platform/gtk/instance_watch.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/single_instance.h"
#include "platform/load_policy.h"
#include "platform/platform.h"

namespace cinevo::platform::gtk {

// Toolkit values that are not GObjects, released the way their library wants.
template <>
struct GRelease<GdkEvent> {
  void operator()(GdkEvent* p) const { gdk_event_free(p); }
};
template <>
struct GRelease<WebKitUserScript> {
  void operator()(WebKitUserScript* p) const { webkit_user_script_unref(p); }
};

class GtkApp;
class DesktopNotifications;

// The URL an application page is served at, e.g. "cinevo://localhost/index.html".
std::string app_page_url(const std::string& scheme, const std::string& page);

// A desktop-entry Exec value naming `program` with no arguments (quoted when needed).
std::string desktop_exec(const std::string& program);

// The image in PNG bytes; empty when there are none or they are no image.
GOwned<GdkPixbuf> pixbuf_from_png(const std::vector<std::uint8_t>& png);

// The WebKitGTK engine under an EngineView: WebKit's signals become the view's reports, and the
// view's requests become WebKit calls. Owned by its EngineView; event-loop thread only.
class WebKitDriver final : public EngineDriver {
 public:
  WebKitDriver(EngineView& engine, WebKitWebView* view, std::weak_ptr<GtkApp> app,
               PermissionHook permission, std::function<void()> notification_click);
  ~WebKitDriver() override;
  WebKitDriver(const WebKitDriver&) = delete;
  WebKitDriver& operator=(const WebKitDriver&) = delete;

  void load(const std::string& url) override;
  void run_script(const std::string& script) override;
  Status set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override;
  std::string current_url() override;
  void list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override;
  void delete_cookie(const Cookie& cookie, std::function<void(Status)> done) override;
  void clear_data(std::function<void(Status)> done) override;
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override;
  void add_cookie(std::unique_ptr<EngineCookie> cookie,
                  std::function<void(Status)> answered) override;
  // Each success is the answer of webkit_cookie_manager_add_cookie_finish: the cookie is stored.
  bool confirms_stored() const override { return true; }
  Status cookie_writer_ready() override;
  Status try_close() override;
  void watch_network(bool on) override;
  Status ask_user(const std::string& question, std::function<void(PromptAnswer)> answered) override;

  WebKitWebView* view() const { return view_; }
  void download_started(WebKitDownload* download);
  static WebKitDriver* from_view(WebKitWebView* view);
  // The engine widget of a view made by this backend (null once detached).
  static WebKitWebView* widget_of(const EngineView& view);

 private:
  struct DownloadState;
  struct PageRequests;

  WebKitCookieManager* cookie_manager() const;
  // The page's permission requests and notifications (permissions_gtk.cpp).
  void set_page_requests(PermissionHook permission, std::function<void()> notification_click);
  void attach_page_requests();
  void detach_page_requests();
  void show_pointer_notice();
  void show_page_notification(WebKitNotification* notification);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer);
  static void on_close(WebKitWebView*, gpointer);
  static void on_network_changed(GNetworkMonitor*, gboolean, gpointer);
  static gboolean on_decide_destination(WebKitDownload*, gchar*, gpointer);
  static void on_download_failed(WebKitDownload*, GError*, gpointer);
  static void on_download_finished(WebKitDownload*, gpointer);

  EngineView& engine_;   // owns this driver
  WebKitWebView* view_;  // owned by its window
  std::weak_ptr<GtkApp> app_;
  std::shared_ptr<PageRequests> requests_;
  GOwned<GNetworkMonitor> monitor_;
  gulong monitor_handler_ = 0;
};

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(std::weak_ptr<GtkApp> app, std::shared_ptr<TaskQueue> loop, std::string label,
         std::shared_ptr<EngineView> webview);
  ~GtkWin() override;
  GtkWin(const GtkWin&) = delete;
  GtkWin& operator=(const GtkWin&) = delete;

  std::string label() const override { return label_; }
  std::shared_ptr<WebView> webview() override { return webview_; }

  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Result<bool> is_maximized() override;
  Result<bool> is_visible() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a) override;
  Status destroy() override;
  Status bring_to_front() override;
  bool apply_native_alpha(std::uint8_t alpha) override;
  Status hide_native() override;

  // Event-loop thread only.
  void attach(GtkWidget* window, bool resizable, const FrameGeometry& frame);
  GtkWidget* widget() const { return window_; }
  void destroy_quietly();

 private:
  template <class T>
  Result<T> on_window(const char* what, std::function<Result<T>(GtkWindow*)> fn);
  Status command(const char* what, std::function<void(GtkWindow*)> fn);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_realize(GtkWidget*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer);

  void focus_changed(bool focused);
  void restore(GtkWindow* w);
  std::optional<GdkWindowEdge> edge_at(double x, double y) const;
  bool in_bar(double x, double y) const;

  std::weak_ptr<GtkApp> app_;
  std::shared_ptr<TaskQueue> loop_;
  const std::string label_;
  std::shared_ptr<EngineView> webview_;

  // Event-loop thread only.
  GtkWidget* window_ = nullptr;
  GOwned<GtkCssProvider> css_;
  bool resizable_ = true;
  FrameGeometry frame_;
  bool quiet_ = false;      // destroyed by the backend itself at the end of the run
  bool minimised_ = false;  // Wayland: minimised by us and not seen back since
  struct Press {
    bool active = false;
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
  } press_;
  bool edge_cursor_ = false;
};

class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(std::shared_ptr<TaskQueue> loop, TrayConfig config);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  std::string id() const override { return id_; }
  Status set_menu(const Menu& menu) override;
  Status set_visible(bool visible) override;
  bool shown() const override { return shown_; }

  // Event-loop thread only.
  Status create();
  void remove();

 private:
  struct ItemData;
  Status export_menu(const Menu& menu);
  void menu_chosen(const std::string& id);
  void activated();
  void popup_menu(int x, int y);
  void update_shown();
  GVariant* icon_pixmaps();
  const std::string& icon_name();
  void start_xembed();
  void make_status_icon();
  void stop_xembed();
  void close_popup();

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation*, gpointer);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GError**, gpointer);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer);

  std::shared_ptr<TaskQueue> loop_;
  const std::string id_;
  TrayConfig config_;
  std::atomic<bool> shown_{false};  // registered_ or embedded_
  // Event-loop thread only.
  Menu menu_;
  bool visible_ = true;
  GOwned<GVariant> pixmaps_;              // made on first request
  std::optional<std::string> icon_name_;  // found on first request
  GOwned<DbusmenuServer> menu_server_;
  GOwned<GDBusConnection> bus_;
  std::string bus_name_;
  unsigned object_id_ = 0;
  unsigned watch_id_ = 0;
  std::string watcher_owner_;  // the watcher that has the item registered
  GOwned<GtkWidget> popup_;
  bool registered_ = false;            // a watcher has the item registered
  GOwned<GtkStatusIcon> status_icon_;  // X11 without a watcher
  struct TrayManagerWatch;
  std::unique_ptr<TrayManagerWatch> tray_manager_watch_;  // no X11 tray yet: waits for one
  bool embedded_ = false;                                 // an X11 tray shows the status icon
};

// Hands the engine the kept notification decisions before each of its page processes starts
// (permissions_gtk.cpp).
void connect_notification_origins(WebKitWebContext* context,
                                  std::function<NotificationOrigins()> origins);

class GtkApp final : public App {
 public:
  GtkApp(AppContext context, std::vector<std::string> args, PageLoadHook page_load, SetupHook setup,
         WindowEventHandler window_event);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  Status post(std::function<void()> task) override;
  bool on_main_thread() const override;
  Result<std::shared_ptr<Window>> create_window(WindowConfig config) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) override;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override;
  Status exit(int code) override;
  void restart() override;
  void cleanup_before_exit() override;
  void exit_process(int code) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> downloads_dir() override;
  Status notify(const std::string& title, const std::string& body) override;
  Status notify_with_action(const std::string& title, const std::string& body,
                            std::function<void()> on_activate) override;
  Result<NotificationId> show_notification(Notification note) override;
  void close_notification(NotificationId id) override;
  Status show_in_file_manager(const std::filesystem::path& file) override;
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() override;
  void message_box(const std::string& title, const std::string& text) override;
  Status shell_open(const std::filesystem::path& program, const std::string& params) override;
  Result<ProcessResult> run_process(const std::vector<std::string>& argv) override;
  Status spawn(std::optional<std::string> name, std::function<void()> body) override;
  void sleep(std::chrono::milliseconds duration) override;
  bool wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) override;
  std::chrono::system_clock::time_point now() override;
  int process_id() override;

  // Building and running.
  using SecondInstanceCallback =
      std::function<void(const std::shared_ptr<App>&, std::vector<std::string>, std::string)>;
  // Becomes the single running copy, or hands this launch to it and ends the process.
  Status claim_single_instance(SecondInstanceCallback callback);
  int run(RunEventHandler handler);
  // The event loop's task queue, as the windows, web views and trays hold it.
  std::shared_ptr<TaskQueue> queue() const { return loop_; }

  // Event-loop thread only.
  void window_event(Window& window, WindowEvent& event);
  void forget_window(const GtkWin* window);
  std::string scheme() const;
  // Watches the engine's network process once one runs (called as pages load): when it ends,
  // every web view hears that the cookies held only in memory are gone.
  void watch_network_process();

 protected:
  Status do_open_url(const std::string& url) override;

 private:
  Result<std::shared_ptr<Window>> create_window_now(WindowConfig config);
  Result<WebKitWebContext*> web_context(const std::optional<std::filesystem::path>& dir);
  Status notify_and_wait(Notification note);
  DesktopNotifications& notifications();  // event-loop thread only
  void request_exit(int code, bool restart);
  void do_restart();
  void cleanup_now();
  void deliver_run_event(RunEvent& event);
  void start_instance_watch();
  void stop_instance_watch();
  void launch_received(const std::string& message);
  std::filesystem::path autostart_file() const;

  static gboolean on_ready(gpointer);
  static gboolean on_signal(gpointer);

  MainLoop main_loop_;
  std::shared_ptr<TaskQueue> loop_ = main_loop_.queue();
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;  // set by run(), used on the event-loop thread

  std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWin>> windows_;
  std::mutex trays_mutex_;
  std::vector<std::shared_ptr<GtkTray>> trays_;

  // Event-loop thread only.
  std::map<std::string, GOwned<WebKitWebContext>> contexts_;
  bool shutting_down_ = false;
  GOwned<GSource> signal_sources_[3];

  // Single instance.
  SecondInstanceCallback on_second_instance_;
  std::filesystem::path instance_socket_;
  Claim instance_claim_;
  std::unique_ptr<InstanceWatch> instance_watch_;

  // The engine's network process (event-loop thread only).
  struct NetworkProcessWatch;
  std::shared_ptr<NetworkProcessWatch> network_watch_;
  std::vector<gint64> network_ends_;  // monotonic µs of its recent ends

  std::shared_ptr<DesktopNotifications> notifications_;  // event-loop thread only
  std::atomic<NotificationId> next_notification_{1};
  std::atomic<bool> cleaned_up_{false};
};

}  // namespace cinevo::platform::gtk
