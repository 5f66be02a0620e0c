/*
 * Shows, hides and styles the main window, and decides at start-up whether it appears at all.
 * show_main_window and hide_main_window post the work to the application and call show_now or
 * hide_now directly if posting fails. The atomics in WindowFlags link the paths: show_now sets
 * them, and the watchdog and the page-load handler read them to avoid showing the window again.
 * When the tray icon is not shown by a host, hiding turns into minimising.
 */
#include "tray/window_state.h"

#include <charconv>
#include <cmath>
#include <iostream>

#include "tray/state/settings.h"
#include "tray/updater/flow.h"

namespace cinevo::tray {
namespace {

using namespace std::chrono_literals;

// Shortest decimal form: 1 for 1.0, 0.5 for one half.
std::string shortest(double x) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  // to_chars writes no terminating zero, so the string is built from the range up to `end`. It
  // also ignores the locale, so the decimal point stays a point, as CSS requires.
  return ec == std::errc() ? std::string(buf, end) : std::to_string(x);
}

bool settings_start_minimised(const platform::App& app) {
  auto state = app.state<TrayBaseState>();
  return state && state->snapshot().start_minimised;
}

// Looks after about 150, 550 and 1750 ms and asks for the window each time it has still not been
// shown, so at most three times. The minimised setting is read afresh each round, so a change made
// meanwhile stops it.
void watchdog(const std::shared_ptr<platform::App>& app) {
  auto& flags = window_flags(*app);
  app->sleep(150ms);
  if (flags.window_visible || flags.window_shown_once || launched_minimised(*app)) return;
  if (settings_start_minimised(*app)) return;
  show_main_window(app);
  for (auto delay : {400ms, 1200ms}) {
    app->sleep(delay);
    if (flags.window_visible || flags.window_shown_once || start_minimised_requested(*app)) return;
    show_main_window(app);
  }
}

void report_no_tray(platform::App& app) {
  // exchange returns the old value, so only the first caller prints, even when two threads arrive
  // together.
  if (window_flags(app).no_tray_reported.exchange(true)) return;
  std::cerr << "[tray] no tray is available: closing the window minimises it instead\n";
}

// The window on the taskbar, minimised, where nothing else could bring it back.
void show_minimised(platform::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  (void)window->minimize();
  (void)window->show();
  window_flags(app).window_visible.exchange(false);
}

}  // namespace

WindowFlags& window_flags(platform::App& app) { return *app.state_or_create<WindowFlags>(); }

std::string main_window_label(const platform::App& app) {
  auto state = app.state<TrayBaseState>();
  return state ? state->main_window_label : "main";
}

// Falls back to the first open window when the label matches none, so callers need to handle only
// null.
std::shared_ptr<platform::Window> find_main_window(platform::App& app) {
  if (auto w = app.get_window(main_window_label(app))) return w;
  auto all = app.windows();
  return all.empty() ? nullptr : all.front();
}

void show_main_window(const std::shared_ptr<platform::App>& app) {
  if (!app->post([app] { show_now(*app); })) show_now(*app);
}

void hide_main_window(const std::shared_ptr<platform::App>& app) {
  if (!app->post([app] { hide_now(*app); })) hide_now(*app);
}

void show_now(platform::App& app) {
  std::shared_ptr<platform::Window> window;
  // Six attempts with five pauses of 10 ms wait about 50 ms for a window that is still being
  // created. If none turns up, the flags stay unset and the watchdog can try again.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) app.sleep(10ms);
    if ((window = find_main_window(app))) break;
  }
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->bring_to_front();

  auto state = app.state<TrayBaseState>();
  const std::optional<PersistedSettings> settings =
      state ? std::optional(state->snapshot()) : std::nullopt;
  // A window that is meant to stay on top only takes the focus: the brief switch in the other
  // branch ends by turning topmost off and would undo the setting.
  if (settings && settings->always_on_top) {
    (void)window->set_focus();
  } else {
    // Briefly topmost: the reliable way to come to the front over the active window.
    (void)window->set_always_on_top(true);
    (void)window->set_focus();
    (void)window->set_always_on_top(false);
  }
  if (settings) (void)apply_native_opacity(*window, settings->opacity);

  auto& flags = window_flags(app);
  flags.window_visible.exchange(true);
  // Stays set when the window is hidden later, so neither the watchdog nor a page reload brings
  // back a window the user has closed.
  flags.window_shown_once.exchange(true);
}

void hide_now(platform::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  // Asked on each hide, because the tray host can come and go while the program runs.
  if (tray_missing(app)) {
    report_no_tray(app);
    (void)window->minimize();
    window_flags(app).window_visible.exchange(false);
    return;
  }
  (void)window->hide_native();
  (void)window->hide();
  window_flags(app).window_visible.exchange(false);
}

void apply_always_on_top(platform::App& app, bool on) {
  if (auto window = find_main_window(app)) (void)window->set_always_on_top(on);
}

bool apply_native_opacity(platform::Window& window, double x) {
  // Maps 0 to 1 onto 0 to 255: 0.5 gives 127.5, which lround takes to 128. Clamping comes before
  // the narrowing cast, so 1.2 gives 255 instead of wrapping round.
  const long alpha = std::clamp(std::lround(x * 255.0), 0L, 255L);
  return window.apply_native_alpha(static_cast<std::uint8_t>(alpha));
}

void apply_opacity(platform::App& app, double x) {
  x = std::clamp(x, 0.0, 1.0);
  auto window = find_main_window(app);
  if (!window) return;
  auto view = window->webview();
  const bool native = apply_native_opacity(*window, x);
  if (!view) return;
  // Native opacity and page opacity would multiply, so the page's own value is cleared when the
  // native call works and set only when it does not.
  if (native)
    (void)view->evaluate_script("document.documentElement.style.opacity = '';");
  else
    (void)view->evaluate_script("document.documentElement.style.opacity = '" + shortest(x) +
                                "';");
}

void apply_window_state(const std::shared_ptr<platform::App>& app) {
  auto state = app->state<TrayBaseState>();
  if (!state) return;
  const PersistedSettings settings = state->snapshot();
  apply_always_on_top(*app, settings.always_on_top);
  apply_opacity(*app, settings.opacity);
  // Only the first call that finds the state goes on to the start-up decision; later calls just
  // apply the appearance again.
  if (window_flags(*app).startup_handled.exchange(true)) return;
  const bool no_tray = tray_missing(*app);
  if (no_tray) report_no_tray(*app);
  if (launched_minimised(*app) || settings.start_minimised) {
    // With a working tray a minimised start does nothing here, as the icon can open the window
    // later. Without one the window goes to the taskbar.
    if (no_tray && !app->post([app] { show_minimised(*app); })) show_minimised(*app);
    return;
  }
  if (!state->show_on_start) return;
  show_main_window(app);
  if (auto st = app->spawn(std::nullopt, [app] { watchdog(app); }); !st) {
    // Without the watchdog a start-up without page load could leave no window at all.
    std::cerr << "unable to start the start-up watchdog: " << st.error() << '\n';
    app->cleanup_before_exit();
    app->exit_process(101);
  }
}

bool tray_missing(platform::App& app) {
  auto tray = app.tray_by_id(kTrayId);
  // No tray icon under this id counts as not missing; only an icon that exists but is not shown
  // does.
  return tray && !tray->shown();
}

void tray_shown_changed(const std::shared_ptr<platform::App>& app, bool shown) {
  // A host that appears needs nothing here: each close asks again whether the tray is there.
  if (shown) return;
  report_no_tray(*app);
  // A window hidden into the tray that just went away goes to the taskbar instead.
  auto window = find_main_window(*app);
  if (!window) return;
  // If visibility cannot be read, the window is left as it is; only one known to be hidden is
  // moved.
  if (auto visible = window->is_visible(); visible && !*visible) show_minimised(*app);
}

bool launched_minimised(const platform::App& app) {
  for (const auto& arg : app.args())
    if (arg == "--start-minimised") return true;
  return false;
}

bool start_minimised_requested(const platform::App& app) {
  return launched_minimised(app) || settings_start_minimised(app);
}

void handle_page_load(platform::WebView& webview, const platform::PageLoadEvent& event) {
  if (event.kind != platform::PageLoadEvent::Kind::finished) return;
  auto app = webview.app();
  if (!app || webview.label() != main_window_label(*app)) return;
  // Noted before the checks for a minimised start, so it happens for those starts too.
  note_first_page_loaded(*app);
  if (launched_minimised(*app) || settings_start_minimised(*app)) return;
  auto state = app->state<TrayBaseState>();
  // Without state the window is shown, as if show_on_start were set. The flag limits this to a
  // window not shown yet, so reloading a page does not raise it.
  if ((!state || state->show_on_start) && !window_flags(*app).window_shown_once)
    show_main_window(app);
}

}  // namespace cinevo::tray
