// Microsoft Edge WebView2 as the engine of a Win32 window. The runtime is the system's; the
// program carries only its loader (WebView2Loader.dll) and finds it at run time.
//
// Everything the engine does is asynchronous and answers on this (the UI) thread through the
// message loop: the environment, then the controller, then each script registration. Until
// the last of them has answered, what the view asks for (loads, scripts, the background) is
// kept and carried out in order once the engine is up, so the document-creation scripts are
// registered before the first navigation.
#include <windows.h>
// After windows.h, which it needs.
#include <shlwapi.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/engine_win32.h"
#include "platform/win32/webview2_com_win32.h"

namespace cinevo::platform::win32 {
namespace {

using namespace webview2;  // NOLINT(google-build-using-namespace): the driver's own helpers

// Switched off for every page: the engine's own pop-up surfaces that sit outside the page
// (download and PDF bubbles) and SmartScreen, which sends every visited URL to a service.
constexpr wchar_t kBrowserArguments[] =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
// The origin the application's embedded pages are served from. WebView2 serves them from its
// resource request event; ".localhost" names never leave the machine.
constexpr char kPageOrigin[] = "https://app.localhost";
// Whether the page would ask before it goes: its beforeunload handlers run on an event of the
// kind the engine sends, which a handler cancels or gives a text (a handler's return value
// counts as one). The page tests run this text in Chromium.
constexpr wchar_t kLeaveCheck[] = LR"js((function () {
  try {
    var e = document.createEvent('BeforeUnloadEvent');
    e.initEvent('beforeunload', false, true);
    window.dispatchEvent(e);
    return e.defaultPrevented || e.returnValue !== '';
  } catch (x) {
    return false;
  }
})())js";
// A navigation of the program's own that only brings the page's beforeunload: the engine asks
// the page before the navigation starts, and the driver ends it as it starts.
constexpr char kLeaveUrl[] = "https://app.localhost/__leave__";
constexpr char kRuntimeTitle[] = "Microsoft Edge WebView2 Runtime";
constexpr char kRuntimeUrl[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

std::string path_of(const std::string& url) {
  const std::string origin = std::string(kPageOrigin) + "/";
  if (url.rfind(origin, 0) != 0) return {};
  std::string path = url.substr(origin.size() - 1);
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
  return path;
}

std::string cookie_text(const std::string& what, HRESULT hr) {
  return what.empty() ? hresult_text(hr) : what + ": " + hresult_text(hr);
}

// The message of a program that cannot start without the runtime. Modal: the test finds it by
// its title; the user reads it, and the program ends.
//
// The box runs on a thread of its own while this one answers only the messages sent to its
// windows: the loop's posted work (its tasks, a quit) waits until the box is answered instead
// of running inside the box's modal loop, where a quit would close it before it was seen.
struct NoRuntimeBox {
  std::wstring text, caption;
  int answer = 0;
  DWORD error = 0;
};

DWORD WINAPI show_no_runtime_box(LPVOID param) {
  auto* box = static_cast<NoRuntimeBox*>(param);
  box->answer = MessageBoxW(nullptr, box->text.c_str(), box->caption.c_str(),
                            MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  if (box->answer == 0) box->error = GetLastError();
  return 0;
}

void say_no_runtime(const std::string& title) {
  const std::string app = title.empty() ? std::string("This program") : title;
  const std::string text = app + " shows its pages with the " + kRuntimeTitle +
                           ", which is not installed on this computer.\n\nGet it from " +
                           kRuntimeUrl + " and start " + app + " again.";
  NoRuntimeBox box{base::widen(text), base::widen(kRuntimeTitle)};
  HANDLE thread = CreateThread(nullptr, 0, show_no_runtime_box, &box, 0, nullptr);
  if (!thread) {
    (void)show_no_runtime_box(&box);
  } else {
    for (;;) {
      const DWORD woke = MsgWaitForMultipleObjectsEx(1, &thread, INFINITE, QS_SENDMESSAGE, 0);
      if (woke != WAIT_OBJECT_0 + 1) break;  // the box's end, or a failed wait
      MSG msg;
      (void)PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    (void)WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (box.answer == 0) {
    std::fprintf(stderr, "web view: the message box about the missing %s could not be shown: %s\n",
                 kRuntimeTitle, hresult_text(HRESULT_FROM_WIN32(box.error)).c_str());
    std::fflush(stderr);
  }
}

class Webview2Cookie final : public EngineCookie {
 public:
  explicit Webview2Cookie(Com<ICoreWebView2Cookie> cookie) : cookie_(std::move(cookie)) {}
  Status set_expires(double seconds) override { return check(cookie_->put_Expires(seconds)); }
  Status set_http_only(bool on) override { return check(cookie_->put_IsHttpOnly(on)); }
  Status set_secure(bool on) override { return check(cookie_->put_IsSecure(on)); }
  Status set_same_site(SameSite same_site) override {
    COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
    if (same_site == SameSite::none) kind = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE;
    if (same_site == SameSite::strict) kind = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT;
    return check(cookie_->put_SameSite(kind));
  }
  ICoreWebView2Cookie* get() const { return cookie_.get(); }

 private:
  Com<ICoreWebView2Cookie> cookie_;
};

Cookie read_cookie(ICoreWebView2Cookie* c) {
  Cookie out;
  LPWSTR s = nullptr;
  if (SUCCEEDED(c->get_Name(&s))) out.name = take_string(s);
  s = nullptr;
  if (SUCCEEDED(c->get_Value(&s))) out.value = take_string(s);
  s = nullptr;
  if (SUCCEEDED(c->get_Domain(&s))) out.domain = take_string(s);
  s = nullptr;
  if (SUCCEEDED(c->get_Path(&s))) out.path = take_string(s);
  BOOL session = FALSE;
  double expires = 0;
  if (SUCCEEDED(c->get_IsSession(&session)) && !session && SUCCEEDED(c->get_Expires(&expires)))
    out.expires = static_cast<std::int64_t>(expires);
  BOOL flag = FALSE;
  if (SUCCEEDED(c->get_IsSecure(&flag))) out.secure = flag != FALSE;
  if (SUCCEEDED(c->get_IsHttpOnly(&flag))) out.http_only = flag != FALSE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind{};
  if (SUCCEEDED(c->get_SameSite(&kind))) {
    out.same_site = kind == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE     ? SameSite::none
                    : kind == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT ? SameSite::strict
                                                                        : SameSite::lax;
  }
  return out;
}

// Whether the engine's form of a URL is the one the program asked for.
bool same_url(const std::string& asked, const std::string& reported) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::string a = lower(asked);
  std::string b = lower(reported);
  if (a == b) return true;
  return a + "/" == b;
}

LoadFailure failure_of(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
      return LoadFailure::stopped;
    default:
      return LoadFailure::error;
  }
}

class Webview2Engine final : public Win32Engine {
 public:
  explicit Webview2Engine(const EngineStart& start)
      : window_(start.window),
        view_(start.view.get()),
        app_(start.view->app()),
        loop_(start.loop),
        title_(start.config.title),
        user_agent_(start.config.user_agent),
        scripts_(start.config.scripts),
        data_folder_(start.data_folder),
        app_page_(start.app_page),
        frame_(start.config.frame),
        resizable_(start.config.resizable),
        zoom_for_page_(start.config.zoom_for_page),
        on_zoom_(start.config.on_zoom) {}

  ~Webview2Engine() override {
    *alive_ = false;
    release_waiting(base::fail("the web view was closed before its engine was up"));
    // Closing the controller takes its child window down while the parent still exists.
    if (controller_) (void)controller_->Close();
  }

  Status start(const Loader& loader);

  // --- Win32Engine ---
  std::string page_url(const std::string& page) const override {
    std::string path = page;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return kPageOrigin + path;
  }
  void fit(const RECT& client) override {
    client_ = client;
    if (controller_) (void)controller_->put_Bounds(bounds());
  }
  void shown(bool visible) override {
    if (controller_) (void)controller_->put_IsVisible(visible);
  }
  void moved() override {
    if (controller_) (void)controller_->NotifyParentWindowPositionChanged();
  }
  void focus() override {
    if (controller_) (void)controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  bool handles_drag() const override { return app_regions_; }

  // --- EngineDriver ---
  void load(const std::string& url) override;
  void run_script(const std::string& script) override;
  Status set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override;
  std::string current_url() override;
  void list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override;
  void delete_cookie(const Cookie& cookie, std::function<void(Status)> done) override;
  void clear_data(std::function<void(Status)> done) override;
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override;
  void add_cookie(std::unique_ptr<EngineCookie> cookie,
                  std::function<void(Status)> answered) override;
  // AddOrUpdateCookie answers with an HRESULT and has no completion: it says the cookie was
  // handed over, not that it is stored.
  bool confirms_stored() const override { return false; }
  Status cookie_writer_ready() override;
  void when_up(std::function<void(Status)> go) override;
  Status try_close() override;
  void watch_network(bool) override {}

 private:
  // A handler that does nothing once the engine is gone (the runtime may still call it).
  template <class I, class Fn>
  Com<I> on(const IID& iid, Fn fn) {
    return handler<I>(iid, [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)](
                               auto... args) -> HRESULT {
      if (auto a = alive.lock(); !a || !*a) return S_OK;
      return fn(args...);
    });
  }
  RECT bounds() const;
  // try_close's check answered: the page goes, or its prompt is brought.
  void leave_checked(bool page_asks);
  void environment_made(HRESULT hr, ICoreWebView2Environment* env);
  void controller_made(HRESULT hr, ICoreWebView2Controller* controller);
  void configure();
  void listen();
  void script_registered();
  void ready_now();
  void release_waiting(const Status& up);
  void fail_setup(const std::string& cause, bool no_runtime_here);
  void start_again();
  Result<Com<ICoreWebView2CookieManager>> cookie_manager();
  HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool main_frame);
  HRESULT navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT download_starting(ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT serve_page(ICoreWebView2WebResourceRequestedEventArgs* args);
  void navigate_now(const std::string& url);

  const HWND window_;
  EngineView* const view_;  // owns this engine
  std::weak_ptr<App> app_;
  std::shared_ptr<TaskQueue> loop_;
  const std::string title_;
  const std::string user_agent_;
  const std::vector<UserScript> scripts_;
  const std::filesystem::path data_folder_;
  const std::function<std::optional<AppPage>(const std::string&)> app_page_;
  const FrameGeometry frame_;
  const bool resizable_;
  const std::function<double(const std::string&)> zoom_for_page_;
  const std::function<void(const std::string&, double)> on_zoom_;
  // The zoom the engine shows as far as the driver knows: what it set at the page's commit, or
  // what the engine last reported. Only a change from it is the user's.
  double zoom_ = 1.0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> web_;
  RECT client_{};
  bool app_regions_ = false;
  std::size_t scripts_waiting_ = 0;
  bool ready_ = false;
  // What was asked for before the engine was up, in order.
  struct Pending {
    enum class Kind { load, script } kind;
    std::string text;
  };
  std::deque<Pending> pending_;
  // Cookie and data calls made before the controller exists (the window is made first, and the
  // engine after it), in order.
  std::vector<std::function<void(Status)>> waiting_;
  std::optional<COREWEBVIEW2_COLOR> background_;
  // The program's last Navigate until its NavigationStarting, which is not the page's and
  // skips the hook.
  std::optional<std::string> own_navigation_;
  // The main-frame navigation reported as started (events of others, such as one a hook
  // cancelled, are not this view's), its target, whether its document (not an error page)
  // arrived, and whether it turned into a download.
  std::optional<UINT64> navigation_;
  std::string target_;
  bool committed_ = false;
  bool became_download_ = false;
  // try_close's navigation is under way: its start means the page let itself go.
  bool leaving_ = false;
  // The browser process ended and the engine is being made again: its failures are no longer
  // the setup's, and the page is loaded again once it is up.
  bool restarting_ = false;
};

RECT Webview2Engine::bounds() const {
  RECT r = client_;
  // The engine's child window takes every press over the page, the window's edges included:
  // a resizable, unmaximised window keeps its resize margin out of it, so its own hit test
  // still sees the edges. The bar's band is left to the page, which drags through app regions.
  if (resizable_ && frame_.resize_margin > 0 && !IsZoomed(window_)) {
    const double scale = GetDpiForWindow(window_) / 96.0;
    const int m = static_cast<int>(frame_.resize_margin * scale / 2);
    r.left += m;
    r.right -= m;
    r.bottom -= m;
    r.top += m;
  }
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

Status Webview2Engine::start(const Loader& loader) {
  auto options = EnvironmentOptions::make(kBrowserArguments);
  const std::wstring folder = data_folder_.wstring();
  HRESULT hr = loader.create_environment(
      nullptr, folder.empty() ? nullptr : folder.c_str(), options.get(),
      on<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [this](HRESULT result, ICoreWebView2Environment* env) {
            environment_made(result, env);
            return S_OK;
          })
          .get());
  // Without a runtime the loader may fail here at once, without calling back.
  if (FAILED(hr)) return base::fail(hresult_text(hr));
  return {};
}

void Webview2Engine::fail_setup(const std::string& cause, bool no_runtime_here) {
  if (restarting_) {
    // A running program is not ended for it: the window keeps its last picture.
    std::fprintf(stderr, "web view: the engine could not be made again: %s\n", cause.c_str());
    restarting_ = false;
    release_waiting(base::fail("the engine could not be made again: " + cause));
    return;
  }
  // The window was made already; the application cannot go on without its page. This is a
  // failure of the application's setup, which ends the program with 101.
  std::fprintf(stderr, "Failed to setup app: WebView2: %s\n", cause.c_str());
  std::fflush(stderr);
  if (no_runtime_here) say_no_runtime(title_);
  if (auto app = app_.lock()) {
    app->cleanup_before_exit();
    app->exit_process(101);
    return;
  }
  ExitProcess(101);
}

void Webview2Engine::environment_made(HRESULT hr, ICoreWebView2Environment* env) {
  if (FAILED(hr) || !env) {
    fail_setup("environment: " + hresult_text(FAILED(hr) ? hr : E_POINTER), no_runtime(hr));
    return;
  }
  environment_ = Com<ICoreWebView2Environment>::share(env);
  hr = environment_->CreateCoreWebView2Controller(
      window_, on<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   [this](HRESULT result, ICoreWebView2Controller* controller) {
                     controller_made(result, controller);
                     return S_OK;
                   })
                   .get());
  if (FAILED(hr)) fail_setup("controller: " + hresult_text(hr), false);
}

void Webview2Engine::controller_made(HRESULT hr, ICoreWebView2Controller* controller) {
  if (FAILED(hr) || !controller) {
    fail_setup("controller: " + hresult_text(FAILED(hr) ? hr : E_POINTER), false);
    return;
  }
  controller_ = Com<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller_->get_CoreWebView2(web_.put())) || !web_) {
    fail_setup("CoreWebView2: no web view from the controller", false);
    return;
  }
  if (client_.right == 0 && client_.bottom == 0) GetClientRect(window_, &client_);
  (void)controller_->put_Bounds(bounds());
  (void)controller_->put_IsVisible(TRUE);
  configure();
  listen();
  // The page scripts first; the first navigation waits for the last registration's answer.
  scripts_waiting_ = scripts_.size();
  for (const auto& script : scripts_) {
    // The bar's script refuses sub-frames itself: WebView2 runs every document-creation script
    // in every frame.
    const HRESULT added = web_->AddScriptToExecuteOnDocumentCreated(
        base::widen(script.source).c_str(),
        on<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [this](HRESULT result, LPCWSTR) {
              if (FAILED(result))
                std::fprintf(stderr, "web view: a page script was refused: %s\n",
                             hresult_text(result).c_str());
              script_registered();
              return S_OK;
            })
            .get());
    if (FAILED(added)) {
      std::fprintf(stderr, "web view: a page script was refused: %s\n",
                   hresult_text(added).c_str());
      script_registered();
    }
  }
  if (scripts_.empty()) ready_now();
  release_waiting({});
}

void Webview2Engine::configure() {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(web_->get_Settings(settings.put())) || !settings) return;
  // The shipped program opens no developer tools; the engine's own conveniences (context menu,
  // zoom, find, print, spell check, its permission prompt) stay as they are.
  (void)settings->put_AreDevToolsEnabled(FALSE);
  (void)settings->put_IsStatusBarEnabled(FALSE);
  if (auto s2 = settings.as<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2);
      s2 && !user_agent_.empty())
    (void)s2->put_UserAgent(base::widen(user_agent_).c_str());
  // The bar's filler carries app-region: drag; the engine then moves the window by it and
  // maximises on a double click. Runtimes before this setting get no drag from the bar.
  if (auto s9 = settings.as<ICoreWebView2Settings9>(IID_ICoreWebView2Settings9))
    app_regions_ = SUCCEEDED(s9->put_IsNonClientRegionSupportEnabled(TRUE));
  if (background_) {
    if (auto c2 = controller_.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
      (void)c2->put_DefaultBackgroundColor(*background_);
  }
}

void Webview2Engine::listen() {
  EventRegistrationToken token{};
  (void)web_->add_NavigationStarting(
      on<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return navigation_starting(args, true);
          })
          .get(),
      &token);
  // Navigations of frames arrive apart from the main frame's.
  (void)web_->add_FrameNavigationStarting(
      on<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return navigation_starting(args, false);
          })
          .get(),
      &token);
  (void)web_->add_ContentLoading(
      on<ICoreWebView2ContentLoadingEventHandler>(
          IID_ICoreWebView2ContentLoadingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
            BOOL error_page = FALSE;
            UINT64 id = 0;
            if (args) {
              (void)args->get_IsErrorPage(&error_page);
              (void)args->get_NavigationId(&id);
            }
            if (error_page || !navigation_ || *navigation_ != id) return S_OK;
            committed_ = true;
            const std::string url = current_url();
            // The page's kept zoom. Set by the host, it takes effect at once with no
            // ZoomFactorChanged, and the user's zoom of the page before is dropped.
            if (zoom_for_page_) {
              const double level = zoom_for_page_(url);
              if (level > 0 && SUCCEEDED(controller_->put_ZoomFactor(level))) zoom_ = level;
            }
            view_->load_committed(url);
            return S_OK;
          })
          .get(),
      &token);
  (void)web_->add_NavigationCompleted(
      on<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            return navigation_completed(args);
          })
          .get(),
      &token);
  (void)web_->add_NewWindowRequested(
      on<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!args) return S_OK;
            LPWSTR uri = nullptr;
            (void)args->get_Uri(&uri);
            // Handled without a new web view: the engine opens no window of its own.
            (void)args->put_Handled(TRUE);
            view_->new_window_requested(take_string(uri));
            return S_OK;
          })
          .get(),
      &token);
  (void)web_->add_ProcessFailed(on<ICoreWebView2ProcessFailedEventHandler>(
                                    IID_ICoreWebView2ProcessFailedEventHandler,
                                    [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                                      return process_failed(a);
                                    })
                                    .get(),
                                &token);
  (void)web_->add_WindowCloseRequested(
      on<ICoreWebView2WindowCloseRequestedEventHandler>(
          IID_ICoreWebView2WindowCloseRequestedEventHandler,
          [this](ICoreWebView2*, IUnknown*) {
            view_->leave_allowed();
            return S_OK;
          })
          .get(),
      &token);
  if (auto web4 = web_.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    (void)web4->add_DownloadStarting(
        on<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              return download_starting(args);
            })
            .get(),
        &token);
  }
  // The application's own pages.
  const std::wstring filter = base::widen(std::string(kPageOrigin) + "/*");
  (void)web_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  (void)web_->add_WebResourceRequested(
      on<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return serve_page(args);
          })
          .get(),
      &token);
  // The user zoomed the page (the engine's own keys, the wheel, a pinch), or the engine brought a
  // level the driver set into its range: the page's zoom is kept from it.
  (void)controller_->add_ZoomFactorChanged(
      on<ICoreWebView2ZoomFactorChangedEventHandler>(
          IID_ICoreWebView2ZoomFactorChangedEventHandler,
          [this](ICoreWebView2Controller* controller, IUnknown*) {
            double level = 0;
            if (!controller || FAILED(controller->get_ZoomFactor(&level)) || level <= 0 ||
                level == zoom_)
              return S_OK;
            zoom_ = level;
            if (on_zoom_) on_zoom_(current_url(), level);
            return S_OK;
          })
          .get(),
      &token);
  // The engine's task manager (Shift+Esc) is not the program's; every other key of the engine
  // (find, zoom, print, reload) stays.
  (void)controller_->add_AcceleratorKeyPressed(
      on<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
          [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            UINT key = 0;
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            if (!args || FAILED(args->get_VirtualKey(&key)) || FAILED(args->get_KeyEventKind(&kind)))
              return S_OK;
            if (key == VK_ESCAPE && (GetKeyState(VK_SHIFT) & 0x8000) &&
                (kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
                 kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN))
              (void)args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
}

void Webview2Engine::script_registered() {
  if (scripts_waiting_ > 0 && --scripts_waiting_ == 0) ready_now();
}

void Webview2Engine::ready_now() {
  ready_ = true;
  if (std::exchange(restarting_, false)) view_->content_process_gone("ended with the browser");
  while (!pending_.empty() && web_) {
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    if (next.kind == Pending::Kind::load)
      navigate_now(next.text);
    else
      (void)web_->ExecuteScript(base::widen(next.text).c_str(), nullptr);
  }
}

void Webview2Engine::when_up(std::function<void(Status)> go) {
  if (controller_ && web_) return go({});
  waiting_.push_back(std::move(go));
}

void Webview2Engine::release_waiting(const Status& up) {
  // A call released here may ask for more; those go straight through or wait again.
  auto calls = std::exchange(waiting_, {});
  for (auto& go : calls) go(up);
}

void Webview2Engine::navigate_now(const std::string& url) {
  own_navigation_ = url;
  const HRESULT hr = web_->Navigate(base::widen(url).c_str());
  if (FAILED(hr)) {
    own_navigation_.reset();
    (void)view_->load_failed(url, LoadFailure::error, false);
  }
}

void Webview2Engine::load(const std::string& url) {
  if (!ready_) {
    // Only the latest load matters, but scripts asked for between loads keep their place.
    pending_.push_back({Pending::Kind::load, url});
    return;
  }
  navigate_now(url);
}

void Webview2Engine::run_script(const std::string& script) {
  if (!ready_) {
    pending_.push_back({Pending::Kind::script, script});
    return;
  }
  (void)web_->ExecuteScript(base::widen(script).c_str(), nullptr);
}

Status Webview2Engine::set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) {
  // WebView2 refuses any alpha between fully clear and opaque.
  if (a != 0 && a != 255) return base::fail("WebView2 takes an alpha of 0 or 255 only");
  const COREWEBVIEW2_COLOR colour{a, r, g, b};
  background_ = colour;
  if (!controller_) return {};
  auto c2 = controller_.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (!c2) return base::fail("the runtime has no ICoreWebView2Controller2");
  return check(c2->put_DefaultBackgroundColor(colour));
}

std::string Webview2Engine::current_url() {
  if (!web_) return {};
  LPWSTR uri = nullptr;
  if (FAILED(web_->get_Source(&uri))) return {};
  std::string url = take_string(uri);
  return url == "about:blank" && !committed_ ? std::string() : url;
}

HRESULT Webview2Engine::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args,
                                            bool main_frame) {
  if (!args) return S_OK;
  LPWSTR raw = nullptr;
  (void)args->get_Uri(&raw);
  const std::string uri = take_string(raw);
  BOOL redirected = FALSE;
  (void)args->get_IsRedirected(&redirected);
  if (main_frame && leaving_ && same_url(kLeaveUrl, uri)) {
    // The page's beforeunload let it go ("Stay" would have ended the navigation before this).
    leaving_ = false;
    (void)args->put_Cancel(TRUE);
    view_->leave_allowed();
    return S_OK;
  }
  if (!main_frame) {
    if (view_->navigation_requested(Navigation{uri, false}) == Decision::cancel)
      (void)args->put_Cancel(TRUE);
    return S_OK;
  }
  if (redirected) {
    // A server redirect of the load under way can still be refused.
    if (view_->navigation_requested(Navigation{uri, true}) == Decision::cancel) {
      (void)args->put_Cancel(TRUE);
      return S_OK;
    }
    target_ = uri;
    view_->load_redirected(uri);
    return S_OK;
  }
  // The program's Navigate counts as user-initiated ("Navigations initiated via WebView2 APIs
  // are considered as user initiated"): it is told apart by its URL, which the engine reports
  // as it parsed it (a host in lower case, an empty path as "/").
  const bool own = own_navigation_ && same_url(*own_navigation_, uri);
  if (own) {
    own_navigation_.reset();
  } else if (view_->navigation_requested(Navigation{uri, true}) == Decision::cancel) {
    // The chrome sentinel and whatever the hooks refuse: dropped, no error page.
    (void)args->put_Cancel(TRUE);
    return S_OK;
  }
  UINT64 id = 0;
  (void)args->get_NavigationId(&id);
  // A page whose document is on show and still loading ends here: the engine reports only the
  // new navigation from now on (the one it supersedes completes as cancelled), and its page was
  // shown, so its load counts as finished.
  if (navigation_ && *navigation_ != id && committed_) view_->load_finished(current_url());
  navigation_ = id;
  target_ = uri;
  committed_ = false;
  became_download_ = false;
  view_->load_started(uri);
  return S_OK;
}

HRESULT Webview2Engine::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = FALSE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  UINT64 id = 0;
  if (args) {
    (void)args->get_IsSuccess(&success);
    (void)args->get_WebErrorStatus(&status);
    (void)args->get_NavigationId(&id);
  }
  // A navigation cancelled at its start also completes, unsuccessfully; it never started here.
  if (!navigation_ || *navigation_ != id) return S_OK;
  navigation_.reset();
  if (success) {
    view_->load_finished(current_url());
    return S_OK;
  }
  const LoadFailure why = became_download_ ? LoadFailure::stopped : failure_of(status);
  (void)view_->load_failed(target_, why, committed_);
  return S_OK;
}

HRESULT Webview2Engine::download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  if (!args) return S_OK;
  Com<ICoreWebView2DownloadOperation> operation;
  if (FAILED(args->get_DownloadOperation(operation.put())) || !operation) return S_OK;
  LPWSTR raw = nullptr;
  (void)operation->get_Uri(&raw);
  const std::string uri = take_string(raw);
  raw = nullptr;
  (void)args->get_ResultFilePath(&raw);
  const std::string proposed =
      base::narrow(std::filesystem::path(base::widen(take_string(raw))).filename().wstring());
  became_download_ = true;
  const DownloadPlan plan = view_->download_requested(uri, proposed);
  if (!plan.go) {
    (void)args->put_Cancel(TRUE);
    return S_OK;
  }
  // The engine overwrites an existing file at the path: the view hands over only a free name
  // or the hook's own reservation.
  (void)args->put_ResultFilePath(plan.destination.wstring().c_str());
  (void)args->put_Handled(TRUE);  // no download bubble of the engine's own
  EventRegistrationToken token{};
  auto reported = std::make_shared<bool>(false);
  (void)operation->add_StateChanged(
      on<ICoreWebView2StateChangedEventHandler>(
          IID_ICoreWebView2StateChangedEventHandler,
          [this, uri, reported](ICoreWebView2DownloadOperation* op, IUnknown*) {
            COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
            if (!op || FAILED(op->get_State(&state)) ||
                state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS || *reported)
              return S_OK;
            *reported = true;
            LPWSTR path = nullptr;
            std::optional<std::filesystem::path> where;
            if (SUCCEEDED(op->get_ResultFilePath(&path)) && path)
              where = std::filesystem::path(base::widen(take_string(path)));
            view_->download_finished(uri, where, state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);
            return S_OK;
          })
          .get(),
      &token);
  return S_OK;
}

HRESULT Webview2Engine::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (args) (void)args->get_ProcessFailedKind(&kind);
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      view_->content_process_gone("exited");
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      view_->content_process_gone("stopped answering");
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The whole engine went, and with it every cookie held in memory only ("the app needs
      // to recreate the WebView"): it is made again, and the page loaded again once it is up.
      view_->cookie_store_lost();
      start_again();
      break;
    default:
      // Frames' renderers, the GPU and helper processes: the engine recovers on its own.
      break;
  }
  return S_OK;
}

void Webview2Engine::start_again() {
  ready_ = false;
  restarting_ = true;
  navigation_.reset();
  own_navigation_.reset();
  committed_ = false;
  if (controller_) (void)controller_->Close();
  web_.reset();
  controller_.reset();
  environment_.reset();
  auto found = loader();
  if (!found) return fail_setup(found.error(), false);
  if (Status started = start(*found); !started) fail_setup(started.error(), false);
}

HRESULT Webview2Engine::serve_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!args || !app_page_ || !environment_) return S_OK;
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  (void)request->get_Uri(&raw);
  const std::string path = path_of(take_string(raw));
  if (path.empty()) return S_OK;
  const auto page = app_page_(path == "/" ? "/index.html" : path);
  Com<IStream> body;
  int status = 404;
  std::string headers = "Content-Type: text/plain";
  if (page) {
    body = Com<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(page->body.data()),
                                                 static_cast<UINT>(page->body.size())));
    status = 200;
    headers = "Content-Type: " + page->mime_type;
  }
  Com<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(
          body.get(), status, status == 200 ? L"OK" : L"Not Found",
          base::widen(headers).c_str(), response.put())))
    (void)args->put_Response(response.get());
  return S_OK;
}

Result<Com<ICoreWebView2CookieManager>> Webview2Engine::cookie_manager() {
  if (!controller_) return base::fail("CoreWebView2: the engine is not up yet");
  Com<ICoreWebView2> web;
  if (const HRESULT hr = controller_->get_CoreWebView2(web.put()); FAILED(hr) || !web)
    return base::fail(cookie_text("CoreWebView2", FAILED(hr) ? hr : E_POINTER));
  Com<ICoreWebView2_2> web2;
  if (const HRESULT hr = web->QueryInterface(IID_ICoreWebView2_2,
                                             reinterpret_cast<void**>(web2.put()));
      FAILED(hr) || !web2)
    return base::fail(cookie_text("ICoreWebView2_2", FAILED(hr) ? hr : E_NOINTERFACE));
  Com<ICoreWebView2CookieManager> manager;
  if (const HRESULT hr = web2->get_CookieManager(manager.put()); FAILED(hr) || !manager)
    return base::fail(cookie_text("CookieManager", FAILED(hr) ? hr : E_POINTER));
  return manager;
}

Status Webview2Engine::cookie_writer_ready() {
  auto manager = cookie_manager();
  if (!manager) return base::fail(manager.error());
  return {};
}

Result<std::unique_ptr<EngineCookie>> Webview2Engine::create_cookie(const std::string& name,
                                                                    const std::string& value,
                                                                    const std::string& domain,
                                                                    const std::string& path) {
  auto manager = cookie_manager();
  if (!manager) return base::fail(manager.error());
  Com<ICoreWebView2Cookie> cookie;
  const HRESULT hr = (*manager)->CreateCookie(base::widen(name).c_str(), base::widen(value).c_str(),
                                              base::widen(domain).c_str(),
                                              base::widen(path).c_str(), cookie.put());
  if (FAILED(hr)) return base::fail(hresult_text(hr));
  // A success without a cookie object: the caller names it.
  if (!cookie) return std::unique_ptr<EngineCookie>();
  return std::unique_ptr<EngineCookie>(std::make_unique<Webview2Cookie>(std::move(cookie)));
}

void Webview2Engine::add_cookie(std::unique_ptr<EngineCookie> cookie,
                                std::function<void(Status)> answered) {
  auto manager = cookie_manager();
  if (!manager) return answered(base::fail(manager.error()));
  auto* ours = dynamic_cast<Webview2Cookie*>(cookie.get());
  if (!ours) return answered(base::fail("not a cookie of this engine"));
  answered(check((*manager)->AddOrUpdateCookie(ours->get())));
}

void Webview2Engine::list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
  auto manager = cookie_manager();
  if (!manager) return done(base::fail(manager.error()));
  auto shared = std::make_shared<std::function<void(Result<std::vector<Cookie>>)>>(std::move(done));
  // An empty URI asks for every cookie of the profile.
  const HRESULT hr = (*manager)->GetCookies(
      L"", on<ICoreWebView2GetCookiesCompletedHandler>(
               IID_ICoreWebView2GetCookiesCompletedHandler,
               [shared](HRESULT result, ICoreWebView2CookieList* list) {
                 if (FAILED(result) || !list) {
                   (*shared)(base::fail(hresult_text(FAILED(result) ? result : E_POINTER)));
                   return S_OK;
                 }
                 std::vector<Cookie> out;
                 UINT32 count = 0;
                 (void)list->get_Count(&count);
                 for (UINT32 i = 0; i < count; ++i) {
                   Com<ICoreWebView2Cookie> c;
                   if (SUCCEEDED(list->GetValueAtIndex(i, c.put())) && c)
                     out.push_back(read_cookie(c.get()));
                 }
                 (*shared)(std::move(out));
                 return S_OK;
               })
               .get());
  if (FAILED(hr)) (*shared)(base::fail(hresult_text(hr)));
}

void Webview2Engine::delete_cookie(const Cookie& cookie, std::function<void(Status)> done) {
  auto manager = cookie_manager();
  if (!manager) return done(base::fail(manager.error()));
  done(check((*manager)->DeleteCookiesWithDomainAndPath(base::widen(cookie.name).c_str(),
                                                        base::widen(cookie.domain).c_str(),
                                                        base::widen(cookie.path).c_str())));
}

void Webview2Engine::clear_data(std::function<void(Status)> done) {
  if (!web_) return done(base::fail("the engine is not up yet"));
  auto web13 = web_.as<ICoreWebView2_13>(IID_ICoreWebView2_13);
  Com<ICoreWebView2Profile> profile;
  if (!web13 || FAILED(web13->get_Profile(profile.put())) || !profile)
    return done(base::fail("the runtime has no profile to clear (ICoreWebView2_13)"));
  auto profile2 = profile.as<ICoreWebView2Profile2>(IID_ICoreWebView2Profile2);
  if (!profile2) return done(base::fail("the runtime cannot clear its data (ICoreWebView2Profile2)"));
  auto shared = std::make_shared<std::function<void(Status)>>(std::move(done));
  const HRESULT hr = profile2->ClearBrowsingDataAll(on<ICoreWebView2ClearBrowsingDataCompletedHandler>(
      IID_ICoreWebView2ClearBrowsingDataCompletedHandler, [shared](HRESULT result) {
        (*shared)(check(result));
        return S_OK;
      }).get());
  if (FAILED(hr)) (*shared)(check(hr));
}

Status Webview2Engine::try_close() {
  // WebView2 runs a page's beforeunload, and shows its prompt, only before a navigation. The
  // page is asked first whether it would ask at all, so a page that would not goes at once.
  auto leave_now = [this] {
    auto alive = std::weak_ptr<bool>(alive_);
    return loop_->post([alive, this] {
      if (auto a = alive.lock(); a && *a) view_->leave_allowed();
    });
  };
  if (!ready_ || !web_) return leave_now();
  const HRESULT hr = web_->ExecuteScript(
      kLeaveCheck, on<ICoreWebView2ExecuteScriptCompletedHandler>(
                       IID_ICoreWebView2ExecuteScriptCompletedHandler,
                       [this](HRESULT result, LPCWSTR json) {
                         const bool asks = SUCCEEDED(result) && json &&
                                           std::wstring_view(json) == L"true";
                         leave_checked(asks);
                         return S_OK;
                       })
                       .get());
  if (FAILED(hr)) return leave_now();
  return {};
}

void Webview2Engine::leave_checked(bool page_asks) {
  if (!page_asks) {
    view_->leave_allowed();
    return;
  }
  // The prompt shows over the page, which may be hidden in the tray.
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  leaving_ = true;
  if (FAILED(web_->Navigate(base::widen(kLeaveUrl).c_str()))) {
    leaving_ = false;
    view_->leave_allowed();
  }
}

}  // namespace

Result<std::unique_ptr<Win32Engine>> start_engine(const EngineStart& start) {
  // WebView2 wants a single-threaded apartment on the thread that runs its window.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // A missing loader is a broken installation, not a missing runtime: no advice to give.
  auto found = loader();
  if (!found) return base::fail("WebView2", found.error());
  // Asked first: without a runtime the environment's creation may fail late or not call back.
  // A loader without the question leaves it to the environment's creation.
  if (auto version = runtime_version(*found); found->browser_version && !version) {
    say_no_runtime(start.config.title);
    return base::fail("WebView2", "no Microsoft Edge WebView2 Runtime (" + version.error() + ")");
  }
  auto engine = std::make_unique<Webview2Engine>(start);
  if (Status started = engine->start(*found); !started) {
    if (started.error().rfind("0x80070002", 0) == 0) say_no_runtime(start.config.title);
    return base::fail("WebView2", "environment: " + started.error());
  }
  return std::unique_ptr<Win32Engine>(std::move(engine));
}

}  // namespace cinevo::platform::win32
