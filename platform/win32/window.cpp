// Windows: an undecorated top-level window (a popup with a sizing frame) whose page's bar moves
// it and whose edges resize it by hit-testing, its commands and events, and what it tells the
// engine that draws its page.
#include <windows.h>
// Needs windows.h first.
#include <dwmapi.h>
#include <windowsx.h>

#include <cstdio>
#include <utility>

#include "base/files.h"
#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"CinevoWindow";
// SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE
constexpr UINT kStyleChanged = 0x37;

// There is no caption, but the sizing frame and the boxes stay, so the system still treats the
// window as one it can size, maximise and minimise. WM_NCCALCSIZE keeps that frame from taking any
// room.
constexpr DWORD kUndecorated =
    WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU;
constexpr DWORD kDecorated = WS_OVERLAPPEDWINDOW;

Status register_class() {
  // The class is registered by the first window, and each later one gets the same stored result, a
  // failure too.
  static const Status registered = []() -> Status {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // The redraw styles invalidate the whole client area when the size changes, so WM_PAINT then
    // covers all of it and not just the newly exposed strip.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = DefWindowProcW;  // replaced per window once it knows its object
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) return base::fail(last_error_text());
    return {};
  }();
  return registered;
}

}  // namespace

// --- windows ---------------------------------------------------------------------------------

Win32Window::Win32Window(std::weak_ptr<Win32App> app, std::shared_ptr<TaskQueue> loop,
                         std::string label)
    : app_(std::move(app)), loop_(std::move(loop)), label_(std::move(label)) {}

// Makes the window hidden (no WS_VISIBLE), binds it to this object, then starts the engine in it.
// The object must already be owned by a shared_ptr, because start_view takes a weak pointer to it
// and the commands take shared ones. If the engine fails to start, the error is returned while
// hwnd_ still owns the window.
Status Win32Window::create(const WindowConfig& config, HICON icon) {
  if (auto st = register_class(); !st) return st;
  resizable_ = config.resizable;
  decorated_ = config.decorations;
  frame_ = config.frame;
  DWORD style = decorated_ ? kDecorated : kUndecorated;
  if (!resizable_) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  // The size asked for is the inner size, in logical pixels of the system's DPI.
  const UINT dpi = GetDpiForSystem();
  // 96 DPI is a scale of 1: at 144 DPI a configured width of 800 becomes 800 * 144 / 96 = 1200
  // pixels.
  RECT r{0, 0, MulDiv(static_cast<int>(config.width), static_cast<int>(dpi), 96),
         MulDiv(static_cast<int>(config.height), static_cast<int>(dpi), 96)};
  // Caption and borders are added around the inner size only when there are any. An undecorated
  // window is all client area, so its outer size is the inner one.
  if (decorated_) AdjustWindowRectEx(&r, style, FALSE, 0);
  hwnd_.reset(CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, widen(config.title).c_str(), style,
                              CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left, r.bottom - r.top,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
  if (!hwnd_) return base::fail(last_error_text());
  // The object pointer goes in before the procedure is replaced, so proc finds its object from its
  // first message. Messages sent during CreateWindowExW went to DefWindowProcW.
  SetWindowLongPtrW(hwnd_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_.get(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
  // The frame is gone from the client area from the start.
  SetWindowPos(hwnd_.get(), nullptr, 0, 0, 0, 0, kStyleChanged);
  if (icon) {
    SendMessageW(hwnd_.get(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd_.get(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  return start_view(config);
}

// Builds the view with its callbacks, makes sure the data directory exists, starts the engine,
// then hands it to the view and sizes it. The callbacks hold weak pointers, so a view that
// outlives the window or the app keeps neither alive.
Status Win32Window::start_view(const WindowConfig& config) {
  auto app = app_.lock();
  if (!app) return base::fail("the event loop has ended");
  EngineView::Hooks hooks{config.on_page_load, app->app_page_load(), config.on_navigation,
                          config.on_download,  config.on_new_window, config.on_cookie_store_lost};
  EngineView::Host host;
  host.app = app_;
  // Application pages are served where the window's engine serves them.
  host.page_url = [weak = weak_from_this()](const std::string& page) {
    // Until engine_ is set, and again after WM_DESTROY has cleared it, the page comes back
    // unchanged.
    auto self = weak.lock();
    return self && self->engine_ ? self->engine_->page_url(page) : page;
  };
  host.downloads_dir = [weak = app_]() -> std::filesystem::path {
    auto app = weak.lock();
    // An app that is gone and a directory that cannot be found both end as an empty path.
    auto dir = app ? app->downloads_dir() : Result<std::filesystem::path>{};
    return dir ? *dir : std::filesystem::path();
  };
  view_ = std::make_shared<EngineView>(loop_, label_, std::move(hooks), std::move(host));

  std::filesystem::path data = config.data_directory.value_or(std::filesystem::path());
  // An empty configured path counts as none and also falls back to "webview" under the app's data
  // directory.
  if (data.empty()) {
    auto base = app->app_data_dir();
    if (!base) return base::fail(base.error());
    data = *base / "webview";
  }
  if (auto st = base::create_dirs(data); !st) return st;
  auto pages = [weak = app_](const std::string& path) -> std::optional<AppPage> {
    auto app = weak.lock();
    return app ? app->app_page(path) : std::nullopt;
  };
  const EngineStart start{hwnd_.get(), config, data, view_, loop_, std::move(pages)};
  auto engine = start_engine(start);
  if (!engine) return base::fail(engine.error());
  // The view becomes the owner on the next line, so engine_ is a borrowed pointer. It has to be
  // read before the move and cleared before the view lets the engine go.
  engine_ = engine->get();
  view_->attach(std::move(*engine));
  fit_engine();
  return {};
}

void Win32Window::fit_engine() {
  if (!engine_ || !hwnd_) return;
  RECT r;
  GetClientRect(hwnd_.get(), &r);
  engine_->fit(r);
}

void Win32Window::destroy_quietly() {
  if (!hwnd_) return;
  // Set before DestroyWindow, which sends WM_DESTROY before it returns. The flag holds back the
  // destroyed event only; the rest of the teardown runs as usual.
  quiet_ = true;
  // A request: the window stays owned while it hears its last messages, and its procedure
  // gives it up at WM_DESTROY.
  DestroyWindow(hwnd_.get());
}

// Runs fn on the loop and returns its result, with a failure prefixed by the command's name, as in
// "show: window destroyed". The captured self keeps this object alive as long as the queued lambda
// exists.
template <class T>
Result<T> Win32Window::on_window(const char* what, std::function<Result<T>(HWND)> fn) {
  auto self = shared_from_this();
  auto result = loop_->call<T>(
      [self, fn = std::move(fn)]() -> Result<T> {
        // Checked here on the loop and not before queueing, because the window can be destroyed
        // while the call waits its turn.
        if (!self->hwnd_) return base::fail("window destroyed");
        return fn(self->hwnd_.get());
      },
      TaskQueue::command_limit);
  if (!result) return base::fail(what, result.error());
  return result;
}

// For calls whose own outcome is not looked at: the status tells only whether fn was run. Commands
// that must report a Win32 error use on_window directly.
Status Win32Window::command(const char* what, std::function<void(HWND)> fn) {
  return on_window<void>(what, [fn = std::move(fn)](HWND h) -> Status {
    fn(h);
    return {};
  });
}

Status Win32Window::show() {
  return command("show", [](HWND h) { ShowWindow(h, SW_SHOW); });
}

Status Win32Window::hide() {
  return command("hide", [](HWND h) { ShowWindow(h, SW_HIDE); });
}

Status Win32Window::minimize() {
  auto self = shared_from_this();
  return command("minimize", [self](HWND h) {
    // Remembers that the program asked for this minimise; restore_now reads and clears it.
    self->minimise_asked_ = true;
    ShowWindow(h, SW_MINIMIZE);
  });
}

// Must run on the window's thread. If a command had minimised the window, this also opens a
// one-second span in which WM_SYSCOMMAND drops one minimise request. Restored at tick 5000, the
// limit is 6000: a request at 5400 is swallowed, one at 6200 goes through. The flag is cleared
// here, so a later restore without a new minimise() does not open another span.
void Win32Window::restore_now(HWND h) {
  if (!IsIconic(h)) return;
  if (std::exchange(minimise_asked_, false)) stale_minimise_until_ = GetTickCount64() + 1000;
  ShowWindow(h, SW_RESTORE);
}

Status Win32Window::unminimize() {
  auto self = shared_from_this();
  return command("unminimize", [self](HWND h) { self->restore_now(h); });
}

Status Win32Window::maximize() {
  return command("maximize", [](HWND h) { ShowWindow(h, SW_MAXIMIZE); });
}

Status Win32Window::unmaximize() {
  return command("unmaximize", [](HWND h) {
    // SW_RESTORE would also bring back a minimised window, so it is used only on a maximised one.
    if (IsZoomed(h)) ShowWindow(h, SW_RESTORE);
  });
}

Result<bool> Win32Window::is_maximized() {
  return on_window<bool>("is maximized", [](HWND h) -> Result<bool> { return IsZoomed(h) != 0; });
}

Result<bool> Win32Window::is_visible() {
  return on_window<bool>("is visible",
                         [](HWND h) -> Result<bool> { return IsWindowVisible(h) != 0; });
}

Status Win32Window::set_focus() {
  return command("set focus", [](HWND h) {
    SetForegroundWindow(h);
    // SetFocus works only for windows of the calling thread, one reason this has to run on the
    // loop. The focus then reaches the engine through WM_SETFOCUS.
    SetFocus(h);
  });
}

Status Win32Window::set_always_on_top(bool on) {
  return on_window<void>("set always on top", [on](HWND h) -> Status {
    // The zero position and size are ignored because of the flags; just the stacking order
    // changes.
    if (!SetWindowPos(h, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                      SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE))
      return base::fail(last_error_text());
    return {};
  });
}

Status Win32Window::set_decorations(bool on) {
  auto self = shared_from_this();
  return command("set decorations", [self, on](HWND h) {
    // Set before the style changes, because the SetWindowPos below makes the system send
    // WM_NCCALCSIZE, whose handler reads decorated_.
    self->decorated_ = on;
    LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    // The style is rebuilt from a constant, so the bits that record the current state are carried
    // over. Without them a visible or maximised window would no longer be marked as such.
    const LONG_PTR keep = style & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    style = keep | static_cast<LONG_PTR>(on ? kDecorated : kUndecorated);
    // The same mask as in create: a fixed-size window must not regain its sizing frame when
    // decorations are switched.
    if (!self->resizable_) style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    SetWindowLongPtrW(h, GWL_STYLE, style);
    SetWindowPos(h, nullptr, 0, 0, 0, 0, kStyleChanged);
  });
}

Status Win32Window::set_shadow(bool on) {
  return on_window<void>("set shadow", [on](HWND h) -> Status {
    // A one-pixel frame of the compositor's makes it draw the shadow of a window without
    // a caption.
    const MARGINS margins{on ? 1 : 0, on ? 1 : 0, on ? 1 : 0, on ? 1 : 0};
    const HRESULT hr = DwmExtendFrameIntoClientArea(h, &margins);
    if (FAILED(hr)) return base::fail(error_text(static_cast<DWORD>(hr)));
    return {};
  });
}

Status Win32Window::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                         std::uint8_t) {
  auto self = shared_from_this();
  return command("window background", [self, r, g, b](HWND h) {
    // The brush is used in WM_PAINT, not for erasing, so the whole client area is invalidated to
    // bring the new colour up. The fourth component is ignored, as a solid brush has no alpha.
    self->background_.reset(CreateSolidBrush(RGB(r, g, b)));
    InvalidateRect(h, nullptr, TRUE);
  });
}

Status Win32Window::destroy() {
  // Goes straight to WM_DESTROY: no close_requested event is delivered, so a handler cannot
  // prevent it, but the destroyed event still follows.
  return command("destroy", [](HWND h) { DestroyWindow(h); });
}

Status Win32Window::bring_to_front() {
  auto self = shared_from_this();
  return command("bring to front", [self](HWND h) {
    // Restoring comes first, since SW_SHOW leaves a minimised window minimised.
    self->restore_now(h);
    ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
  });
}

// Returns true once the window has the alpha asked for, and false when the system refuses or the
// command could not run. Full opacity (255) takes the layered style off altogether; a lower value
// adds it if needed and then sets the alpha.
bool Win32Window::apply_native_alpha(std::uint8_t alpha) {
  auto shown = on_window<bool>("native alpha", [alpha](HWND h) -> Result<bool> {
    const LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
    const bool layered = (ex & WS_EX_LAYERED) != 0;
    if (alpha == 255) {
      if (layered) {
        SetWindowLongPtrW(h, GWL_EXSTYLE, ex & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
        SetWindowPos(h, nullptr, 0, 0, 0, 0, kStyleChanged);
      }
      return true;
    }
    if (!layered) {
      SetWindowLongPtrW(h, GWL_EXSTYLE, ex | WS_EX_LAYERED);
      SetWindowPos(h, nullptr, 0, 0, 0, 0, kStyleChanged);
    }
    if (SetLayeredWindowAttributes(h, 0, alpha, LWA_ALPHA)) return true;
    // A layered window without attributes is not drawn at all: back to opaque.
    if (!layered) {
      // ex was read before the style was added, so writing it back undoes only this call's change.
      // A window that was layered already is left with its earlier attributes.
      SetWindowLongPtrW(h, GWL_EXSTYLE, ex);
      SetWindowPos(h, nullptr, 0, 0, 0, 0, kStyleChanged);
    }
    return false;
  });
  return shown && *shown;
}

Status Win32Window::hide_native() {
  return command("hide native", [](HWND h) { ShowWindow(h, SW_HIDE); });
}

// --- events ----------------------------------------------------------------------------------

void Win32Window::deliver(WindowEvent& event) {
  // A handler may drop the last other reference to this window, so one is held until the event has
  // been delivered.
  auto keep = shared_from_this();
  if (auto app = app_.lock()) app->window_event(*this, event);
}

LRESULT CALLBACK Win32Window::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // This is so after WM_DESTROY has cleared the pointer: the messages that still follow, such as
  // WM_NCDESTROY, get the default handling.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

// Tells the system which part of the window a screen point belongs to. It then moves or resizes
// the window itself and picks the matching cursor. The edges count only while the window is
// resizable and not maximised.
LRESULT Win32Window::hit_test(LPARAM lp) const {
  // Screen coordinates are negative on a monitor left of or above the primary one, and these
  // macros keep the sign. LOWORD would turn -100 into 65436.
  POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  ScreenToClient(hwnd_.get(), &p);
  RECT r;
  GetClientRect(hwnd_.get(), &r);
  // The geometry is in the page's pixels; the client area is in the monitor's.
  const double scale = GetDpiForWindow(hwnd_.get()) / 96.0;
  const FrameGeometry frame{frame_.bar_height * scale, frame_.bar_buttons_width * scale,
                            frame_.resize_margin * scale};
  // The bar's filler moves the window (a double click maximises it); its buttons are the page's.
  switch (frame_zone(frame, r.right, r.bottom, p.x, p.y, resizable_ && !IsZoomed(hwnd_.get()))) {
    case FrameZone::north_west:
      return HTTOPLEFT;
    case FrameZone::north_east:
      return HTTOPRIGHT;
    case FrameZone::south_west:
      return HTBOTTOMLEFT;
    case FrameZone::south_east:
      return HTBOTTOMRIGHT;
    case FrameZone::north:
      return HTTOP;
    case FrameZone::south:
      return HTBOTTOM;
    case FrameZone::west:
      return HTLEFT;
    case FrameZone::east:
      return HTRIGHT;
    case FrameZone::caption:
      // An engine that moves the window by the page's own drag regions gets the bar.
      return engine_ && engine_->handles_drag() ? HTCLIENT : HTCAPTION;
    case FrameZone::client:
      break;
  }
  // Client points go to the page as ordinary mouse input.
  return HTCLIENT;
}

LRESULT Win32Window::handle(UINT msg, WPARAM wp, LPARAM lp) {
  // Read once at the start, because WM_DESTROY gives up hwnd_ while the handle is still needed.
  // Cases that break go on to DefWindowProcW with this local; those that return have dealt with
  // the message.
  HWND hwnd = hwnd_.get();
  switch (msg) {
    case WM_NCCALCSIZE:
      // With wp set, lp points to NCCALCSIZE_PARAMS, and rgrc[0] holds the new window rectangle.
      // Whatever it holds on return becomes the client area, so leaving it alone removes the
      // frame.
      if (wp && !decorated_) {
        // The whole window is client area; maximised, the frame that hangs past the screen's
        // edge is taken off.
        if (IsZoomed(hwnd)) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
          // With a frame of 4 and a padding of 4, fx is 8: a maximised window from -8 to 1928 gets
          // a client area from 0 to 1920.
          const int fx = GetSystemMetrics(SM_CXFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
          const int fy = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
          params->rgrc[0].left += fx;
          params->rgrc[0].right -= fx;
          params->rgrc[0].top += fy;
          params->rgrc[0].bottom -= fy;
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      if (!decorated_) return hit_test(lp);
      break;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of wp itself, so they are masked off before comparing.
      if ((wp & 0xFFF0) == SC_MINIMIZE && stale_minimise_until_ != 0) {
        const bool stale = GetTickCount64() < stale_minimise_until_;
        // Cleared whether or not the request came in time, so at most one minimise is dropped per
        // restore.
        stale_minimise_until_ = 0;
        if (stale) return 0;
      }
      break;
    case WM_ERASEBKGND:
      // Claims the background is erased, so nothing is painted ahead of WM_PAINT, which would show
      // as flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint also validates the update region. It is needed even with nothing to draw, or
      // the system would keep sending WM_PAINT.
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      // The background goes first, so what the engine paints lies on top of it.
      if (background_) FillRect(dc, &r, background_.get());
      if (engine_) engine_->paint(dc, r);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_CLOSE: {
      WindowEvent event{};
      event.kind = WindowEvent::Kind::close_requested;
      deliver(event);
      // The event was passed by reference and handled before deliver returned, so the handler's
      // answer can be read here. Only locals are used from this point, because the handler may
      // have let go of this object.
      if (!event.prevent_close) DestroyWindow(hwnd);
      return 0;
    }
    case WM_SIZE:
      if (engine_) {
        // A minimised window has an empty client area, so the engine is told it is hidden and
        // keeps its last size.
        engine_->shown(wp != SIZE_MINIMIZED && IsWindowVisible(hwnd));
        if (wp != SIZE_MINIMIZED) fit_engine();
      }
      break;
    case WM_SHOWWINDOW:
      // The message arrives before the visibility changes, so wp is used; IsWindowVisible would
      // still give the old state.
      if (engine_) engine_->shown(wp != 0 && !IsIconic(hwnd));
      break;
    case WM_MOVE:
      if (engine_) engine_->moved();
      break;
    case WM_SETFOCUS:
      if (engine_) engine_->focus();
      break;
    case WM_ACTIVATE: {
      WindowEvent event{};
      event.kind = WindowEvent::Kind::focus_changed;
      // The high word carries the minimised state, so only the low word is compared. Activation by
      // mouse click and by other means both count as focused.
      event.focused = LOWORD(wp) != WA_INACTIVE;
      deliver(event);
      break;
    }
    case WM_DESTROY: {
      // forget_window may drop the app's reference, so this one keeps the object alive until the
      // case returns.
      auto keep = shared_from_this();
      // Later messages for this handle must not reach an object that may be gone by then.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      // The system is taking the window down: the owner lets go without destroying it again.
      (void)hwnd_.release();
      // The engine goes while the window (and what the engine made in it) still exists.
      engine_ = nullptr;
      if (view_) view_->detach();
      background_.reset();
      if (auto app = app_.lock()) {
        // Done for a quiet destroy too, and before the event, which therefore reaches the app
        // after it was told to forget the window.
        app->forget_window(this);
        if (!quiet_) {
          WindowEvent event{};
          event.kind = WindowEvent::Kind::destroyed;
          app->window_event(*this, event);
        }
      }
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace cinevo::platform::win32
