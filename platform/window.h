// A top-level window with its web view, what it is made with, and the events it reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/frame_zones.h"
#include "platform/page_keys.h"
#include "platform/web_view.h"

namespace cinevo::platform {

using base::Result;
using base::Status;

struct UserScript {
  std::string source;
  bool all_frames = true;  // false: the top-level frame only
};

// What a window shows until its page has drawn, and all an engine that cannot show pages
// shows: a colour with one centred line of text.
struct LoadingLook {
  std::uint32_t background = 0xffffff;  // 0xRRGGBB
  std::uint32_t text = 0x000000;
  std::string line;

  bool operator==(const LoadingLook&) const = default;
};

// What a window is made with. Every hook is optional.
struct WindowConfig {
  std::string label;  // unique among the application's windows
  std::string url;  // an app page ("index.html") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool visible = true;
  std::string user_agent;
  std::optional<std::filesystem::path> data_directory;
  bool decorations = true;
  bool shadow = true;
  // Undecorated: where the page's own bar moves the window and how near an edge resizes it.
  FrameGeometry frame;
  LoadingLook loading;
  std::vector<UserScript> scripts;  // document-start scripts, in order
  PageLoadHook on_page_load;
  NavigationHook on_navigation;
  DownloadHook on_download;
  NewWindowHook on_new_window;
  CookieStoreLostHook on_cookie_store_lost;
  PermissionHook on_permission;  // none: every request is denied
  // Event-loop thread, before each of the engine's page processes starts.
  std::function<NotificationOrigins()> notification_origins;
  // The user clicked one of the page's notifications (after the page was told).
  std::function<void()> on_page_notification_click;
  // A window key the page left alone (see page_keys.h), offered to the program first: true
  // when the program carried it out, false for the backend's own form (quit has none).
  std::function<bool(PageCommand)> on_command;
  // The zoom kept for the page at `url` (1.0 when none is), asked as each main-frame page
  // commits; and told when the user zooms it.
  std::function<double(const std::string& url)> zoom_for_page;
  std::function<void(const std::string& url, double level)> on_zoom;
  // Whether a link leads outside the program's service: its context menu then offers "Open
  // Link in Browser" (through open_url).
  std::function<bool(const std::string& url)> is_external_link;
};

// A top-level window holding one web view. Every command may be made from any thread; made
// elsewhere it waits for the loop's answer. A command reports that the window system was asked,
// not that it obeyed (a window manager may refuse focus or placement). Every failure reads
// "<command>: <cause>"; after destroy() every command fails with "window destroyed".
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;
  // Any thread; valid after destroy().
  virtual std::string label() const = 0;
  // Any thread. The window's web view (the same handle every time).
  virtual std::shared_ptr<WebView> webview() = 0;

  // Maps the window (unminimising it is not implied: see bring_to_front).
  virtual Status show() = 0;
  // Unmaps it; it keeps its state and stays in windows().
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  // The window system's current answers (a hidden window is not visible; a minimised one is).
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  // Asks for keyboard focus; the focus_changed event reports what happened.
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  // The window's own background, behind the web view.
  virtual Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;
  // Closes the window for good, without a close_requested event; the destroyed event follows
  // and the window leaves windows(). A second destroy() fails.
  virtual Status destroy() = 0;

  // Native steps. Restores a minimised window, shows it and asks for the foreground.
  virtual Status bring_to_front() = 0;
  // Event-loop thread. Sets the window's own alpha and answers whether the window now shows
  // it; false changes nothing (no native alpha now, e.g. no compositor): callers fall back to
  // the page.
  virtual bool apply_native_alpha(std::uint8_t alpha) = 0;
  // Hides the native window at once (before the platform's own hide).
  virtual Status hide_native() = 0;
};

// Delivered to the builder's window-event handler on the event-loop thread. close_requested
// comes from the window system (the user closed it); when no handler sets prevent_close the
// window is destroyed and destroyed follows. destroyed is the last event of a window.
struct WindowEvent {
  enum class Kind { close_requested, focus_changed, destroyed };
  Kind kind;
  bool focused = false;          // focus_changed
  bool prevent_close = false;    // close_requested: set by a handler to keep the window
};

}  // namespace cinevo::platform
