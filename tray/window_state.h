// Visibility and appearance of the main window: show, hide, always-on-top, opacity, and the
// first show at start-up (a posted show, the page-load trigger and a watchdog).
#pragma once

#include <atomic>
#include <memory>

#include "platform/platform.h"

namespace cinevo::tray {

inline constexpr const char* kTrayId = "main-tray";

struct WindowFlags {
  std::atomic<bool> window_visible{false};
  std::atomic<bool> window_shown_once{false};
  std::atomic<bool> startup_handled{false};
  std::atomic<bool> no_tray_reported{false};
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

// True when the tray icon exists but no tray host shows it: a hidden window could then not be
// brought back, so closing minimises the window instead and start-minimised starts it
// minimised rather than hidden.
bool tray_missing(platform::App& app);
// The tray icon's host appeared or went away while running.
void tray_shown_changed(const std::shared_ptr<platform::App>& app, bool shown);

void handle_page_load(platform::WebView& webview, const platform::PageLoadEvent& event);

}  // namespace cinevo::tray
