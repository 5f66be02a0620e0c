// The WebView2 driver's COM helpers under Wine: what the engine relies on of a handler and of
// the options object (COM's reference and interface rules, strings it frees itself), and the
// loader's failure when no WebView2Loader.dll is beside the program.
#include "platform/win32/webview2_com_win32.h"

#include <gtest/gtest.h>

namespace cinevo::platform::win32::webview2 {
namespace {

TEST(Webview2Com, HandlerAnswersItsOwnInterfaceAndDiesWithItsLastReference) {
  int calls = 0;
  bool gone = false;
  {
    auto token = std::shared_ptr<void>(nullptr, [&gone](void*) { gone = true; });
    auto h = handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler,
        [&calls, token](HRESULT hr, LPCWSTR result) {
          EXPECT_EQ(hr, E_FAIL);
          EXPECT_STREQ(result, L"42");
          ++calls;
          return S_OK;
        });
    EXPECT_EQ(h->Invoke(E_FAIL, L"42"), S_OK);
    EXPECT_EQ(calls, 1);

    // The engine asks by IID; only IUnknown and the handler's own interface answer.
    void* same = nullptr;
    ASSERT_EQ(h->QueryInterface(IID_ICoreWebView2ExecuteScriptCompletedHandler, &same), S_OK);
    EXPECT_EQ(same, h.get());
    void* unknown = nullptr;
    ASSERT_EQ(h->QueryInterface(IID_IUnknown, &unknown), S_OK);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(h->QueryInterface(IID_ICoreWebView2NavigationStartingEventHandler, &other),
              E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Two references taken above, one held by `h`: the object lives until the last goes.
    static_cast<IUnknown*>(same)->Release();
    static_cast<IUnknown*>(unknown)->Release();
    token.reset();
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
}

TEST(Webview2Com, OptionsHandOutCopiesTheEngineFreesAndKeepWhatWasPut) {
  auto options = EnvironmentOptions::make(L"--disable-features=msWebOOUI");
  struct Case {
    HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*);
    HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*put)(LPCWSTR);
    std::string initial;
  };
  const Case cases[] = {
      {&ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments,
       &ICoreWebView2EnvironmentOptions::put_AdditionalBrowserArguments,
       "--disable-features=msWebOOUI"},
      {&ICoreWebView2EnvironmentOptions::get_Language,
       &ICoreWebView2EnvironmentOptions::put_Language, ""},
      {&ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion,
       &ICoreWebView2EnvironmentOptions::put_TargetCompatibleBrowserVersion, ""},
  };
  for (const auto& c : cases) {
    LPWSTR out = nullptr;
    ASSERT_EQ((options.get()->*c.get)(&out), S_OK);
    ASSERT_NE(out, nullptr);  // an empty string, never null: the engine reads it
    EXPECT_EQ(take_string(out), c.initial);
    ASSERT_EQ((options.get()->*c.put)(L"x y"), S_OK);
    out = nullptr;
    ASSERT_EQ((options.get()->*c.get)(&out), S_OK);
    EXPECT_EQ(take_string(out), "x y");
    EXPECT_EQ((options.get()->*c.get)(nullptr), E_POINTER);
  }
  BOOL sso = TRUE;
  ASSERT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso), S_OK);
  EXPECT_FALSE(sso);

  auto same = options.as<ICoreWebView2EnvironmentOptions>(IID_ICoreWebView2EnvironmentOptions);
  EXPECT_EQ(same.get(), options.get());
  EXPECT_FALSE(options.as<ICoreWebView2EnvironmentOptions2>(IID_ICoreWebView2EnvironmentOptions2));
}

TEST(Webview2Com, HresultTextLeadsWithTheCode) {
  EXPECT_EQ(hresult_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).rfind("0x80070002 ", 0), 0u)
      << hresult_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(no_runtime(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_FALSE(no_runtime(E_FAIL));
  EXPECT_TRUE(check(S_OK));
  EXPECT_EQ(check(E_NOINTERFACE).error().rfind("0x80004002", 0), 0u);
}

TEST(Webview2Com, NoLoaderBesideTheProgramIsNamedInTheFailure) {
  // This test program has no WebView2Loader.dll beside it.
  auto found = loader();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().rfind("WebView2Loader.dll: 0x8007007E", 0), 0u) << found.error();
}

}  // namespace
}  // namespace cinevo::platform::win32::webview2
