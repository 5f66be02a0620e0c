// A test double of the WebView2 runtime, built as WebView2Loader.dll from the SDK's own header.
// It loads no browser: it records what it is asked, keeps the state a runtime would keep, raises
// the runtime's events when a test drives it (double_api.h), and runs the scripts ExecuteScript
// is given with the system's JScript. Each behaviour it imitates sits next to the documentation
// it comes from: the SDK's WebView2.idl (the source of the reference pages under
// learn.microsoft.com/microsoft-edge/webview2/reference/win32/), the "Navigation events for
// WebView2 apps" page (…/microsoft-edge/webview2/concepts/navigation-events), the Windows Script
// Interfaces reference (…/scripting/winscript/reference/) or MDN's Location pages. Whatever the
// program does not use answers E_NOTIMPL (stubs.py).
//
// One process, one UI thread: the thread that created the environment runs every handler.
#include <windows.h>
// After windows.h.
#include <WebView2.h>
// Defines the Windows Script IIDs here: mingw's uuid library lacks some of them.
#include <initguid.h>
// After initguid.h.
#include <activscp.h>
#include <shlwapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "double_api.h"
#include "webview2_stubs.h"

namespace {

// ---- small helpers ---------------------------------------------------------------------------

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring text(LPCWSTR s) { return s ? std::wstring(s) : std::wstring(); }

// "The caller must free the returned string with CoTaskMemFree" (WebView2.idl, every LPWSTR
// property): strings go out in CoTaskMemAlloc'd memory.
HRESULT out_string(const std::wstring& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  const size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(s.c_str(), s.c_str() + s.size() + 1, *out);
  return S_OK;
}

template <class T>
HRESULT out_value(T value, T* out) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}
std::string json_string(const std::wstring& s) { return json_string(narrow(s)); }
const char* json_bool(BOOL b) { return b ? "true" : "false"; }

// An owned COM reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool add = true) : p_(p) {
    if (p_ && add) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Lets go without a Release, for an object whose code may be gone.
  void forget() { p_ = nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A COM object of the double: reference counted, answering QueryInterface for IUnknown and the
// interfaces it was made with (one chain, so one vtable serves them all).
template <class Stub>
class Object : public Stub {
 public:
  explicit Object(std::vector<const IID*> iids) : iids_(std::move(iids)) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : iids_) known = known || IsEqualIID(riid, *iid);
    if (!known) return E_NOINTERFACE;
    *out = static_cast<Stub*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<const IID*> iids_;
  ULONG refs_ = 1;
};

// Makes an object whose first reference the Ref takes over.
template <class T, class... A>
Ref<T> make(A&&... args) {
  return Ref<T>(new T(std::forward<A>(args)...), false);
}

// The handlers of one event, in the order they were added.
template <class H>
class Events {
 public:
  Events() = default;
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  ~Events() { clear(); }
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    token->value = next_;
    list_.emplace_back(next_++, handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->first == token.value) {
        it->second->Release();
        list_.erase(it);
        break;
      }
    }
    return S_OK;
  }
  // Every handler, even when one removes another while it runs.
  template <class... A>
  void fire(A... args) {
    std::vector<Ref<H>> now;
    now.reserve(list_.size());
    for (auto& entry : list_) now.emplace_back(entry.second);
    for (auto& h : now) (void)h->Invoke(args...);
  }
  void clear() {
    for (auto& entry : list_) entry.second->Release();
    list_.clear();
  }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::pair<INT64, H*>> list_;
  INT64 next_ = 1;
};

// ---- the process's runtime state -------------------------------------------------------------

struct CookieData {
  std::wstring name, value, domain, path;
  double expires = -1.0;
  BOOL http_only = FALSE;
  BOOL secure = FALSE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
};

class WebView;
class Controller;
// The top-level page changed (its ContentLoading has run): the controller's zoom follows.
void page_changed(Controller* controller);

struct State {
  bool runtime_missing = false;
  bool environment_made = false;
  std::wstring browser_folder, user_data_folder, arguments, language, target_version;
  std::vector<CookieData> cookies;
  std::vector<std::string> log;
  std::optional<std::string> script_result;  // answers every ExecuteScript in place of its own
  long long download_break = -1;  // the next download's body stops after this many bytes
  bool page_stays = false;        // the page's beforeunload prompt is answered "Stay"
  COREWEBVIEW2_WEB_ERROR_STATUS next_error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  std::map<std::wstring, std::wstring> redirects;  // once each
  UINT64 navigation_id = 0;
  int script_id = 0;
  WebView* web = nullptr;  // the newest web view; cleared when it goes
  Controller* controller = nullptr;
  std::deque<std::function<void()>> tasks;
  HWND queue_window = nullptr;
  std::string returned;  // what the last string-returning test call handed out
};

State& state() {
  static State s;
  return s;
}

void note(const std::string& line) { state().log.push_back(line); }

// The runtime answers on the UI thread later, from its message loop ("This method runs
// asynchronously", WebView2.idl on AddScriptToExecuteOnDocumentCreated, ExecuteScript,
// GetCookies, CreateCoreWebView2Controller): each answer is a posted message to a
// message-only window of the thread that made the environment.
constexpr UINT kRunTask = WM_APP + 0x57;

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunTask) {
    auto& tasks = state().tasks;
    if (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void post(std::function<void()> task) {
  State& s = state();
  if (!s.queue_window) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = queue_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CinevoWebView2DoubleQueue";
    RegisterClassW(&wc);
    s.queue_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     wc.hInstance, nullptr);
  }
  s.tasks.push_back(std::move(task));
  PostMessageW(s.queue_window, kRunTask, 0, 0);
}

// ---- cookies ---------------------------------------------------------------------------------

class Cookie final : public Object<StubICoreWebView2Cookie> {
 public:
  explicit Cookie(CookieData data) : Object({&IID_ICoreWebView2Cookie}), d_(std::move(data)) {}

  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* v) override { return out_string(d_.name, v); }
  HRESULT STDMETHODCALLTYPE get_Value(LPWSTR* v) override { return out_string(d_.value, v); }
  HRESULT STDMETHODCALLTYPE put_Value(LPCWSTR v) override {
    d_.value = text(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Domain(LPWSTR* v) override { return out_string(d_.domain, v); }
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* v) override { return out_string(d_.path, v); }
  // "The default is -1.0, which means cookies are session cookies by default." / put_Expires:
  // "NaN, infinity, and any negative value set other than -1.0 is disallowed."
  // (ICoreWebView2Cookie)
  HRESULT STDMETHODCALLTYPE get_Expires(double* v) override { return out_value(d_.expires, v); }
  HRESULT STDMETHODCALLTYPE put_Expires(double v) override {
    if (std::isnan(v) || std::isinf(v) || (v < 0 && v != -1.0)) return E_INVALIDARG;
    d_.expires = v;
    return S_OK;
  }
  // "True if a page script or other active content cannot access this cookie. The default is
  // false."
  HRESULT STDMETHODCALLTYPE get_IsHttpOnly(BOOL* v) override { return out_value(d_.http_only, v); }
  HRESULT STDMETHODCALLTYPE put_IsHttpOnly(BOOL v) override {
    d_.http_only = v;
    return S_OK;
  }
  // "The default is COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX."
  HRESULT STDMETHODCALLTYPE get_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND* v) override {
    return out_value(d_.same_site, v);
  }
  HRESULT STDMETHODCALLTYPE put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND v) override {
    if (v < COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE ||
        v > COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT)
      return E_INVALIDARG;
    d_.same_site = v;
    return S_OK;
  }
  // "True if the client is only to return the cookie in subsequent requests if those requests
  // use HTTPS. The default is false."
  HRESULT STDMETHODCALLTYPE get_IsSecure(BOOL* v) override { return out_value(d_.secure, v); }
  HRESULT STDMETHODCALLTYPE put_IsSecure(BOOL v) override {
    d_.secure = v;
    return S_OK;
  }
  // "Whether this is a session cookie. The default is false." read together with Expires' "-1.0
  // ... session cookies by default": a cookie is a session cookie exactly while Expires is -1.
  HRESULT STDMETHODCALLTYPE get_IsSession(BOOL* v) override {
    return out_value<BOOL>(d_.expires == -1.0, v);
  }

 private:
  CookieData d_;
};

class CookieList final : public Object<StubICoreWebView2CookieList> {
 public:
  explicit CookieList(std::vector<CookieData> cookies)
      : Object({&IID_ICoreWebView2CookieList}), cookies_(std::move(cookies)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* v) override {
    return out_value(static_cast<UINT32>(cookies_.size()), v);
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i, ICoreWebView2Cookie** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (i >= cookies_.size()) return E_INVALIDARG;
    *v = new Cookie(cookies_[i]);
    return S_OK;
  }

 private:
  std::vector<CookieData> cookies_;
};

// What any cookie object holds, read through its interface.
CookieData read_cookie(ICoreWebView2Cookie* c) {
  CookieData d;
  auto str = [](HRESULT hr, LPWSTR v) {
    std::wstring out = SUCCEEDED(hr) && v ? std::wstring(v) : std::wstring();
    CoTaskMemFree(v);
    return out;
  };
  LPWSTR v = nullptr;
  HRESULT hr = c->get_Name(&v);
  d.name = str(hr, v);
  v = nullptr;
  hr = c->get_Value(&v);
  d.value = str(hr, v);
  v = nullptr;
  hr = c->get_Domain(&v);
  d.domain = str(hr, v);
  v = nullptr;
  hr = c->get_Path(&v);
  d.path = str(hr, v);
  (void)c->get_Expires(&d.expires);
  (void)c->get_IsHttpOnly(&d.http_only);
  (void)c->get_IsSecure(&d.secure);
  (void)c->get_SameSite(&d.same_site);
  return d;
}

bool same_cookie(const CookieData& a, const CookieData& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

// The host of an http(s) URI, and its path ("/" when it has none).
std::pair<std::wstring, std::wstring> host_and_path(const std::wstring& uri) {
  const size_t scheme = uri.find(L"://");
  if (scheme == std::wstring::npos) return {};
  const size_t start = scheme + 3;
  size_t end = uri.find_first_of(L"/?#", start);
  std::wstring host =
      uri.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  if (const size_t colon = host.find(L':'); colon != std::wstring::npos) host.resize(colon);
  std::wstring path = L"/";
  if (end != std::wstring::npos && uri[end] == L'/') {
    const size_t stop = uri.find_first_of(L"?#", end);
    path = uri.substr(end, stop == std::wstring::npos ? std::wstring::npos : stop - end);
  }
  return {host, path};
}

// RFC 6265's domain- and path-match, which a cookie store applies to a URI.
bool cookie_matches(const CookieData& c, const std::wstring& uri) {
  const auto [host, path] = host_and_path(uri);
  if (host.empty()) return false;
  std::wstring domain = c.domain;
  const bool dotted = !domain.empty() && domain[0] == L'.';
  if (dotted) domain.erase(0, 1);
  const bool host_ok =
      host == domain || (dotted && host.size() > domain.size() &&
                         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                         host[host.size() - domain.size() - 1] == L'.');
  const bool path_ok =
      path.compare(0, c.path.size(), c.path) == 0 &&
      (path.size() == c.path.size() || c.path.back() == L'/' || path[c.path.size()] == L'/');
  return host_ok && path_ok;
}

class CookieManager final : public Object<StubICoreWebView2CookieManager> {
 public:
  CookieManager() : Object({&IID_ICoreWebView2CookieManager}) {}

  // "Create a cookie object with a specified name, value, domain, and path. ... This only
  // creates a cookie object and it is not added to the cookie manager until you call
  // AddOrUpdateCookie. Leading or trailing whitespace(s), empty string, and special characters
  // are not allowed for name." (ICoreWebView2CookieManager::CreateCookie)
  HRESULT STDMETHODCALLTYPE CreateCookie(LPCWSTR name, LPCWSTR value, LPCWSTR domain, LPCWSTR path,
                                         ICoreWebView2Cookie** cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = nullptr;
    const std::wstring n = text(name);
    if (n.empty() || iswspace(n.front()) || iswspace(n.back()) ||
        n.find_first_of(L"=;,\t\r\n()<>@:\\\"/[]?{}") != std::wstring::npos)
      return E_INVALIDARG;
    CookieData d;
    d.name = n;
    d.value = text(value);
    d.domain = text(domain);
    // "The path for which the cookie is valid. The default is "/"" (ICoreWebView2Cookie).
    d.path = text(path).empty() ? L"/" : text(path);
    note("CreateCookie " + narrow(n));
    *cookie = new Cookie(std::move(d));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyCookie(ICoreWebView2Cookie* from,
                                       ICoreWebView2Cookie** out) override {
    if (!from || !out) return E_POINTER;
    *out = new Cookie(read_cookie(from));
    return S_OK;
  }
  // "Gets a list of cookies matching the specific URI. If uri is empty string or null, all
  // cookies under the same profile are returned." — answered later, through the handler.
  HRESULT STDMETHODCALLTYPE GetCookies(LPCWSTR uri,
                                       ICoreWebView2GetCookiesCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    const std::wstring u = text(uri);
    note("GetCookies " + json_string(u));
    Ref<ICoreWebView2GetCookiesCompletedHandler> h(handler);
    post([h, u] {
      std::vector<CookieData> found;
      for (const auto& c : state().cookies)
        if (u.empty() || cookie_matches(c, u)) found.push_back(c);
      auto list = make<CookieList>(std::move(found));
      (void)h->Invoke(S_OK, list.get());
    });
    return S_OK;
  }
  // "Adds or updates a cookie with the given cookie data; may overwrite cookies with matching
  // name, domain, and path if they exist. This method will fail if the domain of the given
  // cookie is not specified." No completion: the HRESULT is the whole answer. And
  // ICoreWebView2Cookie::IsSecure: "cookie that requests COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE
  // but is not marked Secure will be rejected" — rejected here with E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE AddOrUpdateCookie(ICoreWebView2Cookie* cookie) override {
    if (!cookie) return E_POINTER;
    const CookieData d = read_cookie(cookie);
    note("AddOrUpdateCookie " + narrow(d.name) + " " + narrow(d.domain) + narrow(d.path));
    if (d.domain.empty()) return E_INVALIDARG;
    if (d.same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE && !d.secure) return E_INVALIDARG;
    for (auto& c : state().cookies) {
      if (same_cookie(c, d)) {
        c = d;
        return S_OK;
      }
    }
    state().cookies.push_back(d);
    return S_OK;
  }
  // "Deletes a cookie whose name and domain/path pair match those of the specified cookie."
  HRESULT STDMETHODCALLTYPE DeleteCookie(ICoreWebView2Cookie* cookie) override {
    if (!cookie) return E_POINTER;
    const CookieData d = read_cookie(cookie);
    note("DeleteCookie " + narrow(d.name));
    std::erase_if(state().cookies, [&](const CookieData& c) { return same_cookie(c, d); });
    return S_OK;
  }
  // "Deletes cookies with matching name and uri. Cookie name is required. All cookies with the
  // given name where domain and path match provided URI are deleted."
  HRESULT STDMETHODCALLTYPE DeleteCookies(LPCWSTR name, LPCWSTR uri) override {
    const std::wstring n = text(name), u = text(uri);
    if (n.empty()) return E_INVALIDARG;
    note("DeleteCookies " + narrow(n) + " " + narrow(u));
    std::erase_if(state().cookies,
                  [&](const CookieData& c) { return c.name == n && cookie_matches(c, u); });
    return S_OK;
  }
  // "Deletes cookies with matching name and domain/path pair. Cookie name is required. If domain
  // is specified, deletes only cookies with the exact domain. If path is specified, deletes only
  // cookies with the exact path."
  HRESULT STDMETHODCALLTYPE DeleteCookiesWithDomainAndPath(LPCWSTR name, LPCWSTR domain,
                                                           LPCWSTR path) override {
    const std::wstring n = text(name), d = text(domain), p = text(path);
    if (n.empty()) return E_INVALIDARG;
    note("DeleteCookiesWithDomainAndPath " + narrow(n) + " " + narrow(d) + " " + narrow(p));
    std::erase_if(state().cookies, [&](const CookieData& c) {
      return c.name == n && (d.empty() || c.domain == d) && (p.empty() || c.path == p);
    });
    return S_OK;
  }
  // "Deletes all cookies under the same profile."
  HRESULT STDMETHODCALLTYPE DeleteAllCookies() override {
    note("DeleteAllCookies");
    state().cookies.clear();
    return S_OK;
  }
};

// ---- event arguments -------------------------------------------------------------------------

class NavigationStartingArgs final : public Object<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, UINT64 id, BOOL user, BOOL redirected)
      : Object({&IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(std::move(uri)),
        id_(id),
        user_(user),
        redirected_(redirected) {}
  BOOL cancelled() const { return cancel_; }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  // "TRUE when the navigation was initiated through a user gesture as opposed to programmatic
  // navigation by page script. Navigations initiated via WebView2 APIs are considered as user
  // initiated."
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return out_value(user_, v); }
  // "TRUE when the navigation is redirected."
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return out_value(redirected_, v); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return out_value(cancel_, v); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return out_value(id_, v); }

 private:
  std::wstring uri_;
  UINT64 id_;
  BOOL user_;
  BOOL redirected_;
  BOOL cancel_ = FALSE;
};

class SourceChangedArgs final : public Object<StubICoreWebView2SourceChangedEventArgs> {
 public:
  SourceChangedArgs() : Object({&IID_ICoreWebView2SourceChangedEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* v) override { return out_value<BOOL>(TRUE, v); }
};

class ContentLoadingArgs final : public Object<StubICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs(BOOL error_page, UINT64 id)
      : Object({&IID_ICoreWebView2ContentLoadingEventArgs}), error_page_(error_page), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* v) override { return out_value(error_page_, v); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return out_value(id_, v); }

 private:
  BOOL error_page_;
  UINT64 id_;
};

class NavigationCompletedArgs final : public Object<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : Object({&IID_ICoreWebView2NavigationCompletedEventArgs}),
        success_(success),
        status_(status),
        id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override { return out_value(success_, v); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override {
    return out_value(status_, v);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return out_value(id_, v); }

 private:
  BOOL success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class NewWindowArgs final : public Object<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, BOOL user)
      : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs}),
        uri_(std::move(uri)),
        user_(user) {}
  BOOL handled() const { return handled_; }
  bool has_window() const { return static_cast<bool>(window_); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
    window_ = Ref<ICoreWebView2>(w);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** w) override {
    if (!w) return E_POINTER;
    *w = window_.get();
    if (*w) (*w)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return out_value(handled_, v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return out_value(user_, v); }

 private:
  std::wstring uri_;
  BOOL user_;
  BOOL handled_ = FALSE;
  Ref<ICoreWebView2> window_;
};

class ProcessFailedArgs final : public Object<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Object({&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
    return out_value(kind_, v);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class DownloadOperation final : public Object<StubICoreWebView2DownloadOperation> {
 public:
  DownloadOperation(std::wstring uri, std::wstring path, INT64 size)
      : Object({&IID_ICoreWebView2DownloadOperation}),
        uri_(std::move(uri)),
        path_(std::move(path)),
        size_(size) {}
  void set_path(std::wstring p) { path_ = std::move(p); }
  const std::wstring& path() const { return path_; }
  COREWEBVIEW2_DOWNLOAD_STATE download_state() const { return state_; }
  // The StateChanged handlers hear every change of State (ICoreWebView2DownloadOperation).
  void finish(COREWEBVIEW2_DOWNLOAD_STATE to, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON why,
              INT64 received = -1) {
    state_ = to;
    reason_ = why;
    if (received >= 0)
      received_ = received;
    else if (to == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED)
      received_ = size_;
    state_changed_.fire(static_cast<ICoreWebView2DownloadOperation*>(this),
                        static_cast<IUnknown*>(nullptr));
  }

  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* h,
                                             EventRegistrationToken* t) override {
    return state_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken t) override {
    return state_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* v) override {
    return out_string(L"application/octet-stream", v);
  }
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* v) override {
    return out_value(size_, v);
  }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* v) override { return out_value(received_, v); }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override { return out_string(path_, v); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* v) override {
    return out_value(state_, v);
  }
  HRESULT STDMETHODCALLTYPE
  get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* v) override {
    return out_value(reason_, v);
  }
  // "Cancels the download. If canceled, the default download dialog shows that the download was
  // canceled." — the state becomes interrupted, by the user.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    if (state_ == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
      note("DownloadOperation.Cancel");
      finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
             COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* v) override { return out_value<BOOL>(FALSE, v); }

 private:
  Events<ICoreWebView2StateChangedEventHandler> state_changed_;
  std::wstring uri_, path_;
  INT64 size_;
  INT64 received_ = 0;
  COREWEBVIEW2_DOWNLOAD_STATE state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
};

class DownloadStartingArgs final : public Object<StubICoreWebView2DownloadStartingEventArgs> {
 public:
  DownloadStartingArgs(Ref<DownloadOperation> op, std::wstring path)
      : Object({&IID_ICoreWebView2DownloadStartingEventArgs}),
        op_(std::move(op)),
        path_(std::move(path)) {}
  BOOL cancelled() const { return cancel_; }
  BOOL handled() const { return handled_; }
  const std::wstring& path() const { return path_; }
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** v) override {
    if (!v) return E_POINTER;
    *v = op_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return out_value(cancel_, v); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override { return out_string(path_, v); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override {
    path_ = text(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return out_value(handled_, v); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }

 private:
  Ref<DownloadOperation> op_;
  std::wstring path_;
  BOOL cancel_ = FALSE;
  BOOL handled_ = FALSE;
};

class ResourceRequest final : public Object<StubICoreWebView2WebResourceRequest> {
 public:
  explicit ResourceRequest(std::wstring uri)
      : Object({&IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override { return out_string(L"GET", v); }

 private:
  std::wstring uri_;
};

class ResourceResponse final : public Object<StubICoreWebView2WebResourceResponse> {
 public:
  ResourceResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
      : Object({&IID_ICoreWebView2WebResourceResponse}),
        content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  std::string describe() const {
    std::string body;
    if (content_) {
      LARGE_INTEGER zero{};
      (void)content_->Seek(zero, STREAM_SEEK_SET, nullptr);
      char buf[4096];
      ULONG got = 0;
      while (SUCCEEDED(content_->Read(buf, sizeof buf, &got)) && got > 0) body.append(buf, got);
    }
    return "{\"status\":" + std::to_string(status_) + ",\"reason\":" + json_string(reason_) +
           ",\"headers\":" + json_string(headers_) + ",\"body\":" + json_string(body) + "}";
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
    if (!v) return E_POINTER;
    *v = content_.get();
    if (*v) (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override {
    content_ = Ref<IStream>(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override { return out_value(status_, v); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override {
    status_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override { return out_string(reason_, v); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR v) override {
    reason_ = text(v);
    return S_OK;
  }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_, headers_;
};

class ResourceRequestedArgs final : public Object<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : Object({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(make<ResourceRequest>(std::move(uri))),
        context_(context) {}
  ICoreWebView2WebResourceResponse* response() const { return response_.get(); }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override {
    if (!v) return E_POINTER;
    *v = request_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override {
    if (!v) return E_POINTER;
    *v = response_.get();
    if (*v) (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
    response_ = Ref<ICoreWebView2WebResourceResponse>(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override {
    return out_value(context_, v);
  }

 private:
  Ref<ResourceRequest> request_;
  Ref<ICoreWebView2WebResourceResponse> response_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class KeyArgs final : public Object<StubICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  KeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key)
      : Object({&IID_ICoreWebView2AcceleratorKeyPressedEventArgs}), kind_(kind), key_(key) {}
  BOOL handled() const { return handled_; }
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* v) override {
    return out_value(kind_, v);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* v) override { return out_value(key_, v); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* v) override { return out_value(0, v); }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return out_value(handled_, v); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
  BOOL handled_ = FALSE;
};

// ---- settings and profile --------------------------------------------------------------------

// ICoreWebView2Settings*: every switch below "The default value is `TRUE`", but
// IsPasswordAutosaveEnabled ("The default value is `FALSE`") and IsNonClientRegionSupportEnabled
// ("Defaults to `FALSE`").
class Settings final : public Object<StubICoreWebView2Settings9> {
 public:
  Settings()
      : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
                &IID_ICoreWebView2Settings9}) {}
  std::string json() const {
    std::string out = "{";
    for (const auto& [name, on] : flags_) out += json_string(name) + ":" + json_bool(on) + ",";
    return out + "\"UserAgent\":" + json_string(user_agent_) + "}";
  }

#define DOUBLE_SETTING(Name)                               \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* v) override { \
    return out_value(flags_.at(#Name), v);                 \
  }                                                        \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {  \
    flags_.at(#Name) = v;                                  \
    return S_OK;                                           \
  }
  DOUBLE_SETTING(IsScriptEnabled)
  DOUBLE_SETTING(IsWebMessageEnabled)
  DOUBLE_SETTING(AreDefaultScriptDialogsEnabled)
  DOUBLE_SETTING(IsStatusBarEnabled)
  DOUBLE_SETTING(AreDevToolsEnabled)
  DOUBLE_SETTING(AreDefaultContextMenusEnabled)
  DOUBLE_SETTING(AreHostObjectsAllowed)
  DOUBLE_SETTING(IsZoomControlEnabled)
  DOUBLE_SETTING(IsBuiltInErrorPageEnabled)
  DOUBLE_SETTING(AreBrowserAcceleratorKeysEnabled)
  DOUBLE_SETTING(IsPasswordAutosaveEnabled)
  DOUBLE_SETTING(IsGeneralAutofillEnabled)
  DOUBLE_SETTING(IsPinchZoomEnabled)
  DOUBLE_SETTING(IsSwipeNavigationEnabled)
  DOUBLE_SETTING(IsNonClientRegionSupportEnabled)
#undef DOUBLE_SETTING

  // ICoreWebView2Settings2::UserAgent: "If the parameter is empty the User Agent will not be
  // updated and the current User Agent will remain." It starts as an Edge user agent.
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) override {
    return out_string(wide(user_agent_), v);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override {
    if (!text(v).empty()) user_agent_ = narrow(text(v));
    return S_OK;
  }

 private:
  std::map<std::string, BOOL> flags_{{"IsScriptEnabled", TRUE},
                                     {"IsWebMessageEnabled", TRUE},
                                     {"AreDefaultScriptDialogsEnabled", TRUE},
                                     {"IsStatusBarEnabled", TRUE},
                                     {"AreDevToolsEnabled", TRUE},
                                     {"AreDefaultContextMenusEnabled", TRUE},
                                     {"AreHostObjectsAllowed", TRUE},
                                     {"IsZoomControlEnabled", TRUE},
                                     {"IsBuiltInErrorPageEnabled", TRUE},
                                     {"AreBrowserAcceleratorKeysEnabled", TRUE},
                                     {"IsPasswordAutosaveEnabled", FALSE},
                                     {"IsGeneralAutofillEnabled", TRUE},
                                     {"IsPinchZoomEnabled", TRUE},
                                     {"IsSwipeNavigationEnabled", TRUE},
                                     {"IsNonClientRegionSupportEnabled", FALSE}};
  std::string user_agent_ =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
};

class Profile final : public Object<StubICoreWebView2Profile2> {
 public:
  Profile() : Object({&IID_ICoreWebView2Profile, &IID_ICoreWebView2Profile2}) {}
  // "ClearBrowsingDataAll ... clears the entirety of the data associated with the profile it is
  // called on." (ICoreWebView2Profile2) — cookies included; the handler answers later.
  HRESULT STDMETHODCALLTYPE
  ClearBrowsingDataAll(ICoreWebView2ClearBrowsingDataCompletedHandler* handler) override {
    note("ClearBrowsingDataAll");
    Ref<ICoreWebView2ClearBrowsingDataCompletedHandler> h(handler);
    post([h] {
      state().cookies.clear();
      if (h) (void)h->Invoke(S_OK);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* v) override {
    return out_string(L"Default", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* v) override {
    return out_value<BOOL>(FALSE, v);
  }
};

// ---- the page's scripts ----------------------------------------------------------------------
//
// ExecuteScript runs its script "in the current top-level document rendered in the WebView".
// The double has no JavaScript engine of its own: it hands the script to the system's JScript
// (Windows Script, jscript.dll, which Wine implements too) with the few host objects a page's
// scripts reach for: window (whose members are also the script's globals), document and
// location. JScript knows ECMAScript 3 with JSON (its 5.8 behaviour): a script written for a
// modern engine fails here as a script error, which answers "null" as any thrown error does.

// mingw's oleauto.h declares VariantCopy's and VariantChangeType's sources non-const; neither
// writes to them.
HRESULT copy_variant(VARIANT* to, const VARIANT& from) {
  return VariantCopy(to, const_cast<VARIANT*>(&from));
}

// An owned VARIANT.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  Var(const Var& o) : Var() { (void)copy_variant(&v, o.v); }
  Var& operator=(const Var& o) {
    if (this != &o) (void)copy_variant(&v, o.v);
    return *this;
  }
  ~Var() { (void)VariantClear(&v); }
};

// The text a script's value converts to, as JScript's String() would make it.
std::wstring as_text(const VARIANT& value) {
  Var s;
  if (FAILED(VariantChangeType(&s.v, const_cast<VARIANT*>(&value), 0, VT_BSTR)) || !s.v.bstrVal)
    return {};
  return std::wstring(s.v.bstrVal, SysStringLen(s.v.bstrVal));
}

void put_text(const std::wstring& s, VARIANT* out) {
  if (!out) return;
  VariantInit(out);
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// A host object of the page: named members read, written or called through IDispatch, as
// JScript reaches every host object. A name it does not know becomes an expando, undefined
// until a script sets it, as a property of a JavaScript object is.
class Host final : public Object<IDispatch> {
 public:
  Host() : Object({&IID_IDispatch}) {}
  using Get = std::function<void(VARIANT*)>;
  using Put = std::function<void(const VARIANT&)>;
  using Call = std::function<void(const std::vector<std::wstring>&, VARIANT*)>;

  void getter(const std::wstring& name, Get get, Put put = {}) {
    members_.push_back({name, std::move(get), std::move(put), {}, {}});
  }
  void method(const std::wstring& name, Call call) {
    members_.push_back({name, {}, {}, std::move(call), {}});
  }
  // What the object is as a value of its own (DISPID_VALUE): its text in a string context.
  void value(Get get) { value_ = std::move(get); }
  // The page is gone: the object stays a valid COM object but reaches nothing.
  void detach() {
    members_.clear();
    value_ = {};
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return out_value(0u, n); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    if (!names || !ids) return E_POINTER;
    for (UINT i = 0; i < count; ++i) {
      const std::wstring name = text(names[i]);
      auto it = std::find_if(members_.begin(), members_.end(),
                             [&](const Member& m) { return m.name == name; });
      if (it == members_.end()) {
        members_.push_back({name, {}, {}, {}, {}});
        it = members_.end() - 1;
      }
      ids[i] = static_cast<DISPID>(it - members_.begin()) + 1;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT*) override {
    if (result) VariantInit(result);
    const UINT argc = params ? params->cArgs : 0;
    if (id == DISPID_VALUE) {
      if (!value_ || (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))) {
        return DISP_E_MEMBERNOTFOUND;
      }
      value_(result);
      return S_OK;
    }
    if (id < 1 || static_cast<size_t>(id) > members_.size()) return DISP_E_MEMBERNOTFOUND;
    Member& m = members_[static_cast<size_t>(id) - 1];
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (argc < 1) return DISP_E_BADPARAMCOUNT;
      const VARIANT& assigned = params->rgvarg[0];
      if (m.put)
        m.put(assigned);
      else if (!m.get && !m.call)  // read-only members ignore writes, as in sloppy mode
        (void)copy_variant(&m.expando.v, assigned);
      return S_OK;
    }
    if ((flags & DISPATCH_METHOD) && m.call) {
      // DISPPARAMS holds the arguments last first.
      std::vector<std::wstring> args;
      for (UINT i = argc; i > 0; --i) args.push_back(as_text(params->rgvarg[i - 1]));
      m.call(args, result);
      return S_OK;
    }
    if (!(flags & DISPATCH_PROPERTYGET) || m.call) return DISP_E_MEMBERNOTFOUND;
    if (m.get)
      m.get(result);
    else if (result)
      (void)copy_variant(result, m.expando.v);
    return S_OK;
  }

 private:
  struct Member {
    std::wstring name;
    Get get;
    Put put;
    Call call;
    Var expando;
  };
  std::deque<Member> members_;  // a member stays put while a new name is added during a call
  Get value_;
};

void put_object(Host* host, VARIANT* out) {
  if (!out) return;
  VariantInit(out);
  out->vt = VT_DISPATCH;
  out->pdispVal = host;
  host->AddRef();
}

// The page's side of the engine: hands JScript the window and keeps the last error it reports.
class Site final : public Object<IActiveScriptSite> {
 public:
  explicit Site(const Ref<Host>& window) : Object({&IID_IActiveScriptSite}), window_(window) {}
  std::string take_error() { return std::exchange(error_, std::string()); }

  // E_NOTIMPL has the engine use the system's locale.
  HRESULT STDMETHODCALLTYPE GetLCID(LCID*) override { return E_NOTIMPL; }
  // The engine asks for each named item it was given (AddNamedItem): here only "window".
  HRESULT STDMETHODCALLTYPE GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item,
                                        ITypeInfo** info) override {
    if (item) *item = nullptr;
    if (info) *info = nullptr;
    if (text(name) != L"window") return TYPE_E_ELEMENTNOTFOUND;
    if (mask & SCRIPTINFO_IUNKNOWN) {
      if (!item) return E_POINTER;
      *item = static_cast<IDispatch*>(window_.get());
      (*item)->AddRef();
    }
    return (mask & SCRIPTINFO_ITYPEINFO) ? TYPE_E_ELEMENTNOTFOUND : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnStateChange(SCRIPTSTATE) override { return S_OK; }
  // "Informs the host that an execution error occurred while the engine was running the script."
  HRESULT STDMETHODCALLTYPE OnScriptError(IActiveScriptError* error) override {
    EXCEPINFO info{};
    if (!error || FAILED(error->GetExceptionInfo(&info))) {
      error_ = "unknown";
      return S_OK;
    }
    if (info.pfnDeferredFillIn) (void)info.pfnDeferredFillIn(&info);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(info.scode));
    error_ = info.bstrDescription && *info.bstrDescription
                 ? narrow(std::wstring(info.bstrDescription))
                 : std::string(code);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnEnterScript() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnLeaveScript() override { return S_OK; }

 private:
  Ref<Host> window_;
  std::string error_;
};

// `relative` against the document's URI, as a browser resolves a URL a script hands it.
std::wstring resolve(const std::wstring& base, const std::wstring& relative) {
  std::vector<wchar_t> out(2048);
  DWORD n = static_cast<DWORD>(out.size());
  HRESULT hr = UrlCombineW(base.c_str(), relative.c_str(), out.data(), &n, 0);
  if (hr == E_POINTER) {
    out.resize(n + 1);
    n = static_cast<DWORD>(out.size());
    hr = UrlCombineW(base.c_str(), relative.c_str(), out.data(), &n, 0);
  }
  return SUCCEEDED(hr) ? std::wstring(out.data(), n) : relative;
}

// `s` as a JavaScript string literal.
std::wstring js_literal(const std::wstring& s) {
  std::wstring out = L"\"";
  for (const wchar_t c : s) {
    if (c == L'"' || c == L'\\') {
      out += L'\\';
      out += c;
    } else if (c < 0x20 || c == 0x2028 || c == 0x2029) {
      wchar_t buf[8];
      std::swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

// One top-level document's script engine and host objects, made for its first script and
// dropped with the document, so that what one page's scripts set is gone on the next page.
class Page {
 public:
  // `source` answers the document's URI; `go` starts a main-frame navigation the page made.
  using Go = std::function<void(const std::wstring& uri, const char* how)>;
  Page(std::function<std::wstring()> source, Go go);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The JSON of the script's result; "null" for undefined, a value JSON cannot encode, or an
  // error, whose text goes to `error`.
  std::string run(const std::wstring& script, std::string& error);

 private:
  std::string start();

  std::function<std::wstring()> source_;
  Go go_;
  Ref<Host> window_ = make<Host>(), document_ = make<Host>(), location_ = make<Host>();
  Ref<Site> site_;
  Ref<IActiveScript> engine_;
  Ref<IActiveScriptParse> parse_;
  std::string broken_;  // why the engine could not be made
};

// Set as the double's statics go at the process's end: a web view a posted step still holds
// goes with them, and by then jscript.dll may have been unloaded.
bool process_ending = false;

Page::Page(std::function<std::wstring()> source, Go go)
    : source_(std::move(source)), go_(std::move(go)) {
  // Registered after the state's own clean-up, so it runs before it.
  static const bool watched = std::atexit([] { process_ending = true; }) == 0;
  (void)watched;
  // Location (HTML's Location interface): href "returns the Location object's URL" and setting
  // it navigates; assign(url) makes the window "load and display the document at the URL
  // specified", which may be relative ("/Web", "#top"); replace(url) does the same
  // but the current page is not kept in the session history (the double keeps none).
  Host* location = location_.get();
  location->getter(
      L"href", [this](VARIANT* out) { put_text(source_(), out); },
      [this](const VARIANT& v) { go_(resolve(source_(), as_text(v)), "href"); });
  location->method(L"assign", [this](const std::vector<std::wstring>& args, VARIANT*) {
    go_(resolve(source_(), args.empty() ? L"undefined" : args[0]), "assign");
  });
  location->method(L"replace", [this](const std::vector<std::wstring>& args, VARIANT*) {
    go_(resolve(source_(), args.empty() ? L"undefined" : args[0]), "replace");
  });
  location->method(
      L"reload", [this](const std::vector<std::wstring>&, VARIANT*) { go_(source_(), "reload"); });
  location->method(L"toString", [this](const std::vector<std::wstring>&, VARIANT* out) {
    put_text(source_(), out);
  });
  location->value([this](VARIANT* out) { put_text(source_(), out); });
  // window.location and document.location are that object; assigning either navigates as
  // setting href does.
  auto read_location = [location](VARIANT* out) { put_object(location, out); };
  auto set_location = [this](const VARIANT& v) { go_(resolve(source_(), as_text(v)), "href"); };
  Host* document = document_.get();
  document->getter(L"location", read_location, set_location);
  document->getter(L"URL", [this](VARIANT* out) { put_text(source_(), out); });
  Host* window = window_.get();
  window->getter(L"location", read_location, set_location);
  window->getter(L"document", [document](VARIANT* out) { put_object(document, out); });
  for (const wchar_t* itself : {L"window", L"self", L"top"})
    window->getter(itself, [window](VARIANT* out) { put_object(window, out); });
  broken_ = start();
}

std::string Page::start() {
  auto failed = [](const char* step, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    return std::string("JScript: ") + step + " " + code;
  };
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(L"JScript", &clsid);
  if (FAILED(hr)) return failed("CLSIDFromProgID", hr);
  IActiveScript* engine = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript,
                        reinterpret_cast<void**>(&engine));
  if (FAILED(hr)) return failed("CoCreateInstance", hr);
  engine_ = Ref<IActiveScript>(engine, false);
  // SCRIPTPROP_INVOKEVERSIONING "Forces the JavaScript scripting engine to select a set of
  // language features to be supported", 5.7's by default; SCRIPTLANGUAGEVERSION_5_8's have JSON,
  // which the answer is encoded with.
  IActiveScriptProperty* property = nullptr;
  hr = engine_->QueryInterface(IID_IActiveScriptProperty, reinterpret_cast<void**>(&property));
  if (FAILED(hr)) return failed("IActiveScriptProperty", hr);
  VARIANT version;
  VariantInit(&version);
  version.vt = VT_I4;
  version.lVal = SCRIPTLANGUAGEVERSION_5_8;
  hr = property->SetProperty(SCRIPTPROP_INVOKEVERSIONING, nullptr, &version);
  property->Release();
  if (FAILED(hr)) return failed("SCRIPTPROP_INVOKEVERSIONING", hr);
  IActiveScriptParse* parse = nullptr;
  hr = engine_->QueryInterface(IID_IActiveScriptParse, reinterpret_cast<void**>(&parse));
  if (FAILED(hr)) return failed("IActiveScriptParse", hr);
  parse_ = Ref<IActiveScriptParse>(parse, false);
  if (FAILED(hr = parse_->InitNew())) return failed("InitNew", hr);
  site_ = make<Site>(window_);
  if (FAILED(hr = engine_->SetScriptSite(site_.get()))) return failed("SetScriptSite", hr);
  // SCRIPTITEM_GLOBALMEMBERS: the item's members are the script's global variables and
  // methods, so location and document are globals, as window's members are in a browser.
  hr = engine_->AddNamedItem(L"window", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS);
  if (FAILED(hr)) return failed("AddNamedItem", hr);
  if (FAILED(hr = engine_->SetScriptState(SCRIPTSTATE_CONNECTED)))
    return failed("SetScriptState", hr);
  return {};
}

Page::~Page() {
  for (Host* host : {window_.get(), document_.get(), location_.get()}) host->detach();
  APTTYPE apartment{};
  APTTYPEQUALIFIER qualifier{};
  if (process_ending || CoGetApartmentType(&apartment, &qualifier) == CO_E_NOTINITIALIZED) {
    // No call into an engine whose DLL may be gone (CoUninitialize unloads it too).
    engine_.forget();
    parse_.forget();
    return;
  }
  if (engine_) (void)engine_->Close();
}

// ExecuteScript: "The result value is a JSON encoded string. If the result is undefined,
// contains a reference cycle, or otherwise is not able to be encoded into JSON, then the result
// is considered to be null". ExecuteScriptWithResult's ResultAsJson adds: "If the script that
// was run throws an unhandled exception, then the result is also null." The script's completion
// value is what eval() of its text answers; JSON.stringify encodes it (undefined for undefined
// and functions, an error for a cycle).
std::string Page::run(const std::wstring& script, std::string& error) {
  if (!broken_.empty()) {
    error = broken_;
    return "null";
  }
  const std::wstring expression = L"JSON.stringify(eval(" + js_literal(script) + L"))";
  Var result;
  EXCEPINFO info{};
  // SCRIPTTEXT_ISEXPRESSION: the scriptlet is taken as an expression, whose value ParseScriptText
  // hands back in pvarResult.
  const HRESULT hr = parse_->ParseScriptText(expression.c_str(), nullptr, nullptr, nullptr, 0, 0,
                                             SCRIPTTEXT_ISEXPRESSION, &result.v, &info);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  error = site_->take_error();
  if (FAILED(hr)) {
    if (error.empty()) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
      error = code;
    }
    return "null";
  }
  if (result.v.vt != VT_BSTR || !result.v.bstrVal) return "null";
  return narrow(std::wstring(result.v.bstrVal, SysStringLen(result.v.bstrVal)));
}

// ---- the web view ----------------------------------------------------------------------------

// ERROR_INVALID_STATE: after Close, "most methods will fail" (ICoreWebView2Controller::Close).
constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// A glob of AddWebResourceRequestedFilter: "a `*` matches zero or more characters and a `?`
// matches exactly one character ... The matching occurs over the URI as a whole string".
bool glob(const std::wstring& pattern, const std::wstring& s, size_t p = 0, size_t i = 0) {
  while (p < pattern.size()) {
    if (pattern[p] == L'*') {
      for (size_t k = i; k <= s.size(); ++k)
        if (glob(pattern, s, p + 1, k)) return true;
      return false;
    }
    if (i >= s.size()) return false;
    if (pattern[p] == L'\\' && p + 1 < pattern.size())
      ++p;
    else if (pattern[p] == L'?') {
      ++p, ++i;
      continue;
    }
    if (pattern[p] != s[i]) return false;
    ++p, ++i;
  }
  return i == s.size();
}

class Environment;

class WebView final : public Object<StubICoreWebView2_13> {
 public:
  explicit WebView(Environment* env);
  ~WebView() override;

  void close() {
    closed_ = true;
    // "the WebView releases the associated references to any associated event handlers when
    // Close is run."
    navigation_starting_.clear();
    frame_navigation_starting_.clear();
    source_changed_.clear();
    content_loading_.clear();
    navigation_completed_.clear();
    frame_navigation_completed_.clear();
    new_window_.clear();
    process_failed_.clear();
    window_close_.clear();
    download_starting_.clear();
    resource_requested_.clear();
  }
  bool closed() const { return closed_; }

  std::string json() const;
  void navigate(std::wstring uri, bool main_frame, BOOL user, UINT64 id, BOOL redirected = FALSE);
  void download(const std::wstring& uri, const std::wstring& path, const std::string& content);
  void new_window(const std::wstring& uri, BOOL user);
  void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void close_requested() { window_close_.fire(self(), static_cast<IUnknown*>(nullptr)); }
  std::string resource(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
    if (closed_) return kClosed;
    if (!v) return E_POINTER;
    *v = settings_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return out_string(source_, v); }
  // "Cause a navigation of the top-level document to run to the specified URI. ... This
  // operation starts a navigation and the corresponding NavigationStarting event triggers
  // sometime after Navigate runs." A URI without a scheme is refused as a malformed one.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (closed_) return kClosed;
    const std::wstring u = text(uri);
    note("Navigate " + narrow(u));
    if (u.find(L':') == std::wstring::npos) return E_INVALIDARG;
    const UINT64 id = ++state().navigation_id;
    Ref<WebView> me(this);
    // A page that asks before it goes is asked first: "window.onbeforeunload is called before
    // ICoreWebView2NavigationStartingEventHandler::Invoke" ("this is the expected behavior",
    // WebView2Feedback #635). The user's "Stay" ends the navigation there.
    if (state().page_stays) {
      note("beforeunload: the user stays");
      return S_OK;
    }
    post([me, u, id] { me->navigate(u, true, TRUE, id); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (closed_) return kClosed;
    note("NavigateToString " + std::to_string(text(html).size()));
    const UINT64 id = ++state().navigation_id;
    Ref<WebView> me(this);
    post([me, id] { me->navigate(L"about:blank", true, TRUE, id); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (closed_) return kClosed;
    note("Reload");
    return Navigate(source_.c_str());
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    note("Stop");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return closed_ ? kClosed : navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return navigation_starting_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return closed_ ? kClosed : content_loading_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken t) override {
    return content_loading_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return closed_ ? kClosed : source_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken t) override {
    return source_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return closed_ ? kClosed : navigation_completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    return navigation_completed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) override {
    return closed_ ? kClosed : frame_navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
    return frame_navigation_starting_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* t) override {
    return closed_ ? kClosed : frame_navigation_completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken t) override {
    return frame_navigation_completed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return closed_ ? kClosed : new_window_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
    return new_window_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return closed_ ? kClosed : process_failed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override {
    return process_failed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
      ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken* t) override {
    return closed_ ? kClosed : window_close_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken t) override {
    return window_close_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return closed_ ? kClosed : resource_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override {
    return resource_requested_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (closed_) return kClosed;
    // "Specifying a nullptr for the uri is equivalent to an empty string which matches no URIs."
    filters_.emplace_back(text(uri), context);
    note("AddWebResourceRequestedFilter " + narrow(text(uri)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    const auto it = std::find(filters_.begin(), filters_.end(), std::pair(text(uri), context));
    // "Removes a matching WebResource filter that was previously added ... If the same filter
    // was added multiple times, then it must be removed as many times as it was added"; one
    // never added is "E_INVALIDARG".
    if (it == filters_.end()) return E_INVALIDARG;
    filters_.erase(it);
    return S_OK;
  }
  // "Add the provided JavaScript to a list of scripts that should be run after the global
  // object has been created, but before the HTML document has been parsed ... This method
  // injects a script that runs on all top-level document and child frame page navigations.
  // This method runs asynchronously, and you must wait for the completion handler to finish
  // before the injected script is ready to run. When this method completes, the Invoke method
  // of the handler is run with the id of the injected script."
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (closed_) return kClosed;
    const std::wstring id = std::to_wstring(++state().script_id);
    scripts_.push_back({id, narrow(text(javaScript)), false});
    note("AddScriptToExecuteOnDocumentCreated " + narrow(id));
    Ref<WebView> me(this);
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
    post([me, h, id] {
      for (auto& s : me->scripts_)
        if (s.id == id) s.ready = true;
      note("script " + narrow(id) + " ready");
      if (h) (void)h->Invoke(S_OK, id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    std::erase_if(scripts_, [&](const Script& s) { return s.id == text(id); });
    return S_OK;
  }
  // "Run JavaScript code from the javascript parameter in the current top-level document
  // rendered in the WebView. The result of evaluating the provided JavaScript is used in this
  // parameter. The result value is a JSON encoded string. If the result is undefined ... the
  // result is considered to be null, which is encoded in JSON as the string "null"."
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (closed_) return kClosed;
    const std::wstring script = text(javaScript);
    note("ExecuteScript " + narrow(script));
    executed_.push_back(narrow(script));
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
    Ref<WebView> me(this);
    post([me, h, script] {
      std::string json = "null";
      if (!me->closed_) {
        std::string error;
        json = me->page().run(script, error);
        if (!error.empty()) note("script error " + error);
      }
      if (state().script_result) json = *state().script_result;
      if (h) (void)h->Invoke(S_OK, wide(json).c_str());
    });
    return S_OK;
  }

  // ICoreWebView2_2
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** v) override {
    if (closed_) return kClosed;
    if (!v) return E_POINTER;
    *v = cookies_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** v) override;

  // ICoreWebView2_4
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken* t) override {
    return closed_ ? kClosed : download_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken t) override {
    return download_starting_.remove(t);
  }

  // ICoreWebView2_13
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** v) override {
    if (closed_) return kClosed;
    if (!v) return E_POINTER;
    *v = profile_.get();
    (*v)->AddRef();
    return S_OK;
  }

 private:
  struct Script {
    std::wstring id;
    std::string source;
    bool ready;
  };
  ICoreWebView2* self() { return static_cast<ICoreWebView2*>(this); }
  Page& page();
  void page_navigates(const std::wstring& uri, const char* how);
  void run_scripts(const std::wstring& uri, bool main_frame) {
    for (const auto& s : scripts_)
      if (s.ready)
        note("script " + narrow(s.id) + " ran in " + (main_frame ? "main frame " : "child frame ") +
             narrow(uri));
  }

  Ref<Environment> env_;
  Ref<Settings> settings_ = make<Settings>();
  Ref<CookieManager> cookies_ = make<CookieManager>();
  Ref<Profile> profile_ = make<Profile>();
  std::wstring source_ = L"about:blank";
  // The main-frame navigation under way (0: none); a newer one supersedes it.
  UINT64 main_navigation_ = 0;
  std::vector<Script> scripts_;
  std::vector<std::string> executed_;
  std::unique_ptr<Page> page_;  // the current document's scripts, made on the first
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  bool closed_ = false;
  Events<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Events<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
  Events<ICoreWebView2SourceChangedEventHandler> source_changed_;
  Events<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Events<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Events<ICoreWebView2NavigationCompletedEventHandler> frame_navigation_completed_;
  Events<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Events<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Events<ICoreWebView2WindowCloseRequestedEventHandler> window_close_;
  Events<ICoreWebView2DownloadStartingEventHandler> download_starting_;
  Events<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
};

// "Navigation events for WebView2 apps": "1 NavigationStarting ... The host may disallow the
// request during the event. 2 SourceChanged ... 3 ContentLoading ... 4 HistoryChanged ...
// 7 NavigationCompleted". ICoreWebView2NavigationStartingEventArgs::Cancel: "A cancelled
// navigation will fire a NavigationCompleted event with a WebErrorStatus of
// COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED." Child frames: "FrameNavigationStarting
// triggers when a child frame in the WebView requests permission to navigate", and
// FrameNavigationCompleted "when a child frame has completely loaded". Document-created
// scripts run after ContentLoading ("ContentLoading triggers before any content is loaded,
// including scripts added with AddScriptToExecuteOnDocumentCreated"), in every frame.
// Each step is a message of its own, as the runtime's events are.
void WebView::navigate(std::wstring uri, bool main_frame, BOOL user, UINT64 id, BOOL redirected) {
  if (closed_) return;
  Ref<WebView> me(this);
  auto starting = make<NavigationStartingArgs>(uri, id, user, redirected);
  note(std::string(main_frame ? "NavigationStarting " : "FrameNavigationStarting ") + narrow(uri) +
       (redirected ? " redirected" : ""));
  (main_frame ? navigation_starting_ : frame_navigation_starting_).fire(self(), starting.get());
  if (starting->cancelled()) {
    note("navigation cancelled " + narrow(uri));
    post([me, main_frame, id] {
      auto done = make<NavigationCompletedArgs>(
          FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id);
      note(std::string(main_frame ? "NavigationCompleted" : "FrameNavigationCompleted") +
           " cancelled");
      (main_frame ? me->navigation_completed_ : me->frame_navigation_completed_)
          .fire(me->self(), done.get());
    });
    return;
  }
  if (!main_frame) {
    post([me, uri, id] {
      me->run_scripts(uri, false);
      auto done = make<NavigationCompletedArgs>(TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, id);
      note("FrameNavigationCompleted " + narrow(uri));
      me->frame_navigation_completed_.fire(me->self(), done.get());
    });
    return;
  }
  // COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED "is also used ... For original navigation
  // if the app navigates the WebView2 in a rapid succession away after the load for original
  // navigation commenced, but before it completed": the one under way ends so, after the new
  // one's NavigationStarting, and none of its later steps come.
  if (const UINT64 original = std::exchange(main_navigation_, id); original && original != id) {
    post([me, original] {
      auto done = make<NavigationCompletedArgs>(
          FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, original);
      note("NavigationCompleted superseded " + std::to_string(original));
      me->navigation_completed_.fire(me->self(), done.get());
    });
  }
  // add_NavigationStarting: "Redirects trigger this operation as well, and the navigation id is
  // the same as the original one."
  if (auto redirect = state().redirects.find(uri); redirect != state().redirects.end()) {
    const std::wstring target = redirect->second;
    state().redirects.erase(redirect);
    post([me, target, user, id] {
      if (me->main_navigation_ == id) me->navigate(target, true, user, id, TRUE);
    });
    return;
  }
  const COREWEBVIEW2_WEB_ERROR_STATUS error =
      std::exchange(state().next_error, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  post([me, uri, id, error] {
    if (me->closed_ || me->main_navigation_ != id) return;
    if (error == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN)
      (void)me->resource(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    me->source_ = uri;
    me->page_.reset();  // a new document: the old one's script state goes with it
    auto changed = make<SourceChangedArgs>();
    note("SourceChanged " + narrow(uri));
    me->source_changed_.fire(me->self(), changed.get());
    post([me, uri, id, error] {
      if (me->closed_ || me->main_navigation_ != id) return;
      // A failed navigation shows the engine's error page (ICoreWebView2ContentLoadingEventArgs::
      // IsErrorPage: "TRUE if the loaded content is an error page.").
      const BOOL failed = error != COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
      auto loading = make<ContentLoadingArgs>(failed, id);
      note("ContentLoading " + narrow(uri));
      me->content_loading_.fire(me->self(), loading.get());
      if (state().controller) page_changed(state().controller);
      if (!failed) me->run_scripts(uri, true);
      post([me, uri, id, error, failed] {
        if (me->closed_ || me->main_navigation_ != id) return;
        me->main_navigation_ = 0;
        auto done = make<NavigationCompletedArgs>(!failed, error, id);
        note("NavigationCompleted " + narrow(uri) +
             (failed ? " failed " + std::to_string(error) : ""));
        me->navigation_completed_.fire(me->self(), done.get());
      });
    });
  });
}

Page& WebView::page() {
  if (!page_) {
    page_ = std::make_unique<Page>(
        [this] { return source_; },
        [this](const std::wstring& uri, const char* how) { page_navigates(uri, how); });
  }
  return *page_;
}

// A navigation a page script starts is the main frame's, and not user initiated
// (NavigationStartingEventArgs::IsUserInitiated: FALSE for "programmatic navigation by page
// script"); like any navigation it starts later, with an id of its own.
void WebView::page_navigates(const std::wstring& uri, const char* how) {
  note("location " + std::string(how) + " " + narrow(uri));
  const UINT64 id = ++state().navigation_id;
  Ref<WebView> me(this);
  post([me, uri, id] { me->navigate(uri, true, FALSE, id); });
}

std::string WebView::resource(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  bool matched = false;
  for (const auto& [pattern, ctx] : filters_)
    matched = matched || ((ctx == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || ctx == context) &&
                          !pattern.empty() && glob(pattern, uri));
  if (!matched) return {};
  auto args = make<ResourceRequestedArgs>(uri, context);
  resource_requested_.fire(self(), args.get());
  std::string answer;
  // A response comes from this environment's CreateWebResourceResponse, as the runtime requires.
  if (auto* r = args->response()) answer = static_cast<ResourceResponse*>(r)->describe();
  note("WebResourceRequested " + narrow(uri) + (answer.empty() ? " unanswered" : " answered"));
  return answer;
}

// ICoreWebView2DownloadStartingEventArgs::ResultFilePath: "The path to the file. If setting the
// path, the host should ensure that it is an absolute path, including the file name, and that
// the path does not point to an existing file. If the path points to an existing file, the file
// will be overwritten. If the directory does not exist, it is created." Cancel: "If canceled,
// the download save dialog is not displayed regardless of the Handled property." Handled: "TRUE
// to hide the default download dialog for this download. The download will progress as normal
// if it is not canceled" — the double shows no dialog either way and notes which it would.
void WebView::download(const std::wstring& uri, const std::wstring& path,
                       const std::string& content) {
  if (closed_) return;
  auto op = make<DownloadOperation>(uri, path, static_cast<INT64>(content.size()));
  auto args = make<DownloadStartingArgs>(op, path);
  note("DownloadStarting " + narrow(uri));
  download_starting_.fire(self(), args.get());
  if (args->cancelled()) {
    note("download cancelled");
    return;
  }
  op->set_path(args->path());
  note(std::string("download to ") + narrow(args->path()) +
       (args->handled() ? " handled" : " with the engine's dialog"));
  const long long cut = std::exchange(state().download_break, -1);
  post([op, content, cut] {
    if (op->download_state() != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
    // A body that stops short ends the download as interrupted
    // (COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED: "Generic network failure."). The
    // engine receives into a file of its own until the download completes: nothing is left
    // at the result path.
    if (cut >= 0 && static_cast<std::size_t>(cut) < content.size()) {
      note("download interrupted " + narrow(op->path()) + " after " + std::to_string(cut));
      op->finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
                 COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED, cut);
      return;
    }
    const std::filesystem::path target(op->path());
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
    note("download completed " + narrow(op->path()));
    op->finish(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE);
  });
}

// NewWindowRequested: "The app can pass a target WebView that is considered the opened window
// or mark the event as Handled, in which case WebView2 does not open a window. If either
// Handled or NewWindow properties are not set, the target content will be opened on a popup
// window."
void WebView::new_window(const std::wstring& uri, BOOL user) {
  if (closed_) return;
  auto args = make<NewWindowArgs>(uri, user);
  note("NewWindowRequested " + narrow(uri));
  new_window_.fire(self(), args.get());
  note(args->handled() || args->has_window() ? "new window handled"
                                             : "new window opened by the engine");
}

// ---- controller and environment --------------------------------------------------------------

class Controller final : public Object<StubICoreWebView2Controller2> {
 public:
  Controller(HWND parent, Ref<WebView> web)
      : Object({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}),
        parent_(parent),
        web_(std::move(web)) {}
  ~Controller() override {
    // "Close is implicitly run when the CoreWebView2Controller loses the final reference".
    web_->close();
    if (state().controller == this) state().controller = nullptr;
  }
  std::string json() const {
    char colour[32];
    std::snprintf(colour, sizeof colour, "[%u,%u,%u,%u]", unsigned{background_.A},
                  unsigned{background_.R}, unsigned{background_.G}, unsigned{background_.B});
    return "{\"bounds\":[" + std::to_string(bounds_.left) + "," + std::to_string(bounds_.top) +
           "," + std::to_string(bounds_.right) + "," + std::to_string(bounds_.bottom) +
           "],\"visible\":" + json_bool(visible_) + ",\"background\":" + colour +
           ",\"zoom\":" + std::to_string(zoom_) +
           ",\"closed\":" + json_bool(closed_) + "}";
  }
  BOOL key(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT vk) {
    auto args = make<KeyArgs>(kind, vk);
    keys_.fire(static_cast<ICoreWebView2Controller*>(this), args.get());
    return args->handled();
  }

  void closed_by_engine() {
    closed_ = true;
    keys_.clear();
    zoom_changed_.clear();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { return out_value(visible_, v); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    if (closed_) return kClosed;
    visible_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override { return out_value(bounds_, v); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override {
    if (closed_) return kClosed;
    bounds_ = v;
    return S_OK;
  }
  // ZoomFactor: "A zoom factor that is applied by the host by setting this ZoomFactor property
  // becomes the new default zoom for the WebView. This zoom factor applies across navigations
  // ... When the zoom factor is changed by the user (resulting in the app receiving
  // ZoomFactorChanged), that zoom applies only for the current page. Any user applied zoom is
  // only for the current page and is reset on a navigation. Specifying a ZoomFactor less than or
  // equal to 0 is not allowed. ... When a specified zoom factor is out of that range, it is
  // normalized to be within the range, and a ZoomFactorChanged event is raised for the real
  // applied zoom factor." ZoomFactorChanged: "When it is modified using the ZoomFactor property
  // to an in-range value, the internal zoom factor is updated immediately and no
  // ZoomFactorChanged event is raised. ... When the zoom factor changes due to a navigation
  // change, the ZoomFactorChanged event is raised right after the ContentLoading event." The
  // range is the browser's own, 0.25 to 5.
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override { return out_value(zoom_, v); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double v) override {
    if (closed_) return kClosed;
    if (!(v > 0)) return E_INVALIDARG;
    note("ZoomFactor " + std::to_string(v));
    const double applied = std::clamp(v, 0.25, 5.0);
    default_zoom_ = zoom_ = applied;
    if (applied != v) {
      Ref<Controller> me(this);
      post([me] { me->zoom_changed(); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* h,
                                                  EventRegistrationToken* t) override {
    return closed_ ? kClosed : zoom_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken t) override {
    return zoom_changed_.remove(t);
  }
  // The user zooms the page (keys, wheel, pinch).
  void user_zoom(double v) {
    zoom_ = std::clamp(v, 0.25, 5.0);
    zoom_changed();
  }
  // A user's zoom ends with its page.
  void page_changed() {
    if (zoom_ == default_zoom_) return;
    zoom_ = default_zoom_;
    zoom_changed();
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (closed_) return kClosed;
    note("MoveFocus " + std::to_string(reason));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler* h, EventRegistrationToken* t) override {
    return closed_ ? kClosed : keys_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return keys_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override { return out_value(parent_, v); }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
    parent_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return closed_ ? kClosed : S_OK;
  }
  // "Closes the WebView and cleans up the underlying browser instance. ... After running Close,
  // most methods will fail and event handlers stop running."
  HRESULT STDMETHODCALLTYPE Close() override {
    note("Close");
    closed_ = true;
    keys_.clear();
    zoom_changed_.clear();
    web_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    if (closed_) return kClosed;
    if (!v) return E_POINTER;
    *v = web_.get();
    (*v)->AddRef();
    return S_OK;
  }
  // ICoreWebView2Controller2::DefaultBackgroundColor: "The only supported alpha values are 0
  // and 255, all other values will result in E_INVALIDARG." The default is white.
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* v) override {
    return out_value(background_, v);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR v) override {
    if (closed_) return kClosed;
    if (v.A != 0 && v.A != 255) return E_INVALIDARG;
    background_ = v;
    return S_OK;
  }

 private:
  HWND parent_;
  Ref<WebView> web_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  bool closed_ = false;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  double zoom_ = 1.0, default_zoom_ = 1.0;
  Events<ICoreWebView2AcceleratorKeyPressedEventHandler> keys_;
  Events<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed_;

  void zoom_changed() {
    if (closed_) return;
    note("ZoomFactorChanged " + std::to_string(zoom_));
    zoom_changed_.fire(static_cast<ICoreWebView2Controller*>(this),
                       static_cast<IUnknown*>(nullptr));
  }
};

void page_changed(Controller* controller) { controller->page_changed(); }

class Environment final : public Object<StubICoreWebView2Environment> {
 public:
  Environment() : Object({&IID_ICoreWebView2Environment}) {}
  // "Asynchronously create a new WebView. parentWindow is the HWND in which the WebView should
  // be displayed and from which receive input." A parent that is no window is refused.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    note("CreateCoreWebView2Controller");
    if (!IsWindow(parent)) return E_INVALIDARG;
    Ref<Environment> me(this);
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    post([me, h, parent] {
      auto web = make<WebView>(me.get());
      auto controller = make<Controller>(parent, web);
      state().web = web.get();
      state().controller = controller.get();
      (void)h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  // "Create a new web resource response object. The headers parameter is the raw response
  // header string delimited by newline."
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = new ResourceResponse(content, status, text(reason), text(headers));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    return out_string(L"120.0.0.0", v);
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler* h, EventRegistrationToken* t) override {
    return versions_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    return versions_.remove(t);
  }

 private:
  Events<ICoreWebView2NewBrowserVersionAvailableEventHandler> versions_;
};

// ProcessFailed runs when a process of the WebView2 process group exits or hangs
// (add_ProcessFailed). Afterwards, by COREWEBVIEW2_PROCESS_FAILED_KIND:
// BROWSER_PROCESS_EXITED: "The WebView automatically moves to the Closed state. The app has to
// recreate a new WebView to recover from this failure." RENDER_PROCESS_EXITED: "A new render
// process is created automatically and navigated to an error page. You can use the Reload method
// to try to recover from this failure." — the double notes the error page and stays usable.
void WebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (closed_) return;
  auto args = make<ProcessFailedArgs>(kind);
  note("ProcessFailed " + std::to_string(kind));
  process_failed_.fire(self(), args.get());
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    if (Controller* c = state().controller) c->closed_by_engine();
    close();
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    note("error page shown");
  }
}

WebView::WebView(Environment* env)
    : Object({&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4,
              &IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7,
              &IID_ICoreWebView2_8, &IID_ICoreWebView2_9, &IID_ICoreWebView2_10,
              &IID_ICoreWebView2_11, &IID_ICoreWebView2_12, &IID_ICoreWebView2_13}),
      env_(env) {}

WebView::~WebView() {
  if (state().web == this) state().web = nullptr;
}

HRESULT STDMETHODCALLTYPE WebView::get_Environment(ICoreWebView2Environment** v) {
  if (closed_) return kClosed;
  if (!v) return E_POINTER;
  *v = env_.get();
  (*v)->AddRef();
  return S_OK;
}

std::string WebView::json() const {
  std::string scripts = "[", executed = "[", filters = "[";
  for (const auto& s : scripts_)
    scripts += std::string(scripts.size() > 1 ? "," : "") + "{\"id\":" + json_string(s.id) +
               ",\"ready\":" + json_bool(s.ready) + ",\"source\":" + json_string(s.source) + "}";
  for (const auto& e : executed_)
    executed += std::string(executed.size() > 1 ? "," : "") + json_string(e);
  for (const auto& [pattern, ctx] : filters_)
    filters += std::string(filters.size() > 1 ? "," : "") + json_string(pattern);
  return "{\"source\":" + json_string(source_) + ",\"settings\":" + settings_->json() +
         ",\"scripts\":" + scripts + "],\"executed\":" + executed + "],\"filters\":" + filters +
         "],\"closed\":" + json_bool(closed_) + "}";
}

const char* hand_out(std::string s) {
  state().returned = std::move(s);
  return state().returned.c_str();
}

}  // namespace

// ---- the loader's exports --------------------------------------------------------------------

// CreateCoreWebView2EnvironmentWithOptions: the environment is made asynchronously and handed
// to environmentCreatedHandler; "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) | Could not find Edge
// installation." — with no runtime the real loader returns that at once, without the callback,
// which double_set_runtime_missing imitates. The options object is the caller's: the double
// reads AdditionalBrowserArguments, Language and TargetCompatibleBrowserVersion back from it.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  State& s = state();
  note("CreateCoreWebView2EnvironmentWithOptions");
  if (!handler) return E_POINTER;
  // "CO_E_NOTINITIALIZED | CoInitializeEx was not called. RPC_E_CHANGED_MODE | CoInitializeEx
  // was previously called with COINIT_MULTITHREADED."
  APTTYPE apartment{};
  APTTYPEQUALIFIER qualifier{};
  const HRESULT com = CoGetApartmentType(&apartment, &qualifier);
  if (com == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  if (SUCCEEDED(com) && apartment == APTTYPE_MTA) return RPC_E_CHANGED_MODE;
  if (s.runtime_missing) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  s.browser_folder = text(browser_folder);
  s.user_data_folder = text(user_data_folder);
  if (options) {
    auto read = [](HRESULT hr, LPWSTR v) {
      std::wstring out = SUCCEEDED(hr) && v ? std::wstring(v) : std::wstring();
      CoTaskMemFree(v);
      return out;
    };
    LPWSTR v = nullptr;
    HRESULT hr = options->get_AdditionalBrowserArguments(&v);
    s.arguments = read(hr, v);
    v = nullptr;
    hr = options->get_Language(&v);
    s.language = read(hr, v);
    v = nullptr;
    hr = options->get_TargetCompatibleBrowserVersion(&v);
    s.target_version = read(hr, v);
  }
  s.environment_made = true;
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  post([h] {
    auto env = make<Environment>();
    (void)h->Invoke(S_OK, env.get());
  });
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

// "Returns HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) if it fails to find an installed WebView2
// runtime". "The caller must free the returned string with CoTaskMemFree."
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  (void)browser_folder;
  if (!version) return E_POINTER;
  *version = nullptr;
  if (state().runtime_missing) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return out_string(L"120.0.0.0", version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionStringWithOptions(
        PCWSTR browser_folder, ICoreWebView2EnvironmentOptions* options, LPWSTR* version) {
  (void)options;
  return GetAvailableCoreWebView2BrowserVersionString(browser_folder, version);
}

// "Sets the value of result to -1, 0 or 1 if version1 is less than, equal or greater than
// version2 respectively. Returns E_INVALIDARG if it fails to parse any of the version strings
// or any input parameter is null. ... channel information is ignored."
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CompareBrowserVersions(PCWSTR v1, PCWSTR v2, int* result) {
  if (!v1 || !v2 || !result) return E_INVALIDARG;
  auto parse = [](std::wstring s, std::vector<unsigned long>& out) {
    if (const size_t space = s.find(L' '); space != std::wstring::npos) s.resize(space);
    size_t start = 0;
    while (start <= s.size()) {
      const size_t dot = s.find(L'.', start);
      const std::wstring part =
          s.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
      if (part.empty() || part.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
      out.push_back(std::stoul(part));
      if (dot == std::wstring::npos) break;
      start = dot + 1;
    }
    return out.size() == 4;
  };
  std::vector<unsigned long> a, b;
  if (!parse(v1, a) || !parse(v2, b)) return E_INVALIDARG;
  *result = a < b ? -1 : (a == b ? 0 : 1);
  return S_OK;
}

// ---- the test side (double_api.h) ------------------------------------------------------------

extern "C" __declspec(dllexport) void double_reset() {
  State& s = state();
  s.tasks.clear();
  s.cookies.clear();
  s.log.clear();
  s.runtime_missing = false;
  s.environment_made = false;
  s.browser_folder.clear();
  s.user_data_folder.clear();
  s.arguments.clear();
  s.language.clear();
  s.target_version.clear();
  s.script_result.reset();
  s.download_break = -1;
  s.page_stays = false;
  s.next_error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  s.redirects.clear();
}

extern "C" __declspec(dllexport) void double_set_runtime_missing(int missing) {
  state().runtime_missing = missing != 0;
}

extern "C" __declspec(dllexport) int double_pending() {
  return static_cast<int>(state().tasks.size());
}

extern "C" __declspec(dllexport) const char* double_log() {
  std::string out;
  for (const auto& line : state().log) out += line + "\n";
  return hand_out(std::move(out));
}

extern "C" __declspec(dllexport) const char* double_state_json() {
  const State& s = state();
  std::string out = "{\"environment\":{\"made\":" + std::string(json_bool(s.environment_made)) +
                    ",\"browserFolder\":" + json_string(s.browser_folder) +
                    ",\"userDataFolder\":" + json_string(s.user_data_folder) +
                    ",\"additionalBrowserArguments\":" + json_string(s.arguments) +
                    ",\"language\":" + json_string(s.language) +
                    ",\"targetCompatibleBrowserVersion\":" + json_string(s.target_version) + "}";
  out += ",\"controller\":" + (s.controller ? s.controller->json() : std::string("null"));
  out += ",\"webView\":" + (s.web ? s.web->json() : std::string("null"));
  return hand_out(out + "}");
}

extern "C" __declspec(dllexport) const char* double_cookies_json() {
  std::string out = "[";
  for (const auto& c : state().cookies) {
    if (out.size() > 1) out += ",";
    out += "{\"name\":" + json_string(c.name) + ",\"value\":" + json_string(c.value) +
           ",\"domain\":" + json_string(c.domain) + ",\"path\":" + json_string(c.path) +
           ",\"expires\":" + std::to_string(static_cast<long long>(c.expires)) +
           ",\"httpOnly\":" + json_bool(c.http_only) + ",\"secure\":" + json_bool(c.secure) +
           ",\"sameSite\":" + std::to_string(c.same_site) + "}";
  }
  return hand_out(out + "]");
}

extern "C" __declspec(dllexport) std::uint64_t
    double_simulate_navigation(const char* url, int main_frame, int user_initiated) {
  const UINT64 id = ++state().navigation_id;
  const std::wstring u = wide(url ? url : "");
  const BOOL user = user_initiated ? TRUE : FALSE;
  const bool main = main_frame != 0;
  post([u, main, user, id] {
    if (WebView* web = state().web) web->navigate(u, main, user, id);
  });
  return id;
}

extern "C" __declspec(dllexport) void double_set_navigation_error(int status) {
  state().next_error = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(status);
}

extern "C" __declspec(dllexport) void double_set_redirect(const char* from, const char* to) {
  state().redirects[wide(from ? from : "")] = wide(to ? to : "");
}

extern "C" __declspec(dllexport) void double_simulate_new_window(const char* url,
                                                                 int user_initiated) {
  const std::wstring u = wide(url ? url : "");
  post([u, user_initiated] {
    if (WebView* web = state().web) web->new_window(u, user_initiated ? TRUE : FALSE);
  });
}

extern "C" __declspec(dllexport) void double_simulate_download(const char* url, const char* path,
                                                               const char* content) {
  const std::wstring u = wide(url ? url : ""), p = wide(path ? path : "");
  const std::string body = content ? content : "";
  post([u, p, body] {
    if (WebView* web = state().web) web->download(u, p, body);
  });
}

extern "C" __declspec(dllexport) void double_set_page_stays(int stays) {
  state().page_stays = stays != 0;
}

extern "C" __declspec(dllexport) void double_set_download_break(long long bytes) {
  state().download_break = bytes;
}

extern "C" __declspec(dllexport) void double_simulate_user_zoom(double factor) {
  post([factor] {
    if (Controller* c = state().controller) c->user_zoom(factor);
  });
}

extern "C" __declspec(dllexport) void double_process_failed(int kind) {
  post([kind] {
    if (WebView* web = state().web)
      web->fail_process(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
  });
}

extern "C" __declspec(dllexport) void double_simulate_window_close() {
  post([] {
    if (WebView* web = state().web) web->close_requested();
  });
}

extern "C" __declspec(dllexport) int double_simulate_key(int kind, unsigned virtual_key) {
  Controller* c = state().controller;
  return c && c->key(static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(kind), virtual_key) ? 1 : 0;
}

extern "C" __declspec(dllexport) const char* double_simulate_resource_request(const char* url) {
  WebView* web = state().web;
  return hand_out(web ? web->resource(wide(url ? url : ""), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH)
                      : std::string());
}

extern "C" __declspec(dllexport) void double_set_script_result(const char* json) {
  if (json)
    state().script_result = json;
  else
    state().script_result.reset();
}
