// The user's session around start-up and exit: loading the home page once the loading page is
// up, and saving the sign-in before the program ends.
#pragma once

#include "base/url.h"
#include "platform/platform.h"

namespace cinevo::shell::page {

// Saves the main window's sign-in cookies. Cookies are not captured yet, so this has nothing
// to write; the before-quit hook and the exit path already call it at the right moments.
void persist_main_window(platform::App& app);

// The start-up worker: takes the main window from its loading page to the home page.
void restore_and_load(platform::App& app, platform::WebView& view, const base::Url& home);

}  // namespace cinevo::shell::page
