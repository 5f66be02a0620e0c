// The user's window preferences in settings.json, and the tray library's managed state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/platform.h"

namespace cinevo::tray {

using base::Result;
using base::Status;
using Json = nlohmann::json;

inline constexpr double kEpsilon = 2.220446049250313e-16;
// settings.json holds a few keys, some hundred bytes; anything past this is no file of ours,
// and reading it would cost the start-up its time and memory.
inline constexpr std::uint64_t kSettingsSizeLimit = 1 << 20;

struct ExtraMenuItem {
  std::string id;
  std::string label;
};

struct TrayBaseConfig {
  std::string app_name = "App";
  std::string settings_file = "settings.json";
  std::vector<ExtraMenuItem> extra_items;
  std::string main_window_label = "main";
  std::map<std::string, Json> setting_defaults;
  bool offer_hide_item = true;
  bool offer_always_on_top_item = true;
  bool show_on_start = true;
};

struct PersistedSettings {
  double opacity = 1.0;
  bool always_on_top = false;
  bool start_minimised = false;
  std::optional<Json> window_bounds;
  std::map<std::string, Json> extra;  // every other top-level key, in byte order

  bool operator==(const PersistedSettings&) const = default;
};

struct TrayBaseState {
  std::string app_name;
  std::filesystem::path settings_path;
  std::string main_window_label;

  std::mutex settings_lock;
  PersistedSettings settings;

  std::mutex extra_items_lock;
  std::vector<ExtraMenuItem> extra_items;

  std::mutex hook_lock;
  std::shared_ptr<std::function<void()>> before_quit_hook;

  bool offer_hide_item = true;
  bool offer_always_on_top_item = true;
  bool show_on_start = true;

  // A copy of the settings, taken under the lock.
  PersistedSettings snapshot() {
    std::lock_guard lock(settings_lock);
    return settings;
  }
};

// Quitting is under way (as opposed to the main window being closed).
struct QuitFlag {
  std::atomic<bool> value{false};
};

// Clamps to 0.35..1.0; non-finite and values within 0.0001 of 0.94 read as fully opaque.
double normalize_opacity(double x);

// Reads the file, or builds, writes and returns the defaults when there is no usable file.
Result<PersistedSettings> load_settings(const std::filesystem::path& path,
                                        const std::map<std::string, Json>& setting_defaults);
// Rewrites the file in place in its pretty-printed form.
Status save_settings(const std::filesystem::path& path, const PersistedSettings& settings);
Result<Json> settings_to_json(const PersistedSettings& settings);
// The written form: known keys first, then the other keys in byte order.
std::string settings_text(const PersistedSettings& settings);

// Removes the temporary files that saves killed before their rename left beside the settings
// file; under the settings lock, which every save holds. Nothing without `TrayBaseState`.
void remove_settings_temporaries(platform::App& app);

// Loads or creates the settings file and registers `TrayBaseState` and `QuitFlag`.
Status init(platform::App& app, const TrayBaseConfig& config);

// True when the application is quitting; false when the flag is not registered yet.
bool quitting(const platform::App& app);
void set_quitting(const platform::App& app, bool value);

}  // namespace cinevo::tray
