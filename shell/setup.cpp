#include <cmath>

#include "cinevo/build_config.h"
#include "base/files.h"
#include "shell/page/chrome.h"
#include "shell/page/cookies.h"
#include "shell/page/downloads.h"
#include "shell/page/hooks.h"
#include "shell/page/permissions.h"
#include "shell/page/page_commands.h"
#include "shell/page/regional.h"
#include "shell/page/session.h"
#include "shell/shell.h"
#include "tray/tray.h"

namespace cinevo::shell {
namespace {

tray::TrayBaseConfig tray_config(AppDescriptor descriptor) {
  tray::TrayBaseConfig config;
  config.app_name = std::string(descriptor.title);
  config.setting_defaults = {{"opacity", 1.0}};
  config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  config.offer_hide_item = false;
  config.offer_always_on_top_item = false;
  return config;
}

std::filesystem::path webview_data_dir(platform::App& app) {
  if (auto dir = app.app_data_dir()) return *dir / "webview";
  return std::filesystem::path(".") / "webview";
}

// Every start runs fully opaque, and the settings file says so.
void force_full_opacity(platform::App& app) {
  if (auto state = app.state<tray::TrayBaseState>()) {
    std::lock_guard lock(state->settings_lock);
    if (std::fabs(state->settings.opacity - 1.0) > tray::kEpsilon) {
      state->settings.opacity = 1.0;
      (void)tray::save_settings(state->settings_path, state->settings);
    }
  }
  tray::apply_opacity(app, 1.0);
}

}  // namespace

platform::LoadingLook loading_look(std::string_view title) {
  return {.background = 0xf5f5f7, .text = 0x1d1d1f, .line = "Loading " + std::string(title) + "…"};
}

base::Status setup(const std::shared_ptr<platform::App>& app, AppDescriptor descriptor) {
  if (auto st = tray::init(*app, tray_config(descriptor)); !st) return st;

  auto home = std::make_shared<HomeUrl>(page::initial_home_url(*app, descriptor.start_url));

  const auto data_dir = webview_data_dir(*app);
  (void)base::create_dirs(data_dir);

  platform::WindowConfig config;
  config.label = kMainWindowLabel;
  config.url = "index.html";
  config.title = std::string(descriptor.title);
  config.width = 1280;
  config.height = 800;
  config.resizable = true;
  config.visible = false;
  config.user_agent = kUserAgent;
  config.data_directory = data_dir;
  config.decorations = false;
  config.shadow = true;
  config.frame = page::kWindowBarFrame;
  config.loading = loading_look(descriptor.title);
  page::install_page_hooks(config, app, home);
  page::install_download_hook(config, app, std::string(descriptor.title));
  page::install_permission_hook(config, app);
  config.on_page_notification_click = [weak = std::weak_ptr<platform::App>(app)] {
    if (auto a = weak.lock()) tray::show_main_window(a);
  };
  page::install_page_commands(config, app);
  auto window = app->create_window(std::move(config));
  if (!window) return base::fail(window.error());

  (void)(*window)->set_decorations(false);
  (void)(*window)->set_shadow(true);
  if ((*window)->set_background_color(255, 255, 255, 255))
    if (auto view = (*window)->webview()) (void)view->set_background_color(255, 255, 255, 255);

  if (auto st = tray::create_tray(app, std::string(descriptor.title)); !st) return st;

  tray::apply_window_state(app);
  force_full_opacity(*app);

  if (auto main = app->get_window(kMainWindowLabel)) {
    (void)main->set_decorations(false);
    (void)main->set_shadow(true);
  }

  tray::set_before_quit_hook(*app, [weak = std::weak_ptr(app)] {
    if (auto a = weak.lock()) page::persist_main_window(*a);
  });

  auto view = (*window)->webview();
  if (auto st = app->spawn(std::nullopt, [app, view, url = home->get()] {
        page::restore_and_load(app, view, url);
      });
      !st)
    return base::fail("failed to spawn thread", st.error());

  page::listen_for_tray_actions(app, home);
  return {};
}

}  // namespace cinevo::shell
