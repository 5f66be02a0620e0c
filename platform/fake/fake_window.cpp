#include "platform/fake/fake_window.h"

#include <algorithm>

#include "platform/fake/fake_app.h"

namespace cinevo::platform::fake {

// ---------------------------------------------------------------------------------------------
// FakeWindow

FakeWindow::FakeWindow(FakeApp& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      webview_(std::make_shared<FakeWebView>(app, config.label, config)),
      on_command_(config.on_command) {
  state_.visible = config.visible;
  state_.decorations = config.decorations;
  state_.shadow = config.shadow;
  state_.title = config.title;
  state_.width = config.width;
  state_.height = config.height;
  state_.resizable = config.resizable;
  state_.user_agent = config.user_agent;
  state_.data_directory = config.data_directory;
}

namespace {

// The step a failure names, worded as the real backends word it: "set_always_on_top(1)" is
// "set always on top".
std::string step_of(const std::string& op) {
  std::string step = op.substr(0, op.find('('));
  if (step == "set_background_color") return "window background";
  if (step == "apply_native_alpha") return "native alpha";
  std::replace(step.begin(), step.end(), '_', ' ');
  return step;
}

}  // namespace

Status FakeWindow::op(const std::string& name, const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  ops_.push_back(name);
  if (auto e = failures_.error(name)) return base::fail(*e);
  if (state_.destroyed) return base::fail(step_of(name), "window destroyed");
  change(state_);
  return {};
}

Status FakeWindow::show() {
  return op("show", [](State& s) { s.visible = true; });
}
Status FakeWindow::hide() {
  return op("hide", [](State& s) { s.visible = false; });
}
Status FakeWindow::hide_native() {
  return op("hide_native", [](State& s) { s.visible = false; });
}
Status FakeWindow::minimize() {
  return op("minimize", [](State& s) { s.minimized = true; });
}
Status FakeWindow::unminimize() {
  return op("unminimize", [](State& s) { s.minimized = false; });
}
Status FakeWindow::maximize() {
  return op("maximize", [](State& s) { s.maximized = true; });
}
Status FakeWindow::unmaximize() {
  return op("unmaximize", [](State& s) { s.maximized = false; });
}
Result<bool> FakeWindow::is_maximized() {
  bool v = false;
  if (auto st = op("is_maximized", [&](State& s) { v = s.maximized; }); !st)
    return base::fail(st.error());
  return v;
}
Result<bool> FakeWindow::is_visible() {
  bool v = false;
  if (auto st = op("is_visible", [&](State& s) { v = s.visible; }); !st)
    return base::fail(st.error());
  return v;
}
Status FakeWindow::set_focus() {
  bool was_focused = false;
  auto st = op("set_focus", [&was_focused](State& s) { was_focused = s.focused; });
  if (!st || was_focused) return st;
  // The window system moves the focus: the window that had it hears of its loss first.
  std::vector<std::shared_ptr<FakeWindow>> others;
  for (auto& window : app_.windows())
    if (window.get() != this) others.push_back(std::static_pointer_cast<FakeWindow>(window));
  auto self = app_.fake_window(label_);
  auto move = [self, others] {
    for (auto& other : others)
      if (other->state().focused) other->set_focused(false);
    if (self && !self->state().destroyed) self->set_focused(true);
  };
  if (app_.on_main_thread()) {
    move();
    return {};
  }
  return app_.post(std::move(move));
}
Status FakeWindow::set_always_on_top(bool on) {
  return op(std::string("set_always_on_top(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.always_on_top = on; });
}
Status FakeWindow::set_decorations(bool on) {
  return op(std::string("set_decorations(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.decorations = on; });
}
Status FakeWindow::set_shadow(bool on) {
  return op(std::string("set_shadow(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.shadow = on; });
}
Status FakeWindow::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
  return op("set_background_color", [=](State& s) { s.background = {r, g, b, a}; });
}
Status FakeWindow::bring_to_front() {
  return op("bring_to_front", [](State& s) {
    s.minimized = false;
    s.visible = true;
    s.focused = true;
  });
}
bool FakeWindow::apply_native_alpha(std::uint8_t alpha) {
  bool supported = false;
  auto st = op("apply_native_alpha(" + std::to_string(alpha) + ")", [&](State& s) {
    supported = native_alpha_ || alpha == 255;
    if (supported) s.alpha = alpha;
  });
  return st && supported;
}
Status FakeWindow::destroy() {
  auto st = op("destroy", [](State& s) { s.destroyed = true; s.visible = false; });
  if (!st) return st;
  // Held until its destroyed event is delivered.
  std::shared_ptr<FakeWindow> self = app_.fake_window(label_);
  app_.forget_window(this);
  webview_->mark_destroyed();
  // Events reach the handler on the event loop, as the window system's would.
  auto deliver = [this, self] {
    WindowEvent event{.kind = WindowEvent::Kind::destroyed};
    app_.window_event(*this, event);
  };
  if (app_.on_main_thread()) {
    deliver();
    return {};
  }
  return app_.post(std::move(deliver));
}

FakeWindow::State FakeWindow::state() {
  std::lock_guard lock(mutex_);
  return state_;
}
std::vector<std::string> FakeWindow::ops() {
  std::lock_guard lock(mutex_);
  return ops_;
}
bool FakeWindow::press(PageCommand command) {
  if (on_command_ && on_command_(command)) return true;
  switch (command) {
    case PageCommand::close:
      (void)request_close();
      break;
    case PageCommand::zoom_in:
    case PageCommand::zoom_out:
    case PageCommand::zoom_reset:
      webview_->zoom_by(command);
      break;
    default: {
      std::lock_guard lock(mutex_);
      ops_.push_back("command(" + std::string(command_name(command)) + ")");
    }
  }
  return false;
}

bool FakeWindow::request_close() {
  WindowEvent event{.kind = WindowEvent::Kind::close_requested};
  app_.window_event(*this, event);
  if (event.prevent_close) return false;
  (void)destroy();
  return true;
}
void FakeWindow::set_focused(bool focused) {
  {
    std::lock_guard lock(mutex_);
    state_.focused = focused;
  }
  WindowEvent event{.kind = WindowEvent::Kind::focus_changed, .focused = focused};
  app_.window_event(*this, event);
}
void FakeWindow::set_native_alpha_supported(bool on) {
  std::lock_guard lock(mutex_);
  native_alpha_ = on;
}

}  // namespace cinevo::platform::fake
