// Windows and tray icons of the application: creation on the event loop, lookup by label or
// id, the events handed to the handlers, and the application's icon and pages.
#include "platform/registry_texts.h"
#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {

// Finds a page by its exact asset key. An unknown path and an asset whose text cannot be had both
// give nullopt.
std::optional<AppPage> Win32App::app_page(const std::string& path) const {
  auto it = context().assets.find(path);
  if (it == context().assets.end()) return std::nullopt;
  auto text = asset_text(it->second);
  if (!text) return std::nullopt;
  return AppPage{it->second.mime_type, std::move(*text)};
}

// Chosen once and kept in icon_. Only the icon made from the context's image is owned, by
// made_icon_; the others are shared system handles and must not be destroyed.
HICON Win32App::icon() {
  if (icon_) return icon_;
  // The executable's own icon group first, then the context's image, then the system's.
  icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512),
                                        IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  if (!icon_ && context().default_window_icon) {
    auto& png = context().default_window_icon->png;
    made_icon_.reset(CreateIconFromResourceEx(const_cast<BYTE*>(png.data()),
                                              static_cast<DWORD>(png.size()), TRUE, 0x00030000, 0,
                                              0, LR_DEFAULTCOLOR));
    icon_ = made_icon_.get();
  }
  if (!icon_) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
  return icon_;
}

Result<std::shared_ptr<Window>> Win32App::create_window(WindowConfig config) {
  // TaskQueue::call runs in place on the loop thread without looking at ended, so this check is
  // what refuses a window there after finish.
  if (loop_->ended()) return base::fail("create window", "the event loop has ended");
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  // The closure can get its turn after the caller's wait has timed out, so it shares ownership of
  // the config and the application.
  auto shared_config = std::make_shared<WindowConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<Window>>(
          [self, shared_config] { return self->create_window_now(std::move(*shared_config)); },
          TaskQueue::command_limit),
      "create window");
}

// Loop thread only: the label check and the insertion take the lock separately, so two threads
// could both pass the check. The window is registered once create has succeeded, so a failed one
// leaves its label free, and before the first page loads, so get_window finds it by then.
Result<std::shared_ptr<Window>> Win32App::create_window_now(WindowConfig config) {
  if (get_window(config.label)) return base::fail(window_label_in_use(config.label));
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  auto window = std::make_shared<Win32Window>(self, loop_, config.label);
  if (auto st = window->create(config, icon()); !st) return base::fail(st.error());
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(window);
  }
  if (config.visible) ShowWindow(window->hwnd(), SW_SHOW);
  window->load_first_page(config.url);
  return std::static_pointer_cast<Window>(window);
}

std::shared_ptr<Window> Win32App::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> Win32App::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

// Matches the object, not the label, so a window that was never registered removes nothing. Only
// the registry's handle goes; other holders keep the window alive.
void Win32App::forget_window(const Win32Window* window) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
}

void Win32App::window_event(Window& window, WindowEvent& event) {
  if (window_event_ && !shutting_down_) window_event_(window, event);
}

Result<std::shared_ptr<TrayIcon>> Win32App::create_tray(TrayConfig config) {
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  auto shared_config = std::make_shared<TrayConfig>(std::move(config));
  return base::with_prefix(
      loop_->call<std::shared_ptr<TrayIcon>>(
          [self, shared_config]() -> Result<std::shared_ptr<TrayIcon>> {
            if (self->tray_by_id(shared_config->id))
              return base::fail(tray_id_in_use(shared_config->id));
            // Still zero when run has not got that far. Registering the same text again gives the
            // same number, so both places agree.
            if (!self->taskbar_created_)
              self->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
            auto tray = std::make_shared<Win32Tray>(self->loop_, std::move(*shared_config),
                                                    self->taskbar_created_);
            // The tray's own image when it brings one, else the application's.
            OwnedIcon icon;
            // Read from the tray, since shared_config has been moved from.
            const auto& png = tray->config_.icon.png;
            if (!png.empty())
              icon.reset(CreateIconFromResourceEx(const_cast<BYTE*>(png.data()),
                                                  static_cast<DWORD>(png.size()), TRUE, 0x00030000,
                                                  0, 0, LR_DEFAULTCOLOR));
            // Also reached when the image cannot be turned into an icon. The tray owns its icon,
            // so it gets a copy and the application's handle outlives it.
            if (!icon) icon.reset(CopyIcon(self->icon()));
            if (auto st = tray->create(std::move(icon)); !st) return base::fail(st.error());
            // Registered only after create has succeeded, so a failed tray does not hold its id.
            std::lock_guard lock(self->trays_mutex_);
            self->trays_.push_back(tray);
            return std::static_pointer_cast<TrayIcon>(tray);
          },
          TaskQueue::command_limit),
      kTrayIconStep);
}

std::shared_ptr<TrayIcon> Win32App::tray_by_id(const std::string& id) {
  std::lock_guard lock(trays_mutex_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

}  // namespace cinevo::platform::win32
