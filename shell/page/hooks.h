// The main window's page integration: scripts, the page-load, navigation and new-window hooks,
// and the listener for the shell's own tray items.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "shell/page/home_url.h"

namespace cinevo::shell::page {

void install_page_hooks(platform::WindowConfig& config, const std::shared_ptr<platform::App>& app,
                        const std::shared_ptr<HomeUrl>& home);

void on_page_load(const std::shared_ptr<platform::App>& app, HomeUrl& home,
                  platform::WebView& view, const platform::PageLoadEvent& event);
platform::Decision on_navigation(const std::shared_ptr<platform::App>& app, HomeUrl& home,
                                 const platform::Navigation& navigation);
void on_new_window(const std::shared_ptr<platform::App>& app, HomeUrl& home,
                   const std::string& url);
void on_tray_action(const std::shared_ptr<platform::App>& app, const HomeUrl& home,
                    std::string_view payload);

void listen_for_tray_actions(const std::shared_ptr<platform::App>& app,
                             const std::shared_ptr<HomeUrl>& home);

}  // namespace cinevo::shell::page
