// The native windows and tray icons the app core registers, the application's icon and pages.
#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {

std::optional<AppPage> Win32App::app_page(const std::string& path) const {
  auto it = context().assets.find(path);
  if (it == context().assets.end()) return std::nullopt;
  auto text = asset_text(it->second);
  if (!text) return std::nullopt;
  return AppPage{it->second.mime_type, std::move(*text)};
}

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

Result<std::shared_ptr<Window>> Win32App::make_window(WindowConfig& config) {
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  auto window = std::make_shared<Win32Window>(self, loop_, config.label);
  if (auto st = window->create(config, icon()); !st) return base::fail(st.error());
  return std::static_pointer_cast<Window>(window);
}

void Win32App::open_window(Window& window, const WindowConfig& config) {
  auto& win = static_cast<Win32Window&>(window);
  if (config.visible) ShowWindow(win.hwnd(), SW_SHOW);
  win.load_first_page(config.url);
}

void Win32App::close_window_quietly(Window& window) {
  static_cast<Win32Window&>(window).destroy_quietly();
}

Result<std::shared_ptr<TrayIcon>> Win32App::make_tray(TrayConfig config) {
  if (!taskbar_created_) taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  auto tray = std::make_shared<Win32Tray>(loop_, std::move(config), taskbar_created_);
  // The tray's own image when it brings one, else the application's.
  OwnedIcon icon;
  const auto& png = tray->config_.icon.png;
  if (!png.empty())
    icon.reset(CreateIconFromResourceEx(const_cast<BYTE*>(png.data()),
                                        static_cast<DWORD>(png.size()), TRUE, 0x00030000, 0, 0,
                                        LR_DEFAULTCOLOR));
  if (!icon) icon.reset(CopyIcon(this->icon()));
  if (auto st = tray->create(std::move(icon)); !st) return base::fail(st.error());
  return std::static_pointer_cast<TrayIcon>(tray);
}

void Win32App::remove_tray(TrayIcon& tray) { static_cast<Win32Tray&>(tray).remove(); }

}  // namespace cinevo::platform::win32
