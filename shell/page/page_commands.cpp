/*
 * Supplies the window's hooks for the quit command, the zoom of each host's pages and the choice
 * of links that count as external. The hooks hold the application weakly and give a neutral answer
 * once it is gone: command not handled, zoom 1.0, nothing kept. Zoom levels sit in the tray's
 * shared settings as one JSON object keyed by host. Reading and changing them both take the
 * settings lock, and a change is saved before that lock is released.
 */
#include "shell/page/page_commands.h"

#include <cmath>
#include <iostream>

#include "base/url.h"
#include "shell/page/domains.h"
#include "tray/tray.h"

namespace cinevo::shell::page {
namespace {

constexpr char zoom_key[] = "zoomLevels";

std::optional<std::string> host_of(const std::string& url) {
  auto parsed = base::Url::parse(url);
  return parsed ? parsed->host() : std::nullopt;
}

}  // namespace

void install_page_commands(platform::WindowConfig& config,
                           const std::shared_ptr<platform::App>& app) {
  std::weak_ptr<platform::App> weak = app;
  config.on_command = [weak](platform::PageCommand command) {
    auto app = weak.lock();
    if (!app || command != platform::PageCommand::quit) return false;
    tray::quit_asking_page(app);
    return true;
  };
  config.zoom_for_page = [weak](const std::string& url) {
    auto app = weak.lock();
    return app ? kept_zoom(*app, url) : 1.0;
  };
  config.on_zoom = [weak](const std::string& url, double level) {
    if (auto app = weak.lock()) keep_zoom(*app, url, level);
  };
  config.is_external_link = is_external_link;
}

double kept_zoom(platform::App& app, const std::string& url) {
  auto state = app.state<tray::TrayBaseState>();
  auto host = host_of(url);
  if (!state || !host) return 1.0;
  std::lock_guard lock(state->settings_lock);
  auto levels = state->settings.extra.find(zoom_key);
  if (levels == state->settings.extra.end() || !levels->second.is_object()) return 1.0;
  auto level = levels->second.find(*host);
  if (level == levels->second.end() || !level->is_number()) return 1.0;
  const double value = level->get<double>();
  // A hand-edited file may hold anything; the engine takes 0.25..5 sensibly.
  if (!std::isfinite(value) || value < 0.25 || value > 5) return 1.0;
  return value;
}

void keep_zoom(platform::App& app, const std::string& url, double level) {
  auto state = app.state<tray::TrayBaseState>();
  auto host = host_of(url);
  if (!state || !host) return;
  std::lock_guard lock(state->settings_lock);
  auto& extra = state->settings.extra;
  // Indexing creates a null entry when the key is absent, and a value of another type is replaced
  // as well, so the erase and the assignment below work on an object.
  auto& levels = extra[zoom_key];
  if (!levels.is_object()) levels = tray::Json::object();
  // A missing host already reads back as 1.0, so nothing is stored for it; the tolerance also
  // takes in a level such as 0.9999999999.
  if (std::fabs(level - 1.0) < 1e-9)
    levels.erase(*host);
  else
    levels[*host] = level;
  // Stays after the last use of `levels`, which refers into the entry erased here.
  if (levels.empty()) extra.erase(zoom_key);
  if (auto st = tray::save_settings(state->settings_path, state->settings); !st)
    std::cerr << "[settings] zoom: " << st.error() << '\n';
}

bool is_external_link(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  auto host = host_of(url);
  return host && !is_tracked_domain(*host);
}

}  // namespace cinevo::shell::page
