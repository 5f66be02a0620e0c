#include "shell/page/cookies.h"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "cinevo/build_config.h"
#include "shell/page/domains.h"
#include "shell/page/home_url.h"
#include "tray/state/settings.h"

namespace cinevo::shell::page {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::chrono::system_clock::time_point clock_of(platform::WebView& view) {
  if (auto app = view.app()) return app->now();
  return std::chrono::system_clock::now();
}

std::string same_site_text(std::optional<platform::SameSite> s) {
  if (!s) return "lax";
  switch (*s) {
    case platform::SameSite::strict:
      return "strict";
    case platform::SameSite::none:
      return "no_restriction";
    case platform::SameSite::lax:
      break;
  }
  return "lax";
}

std::string without_leading_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  return std::string(s);
}

// One record of the file, or nothing when a required key is missing or of the wrong kind.
std::optional<StoredCookie> cookie_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  StoredCookie c;
  if (auto it = j.find("url"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    c.url = it->get<std::string>();
  }
  const std::string* name = text("name");
  const std::string* value = text("value");
  const std::string* domain = text("domain");
  const std::string* path = text("path");
  const std::string* same_site = text("sameSite");
  const auto secure = flag("secure");
  const auto http_only = flag("httpOnly");
  auto expiry = j.find("expirationDate");
  if (!name || !value || !domain || !path || !same_site || !secure || !http_only ||
      expiry == j.end())
    return std::nullopt;
  if (expiry->is_number_integer()) {
    if (expiry->is_number_unsigned() &&
        expiry->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
      return std::nullopt;
    c.expiration_date = expiry->get<std::int64_t>();
  } else if (expiry->is_number_float()) {
    // Other tools write fractional seconds; whole seconds are what counts.
    const double d = expiry->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    c.expiration_date = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  c.name = *name;
  c.value = *value;
  c.domain = *domain;
  c.path = *path;
  c.same_site = *same_site;
  c.secure = *secure;
  c.http_only = *http_only;
  return c;
}

std::atomic<unsigned> temp_sequence{0};

}  // namespace

CookieState& cookie_state(platform::App& app) { return *app.state_or_create<CookieState>(); }

bool is_sign_in_cookie(std::string_view name) {
  const std::string upper = base::ascii_upper(name);
  return std::find(build::sign_in_cookies.begin(), build::sign_in_cookies.end(), upper) !=
         build::sign_in_cookies.end();
}

std::string normalize_cookie_domain(std::string_view domain) {
  const std::string_view trimmed = base::trim(domain);
  if (trimmed.empty()) return {};
  const std::string lower = base::ascii_lower(trimmed);
  if (trimmed.starts_with('.')) return lower;
  for (std::string_view apex : build::tracked_domains)
    if (lower == apex) return "." + lower;
  return std::string(trimmed);  // a host-only cookie keeps its host as the engine gave it
}

std::int64_t fresh_expiry(std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? kCookieLifetimeSeconds : seconds + kCookieLifetimeSeconds;
}

Result<std::vector<StoredCookie>> capture_cookies(platform::WebView& view) {
  auto engine = view.cookies();
  if (!engine) return base::fail("cookie list", engine.error());
  const auto now = clock_of(view);
  std::vector<StoredCookie> out;
  for (const auto& c : *engine) {
    if (c.domain.empty()) continue;
    std::string_view bare = c.domain;
    if (bare.starts_with('.')) bare.remove_prefix(1);
    if (!is_tracked_domain(bare)) continue;
    StoredCookie s;
    s.domain = normalize_cookie_domain(bare);
    s.path = c.path.empty() ? "/" : c.path;
    s.expiration_date = c.expires ? *c.expires : fresh_expiry(now);
    s.url = "https://" + without_leading_dots(s.domain) + s.path;
    s.name = c.name;
    s.value = c.value;
    s.secure = c.secure.value_or(true);
    s.http_only = c.http_only.value_or(false);
    s.same_site = same_site_text(c.same_site);
    out.push_back(std::move(s));
  }
  return out;
}

bool holds_sign_in_cookie(const std::vector<StoredCookie>& cookies) {
  return std::any_of(cookies.begin(), cookies.end(),
                     [](const StoredCookie& c) { return is_sign_in_cookie(c.name); });
}

Result<bool> has_sign_in_cookie(platform::WebView& view) {
  auto captured = capture_cookies(view);
  if (!captured) return base::fail(captured.error());
  return holds_sign_in_cookie(*captured);
}

std::string cookie_signature(const std::vector<StoredCookie>& cookies) {
  std::vector<std::string> parts;
  parts.reserve(cookies.size());
  for (const auto& c : cookies) parts.push_back(c.name + '\n' + c.domain + '\n' + c.value);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\0');
    out += parts[i];
  }
  return out;
}

std::string cookies_to_text(const std::vector<StoredCookie>& cookies) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : cookies) {
    OrderedJson o;
    o["url"] = c.url;
    o["name"] = c.name;
    o["value"] = c.value;
    o["domain"] = c.domain;
    o["path"] = c.path;
    o["secure"] = c.secure;
    o["httpOnly"] = c.http_only;
    o["expirationDate"] = c.expiration_date;
    o["sameSite"] = c.same_site;
    list.push_back(std::move(o));
  }
  // Engines hand over bytes; a value that is not UTF-8 must not make the write throw.
  return list.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::vector<StoredCookie>> cookies_from_text(std::string_view text) {
  if (!base::json_depth_within(text, base::kJsonDepthLimit)) return std::nullopt;
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return std::nullopt;
  std::vector<StoredCookie> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    auto c = cookie_from_json(item);
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

std::optional<std::vector<StoredCookie>> load_cookie_file(const std::filesystem::path& path) {
  auto text = base::read_data_file(path, kCookieFileLimit);
  if (!text) return std::nullopt;
  return cookies_from_text(*text);
}

Result<std::filesystem::path> cookie_file_path(platform::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return base::fail("app data dir", dir.error());
  return *dir / kCookieFile;
}

base::Status write_cookie_file(const std::filesystem::path& path, std::string_view text,
                               int process_id) {
  // A name of its own for every write, so no two writes ever share a temporary file.
  auto temp = path;
  temp.replace_extension("tmp." + std::to_string(process_id) + "." +
                         std::to_string(temp_sequence.fetch_add(1)));
  auto done = base::replace_file_durably(path, temp, text, 0600);
  if (done) return {};
  const char* step =
      done.error().step == base::ReplaceError::Step::write_temp ? "write tmp" : "rename";
  return base::fail(step, done.error().message);
}

base::Status persist_cookies(platform::App& app, platform::WebView& view) {
  auto& state = cookie_state(app);
  if (state.write_suspended.load()) return {};
  std::uint64_t generation;
  {
    std::lock_guard lock(state.signature_lock);
    generation = state.session_generation;
  }
  auto current = capture_cookies(view);
  if (!current) return base::fail(current.error());
  auto path = cookie_file_path(app);
  if (!path) return base::fail(path.error());

  // A signed-in state on disk is only ever emptied by sign-out.
  if (!holds_sign_in_cookie(*current)) {
    if (auto existing = load_cookie_file(*path); existing && holds_sign_in_cookie(*existing))
      return {};
  }

  const std::string signature = cookie_signature(*current);
  std::lock_guard lock(state.signature_lock);
  // A sign-out ran while the engine was asked: these cookies are the session it ended.
  if (state.session_generation != generation) return {};
  if (state.last_signature == signature) return {};
  if (auto st = base::create_dirs(path->parent_path()); !st) return base::fail("mkdir", st.error());
  if (auto st = write_cookie_file(*path, cookies_to_text(*current), app.process_id()); !st) return st;
  // Remembered only once written: a failed write is tried again by the next persist.
  state.last_signature = signature;
  return {};
}

void remove_cookie_temporaries(platform::App& app, const std::filesystem::path& dir) {
  auto& state = cookie_state(app);
  // No write is between its temporary file and its rename while the lock is held.
  std::lock_guard lock(state.signature_lock);
  (void)base::remove_temporaries(dir, kCookieTempPrefix);
}

void secure_data_folder(platform::App& app) {
  auto path = cookie_file_path(app);
  if (!path) return;
  const auto dir = path->parent_path();
  // A data folder that the user linked elsewhere is still the user's.
  if (auto st = base::make_private(dir, 0700, /*follow_link=*/true); !st)
    std::cerr << "[cookies] data folder: " << dir.string() << ": " << st.error() << '\n';
  // One that another user put there is never read (load_cookie_file refuses it), and the next
  // write replaces it.
  if (auto st = base::make_private(*path, 0600); !st)
    std::cerr << "[cookies] cookie file: " << path->string() << ": " << st.error() << '\n';
  remove_cookie_temporaries(app, dir);
}

void persist_main_window(platform::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  auto view = window ? window->webview() : nullptr;
  if (!view) return;
  if (auto st = persist_cookies(app, *view); !st)
    std::cerr << "[cookies] persist: " << st.error() << '\n';
}

void start_save_on_sign_in(const std::shared_ptr<platform::App>& app,
                           const std::shared_ptr<platform::WebView>& view) {
  // Without the thread the next poll saves the sign-in.
  (void)app->spawn(std::nullopt, [app, view] {
    auto signed_in = has_sign_in_cookie(*view);
    if (!signed_in) {
      std::cerr << "[cookies] save on auth: " << signed_in.error() << '\n';
      return;
    }
    if (!*signed_in) return;
    if (auto st = persist_cookies(*app, *view); !st)
      std::cerr << "[cookies] save on auth: " << st.error() << '\n';
  });
}

void poll_cookies(platform::App& app, platform::WebView& view) {
  for (;;) {
    app.sleep(kPollInterval);
    if (tray::quitting(app)) return;
    if (cookie_state(app).write_suspended.load()) continue;
    if (auto st = persist_cookies(app, view); !st)
      std::cerr << "[cookies] poll: " << st.error() << '\n';
  }
}

void start_cookie_poll(const std::shared_ptr<platform::App>& app,
                       const std::shared_ptr<platform::WebView>& view) {
  if (auto st = app->spawn(std::nullopt, [app, view] { poll_cookies(*app, *view); }); !st)
    std::cerr << "[cookies] poll: " << st.error() << '\n';
}

}  // namespace cinevo::shell::page
