// The little COM the WebView2 driver needs, without WRL (mingw-w64 has none): an owning
// interface pointer, handler objects that call a lambda, the environment options object, the
// runtime's loader found at run time, and HRESULTs as text.
//
// mingw's MIDL_INTERFACE drops the uuid, so __uuidof and IID_PPV_ARGS do not work on these
// interfaces: every QueryInterface names its IID_ constant, which the SDK header defines.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/utf16.h"

namespace cinevo::platform::win32::webview2 {

using base::Result;
using base::Status;

// An owned reference to a COM object: one Release per reference held.
template <class T>
class Com {
 public:
  Com() = default;
  Com(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads as a null pointer
  // Takes over a reference the caller already holds (an out-parameter's).
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own (an event's argument, which the caller keeps).
  static Com share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  ~Com() { reset(); }
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(const Com& o) {
    if (this != &o) *this = share(o.p_);
    return *this;
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  // For an out-parameter; what was held goes first.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // The same object under another interface; null when it has none (an older runtime).
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> out;
    if (p_) (void)p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// "0x80070002 The system cannot find the file specified." — the code first, as a search finds it.
std::string hresult_text(HRESULT hr);
inline Status check(HRESULT hr) {
  if (SUCCEEDED(hr)) return {};
  return base::fail(hresult_text(hr));
}

// A string the engine allocated with CoTaskMemAlloc, as UTF-8; "" for null.
std::string take_string(LPWSTR s);
inline std::wstring wide(const std::string& s) { return base::widen(s); }

// A handler object for one of the SDK's callback interfaces (I has a single Invoke). The
// engine holds it as long as it may call; the lambda runs on the thread that made the call,
// the UI thread for everything here.
template <class I, class M = decltype(&I::Invoke)>
class Handler;

template <class I, class... A>
class Handler<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final : public I {
 public:
  using Fn = std::function<HRESULT(A...)>;
  Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  ~Handler() = default;
  const IID iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler, owned by the returned reference: handler<ICoreWebView2...Handler>(IID_..., fn).
template <class I, class Fn>
Com<I> handler(const IID& iid, Fn&& fn) {
  return Com<I>::adopt(new Handler<I>(iid, std::forward<Fn>(fn)));
}

// The options the environment is made with. Only AdditionalBrowserArguments is ours; the rest
// keep the engine's defaults (its language follows the system's).
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
 public:
  static Com<ICoreWebView2EnvironmentOptions> make(std::wstring browser_arguments);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

 private:
  EnvironmentOptions() = default;
  ~EnvironmentOptions() = default;
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
  BOOL single_sign_on_ = FALSE;
};

// The runtime's loader, WebView2Loader.dll beside the program, found when first asked for and
// kept for the process's life (the environment it makes needs it loaded).
struct Loader {
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
      PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
  using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

  CreateEnvironment create_environment = nullptr;
  BrowserVersion browser_version = nullptr;  // absent in a loader that lacks it
};
// Fails "WebView2Loader.dll: <cause>" when the DLL or its entry point cannot be found.
Result<Loader> loader();

// The installed runtime's version, or why there is none ("" never succeeds).
Result<std::string> runtime_version(const Loader& loader);

// Whether `hr` from the loader means "no runtime on this machine".
inline bool no_runtime(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

}  // namespace cinevo::platform::win32::webview2
