/*
 * Keeps the user on the regional web host last used. At start the home URL takes its host from a
 * China sign-in cookie on disk, or else from the saved preference; later, update_regional_host
 * writes a recognised host to both the settings and the shared home URL. Separately, a landing on
 * a bare regional root is detected and a signed-in user is taken back to the home page from a
 * spawned task. The preference is read and changed under settings_lock.
 */
#include "shell/page/regional.h"

#include <algorithm>
#include <iostream>

#include "base/text.h"
#include "cinevo/build_config.h"
#include "shell/page/cookies.h"
#include "shell/page/domains.h"
#include "tray/state/settings.h"

namespace cinevo::shell::page {
namespace {

// These indices depend on the order of build::tracked_domains; reordering that list would change
// which region each name stands for.
constexpr std::string_view global_cloud = build::tracked_domains[0];
constexpr std::string_view china_cloud = build::tracked_domains[2];
constexpr std::string_view china_maker = build::tracked_domains[3];

// The first China sign-in cookie in file order decides.
bool file_holds_china_sign_in(platform::App& app) {
  auto path = cookie_file_path(app);
  if (!path) return false;
  auto stored = load_cookie_file(*path);
  if (!stored) return false;
  return std::any_of(stored->begin(), stored->end(), [](const StoredCookie& c) {
    std::string_view d = c.domain;
    while (d.starts_with('.')) d.remove_prefix(1);
    const std::string host = base::ascii_lower(d);
    return (is_same_or_below(host, china_cloud) || is_same_or_below(host, china_maker)) &&
           is_sign_in_cookie(c.name);
  });
}

std::optional<std::string> stored_preference(platform::App& app) {
  auto state = app.state<tray::TrayBaseState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->settings_lock);
  auto it = state->settings.extra.find(kHostPreferenceKey);
  // A value of another type counts as no preference, so the string conversion below cannot fail on
  // it.
  if (it == state->settings.extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool only_slashes(std::string_view path) {
  // An empty path passes too, since all_of is true for an empty range.
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; });
}

}  // namespace

std::optional<std::string> canonical_regional_host(std::string_view host) {
  while (host.starts_with('.')) host.remove_prefix(1);
  const std::string h = base::ascii_lower(host);
  // The match is exact: any other subdomain gives nothing and so leaves the preference and the
  // home URL alone.
  if (h == global_cloud || h == build::global_web_host) return std::string(build::global_web_host);
  if (h == china_cloud || h == build::china_web_host) return std::string(build::china_web_host);
  return std::nullopt;
}

base::Url initial_home_url(platform::App& app, std::string_view start_url) {
  auto parsed = base::Url::parse(start_url);
  base::Url url = parsed ? *parsed : *base::Url::parse("https://" + std::string(build::global_web_host));
  std::optional<std::string> host;
  if (file_holds_china_sign_in(app))
    host = std::string(build::china_web_host);
  else if (auto preference = stored_preference(app))
    host = canonical_regional_host(*preference);
  if (host) {
    base::Url moved = url;
    // The host is set on a copy, so a refused host leaves the start URL intact and is not saved.
    if (moved.set_host(*host)) {
      save_host_preference(app, *host);
      url = std::move(moved);
    }
  }
  return url;
}

void save_host_preference(platform::App& app, std::string_view host) {
  auto canonical = canonical_regional_host(host);
  if (!canonical) return;
  auto state = app.state<tray::TrayBaseState>();
  if (!state) return;
  std::lock_guard lock(state->settings_lock);
  auto& extra = state->settings.extra;
  // Page loads and navigations both lead here, so an unchanged host must not rewrite the settings
  // file.
  if (auto it = extra.find(kHostPreferenceKey);
      it != extra.end() && it->second.is_string() && it->second.get<std::string>() == *canonical)
    return;
  extra[kHostPreferenceKey] = *canonical;
  // The file is written while the lock is held, so no other holder can change the settings midway.
  // After a failed write the new value still applies in memory.
  if (auto st = tray::save_settings(state->settings_path, state->settings); !st)
    std::cerr << "[quill] save host preference: " << st.error() << '\n';
}

void clear_host_preference(platform::App& app) {
  auto state = app.state<tray::TrayBaseState>();
  if (!state) return;
  std::lock_guard lock(state->settings_lock);
  if (state->settings.extra.erase(kHostPreferenceKey) == 0) return;
  if (auto st = tray::save_settings(state->settings_path, state->settings); !st)
    std::cerr << "[quill] clear host preference: " << st.error() << '\n';
}

void update_regional_host(platform::App& app, HomeUrl& home, std::string_view host) {
  auto canonical = canonical_regional_host(host);
  if (!canonical) return;
  save_host_preference(app, *canonical);
  // The lambda runs under HomeUrl's own lock, which is not recursive, so it must work on `url` and
  // not call `home`.
  home.update([&](base::Url& url) {
    if (url.host() == *canonical) return;
    base::Url moved = url;
    if (moved.set_host(*canonical)) url = std::move(moved);
  });
}

bool is_regional_landing(const base::Url& target, const base::Url& home) {
  const auto home_host = home.host();
  if (!home_host || !canonical_regional_host(*home_host)) return false;
  // If home were itself a bare root, the corrective navigation would count as a landing again and
  // start another correction, without end.
  if (only_slashes(home.path())) return false;
  const auto target_host = target.host();
  if (!target_host || !canonical_regional_host(*target_host)) return false;
  return only_slashes(target.path());
}

void start_landing_correction(const std::shared_ptr<platform::App>& app, base::Url home) {
  // Without the thread the user stays on the root page the service chose: nothing is lost.
  (void)app->spawn(std::nullopt, [app, home = std::move(home)] {
    app->sleep(kLandingDelay);
    // The window is looked up only after the delay, as it may have closed meanwhile.
    auto window = app->get_window(kMainWindowLabel);
    auto view = window ? window->webview() : nullptr;
    if (!view) return;
    auto signed_in = has_sign_in_cookie(*view);
    // A failed cookie check is treated like a signed-out user: the page stays where it is.
    if (signed_in && *signed_in) (void)view->navigate(home.text());
  });
}

}  // namespace cinevo::shell::page
