// What a Win32 window needs of the engine that draws its page. The window knows nothing of any
// engine beyond this class: an engine is one file that derives from Win32Engine and defines
// start_engine, and the build links exactly one such file into the backend.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/engine_view.h"
#include "platform/platform.h"

namespace cinevo::platform::win32 {

// One of the application's embedded pages, as an engine serves it.
struct AppPage {
  std::string mime_type;
  std::string body;
};

// Everything an engine starts from. Handed over on the event-loop thread, once the window is
// made and before it is first shown; the config and the functions outlive the call only as
// copies the engine keeps.
struct EngineStart {
  // The top-level window the engine draws into; its whole client area is the page's.
  HWND window = nullptr;
  const WindowConfig& config;         // user agent, document-start scripts, loading look, ...
  std::filesystem::path data_folder;  // the engine's own profile folder, already made
  // Where the engine reports; the view owns the engine once it is attached.
  std::shared_ptr<EngineView> view;
  std::shared_ptr<TaskQueue> loop;
  // "/index.html" → the embedded page; nothing when the application has no such page.
  std::function<std::optional<AppPage>(const std::string& path)> app_page;
};

// An engine as its window sees it. Every call is made on the event-loop thread while the engine
// is attached to its view; the view destroys the engine at the window's WM_DESTROY, while the
// window (and any child window the engine made in it) still exists.
class Win32Engine : public EngineDriver {
 public:
  // The absolute URL an application page is served at by this engine ("index.html" →
  // "<scheme>://.../index.html"); the view loads application pages through it.
  virtual std::string page_url(const std::string& page) const = 0;

  // The window's client area, in the window's own pixels, now that it was made or resized.
  // The engine fills all of it: the bar is drawn by the page, not by the window.
  virtual void fit(const RECT& client) = 0;
  // The window was shown, hidden or minimised (`visible` false): an engine may stop drawing.
  virtual void shown(bool /*visible*/) {}
  // The window moved on the screen: an engine with pop-ups of its own places them again.
  virtual void moved() {}
  // The window got the keyboard focus; the engine takes it over.
  virtual void focus() = 0;
  // WM_PAINT of the client area. An engine drawing into a surface of its own (a child window)
  // paints nothing here; the window has filled `client` with its background colour first.
  virtual void paint(HDC /*dc*/, const RECT& /*client*/) {}
  // True when the engine itself moves the window by the page's bar (the page's drag regions);
  // the window then hit-tests only its resize edges. False: the window answers the bar's
  // caption zone by hit-testing, which reaches it only where no child window covers the bar.
  virtual bool handles_drag() const = 0;
};

// The engine of this build for one window; its failure fails the window's creation with the
// engine's own text. Defined once per engine file.
Result<std::unique_ptr<Win32Engine>> start_engine(const EngineStart& start);

}  // namespace cinevo::platform::win32
