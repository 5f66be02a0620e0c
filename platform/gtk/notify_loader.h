// libnotify, loaded on the first notification instead of by the dynamic loader at start-up:
// most runs never notify, and start-up then does not pay for the library.
#pragma once

#include <libnotify/notify.h>

#include "base/result.h"

namespace cinevo::platform::gtk {

struct NotifyApi {
  decltype(&notify_init) init;
  decltype(&notify_uninit) uninit;
  decltype(&notify_notification_new) notification_new;
  decltype(&notify_notification_show) notification_show;
  decltype(&notify_notification_add_action) notification_add_action;
  decltype(&notify_get_server_caps) get_server_caps;
};

// The library's functions, loaded once; the loader's message when it cannot be loaded.
base::Result<const NotifyApi*> notify_api();

}  // namespace cinevo::platform::gtk
