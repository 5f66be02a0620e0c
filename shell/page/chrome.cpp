#include "shell/page/chrome.h"

#include <array>
#include <iostream>

#include "tray/window_state.h"

namespace cinevo::shell::page {
namespace {

constexpr std::array<std::string_view, 4> kActions = {"refresh", "minimize", "maximize", "close"};

void navigate_main(platform::App& app, const std::string& url, std::string_view log_prefix) {
  auto window = app.get_window("main");
  if (!window) return;
  auto view = window->webview();
  if (!view) return;
  if (auto st = view->navigate(url); !st && !log_prefix.empty())
    std::cerr << log_prefix << st.error() << '\n';
}

}  // namespace

std::optional<std::string> chrome_action_from_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string path = parsed->path();
  const auto at = path.find(kChromePrefix);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(at + kChromePrefix.size());
  rest = rest.substr(0, rest.find('/'));
  for (auto action : kActions)
    if (rest == action) return std::string(action);
  return std::nullopt;
}

void navigate_main_window_later(const std::shared_ptr<platform::App>& app, std::string url,
                                std::string_view log_prefix) {
  auto work = [app, url, prefix = std::string(log_prefix)] { navigate_main(*app, url, prefix); };
  // Without a thread, the loop runs it after the hook has returned.
  if (!app->spawn(std::nullopt, work)) (void)app->post(work);
}

void perform_chrome_action(const std::shared_ptr<platform::App>& app, const std::string& action,
                           const base::Url& home) {
  if (action == "refresh") {
    navigate_main_window_later(app, home.text());
  } else if (action == "close") {
    tray::hide_main_window(app);
  } else if (action == "minimize" || action == "maximize") {
    (void)app->post([app, maximize = action == "maximize"] {
      auto window = app->get_window("main");
      if (!window) return;
      if (!maximize) {
        (void)window->minimize();
        return;
      }
      auto maximized = window->is_maximized();
      if (maximized && *maximized)
        (void)window->unmaximize();
      else
        (void)window->maximize();
    });
  }
}

}  // namespace cinevo::shell::page
