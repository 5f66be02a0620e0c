// A fake tray icon: its menu and visibility, and a tray host that comes and goes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/fake/fake_failures.h"
#include "platform/platform.h"

namespace cinevo::platform::fake {

class FakeTray : public TrayIcon {
 public:
  FakeTray(TrayConfig config, bool shown)
      : config_(std::move(config)), menu_(config_.menu), shown_(shown) {}
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;
  std::string id() const override { return config_.id; }
  Status set_menu(const Menu& menu) override;
  Status set_visible(bool visible) override;
  bool shown() const override { return shown_; }

  // --- test side ---
  // A tray host appears or goes away; reported as the loop would.
  void set_shown(bool shown);
  Menu menu();
  bool visible();
  const TrayConfig& config() const { return config_; }
  void choose(const std::string& item_id);  // a menu choice, as the event loop delivers it
  void icon_event(const TrayIconEvent& event);
  FailSwitches& failures() { return failures_; }
  // The application's clean-up took the icon off the tray: its commands fail from now on.
  void remove() { removed_ = true; }
  bool removed() const { return removed_; }

 private:
  TrayConfig config_;
  std::mutex mutex_;
  Menu menu_;
  bool visible_ = true;
  std::atomic<bool> shown_;
  std::atomic<bool> removed_{false};
  FailSwitches failures_;
};

}  // namespace cinevo::platform::fake
