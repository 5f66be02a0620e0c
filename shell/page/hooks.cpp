#include "shell/page/hooks.h"

#include <iostream>

#include "shell/page/chrome.h"
#include "shell/page/cookies.h"
#include "shell/page/domains.h"
#include "shell/page/regional.h"
#include "shell/page/scripts.h"
#include "shell/page/session.h"

namespace cinevo::shell::page {
namespace {

std::optional<std::string> host_of(const std::string& url) {
  auto parsed = base::Url::parse(url);
  return parsed ? parsed->host() : std::nullopt;
}

}  // namespace

void install_page_hooks(platform::WindowConfig& config, const std::shared_ptr<platform::App>& app,
                        const std::shared_ptr<HomeUrl>& home) {
  for (const auto& script : page_scripts())
    config.scripts.push_back({script.text, script.all_frames});

  // Hooks live as long as the window, which lives as long as the application.
  std::weak_ptr<platform::App> weak = app;
  config.on_page_load = [weak, home](platform::WebView& view,
                                     const platform::PageLoadEvent& event) {
    if (auto app = weak.lock()) on_page_load(app, *home, view, event);
  };
  config.on_navigation = [weak, home](const platform::Navigation& navigation) {
    auto app = weak.lock();
    return app ? on_navigation(app, *home, navigation) : platform::Decision::allow;
  };
  config.on_new_window = [weak, home](const std::string& url) {
    if (auto app = weak.lock()) on_new_window(app, *home, url);
  };
  config.on_cookie_store_lost = [weak, home](platform::WebView& view, const std::string& url) {
    auto app = weak.lock();
    auto window = app ? app->get_window(view.label()) : nullptr;
    if (auto owned = window ? window->webview() : nullptr)
      restore_after_cookie_loss(app, owned, url, home->get());
  };
}

void on_page_load(const std::shared_ptr<platform::App>& app, HomeUrl& home,
                  platform::WebView& view, const platform::PageLoadEvent& event) {
  // Re-asserted on every load event: document-start scripts miss documents that the engine
  // restores from its cache, and pages may remove what the scripts added.
  for (const auto& script : page_scripts()) (void)view.evaluate_script(script.text);

  if (event.kind != platform::PageLoadEvent::Kind::finished) return;
  const auto host = host_of(event.url);
  if (!host || !is_tracked_domain(*host)) return;
  // The hook is handed the view by reference; the worker needs an owning handle.
  if (auto window = app->get_window(view.label()))
    if (auto owned = window->webview()) start_save_on_sign_in(app, owned);
  update_regional_host(*app, home, *host);
}

platform::Decision on_navigation(const std::shared_ptr<platform::App>& app, HomeUrl& home,
                                 const platform::Navigation& navigation) {
  if (auto action = chrome_action_from_url(navigation.url)) {
    perform_chrome_action(app, *action, home.get());
    return platform::Decision::cancel;
  }
  // The regional steps concern the page itself, never what its frames load.
  if (navigation.main_frame != true) return platform::Decision::allow;
  auto target = base::Url::parse(navigation.url);
  if (!target) return platform::Decision::allow;
  if (auto host = target->host()) update_regional_host(*app, home, *host);
  auto home_copy = home.get();
  if (is_regional_landing(*target, home_copy)) start_landing_correction(app, std::move(home_copy));
  return platform::Decision::allow;
}

void on_new_window(const std::shared_ptr<platform::App>& app, HomeUrl& home,
                   const std::string& url) {
  if (auto action = chrome_action_from_url(url)) {
    perform_chrome_action(app, *action, home.get());
    return;
  }
  const auto host = host_of(url);
  if (host) update_regional_host(*app, home, *host);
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
  } else if (payload == "sign-out") {
    // The engine's cookie calls block, so sign-out never runs on the listener's thread.
    if (auto st = app->spawn(std::nullopt, [app, url = home.get()] { sign_out(app, url); }); !st)
      std::cerr << "[cookies] sign out: " << st.error() << '\n';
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
