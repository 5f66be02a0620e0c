// Tray icons: Shell_NotifyIconW with a hidden window of the icon's own for its callbacks, the
// menu as a popup by TrackPopupMenu, the mouse events handed on, balloons, and adding the icon
// again when the taskbar (re)starts.
#include <windows.h>
// Needs windows.h first.
#include <shellapi.h>

#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {
namespace {

constexpr wchar_t kTrayClass[] = L"CinevoTray";
constexpr UINT kIconId = 1;
constexpr ULONG_PTR kCheckItem = 1;

Status register_class(WNDPROC proc) {
  static const Status registered = [proc]() -> Status {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kTrayClass;
    if (!RegisterClassExW(&wc)) return base::fail(last_error_text());
    return {};
  }();
  return registered;
}

// A menu label shows "&" as itself: no entry has a keyboard accelerator.
std::wstring menu_label(const std::string& label) {
  std::wstring out;
  for (wchar_t c : widen(label)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

template <std::size_t N>
void copy_text(wchar_t (&to)[N], const std::string& text) {
  const std::wstring wide = widen(text);
  const std::size_t n = std::min(wide.size(), N - 1);
  wide.copy(to, n);
  to[n] = L'\0';
}

}  // namespace

Win32Tray::Win32Tray(std::shared_ptr<TaskQueue> loop, TrayConfig config, UINT taskbar_created)
    : loop_(std::move(loop)), config_(std::move(config)), taskbar_created_(taskbar_created) {
  menu_ = config_.menu;
}

// A tray never removed (an application ended without its clean-up) takes its window with it,
// then its icon.
Win32Tray::~Win32Tray() = default;

NOTIFYICONDATAW Win32Tray::data() const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_.get();
  nid.uID = kIconId;
  return nid;
}

Status Win32Tray::create(OwnedIcon icon) {
  icon_ = std::move(icon);
  if (auto st = register_class(proc); !st) return st;
  // A hidden top-level window: message-only windows do not hear the taskbar's broadcast.
  hwnd_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, widen(config_.id).c_str(), WS_POPUP, 0,
                              0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
  if (!hwnd_) return base::fail(last_error_text());
  SetWindowLongPtrW(hwnd_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Without a taskbar now the icon is added when one starts (TaskbarCreated).
  shown_ = add_icon();
  return {};
}

bool Win32Tray::add_icon() {
  NOTIFYICONDATAW nid = data();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon_.get();
  copy_text(nid.szTip, config_.tooltip);
  nid.dwState = visible_ ? 0 : NIS_HIDDEN;
  nid.dwStateMask = NIS_HIDDEN;
  if (Shell_NotifyIconW(NIM_ADD, &nid)) return true;
  // Already there (a taskbar that kept it across its restart): take it as it is.
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
}

void Win32Tray::remove() {
  if (removed_ || !hwnd_) return;
  removed_ = true;
  NOTIFYICONDATAW nid = data();
  Shell_NotifyIconW(NIM_DELETE, &nid);
  shown_ = false;
  hwnd_.reset();
}

Status Win32Tray::set_menu(const Menu& menu) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, menu]() -> Status {
                                 if (self->removed_) return base::fail("tray icon removed");
                                 self->menu_ = menu;
                                 return {};
                               },
                               TaskQueue::command_limit),
                           "set menu");
}

Status Win32Tray::set_visible(bool visible) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, visible]() -> Status {
                                 if (self->removed_) return base::fail("tray icon removed");
                                 self->visible_ = visible;
                                 NOTIFYICONDATAW nid = self->data();
                                 nid.uFlags = NIF_STATE;
                                 nid.dwState = visible ? 0 : NIS_HIDDEN;
                                 nid.dwStateMask = NIS_HIDDEN;
                                 if (self->shown_ && !Shell_NotifyIconW(NIM_MODIFY, &nid))
                                   return base::fail(last_error_text());
                                 return {};
                               },
                               TaskQueue::command_limit),
                           "set visible");
}

Status Win32Tray::balloon(const std::string& title, const std::string& body,
                          std::function<void()> on_activate) {
  if (removed_) return base::fail("tray icon removed");
  NOTIFYICONDATAW nid = data();
  nid.uFlags = NIF_INFO;
  copy_text(nid.szInfoTitle, title);
  copy_text(nid.szInfo, body);
  nid.dwInfoFlags = NIIF_INFO;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return base::fail("the tray icon is not shown");
  balloon_action_ = std::move(on_activate);
  return {};
}

void Win32Tray::icon_event(TrayIconEvent::Kind kind, TrayIconEvent::Button button,
                           TrayIconEvent::State state) {
  if (!config_.on_icon_event) return;
  TrayIconEvent event;
  event.kind = kind;
  event.button = button;
  event.state = state;
  config_.on_icon_event(event);
}

void Win32Tray::popup_menu() {
  OwnedMenu menu(CreatePopupMenu());
  if (!menu) return;
  // The ids as they are now: a new menu set while this one is open waits for the next popup.
  const Menu shown = menu_;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& item = shown[i];
    const UINT id = static_cast<UINT>(i + 1);
    if (item.kind == MenuItem::Kind::separator) {
      AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    if (item.kind == MenuItem::Kind::check) flags |= item.checked ? MF_CHECKED : MF_UNCHECKED;
    AppendMenuW(menu.get(), flags, id, menu_label(item.label).c_str());
    // Check items say so in their data: a menu does not tell an unchecked one from a plain
    // item otherwise.
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_DATA;
    info.dwItemData = item.kind == MenuItem::Kind::check ? kCheckItem : 0;
    SetMenuItemInfoW(menu.get(), id, FALSE, &info);
  }
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(hwnd_.get());
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                     at.x, at.y, 0, hwnd_.get(), nullptr));
  PostMessageW(hwnd_.get(), WM_NULL, 0, 0);
  menu.reset();
  if (chosen == 0 || chosen > shown.size()) return;
  const auto& item = shown[chosen - 1];
  if (!item.enabled || item.kind == MenuItem::Kind::separator) return;
  if (config_.on_menu) config_.on_menu(item.id);
}

LRESULT CALLBACK Win32Tray::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT Win32Tray::handle(UINT msg, WPARAM wp, LPARAM lp) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::State;
  if (msg == kTrayCallback) {
    auto keep = shared_from_this();
    switch (static_cast<UINT>(lp)) {
      case WM_LBUTTONDOWN:
        icon_event(Kind::click, Button::left, State::down);
        break;
      case WM_LBUTTONUP:
        icon_event(Kind::click, Button::left, State::up);
        if (config_.menu_on_left_click) popup_menu();
        break;
      case WM_LBUTTONDBLCLK:
        icon_event(Kind::double_click, Button::left, State::up);
        break;
      case WM_RBUTTONDOWN:
        icon_event(Kind::click, Button::right, State::down);
        break;
      case WM_RBUTTONUP:
        icon_event(Kind::click, Button::right, State::up);
        popup_menu();
        break;
      case WM_CONTEXTMENU:
        // The menu asked for from the keyboard (the menu key, Shift+F10): no mouse event.
        popup_menu();
        break;
      case WM_RBUTTONDBLCLK:
        icon_event(Kind::double_click, Button::right, State::up);
        break;
      case WM_MBUTTONDOWN:
        icon_event(Kind::click, Button::middle, State::down);
        break;
      case WM_MBUTTONUP:
        icon_event(Kind::click, Button::middle, State::up);
        break;
      case WM_MOUSEMOVE:
        icon_event(Kind::move, Button::left, State::up);
        break;
      case NIN_BALLOONUSERCLICK:
        if (auto action = std::exchange(balloon_action_, nullptr)) action();
        break;
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
        balloon_action_ = nullptr;
        break;
      default:
        break;
    }
    return 0;
  }
  if (msg == taskbar_created_ && taskbar_created_ != 0 && !removed_) {
    // A taskbar started (again): the icon goes into it.
    const bool was = shown_.exchange(add_icon());
    if (was != shown_ && config_.on_shown_changed) config_.on_shown_changed(shown_);
    return 0;
  }
  return DefWindowProcW(hwnd_.get(), msg, wp, lp);
}

}  // namespace cinevo::platform::win32
