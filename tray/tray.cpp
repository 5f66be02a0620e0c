#include "tray/tray.h"

#include <iostream>

#include "tray/updater/flow.h"
#include "tray/updater/updater.h"

namespace cinevo::tray {
namespace {

using platform::MenuItem;

MenuItem item(std::string id, std::string label, bool enabled = true) {
  return {.kind = MenuItem::Kind::normal, .id = std::move(id), .label = std::move(label),
          .enabled = enabled};
}
MenuItem check(std::string id, std::string label, bool checked) {
  return {.kind = MenuItem::Kind::check, .id = std::move(id), .label = std::move(label),
          .checked = checked};
}
MenuItem separator() { return {.kind = MenuItem::Kind::separator}; }

std::shared_ptr<TrayBaseState> require_state(platform::App& app) {
  auto state = app.state<TrayBaseState>();
  if (!state) {
    // The state is registered by init before any tray exists; missing it is a program error.
    // The platform ends the process (its clean-up first), not std::exit, whose destructors
    // would run under the detached workers' feet.
    std::cerr << "state not managed for the field type: TrayBaseState\n";
    app.cleanup_before_exit();
    app.exit_process(101);
  }
  return state;
}

Json settings_payload(TrayBaseState& state) {
  std::lock_guard lock(state.settings_lock);
  auto json = settings_to_json(state.settings);
  return json ? *json : Json(nullptr);
}

// Inverts one setting, saves, and announces the change; returns the new value.
std::optional<bool> toggle(platform::App& app, bool PersistedSettings::*field) {
  auto state = app.state<TrayBaseState>();
  if (!state) return std::nullopt;
  bool value;
  {
    std::lock_guard lock(state->settings_lock);
    state->settings.*field = !(state->settings.*field);
    (void)save_settings(state->settings_path, state->settings);
    value = state->settings.*field;
  }
  return value;
}

void announce(platform::App& app) {
  auto state = app.state<TrayBaseState>();
  if (!state) return;
  (void)app.emit("settings:changed", settings_payload(*state));
  refresh_tray_menu(app);
}

}  // namespace

Result<platform::Menu> build_tray_menu(platform::App& app) {
  auto state = require_state(app);
  if (!state) return base::fail("tray state", "not managed");
  const PersistedSettings settings = state->snapshot();
  const std::string& version = app.context().package.version;
  const std::string& name = state->app_name;

  platform::Menu menu;
  menu.push_back(item("show", "Show " + name));
  if (state->offer_hide_item) menu.push_back(item("hide", "Hide " + name));
  menu.push_back(separator());
  if (state->offer_always_on_top_item)
    menu.push_back(check("always-on-top", "Always on Top", settings.always_on_top));
  menu.push_back(check("start-minimised", "Start Minimised", settings.start_minimised));
  std::vector<ExtraMenuItem> extras;
  {
    std::lock_guard lock(state->extra_items_lock);
    extras = state->extra_items;
  }
  if (!extras.empty()) {
    menu.push_back(separator());
    for (const auto& extra : extras) menu.push_back(item("extra:" + extra.id, extra.label));
  }
  menu.push_back(separator());
  menu.push_back(item("check-updates", "Check for Updates"));
  menu.push_back(item("version", "Version " + version, /*enabled=*/false));
  menu.push_back(item("quit", "Quit"));
  return menu;
}

Status create_tray(const std::shared_ptr<platform::App>& app,
                   const std::optional<std::string>& tooltip) {
  auto state = require_state(*app);
  if (!state) return base::fail("tray state", "not managed");
  const auto& icon = app->context().default_window_icon;
  if (!icon) return base::fail("tray icon", "no default window icon");
  auto menu = build_tray_menu(*app);
  if (!menu) return base::fail(menu.error());

  std::weak_ptr<platform::App> weak = app;
  platform::TrayConfig config;
  config.id = kTrayId;
  config.icon = *icon;
  config.tooltip = tooltip.value_or(state->app_name);
  config.menu = std::move(*menu);
  config.menu_on_left_click = false;
  config.on_menu = [weak](const std::string& id) {
    if (auto app = weak.lock()) handle_menu_event(app, id);
  };
  config.on_icon_event = [weak](const platform::TrayIconEvent& event) {
    if (auto app = weak.lock()) handle_tray_icon_event(app, event);
  };
  config.on_shown_changed = [weak](bool shown) {
    if (auto app = weak.lock()) tray_shown_changed(app, shown);
  };
  auto tray = app->create_tray(std::move(config));
  if (!tray) return base::fail(tray.error());
  start_update_checker(app);
  return {};
}

void refresh_tray_menu(platform::App& app) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return;
  if (auto menu = build_tray_menu(app)) (void)tray->set_menu(*menu);
}

void handle_tray_icon_event(const std::shared_ptr<platform::App>& app,
                            const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  const bool left_release =
      event.kind == E::Kind::click && event.button == E::Button::left && event.state == E::State::up;
  const bool left_double = event.kind == E::Kind::double_click && event.button == E::Button::left;
  if (left_release || left_double) show_main_window(app);
}

void handle_menu_event(const std::shared_ptr<platform::App>& app, const std::string& id) {
  static constexpr std::string_view kExtra = "extra:";
  if (id == "show") {
    show_main_window(app);
  } else if (id == "hide") {
    hide_main_window(app);
  } else if (id == "always-on-top") {
    if (auto on = toggle(*app, &PersistedSettings::always_on_top)) {
      apply_always_on_top(*app, *on);
      announce(*app);
    }
  } else if (id == "start-minimised") {
    if (auto on = toggle(*app, &PersistedSettings::start_minimised)) {
      (void)app->set_autostart(*on);
      if (!*on) show_main_window(app);
      announce(*app);
    }
  } else if (id == "check-updates") {
    check_for_updates_now(app);
    (void)app->emit("tray:check-updates", nullptr);
  } else if (id == "quit") {
    quit_asking_page(app);
  } else if (id.starts_with(kExtra)) {
    std::string_view rest = id;
    while (rest.starts_with(kExtra)) rest.remove_prefix(kExtra.size());
    (void)app->emit("tray:action", std::string(rest));
  }
}

bool set_before_quit_hook(platform::App& app, std::function<void()> hook) {
  auto state = app.state<TrayBaseState>();
  if (!state) return false;
  std::lock_guard lock(state->hook_lock);
  state->before_quit_hook = std::make_shared<std::function<void()>>(std::move(hook));
  return true;
}

void run_before_quit_hook(platform::App& app, bool consume) {
  auto state = app.state<TrayBaseState>();
  if (!state) return;
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard lock(state->hook_lock);
    hook = consume ? std::exchange(state->before_quit_hook, nullptr) : state->before_quit_hook;
  }
  if (!hook || !*hook) return;
  auto done = std::make_shared<base::OneShot<bool>>();
  if (!app.spawn("before-quit", [hook, done] {
        (*hook)();
        done->send(true);
      }))
    return;
  // A hook that hangs must not keep the program from ending.
  (void)app.wait_for(*done, std::chrono::seconds(5));
}

void quit(const std::shared_ptr<platform::App>& app) {
  set_quitting(*app, true);
  (void)app->spawn("quit", [app] {
    run_before_quit_hook(*app, /*consume=*/true);
    auto finish = [app] {
      if (auto window = find_main_window(*app)) (void)window->destroy();
      if (auto tray = app->tray_by_id(kTrayId)) (void)tray->set_visible(false);
      (void)app->exit(0);
    };
    if (!app->post(finish)) finish();
  });
}

void quit_asking_page(const std::shared_ptr<platform::App>& app) {
  auto window = find_main_window(*app);
  auto view = window ? window->webview() : nullptr;
  if (!view || quitting(*app)) return quit(app);
  std::weak_ptr<platform::App> weak = app;
  if (!view->ask_to_leave([weak](bool leave) {
        if (auto a = weak.lock(); a && leave) quit(a);
      }))
    quit(app);
}

void extend_builder(platform::Builder& builder) {
  builder.plugin({.name = "opener"});
  builder.single_instance(
      [](const std::shared_ptr<platform::App>& app, std::vector<std::string>, std::string) {
        show_main_window(app);
      });
  builder.plugin({.name = "autostart"});
  builder.plugin({.name = "updater", .validate = [](const platform::AppContext& context) -> Status {
                    // Without settings there is nothing to refuse; a check then reports
                    // that no endpoint is set.
                    const auto it = context.plugins.find("updater");
                    if (it == context.plugins.end()) return {};
                    return updater::validate_updater_settings(*it);
                  }});
  builder.on_page_load(handle_page_load);
}

}  // namespace cinevo::tray
