// The web view: WebKitGTK signals turned into the hooks, the engine's asynchronous cookie and
// data calls made blocking for worker threads, downloads, and the retry of loads that failed
// for want of network.
#include <libsoup/soup.h>

#include <cstring>

#include "base/files.h"
#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

constexpr char view_key[] = "cinevo-webview";
constexpr char download_key[] = "cinevo-download";
// How long a worker waits for the engine's answer to a cookie or data call.
constexpr std::chrono::milliseconds engine_limit{20000};
// How long the cookie writer waits for the engine to store one cookie.
constexpr gint64 add_cookie_limit_us = gint64{10} * G_USEC_PER_SEC;

template <class T>
struct ReplyBox {
  std::shared_ptr<base::OneShot<Result<T>>> shot;
};

// The engine reports a body that ended early, the server having hung up, as complete: fewer
// bytes than the response announced mean a failed download. (Decoded sizes of a compressed
// body do not compare with the announced one.)
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers && soup_message_headers_get_one(headers, "Content-Encoding")) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

bool is_remote(const std::string& uri) {
  return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
}

Cookie to_cookie(SoupCookie* c) {
  Cookie out;
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  out.name = text(soup_cookie_get_name(c));
  out.value = text(soup_cookie_get_value(c));
  out.domain = text(soup_cookie_get_domain(c));
  out.path = text(soup_cookie_get_path(c));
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
  explicit SoupEngineCookie(SoupCookie* cookie) : cookie_(cookie) {}
  ~SoupEngineCookie() override { soup_cookie_free(cookie_); }
  SoupEngineCookie(const SoupEngineCookie&) = delete;
  SoupEngineCookie& operator=(const SoupEngineCookie&) = delete;

  Status set_expires(double seconds_since_1970) override {
    GDateTime* when = g_date_time_new_from_unix_utc(static_cast<gint64>(seconds_since_1970));
    if (!when) return base::fail("expiry out of range");
    soup_cookie_set_expires(cookie_, when);
    g_date_time_unref(when);
    return {};
  }
  Status set_http_only(bool on) override {
    soup_cookie_set_http_only(cookie_, on);
    return {};
  }
  Status set_secure(bool on) override {
    soup_cookie_set_secure(cookie_, on);
    return {};
  }
  Status set_same_site(SameSite same_site) override {
    soup_cookie_set_same_site_policy(cookie_, to_soup(same_site));
    return {};
  }
  SoupCookie* get() const { return cookie_; }

 private:
  SoupCookie* cookie_;
};

// The cookie writer handed to with_cookie_manager's closure, on the event-loop thread.
class SoupCookieWriter final : public CookieManager {
 public:
  SoupCookieWriter(WebKitCookieManager* manager, std::shared_ptr<MainLoop> loop)
      : manager_(manager), loop_(std::move(loop)) {}

  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    SoupCookie* cookie = soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(),
                                         path.empty() ? "/" : path.c_str(), -1);
    if (!cookie) return base::fail("the engine refused the cookie");
    return std::unique_ptr<EngineCookie>(std::make_unique<SoupEngineCookie>(cookie));
  }

  Status add_or_update(EngineCookie& cookie) override {
    auto* engine_cookie = dynamic_cast<SoupEngineCookie*>(&cookie);
    if (!engine_cookie) return base::fail("not a cookie of this engine");
    if (!loop_->on_loop_thread()) return base::fail("called off the event-loop thread");
    struct State {
      bool done = false;
      std::string error;
    };
    auto state = std::make_shared<State>();
    webkit_cookie_manager_add_cookie(
        manager_, engine_cookie->get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<State>> box(static_cast<std::shared_ptr<State>*>(data));
          GError* error = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                       &error)) {
            (*box)->error = error_text(error);
            if (error) g_error_free(error);
          }
          (*box)->done = true;
        },
        new std::shared_ptr<State>(state));
    // The engine answers through this very loop, so the writer keeps it turning while it
    // waits; the tick makes each turn come back to check the time limit.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    const gint64 deadline = g_get_monotonic_time() + add_cookie_limit_us;
    while (!state->done && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    if (!state->done) return base::fail("the engine did not answer in time");
    if (!state->error.empty()) return base::fail(state->error);
    return {};
  }

 private:
  WebKitCookieManager* manager_;
  std::shared_ptr<MainLoop> loop_;
};

}  // namespace

struct GtkWebView::DownloadState {
  std::weak_ptr<GtkWebView> view;
  std::string url;
  bool failed = false;
  bool refused_by_hook = false;  // the hook said cancel: it hears nothing more of it
};

GtkWebView::GtkWebView(std::weak_ptr<GtkApp> app, std::shared_ptr<MainLoop> loop, std::string label,
                       PageLoadHook window_page_load, PageLoadHook app_page_load,
                       NavigationHook navigation, DownloadHook download, NewWindowHook new_window)
    : app_(std::move(app)),
      loop_(std::move(loop)),
      label_(std::move(label)),
      window_page_load_(std::move(window_page_load)),
      app_page_load_(std::move(app_page_load)),
      navigation_(std::move(navigation)),
      download_(std::move(download)),
      new_window_(std::move(new_window)) {
  bind_app(app_);
}

GtkWebView::~GtkWebView() {
  if (retry_.timer != 0) g_source_remove(retry_.timer);
}

GtkWebView* GtkWebView::from_view(WebKitWebView* view) {
  return view ? static_cast<GtkWebView*>(g_object_get_data(G_OBJECT(view), view_key)) : nullptr;
}

void GtkWebView::attach(WebKitWebView* view) {
  view_ = view;
  g_object_set_data(G_OBJECT(view), view_key, this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
}

void GtkWebView::detach() {
  cancel_retry();
  if (monitor_ && monitor_handler_) g_signal_handler_disconnect(monitor_, monitor_handler_);
  monitor_ = nullptr;
  monitor_handler_ = 0;
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), view_key, nullptr);
  }
  view_ = nullptr;
}

void GtkWebView::load(const std::string& url) {
  if (!view_) return;
  cancel_retry();
  api_load_ = true;
  std::string target = url;
  if (target.find(':') == std::string::npos) {
    if (auto app = app_.lock()) target = app_page_url(app->scheme(), target);
  }
  if (first_url_.empty()) {
    first_url_ = target;
  } else if (!first_done_) {
    // The first page (the loading page) is always shown: a navigation asked for while it
    // loads follows once it is up, instead of cancelling it half-way.
    pending_ = target;
    return;
  }
  webkit_web_view_load_uri(view_, target.c_str());
}

void GtkWebView::first_page_done() {
  if (first_done_) return;
  first_done_ = true;
  if (!pending_.empty()) load(std::exchange(pending_, {}));
}

void GtkWebView::show_first_page() {
  if (!view_ || first_url_.empty()) return;
  keep_retry_ = true;
  keep_retry_finish_ = true;
  api_load_ = true;
  webkit_web_view_load_uri(view_, first_url_.c_str());
}

Status GtkWebView::navigate(const std::string& url) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, url]() -> Status {
                                 if (!self->view_) return base::fail("web view destroyed");
                                 self->load(url);
                                 return {};
                               },
                               MainLoop::command_limit),
                           "navigate");
}

Status GtkWebView::evaluate_script(const std::string& script) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, script]() -> Status {
                                 if (!self->view_) return base::fail("web view destroyed");
                                 // Fire and forget: the script's own outcome is of no interest
                                 // here.
                                 webkit_web_view_evaluate_javascript(
                                     self->view_, script.c_str(),
                                     static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                     [](GObject* source, GAsyncResult* result, gpointer) {
                                       GError* error = nullptr;
                                       JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                           WEBKIT_WEB_VIEW(source), result, &error);
                                       if (value) g_object_unref(value);
                                       if (error) g_error_free(error);
                                     },
                                     nullptr);
                                 return {};
                               },
                               MainLoop::command_limit),
                           "evaluate script");
}

Status GtkWebView::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, r, g, b, a]() -> Status {
                                 if (!self->view_) return base::fail("web view destroyed");
                                 const GdkRGBA color{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
                                 webkit_web_view_set_background_color(self->view_, &color);
                                 return {};
                               },
                               MainLoop::command_limit),
                           "web view background");
}

WebKitCookieManager* GtkWebView::cookie_manager() const {
  if (!view_) return nullptr;
  WebKitWebContext* context = webkit_web_view_get_context(view_);
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

template <class T>
Result<T> GtkWebView::engine_call(
    const char* what, std::function<void(std::shared_ptr<base::OneShot<Result<T>>>)> start) {
  // The engine answers on the event loop; waiting for it there would never end.
  if (loop_->on_loop_thread()) return base::fail(what, "not allowed on the event-loop thread");
  auto reply = std::make_shared<base::OneShot<Result<T>>>();
  auto self = shared_from_this();
  Status posted = loop_->post(
      [self, reply, start = std::move(start)] {
        if (!self->view_) {
          reply->send(base::fail("web view destroyed"));
          return;
        }
        start(reply);
      },
      [reply] { reply->send(base::fail("the event loop has ended")); });
  if (!posted) return base::fail(what, posted.error());
  auto answer = reply->wait_for(engine_limit);
  if (!answer) return base::fail(what, "the engine did not answer in time");
  if (!*answer) return base::fail(what, answer->error());
  return std::move(*answer);
}

Result<std::vector<Cookie>> GtkWebView::cookies() {
  using List = std::vector<Cookie>;
  auto self = shared_from_this();
  return engine_call<List>(
      "cookies", [self](const std::shared_ptr<base::OneShot<Result<List>>>& reply) {
        WebKitCookieManager* manager = self->cookie_manager();
        if (!manager) return reply->send(base::fail("no cookie manager"));
        webkit_cookie_manager_get_all_cookies(
            manager, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<ReplyBox<List>> box(static_cast<ReplyBox<List>*>(data));
              GError* error = nullptr;
              GList* all = webkit_cookie_manager_get_all_cookies_finish(
                  WEBKIT_COOKIE_MANAGER(source), result, &error);
              if (error) {
                box->shot->send(base::fail(error_text(error)));
                g_error_free(error);
                return;
              }
              List out;
              for (GList* it = all; it; it = it->next)
                out.push_back(to_cookie(static_cast<SoupCookie*>(it->data)));
              g_list_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
              box->shot->send(std::move(out));
            },
            new ReplyBox<List>{reply});
      });
}

Status GtkWebView::delete_cookie(const Cookie& cookie) {
  auto self = shared_from_this();
  return engine_call<void>(
      "delete cookie", [self, cookie](const std::shared_ptr<base::OneShot<Status>>& reply) {
        WebKitCookieManager* manager = self->cookie_manager();
        if (!manager) return reply->send(base::fail("no cookie manager"));
        SoupCookie* target =
            soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                            cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
        if (!target) return reply->send(base::fail("the engine refused the cookie"));
        webkit_cookie_manager_delete_cookie(
            manager, target, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<ReplyBox<void>> box(static_cast<ReplyBox<void>*>(data));
              GError* error = nullptr;
              if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                              &error)) {
                box->shot->send(base::fail(error ? error_text(error) : "cookie not found"));
                if (error) g_error_free(error);
                return;
              }
              box->shot->send(Status{});
            },
            new ReplyBox<void>{reply});
        soup_cookie_free(target);
      });
}

Status GtkWebView::clear_browsing_data() {
  auto self = shared_from_this();
  return engine_call<void>(
      "clear browsing data", [self](const std::shared_ptr<base::OneShot<Status>>& reply) {
        WebKitWebsiteDataManager* data =
            webkit_web_context_get_website_data_manager(webkit_web_view_get_context(self->view_));
        if (!data) return reply->send(base::fail("no website data manager"));
        webkit_website_data_manager_clear(
            data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer box_ptr) {
              std::unique_ptr<ReplyBox<void>> box(static_cast<ReplyBox<void>*>(box_ptr));
              GError* error = nullptr;
              if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                            result, &error)) {
                box->shot->send(base::fail(error_text(error)));
                if (error) g_error_free(error);
                return;
              }
              box->shot->send(Status{});
            },
            new ReplyBox<void>{reply});
      });
}

Status GtkWebView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  auto self = shared_from_this();
  auto shared_fn = std::make_shared<std::function<void(Result<CookieManager*>)>>(std::move(fn));
  return loop_->post(
      [self, shared_fn] {
        WebKitCookieManager* manager = self->cookie_manager();
        if (!manager) return (*shared_fn)(base::fail("cookie manager", "web view destroyed"));
        SoupCookieWriter writer(manager, self->loop_);
        (*shared_fn)(&writer);
      },
      [shared_fn] { (*shared_fn)(base::fail("cookie manager", "the event loop has ended")); });
}

// --- page loads, navigation, new windows -----------------------------------------------------

void GtkWebView::deliver_page_load(PageLoadEvent::Kind kind, const std::string& url) {
  auto keep = shared_from_this();  // a hook may drop the last other reference
  const PageLoadEvent event{kind, url};
  if (window_page_load_) window_page_load_(*this, event);
  if (app_page_load_) app_page_load_(*this, event);
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const char* current = webkit_web_view_get_uri(view);
  switch (load_event) {
    case WEBKIT_LOAD_STARTED: {
      // For loads the page starts, the engine keeps showing the committed URL until the new
      // one commits; the target is then the navigation that was just let through.
      std::string url = (self->api_load_ || self->last_allowed_.empty())
                            ? std::string(current ? current : "")
                            : self->last_allowed_;
      self->api_load_ = false;
      self->last_allowed_.clear();
      self->provisional_failed_ = false;
      if (self->retry_.loading || self->keep_retry_) {
        self->retry_.loading = false;
        self->keep_retry_ = false;
      } else {
        self->cancel_retry();  // a new navigation replaces the pending retry
      }
      // Only the top-level frame's loads reach this signal, so the navigation just let
      // through is now known to be the main frame's.
      self->report_main_frame_navigation(url);
      self->deliver_page_load(PageLoadEvent::Kind::started, url);
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      if (self->provisional_failed_) {
        // Nothing new was shown: the page from before the failed load is still there.
        self->provisional_failed_ = false;
        self->first_page_done();
        return;
      }
      if (self->keep_retry_finish_)
        self->keep_retry_finish_ = false;
      else
        self->cancel_retry();
      self->deliver_page_load(PageLoadEvent::Kind::finished, current ? current : "");
      self->first_page_done();
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (current && std::string_view(current) != "about:blank") self->committed_ = true;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      if (current) self->report_main_frame_navigation(current);
      break;
  }
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent load_event, gchar* failing_uri,
                                    GError* error, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const bool provisional = load_event != WEBKIT_LOAD_COMMITTED;
  if (provisional) self->provisional_failed_ = true;
  // Stopped loads and navigations that turned into downloads leave the page as it is.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      (error && error->domain == WEBKIT_DOWNLOAD_ERROR))
    return TRUE;
  const std::string uri = failing_uri ? failing_uri : "";
  if (is_remote(uri) && !(error && error->domain == WEBKIT_POLICY_ERROR)) {
    // No engine error page: the current page (the loading page at start-up) stays, and the
    // load is tried again when the network comes back or on the backoff timer.
    self->schedule_retry(uri);
    if (!self->committed_) {
      // The remote load replaced the first page before it committed, which would leave a
      // blank window: bring the first page back while the retries go on.
      auto weak = std::weak_ptr<GtkWebView>(self->shared_from_this());
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto* w = static_cast<std::weak_ptr<GtkWebView>*>(p);
            if (auto view = w->lock()) view->show_first_page();
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<GtkWebView>(weak),
          [](gpointer p) { delete static_cast<std::weak_ptr<GtkWebView>*>(p); });
    }
    return TRUE;
  }
  if (provisional) self->provisional_failed_ = false;  // the engine's error page will finish
  return FALSE;
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK 2.50 reports navigations of every frame here and says nothing about the
      // target frame; see the backend notes. The hook decides before any request is sent.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      const std::string url = uri ? uri : "";
      if (self->navigation_) {
        auto keep = self->shared_from_this();
        if (self->navigation_(Navigation{url, std::nullopt}) == Decision::cancel) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      self->last_allowed_ = url;
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Let it through so that the engine asks for the window with `create`, which refuses.
      return FALSE;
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

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (self->new_window_) {
    auto keep = self->shared_from_this();
    self->new_window_(uri ? uri : "");
  }
  return nullptr;  // never a new engine window
}

void GtkWebView::report_main_frame_navigation(const std::string& url) {
  if (!navigation_ || url.empty()) return;
  auto keep = shared_from_this();
  (void)navigation_(Navigation{url, true});  // the load is under way: the answer has no effect
}

// --- retry after a network failure ---------------------------------------------------------

void GtkWebView::schedule_retry(const std::string& url) {
  if (!view_) return;
  if (retry_.url != url) {
    cancel_retry();
    retry_.url = url;
    retry_.attempt = 0;
  } else if (retry_.timer != 0) {
    return;
  } else if (retry_.attempt < 1000) {
    ++retry_.attempt;
  }
  retry_.loading = false;
  if (!monitor_) {
    monitor_ = g_network_monitor_get_default();
    monitor_handler_ =
        g_signal_connect(monitor_, "network-changed", G_CALLBACK(on_network_changed), this);
  }
  const auto delay = retry_delay(retry_.attempt);
  retry_.timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(delay).count()),
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkWebView*>(p);
        self->retry_.timer = 0;
        self->retry_now();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkWebView::cancel_retry() {
  if (retry_.timer != 0) g_source_remove(retry_.timer);
  retry_ = Retry{};
}

void GtkWebView::retry_now() {
  if (!view_ || retry_.url.empty()) return;
  if (retry_.timer != 0) {
    g_source_remove(retry_.timer);
    retry_.timer = 0;
  }
  retry_.loading = true;
  api_load_ = true;
  webkit_web_view_load_uri(view_, retry_.url.c_str());
}

void GtkWebView::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (available && self->retry_.timer != 0) self->retry_now();
}

// --- downloads -------------------------------------------------------------------------------

void GtkWebView::download_started(WebKitDownload* download) {
  auto* state = new DownloadState{weak_from_this(), {}, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    state->url = uri ? uri : "";
  }
  g_object_set_data_full(G_OBJECT(download), download_key, state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

gboolean GtkWebView::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                           gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  auto self = state->view.lock();
  std::filesystem::path dir;
  if (self) {
    if (auto app = self->app_.lock()) {
      if (auto d = app->downloads_dir()) dir = *d;
    }
  }
  if (dir.empty()) dir = std::filesystem::path(g_get_home_dir()) / "Downloads";
  DownloadEvent event{DownloadEvent::Kind::requested, state->url,
                      dir / proposed_download_name(suggested ? suggested : ""), std::nullopt,
                      false};
  if (self && self->download_ && self->download_(*self, event) == Decision::cancel) {
    state->refused_by_hook = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(event.destination, ec);
  if (ec) target = event.destination;
  // A download that fails deletes its destination, and one told to overwrite replaces it:
  // only a file the hook reserved for it may be there. Cancelled before the engine knows the
  // path, the download fails without touching it.
  if (!event.reserved && base::exists(target)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, event.reserved);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
  if (!uri) {
    if (error) g_error_free(error);
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void GtkWebView::on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void GtkWebView::on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  auto self = state->view.lock();
  if (!self || !self->download_ || state->refused_by_hook) return;
  DownloadEvent event{DownloadEvent::Kind::finished,
                      state->url,
                      {},
                      std::nullopt,
                      !state->failed && !cut_short(download)};
  if (const char* destination = webkit_download_get_destination(download)) {
    if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
      event.path = std::filesystem::path(path);
      g_free(path);
    }
  }
  self->download_(*self, event);
}

}  // namespace cinevo::platform::gtk
