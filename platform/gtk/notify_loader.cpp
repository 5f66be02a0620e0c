#include "platform/gtk/notify_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace cinevo::platform::gtk {

base::Result<const NotifyApi*> notify_api() {
  static std::once_flag once;
  static NotifyApi api{};
  static std::string error;
  std::call_once(once, [] {
    // The library stays loaded for the rest of the process.
    void* lib = ::dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = ::dlerror();
      error = e ? e : "libnotify.so.4 could not be loaded";
      return;
    }
    const auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn && error.empty()) error = std::string("libnotify has no ") + name;
    };
    load(api.init, "notify_init");
    load(api.uninit, "notify_uninit");
    load(api.notification_new, "notify_notification_new");
    load(api.notification_show, "notify_notification_show");
    load(api.notification_add_action, "notify_notification_add_action");
    load(api.get_server_caps, "notify_get_server_caps");
  });
  if (!error.empty()) return base::fail("load the notification library", error);
  return &api;
}

}  // namespace cinevo::platform::gtk
