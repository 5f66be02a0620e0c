// The web view: WebKitGTK signals turned into the hooks and into the load policy's events
// (whose actions it carries out: loads, the retry timer, the network monitor), the engine's
// asynchronous cookie and data calls made blocking for worker threads, the asynchronous cookie
// writer, and downloads.
#include <libsoup/soup.h>

#include <iostream>

#include "base/files.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/glib_handles.h"

namespace cinevo::platform::gtk {
namespace {

// The raw GtkWebView pointer sits on the widget under this key: attach stores it, detach clears
// it, and from_view reads it back.
constexpr char view_key[] = "cinevo-webview";
// Storing the DownloadState under this key ties its lifetime to the download object. The handlers
// get the same pointer as their signal data and never look the key up.
constexpr char download_key[] = "cinevo-download";
// How long a worker waits for the engine's answer to a cookie or data call.
constexpr std::chrono::milliseconds engine_limit{20000};
// How long the cookie writer waits for the engine's answers to one batch of cookies.
constexpr guint add_cookies_limit_ms = 10000;

// The engine reports a body that ended early, the server having hung up, as complete: fewer
// bytes than the response announced mean a failed download. (Decoded sizes of a compressed
// body do not compare with the announced one.)
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  // Zero means the response announced no length, so there is nothing to compare and the download
  // counts as complete.
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers && soup_message_headers_get_one(headers, "Content-Encoding")) return false;
  // With 1000 bytes announced and 600 received this is true; with all 1000 received it is false.
  return webkit_download_get_received_data_length(download) < announced;
}

// Every text is copied, so the result outlives the engine's cookie, which cookies() frees right
// after converting it.
Cookie to_cookie(SoupCookie* c) {
  Cookie out;
  // Building a std::string from a null pointer is undefined, so a missing text becomes an empty
  // one.
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  out.name = text(soup_cookie_get_name(c));
  out.value = text(soup_cookie_get_value(c));
  out.domain = text(soup_cookie_get_domain(c));
  out.path = text(soup_cookie_get_path(c));
  // A session cookie has no expiry date, and the field then keeps its initial value. The date
  // belongs to the cookie and is not freed here.
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(c) != FALSE;
  out.http_only = soup_cookie_get_http_only(c) != FALSE;
  // A policy outside these three leaves same_site at its initial value.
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
  // Lax leaves the switch to end here, together with any value outside the enumerators, so a
  // policy is returned in every case.
  return SOUP_SAME_SITE_POLICY_LAX;
}

// One cookie being written: the engine's own cookie object, set step by step.
class SoupEngineCookie final : public EngineCookie {
 public:
  explicit SoupEngineCookie(GOwned<SoupCookie> cookie) : cookie_(std::move(cookie)) {}

  Status set_expires(double seconds_since_1970) override {
    // The cast drops the fraction: 1700000000.9 becomes 1700000000.
    auto when = adopt(g_date_time_new_from_unix_utc(static_cast<gint64>(seconds_since_1970)));
    // GLib returns null for a time it cannot represent, such as one past the year 9999. The cookie
    // then keeps the expiry it had.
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
  // Borrowed: the wrapper stays the owner, so the pointer is good only while the wrapper lives.
  SoupCookie* get() const { return cookie_.get(); }

 private:
  GOwned<SoupCookie> cookie_;
};

// The engine's answers to one batch of cookies, replied once: when the last answer comes in,
// or when the time limit passes (the cookies still unanswered then fail).
class CookieBatch : public std::enable_shared_from_this<CookieBatch> {
 public:
  // A cookie handed to the engine; it is kept until the engine has answered it.
  std::size_t add(std::unique_ptr<EngineCookie> cookie) {
    outcomes_.emplace_back();
    cookies_.push_back(std::move(cookie));
    ++open_;
    return outcomes_.size() - 1;
  }
  // A cookie that never reached the engine.
  void add_answered(Status status) {
    outcomes_.emplace_back(std::move(status));
    cookies_.emplace_back();
  }
  void answer(std::size_t index, Status status) {
    if (replied_ || outcomes_[index]) return;
    outcomes_[index] = std::move(status);
    cookies_[index].reset();
    --open_;
    if (done_ && open_ == 0) reply();
  }
  void close(std::function<void(std::vector<Status>)> done) {
    if (done_ || replied_) return;
    done_ = std::move(done);
    if (open_ == 0) {
      // Nothing to wait for: the reply still comes on a later turn, as the engine's would.
      run_later([self = shared_from_this()] { self->reply(); });
      return;
    }
    limit_ = start_timer(add_cookies_limit_ms, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->time_out();
    });
  }

 private:
  // Only the gaps are filled, so answers already in are kept: with three cookies and the second
  // unanswered, the caller gets the real first and third outcomes and a failure between them.
  void time_out() {
    for (auto& o : outcomes_)
      if (!o) o = base::fail("the engine did not answer in time");
    reply();
  }
  void reply() {
    if (replied_) return;
    // Set before the callback runs, so that nothing it sets off can cause a second reply.
    replied_ = true;
    // On the ordinary path this is also what disarms the timer of a batch answered in time.
    auto limit = std::move(limit_);  // may be the source now running: destroyed on return
    std::vector<Status> statuses;
    // The statuses come out in the order the cookies were submitted, whatever the order of the
    // answers. An outcome still empty here becomes a failure, since dereferencing an empty
    // optional is undefined.
    for (auto& o : outcomes_) statuses.push_back(o ? std::move(*o) : base::fail("no answer"));
    cookies_.clear();
    // done_ is emptied before the call, so the callback and all it captured are released once it
    // has run instead of living on with the batch.
    std::exchange(done_, {})(std::move(statuses));
  }

  std::vector<std::optional<Status>> outcomes_;
  std::vector<std::unique_ptr<EngineCookie>> cookies_;
  std::size_t open_ = 0;
  // Empty until close and again after the reply; answer takes a set callback to mean that no more
  // cookies are expected.
  std::function<void(std::vector<Status>)> done_;
  GOwned<GSource> limit_;
  bool replied_ = false;
};

// The cookie writer handed to with_cookie_manager's closure, on the event-loop thread. It
// hands each cookie to the engine and returns; it never turns the loop itself, so no other
// handler can run in the middle of the closure.
class SoupCookieWriter final : public CookieManager {
 public:
  SoupCookieWriter(WebKitCookieManager* manager, std::shared_ptr<TaskQueue> loop)
      : manager_(manager), loop_(std::move(loop)), batch_(std::make_shared<CookieBatch>()) {}

  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    auto cookie = adopt(soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(),
                                        path.empty() ? "/" : path.c_str(), -1));
    if (!cookie) return base::fail("the engine refused the cookie");
    return std::unique_ptr<EngineCookie>(std::make_unique<SoupEngineCookie>(std::move(cookie)));
  }

  void add_or_update(std::unique_ptr<EngineCookie> cookie) override {
    // The interface allows cookies of other implementations, but only this class carries a
    // SoupCookie to hand to the engine.
    auto* engine_cookie = dynamic_cast<SoupEngineCookie*>(cookie.get());
    // Refusals are recorded in the batch, as this method returns nothing: the caller learns of
    // them from when_done, at the cookie's own position.
    if (!engine_cookie) return batch_->add_answered(base::fail("not a cookie of this engine"));
    if (!loop_->on_loop_thread())
      return batch_->add_answered(base::fail("called off the event-loop thread"));
    // Ownership goes to the batch before the engine is called. Moving the unique_ptr does not move
    // the object, so engine_cookie still points to it below.
    const std::size_t index = batch_->add(std::move(cookie));
    // The callback's copy of the shared pointer keeps the batch alive until this answer, even
    // after the writer has been destroyed.
    auto ready = when_ready([batch = batch_, index](GObject* source, GAsyncResult* result) {
      GOwned<GError> error;
      if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                  out(error)))
        batch->answer(index, Status{});
      else
        batch->answer(index, base::fail(error_text(error.get())));
    });
    // No cancellable is passed, so the time limit does not stop the write: a cookie reported as
    // unanswered may still be stored, and its late answer is ignored by the batch.
    webkit_cookie_manager_add_cookie(manager_, engine_cookie->get(), nullptr, ready.callback,
                                     ready.data);
  }

  void when_done(std::function<void(std::vector<Status>)> done) override {
    batch_->close(std::move(done));
  }
  // Each success is the answer of webkit_cookie_manager_add_cookie_finish: the cookie is stored.
  bool confirms_stored() const override { return true; }

 private:
  WebKitCookieManager* manager_;
  std::shared_ptr<TaskQueue> loop_;
  std::shared_ptr<CookieBatch> batch_;
};

}  // namespace

// What carrying out the load policy's actions holds on to.
struct GtkWebView::Loads {
  // Resetting or replacing this pointer destroys the source, which is how a pending retry is
  // disarmed.
  GOwned<GSource> retry_timer;
  GOwned<GNetworkMonitor> monitor;
  gulong monitor_handler = 0;

  // The signal handler carries a raw pointer to the view, so it must be gone when the view is.
  ~Loads() { unwatch(); }
  void unwatch() {
    // The disconnect has to come before the release. The monitor is the process-wide default one
    // and lives on without this reference, so a handler left connected would be called with a
    // dangling view.
    if (monitor && monitor_handler) g_signal_handler_disconnect(monitor.get(), monitor_handler);
    monitor.reset();
    monitor_handler = 0;
  }
};

struct GtkWebView::DownloadState {
  // Weak because a download can outlive the view it came from. It then goes on, but no hook is
  // told of it.
  std::weak_ptr<GtkWebView> view;
  std::string url;
  // Set by the failed signal and read when finished arrives, which the engine emits after a
  // failure too.
  bool failed = false;
  bool refused_by_hook = false;  // the hook said cancel: it hears nothing more of it
};

GtkWebView::GtkWebView(std::weak_ptr<GtkApp> app, std::shared_ptr<TaskQueue> loop, std::string label,
                       PageLoadHook window_page_load, PageLoadHook app_page_load,
                       NavigationHook navigation, DownloadHook download, NewWindowHook new_window,
                       CookieStoreLostHook cookie_store_lost)
    : app_(std::move(app)),
      loop_(std::move(loop)),
      label_(std::move(label)),
      window_page_load_(std::move(window_page_load)),
      app_page_load_(std::move(app_page_load)),
      navigation_(std::move(navigation)),
      download_(std::move(download)),
      new_window_(std::move(new_window)),
      cookie_store_lost_(std::move(cookie_store_lost)),
      loads_(std::make_unique<Loads>()) {
  bind_app(app_);
}

GtkWebView::~GtkWebView() = default;

// Null for a null widget, for one never attached and for one detached since.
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
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  attach_page_requests();
  g_signal_connect(view, "close", G_CALLBACK(on_close), this);
}

void GtkWebView::detach() {
  detach_page_requests();
  (void)policy_.stop();  // its only action is disarming the timer, done here
  loads_->retry_timer.reset();
  loads_->unwatch();
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), view_key, nullptr);
  }
  view_ = nullptr;
}

// Belongs on the event-loop thread, as it reads view_ and calls the engine; navigate is the way in
// from other threads.
void GtkWebView::load(const std::string& url) {
  if (!view_) return;
  std::string target = url;
  // A text without a colon is taken as a page of the app: "index.html" is completed with the app's
  // scheme, while "about:blank" passes unchanged. If the app is already gone, the text is passed
  // on as it is.
  if (target.find(':') == std::string::npos) {
    if (auto app = app_.lock()) target = app_page_url(app->scheme(), target);
  }
  // The engine is not called directly: the policy records the request and answers with the actions
  // to take, so its state stays in step with the loads.
  apply(policy_.navigate(target));
}

Status GtkWebView::navigate(const std::string& url) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>(
                               [self, url]() -> Status {
                                 if (!self->view_) return base::fail("web view destroyed");
                                 self->load(url);
                                 return {};
                               },
                               TaskQueue::command_limit),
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
                                       GOwned<GError> error;
                                       // Finished only to release the value and the error.
                                       auto value = adopt(webkit_web_view_evaluate_javascript_finish(
                                           WEBKIT_WEB_VIEW(source), result, out(error)));
                                     },
                                     nullptr);
                                 return {};
                               },
                               TaskQueue::command_limit),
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
                               TaskQueue::command_limit),
                           "web view background");
}

// Null once the view is detached. The manager is borrowed from the engine, and since view_ is read
// here the call belongs on the event-loop thread.
WebKitCookieManager* GtkWebView::cookie_manager() const {
  if (!view_) return nullptr;
  WebKitWebContext* context = webkit_web_view_get_context(view_);
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

// Runs on a worker: it posts start to the event loop and blocks until a reply is sent. start must
// see to it that the reply is sent on each of its paths, at once for a failure or later from the
// engine's callback; a path that forgets it costs the worker the full time limit.
template <class T>
Result<T> GtkWebView::engine_call(
    const char* what, std::function<void(std::shared_ptr<base::OneShot<Result<T>>>)> start) {
  // The engine answers on the event loop; waiting for it there would never end.
  if (loop_->on_loop_thread()) return base::fail(what, "not allowed on the event-loop thread");
  // Shared by the waiting worker, the posted closure and the engine's callback, so an answer that
  // comes after the worker has given up still finds a live object.
  auto reply = std::make_shared<base::OneShot<Result<T>>>();
  auto self = shared_from_this();
  Status posted = loop_->post(
      [self, reply, start = std::move(start)] {
        // Tested on the loop, just before start, because the view may have been detached after the
        // worker posted the call. start can therefore rely on view_ being set.
        if (!self->view_) {
          reply->send(base::fail("web view destroyed"));
          return;
        }
        start(reply);
      },
      [reply] { reply->send(base::fail("the event loop has ended")); });
  if (!posted) return base::fail(what, posted.error());
  auto answer = reply->wait_for(engine_limit);
  // Two levels of failure: an empty answer means that nobody replied within 20 seconds, while an
  // answer holding an error is the engine's own refusal, or that of a step before it. Both get the
  // name of the call as prefix.
  if (!answer) return base::fail(what, "the engine did not answer in time");
  if (!*answer) return base::fail(what, answer->error());
  return std::move(*answer);
}

Result<std::vector<Cookie>> GtkWebView::cookies() {
  using List = std::vector<Cookie>;
  auto self = shared_from_this();
  return engine_call<List>(
      "cookies", [self](const std::shared_ptr<base::OneShot<Result<List>>>& reply) {
        // Fetched inside the closure because the engine's objects may be touched only on the loop
        // thread.
        WebKitCookieManager* manager = self->cookie_manager();
        if (!manager) return reply->send(base::fail("no cookie manager"));
        auto ready = when_ready([reply](GObject* source, GAsyncResult* result) {
          GOwned<GError> error;
          GList* all = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                    result, out(error));
          if (error) return reply->send(base::fail(error_text(error.get())));
          List listed;
          for (GList* it = all; it; it = it->next)
            listed.push_back(to_cookie(static_cast<SoupCookie*>(it->data)));
          // The finish call hands over both the list and the cookies in it, so both are freed,
          // after to_cookie has copied what is needed.
          g_list_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          reply->send(std::move(listed));
        });
        webkit_cookie_manager_get_all_cookies(manager, nullptr, ready.callback, ready.data);
      });
}

Status GtkWebView::delete_cookie(const Cookie& cookie) {
  auto self = shared_from_this();
  return engine_call<void>(
      "delete cookie", [self, cookie](const std::shared_ptr<base::OneShot<Status>>& reply) {
        WebKitCookieManager* manager = self->cookie_manager();
        if (!manager) return reply->send(base::fail("no cookie manager"));
        auto target =
            adopt(soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                  cookie.path.empty() ? "/" : cookie.path.c_str(), -1));
        if (!target) return reply->send(base::fail("the engine refused the cookie"));
        auto ready = when_ready([reply](GObject* source, GAsyncResult* result) {
          GOwned<GError> error;
          if (webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                         out(error)))
            return reply->send(Status{});
          reply->send(base::fail(error ? error_text(error.get()) : "cookie not found"));
        });
        webkit_cookie_manager_delete_cookie(manager, target.get(), nullptr, ready.callback,
                                            ready.data);
      });
}

Status GtkWebView::clear_browsing_data() {
  auto self = shared_from_this();
  return engine_call<void>(
      "clear browsing data", [self](const std::shared_ptr<base::OneShot<Status>>& reply) {
        // view_ needs no test here: engine_call has made it in the same turn of the loop.
        WebKitWebsiteDataManager* data =
            webkit_web_context_get_website_data_manager(webkit_web_view_get_context(self->view_));
        if (!data) return reply->send(base::fail("no website data manager"));
        auto ready = when_ready([reply](GObject* source, GAsyncResult* result) {
          GOwned<GError> error;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                       out(error)))
            return reply->send(Status{});
          reply->send(base::fail(error_text(error.get())));
        });
        // A time span of 0 means data of any age, and the type mask covers all kinds of website
        // data, cookies included.
        webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
                                          ready.callback, ready.data);
      });
}

// Returns as soon as the closure is posted, without waiting. The status tells only whether posting
// worked; a missing manager or an ended loop is reported to fn as a failed Result.
Status GtkWebView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  auto self = shared_from_this();
  // Either of the two closures below may have to call the function, so they share it instead of
  // each owning one.
  auto shared_fn = std::make_shared<std::function<void(Result<CookieManager*>)>>(std::move(fn));
  return loop_->post(
      [self, shared_fn] {
        WebKitCookieManager* manager = self->cookie_manager();
        if (!manager) return (*shared_fn)(base::fail("cookie manager", "web view destroyed"));
        // The writer lives on this stack frame, so the pointer fn receives is good only until fn
        // returns and must not be kept. Cookies already handed over are still followed up, through
        // the batch.
        SoupCookieWriter writer(manager, self->loop_);
        (*shared_fn)(&writer);
      },
      [shared_fn] { (*shared_fn)(base::fail("cookie manager", "the event loop has ended")); });
}

Status GtkWebView::ask_to_leave(std::function<void(bool leave)> answer) {
  auto self = shared_from_this();
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
  return base::with_prefix(loop_->call<void>(
                               [self, shared]() -> Status {
                                 if (!self->view_) return base::fail("web view destroyed");
                                 self->leave_answer_ = std::move(*shared);
                                 // The engine runs the page's beforeunload (and its prompt);
                                 // "close" follows when the page may go, nothing when the user
                                 // stays.
                                 webkit_web_view_try_close(self->view_);
                                 return {};
                               },
                               TaskQueue::command_limit),
                           "ask to leave");
}

void GtkWebView::on_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Also raised by the page's own window.close(), which closes nothing here.
  auto answer = std::exchange(self->leave_answer_, {});
  if (!answer) return;
  auto keep = self->shared_from_this();
  answer(true);
}

// --- page loads, navigation, new windows -----------------------------------------------------

void GtkWebView::deliver_page_load(PageLoadEvent::Kind kind, const std::string& url) {
  auto keep = shared_from_this();  // a hook may drop the last other reference
  const PageLoadEvent event{kind, url};
  // The window's hook comes before the app's, and both see the same event.
  if (window_page_load_) window_page_load_(*this, event);
  if (app_page_load_) app_page_load_(*this, event);
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const char* current = webkit_web_view_get_uri(view);
  const std::string url = current ? current : "";
  switch (load_event) {
    case WEBKIT_LOAD_STARTED:
      self->apply(self->policy_.load_started(url));
      break;
    case WEBKIT_LOAD_REDIRECTED:
      self->apply(self->policy_.load_redirected(url));
      break;
    case WEBKIT_LOAD_COMMITTED:
      // By now the engine runs a network process for the page.
      if (auto app = self->app_.lock()) app->watch_network_process();
      self->apply(self->policy_.load_committed(url));
      break;
    case WEBKIT_LOAD_FINISHED:
      self->apply(self->policy_.load_finished(url));
      break;
  }
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent load_event, gchar* failing_uri,
                                    GError* error, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Any failure not sorted out below counts as a real load error.
  LoadFailure why = LoadFailure::error;
  // These are loads stopped on purpose, such as one cancelled by a newer load or turned into a
  // download. The test must come before the one for the policy domain: the interruption code
  // belongs to that domain and would otherwise be classed as a policy failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      (error && error->domain == WEBKIT_DOWNLOAD_ERROR))
    why = LoadFailure::stopped;
  else if (error && error->domain == WEBKIT_POLICY_ERROR)
    why = LoadFailure::policy;
  // The last argument tells the policy whether the page had already been committed when it failed.
  const bool error_page = self->apply(self->policy_.load_failed(
      failing_uri ? failing_uri : "", why, load_event == WEBKIT_LOAD_COMMITTED));
  return error_page ? FALSE : TRUE;  // TRUE: handled, no engine error page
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
      if (!self->policy_.allows_navigation(url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (self->navigation_) {
        auto keep = self->shared_from_this();
        if (self->navigation_(Navigation{url, std::nullopt}) == Decision::cancel) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      self->apply(self->policy_.navigation_allowed(url));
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

// The hook only hears the address, empty if the engine gives none. What becomes of it is the
// hook's affair, since no view is returned.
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

void GtkWebView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Ended on purpose by the program itself: nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::cerr << "web view " << self->label_ << ": the page's content process "
            << (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                   : "ended")
            << "\n";
  // The window keeps its last picture and nothing on it answers until something loads.
  self->apply(self->policy_.content_process_gone(
      std::chrono::milliseconds(g_get_monotonic_time() / 1000)));
}

void GtkWebView::cookie_store_lost() {
  if (!view_ || !cookie_store_lost_) return;
  auto keep = shared_from_this();
  const char* uri = webkit_web_view_get_uri(view_);
  cookie_store_lost_(*this, uri ? uri : "");
}

void GtkWebView::report_main_frame_navigation(const std::string& url) {
  // Here the flag is true, where on_decide_policy has to leave it open with nullopt. A hook can
  // hear of one load twice, first as a question and then as this report.
  if (!navigation_ || url.empty()) return;
  auto keep = shared_from_this();
  (void)navigation_(Navigation{url, true});  // the load is under way: the answer has no effect
}

// --- the load policy's actions ------------------------------------------------------------

bool GtkWebView::apply(const LoadActions& actions) {
  auto keep = shared_from_this();  // a hook may drop the last other reference
  bool error_page = false;
  for (const auto& a : actions) {
    switch (a.kind) {
      case LoadAction::Kind::load:
        if (view_) webkit_web_view_load_uri(view_, a.url.c_str());
        break;
      case LoadAction::Kind::start_retry_timer:
        start_retry_timer(a.delay);
        break;
      case LoadAction::Kind::cancel_retry_timer:
        loads_->retry_timer.reset();
        break;
      case LoadAction::Kind::page_load_started:
        deliver_page_load(PageLoadEvent::Kind::started, a.url);
        break;
      case LoadAction::Kind::page_load_finished:
        deliver_page_load(PageLoadEvent::Kind::finished, a.url);
        break;
      case LoadAction::Kind::main_frame_navigation:
        report_main_frame_navigation(a.url);
        break;
      case LoadAction::Kind::show_first_page_later:
        // Not from inside the engine's failure signal: on the loop's next idle turn.
        run_later([weak = weak_from_this()] {
          if (auto self = weak.lock(); self && self->view_)
            self->apply(self->policy_.first_page_due());
        });
        break;
      case LoadAction::Kind::show_error_page:
        error_page = true;
        break;
      case LoadAction::Kind::show_unavailable_page:
        if (auto app = app_.lock(); app && view_) {
          const std::string page = app_page_url(app->scheme(), unavailable_page) + "#" +
                                   unavailable_fragment(a.url);
          webkit_web_view_load_uri(view_, page.c_str());
        }
        break;
    }
  }
  return error_page;
}

void GtkWebView::start_retry_timer(std::chrono::milliseconds delay) {
  if (!view_) return;
  watch_network();
  // The view owns the timer and takes it off when it goes, so the task never outlives it.
  loads_->retry_timer = start_timer(static_cast<guint>(delay.count()), [this] {
    auto keep = shared_from_this();
    // Taken off the view before the actions, which may arm the timer again.
    auto fired = std::move(loads_->retry_timer);
    apply(policy_.retry_due());
  });
}

void GtkWebView::watch_network() {
  // One subscription per view is enough; a second would report each change twice.
  if (loads_->monitor) return;
  // GLib only lends the default monitor, so a reference of our own is taken for the owning pointer
  // to release.
  loads_->monitor = retain(g_network_monitor_get_default());
  loads_->monitor_handler = g_signal_connect(loads_->monitor.get(), "network-changed",
                                             G_CALLBACK(on_network_changed), this);
}

void GtkWebView::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Loss of the network is passed on as well as its return; what follows from either is up to the
  // policy.
  self->apply(self->policy_.network_changed(available != FALSE));
}

// --- downloads -------------------------------------------------------------------------------

void GtkWebView::download_started(WebKitDownload* download) {
  // refused_by_hook is left out and so takes its default, false.
  DownloadState fresh{weak_from_this(), {}, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    fresh.url = uri ? uri : "";
  }
  // Owned by the download object: freed with it, after its last signal.
  auto* state = static_cast<DownloadState*>(box(std::move(fresh)));
  g_object_set_data_full(G_OBJECT(download), download_key, state, unbox_free<DownloadState>);
  // The handlers get the state, not the view, so their data stays valid if the view goes while the
  // download is running.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

// Proposes a file, lets the hook accept, change or refuse it, then checks the result before the
// engine learns of it. Every path returns TRUE: either a destination was set or the download was
// cancelled.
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
  // Used when the view or the app is gone, or when the app has no downloads directory to offer.
  if (dir.empty()) dir = std::filesystem::path(g_get_home_dir()) / "Downloads";
  DownloadEvent event{DownloadEvent::Kind::requested, state->url,
                      dir / proposed_download_name(suggested ? suggested : ""), std::nullopt,
                      false};
  // Without a view or a hook the proposal stands as it is. Otherwise destination and reserved are
  // read below as they are in the event after the hook has returned.
  if (self && self->download_ && self->download_(*self, event) == Decision::cancel) {
    // Set before the cancel, because cancelling leads to the failed and finished signals and
    // on_download_finished reads this flag.
    state->refused_by_hook = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  // g_filename_to_uri accepts only absolute paths. A relative one from the hook is resolved
  // against the current directory.
  std::filesystem::path target = std::filesystem::absolute(event.destination, ec);
  if (ec) target = event.destination;
  // A download that fails deletes its destination, and one told to overwrite replaces it:
  // only a file the hook reserved for it may be there. Cancelled before the engine knows the
  // path, the download fails without touching it.
  if (!event.reserved && base::exists(target)) {
    // Unlike a refusal by the hook, this cancel leaves refused_by_hook false, so the hook still
    // gets a finished event, marked as failed and without a path.
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, event.reserved);
  GOwned<GError> error;
  auto uri = adopt(g_filename_to_uri(target.c_str(), nullptr, out(error)));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// Only notes the failure. The hook is told once, from the finished signal that follows.
void GtkWebView::on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void GtkWebView::on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  auto self = state->view.lock();
  if (!self || !self->download_ || state->refused_by_hook) return;
  // Success needs both: no failed signal and a body as long as announced.
  DownloadEvent event{DownloadEvent::Kind::finished,
                      state->url,
                      {},
                      std::nullopt,
                      !state->failed && !cut_short(download)};
  // Null if the download ended before a destination was set; the event's path then stays empty.
  if (const char* destination = webkit_download_get_destination(download)) {
    // Undoes the encoding made in on_decide_destination, so "my%20file" is reported as "my file".
    if (auto path = adopt(g_filename_from_uri(destination, nullptr, nullptr)))
      event.path = std::filesystem::path(path.get());
  }
  self->download_(*self, event);
}

}  // namespace cinevo::platform::gtk
