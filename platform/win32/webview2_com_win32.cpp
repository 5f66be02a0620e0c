/*
 * Turns HRESULTs and strings from the engine into UTF-8 text, implements the options object the
 * environment is created with, and looks up the loader DLL's entry points once per process.
 * Strings cross the COM boundary both ways: take_string converts and frees what a call returned,
 * while hand_out allocates a copy that the getter's caller frees. A Loader comes from loader()
 * first and is then passed to runtime_version; both put their failures into words through
 * hresult_text.
 */
#include "platform/win32/webview2_com_win32.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace cinevo::platform::win32::webview2 {

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function wants the address of the pointer, hence the cast. When no
  // text is found, n is 0 and text stays null, so the result is the bare code.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) LocalFree(text);
  // System messages end in a line break, which would split the one-line error text.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
    message.pop_back();
  if (message.empty()) return code;
  return std::string(code) + " " + base::narrow(message);
}

std::string take_string(LPWSTR s) {
  if (!s) return {};
  std::string out = base::narrow(s);
  CoTaskMemFree(s);
  return out;
}

namespace {

// The engine frees what a getter hands out with CoTaskMemFree.
HRESULT hand_out(const std::wstring& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  // The terminator is counted too: three characters take (3 + 1) * 2 = 8 bytes.
  const size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, s.c_str(), bytes);
  return S_OK;
}

}  // namespace

// The object starts with a count of 1, and adopt takes that reference over without AddRef, so
// releasing the returned pointer can bring the count to 0.
Com<ICoreWebView2EnvironmentOptions> EnvironmentOptions::make(std::wstring browser_arguments) {
  auto* options = new EnvironmentOptions();
  options->arguments_ = std::move(browser_arguments);
  return Com<ICoreWebView2EnvironmentOptions>::adopt(options);
}

HRESULT EnvironmentOptions::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
    *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    // The pointer handed out carries a reference of its own, which the caller releases.
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG EnvironmentOptions::Release() {
  // The new count is kept in a local because refs_ is gone once the object has deleted itself.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) {
  return hand_out(arguments_, value);
}
HRESULT EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
  // Null is stored as an empty string, since constructing a wstring from null is undefined.
  arguments_ = value ? value : L"";
  return S_OK;
}
HRESULT EnvironmentOptions::get_Language(LPWSTR* value) { return hand_out(language_, value); }
HRESULT EnvironmentOptions::put_Language(LPCWSTR value) {
  language_ = value ? value : L"";
  return S_OK;
}
HRESULT EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
  return hand_out(target_version_, value);
}
HRESULT EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
  target_version_ = value ? value : L"";
  return S_OK;
}
HRESULT EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
  if (!allow) return E_POINTER;
  *allow = single_sign_on_;
  return S_OK;
}
HRESULT EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
  single_sign_on_ = allow;
  return S_OK;
}

Result<Loader> loader() {
  static std::once_flag once;
  static Result<Loader> found = base::fail("WebView2Loader.dll: not looked for");
  // The first outcome is kept, a failure included: a DLL put in place later is not found until the
  // program restarts.
  std::call_once(once, [] {
    // Beside the program only: a DLL of that name elsewhere on the search path is not ours.
    HMODULE dll = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      found = base::fail("WebView2Loader.dll", hresult_text(HRESULT_FROM_WIN32(GetLastError())));
      return;
    }
    Loader l;
    l.create_environment = reinterpret_cast<Loader::CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
    l.browser_version = reinterpret_cast<Loader::BrowserVersion>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
    // Only this entry point is required. browser_version may stay null, which runtime_version
    // checks before calling it.
    if (!l.create_environment) {
      found = base::fail("WebView2Loader.dll",
                         "no CreateCoreWebView2EnvironmentWithOptions: " +
                             hresult_text(HRESULT_FROM_WIN32(GetLastError())));
      return;
    }
    found = l;
  });
  return found;
}

Result<std::string> runtime_version(const Loader& loader) {
  if (!loader.browser_version) return base::fail("the loader cannot tell the runtime's version");
  LPWSTR version = nullptr;
  const HRESULT hr = loader.browser_version(nullptr, &version);
  // The string is taken before hr is looked at, so it is freed on the failure path as well.
  std::string text = take_string(version);
  if (FAILED(hr)) return base::fail(hresult_text(hr));
  if (text.empty()) return base::fail(hresult_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  return text;
}

}  // namespace cinevo::platform::win32::webview2
