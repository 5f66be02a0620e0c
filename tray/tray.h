// The tray icon, its menu and what the menu's choices do, and the builder extension that
// registers the tray library's facilities.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "tray/state/settings.h"
#include "tray/window_state.h"

namespace cinevo::tray {

Result<platform::Menu> build_tray_menu(platform::App& app);
// Creates the tray icon with its menu and handlers.
Status create_tray(const std::shared_ptr<platform::App>& app,
                   const std::optional<std::string>& tooltip);
void refresh_tray_menu(platform::App& app);
void handle_menu_event(const std::shared_ptr<platform::App>& app, const std::string& id);
void handle_tray_icon_event(const std::shared_ptr<platform::App>& app,
                            const platform::TrayIconEvent& event);

bool set_before_quit_hook(platform::App& app, std::function<void()> hook);
// Runs the hook on a "before-quit" thread and waits at most 5 seconds for it.
void run_before_quit_hook(platform::App& app, bool consume);
void quit(const std::shared_ptr<platform::App>& app);
// Quit as the user asks for it (the menu's Quit, the Quit key): the main window's page has its
// say first, as closing a browser tab gives it; when the user stays nothing quits, otherwise
// quit() follows. Without a page to ask, or once quitting is under way, quit() at once.
void quit_asking_page(const std::shared_ptr<platform::App>& app);

// Registers the opener, single-instance, launch-at-log-on and update facilities and the
// page-load handler, in that order. The update facility refuses settings it cannot use.
void extend_builder(platform::Builder& builder);


}  // namespace cinevo::tray
