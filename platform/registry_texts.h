// The failure texts of the window and tray registries, worded once for every backend: a caller
// that reads them (a log line, a test) sees the same words whichever backend runs.
#pragma once

#include <string>

namespace cinevo::platform {

// The steps that App::create_window and App::create_tray failures start with.
inline constexpr char kCreateWindowStep[] = "create window";
inline constexpr char kTrayIconStep[] = "tray icon";

// The causes when a label or id is held by a live window or tray icon. The first holder stays:
// a second one is refused, never put in its place.
inline std::string window_label_in_use(const std::string& label) {
  return "a window labelled " + label + " exists";
}
inline std::string tray_id_in_use(const std::string& id) {
  return "a tray icon with id " + id + " exists";
}

}  // namespace cinevo::platform
