// The WebView2 test double's documented behaviours, loaded as a program loads the real loader
// (LoadLibraryW + GetProcAddress), and the real loader's answer on a machine with no runtime.
// The double's events are posted messages: each test pumps until the double has none pending.
#include <windows.h>
// After windows.h.
#include <WebView2.h>
#include <gtest/gtest.h>
#include <shlwapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/webview2_com_win32.h"
#include "webview2_double/double_api.h"

namespace {

// The driver's own COM helpers: owning pointers, handlers over lambdas, the options object.
using cinevo::platform::win32::webview2::Com;
using cinevo::platform::win32::webview2::EnvironmentOptions;
using cinevo::platform::win32::webview2::handler;
using cinevo::platform::win32::webview2::take_string;
using cinevo::base::narrow;

std::filesystem::path here() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}


using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

template <class F>
F entry(HMODULE dll, const char* name) {
  auto* p = GetProcAddress(dll, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

// The double, loaded once for the process, as the program loads WebView2Loader.dll.
struct Double {
  HMODULE dll = LoadLibraryW((here() / L"double" / L"WebView2Loader.dll").c_str());
  CreateEnvironment create =
      entry<CreateEnvironment>(dll, "CreateCoreWebView2EnvironmentWithOptions");
  BrowserVersion version =
      entry<BrowserVersion>(dll, "GetAvailableCoreWebView2BrowserVersionString");
  DoubleReset reset = entry<DoubleReset>(dll, "double_reset");
  DoubleSetRuntimeMissing runtime_missing =
      entry<DoubleSetRuntimeMissing>(dll, "double_set_runtime_missing");
  DoublePending pending = entry<DoublePending>(dll, "double_pending");
  DoubleLog log = entry<DoubleLog>(dll, "double_log");
  DoubleStateJson state = entry<DoubleStateJson>(dll, "double_state_json");
  DoubleCookiesJson cookies = entry<DoubleCookiesJson>(dll, "double_cookies_json");
  DoubleSimulateNavigation navigate =
      entry<DoubleSimulateNavigation>(dll, "double_simulate_navigation");
  DoubleSimulateDownload download = entry<DoubleSimulateDownload>(dll, "double_simulate_download");
  DoubleSimulateResourceRequest resource =
      entry<DoubleSimulateResourceRequest>(dll, "double_simulate_resource_request");
  DoubleSimulateNewWindow new_window =
      entry<DoubleSimulateNewWindow>(dll, "double_simulate_new_window");
  DoubleSimulateKey key = entry<DoubleSimulateKey>(dll, "double_simulate_key");
  DoubleSetRedirect redirect = entry<DoubleSetRedirect>(dll, "double_set_redirect");
  DoubleSetNavigationError navigation_error =
      entry<DoubleSetNavigationError>(dll, "double_set_navigation_error");
  DoubleProcessFailed process_failed = entry<DoubleProcessFailed>(dll, "double_process_failed");
  DoubleSetScriptResult script_result =
      entry<DoubleSetScriptResult>(dll, "double_set_script_result");
};

Double& the_double() {
  static Double d;
  return d;
}

// Runs the double's posted steps until none is left; bounded, as each step posts at most a few.
void pump() {
  for (int round = 0; round < 1000 && the_double().pending() > 0; ++round) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  ASSERT_EQ(the_double().pending(), 0);
}

// The lines of the double's log that start with one of `prefixes`, in order.
std::vector<std::string> lines(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  std::string log = the_double().log();
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    for (const auto& p : prefixes)
      if (line.rfind(p, 0) == 0) out.push_back(line);
    start = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(the_double().dll, nullptr);
    the_double().reset();
    window_ = CreateWindowExW(0, L"STATIC", L"double test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (controller_.get()) (void)controller_->Close();
    DestroyWindow(window_);
  }

  // An environment, a controller in the test's window and its web view, as a program makes them.
  void make_web_view(const std::wstring& arguments = L"") {
    auto options = EnvironmentOptions::make(arguments);
    Com<ICoreWebView2Environment>* env = &env_;
    auto made = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [env](HRESULT hr, ICoreWebView2Environment* e) {
          EXPECT_EQ(hr, S_OK);
          *env = Com<ICoreWebView2Environment>::share(e);
          return S_OK;
        });
    ASSERT_EQ(the_double().create(nullptr, L"C:\\data\\webview", options.get(), made.get()), S_OK);
    EXPECT_EQ(env_.get(), nullptr) << "the environment arrives later, not during the call";
    pump();
    ASSERT_NE(env_.get(), nullptr);
    Com<ICoreWebView2Controller>* controller = &controller_;
    auto ready = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [controller](HRESULT hr, ICoreWebView2Controller* c) {
          EXPECT_EQ(hr, S_OK);
          *controller = Com<ICoreWebView2Controller>::share(c);
          return S_OK;
        });
    ASSERT_EQ(env_->CreateCoreWebView2Controller(window_, ready.get()), S_OK);
    pump();
    ASSERT_NE(controller_.get(), nullptr);
    ASSERT_EQ(controller_->get_CoreWebView2(web_.put()), S_OK);
  }

  ICoreWebView2CookieManager* cookie_manager() {
    Com<ICoreWebView2_2> web2;
    EXPECT_EQ(web_->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(web2.put())),
              S_OK);
    ICoreWebView2CookieManager* manager = nullptr;
    EXPECT_EQ(web2->get_CookieManager(&manager), S_OK);
    return manager;
  }

  // Every cookie GetCookies(uri) lists, as "name=value@domain".
  std::vector<std::string> listed(const wchar_t* uri) {
    auto manager = Com<ICoreWebView2CookieManager>::adopt(cookie_manager());
    std::vector<std::string> out;
    bool answered = false;
    auto got = handler<ICoreWebView2GetCookiesCompletedHandler>(
        IID_ICoreWebView2GetCookiesCompletedHandler,
        [&](HRESULT hr, ICoreWebView2CookieList* list) {
          EXPECT_EQ(hr, S_OK);
          answered = true;
          UINT32 n = 0;
          (void)list->get_Count(&n);
          for (UINT32 i = 0; i < n; ++i) {
            Com<ICoreWebView2Cookie> c;
            EXPECT_EQ(list->GetValueAtIndex(i, c.put()), S_OK);
            LPWSTR name = nullptr, value = nullptr, domain = nullptr;
            (void)c->get_Name(&name);
            (void)c->get_Value(&value);
            (void)c->get_Domain(&domain);
            out.push_back(take_string(name) + "=" + take_string(value) + "@" + take_string(domain));
          }
          return S_OK;
        });
    EXPECT_EQ(manager->GetCookies(uri, got.get()), S_OK);
    EXPECT_FALSE(answered) << "GetCookies answers through its handler, later";
    pump();
    EXPECT_TRUE(answered);
    return out;
  }

  HWND window_ = nullptr;
  Com<ICoreWebView2Environment> env_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> web_;
};

TEST_F(DoubleTest, EnvironmentReadsTheCallersOptionsAndFolder) {
  make_web_view(L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  const std::string state = the_double().state();
  EXPECT_NE(state.find("\"additionalBrowserArguments\":\"--disable-features=msWebOOUI,msPdfOOUI,"
                       "msSmartScreenProtection\""),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("userDataFolder":"C:\\data\\webview")"), std::string::npos) << state;
}

TEST_F(DoubleTest, NoRuntimeFailsAtOnceWithFileNotFoundAndNoCallback) {
  the_double().runtime_missing(1);
  int called = 0;
  auto made = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&](HRESULT, ICoreWebView2Environment*) {
        ++called;
        return S_OK;
      });
  EXPECT_EQ(the_double().create(nullptr, L"C:\\data\\webview", nullptr, made.get()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  pump();
  EXPECT_EQ(called, 0);
  LPWSTR version = nullptr;
  EXPECT_EQ(the_double().version(nullptr, &version), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(version, nullptr);
}

TEST_F(DoubleTest, EnvironmentCreationNeedsASingleThreadedApartment) {
  const struct {
    bool com;  // CoInitializeEx called, as multithreaded
    HRESULT expected;
  } cases[] = {{false, CO_E_NOTINITIALIZED}, {true, RPC_E_CHANGED_MODE}};
  for (const auto& c : cases) {
    HRESULT got = S_OK;
    std::thread([&] {
      if (c.com) (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      auto made = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [](HRESULT, ICoreWebView2Environment*) { return S_OK; });
      got = the_double().create(nullptr, L"C:\\data\\webview", nullptr, made.get());
      if (c.com) CoUninitialize();
    }).join();
    EXPECT_EQ(got, c.expected) << c.com;
  }
  EXPECT_EQ(the_double().pending(), 0);
}

TEST_F(DoubleTest, BackgroundColourTakesOnlyAlphaZeroOrOpaque) {
  make_web_view();
  Com<ICoreWebView2Controller2> c2;
  ASSERT_EQ(
      controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(c2.put())),
      S_OK);
  const struct {
    BYTE alpha;
    HRESULT expected;
  } cases[] = {{255, S_OK}, {0, S_OK}, {1, E_INVALIDARG}, {128, E_INVALIDARG}, {254, E_INVALIDARG}};
  for (const auto& c : cases) {
    const COREWEBVIEW2_COLOR colour{c.alpha, 0x12, 0x34, 0x56};
    EXPECT_EQ(c2->put_DefaultBackgroundColor(colour), c.expected) << int{c.alpha};
  }
  // The refused colours left the last accepted one in place.
  COREWEBVIEW2_COLOR now{};
  ASSERT_EQ(c2->get_DefaultBackgroundColor(&now), S_OK);
  EXPECT_EQ(now.A, 0);
  EXPECT_EQ(now.R, 0x12);
}

TEST_F(DoubleTest, CookiesAreAddedWithoutACompletionAndAnEmptyUriListsThemAll) {
  make_web_view();
  auto manager = Com<ICoreWebView2CookieManager>::adopt(cookie_manager());
  const struct {
    const wchar_t* name;
    const wchar_t* value;
    const wchar_t* domain;
  } jar[] = {{L"sid", L"1", L"app.example"},
             {L"pref", L"dark", L".other.example"},
             {L"sid", L"2", L"app.example"}};  // the same name, domain and path: an update
  for (const auto& c : jar) {
    Com<ICoreWebView2Cookie> cookie;
    ASSERT_EQ(manager->CreateCookie(c.name, c.value, c.domain, L"/", cookie.put()), S_OK);
    EXPECT_EQ(cookie->put_Expires(2000000000.0), S_OK);
    EXPECT_EQ(cookie->put_IsHttpOnly(TRUE), S_OK);
    EXPECT_EQ(cookie->put_IsSecure(TRUE), S_OK);
    EXPECT_EQ(cookie->put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT), S_OK);
    EXPECT_EQ(manager->AddOrUpdateCookie(cookie.get()), S_OK);
  }
  // In the store as soon as the call returns: no completion to wait for.
  const std::string stored = the_double().cookies();
  EXPECT_NE(
      stored.find(
          R"("name":"sid","value":"2","domain":"app.example","path":"/","expires":2000000000,"httpOnly":true,"secure":true,"sameSite":2)"),
      std::string::npos)
      << stored;
  EXPECT_EQ(listed(L""),
            (std::vector<std::string>{"sid=2@app.example", "pref=dark@.other.example"}));
  EXPECT_EQ(listed(L"https://app.example/home"), (std::vector<std::string>{"sid=2@app.example"}));
  EXPECT_EQ(listed(L"https://www.other.example/"),
            (std::vector<std::string>{"pref=dark@.other.example"}));

  ASSERT_EQ(manager->DeleteCookiesWithDomainAndPath(L"sid", L"app.example", L"/"), S_OK);
  EXPECT_EQ(listed(L""), (std::vector<std::string>{"pref=dark@.other.example"}));
  ASSERT_EQ(manager->DeleteAllCookies(), S_OK);
  EXPECT_EQ(listed(L""), std::vector<std::string>{});
}

TEST_F(DoubleTest, CookieRulesOfTheDocumentation) {
  make_web_view();
  auto manager = Com<ICoreWebView2CookieManager>::adopt(cookie_manager());
  // Names: no surrounding white space, not empty, no special characters.
  for (const wchar_t* bad : {L"", L" sid", L"sid ", L"s;d", L"s=d"}) {
    Com<ICoreWebView2Cookie> cookie;
    EXPECT_EQ(manager->CreateCookie(bad, L"v", L"app.example", L"/", cookie.put()), E_INVALIDARG)
        << narrow(bad);
  }
  Com<ICoreWebView2Cookie> cookie;
  ASSERT_EQ(manager->CreateCookie(L"sid", L"v", L"", L"/", cookie.put()), S_OK);
  // A new cookie is a session cookie, Lax, neither secure nor http-only.
  double expires = 0;
  BOOL session = FALSE, secure = TRUE, http_only = TRUE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site{};
  ASSERT_EQ(cookie->get_Expires(&expires), S_OK);
  ASSERT_EQ(cookie->get_IsSession(&session), S_OK);
  ASSERT_EQ(cookie->get_IsSecure(&secure), S_OK);
  ASSERT_EQ(cookie->get_IsHttpOnly(&http_only), S_OK);
  ASSERT_EQ(cookie->get_SameSite(&same_site), S_OK);
  EXPECT_EQ(expires, -1.0);
  EXPECT_TRUE(session);
  EXPECT_FALSE(secure);
  EXPECT_FALSE(http_only);
  EXPECT_EQ(same_site, COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX);
  // Expires: -1 or a time, never another negative value.
  EXPECT_EQ(cookie->put_Expires(-2.0), E_INVALIDARG);
  // "will fail if the domain of the given cookie is not specified"
  EXPECT_EQ(manager->AddOrUpdateCookie(cookie.get()), E_INVALIDARG);
  // SameSite=None must be Secure.
  Com<ICoreWebView2Cookie> none;
  ASSERT_EQ(manager->CreateCookie(L"x", L"v", L"app.example", L"/", none.put()), S_OK);
  ASSERT_EQ(none->put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE), S_OK);
  EXPECT_EQ(manager->AddOrUpdateCookie(none.get()), E_INVALIDARG);
  EXPECT_EQ(std::string(the_double().cookies()), "[]");
}

// Records every navigation event the web view raises, as "<event> <detail>".
struct Recorder {
  std::vector<std::string> seen;
  std::vector<UINT64> ids;  // of every starting and completed event
  bool cancel = false;
  EventRegistrationToken token{};

  void attach(ICoreWebView2* web) {
    auto starting = [this](const char* what) {
      return handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this, what](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            LPWSTR uri = nullptr;
            BOOL redirected = FALSE;
            (void)a->get_Uri(&uri);
            (void)a->get_IsRedirected(&redirected);
            (void)a->get_NavigationId(&ids.emplace_back());
            seen.push_back(std::string(what) + " " + take_string(uri) + (redirected ? " redirected" : ""));
            if (cancel) (void)a->put_Cancel(TRUE);
            return S_OK;
          });
    };
    auto completed = [this](const char* what) {
      return handler<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [this, what](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* a) {
            BOOL ok = FALSE;
            COREWEBVIEW2_WEB_ERROR_STATUS status{};
            (void)a->get_IsSuccess(&ok);
            (void)a->get_WebErrorStatus(&status);
            (void)a->get_NavigationId(&ids.emplace_back());
            seen.push_back(std::string(what) + (ok ? " ok" : " failed " + std::to_string(status)));
            return S_OK;
          });
    };
    auto s = starting("NavigationStarting");
    auto fs = starting("FrameNavigationStarting");
    auto c = completed("NavigationCompleted");
    auto fc = completed("FrameNavigationCompleted");
    auto source = handler<ICoreWebView2SourceChangedEventHandler>(
        IID_ICoreWebView2SourceChangedEventHandler,
        [this](ICoreWebView2* w, ICoreWebView2SourceChangedEventArgs*) {
          LPWSTR uri = nullptr;
          (void)w->get_Source(&uri);
          seen.push_back("SourceChanged " + take_string(uri));
          return S_OK;
        });
    auto loading = handler<ICoreWebView2ContentLoadingEventHandler>(
        IID_ICoreWebView2ContentLoadingEventHandler,
        [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* a) {
          BOOL error_page = FALSE;
          (void)a->get_IsErrorPage(&error_page);
          seen.push_back(error_page ? "ContentLoading error page" : "ContentLoading");
          return S_OK;
        });
    EXPECT_EQ(web->add_NavigationStarting(s.get(), &token), S_OK);
    EXPECT_EQ(web->add_FrameNavigationStarting(fs.get(), &token), S_OK);
    EXPECT_EQ(web->add_NavigationCompleted(c.get(), &token), S_OK);
    EXPECT_EQ(web->add_FrameNavigationCompleted(fc.get(), &token), S_OK);
    EXPECT_EQ(web->add_SourceChanged(source.get(), &token), S_OK);
    EXPECT_EQ(web->add_ContentLoading(loading.get(), &token), S_OK);
  }
};

TEST_F(DoubleTest, NavigationEventsComeInTheirDocumentedOrderAfterTheCall) {
  make_web_view();
  Recorder r;
  r.attach(web_.get());
  ASSERT_EQ(web_->Navigate(L"https://app.example/"), S_OK);
  EXPECT_TRUE(r.seen.empty()) << "NavigationStarting triggers sometime after Navigate runs";
  pump();
  EXPECT_EQ(r.seen, (std::vector<std::string>{"NavigationStarting https://app.example/",
                                              "SourceChanged https://app.example/",
                                              "ContentLoading", "NavigationCompleted ok"}));
  // A child frame's navigation is told apart: the frame events only, and the page stays.
  r.seen.clear();
  the_double().navigate("https://frame.example/", 0, 0);
  pump();
  EXPECT_EQ(r.seen, (std::vector<std::string>{"FrameNavigationStarting https://frame.example/",
                                              "FrameNavigationCompleted ok"}));
  // Cancelled: completed as cancelled, and nothing in between.
  r.seen.clear();
  r.cancel = true;
  the_double().navigate("https://elsewhere.example/", 1, 1);
  pump();
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "NavigationStarting https://elsewhere.example/",
                        "NavigationCompleted failed " +
                            std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED)}));
  LPWSTR source = nullptr;
  ASSERT_EQ(web_->get_Source(&source), S_OK);
  EXPECT_EQ(take_string(source), "https://app.example/");
}

TEST_F(DoubleTest, RedirectsAndFailuresKeepTheirNavigationsId) {
  make_web_view();
  Recorder r;
  r.attach(web_.get());
  the_double().redirect("https://app.example/", "https://app.example/login");
  const UINT64 id = the_double().navigate("https://app.example/", 1, 0);
  pump();
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"NavigationStarting https://app.example/",
                                      "NavigationStarting https://app.example/login redirected",
                                      "SourceChanged https://app.example/login", "ContentLoading",
                                      "NavigationCompleted ok"}));
  EXPECT_EQ(r.ids, (std::vector<UINT64>{id, id, id}));
  // A failure shows the engine's error page and completes unsuccessfully with its status.
  r.seen.clear();
  the_double().navigation_error(COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED);
  ASSERT_EQ(web_->Navigate(L"https://gone.example/"), S_OK);
  pump();
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "NavigationStarting https://gone.example/",
                        "SourceChanged https://gone.example/", "ContentLoading error page",
                        "NavigationCompleted failed " +
                            std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED)}));
}

TEST_F(DoubleTest, DocumentScriptsAreReadyOnlyAfterTheirCompletionAndRunInEveryFrame) {
  make_web_view();
  std::vector<std::string> ids;
  auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [&](HRESULT hr, LPCWSTR id) {
        EXPECT_EQ(hr, S_OK);
        ids.push_back(narrow(id));
        return S_OK;
      });
  ASSERT_EQ(web_->AddScriptToExecuteOnDocumentCreated(L"window.bar = 1;", added.get()), S_OK);
  EXPECT_TRUE(ids.empty()) << "the registration answers later";
  EXPECT_NE(std::string(the_double().state()).find("\"ready\":false"), std::string::npos);
  pump();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(web_->Navigate(L"https://app.example/"), S_OK);
  pump();
  the_double().navigate("https://frame.example/", 0, 0);
  pump();
  EXPECT_EQ(lines({"script " + ids[0] + " ran"}),
            (std::vector<std::string>{
                "script " + ids[0] + " ran in main frame https://app.example/",
                "script " + ids[0] + " ran in child frame https://frame.example/"}));
}

// ExecuteScript's answer is "the result of evaluating the provided JavaScript" in "the current
// top-level document", JSON encoded, "null" for undefined or what JSON cannot encode; a thrown
// error is null as well, and the double notes it. The document's globals last until the next
// document.
TEST_F(DoubleTest, ExecuteScriptAnswersTheJsonOfTheScriptsValueInTheCurrentDocument) {
  make_web_view();
  ASSERT_EQ(web_->Navigate(L"https://app.example/a/b?x=1"), S_OK);
  pump();
  auto run = [&](const std::wstring& script) {
    std::string answer = "(no answer)";
    auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [&](HRESULT hr, LPCWSTR json) {
          EXPECT_EQ(hr, S_OK);
          answer = narrow(json);
          return S_OK;
        });
    EXPECT_EQ(web_->ExecuteScript(script.c_str(), done.get()), S_OK);
    EXPECT_EQ(answer, "(no answer)") << "the answer comes later";
    pump();
    return answer;
  };
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"1 + 2", "3"},
      {L"'a' + \"b\"", "\"ab\""},
      {L"({list: [1, true, null], text: 'say \"hi\"\\n'})",
       "{\"list\":[1,true,null],\"text\":\"say \\\"hi\\\"\\n\"}"},
      {L"var n = 4;\r\nn * n", "16"},
      {L"undefined", "null"},
      {L"(function () { return 1; })", "null"},
      {L"location.href", "\"https://app.example/a/b?x=1\""},
      {L"document.location.href === window.location.href && String(location)",
       "\"https://app.example/a/b?x=1\""},
      {L"window.later = 7; later + self.later", "14"},
      {L"throw new Error('boom')", "null"},
      {L"this is not a script", "null"},
      {L"n", "4"},
  };
  for (const auto& [script, json] : cases) EXPECT_EQ(run(script), json) << narrow(script);
  const auto errors = lines({"script error"});
  ASSERT_EQ(errors.size(), 2u) << the_double().log();
  EXPECT_NE(errors[0].find("boom"), std::string::npos) << errors[0];
  // The next document starts with none of this one's globals.
  ASSERT_EQ(web_->Navigate(L"https://app.example/next"), S_OK);
  pump();
  EXPECT_EQ(run(L"typeof n + ' ' + typeof window.later"), "\"undefined undefined\"");
  // A test's answer replaces the script's own until it is taken back.
  the_double().script_result("\"set\"");
  EXPECT_EQ(run(L"1"), "\"set\"");
  the_double().script_result(nullptr);
  EXPECT_EQ(run(L"1"), "1");
}

// A script that sets the location navigates the main frame as the page (not user initiated),
// with a navigation id of its own, to the URL resolved against the document's.
TEST_F(DoubleTest, ScriptsNavigateTheMainFrameToTheirUrlResolvedAgainstThePage) {
  make_web_view();
  std::vector<std::string> started;
  std::vector<UINT64> ids;
  EventRegistrationToken token{};
  auto starting = handler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
        LPWSTR uri = nullptr;
        BOOL user = TRUE;
        (void)a->get_Uri(&uri);
        (void)a->get_IsUserInitiated(&user);
        (void)a->get_NavigationId(&ids.emplace_back());
        started.push_back(take_string(uri) + (user ? " by the user" : " by the page"));
        return S_OK;
      });
  ASSERT_EQ(web_->add_NavigationStarting(starting.get(), &token), S_OK);
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"location.assign('c?d=1')", "https://app.example/a/c?d=1"},
      {L"location.replace('/root')", "https://app.example/root"},
      {L"location.href = '../up'", "https://app.example/up"},
      {L"window.location = 'https://other.example/x'", "https://other.example/x"},
      {L"document.location = '#top'", "https://app.example/a/b#top"},
      {L"location = 'b?again'", "https://app.example/a/b?again"},
  };
  for (const auto& [script, url] : cases) {
    ASSERT_EQ(web_->Navigate(L"https://app.example/a/b"), S_OK);
    pump();
    started.clear();
    ids.clear();
    ASSERT_EQ(web_->ExecuteScript(script, nullptr), S_OK);
    EXPECT_TRUE(started.empty());
    pump();
    EXPECT_EQ(started, std::vector<std::string>{std::string(url) + " by the page"})
        << narrow(script) << "\n"
        << the_double().log();
    LPWSTR source = nullptr;
    ASSERT_EQ(web_->get_Source(&source), S_OK);
    EXPECT_EQ(take_string(source), url);
  }
  // Each navigation has an id of its own.
  ids.clear();
  ASSERT_EQ(web_->Navigate(L"https://app.example/a/b"), S_OK);
  pump();
  ASSERT_EQ(web_->ExecuteScript(L"location.assign('c')", nullptr), S_OK);
  pump();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(DoubleTest, ADownloadLandsWhereTheHandlerPutsItAndReportsCompleted) {
  make_web_view();
  Com<ICoreWebView2_4> web4;
  ASSERT_EQ(web_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(web4.put())), S_OK);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / L"cinevo-double-test";
  std::filesystem::remove_all(dir);
  const std::filesystem::path target = dir / L"report (1).pdf";
  std::vector<COREWEBVIEW2_DOWNLOAD_STATE> states;
  EventRegistrationToken token{};
  auto starting = handler<ICoreWebView2DownloadStartingEventHandler>(
      IID_ICoreWebView2DownloadStartingEventHandler,
      [&](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* a) {
        Com<ICoreWebView2DownloadOperation> op;
        EXPECT_EQ(a->get_DownloadOperation(op.put()), S_OK);
        LPWSTR suggested = nullptr;
        (void)a->get_ResultFilePath(&suggested);
        EXPECT_EQ(take_string(suggested), "C:\\users\\me\\Downloads\\report.pdf");
        EXPECT_EQ(a->put_ResultFilePath(target.c_str()), S_OK);
        EXPECT_EQ(a->put_Handled(TRUE), S_OK);
        auto changed = handler<ICoreWebView2StateChangedEventHandler>(
            IID_ICoreWebView2StateChangedEventHandler,
            [&](ICoreWebView2DownloadOperation* o, IUnknown*) {
              COREWEBVIEW2_DOWNLOAD_STATE s{};
              (void)o->get_State(&s);
              states.push_back(s);
              return S_OK;
            });
        EXPECT_EQ(op->add_StateChanged(changed.get(), &token), S_OK);
        return S_OK;
      });
  ASSERT_EQ(web4->add_DownloadStarting(starting.get(), &token), S_OK);
  the_double().download("https://app.example/report.pdf", "C:\\users\\me\\Downloads\\report.pdf",
                        "%PDF-1.4");
  pump();
  EXPECT_EQ(states,
            std::vector<COREWEBVIEW2_DOWNLOAD_STATE>{COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED});
  std::ifstream in(target, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "%PDF-1.4");
  in.close();
  std::filesystem::remove_all(dir);
}

TEST_F(DoubleTest, SettingsStartAtTheirDocumentedDefaultsAndNewerInterfacesAreAbsent) {
  make_web_view();
  Com<ICoreWebView2Settings> settings;
  ASSERT_EQ(web_->get_Settings(settings.put()), S_OK);
  BOOL on = FALSE;
  ASSERT_EQ(settings->get_AreDevToolsEnabled(&on), S_OK);
  EXPECT_TRUE(on);
  ASSERT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
  EXPECT_NE(std::string(the_double().state()).find("\"AreDevToolsEnabled\":false"),
            std::string::npos);
  Com<ICoreWebView2Settings9> s9;
  ASSERT_EQ(
      settings->QueryInterface(IID_ICoreWebView2Settings9, reinterpret_cast<void**>(s9.put())),
      S_OK);
  ASSERT_EQ(s9->get_IsNonClientRegionSupportEnabled(&on), S_OK);
  EXPECT_FALSE(on);
  // An empty user agent leaves the current one.
  ASSERT_EQ(s9->put_UserAgent(L"Cinevo/2"), S_OK);
  ASSERT_EQ(s9->put_UserAgent(L""), S_OK);
  LPWSTR agent = nullptr;
  ASSERT_EQ(s9->get_UserAgent(&agent), S_OK);
  EXPECT_EQ(take_string(agent), "Cinevo/2");
  // As a runtime of ICoreWebView2_13's time: later interfaces are missing, unused methods
  // answer E_NOTIMPL.
  Com<ICoreWebView2_14> web14;
  EXPECT_EQ(web_->QueryInterface(IID_ICoreWebView2_14, reinterpret_cast<void**>(web14.put())),
            E_NOINTERFACE);
  BOOL full = FALSE;
  EXPECT_EQ(web_->get_ContainsFullScreenElement(&full), E_NOTIMPL);
}

TEST_F(DoubleTest, TheControllerKeepsItsBoundsAndCloseEndsTheWebView) {
  make_web_view();
  ASSERT_EQ(controller_->put_Bounds(RECT{0, 28, 800, 600}), S_OK);
  ASSERT_EQ(controller_->put_IsVisible(FALSE), S_OK);
  EXPECT_NE(std::string(the_double().state()).find(R"("bounds":[0,28,800,600],"visible":false)"),
            std::string::npos);
  Recorder r;
  r.attach(web_.get());
  ASSERT_EQ(controller_->Close(), S_OK);
  // "After running Close, most methods will fail and event handlers stop running."
  EXPECT_EQ(web_->Navigate(L"https://app.example/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(controller_->put_Bounds(RECT{0, 0, 10, 10}), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  the_double().navigate("https://app.example/", 1, 0);
  pump();
  EXPECT_TRUE(r.seen.empty());
}

TEST_F(DoubleTest, ResourceRequestsReachTheHandlerOnlyThroughAMatchingFilter) {
  make_web_view();
  ICoreWebView2Environment* env = env_.get();
  EventRegistrationToken token{};
  auto serve = handler<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [env](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
        static const char kBody[] = "<p>hi</p>";
        auto body = Com<IStream>::adopt(
            SHCreateMemStream(reinterpret_cast<const BYTE*>(kBody), sizeof kBody - 1));
        Com<ICoreWebView2WebResourceResponse> response;
        EXPECT_EQ(env->CreateWebResourceResponse(body.get(), 200, L"OK", L"Content-Type: text/html",
                                                 response.put()),
                  S_OK);
        EXPECT_EQ(a->put_Response(response.get()), S_OK);
        return S_OK;
      });
  ASSERT_EQ(web_->add_WebResourceRequested(serve.get(), &token), S_OK);
  ASSERT_EQ(web_->AddWebResourceRequestedFilter(L"https://cinevo.invalid/*",
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            S_OK);
  const struct {
    const char* url;
    std::string answer;
  } cases[] = {
      {"https://cinevo.invalid/index.html",
       R"({"status":200,"reason":"OK","headers":"Content-Type: text/html","body":"<p>hi</p>"})"},
      {"https://cinevo.invalid.example/index.html", ""},
      {"https://app.example/?https://cinevo.invalid/", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(the_double().resource(c.url)), c.answer) << c.url;
  // A navigation asks for its document the same way.
  ASSERT_EQ(web_->Navigate(L"https://cinevo.invalid/"), S_OK);
  pump();
  EXPECT_EQ(
      lines({"WebResourceRequested"}),
      (std::vector<std::string>{"WebResourceRequested https://cinevo.invalid/index.html answered",
                                "WebResourceRequested https://cinevo.invalid/ answered"}));
}

TEST_F(DoubleTest, ANewWindowOpensInTheEngineUnlessHandled) {
  make_web_view();
  bool handle = false;
  EventRegistrationToken token{};
  auto asked = handler<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
        if (handle) (void)a->put_Handled(TRUE);
        return S_OK;
      });
  ASSERT_EQ(web_->add_NewWindowRequested(asked.get(), &token), S_OK);
  the_double().new_window("https://other.example/", 1);
  pump();
  handle = true;
  the_double().new_window("https://other.example/", 1);
  pump();
  EXPECT_EQ(lines({"new window"}),
            (std::vector<std::string>{"new window opened by the engine", "new window handled"}));
}

TEST_F(DoubleTest, ClearingTheProfileTakesItsCookiesAndAnswersLater) {
  make_web_view();
  {
    auto manager = Com<ICoreWebView2CookieManager>::adopt(cookie_manager());
    Com<ICoreWebView2Cookie> cookie;
    ASSERT_EQ(manager->CreateCookie(L"sid", L"1", L"app.example", L"/", cookie.put()), S_OK);
    ASSERT_EQ(manager->AddOrUpdateCookie(cookie.get()), S_OK);
  }
  Com<ICoreWebView2_13> web13;
  ASSERT_EQ(web_->QueryInterface(IID_ICoreWebView2_13, reinterpret_cast<void**>(web13.put())),
            S_OK);
  Com<ICoreWebView2Profile> profile;
  ASSERT_EQ(web13->get_Profile(profile.put()), S_OK);
  Com<ICoreWebView2Profile2> profile2;
  ASSERT_EQ(
      profile->QueryInterface(IID_ICoreWebView2Profile2, reinterpret_cast<void**>(profile2.put())),
      S_OK);
  bool cleared = false;
  auto done = handler<ICoreWebView2ClearBrowsingDataCompletedHandler>(
      IID_ICoreWebView2ClearBrowsingDataCompletedHandler, [&](HRESULT hr) {
        EXPECT_EQ(hr, S_OK);
        cleared = true;
        return S_OK;
      });
  ASSERT_EQ(profile2->ClearBrowsingDataAll(done.get()), S_OK);
  EXPECT_FALSE(cleared);
  pump();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(std::string(the_double().cookies()), "[]");
}

TEST_F(DoubleTest, KeysProcessFailuresAndScriptResultsReachTheProgram) {
  make_web_view();
  EventRegistrationToken token{};
  auto keys = handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
      [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* a) {
        UINT key = 0;
        (void)a->get_VirtualKey(&key);
        if (key == VK_ESCAPE) (void)a->put_Handled(TRUE);
        return S_OK;
      });
  ASSERT_EQ(controller_->add_AcceleratorKeyPressed(keys.get(), &token), S_OK);
  EXPECT_EQ(the_double().key(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_ESCAPE), 1);
  EXPECT_EQ(the_double().key(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, 'F'), 0);

  std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> failed;
  auto gone = handler<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        (void)a->get_ProcessFailedKind(&kind);
        failed.push_back(kind);
        return S_OK;
      });
  ASSERT_EQ(web_->add_ProcessFailed(gone.get(), &token), S_OK);
  the_double().process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  pump();
  EXPECT_EQ(failed, std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND>{
                        COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED});
  // A renderer's end leaves the web view usable: Reload may recover.
  EXPECT_EQ(web_->Reload(), S_OK);
  pump();
  EXPECT_EQ(lines({"NavigationCompleted"}),
            std::vector<std::string>{"NavigationCompleted about:blank"});

  // An undefined result is "null"; a test may set another answer.
  std::vector<std::string> results;
  auto run = [&] {
    auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [&](HRESULT hr, LPCWSTR json) {
          EXPECT_EQ(hr, S_OK);
          results.push_back(narrow(json));
          return S_OK;
        });
    EXPECT_EQ(web_->ExecuteScript(L"document.title", done.get()), S_OK);
    pump();
  };
  run();
  the_double().script_result("\"Cinevo\"");
  run();
  EXPECT_EQ(results, (std::vector<std::string>{"null", "\"Cinevo\""}));

  // The browser process's end closes the web view: it has to be made again.
  the_double().process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  pump();
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(web_->Navigate(L"https://app.example/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  Com<ICoreWebView2> again;
  EXPECT_EQ(controller_->get_CoreWebView2(again.put()), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// The real loader on a machine without the runtime: "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) |
// Could not find Edge installation", returned by the call or, on some loaders, through the
// handler.
TEST(RealLoader, WithoutARuntimeEnvironmentCreationFailsWithFileNotFound) {
  const std::filesystem::path dll = here() / L"real" / L"WebView2Loader.dll";
  HMODULE loader = LoadLibraryW(dll.c_str());
  ASSERT_NE(loader, nullptr) << GetLastError();
  auto version = entry<BrowserVersion>(loader, "GetAvailableCoreWebView2BrowserVersionString");
  auto create = entry<CreateEnvironment>(loader, "CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_TRUE(version && create);
  LPWSTR found = nullptr;
  EXPECT_EQ(version(nullptr, &found), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  CoTaskMemFree(found);

  const std::filesystem::path data = std::filesystem::temp_directory_path() / L"cinevo-loader-test";
  HRESULT answered = S_OK;
  bool called = false;
  auto made = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&](HRESULT hr, ICoreWebView2Environment* env) {
        called = true;
        answered = hr;
        EXPECT_EQ(env, nullptr);
        return S_OK;
      });
  const HRESULT hr = create(nullptr, data.c_str(), nullptr, made.get());
  std::printf("the real loader answered 0x%08lx from the call\n", static_cast<unsigned long>(hr));
  if (SUCCEEDED(hr)) {
    // The answer comes through the handler: wait for it, a bounded number of turns.
    for (int turn = 0; turn < 100 && !called; ++turn) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    ASSERT_TRUE(called);
    EXPECT_EQ(answered, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  } else {
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The SDK's apartment: "CoInitializeEx was not called" is an error of its own.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  CoUninitialize();
  return rc;
}
