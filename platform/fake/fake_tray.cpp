/*
 * Keeps a tray icon's menu and visibility under a mutex for the test to read, and passes simulated
 * menu choices and icon events straight to the hooks in its config. Its commands fail while a
 * failure is injected for them or once the icon is removed.
 */
#include "platform/fake/fake_tray.h"

namespace cinevo::platform::fake {

// ---------------------------------------------------------------------------------------------
// FakeTray

Status FakeTray::set_menu(const Menu& menu) {
  if (auto st = injected(failures_, "set_menu"); !st) return st;
  if (removed_) return base::fail("set menu", "tray icon removed");
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return {};
}
Status FakeTray::set_visible(bool visible) {
  if (auto st = injected(failures_, "set_visible"); !st) return st;
  if (removed_) return base::fail("set visible", "tray icon removed");
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return {};
}
void FakeTray::set_shown(bool shown) {
  // exchange yields the former value, so setting true twice calls the hook once.
  if (shown_.exchange(shown) == shown) return;
  if (config_.on_shown_changed) config_.on_shown_changed(shown);
}
Menu FakeTray::menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}
bool FakeTray::visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}
void FakeTray::choose(const std::string& item_id) {
  if (config_.on_menu) config_.on_menu(item_id);
}
void FakeTray::icon_event(const TrayIconEvent& event) {
  if (config_.on_icon_event) config_.on_icon_event(event);
}

}  // namespace cinevo::platform::fake
