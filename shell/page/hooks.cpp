#include "shell/page/hooks.h"

#include "shell/page/chrome.h"
#include "shell/page/domains.h"
#include "shell/page/scripts.h"

namespace cinevo::shell::page {

void install_page_hooks(platform::WindowConfig& config, const std::shared_ptr<platform::App>& app,
                        const std::shared_ptr<HomeUrl>& home) {
  for (const auto& script : page_scripts())
    config.scripts.push_back({script.text, script.all_frames});

  // Hooks live as long as the window, which lives as long as the application.
  std::weak_ptr<platform::App> weak = app;
  config.on_page_load = on_page_load;
  config.on_navigation = [weak, home](const std::string& url) {
    auto app = weak.lock();
    return app ? on_navigation(app, *home, url) : platform::Decision::allow;
  };
  config.on_new_window = [weak, home](const std::string& url) {
    if (auto app = weak.lock()) on_new_window(app, *home, url);
  };
}

void on_page_load(platform::WebView& view, const platform::PageLoadEvent&) {
  // Re-asserted on every load event: document-start scripts miss documents that the engine
  // restores from its cache, and pages may remove what the scripts added.
  for (const auto& script : page_scripts()) (void)view.evaluate_script(script.text);
}

platform::Decision on_navigation(const std::shared_ptr<platform::App>& app, const HomeUrl& home,
                                 const std::string& url) {
  if (auto action = chrome_action_from_url(url)) {
    perform_chrome_action(app, *action, home.get());
    return platform::Decision::cancel;
  }
  return platform::Decision::allow;
}

void on_new_window(const std::shared_ptr<platform::App>& app, const HomeUrl& home,
                   const std::string& url) {
  if (auto action = chrome_action_from_url(url)) {
    perform_chrome_action(app, *action, home.get());
    return;
  }
  auto parsed = base::Url::parse(url);
  const auto host = parsed ? parsed->host() : std::nullopt;
  if (host && is_tracked_domain(*host)) {
    // The service's own popups (sign-in among them) load in the main window.
    navigate_main_window_later(app, url, "[cookies] navigate auth window: ");
    return;
  }
  if (url.starts_with("about:blank")) return;
  (void)app->open_url(url);
}

void on_tray_action(const std::shared_ptr<platform::App>& app, const HomeUrl& home,
                    std::string_view payload) {
  while (payload.starts_with('"')) payload.remove_prefix(1);
  while (payload.ends_with('"')) payload.remove_suffix(1);
  if (payload == "refresh") {
    if (auto window = app->get_window(kMainWindowLabel))
      if (auto view = window->webview()) (void)view->navigate(home.get().text());
  }
}

void listen_for_tray_actions(const std::shared_ptr<platform::App>& app,
                             const std::shared_ptr<HomeUrl>& home) {
  std::weak_ptr<platform::App> weak = app;
  app->listen("tray:action", [weak, home](const std::string& payload) {
    if (auto app = weak.lock()) on_tray_action(app, *home, payload);
  });
}

}  // namespace cinevo::shell::page
