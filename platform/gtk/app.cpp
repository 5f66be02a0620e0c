// The application: building (plug-ins, single instance, toolkit start), the run with its
// lifecycle (setup hook, exit requests, signals, restart), windows and their web contexts,
// tray icons, and the desktop facilities.
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/notify_loader.h"

namespace cinevo::platform::gtk {
namespace {

constexpr char instance_socket_name[] = "instance.sock";

std::string self_executable() { return base::running_executable().string(); }

std::string current_dir() {
  auto dir = adopt(g_get_current_dir());
  return dir ? dir.get() : "";
}

// What the application's own pages are served from.
struct AssetSource {
  std::map<std::string, EmbeddedAsset> assets;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = static_cast<AssetSource*>(data)->assets;
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "/";
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  Result<std::string> text =
      it != assets.end() ? asset_text(it->second) : base::fail("no such page: " + path);
  if (!text) {
    auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = text->size();
  // The stream and the request each take references of their own.
  auto bytes = adopt(g_bytes_new(text->data(), size));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const std::string mime = it->second.mime_type.empty() ? "text/html" : it->second.mime_type;
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), mime.c_str());
}

bool service_reads_body_markup(const NotifyApi& api) {
  bool markup = false;
  GList* caps = api.get_server_caps();
  for (GList* it = caps; it; it = it->next)
    if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (GtkWebView* view = GtkWebView::from_view(webkit_download_get_web_view(download)))
    view->download_started(download);
}

}  // namespace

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

// --- construction ----------------------------------------------------------------------------

GtkApp::GtkApp(AppContext context, std::vector<std::string> args, PageLoadHook page_load,
               SetupHook setup, WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      loop_(std::make_shared<MainLoop>()),
      page_load_(std::move(page_load)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)) {}

GtkApp::~GtkApp() {
  // The last reference may go on a worker thread; toolkit objects are only let go on the
  // loop thread (the process ends soon after the run anyway).
  stop_instance_watch();
  release_instance(instance_socket_, instance_claim_);
  if (loop_->on_loop_thread()) return;
  // Off the loop thread the contexts are left to the end of the process.
  for (auto& [dir, context] : contexts_) static_cast<void>(context.release());
}

std::string GtkApp::scheme() const {
  std::string name;
  for (char c : context().package.name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
      name.push_back(c);
    else if (c >= 'A' && c <= 'Z')
      name.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) name = "app" + name;
  return name;
}

// --- event loop ------------------------------------------------------------------------------

Status GtkApp::post(std::function<void()> task) { return loop_->post(std::move(task)); }

bool GtkApp::on_main_thread() const { return loop_->on_loop_thread(); }

void GtkApp::deliver_run_event(RunEvent& event) {
  if (run_handler_) run_handler_(std::static_pointer_cast<App>(shared_from_this()), event);
}

gboolean GtkApp::on_ready(gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  auto app = std::static_pointer_cast<App>(self->shared_from_this());
  // Windows the configuration declares for creation come first; ours declares none.
  for (const auto& declared : self->context().windows) {
    if (!declared.create) continue;
    WindowConfig config;
    config.label = declared.label;
    config.url = declared.url;
    config.title = declared.title;
    if (declared.width > 0) config.width = declared.width;
    if (declared.height > 0) config.height = declared.height;
    if (auto window = self->create_window_now(std::move(config)); !window) {
      std::fprintf(stderr, "Failed to setup app: %s\n", window.error().c_str());
      std::fflush(stderr);
      self->cleanup_now();
      self->loop_->quit(101);
      return G_SOURCE_REMOVE;
    }
  }
  if (self->setup_) {
    Status st = self->setup_(app);
    if (!st) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
      std::fflush(stderr);
      self->cleanup_now();
      self->loop_->quit(101);
      return G_SOURCE_REMOVE;
    }
  }
  RunEvent ready{};
  ready.kind = RunEvent::Kind::ready;
  self->deliver_run_event(ready);
  return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_signal(gpointer data) {
  // SIGTERM and SIGINT are exit requests like any other, with code 0.
  static_cast<GtkApp*>(data)->request_exit(0, false);
  return G_SOURCE_CONTINUE;
}

int GtkApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  loop_->adopt_current_thread();
  signal_sources_[0] = attach_source(g_unix_signal_source_new(SIGTERM), on_signal, this);
  signal_sources_[1] = attach_source(g_unix_signal_source_new(SIGINT), on_signal, this);
  // Ahead of anything already posted: the setup hook runs before any other event.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);

  const int code = loop_->run();

  for (auto& source : signal_sources_) source.reset();
  loop_->finish();  // from here on posting fails
  shutting_down_ = true;
  RunEvent exit_event{};
  exit_event.kind = RunEvent::Kind::exit;
  exit_event.code = code;
  deliver_run_event(exit_event);
  std::vector<std::shared_ptr<GtkWin>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    remaining = windows_;
  }
  for (auto& window : remaining) window->destroy_quietly();
  cleanup_now();
  return code;
}

void GtkApp::request_exit(int code, bool restart) {
  RunEvent event{};
  event.kind = RunEvent::Kind::exit_requested;
  event.code = code;
  event.restart = restart;
  deliver_run_event(event);
  if (event.prevent_exit && !restart) return;
  cleanup_now();
  if (restart) {
    do_restart();
    return;
  }
  loop_->quit(code);
}

Status GtkApp::exit(int code) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  return base::with_prefix(loop_->post([self, code] { self->request_exit(code, false); }), "exit");
}

void GtkApp::do_restart() {
  std::vector<std::string> argv = args();
  std::string exe = self_executable();
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";
  if (argv.empty()) argv.push_back(exe);
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(exe.c_str(), raw.data());
  std::fprintf(stderr, "restart: %s\n", std::strerror(errno));
  std::fflush(stderr);
  loop_->quit(1);
}

void GtkApp::restart() {
  if (loop_->on_loop_thread()) return request_exit(0, true);
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  if (loop_->post([self] { self->request_exit(0, true); })) {
    // The process image is replaced from the loop thread; this thread has nothing left to do.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return;
  }
  cleanup_before_exit();
  do_restart();
}

void GtkApp::cleanup_now() {
  if (cleaned_up_.exchange(true)) return;
  std::vector<std::shared_ptr<GtkTray>> trays;
  {
    std::lock_guard lock(trays_mutex_);
    trays.swap(trays_);
  }
  for (auto& tray : trays) tray->remove();
  if (notify_ready_.exchange(false)) {
    if (auto api = notify_api()) (*api)->uninit();
  }
  stop_instance_watch();
  release_instance(instance_socket_, instance_claim_);
  instance_claim_ = Claim{};
}

void GtkApp::cleanup_before_exit() {
  if (loop_->on_loop_thread() || loop_->ended()) return cleanup_now();
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  auto done = loop_->call<void>(
      [self]() -> Status {
        self->cleanup_now();
        return {};
      },
      MainLoop::command_limit);
  if (!done) cleanup_now();  // the loop is gone: nothing else touches the toolkit now
}

void GtkApp::exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// --- single instance -------------------------------------------------------------------------

Result<std::filesystem::path> GtkApp::runtime_dir() {
  return private_runtime_dir(runtime_base(), context().identifier);
}

Status GtkApp::claim_single_instance(SecondInstanceCallback callback) {
  auto dir = runtime_dir();
  if (!dir) return base::fail("single instance", dir.error());
  instance_socket_ = *dir / instance_socket_name;
  const std::string message = encode_launch({args(), current_dir()});
  auto claim = claim_instance(instance_socket_, message);
  if (!claim) return base::fail("single instance", claim.error());
  if (!claim->primary) {
    // Another copy runs and now has our arguments: this launch ends before any window.
    exit_process(0);
    return {};
  }
  instance_claim_ = *claim;
  on_second_instance_ = std::move(callback);
  start_instance_watch();
  return {};
}

void GtkApp::start_instance_watch() {
  instance_watch_ = std::make_unique<InstanceWatch>(
      instance_claim_.listen_fd, [this](const std::string& message) { launch_received(message); });
}

void GtkApp::stop_instance_watch() { instance_watch_.reset(); }

void GtkApp::launch_received(const std::string& message) {
  auto launch = decode_launch(message);
  if (!launch || !on_second_instance_) return;
  on_second_instance_(std::static_pointer_cast<App>(shared_from_this()), std::move(launch->args),
                      std::move(launch->cwd));
}

// --- windows ---------------------------------------------------------------------------------

Result<WebKitWebContext*> GtkApp::web_context(const std::optional<std::filesystem::path>& dir) {
  const std::string key = dir ? dir->native() : std::string();
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();

  GOwned<WebKitWebsiteDataManager> data;
  bool persistent = dir.has_value();
  if (dir) {
    const auto base_dir = *dir / "data";
    const auto cache_dir = *dir / "cache";
    for (const auto& d : {*dir, base_dir, cache_dir}) {
      if (auto st = base::create_dirs(d, 0700); !st) {
        // The program still runs; only what the engine stores does not outlive this run.
        std::cerr << "web view data folder " << d.native() << ": " << st.error()
                  << "; the web view keeps its data in memory for this run\n";
        persistent = false;
        break;
      }
    }
    if (persistent)
      data = adopt(webkit_website_data_manager_new("base-data-directory", base_dir.c_str(),
                                                   "base-cache-directory", cache_dir.c_str(),
                                                   nullptr));
  }
  if (!data) data = adopt(webkit_website_data_manager_new_ephemeral());
  // The context takes a reference of its own to the data manager.
  auto owned = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* web = owned.get();
  if (persistent) {
    // Without this the engine keeps cookies in memory only.
    const auto cookie_file = *dir / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data.get()), cookie_file.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  const std::string app_scheme = scheme();
  webkit_web_context_register_uri_scheme(web, app_scheme.c_str(), serve_asset,
                                         box(AssetSource{context().assets}),
                                         unbox_free<AssetSource>);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), app_scheme.c_str());
  g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
  contexts_.emplace(key, std::move(owned));
  return web;
}

Result<std::shared_ptr<Window>> GtkApp::create_window(WindowConfig config) {
  if (loop_->ended()) return base::fail("create window", "the event loop has ended");
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  auto shared_config = std::make_shared<WindowConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<Window>>(
          [self, shared_config] { return self->create_window_now(std::move(*shared_config)); },
          MainLoop::command_limit),
      "create window");
}

Result<std::shared_ptr<Window>> GtkApp::create_window_now(WindowConfig config) {
  if (get_window(config.label)) return base::fail("a window labelled " + config.label + " exists");
  auto web = web_context(config.data_directory);
  if (!web) return base::fail(web.error());

  auto settings = adopt(webkit_settings_new());
  if (!config.user_agent.empty())
    webkit_settings_set_user_agent(settings.get(), config.user_agent.c_str());
  // Every window.open reaches the new-window hook, which decides what happens instead.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);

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
  auto webview =
      std::make_shared<GtkWebView>(self, loop_, config.label, config.on_page_load, page_load_,
                                   config.on_navigation, config.on_download, config.on_new_window);
  webview->attach(WEBKIT_WEB_VIEW(view_widget));

  GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (const auto& icon = context().default_window_icon) {
    if (auto pixbuf = pixbuf_from_png(icon->png)) gtk_window_set_icon(window, pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window_widget), view_widget);
  gtk_widget_show(view_widget);

  auto win = std::make_shared<GtkWin>(self, loop_, config.label, webview);
  win->attach(window_widget, config.resizable);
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
              return base::fail("a tray icon with id " + shared_config->id + " exists");
            auto tray = std::make_shared<GtkTray>(self->loop_, std::move(*shared_config));
            if (auto st = tray->create(); !st) return base::fail(st.error());
            std::lock_guard lock(self->trays_mutex_);
            self->trays_.push_back(tray);
            return std::static_pointer_cast<TrayIcon>(tray);
          },
          MainLoop::command_limit),
      "create tray");
}

std::shared_ptr<TrayIcon> GtkApp::tray_by_id(const std::string& id) {
  std::lock_guard lock(trays_mutex_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

// --- folders ---------------------------------------------------------------------------------

Result<std::filesystem::path> GtkApp::app_data_dir() {
  const gchar* data = g_get_user_data_dir();
  if (!data || !*data) return base::fail("app data dir", "no user data directory");
  if (context().identifier.empty()) return base::fail("app data dir", "no application identifier");
  return std::filesystem::path(data) / context().identifier;
}

Result<std::filesystem::path> GtkApp::downloads_dir() {
  if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
    return std::filesystem::path(dir);
  const gchar* home = g_get_home_dir();
  if (!home || !*home) return base::fail("downloads dir", "no home directory");
  return std::filesystem::path(home) / "Downloads";
}

// --- facilities ------------------------------------------------------------------------------

Status GtkApp::notify(const std::string& title, const std::string& body) {
  return show_notification(title, body, {});
}

Status GtkApp::notify_with_action(const std::string& title, const std::string& body,
                                  std::function<void()> on_activate) {
  return show_notification(title, body, std::move(on_activate));
}

Status GtkApp::show_notification(const std::string& title, const std::string& body,
                                 std::function<void()> on_activate) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  return base::with_prefix(
      loop_->call<void>(
          [self, title, body, on_activate = std::move(on_activate)]() -> Status {
            auto api = notify_api();
            if (!api) return base::fail(api.error());
            if (!self->notify_ready_) {
              if (!(*api)->init(self->context().product_name.c_str()))
                return base::fail("the notification library could not start");
              self->notify_ready_ = true;
            }
            // Services that read markup in bodies would take a name like "<b>" as a tag.
            std::string text = body;
            if (service_reads_body_markup(**api))
              text = adopt(g_markup_escape_text(body.c_str(), -1)).get();
            auto n = adopt((*api)->notification_new(title.c_str(), text.c_str(), nullptr));
            using Action = std::function<void()>;
            if (on_activate) {
              (*api)->notification_add_action(
                  n.get(), "default", "Show in Folder",
                  [](NotifyNotification*, char*, gpointer data) {
                    (*static_cast<Action*>(data))();
                  },
                  box<Action>(on_activate), unbox_free<Action>);
              // Actions reach only a notification that is still alive: once shown, the
              // reference is handed to the "closed" handler, which lets it go.
              g_signal_connect(n.get(), "closed",
                               G_CALLBACK(+[](NotifyNotification* note, gpointer) {
                                 const auto closed = adopt(note);
                               }),
                               nullptr);
            }
            GOwned<GError> error;
            if (!(*api)->notification_show(n.get(), out(error)))
              return base::fail(error_text(error.get()));
            if (on_activate) static_cast<void>(n.release());
            return {};
          },
          MainLoop::command_limit),
      "notify");
}

Status GtkApp::show_in_file_manager(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(file, ec);
  if (ec) target = file;
  return base::with_prefix(loop_->post([target] {
    auto gfile = adopt(g_file_new_for_path(target.c_str()));
    const std::string uri = adopt(g_file_get_uri(gfile.get())).get();
    std::string folder;
    if (auto parent = adopt(g_file_get_parent(gfile.get())))
      folder = adopt(g_file_get_uri(parent.get())).get();
    // Best effort: nothing is left to tell when the folder cannot be opened either.
    auto open_folder = [](const std::string& folder_uri) {
      if (folder_uri.empty()) return;
      GOwned<GError> error;
      g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, out(error));
    };
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) {
      open_folder(folder);
      return;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // The file manager's own interface selects the file; without one (no owner and none
    // that the bus can start) the folder is opened instead.
    auto ready = when_ready([folder, open_folder](GObject* source, GAsyncResult* result) {
      GOwned<GError> error;
      if (adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error))))
        return;
      open_folder(folder);
    });
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                           "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, ready.callback, ready.data);
  }),
                           "show in file manager");
}

std::filesystem::path GtkApp::autostart_file() const {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         (context().package.name + ".desktop");
}

Status GtkApp::set_autostart(bool enabled) {
  const auto file = autostart_file();
  if (!enabled) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return base::fail("autostart", std::strerror(errno));
    return {};
  }
  const std::string exe = self_executable();
  if (exe.empty()) return base::fail("autostart", "the program's own path is unknown");
  if (auto st = base::create_dirs(file.parent_path(), 0700); !st)
    return base::fail("autostart", st.error());
  const std::string name =
      context().product_name.empty() ? context().package.name : context().product_name;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name +
                      "\nExec=" + desktop_exec(exe) + "\nX-GNOME-Autostart-enabled=true\n";
  if (!context().package.description.empty())
    entry += "Comment=" + context().package.description + "\n";
  if (auto st = base::write_file(file, entry, 0644); !st)
    return base::fail("autostart", st.error());
  ::chmod(file.c_str(), 0644);
  return {};
}

Result<bool> GtkApp::autostart_enabled() { return base::exists(autostart_file()); }

void GtkApp::message_box(const std::string& title, const std::string& text) {
  auto show = [title, text] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  };
  if (loop_->on_loop_thread()) return show();
  // The box waits for the user, so the caller waits as long; the loop's end releases it.
  auto done = std::make_shared<base::OneShot<bool>>();
  if (!loop_->post(
          [show, done] {
            show();
            done->send(true);
          },
          [done] { done->send(false); }))
    return;
  while (!done->wait_for(std::chrono::seconds(1))) {
    if (loop_->ended()) return;
  }
}

Result<App::ProcessResult> GtkApp::run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("run process", "no program");
  std::vector<gchar*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<gchar*>(a.c_str()));
  raw.push_back(nullptr);
  GOwned<gchar> output;
  gint wait_status = 0;
  GOwned<GError> error;
  // Standard error joins standard output so that the tool's message reads in order.
  const gboolean ran = g_spawn_sync(
      nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, [](gpointer) { ::dup2(1, 2); }, nullptr,
      out(output), nullptr, &wait_status, out(error));
  if (!ran) return base::fail("run " + argv[0], error_text(error.get()));
  ProcessResult result;
  result.output = output ? output.get() : "";
  if (WIFEXITED(wait_status))
    result.exit_status = WEXITSTATUS(wait_status);
  else
    result.exit_status = 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
  return result;
}

Status GtkApp::shell_open(const std::filesystem::path& program, const std::string&) {
  return base::fail("shell open", "no installer can be run on Linux: " + program.native());
}

Status GtkApp::do_open_url(const std::string& url) {
  GOwned<GError> error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, out(error)))
    return base::fail("open url", error_text(error.get()));
  return {};
}

Status GtkApp::spawn(std::optional<std::string> name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name->substr(0, 15).c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return base::fail("spawn", e.what());
  }
  return {};
}

void GtkApp::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool GtkApp::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  return done.wait_for(timeout).has_value();
}

std::chrono::system_clock::time_point GtkApp::now() { return std::chrono::system_clock::now(); }

int GtkApp::process_id() { return static_cast<int>(::getpid()); }

// --- builder ---------------------------------------------------------------------------------

namespace {

class GtkBuilder final : public Builder {
 public:
  explicit GtkBuilder(std::vector<std::string> args) : args_(std::move(args)) {}

  Result<std::shared_ptr<App>> build(AppContext context) override {
    auto app =
        std::make_shared<GtkApp>(std::move(context), args_, page_load_, setup_, window_event_);
    for (const auto& plugin : plugins_) {
      if (plugin.validate) {
        if (auto st = plugin.validate(app->context()); !st) return base::fail(st.error());
      }
      if (plugin.name == "single-instance") {
        if (auto st = app->claim_single_instance(plugin.on_second_instance); !st)
          return base::fail(st.error());
      }
    }
    // The program name names the windows' class and the D-Bus client; set before GTK starts.
    const std::string& name = app->context().package.name;
    if (!name.empty() && (!g_get_prgname() || name != g_get_prgname())) g_set_prgname(name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return base::fail("gtk init", "cannot open the display");
    app->loop()->adopt_current_thread();
    return std::static_pointer_cast<App>(app);
  }

  int run(const std::shared_ptr<App>& app, RunEventHandler handler) override {
    auto gtk_app = std::dynamic_pointer_cast<GtkApp>(app);
    if (!gtk_app) {
      std::fprintf(stderr, "run: the application was not built by the GTK backend\n");
      return 101;
    }
    return gtk_app->run(std::move(handler));
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace
}  // namespace cinevo::platform::gtk

namespace cinevo::platform {

std::unique_ptr<Builder> create_builder(std::vector<std::string> args) {
  return std::make_unique<gtk::GtkBuilder>(std::move(args));
}

}  // namespace cinevo::platform
