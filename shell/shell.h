// The shell library's run: it assembles the desktop application around the main window and
// runs the event loop until the process ends.
#pragma once

#include <memory>
#include <string_view>

#include "base/url.h"
#include "shell/page/home_url.h"
#include "platform/platform.h"

namespace cinevo::shell {

struct AppDescriptor {
  std::string_view title;
  std::string_view start_url;
};

using page::HomeUrl;
using page::kMainWindowLabel;
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15";

// What the loading page (app/index.html) shows: its colours and its one line. The window hands
// it to an engine that cannot show the page itself; the two are kept alike by a test.
platform::LoadingLook loading_look(std::string_view title);

// Builds the application and runs its loop; does not return.
[[noreturn]] void run(AppDescriptor descriptor, platform::AppContext context);

// The same on a given builder; returns the exit code instead of ending the process.
int run_with(platform::Builder& builder, AppDescriptor descriptor, platform::AppContext context);

// Registers the facilities, the setup hook and the window-event handler (start-up steps 2-4).
void configure(platform::Builder& builder, AppDescriptor descriptor);
void handle_run_event(const std::shared_ptr<platform::App>& app, platform::RunEvent& event);

// The setup hook's body: tray library, home URL, main window, tray icon, window state,
// background start.
base::Status setup(const std::shared_ptr<platform::App>& app, AppDescriptor descriptor);

}  // namespace cinevo::shell
