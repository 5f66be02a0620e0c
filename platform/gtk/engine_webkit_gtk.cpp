// The WebKitGTK engine driver: WebKit's signals reported to the engine view, and the view's
// loads, scripts, cookie and data calls, network watch and downloads carried out by WebKit.
#include <libsoup/soup.h>

#include <iostream>

#include "base/files.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/glib_handles.h"

namespace cinevo::platform::gtk {
namespace {

// Key under which a web view carries a pointer to its driver. The constructor sets it, from_view
// reads it, and the destructor clears it so that no lookup finds a driver that has gone.
constexpr char view_key[] = "cinevo-webview";
// Key that ties a DownloadState to its download object, so the state is freed together with the
// download and needs no list of running downloads.
constexpr char download_key[] = "cinevo-download";

// The engine reports a body that ended early, the server having hung up, as complete: fewer
// bytes than the response announced mean a failed download. (Decoded sizes of a compressed
// body do not compare with the announced one.)
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  // Zero means the server announced no length, as with a chunked body, so there is nothing to
  // compare with and the download counts as complete.
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers && soup_message_headers_get_one(headers, "Content-Encoding")) return false;
  // With 5000 bytes announced and 3200 received this is true, and on_download_finished then
  // reports a failure even though the engine sent no "failed" signal.
  return webkit_download_get_received_data_length(download) < announced;
}

// Copies everything out of the engine's cookie, so the result stays valid after list_cookies frees
// the list it came from.
Cookie to_cookie(SoupCookie* c) {
  Cookie out;
  // Turns a null string from libsoup into an empty one; building a std::string from null is
  // undefined.
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  out.name = text(soup_cookie_get_name(c));
  out.value = text(soup_cookie_get_value(c));
  out.domain = text(soup_cookie_get_domain(c));
  out.path = text(soup_cookie_get_path(c));
  // A session cookie has no expiry date, and out.expires then keeps its initial value. The date
  // belongs to the cookie, so it is not released here.
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(c) != FALSE;
  out.http_only = soup_cookie_get_http_only(c) != FALSE;
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = SameSite::none;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      out.same_site = SameSite::lax;
      break;
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.same_site = SameSite::strict;
      break;
  }
  return out;
}

// The reverse of the mapping in to_cookie. Lax sits after the switch so that every path returns a
// value, and a value outside the enum would also become lax.
SoupSameSitePolicy to_soup(SameSite same_site) {
  switch (same_site) {
    case SameSite::none:
      return SOUP_SAME_SITE_POLICY_NONE;
    case SameSite::strict:
      return SOUP_SAME_SITE_POLICY_STRICT;
    case SameSite::lax:
      break;
  }
  return SOUP_SAME_SITE_POLICY_LAX;
}

// One cookie being written: the engine's own cookie object, set step by step.
class SoupEngineCookie final : public EngineCookie {
 public:
  explicit SoupEngineCookie(GOwned<SoupCookie> cookie) : cookie_(std::move(cookie)) {}

  Status set_expires(double seconds_since_1970) override {
    // The cast drops fractions of a second: 1700000000.9 becomes 1700000000. GLib returns null for
    // a date beyond the year 9999, which becomes the error below and leaves the cookie's expiry as
    // it was.
    auto when = adopt(g_date_time_new_from_unix_utc(static_cast<gint64>(seconds_since_1970)));
    if (!when) return base::fail("expiry out of range");
    soup_cookie_set_expires(cookie_.get(), when.get());
    return {};
  }
  Status set_http_only(bool on) override {
    soup_cookie_set_http_only(cookie_.get(), on);
    return {};
  }
  Status set_secure(bool on) override {
    soup_cookie_set_secure(cookie_.get(), on);
    return {};
  }
  Status set_same_site(SameSite same_site) override {
    soup_cookie_set_same_site_policy(cookie_.get(), to_soup(same_site));
    return {};
  }
  // Lends the pointer only: this object still owns the cookie, so it has to outlive whatever uses
  // the result.
  SoupCookie* get() const { return cookie_.get(); }

 private:
  GOwned<SoupCookie> cookie_;
};

}  // namespace

// What one download needs to report its end. It holds the view weakly and does not refer to the
// driver at all, because a download can outlast both the window and the driver that started it.
struct WebKitDriver::DownloadState {
  std::weak_ptr<EngineView> view;
  std::string url;
  // Set by the "failed" signal and read when "finished" arrives, which the engine also sends after
  // a failure or a cancellation.
  bool failed = false;
  bool went_ahead = false;  // the view planned it: only then does it hear of the end
};

WebKitDriver::WebKitDriver(EngineView& engine, WebKitWebView* view, std::weak_ptr<GtkApp> app,
                           PermissionHook permission, std::function<void()> notification_click)
    : engine_(engine), view_(view), app_(std::move(app)) {
  // Has to come before attach_page_requests below, which connects what is prepared here.
  set_page_requests(std::move(permission), std::move(notification_click));
  // From here on from_view can find this driver. The pointer is raw, as is the one given to each
  // signal below, so the destructor has to undo both.
  g_object_set_data(G_OBJECT(view), view_key, this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  attach_page_requests();
  g_signal_connect(view, "close", G_CALLBACK(on_close), this);
}

// The view has to be alive still, since its handlers and its stored pointer are removed here. The
// widget belongs to its window, so the driver must go before the widget is finalised.
WebKitDriver::~WebKitDriver() {
  detach_page_requests();
  // The network monitor is shared by the whole process and outlives this driver; a handler left on
  // it would call into freed memory.
  watch_network(false);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), view_key, nullptr);
}

// Gives null for a null view as well as for a view without a driver. The "download-started"
// handler of the web context relies on this, because a download need not belong to any view.
WebKitDriver* WebKitDriver::from_view(WebKitWebView* view) {
  return view ? static_cast<WebKitDriver*>(g_object_get_data(G_OBJECT(view), view_key)) : nullptr;
}

// The dynamic_cast yields null both when the view has no driver and when its driver is for another
// engine.
WebKitWebView* WebKitDriver::widget_of(const EngineView& view) {
  auto* driver = dynamic_cast<WebKitDriver*>(view.driver());
  return driver ? driver->view() : nullptr;
}

void WebKitDriver::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

// Returns at once, and the caller never learns of the script's value or of an error it threw. The
// length is passed explicitly, so the engine does not look for a terminating zero.
void WebKitDriver::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GOwned<GError> error;
        // Finished only to release the value and the error.
        auto value = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, out(error)));
      },
      nullptr);
}

Status WebKitDriver::set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                    std::uint8_t a) {
  // GDK wants each channel from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2. An alpha of 0 makes
  // the background fully transparent.
  const GdkRGBA color{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
  webkit_web_view_set_background_color(view_, &color);
  return {};
}

std::string WebKitDriver::current_url() {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

// The manager belongs to the web context, which GtkApp shares between all windows with the same
// data folder. Cookie calls through one view therefore act on the cookies of all of them. The
// pointer is borrowed and must not be released.
WebKitCookieManager* WebKitDriver::cookie_manager() const {
  WebKitWebContext* context = webkit_web_view_get_context(view_);
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

void WebKitDriver::list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
  using List = std::vector<Cookie>;
  WebKitCookieManager* manager = cookie_manager();
  // Here `done` runs before this method returns, while on the normal path it runs later from the
  // event loop. Callers have to cope with both orders.
  if (!manager) return done(base::fail("no cookie manager"));
  // `done` is moved into the callback and is empty afterwards, so nothing below this point may
  // call it.
  auto ready = when_ready([done = std::move(done)](GObject* source, GAsyncResult* result) {
    GOwned<GError> error;
    GList* all = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                              out(error));
    if (error) return done(base::fail(error_text(error.get())));
    List listed;
    for (GList* it = all; it; it = it->next)
      listed.push_back(to_cookie(static_cast<SoupCookie*>(it->data)));
    // Frees the list and each cookie in it. The entries in `listed` are copies and are not
    // affected.
    g_list_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    done(std::move(listed));
  });
  webkit_cookie_manager_get_all_cookies(manager, nullptr, ready.callback, ready.data);
}

void WebKitDriver::delete_cookie(const Cookie& cookie, std::function<void(Status)> done) {
  WebKitCookieManager* manager = cookie_manager();
  if (!manager) return done(base::fail("no cookie manager"));
  // libsoup cookies need a path, so an empty one becomes "/". The age of -1 means no expiry date.
  auto target =
      adopt(soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                            cookie.path.empty() ? "/" : cookie.path.c_str(), -1));
  if (!target) return done(base::fail("the engine refused the cookie"));
  auto ready = when_ready([done = std::move(done)](GObject* source, GAsyncResult* result) {
    GOwned<GError> error;
    if (webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                   out(error)))
      return done(Status{});
    // The engine can answer "not deleted" without setting an error, so the pointer is checked
    // before its text is read.
    done(base::fail(error ? error_text(error.get()) : "cookie not found"));
  });
  webkit_cookie_manager_delete_cookie(manager, target.get(), nullptr, ready.callback, ready.data);
}

// Clears every kind of website data, not only cookies, for the whole web context and so for each
// window that shares it. The time span of 0 passed below means data of any age.
void WebKitDriver::clear_data(std::function<void(Status)> done) {
  WebKitWebsiteDataManager* data =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
  if (!data) return done(base::fail("no website data manager"));
  auto ready = when_ready([done = std::move(done)](GObject* source, GAsyncResult* result) {
    GOwned<GError> error;
    if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 out(error)))
      return done(Status{});
    done(base::fail(error_text(error.get())));
  });
  webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, ready.callback,
                                    ready.data);
}

// Lets a caller find out before building any cookie whether add_cookie would have a manager to
// write to.
Status WebKitDriver::cookie_writer_ready() {
  if (!cookie_manager()) return base::fail("no cookie manager");
  return {};
}

Result<std::unique_ptr<EngineCookie>> WebKitDriver::create_cookie(const std::string& name,
                                                                  const std::string& value,
                                                                  const std::string& domain,
                                                                  const std::string& path) {
  // Starts as a session cookie, because -1 sets no expiry; it becomes persistent only if
  // set_expires is called on it. Nothing is stored until add_cookie hands it to the engine.
  auto cookie = adopt(soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(),
                                      path.empty() ? "/" : path.c_str(), -1));
  if (!cookie) return base::fail("the engine refused the cookie");
  return std::unique_ptr<EngineCookie>(std::make_unique<SoupEngineCookie>(std::move(cookie)));
}

void WebKitDriver::add_cookie(std::unique_ptr<EngineCookie> cookie,
                              std::function<void(Status)> answered) {
  // Points into the object that `cookie` owns. It stays valid when ownership moves to `kept`
  // below, since the object itself does not move.
  auto* engine_cookie = dynamic_cast<SoupEngineCookie*>(cookie.get());
  if (!engine_cookie) return answered(base::fail("not a cookie of this engine"));
  WebKitCookieManager* manager = cookie_manager();
  if (!manager) return answered(base::fail("no cookie manager"));
  // Kept until the engine has answered.
  std::shared_ptr<EngineCookie> kept(std::move(cookie));
  // The lambda holds `kept` only to extend the cookie's life. A shared_ptr is used because, unlike
  // a unique_ptr, it leaves the lambda copyable.
  auto ready = when_ready([kept, answered = std::move(answered)](GObject* source,
                                                                 GAsyncResult* result) {
    GOwned<GError> error;
    if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, out(error)))
      answered(Status{});
    else
      answered(base::fail(error_text(error.get())));
  });
  webkit_cookie_manager_add_cookie(manager, engine_cookie->get(), nullptr, ready.callback,
                                   ready.data);
}

Status WebKitDriver::try_close() {
  // The engine runs the page's beforeunload (and its prompt); "close" follows when the page may
  // go, nothing when the user stays.
  webkit_web_view_try_close(view_);
  // Success says only that the question was put to the page. The outcome arrives through on_close,
  // or not at all.
  return {};
}

// Reached after try_close when the page agrees to go, and also when the page closes itself with
// window.close().
void WebKitDriver::on_close(WebKitWebView*, gpointer data) {
  static_cast<WebKitDriver*>(data)->engine_.leave_allowed();
}

// --- page loads, navigation, new windows -----------------------------------------------------
// A report may end in a hook that closes the window, which destroys this driver: nothing of it
// is touched after one.

void WebKitDriver::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* self = static_cast<WebKitDriver*>(data);
  const char* current = webkit_web_view_get_uri(view);
  // Copied before any report, because the engine's string may change or be freed once the view's
  // hooks start to act. A view without an address gives an empty string.
  const std::string url = current ? current : "";
  switch (load_event) {
    case WEBKIT_LOAD_STARTED:
      self->engine_.load_started(url);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      self->engine_.load_redirected(url);
      break;
    case WEBKIT_LOAD_COMMITTED:
      // By now the engine runs a network process for the page.
      if (auto app = self->app_.lock()) app->watch_network_process();
      // Comes after the use of app_ above: this report may destroy the driver, and reading a
      // member afterwards would touch freed memory.
      self->engine_.load_committed(url);
      break;
    case WEBKIT_LOAD_FINISHED:
      self->engine_.load_finished(url);
      break;
  }
}

gboolean WebKitDriver::on_load_failed(WebKitWebView*, WebKitLoadEvent load_event,
                                      gchar* failing_uri, GError* error, gpointer data) {
  auto* self = static_cast<WebKitDriver*>(data);
  // The checks run from the narrow to the broad. An interruption by a policy change also lies in
  // the policy error domain, so it has to be recognised as a plain stop before the domain test. A
  // null error matches none of them and stays a general error.
  LoadFailure why = LoadFailure::error;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      (error && error->domain == WEBKIT_DOWNLOAD_ERROR))
    why = LoadFailure::stopped;
  else if (error && error->domain == WEBKIT_POLICY_ERROR)
    why = LoadFailure::policy;
  // The last argument tells the view whether the failure came after the new page had begun to
  // replace the old one. The answer is kept in a local, so nothing of the driver is read after the
  // report.
  const bool error_page = self->engine_.load_failed(failing_uri ? failing_uri : "", why,
                                                    load_event == WEBKIT_LOAD_COMMITTED);
  return error_page ? FALSE : TRUE;  // TRUE: handled, no engine error page
}

gboolean WebKitDriver::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebKitDriver*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK 2.50 reports navigations of every frame here and says nothing about the
      // target frame; see the backend notes. The hook decides before any request is sent.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // The frame is passed as nullopt, meaning unknown, so the view must not take the address for
      // that of the main page: it may belong to an embedded frame.
      if (self->engine_.navigation_requested(Navigation{uri ? uri : "", std::nullopt}) ==
          Decision::cancel) {
        // The decision object belongs to the signal, not to the driver, so it can still be used if
        // the hook has closed the window. TRUE tells the engine that the decision is made; FALSE
        // leaves it to the engine's default, which is to go ahead.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Let it through so that the engine asks for the window with `create`, which refuses.
      return FALSE;
    // Only an unsupported main page becomes a download here. Responses for embedded frames and
    // other resources take the engine's default.
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A page the engine cannot show is saved instead of being dropped.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

GtkWidget* WebKitDriver::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebKitDriver*>(data);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The view only receives the address and decides what to do with it. Because null is returned,
  // the page's window.open call gets no window object.
  self->engine_.new_window_requested(uri ? uri : "");
  return nullptr;  // never a new engine window
}

void WebKitDriver::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
  // Ended on purpose by the program itself: nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A crash and any other unplanned end share the text "ended"; only running over the memory limit
  // is told apart.
  static_cast<WebKitDriver*>(data)->engine_.content_process_gone(
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "ended");
}

void WebKitDriver::watch_network(bool on) {
  if (!on) {
    // The handler has to be disconnected while the reference is still held, since reset may drop
    // the last one.
    if (monitor_ && monitor_handler_) g_signal_handler_disconnect(monitor_.get(), monitor_handler_);
    monitor_.reset();
    monitor_handler_ = 0;
    return;
  }
  // Turning the watch on twice must not connect a second handler: each change would then be
  // reported twice, and the first handler's id would be lost.
  if (monitor_) return;
  // GLib lends the default monitor without giving a reference, so one is taken here to balance the
  // release by monitor_.
  monitor_ = retain(g_network_monitor_get_default());
  monitor_handler_ =
      g_signal_connect(monitor_.get(), "network-changed", G_CALLBACK(on_network_changed), this);
}

void WebKitDriver::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  static_cast<WebKitDriver*>(data)->engine_.network_changed(available != FALSE);
}

// --- downloads -------------------------------------------------------------------------------

void WebKitDriver::download_started(WebKitDownload* download) {
  // Called from the web context's "download-started" signal, before the engine asks for a
  // destination, so the handlers connected below are in place in time.
  DownloadState fresh;
  fresh.view = engine_.weak_from_this();
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    fresh.url = uri ? uri : "";
  }
  // Owned by the download object: freed with it, after its last signal.
  auto* state = static_cast<DownloadState*>(box(std::move(fresh)));
  g_object_set_data_full(G_OBJECT(download), download_key, state, unbox_free<DownloadState>);
  // The handlers get the state rather than the driver, so they remain valid when the window closes
  // during the download.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

gboolean WebKitDriver::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                             gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  // The lock also keeps the view alive during download_requested, whose hook may close the window.
  auto view = state->view.lock();
  // Its window has gone: nobody would hear where it went.
  if (!view) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const DownloadPlan plan = view->download_requested(state->url, suggested ? suggested : "");
  // Cancelled before the engine knows a path, the download fails without touching any file.
  if (!plan.go) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Set before the path is converted, so that if the conversion fails, the cancellation that
  // follows is still reported to the view as a failed download.
  state->went_ahead = true;
  webkit_download_set_allow_overwrite(download, plan.replace);
  GOwned<GError> error;
  auto uri = adopt(g_filename_to_uri(plan.destination.c_str(), nullptr, out(error)));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// Only notes the failure. The "finished" signal follows and makes the single report, so the view
// never hears of one download twice.
void WebKitDriver::on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void WebKitDriver::on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  auto view = state->view.lock();
  // Silent when the view has gone or when it refused the download itself, as it already knows of
  // its own refusal.
  if (!view || !state->went_ahead) return;
  std::optional<std::filesystem::path> path;
  // Read back from the engine and turned from a URI into a file path. If there is none or it
  // cannot be converted, the view gets an empty optional.
  if (const char* destination = webkit_download_get_destination(download)) {
    if (auto file = adopt(g_filename_from_uri(destination, nullptr, nullptr)))
      path = std::filesystem::path(file.get());
  }
  // Success needs both no "failed" signal and a body of full length, since the engine reports a
  // connection that was dropped early as a normal finish.
  view->download_finished(state->url, std::move(path), !state->failed && !cut_short(download));
}

}  // namespace cinevo::platform::gtk
