/*
 * Plays a web engine in memory, so that a test decides when a page commits, fails, asks a question
 * or loses its cookies. Calls from the program enter at FakeWebView, where a failure may be
 * injected, and go on to an EngineView that has FakeEngine as its driver. Events travel the other
 * way, from the load and simulate methods into EngineView and through it to the window's hooks.
 * FakeEngine keeps no page state of its own: jar, scripts and prompts live in the handle. attach()
 * creates engine_, so it must come before calls that use it. mutex_ is released before hooks and
 * engine events run.
 */
#include "platform/fake/fake_engine.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/files.h"
#include "platform/fake/fake_app.h"

namespace cinevo::platform::fake {

namespace {

// Each setter asks its own failure switch before it touches the cookie, so an injected failure
// leaves that attribute as it was.
class FakeEngineCookie : public EngineCookie {
 public:
  FakeEngineCookie(Cookie c, const FailSwitches& f) : cookie(std::move(c)), failures(f) {}
  Status set_expires(double s) override {
    if (auto st = injected(failures, "set_expires"); !st) return st;
    // The cast drops the fraction: 12.9 seconds is kept as 12.
    cookie.expires = static_cast<std::int64_t>(s);
    return {};
  }
  Status set_http_only(bool on) override {
    if (auto st = injected(failures, "set_http_only"); !st) return st;
    cookie.http_only = on;
    return {};
  }
  Status set_secure(bool on) override {
    if (auto st = injected(failures, "set_secure"); !st) return st;
    cookie.secure = on;
    return {};
  }
  Status set_same_site(SameSite s) override {
    if (auto st = injected(failures, "set_same_site"); !st) return st;
    cookie.same_site = s;
    return {};
  }
  Cookie cookie;
  // A reference to the switches of the FakeWebView that made the cookie, so a switch set after
  // creation still counts; the cookie must not outlive that handle.
  const FailSwitches& failures;
};

// The unavailable page's fragment back to the URL it names.
std::string from_fragment(const std::string& fragment) {
  // Undoes percent-encoding byte by byte: "a%20b" gives 'a', then 0x20 (a space), then 'b'. The
  // loop's own step passes the '%' and i += 2 passes the two digits.
  std::string out;
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    // Needs two more characters after the '%'; a shorter tail such as "%2" is copied unchanged.
    if (fragment[i] == '%' && i + 2 < fragment.size()) {
      out.push_back(static_cast<char>(std::stoi(fragment.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(fragment[i]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FakeEngine: the driver. It holds its handle weakly: the engine view may keep it for a task
// that runs after the window's handle has gone.

class FakeEngine final : public EngineDriver {
 public:
  explicit FakeEngine(std::weak_ptr<FakeWebView> handle) : handle_(std::move(handle)) {}

  void load(const std::string& url) override {
    auto h = handle_.lock();
    if (!h) return;
    const std::string unavailable = std::string(unavailable_page) + "#";
    // A prefix test: rfind from position 0 can only match at the start. What follows the '#' is
    // the encoded address of the page that could not be shown.
    if (url.rfind(unavailable, 0) == 0) {
      std::lock_guard lock(h->mutex_);
      h->unavailable_pages_.push_back(from_fragment(url.substr(unavailable.size())));
    }
    // Engines start a load asked for on a later turn of the loop.
    (void)h->app_.post([weak = handle_, url] {
      // The window may go between the request and this turn, hence the second lock of the weak
      // handle; the load is then dropped.
      if (auto self = weak.lock()) self->engine_load(url);
    });
  }
  // Only records the script; nothing is executed, and a test reads the list through scripts().
  void run_script(const std::string& script) override {
    if (auto h = handle_.lock()) {
      std::lock_guard lock(h->mutex_);
      h->scripts_.push_back(script);
    }
  }
  Status set_background(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
    return {};
  }
  std::string current_url() override {
    auto h = handle_.lock();
    return h ? h->current_url() : "";
  }
  void list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override {
    auto h = handle_.lock();
    if (!h) return done(base::fail("the web view is gone"));
    // jar() returns a copy and has let go of the lock by the time done runs, so done may change
    // the jar.
    done(h->jar());
  }
  void delete_cookie(const Cookie& cookie, std::function<void(Status)> done) override {
    if (auto h = handle_.lock()) {
      std::lock_guard lock(h->mutex_);
      // Name, domain and path together identify a cookie; its value plays no part. Finding no
      // match still counts as success.
      std::erase_if(h->jar_, [&](const Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
      });
    }
    done(Status{});
  }
  // Counts the call even when the jar is already empty, so clear_count() tells how often clearing
  // was asked for, not how often it removed something.
  void clear_data(std::function<void(Status)> done) override {
    if (auto h = handle_.lock()) {
      std::lock_guard lock(h->mutex_);
      ++h->clears_;
      h->jar_.clear();
    }
    done(Status{});
  }
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    auto h = handle_.lock();
    if (!h) return base::fail("the web view is gone");
    // Reports the injected error under this call's result type; the value has to be rewrapped
    // because injected() yields a Status.
    if (auto st = injected(h->failures_, "create_cookie"); !st) return base::fail(st.error());
    Cookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = path;
    return std::unique_ptr<EngineCookie>(std::make_unique<FakeEngineCookie>(c, h->failures_));
  }
  // Stores each cookie as it is handed over; the engine view replies for the batch on a later
  // turn of the loop, as an engine's answers would come.
  void add_cookie(std::unique_ptr<EngineCookie> cookie,
                  std::function<void(Status)> answered) override {
    // Answers before returning, with the outcome store() had for this one cookie.
    answered(store(cookie.get()));
  }
  bool confirms_stored() const override {
    auto h = handle_.lock();
    if (!h) return false;
    std::lock_guard lock(h->mutex_);
    return h->confirms_stored_;
  }
  Status try_close() override {
    auto h = handle_.lock();
    if (!h) return base::fail("the web view is gone");
    {
      std::lock_guard lock(h->mutex_);
      // With the leave prompt switched on, success only means that the question is now open.
      // leave_allowed() comes later, from answer_leave_prompt(true), or not at all if the test
      // answers false.
      if (h->leave_prompt_) {
        ++h->leave_prompts_;
        h->leave_pending_ = true;
        return {};
      }
    }
    // No beforeunload handler: the page may go at once.
    if (auto* engine = h->engine()) engine->leave_allowed();
    return {};
  }
  void watch_network(bool on) override {
    if (auto h = handle_.lock()) h->watching_network_ = on;
  }
  Status ask_user(const std::string& question,
                  std::function<void(PromptAnswer)> answered) override {
    auto h = handle_.lock();
    if (!h) return base::fail("ask", "web view destroyed");
    // One prompt at a time: a second question is refused and leaves the first one's text and
    // callback untouched.
    if (h->prompt_) return base::fail("ask", "a prompt is on show");
    h->prompt_ = question;
    // Kept until answer_prompt() takes it out and calls it.
    h->prompt_answered_ = std::move(answered);
    ++h->prompts_shown_;
    return {};
  }

 private:
  Status store(EngineCookie* cookie) {
    auto h = handle_.lock();
    if (!h) return base::fail("the web view is gone");
    if (auto st = injected(h->failures_, "add_or_update"); !st) return st;
    // Only cookies made by create_cookie() here carry the fields to copy; another EngineCookie
    // type, or null, gives a null cast and is turned down.
    auto* ours = dynamic_cast<FakeEngineCookie*>(cookie);
    if (!ours) return base::fail("not a cookie of this engine");
    auto& c = ours->cookie;
    std::lock_guard lock(h->mutex_);
    // Checked before the old entry is erased, so a refused cookie leaves an earlier one of the
    // same name in the jar.
    if (h->refused_.count(c.name)) return base::fail("the cookie was refused");
    // Replaces rather than adds: the jar keeps one cookie per name, domain and path, and the
    // replacement moves to the end.
    std::erase_if(h->jar_, [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    h->jar_.push_back(c);
    return {};
  }

  std::weak_ptr<FakeWebView> handle_;
};

// ---------------------------------------------------------------------------------------------
// FakeWebView

FakeWebView::FakeWebView(FakeApp& app, std::string label, const WindowConfig& config)
    : app_(app),
      label_(std::move(label)),
      config_(config),
      config_scripts_(config.scripts),
      on_permission_(config.on_permission),
      zoom_for_page_(config.zoom_for_page),
      on_zoom_(config.on_zoom),
      current_url_(config.url) {}

// Separate from the constructor because weak_from_this() yields a usable pointer only once a
// shared_ptr owns the handle.
void FakeWebView::attach(std::weak_ptr<App> app) {
  bind_app(app);
  // The hooks hear of this handle, not of the engine view under it.
  std::weak_ptr<FakeWebView> weak = weak_from_this();
  // Wraps a page-load hook so that it receives this handle in place of the engine view. An unset
  // hook stays unset instead of becoming a wrapper around nothing.
  auto page_load = [weak](const PageLoadHook& hook) -> PageLoadHook {
    if (!hook) return {};
    return [weak, hook](WebView&, const PageLoadEvent& event) {
      if (auto self = weak.lock()) hook(*self, event);
    };
  };
  EngineView::Hooks hooks;
  hooks.window_page_load = page_load(config_.on_page_load);
  hooks.app_page_load = page_load(app_.page_load_);
  hooks.navigation = config_.on_navigation;
  if (config_.on_download) {
    hooks.download = [weak, hook = config_.on_download](WebView&, DownloadEvent& event) {
      auto self = weak.lock();
      if (!self) return Decision::cancel;
      const Decision decision = hook(*self, event);
      // Keeps what the hook chose for simulate_download(), which reads asked_ once
      // download_requested() has returned. Other event kinds must not overwrite it.
      if (event.kind == DownloadEvent::Kind::requested)
        self->asked_ = {decision, event.destination, event.reserved};
      return decision;
    };
  }
  hooks.new_window = config_.on_new_window;
  if (config_.on_cookie_store_lost) {
    hooks.cookie_store_lost = [weak, hook = config_.on_cookie_store_lost](WebView&,
                                                                          const std::string& url) {
      if (auto self = weak.lock()) hook(*self, url);
    };
  }
  EngineView::Host host;
  host.app = app;
  // Application pages keep their names: the fake serves no scheme.
  host.page_url = [](const std::string& page) { return page; };
  host.downloads_dir = [this]() -> std::filesystem::path {
    auto dir = app_.downloads_dir();
    // Without a downloads folder the engine view gets a path that is not expected to exist, rather
    // than an empty one that would resolve against the working directory.
    return dir ? *dir : std::filesystem::path("/nonexistent/fake-downloads");
  };
  engine_ = std::make_shared<EngineView>(app_.queue(), label_, std::move(hooks), std::move(host));
  engine_->attach(std::make_unique<FakeEngine>(weak));
}

// Null before attach() and whenever the view reports itself detached. Callers ask again after each
// event they send, since a hook run by that event may have closed the window.
EngineView* FakeWebView::engine() {
  return engine_ && engine_->attached() ? engine_.get() : nullptr;
}

void FakeWebView::mark_destroyed() {
  // A handle that was never attached has nothing to detach. The queued task holds its own
  // reference to the view, which keeps it alive until the loop gets there.
  if (!engine_) return;
  // The engine view is the loop thread's; a window destroyed elsewhere waits for the loop.
  (void)app_.queue()->call<void>([engine = engine_]() -> Status {
    engine->detach();
    return {};
  });
}

double FakeWebView::zoom() {
  std::lock_guard lock(mutex_);
  return zoom_;
}

void FakeWebView::zoom_by(PageCommand command) {
  double level = 0;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    // Level and URL are read under one lock so that on_zoom_ gets a matching pair; the hook itself
    // runs after the lock is gone and may call zoom() or current_url().
    zoom_ = level = zoom_after(zoom_, command);
    url = current_url_;
  }
  if (on_zoom_) on_zoom_(url, level);
}

// --- the seam: the fake's switches and recorders, then the engine view --------------------------

Status FakeWebView::navigate(const std::string& url) {
  if (auto st = injected(failures_, "navigate"); !st) return st;
  Status st = engine_->navigate(url);
  // Only accepted navigations are recorded; an injected failure or a refusal by the engine view
  // leaves the list unchanged.
  if (st) {
    std::lock_guard lock(mutex_);
    navigations_.push_back(url);
  }
  return st;
}

// Goes to the engine view's load() rather than navigate(), so the first page does not appear in
// navigations(). An empty URL loads nothing.
void FakeWebView::load_first_page(const std::string& url) {
  if (url.empty()) return;
  (void)app_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock())
      if (auto* engine = self->engine()) engine->load(url);
  });
}

Status FakeWebView::evaluate_script(const std::string& script) {
  if (auto st = injected(failures_, "evaluate_script"); !st) return st;
  return engine_->evaluate_script(script);
}

Status FakeWebView::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                         std::uint8_t a) {
  if (auto st = injected(failures_, "set_background_color"); !st) return st;
  return engine_->set_background_color(r, g, b, a);
}

Result<std::vector<Cookie>> FakeWebView::cookies() {
  // Comes before the failure switch, so on the loop's thread the caller sees the engine view's own
  // answer and not an injected one.
  if (app_.on_main_thread()) return engine_->cookies();  // refused there, as on every engine
  if (auto st = injected(failures_, "cookies"); !st) return base::fail(st.error());
  auto listed = engine_->cookies();
  std::function<void()> after;
  {
    std::lock_guard lock(mutex_);
    // Taken out as it is read, so it runs for one listing only. It runs after the list was made:
    // what it changes in the jar is missing from this result and shows in the next.
    after = std::exchange(after_cookie_list_, {});
  }
  if (after) after();
  return listed;
}

Status FakeWebView::delete_cookie(const Cookie& cookie) {
  if (app_.on_main_thread()) return engine_->delete_cookie(cookie);
  if (auto st = injected(failures_, "delete_cookie"); !st) return st;
  return engine_->delete_cookie(cookie);
}

Status FakeWebView::clear_browsing_data() {
  if (app_.on_main_thread()) return engine_->clear_browsing_data();
  if (auto st = injected(failures_, "clear_browsing_data"); !st) return st;
  return engine_->clear_browsing_data();
}

Status FakeWebView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  // Two switches for two kinds of failure: "with_cookie_manager" makes the call itself fail and fn
  // is not called, while "cookie_manager" lets the call go through and hands fn the error on a
  // later turn of the loop.
  if (auto st = injected(failures_, "with_cookie_manager"); !st) return st;
  if (auto e = failures_.error("cookie_manager")) {
    return app_.post([fn = std::move(fn), e = *e] { fn(base::fail(e)); });
  }
  return engine_->with_cookie_manager(std::move(fn));
}

Status FakeWebView::ask_user(const std::string& question,
                             std::function<void(PromptAnswer)> answered) {
  return engine_->ask_user(question, std::move(answered));
}

Status FakeWebView::ask_to_leave(std::function<void(bool leave)> answer) {
  // The switch is spelled with spaces, unlike the others here; a test has to use exactly this
  // name.
  if (auto st = injected(failures_, "ask to leave"); !st) return st;
  return engine_->ask_to_leave(std::move(answer));
}

void FakeWebView::set_leave_prompt(bool on) {
  std::lock_guard lock(mutex_);
  leave_prompt_ = on;
}

int FakeWebView::leave_prompts() {
  std::lock_guard lock(mutex_);
  return leave_prompts_;
}

bool FakeWebView::answer_leave_prompt(bool leave) {
  {
    std::lock_guard lock(mutex_);
    // Clearing the flag while reading it lets each open question be answered once; with none open
    // the result is false and nothing happens.
    if (!std::exchange(leave_pending_, false)) return false;
  }
  // Staying drops the answer: the page says nothing more.
  if (leave)
    if (auto* engine = this->engine()) engine->leave_allowed();
  return true;
}

// --- the simulated engine, driven by the test ----------------------------------------------------

Decision FakeWebView::simulate_navigation(const std::string& url) {
  auto* engine = this->engine();
  // The fake knows the frame when it asks, so the hook hears of the main frame only once.
  if (!engine || engine->navigation_requested(Navigation{url, true}) == Decision::cancel)
    return Decision::cancel;
  // Until the new page commits, the engine still reports the one on show.
  begin_load(url, current_url());
  return Decision::allow;
}

Decision FakeWebView::simulate_frame_navigation(const std::string& url) {
  // A sub-frame's load changes neither the current page nor its page-load events.
  auto* engine = this->engine();
  return engine ? engine->navigation_requested(Navigation{url, false}) : Decision::cancel;
}

void FakeWebView::engine_load(const std::string& url) {
  auto* engine = this->engine();
  // Engines ask the navigation policy for the program's loads too.
  if (!engine || engine->navigation_requested(Navigation{url, true}) == Decision::cancel) return;
  begin_load(url, url);
}

// engine_url is what the engine reports at the start, which may differ from the page being loaded.
// With "a" on show, simulate_navigation("b") starts with "a", while engine_load("b") starts with
// "b".
void FakeWebView::begin_load(const std::string& url, const std::string& engine_url) {
  // A new load stops the one under way, which has shown nothing.
  if (loading_) (void)fail_load(LoadFailure::stopped);
  // Set before load_started(), so that a hook which begins another load finds this one under way
  // and stops it first.
  loading_ = url;
  {
    std::lock_guard lock(mutex_);
    started_loads_.push_back(url);
  }
  if (auto* engine = this->engine()) engine->load_started(engine_url);
  // Also true when loading_ is empty, as it is once a nested load has run to its end; going on
  // would finish or fail a load that is no longer this one.
  if (loading_ != url) return;  // a hook started another one meanwhile
  if (!network_ && is_remote_url(url)) {
    (void)fail_load(LoadFailure::error);
    return;
  }
  // While loads are held, the page stays in loading() until the test calls finish_load() or
  // fail_load(), or another load stops it.
  if (!hold_) (void)finish_load();
}

// Affects loads begun from now on; switching it off does not finish one already held.
void FakeWebView::hold_loads(bool on) { hold_ = on; }

std::optional<std::string> FakeWebView::loading() { return loading_; }

bool FakeWebView::finish_load() {
  if (!loading_) return false;
  // A copy, because loading_ is cleared before the last use.
  const std::string url = *loading_;
  {
    std::lock_guard lock(mutex_);
    current_url_ = url;
  }
  // The new page's URL and zoom level are in place before load_committed(), so a hook run by it
  // reads the new page's values. zoom_for_page_ is called without the lock.
  if (zoom_for_page_) {
    const double level = zoom_for_page_(url);
    std::lock_guard lock(mutex_);
    zoom_ = level;
  }
  if (auto* engine = this->engine()) engine->load_committed(url);
  // Cleared between the two events: a hook that starts a load on load_finished() must not find
  // this one still under way and stop it.
  loading_.reset();
  if (auto* engine = this->engine()) engine->load_finished(url);
  return true;
}

// committed tells whether part of the page had already replaced the old one. If so, the URL
// changes and load_committed() is sent before the failure is.
bool FakeWebView::fail_load(LoadFailure why, bool committed) {
  if (!loading_) return false;
  const std::string url = *loading_;
  // Cleared before any event goes out, so that a load begun by a hook does not fail this one a
  // second time.
  loading_.reset();
  if (committed) {
    {
      std::lock_guard lock(mutex_);
      current_url_ = url;
    }
    if (auto* engine = this->engine()) engine->load_committed(url);
  }
  auto* engine = this->engine();
  // A true result is taken to mean that an error page now stands at the failed URL, so that URL
  // becomes the current one and is recorded.
  if (engine && engine->load_failed(url, why, committed)) {
    std::lock_guard lock(mutex_);
    current_url_ = url;
    error_pages_.push_back(url);
  }
  // Reports the page now on show. If "b" is stopped before committing while "a" is shown, and
  // load_failed() returns false, the finished URL is "a".
  if (auto* e = this->engine()) e->load_finished(current_url());
  return true;
}

void FakeWebView::set_network(bool available) {
  // Stored before the event, so a load begun in response already meets the new state. A load held
  // at this moment stays held.
  network_ = available;
  if (auto* engine = this->engine()) engine->network_changed(available);
}

void FakeWebView::simulate_content_process_gone() {
  loading_.reset();  // nothing more comes of it
  if (auto* engine = this->engine()) engine->content_process_gone("ended");
}

void FakeWebView::simulate_network_process_gone() {
  {
    std::lock_guard lock(mutex_);
    // Drops the cookies that have no expiry, as session cookies live only in the lost process;
    // those with one survive. This precedes the event, so a hook that lists the jar sees what is
    // left.
    std::erase_if(jar_, [](const Cookie& c) { return !c.expires; });
  }
  if (auto* engine = this->engine()) engine->cookie_store_lost();
}

std::vector<std::string> FakeWebView::unavailable_pages() {
  std::lock_guard lock(mutex_);
  return unavailable_pages_;
}

void FakeWebView::simulate_new_window(const std::string& url) {
  if (auto* engine = this->engine()) engine->new_window_requested(url);
}

std::shared_ptr<std::optional<bool>> FakeWebView::simulate_permission_request(
    PermissionRequest request) {
  // Shared with the callback, so an answer may come after this method has returned. Empty means
  // not answered yet.
  auto answer = std::make_shared<std::optional<bool>>();
  if (!on_permission_) {
    *answer = false;
    return answer;
  }
  on_permission_(*this, request, [answer](bool allow) {
    // The first answer stands; later ones are ignored.
    if (!answer->has_value()) *answer = allow;
  });
  return answer;
}

std::optional<std::string> FakeWebView::prompt() { return prompt_; }

bool FakeWebView::answer_prompt(PromptAnswer answer) {
  if (!prompt_) return false;
  // The prompt and its callback are cleared before the callback runs, because it may ask the next
  // question and ask_user() refuses one while prompt_ is set.
  prompt_.reset();
  auto answered = std::exchange(prompt_answered_, {});
  if (answered) answered(answer);
  return true;
}

int FakeWebView::prompts_shown() { return prompts_shown_; }

FakeWebView::DownloadAnswer FakeWebView::simulate_download(const std::string& url,
                                                           const std::filesystem::path& proposed) {
  DownloadAnswer answer;
  auto* engine = this->engine();
  if (!engine) return answer;
  // The starting value for a window without a download hook: allowed, no destination. It also
  // wipes what an earlier download left.
  asked_ = {Decision::allow, {}, false};
  // The engine's own folder never counts: the view proposes the name in the downloads folder.
  const DownloadPlan plan = engine->download_requested(url, proposed.filename().string());
  answer.decision = asked_.decision;
  // The plan's path when the download goes ahead; otherwise the path the hook named, so a test can
  // still see what was turned down.
  answer.destination = plan.go ? plan.destination : asked_.destination;
  answer.reserved = asked_.reserved;
  // True only when the hook allowed the download and the engine view still did not go ahead; a
  // cancel by the hook is not a refusal.
  answer.refused = answer.decision == Decision::allow && !plan.go;
  return answer;
}

void FakeWebView::simulate_download_finished(const std::string& url,
                                             std::optional<std::filesystem::path> path,
                                             bool success) {
  if (auto* engine = this->engine()) engine->download_finished(url, std::move(path), success);
}

std::string FakeWebView::current_url() {
  std::lock_guard lock(mutex_);
  return current_url_;
}
std::vector<std::string> FakeWebView::navigations() {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<std::string> FakeWebView::scripts() {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<Cookie> FakeWebView::jar() {
  std::lock_guard lock(mutex_);
  return jar_;
}
void FakeWebView::set_jar(std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  jar_ = std::move(cookies);
}
// Applies to later stores of any cookie with this name, whatever its domain or path; one already
// in the jar stays.
void FakeWebView::refuse_cookie(const std::string& name) {
  std::lock_guard lock(mutex_);
  refused_.insert(name);
}
std::vector<std::string> FakeWebView::error_pages() {
  std::lock_guard lock(mutex_);
  return error_pages_;
}
std::vector<std::string> FakeWebView::started_loads() {
  std::lock_guard lock(mutex_);
  return started_loads_;
}
int FakeWebView::clear_count() {
  std::lock_guard lock(mutex_);
  return clears_;
}

}  // namespace cinevo::platform::fake
