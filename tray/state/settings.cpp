#include "tray/state/settings.h"

#include <unistd.h>

#include <cmath>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace cinevo::tray {
namespace {

constexpr const char* kOpacity = "opacity";
constexpr const char* kAlwaysOnTop = "alwaysOnTop";
constexpr const char* kStartMinimised = "startMinimised";
constexpr const char* kWindowBounds = "windowBounds";
// A save writes "<file>.tmp.<pid>" beside the file and renames it over the file.
constexpr const char* kTempInfix = ".tmp.";

bool is_known(const std::string& key) {
  return key == kOpacity || key == kAlwaysOnTop || key == kStartMinimised || key == kWindowBounds;
}

// The file's settings, or nothing when the file must be replaced by the defaults.
std::optional<PersistedSettings> parse_settings(const std::string& text) {
  if (!base::json_depth_within(text, base::kJsonDepthLimit)) return std::nullopt;
  // No JSON text holds a NUL byte (not even inside a string), but the parser takes one for the
  // end of its input and would accept whatever follows it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // A JSON text has no byte-order mark; the parser would skip one without a word.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::set<std::string> seen;
  bool duplicate = false;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      if (is_known(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  Json doc = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || duplicate) return std::nullopt;

  PersistedSettings s;
  for (auto& [key, value] : doc.items()) {
    if (key == kOpacity) {
      if (!value.is_number()) return std::nullopt;
      s.opacity = value.get<double>();
    } else if (key == kAlwaysOnTop) {
      if (!value.is_boolean()) return std::nullopt;
      s.always_on_top = value.get<bool>();
    } else if (key == kStartMinimised) {
      if (!value.is_boolean()) return std::nullopt;
      s.start_minimised = value.get<bool>();
    } else if (key == kWindowBounds) {
      if (!value.is_null()) s.window_bounds = value;
    } else {
      s.extra[key] = value;
    }
  }
  return s;
}

PersistedSettings defaults_from(const std::map<std::string, Json>& setting_defaults) {
  PersistedSettings s;
  for (const auto& [key, value] : setting_defaults) {
    if (key == kOpacity) {
      if (value.is_number()) s.opacity = normalize_opacity(value.get<double>());
    } else if (key == kAlwaysOnTop) {
      s.always_on_top = value.is_boolean() && value.get<bool>();
    } else if (key == kStartMinimised) {
      s.start_minimised = value.is_boolean() && value.get<bool>();
    } else if (key == kWindowBounds) {
      s.window_bounds = value;
    } else {
      s.extra[key] = value;
    }
  }
  return s;
}

}  // namespace

double normalize_opacity(double x) {
  if (!std::isfinite(x)) return 1.0;
  x = std::clamp(x, 0.35, 1.0);
  if (std::fabs(x - 0.94) < 0.0001) return 1.0;
  return x;
}

Result<Json> settings_to_json(const PersistedSettings& settings) {
  Json out = Json::object();
  out[kOpacity] = settings.opacity;
  out[kAlwaysOnTop] = settings.always_on_top;
  out[kStartMinimised] = settings.start_minimised;
  if (settings.window_bounds) out[kWindowBounds] = *settings.window_bounds;
  for (const auto& [key, value] : settings.extra) out[key] = value;
  try {
    (void)out.dump();  // strings that cannot be written fail here
  } catch (const Json::exception& e) {
    return base::fail(e.what());
  }
  return out;
}

std::string settings_text(const PersistedSettings& settings) {
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[kOpacity] = settings.opacity;
    out[kAlwaysOnTop] = settings.always_on_top;
    out[kStartMinimised] = settings.start_minimised;
    // Re-read through text so stored values keep their number kinds; keys inside a nested
    // object come out in byte order, since the stored values do not keep their order.
    if (settings.window_bounds)
      out[kWindowBounds] = nlohmann::ordered_json::parse(settings.window_bounds->dump());
    for (const auto& [key, value] : settings.extra)
      if (!is_known(key)) out[key] = nlohmann::ordered_json::parse(value.dump());
    return out.dump(2);
  } catch (const std::exception&) {
    return "{}";
  }
}

namespace {

// Writes the settings at `path`; with `follow_link` a link there is followed and the file it
// names is the one replaced (keeping its mode), otherwise the link itself is replaced.
Status save_at(const std::filesystem::path& path, const PersistedSettings& settings,
               bool follow_link) {
  if (auto st = base::create_dirs(path.parent_path()); !st) return st;
  std::error_code ec;
  std::filesystem::path target = path;
  if (follow_link && std::filesystem::is_symlink(path, ec)) {
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  unsigned mode = 0600;
  const auto status = std::filesystem::symlink_status(target, ec);
  if (std::filesystem::is_regular_file(status))
    mode = static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
  // Replaced whole: a crash or power loss leaves the old or the new settings, never a torn
  // file that the next start would have to replace with the defaults.
  auto temp = target;
  temp += kTempInfix + std::to_string(::getpid());
  // Writes are serialised by the settings lock: one of ours is stale.
  std::filesystem::remove(temp, ec);
  auto done = base::replace_file_durably(target, temp, settings_text(settings), mode);
  if (!done) return base::fail(done.error().message);
  return {};
}

}  // namespace

Status save_settings(const std::filesystem::path& path, const PersistedSettings& settings) {
  // A link is followed: the file it names is the one replaced, and keeps its mode.
  return save_at(path, settings, /*follow_link=*/true);
}

Result<PersistedSettings> load_settings(const std::filesystem::path& path,
                                        const std::map<std::string, Json>& setting_defaults) {
  auto text = base::read_data_file(path, kSettingsSizeLimit);
  if (text) {
    if (!base::valid_utf8(*text)) return base::fail("stream did not contain valid UTF-8");
    if (auto parsed = parse_settings(*text)) {
      const double stored = parsed->opacity;
      parsed->opacity = normalize_opacity(stored);
      if (std::fabs(parsed->opacity - stored) > kEpsilon) (void)save_settings(path, *parsed);
      return *parsed;
    }
  } else if (text.error().kind == base::DataReadError::Kind::failed) {
    return base::fail(text.error().message);
  }
  // Something is there that is no settings file of ours (rejected, not a regular file, too
  // large, another user's): the defaults take the place of what sits at the name, and a link
  // there is replaced rather than followed, so that the file it names, whatever it holds, is
  // never overwritten. With nothing there, a link is followed as every save does.
  const bool unusable = text || text.error().kind == base::DataReadError::Kind::refused;
  PersistedSettings s = defaults_from(setting_defaults);
  if (auto st = save_at(path, s, /*follow_link=*/!unusable); !st) return base::fail(st.error());
  return s;
}

void remove_settings_temporaries(platform::App& app) {
  auto state = app.state<TrayBaseState>();
  if (!state) return;
  std::lock_guard lock(state->settings_lock);
  (void)base::remove_temporaries(state->settings_path.parent_path(),
                                 state->settings_path.filename().string() + kTempInfix);
}

Status init(platform::App& app, const TrayBaseConfig& config) {
  std::filesystem::path dir;
  if (auto data = app.app_data_dir()) {
    dir = *data;
  } else {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) dir = ".";
  }
  (void)base::create_dirs(dir);
  const auto path = dir / config.settings_file;
  // Left by a save that was killed before its rename; no other save runs yet.
  (void)base::remove_temporaries(dir, config.settings_file + kTempInfix);
  auto settings = load_settings(path, config.setting_defaults);
  if (!settings) return base::fail(settings.error());

  auto state = std::make_shared<TrayBaseState>();
  state->app_name = config.app_name;
  state->settings_path = path;
  state->main_window_label = config.main_window_label;
  state->settings = std::move(*settings);
  state->extra_items = config.extra_items;
  state->offer_hide_item = config.offer_hide_item;
  state->offer_always_on_top_item = config.offer_always_on_top_item;
  state->show_on_start = config.show_on_start;
  app.manage(std::move(state));
  app.manage(std::make_shared<QuitFlag>());
  return {};
}

bool quitting(const platform::App& app) {
  auto flag = app.state<QuitFlag>();
  return flag && flag->value.load();
}

void set_quitting(const platform::App& app, bool value) {
  if (auto flag = app.state<QuitFlag>()) flag->value.exchange(value);
}

}  // namespace cinevo::tray
