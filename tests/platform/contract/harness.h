// What a backend's contract run needs beyond the platform interface itself: a builder of the
// backend, a way to let the backend's time pass, and the observations that only something
// outside the backend can make (what the window system shows, what a tray host sees, what a
// notification service received). The cases in contract_test.cpp are written once against
// this and the seam; each backend links them with its own harness (make_harness).
//
// A new backend adds <backend>_harness.cpp defining make_harness(), and an executable of
// contract_test.cpp with it (see CMakeLists.txt here). A case that the backend cannot do for
// real is skipped by cannot(); a contract fault it is known to have, by known_fault(), so the
// suite stays green while the fault is open and names it in every run.
//
// Threads: a case runs its driver on a thread of its own while the backend's event loop runs
// on the test's main thread. Every harness call below is made from the driver thread unless
// it says otherwise; the harness itself posts to the loop where the backend needs that.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace cinevo::platform::contract {

// What the window system shows of one window. Absent: this harness cannot observe it.
struct WindowView {
  bool exists = false;            // the window system has the window (not yet / no longer: false)
  std::optional<bool> visible;    // mapped and viewable (not hidden, not minimised)
  std::optional<bool> minimized;  // iconified
  std::optional<bool> maximized;
  std::optional<bool> above;      // kept above other windows
  std::optional<bool> focused;    // the window system's active window
  std::optional<double> opacity;  // the window's own alpha, 0..1 (1: opaque)
};

// A tray menu entry as a tray host sees it.
struct HostMenuEntry {
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::optional<bool> checked;  // check items only
};

// Things a backend cannot do for real, each asked by the case that needs it.
enum class Ability {
  run_scripts,     // evaluate_script runs JavaScript in the page
  run_programs,    // run_process starts a real program
  place_folders,   // the data and Downloads folders are the system's, not set by the test
  web_engine,      // web views load pages from the network, with cookies and downloads
  tray_host_changes,      // the harness can take the tray host away and bring it back
  observe_notifications,  // the harness can read what the notification service received
  show_prompts,           // WebView::ask_user shows the program's own prompt over the page
};

class Harness {
 public:
  virtual ~Harness() = default;
  virtual std::string backend() const = 0;

  // --- running -------------------------------------------------------------------------------
  // A new builder of the backend. Its run() runs the loop on the calling thread until an exit
  // goes through; the cases start their driver from the run's ready event.
  virtual std::unique_ptr<Builder> builder() = 0;
  virtual AppContext context() = 0;
  // Called from the ready event with the application, before the driver starts.
  virtual void started(const std::shared_ptr<App>& app) = 0;

  // Lets `d` of the backend's time pass: the fake's clock moves, a real backend really waits.
  // Every "let time pass" of the cases goes through this one call.
  virtual void pass_time(std::chrono::milliseconds d) = 0;

  // Why this backend cannot do `ability`; nothing when it can.
  virtual std::optional<std::string> cannot(Ability ability) = 0;
  // A contract fault this backend is known to have, by the name the case gives it; nothing
  // when it has none. The case then skips its remaining checks and names the fault.
  virtual std::optional<std::string> known_fault(const std::string& name) = 0;

  // --- windows -------------------------------------------------------------------------------
  // Cases give each window the title of its label.
  virtual WindowView observe(Window& window) = 0;
  // The window system asks the window to close, as its close button or Alt+F4 would; returns
  // once the request is sent, not when it is handled.
  virtual void request_close(Window& window) = 0;

  // --- threads -------------------------------------------------------------------------------
  // The calling thread's name as the backend gave it (spawn's name).
  virtual std::string thread_name() = 0;

  // --- pages and the engine ------------------------------------------------------------------
  // An absolute URL of the test site for `path`. The site (served for real, or played by the
  // harness) has: any path: a page; "/with-frame": a page holding an iframe of "/framed/";
  // "/file.bin": a download named "report.bin" whose body is download_body(); "/cut.bin": a
  // download whose body breaks off half-way.
  virtual std::string url(const std::string& path) = 0;
  virtual std::string cookie_domain() = 0;
  static constexpr char download_body[] = "cinevo-download-body";
  // The page itself goes to `url` (a link or script), as opposed to WebView::navigate.
  virtual void page_goes_to(WebView& view, const std::string& url) = 0;
  // The page asks for a new window on `url` (window.open).
  virtual void page_opens_window(WebView& view, const std::string& url) = 0;

  // --- tray ----------------------------------------------------------------------------------
  // The menu as a tray host sees it; an error when the host cannot read it.
  virtual Result<std::vector<HostMenuEntry>> host_menu(TrayIcon& tray) = 0;
  // Whether the host is told to show the icon (set_visible).
  virtual Result<bool> host_shows(TrayIcon& tray) = 0;
  // A tray host starts (present) or goes away. `tray`: the icon that exists, if any.
  virtual void tray_host(bool present, TrayIcon* tray) = 0;
  // The user chooses the entry labelled `label` / left-clicks the icon.
  virtual Status choose(TrayIcon& tray, const std::string& label) = 0;
  virtual Status click(TrayIcon& tray) = 0;

  // --- facilities ----------------------------------------------------------------------------
  // Makes a notification service available (before the notification is sent).
  virtual void prepare_notifications() = 0;
  // Every notification the service received, as "title|body".
  virtual std::vector<std::string> notifications() = 0;
  // Makes a default handler for http, https and mailto available that records what it opens.
  virtual void prepare_url_handler() = 0;
  virtual std::vector<std::string> opened_urls() = 0;
  // Where this system keeps the application's data and downloads, when the harness knows.
  virtual std::optional<std::filesystem::path> expected_app_data_dir() = 0;
  virtual std::optional<std::filesystem::path> expected_downloads_dir() = 0;
};

// The linked backend's harness.
std::unique_ptr<Harness> make_harness();

}  // namespace cinevo::platform::contract
