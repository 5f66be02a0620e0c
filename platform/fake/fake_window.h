// A fake window: the state its commands leave and every command in order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_failures.h"
#include "platform/fake/fake_engine.h"
#include "platform/platform.h"

namespace cinevo::platform::fake {

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, const WindowConfig& config);
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;

  std::string label() const override { return label_; }
  std::shared_ptr<WebView> webview() override { return webview_; }
  std::shared_ptr<FakeWebView> fake_webview() { return webview_; }

  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Result<bool> is_maximized() override;
  Result<bool> is_visible() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a) override;
  Status destroy() override;
  Status bring_to_front() override;
  bool apply_native_alpha(std::uint8_t alpha) override;
  Status hide_native() override;

  // --- test side ---
  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool always_on_top = false;
    bool decorations = true;
    bool shadow = true;
    bool destroyed = false;
    std::uint8_t alpha = 255;
    std::array<std::uint8_t, 4> background{0, 0, 0, 0};
    std::string title;
    double width = 0;
    double height = 0;
    bool resizable = true;
    std::string user_agent;
    std::optional<std::filesystem::path> data_directory;
  };
  State state();
  std::vector<std::string> ops();  // every command, in order ("show", "set_always_on_top(1)")
  // The window system asks to close it; true when it closed.
  bool request_close();
  // A window key the page left alone, as the backends carry it out: offered to the program's
  // hook first; else close is the window's close, zooms step the page's zoom, and the others
  // are recorded in ops() as "command(<name>)". True when the program's hook took it.
  bool press(PageCommand command);
  void set_focused(bool focused);
  void set_native_alpha_supported(bool on);
  FailSwitches& failures() { return failures_; }

 private:
  Status op(const std::string& name, const std::function<void(State&)>& change);

  FakeApp& app_;
  std::string label_;
  std::shared_ptr<FakeWebView> webview_;
  std::function<bool(PageCommand)> on_command_;
  std::mutex mutex_;
  State state_;
  std::vector<std::string> ops_;
  bool native_alpha_ = true;
  FailSwitches failures_;
};

}  // namespace cinevo::platform::fake
