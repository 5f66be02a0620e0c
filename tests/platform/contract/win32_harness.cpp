// The contract run against the Win32 backend under Wine. Windows are observed with the
// system's own calls from the driver thread (IsIconic, IsZoomed, IsWindowVisible, the
// foreground window, the extended style and the layered alpha); the tray's menu is read from
// the popup the icon opens, and chosen with the keyboard as a user would; URLs reach a small
// recorder program registered as the handler of http, https and mailto.
#include <windows.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/win32/backend.h"
#include "tests/platform/contract/harness.h"
#ifdef CINEVO_CONTRACT_WEBVIEW2
#include "tests/windows/webview2_double/double_api.h"
#endif

namespace cinevo::platform::contract {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the backend names its windows' classes and messages.
constexpr wchar_t kWindowClass[] = L"CinevoWindow";
constexpr wchar_t kTrayClass[] = L"CinevoTray";
constexpr UINT kTrayCallback = WM_APP + 2;
constexpr ULONG_PTR kCheckItem = 1;

// The backend's own UTF-8/UTF-16 conversions.
using win32::narrow;
using win32::widen;

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

fs::path own_folder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// Checks every 10 ms until `pred` holds, at most `within`.
template <class F>
bool until(F pred, std::chrono::milliseconds within = 10s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

HWND open_popup() {
  HWND found = nullptr;
  until([&] {
    found = FindWindowW(L"#32768", nullptr);
    return found && IsWindowVisible(found);
  });
  return found && IsWindowVisible(found) ? found : nullptr;
}

#ifdef CINEVO_CONTRACT_WEBVIEW2
template <class F>
F double_call(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"WebView2Loader.dll"), name)));
}

void on_double_thread(WebView& view, std::function<void()> step) {
  if (auto app = view.app()) (void)app->post(std::move(step));
}
#endif

class Win32Harness final : public Harness {
 public:
  std::string backend() const override { return "win32"; }

  std::unique_ptr<Builder> builder() override { return create_builder({"contract"}); }

  AppContext context() override {
    AppContext context;
    context.product_name = "Cinevo Contract";
    context.identifier = "org.cinevo.contract";
    context.package.name = "cinevo-contract";
    return context;
  }

  void started(const std::shared_ptr<App>&) override {}

  void pass_time(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

  std::optional<std::string> cannot(Ability ability) override {
    switch (ability) {
#ifdef CINEVO_CONTRACT_WEBVIEW2
      // The WebView2 test double runs scripts with the system's JScript.
      case Ability::run_scripts:
      case Ability::web_engine:
        return std::nullopt;
#else
      case Ability::run_scripts:
      case Ability::web_engine:
        return "the stand-in engine shows the application's own pages as their loading look "
               "only (the WebView2 engine's cases run in the webview2 build of this suite)";
#endif
      case Ability::run_programs:
        return "the case's program is a POSIX shell command, which Windows does not have";
      case Ability::tray_host_changes:
        return "Wine's tray host cannot be stopped and started again from the test";
      case Ability::observe_notifications:
        return "Wine shows balloons in its own process, where the test cannot read them";
      case Ability::show_prompts:
#ifdef CINEVO_CONTRACT_WEBVIEW2
        return "WebView2 keeps its own permission prompt; the program shows none over the page";
#else
        return "the stand-in view shows no prompts over its page";
#endif
      case Ability::place_folders:
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> known_fault(const std::string&) override { return std::nullopt; }

  WindowView observe(Window& window) override {
    HWND h = FindWindowW(kWindowClass, widen(window.label()).c_str());
    if (!h) return {};
    WindowView v;
    v.exists = true;
    const bool iconic = IsIconic(h) != 0;
    v.visible = IsWindowVisible(h) != 0 && !iconic;
    v.minimized = iconic;
    v.maximized = IsZoomed(h) != 0;
    const LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
    v.above = (ex & WS_EX_TOPMOST) != 0;
    v.focused = GetForegroundWindow() == h;
    v.opacity = 1.0;
    BYTE alpha = 255;
    DWORD flags = 0;
    if ((ex & WS_EX_LAYERED) && GetLayeredWindowAttributes(h, nullptr, &alpha, &flags) &&
        (flags & LWA_ALPHA))
      v.opacity = alpha / 255.0;
    return v;
  }

  // What the caption's close button and Alt+F4 end in.
  void request_close(Window& window) override {
    if (HWND h = FindWindowW(kWindowClass, widen(window.label()).c_str()))
      PostMessageW(h, WM_CLOSE, 0, 0);
  }

  std::string thread_name() override {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) return {};
    PWSTR name = nullptr;
    if (FAILED(get(GetCurrentThread(), &name))) return {};
    std::string out = narrow(name ? name : L"");
    LocalFree(name);
    return out;
  }

  std::string url(const std::string& path) override { return "http://contract.test" + path; }
  std::string cookie_domain() override { return "contract.test"; }
#ifdef CINEVO_CONTRACT_WEBVIEW2
  // The page's part is played by the WebView2 test double beside this program, on the loop
  // thread where the double's engine runs. "/with-frame" holds a frame of "/framed/"; the
  // ".bin" files are links the engine downloads from ("/cut.bin" breaks off half-way).
  void page_goes_to(WebView& view, const std::string& url) override {
    on_double_thread(view, [this, url] {
      const std::string file = url.substr(0, url.find('?'));
      const bool whole = file == this->url("/file.bin"), cut = file == this->url("/cut.bin");
      if (whole || cut) {
        const std::string body = whole ? std::string(download_body) : std::string(65536, 'x');
        if (cut) double_call<DoubleSetDownloadBreak>("double_set_download_break")(32768);
        const std::string suggested = narrow(
            (fs::path(env(L"USERPROFILE")) / L"Downloads" / (whole ? L"report.bin" : L"cut.bin"))
                .wstring());
        double_call<DoubleSimulateDownload>("double_simulate_download")(
            url.c_str(), suggested.c_str(), body.c_str());
        return;
      }
      const auto navigate = double_call<DoubleSimulateNavigation>("double_simulate_navigation");
      (void)navigate(url.c_str(), 1, 1);
      if (url.ends_with("/with-frame")) (void)navigate(this->url("/framed/").c_str(), 0, 0);
    });
  }
  void page_opens_window(WebView& view, const std::string& url) override {
    on_double_thread(view, [url] {
      double_call<DoubleSimulateNewWindow>("double_simulate_new_window")(url.c_str(), 1);
    });
  }
#else
  void page_goes_to(WebView&, const std::string&) override {}
  void page_opens_window(WebView&, const std::string&) override {}
#endif

  // --- tray ----------------------------------------------------------------------------------

  Result<std::vector<HostMenuEntry>> host_menu(TrayIcon& tray) override {
    std::lock_guard lock(menu_mutex_);
    HWND popup = nullptr;
    auto items = read_menu(tray, popup);
    if (popup) close_popup(popup);
    return items;
  }

  Result<bool> host_shows(TrayIcon& tray) override {
    // What the icon last told the notification area (Wine's tray keeps no per-icon state
    // that another process can read).
    if (!FindWindowW(kTrayClass, widen(tray.id()).c_str()))
      return base::fail("no window of the tray icon " + tray.id());
    // Wine's tray without a desktop's own shows its icons in a window of its own, which it
    // hides when no icon is left to show: the suite's one icon is shown exactly when it is.
    HWND host = FindWindowW(L"__winex11_standalone_tray", nullptr);
    if (!host) return base::fail("no Wine tray window");
    return IsWindowVisible(host) != 0;
  }

  void tray_host(bool, TrayIcon*) override {}

  Status choose(TrayIcon& tray, const std::string& label) override {
    std::lock_guard lock(menu_mutex_);
    HWND popup = nullptr;
    auto items = read_menu(tray, popup);
    if (!items) {
      if (popup) close_popup(popup);
      return base::fail(items.error());
    }
    int presses = 0;
    bool found = false;
    for (const auto& e : *items) {
      if (e.separator) continue;
      ++presses;
      if (e.label == label) {
        found = true;
        break;
      }
    }
    if (!found) {
      close_popup(popup);
      return base::fail("no entry labelled " + label);
    }
    // The keyboard walks the open menu (separators are skipped) and Enter chooses.
    for (int i = 0; i < presses; ++i) key(popup, VK_DOWN);
    key(popup, VK_RETURN);
    if (!until([&] { return !IsWindowVisible(popup); })) return base::fail("the menu stayed open");
    return {};
  }

  Status click(TrayIcon& tray) override {
    HWND h = FindWindowW(kTrayClass, widen(tray.id()).c_str());
    if (!h) return base::fail("no window of the tray icon " + tray.id());
    // What the notification area sends the icon's window for a left click.
    PostMessageW(h, kTrayCallback, 1, WM_LBUTTONDOWN);
    PostMessageW(h, kTrayCallback, 1, WM_LBUTTONUP);
    return {};
  }

  // --- facilities ----------------------------------------------------------------------------

  void prepare_notifications() override {}
  std::vector<std::string> notifications() override { return {}; }

  void prepare_url_handler() override {
    log_ = fs::temp_directory_path() / ("cinevo-opened-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove(log_, ec);
    // The handler inherits the environment of the process that asks the shell.
    SetEnvironmentVariableW(L"CINEVO_URL_LOG", log_.wstring().c_str());
    const std::wstring command =
        L"\"" + (own_folder() / L"cinevo_url_recorder.exe").wstring() + L"\" \"%1\"";
    for (const wchar_t* scheme : {L"http", L"https", L"mailto"}) {
      const std::wstring key = std::wstring(scheme) + L"\\shell\\open\\command";
      RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
      RegSetKeyValueW(HKEY_CLASSES_ROOT, scheme, L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
    }
  }

  std::vector<std::string> opened_urls() override {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  std::optional<fs::path> expected_app_data_dir() override {
    return fs::path(env(L"APPDATA")) / L"org.cinevo.contract";
  }
  std::optional<fs::path> expected_downloads_dir() override {
    return fs::path(env(L"USERPROFILE")) / L"Downloads";
  }

 private:
  static void key(HWND popup, UINT vk) {
    // The menu's modal loop reads the keyboard messages of its thread.
    PostMessageW(popup, WM_KEYDOWN, vk, 0);
    PostMessageW(popup, WM_KEYUP, vk, 0);
  }

  static void close_popup(HWND popup) {
    key(popup, VK_ESCAPE);
    until([&] { return !IsWindowVisible(popup); });
  }

  Result<std::vector<HostMenuEntry>> read_menu(TrayIcon& tray, HWND& popup) {
    HWND h = FindWindowW(kTrayClass, widen(tray.id()).c_str());
    if (!h) return base::fail("no window of the tray icon " + tray.id());
    // The menu as the notification area asks for it from the keyboard: a right click would
    // also report its button events, which the cases count.
    PostMessageW(h, kTrayCallback, 1, WM_CONTEXTMENU);
    popup = open_popup();
    if (!popup) return base::fail("the menu did not open");
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    if (!menu) return base::fail("the open menu has no items");
    std::vector<HostMenuEntry> out;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
      wchar_t text[256] = {};
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_DATA;
      info.dwTypeData = text;
      info.cch = 255;
      if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info))
        return base::fail("menu item " + std::to_string(i) + " cannot be read");
      HostMenuEntry e;
      e.separator = (info.fType & MFT_SEPARATOR) != 0;
      std::wstring label(text);
      // "&&" shows as "&".
      for (std::size_t at = label.find(L"&&"); at != std::wstring::npos;
           at = label.find(L"&&", at + 1))
        label.erase(at, 1);
      e.label = narrow(label);
      e.enabled = !(info.fState & MFS_DISABLED);
      if (info.dwItemData == kCheckItem) e.checked = (info.fState & MFS_CHECKED) != 0;
      out.push_back(std::move(e));
    }
    return out;
  }

  std::mutex menu_mutex_;
  fs::path log_;
};

}  // namespace

std::unique_ptr<Harness> make_harness() { return std::make_unique<Win32Harness>(); }

}  // namespace cinevo::platform::contract
