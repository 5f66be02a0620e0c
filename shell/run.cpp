#include <atomic>
#include <iostream>

#include "shell/page/cookies.h"
#include "shell/shell.h"
#include "tray/tray.h"

namespace cinevo::shell {
namespace {

// The first held-back exit starts the cookie save; it never starts twice in one process.
struct ExitPersistStarted {
  std::atomic<bool> value{false};
};

void handle_window_event(platform::Window& window, platform::WindowEvent& event) {
  auto app = window.webview() ? window.webview()->app() : nullptr;
  if (!app) return;
  switch (event.kind) {
    case platform::WindowEvent::Kind::close_requested: {
      if (tray::quitting(*app)) return;
      if (window.label() != tray::main_window_label(*app)) return;
      event.prevent_close = true;
      // The tray keeps the program alive; the window comes back from the tray.
      if (!app->post([app] { tray::hide_now(*app); })) tray::hide_now(*app);
      break;
    }
    case platform::WindowEvent::Kind::focus_changed:
      if (window.label() == tray::main_window_label(*app))
        tray::window_flags(*app).window_visible.exchange(event.focused);
      break;
    default:
      break;
  }
}

}  // namespace

void handle_run_event(const std::shared_ptr<platform::App>& app, platform::RunEvent& event) {
  if (event.kind != platform::RunEvent::Kind::exit_requested) return;
  if (tray::quitting(*app)) return;
  if (app->state_or_create<ExitPersistStarted>()->value.exchange(true)) return;
  event.prevent_exit = true;  // a restart goes through regardless
  (void)app->spawn("exit-persist", [app] {
    tray::set_quitting(*app, true);
    if (app->get_window(kMainWindowLabel)) page::persist_main_window(*app);
    if (auto st = app->exit(0); !st) {
      // The exit was asked for and the session is saved: end without the loop.
      std::cerr << "[quill] exit: " << st.error() << '\n';
      app->cleanup_before_exit();
      app->exit_process(0);
    }
  });
}

void configure(platform::Builder& builder, AppDescriptor descriptor) {
  tray::extend_builder(builder);
  builder.plugin({.name = "notification"});
  builder.setup([descriptor](const std::shared_ptr<platform::App>& app) {
    return setup(app, descriptor);
  });
  builder.on_window_event(handle_window_event);
}

int run_with(platform::Builder& builder, AppDescriptor descriptor, platform::AppContext context) {
  configure(builder, descriptor);
  auto app = builder.build(std::move(context));
  if (!app) {
    std::cerr << "error while building the application: " << app.error() << '\n';
    return 101;
  }
  return builder.run(*app, handle_run_event);
}


}  // namespace cinevo::shell
