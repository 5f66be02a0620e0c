// An icon in the system tray with its menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/context.h"

namespace cinevo::platform {

using base::Result;
using base::Status;

struct MenuItem {
  enum class Kind { normal, check, separator };
  Kind kind = Kind::normal;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
};
using Menu = std::vector<MenuItem>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

// What a tray icon is made with. The callbacks run on the event-loop thread.
struct TrayConfig {
  std::string id;  // unique among the application's tray icons
  Icon icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  // A menu item was chosen (never for separators or disabled items).
  std::function<void(const std::string& item_id)> on_menu;
  // The icon was clicked or hovered, where the tray host reports it (some report only
  // activation: a left click, and no hover).
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // A tray host started or went away after the icon was created; called on the event loop.
  std::function<void(bool shown)> on_shown_changed;
};

// An icon in the system tray with its menu. Commands from any thread; failures read
// "<command>: <cause>"; after the application's clean-up the cause is "tray icon removed".
class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  virtual ~TrayIcon() = default;
  // Any thread.
  virtual std::string id() const = 0;
  // Replaces the whole menu; an open menu shows the new one the next time it opens.
  virtual Status set_menu(const Menu& menu) = 0;
  // Hides or shows the icon; a hidden icon keeps its menu.
  virtual Status set_visible(bool visible) = 0;
  // Any thread. Whether a tray host shows the icon now. Known as soon as the icon is created;
  // without a host nothing on screen can bring a hidden window back.
  virtual bool shown() const = 0;
};

}  // namespace cinevo::platform
