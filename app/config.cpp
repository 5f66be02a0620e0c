#include "app/config.h"

#include "app_assets.h"
#include "cinevo/build_config.h"

namespace cinevo::app {

namespace {

// The configured manifest addresses, separated by spaces (an address cannot hold one).
nlohmann::json updater_endpoints() {
  nlohmann::json list = nlohmann::json::array();
  std::string_view rest = build::updater_endpoint;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    // A space at position 0 means an empty piece, from a leading or doubled space, and is skipped:
    // "a  b" gives "a" and "b". When no space is left, substr takes the whole remainder.
    if (space != 0) list.push_back(std::string(rest.substr(0, space)));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return list;
}

std::vector<platform::CommandGrant> command_grants() {
  // Only the application's own pages in the main window may call these; hosted pages none.
  static const char* const kGrants[] = {
      "core:app:default",         "core:event:default",      "core:image:default",
      "core:menu:default",        "core:path:default",       "core:resources:default",
      "core:tray:default",        "core:webview:default",    "core:window:default",
      "core:window:allow-close",  "core:window:allow-hide",  "core:window:allow-show",
      "core:window:allow-set-focus", "opener:default",       "notification:default",
      "autostart:default",
  };
  std::vector<platform::CommandGrant> grants;
  // The "main" here is the same label build_context() gives its window, so the two strings have to
  // change together.
  for (const char* command : kGrants) grants.push_back({command, "main", true});
  return grants;
}

}  // namespace

platform::AppContext build_context() {
  platform::AppContext context;
  context.product_name = std::string(build::product_name);
  context.identifier = std::string(build::identifier);
  context.package = {std::string(build::package_name), std::string(build::version),
                     "Cinevo: the hosted workspace as a desktop program", "The Cinevo team"};
  context.windows = {{"main", "index.html", std::string(build::product_name), 1280, 800, false}};
  context.plugins["updater"] = {
      {"endpoints", updater_endpoints()},
      {"pubkey", std::string(build::updater_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
  context.assets["/index.html"] = assets::index_html;
  context.assets["/unavailable.html"] = assets::unavailable_html;
  if (auto png = platform::asset_text(assets::icon_png))
    context.default_window_icon = platform::Icon{{png->begin(), png->end()}};
  context.grants = command_grants();
  return context;
}

}  // namespace cinevo::app
