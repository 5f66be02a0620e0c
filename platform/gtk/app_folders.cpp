// The application's folders: its data folder and the user's Downloads.
#include <glib.h>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {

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

}  // namespace cinevo::platform::gtk
