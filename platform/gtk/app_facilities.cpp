// Desktop facilities: notifications, the file manager, launch at log-on, message boxes, the
// default handler for URLs, and running other programs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/notifications_gtk.h"

namespace cinevo::platform::gtk {

Status GtkApp::notify(const std::string& title, const std::string& body) {
  return notify_and_wait(Notification{title, body, {}, {}, {}, {}, {}});
}

Status GtkApp::notify_with_action(const std::string& title, const std::string& body,
                                  std::function<void()> on_activate) {
  return notify_and_wait(
      Notification{title, body, {}, "Show in Folder", std::move(on_activate), {}, {}});
}

DesktopNotifications& GtkApp::notifications() {
  if (!notifications_)
    notifications_ = std::make_shared<DesktopNotifications>(context().product_name);
  return *notifications_;
}

// On the event-loop thread the note is handed over and the service's answer is not waited
// for; elsewhere the caller waits for it (the loop goes on meanwhile).
Status GtkApp::notify_and_wait(Notification note) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  const NotificationId id = next_notification_++;
  if (loop_->on_loop_thread()) {
    notifications().show(id, std::move(note));
    return {};
  }
  auto answer = std::make_shared<base::OneShot<Status>>();
  auto posted = loop_->post(
      [self, id, note = std::move(note), answer]() mutable {
        self->notifications().show(id, std::move(note),
                                   [answer](const Status& st) { answer->send(st); });
      },
      [answer] { answer->send(base::fail("notify: the event loop has ended")); });
  if (!posted) return base::with_prefix(posted, "notify");
  while (true) {
    if (auto st = answer->wait_for(std::chrono::seconds(1))) return *st;
    if (loop_->ended()) return base::fail("notify: the event loop has ended");
  }
}

Result<App::NotificationId> GtkApp::show_notification(Notification note) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  const NotificationId id = next_notification_++;
  if (loop_->on_loop_thread()) {
    notifications().show(id, std::move(note));
    return id;
  }
  auto posted = loop_->post([self, id, note = std::move(note)]() mutable {
    self->notifications().show(id, std::move(note));
  });
  if (!posted) return base::fail("notify", posted.error());
  return id;
}

void GtkApp::close_notification(NotificationId id) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  auto close = [self, id] {
    if (self->notifications_) self->notifications_->close(id);
  };
  if (loop_->on_loop_thread()) return close();
  (void)loop_->post(close);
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
  const std::string exe = base::running_executable().string();
  if (exe.empty()) return base::fail("autostart", "the program's own path is unknown");
  if (auto st = base::create_dirs(file.parent_path(), 0700); !st)
    return base::fail("autostart", st.error());
  const std::string name =
      context().product_name.empty() ? context().package.name : context().product_name;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name +
                      "\nExec=" + desktop_exec(exe) + "\nX-GNOME-Autostart-enabled=true\n";
  if (!context().package.description.empty())
    entry += "Comment=" + context().package.description + "\n";
  // Written beside the entry and renamed over it, as the data files are: a link there is
  // replaced rather than its target rewritten, and a full disk leaves the old entry (or none),
  // never an empty one. The temporary name does not end in ".desktop", so the session never
  // reads it; one of ours left by a killed write goes first.
  (void)base::remove_temporaries(file.parent_path(), file.filename().string() + ".tmp.");
  auto temp = file;
  temp += ".tmp." + std::to_string(::getpid());
  if (auto done = base::replace_file_durably(file, temp, entry, 0644); !done)
    return base::fail("autostart", done.error().message);
  ::chmod(file.c_str(), 0644);
  return {};
}

Result<bool> GtkApp::autostart_enabled() {
  // An empty file, or anything but a small regular file, starts nothing at log-on.
  auto entry = base::read_data_file(autostart_file(), 1 << 16);
  if (entry) return !entry->empty();
  if (entry.error().kind == base::DataReadError::Kind::failed)
    return base::fail("autostart", entry.error().message);
  return false;
}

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

}  // namespace cinevo::platform::gtk
