// The web view of a window: navigation, scripts, the engine's cookie store, and the hooks through
// which the program hears what the engine does. The rules every backend keeps are at the top of
// platform.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace cinevo::platform {

using base::Result;
using base::Status;

class App;
class WebView;

enum class SameSite { none, lax, strict };

// A cookie as the engine reports it. Absent fields are ones the engine did not give.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  std::optional<std::int64_t> expires;  // seconds since 1970; absent for a session cookie
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<SameSite> same_site;
};

// The engine's own steps for writing one cookie, so a failure names the step that failed.
// Made and used on the event-loop thread, inside a with_cookie_manager closure.
class EngineCookie {
 public:
  EngineCookie() = default;
  EngineCookie(const EngineCookie&) = delete;
  EngineCookie& operator=(const EngineCookie&) = delete;
  virtual ~EngineCookie() = default;
  virtual Status set_expires(double seconds_since_1970) = 0;
  virtual Status set_http_only(bool on) = 0;
  virtual Status set_secure(bool on) = 0;
  virtual Status set_same_site(SameSite same_site) = 0;
};

// The engine's cookie writer, handed to with_cookie_manager's closure on the event-loop thread
// and valid only while that closure runs. It never turns the event loop itself: cookies are
// handed to the engine one after the other and the engine's answers come back in one reply.
class CookieManager {
 public:
  CookieManager() = default;
  CookieManager(const CookieManager&) = delete;
  CookieManager& operator=(const CookieManager&) = delete;
  virtual ~CookieManager() = default;
  // A success without a cookie object is possible on some engines; callers treat it as failure.
  virtual Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                              const std::string& value,
                                                              const std::string& domain,
                                                              const std::string& path) = 0;
  // Hands `cookie` (made by create_cookie) to the engine to be stored and returns at once; its
  // outcome comes with when_done's reply.
  virtual void add_or_update(std::unique_ptr<EngineCookie> cookie) = 0;
  // Calls `done` exactly once, on the event-loop thread and after the closure has returned,
  // once the engine has answered every cookie handed to add_or_update (or a backend's own
  // time limit for the answers has passed): one status per cookie, in the order handed over.
  // Call it once, after the last add_or_update.
  virtual void when_done(std::function<void(std::vector<Status>)> done) = 0;
  // True when a success in when_done's reply means the engine has stored the cookie; false
  // where the engine's add only says the cookie was handed over, so a caller that loads a page
  // next gives the store a moment first. An engine that cannot say does not confirm.
  virtual bool confirms_stored() const { return false; }
};

// A main-frame load (sub-frame loads are not reported). started carries the load's target;
// finished follows once the new page (or the engine's error page) is shown, with its URL. A load
// that fails and leaves the page before it, or that a newer load replaces, ends without finished.
struct PageLoadEvent {
  enum class Kind { started, finished };
  Kind kind;
  std::string url;
};

// The download hook answers a request with allow (the engine saves to `destination`) or
// cancel (nothing is downloaded and no finished event follows). Finished events ignore the
// answer.
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind;
  std::string url;
  // requested: the engine's proposal, which the hook may replace.
  std::filesystem::path destination;
  // finished: the final path when the engine reports one, and the outcome.
  std::optional<std::filesystem::path> path;
  bool success = false;
  // requested: set by the hook when `destination` is a file the hook itself created to hold
  // the name, which the engine then replaces. Any other existing destination is refused:
  // engines delete it when such a download fails.
  bool reserved = false;
};

enum class Decision { allow, cancel };

// A navigation the engine is about to make or has just started.
struct Navigation {
  std::string url;
  // True for the top-level frame, false for a sub-frame; absent when the engine cannot tell
  // at the moment it asks. A backend that answers absent reports every main-frame navigation
  // again with true once its load has started (and for each server redirect); the hook's
  // answer to that second report is ignored, since the load is under way.
  std::optional<bool> main_frame;
};

// Every hook runs on the event-loop thread. The page-load hook sees main-frame loads only.
using PageLoadHook = std::function<void(WebView&, const PageLoadEvent&)>;
// Asked before any request of a navigation is sent, for every frame; cancel drops it without
// an error page. Not asked for loads the program itself starts (WebView::navigate).
using NavigationHook = std::function<Decision(const Navigation&)>;
// Asked once per download with the request, then told once of its end (unless it said cancel).
using DownloadHook = std::function<Decision(WebView&, DownloadEvent&)>;
// A page asked for a new window (window.open, target=_blank). The engine never gets one: the
// hook only decides what to do instead.
using NewWindowHook = std::function<void(const std::string& url)>;
// The engine lost the cookies it held only in memory, session cookies among them: the part of
// it that keeps them ended and a new one took over, while the page on show (`page_url`) stays
// as it was. Persisted cookies can be put back before the page is loaded again (navigate).
// Backends that cannot tell never call it.
using CookieStoreLostHook = std::function<void(WebView&, const std::string& page_url)>;

// What a page asks the user for. A camera-and-microphone request asks for both at once.
enum class Permission {
  notifications,
  geolocation,
  microphone,
  camera,
  clipboard_read,
  pointer_lock
};
struct PermissionRequest {
  std::string origin;  // "https://host[:port]" of the page that asks
  std::vector<Permission> kinds;
};
// How the user answered the program's own prompt; `dismissed`: the prompt went without an
// answer (the page moved on, another window took it away).
enum class PromptAnswer { allow, deny, dismissed };
// Event-loop thread. Called for every request of a page; `answer` tells the engine (true:
// granted) and may be called later, once. Dropping it unanswered denies.
using PermissionHook =
    std::function<void(WebView&, const PermissionRequest&, std::function<void(bool)> answer)>;
// Origins whose notifications are decided already, for the engine to know before any of its
// pages runs (a page reads Notification.permission without asking).
struct NotificationOrigins {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// The engine of one window. Held by its window; the last shared handle may outlive it.
class WebView {
 public:
  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  virtual ~WebView() = default;
  // The window's label. Any thread.
  virtual std::string label() const = 0;
  // The application the web view belongs to (empty once it is gone). Any thread.
  std::shared_ptr<App> app() const { return app_.lock(); }

  // Any thread. Loads `url`: an absolute URL, or an application page ("index.html") served
  // from the program's own assets. Returns once the load is asked for, not when it ends; its
  // progress reaches the page-load hook. While the window's first page is still loading, the
  // load waits until that page is up (the first page is always shown). Fails: "navigate: ...".
  virtual Status navigate(const std::string& url) = 0;
  // Any thread. Runs `script` in the main frame's current document, without waiting for it;
  // the script's own errors are not reported. Fails: "evaluate script: ...".
  virtual Status evaluate_script(const std::string& script) = 0;
  // Any thread. The colour shown where the page draws nothing (alpha 0: the window shows
  // through, where the window system can). Fails: "web view background: ...".
  virtual Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;

  // Blocking engine calls: worker threads only. From the event-loop thread they fail at once
  // ("<call>: not allowed on the event-loop thread"), since the engine answers there. Each
  // waits at most 20 s for the engine ("<call>: the engine did not answer in time").
  // Every cookie of the web view's store, in the engine's order ("cookies: ...").
  virtual Result<std::vector<Cookie>> cookies() = 0;
  // Deletes the cookie matching name, domain and path ("delete cookie: ...").
  virtual Status delete_cookie(const Cookie& cookie) = 0;
  // Clears every kind of stored site data: cookies, caches, storage ("clear browsing data: ...").
  virtual Status clear_browsing_data() = 0;

  // Any thread. Hands `fn` to the event-loop thread with the engine's cookie writer, or with
  // the error of getting it ("cookie manager: ..."). `fn` always runs exactly once when the
  // hand-off succeeds, also when the loop ends first (with "the event loop has ended"). The
  // returned status is the hand-off's.
  virtual Status with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) = 0;

  // Event-loop thread. Shows the program's own prompt over the page (not page content, which
  // the page could forge) with `question` and Allow / Deny; `answered` runs once. One prompt at
  // a time: while one shows, this fails ("ask: a prompt is on show") and `answered` never runs.
  // A new page dismisses it; it stays while the window is hidden.
  virtual Status ask_user(const std::string& question, std::function<void(PromptAnswer)> answered);
  // Any thread. Gives the page its say before the program goes away, as closing a browser tab
  // does (its beforeunload prompt, shown over the page, the window brought up for it). `answer`
  // runs once on the event-loop thread with true when the page may go; when the user chooses
  // to stay it never runs. A page without such a handler answers true at once, and so does a
  // hung one (WebKitGTK does not wait for a page that cannot run its handler). An answer still
  // pending is dropped by the next ask. Fails: "ask to leave: ..." (then nothing is asked).
  virtual Status ask_to_leave(std::function<void(bool leave)> answer) = 0;

 protected:
  void bind_app(std::weak_ptr<App> app) { app_ = std::move(app); }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace cinevo::platform
