// Visibility and appearance of the main window: show, hide, always-on-top, opacity, and the
// first show at start-up (a posted show, the page-load trigger and a watchdog).
#pragma once

#include <atomic>
#include <memory>

#include "platform/platform.h"

namespace cinevo::tray {

struct WindowFlags {
  std::atomic<bool> window_visible{false};
  std::atomic<bool> window_shown_once{false};
  std::atomic<bool> startup_handled{false};
};

WindowFlags& window_flags(platform::App& app);
std::string main_window_label(const platform::App& app);

// The main window; another open window when none has the label; null when there is none.
std::shared_ptr<platform::Window> find_main_window(platform::App& app);

void show_main_window(const std::shared_ptr<platform::App>& app);
void hide_main_window(const std::shared_ptr<platform::App>& app);
void show_now(platform::App& app);
void hide_now(platform::App& app);

void apply_always_on_top(platform::App& app, bool on);
bool apply_native_opacity(platform::Window& window, double x);
void apply_opacity(platform::App& app, double x);
void apply_window_state(const std::shared_ptr<platform::App>& app);

bool launched_minimised(const platform::App& app);
bool start_minimised_requested(const platform::App& app);

void handle_page_load(platform::WebView& webview, const platform::PageLoadEvent& event);

}  // namespace cinevo::tray
