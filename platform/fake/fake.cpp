/*
 * Runs windows, web views, trays and an application's event loop in memory, on a clock that moves
 * only when the code says so. Tasks and timers queue in FakeApp; drive() runs them, waits until
 * the threads started through spawn() are blocked, then jumps the clock to the next deadline. Page
 * loads go from the load policy through FakeWebView::apply(), which carries out the returned
 * actions and feeds later steps back to the policy. Calls are recorded and can be made to fail by
 * operation name. Locks are released before hooks that may call back, with the exception of
 * web_view_created_.
 */
#include "platform/fake/fake.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/files.h"
#include "platform/registry_texts.h"

namespace cinevo::platform::fake {
namespace {

// Set at the start of a spawned thread and empty on other threads. It labels the records of
// sleep() and the entries of blocked_, and current_thread_name() returns it.
thread_local std::string t_thread_name;
// Set on threads started through FakeApp::spawn: which loop counts them, and as which thread.
thread_local const FakeLoop* t_loop = nullptr;
// 0 marks a thread that no loop counts. quiet() skips that value when it matches blocked waiters
// with live threads, so such a thread is not mistaken for a spawned one.
thread_local std::uint64_t t_serial = 0;

// Bounds of every drive: clock moves, and real time while the system stays busy.
constexpr std::uint64_t kMaxMoves = 100000;
constexpr auto kRealTimeGuard = std::chrono::seconds(30);
// A blocked waiter looks at its signal this often on its own, for when nobody drives.
constexpr auto kWaiterRecheck = std::chrono::milliseconds(10);

// Turns a failure switched on for `op` into a failed Status, and gives success when none is set.
// Callers test it before they touch state, unless they record the attempt first, as shell_open()
// and run_process() do.
Status injected(const FailSwitches& f, const std::string& op) {
  if (auto e = f.error(op)) return base::fail(*e);
  return {};
}

// A cookie under construction. It keeps a reference to the view's switches, not a copy, so a
// switch set between create_cookie() and a setter still takes effect; the switches must therefore
// outlive the cookie. A setter that fails leaves its attribute as it was.
class FakeEngineCookie : public EngineCookie {
 public:
  FakeEngineCookie(Cookie c, const FailSwitches& f) : cookie(std::move(c)), failures(f) {}
  Status set_expires(double s) override {
    if (auto st = injected(failures, "set_expires"); !st) return st;
    // The cast drops the fraction: 1700000000.9 is kept as 1700000000.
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
  const FailSwitches& failures;
};

// Stores each cookie as it is handed over; the answers come together on a later turn of the
// loop, as an engine's would.
class FakeCookieManager : public CookieManager {
 public:
  FakeCookieManager(FakeApp& app, FakeWebView& view, const FailSwitches& f,
                    std::set<std::string> refused, bool confirms)
      : app_(app), view_(view), failures_(f), refused_(std::move(refused)), confirms_(confirms) {}
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    if (auto st = injected(failures_, "create_cookie"); !st) return base::fail(st.error());
    Cookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = path;
    return std::unique_ptr<EngineCookie>(std::make_unique<FakeEngineCookie>(c, failures_));
  }
  void add_or_update(std::unique_ptr<EngineCookie> cookie) override {
    // The outcome is noted in the order of the calls, failures included, so the answer at position
    // n belongs to the nth cookie handed over. The cookie itself is freed on return, since store()
    // copies what it needs.
    answers_.push_back(store(cookie.get()));
  }
  void when_done(std::function<void(std::vector<Status>)> done) override {
    // The answers are copied into the task, because the manager lives on the stack of
    // with_cookie_manager()'s task and is gone by the time this one runs. Cookies added after this
    // call are not part of the list that `done` receives.
    if (!app_.post([done = std::move(done), answers = answers_] { done(answers); }))
      std::cerr << "fake cookie writer: the event loop is gone\n";
  }
  bool confirms_stored() const override { return confirms_; }

 private:
  Status store(EngineCookie* cookie) {
    if (auto st = injected(failures_, "add_or_update"); !st) return st;
    // The cast gives null both for a null pointer and for a cookie made by another engine, so the
    // next line refuses either one.
    auto* ours = dynamic_cast<FakeEngineCookie*>(cookie);
    if (!ours) return base::fail("not a cookie of this engine");
    auto& c = ours->cookie;
    if (refused_.count(c.name)) return base::fail("the cookie was refused");
    auto jar = view_.jar();
    // Name, domain and path together identify a cookie. Storing "sid" for path "/" again replaces
    // the old one, while "sid" for path "/a" is added beside it. The replaced cookie moves to the
    // end of the jar.
    std::erase_if(jar, [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    jar.push_back(c);
    view_.set_jar(std::move(jar));
    return {};
  }

  FakeApp& app_;
  FakeWebView& view_;
  const FailSwitches& failures_;
  std::set<std::string> refused_;
  bool confirms_;
  std::vector<Status> answers_;
};

}  // namespace

std::string current_thread_name() { return t_thread_name; }

// ---------------------------------------------------------------------------------------------
// FakeWebView

FakeWebView::FakeWebView(FakeApp& app, std::string label, const WindowConfig& config)
    : app_(app),
      label_(std::move(label)),
      config_scripts_(config.scripts),
      on_page_load_(config.on_page_load),
      on_navigation_(config.on_navigation),
      on_download_(config.on_download),
      on_new_window_(config.on_new_window),
      on_cookie_store_lost_(config.on_cookie_store_lost),
      on_permission_(config.on_permission),
      zoom_for_page_(config.zoom_for_page),
      on_zoom_(config.on_zoom),
      current_url_(config.url) {}

double FakeWebView::zoom() {
  std::lock_guard lock(mutex_);
  return zoom_;
}

// The hook gets the URL and level copied under the lock, and runs after the lock is released so
// that it may call zoom() or current_url() on this view without deadlocking.
void FakeWebView::zoom_by(PageCommand command) {
  double level = 0;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    zoom_ = level = zoom_after(zoom_, command);
    url = current_url_;
  }
  if (on_zoom_) on_zoom_(url, level);
}

// Records the request at once but loads nothing yet. The posted task asks the policy, and a load
// action in its answer is posted once more by apply(), so engine_load() runs a further turn later.
// navigations_ thus lists what was asked for, started_loads_ what really began.
Status FakeWebView::navigate(const std::string& url) {
  if (auto st = injected(failures_, "navigate"); !st) return st;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return base::fail("navigate", "web view destroyed");
    navigations_.push_back(url);
  }
  // Held weakly: the view may be gone by the time the loop runs the load.
  return app_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock()) self->apply(self->policy_.navigate(url));
  });
}

// Goes through the policy like navigate(), but adds nothing to navigations_ and ignores the
// failure switches. A window configured without a URL loads nothing.
void FakeWebView::load_first_page(const std::string& url) {
  if (url.empty()) return;
  (void)app_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock()) self->apply(self->policy_.navigate(url));
  });
}

// With the leave prompt off, the page agrees right away: directly on the event-loop thread, by a
// posted task from elsewhere. With it on, the answer is kept until answer_leave_prompt(); asking
// again while one is pending replaces the earlier answer, which then is never called.
Status FakeWebView::ask_to_leave(std::function<void(bool leave)> answer) {
  if (auto st = injected(failures_, "ask to leave"); !st) return st;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return base::fail("ask to leave", "web view destroyed");
    if (leave_prompt_) {
      ++leave_prompts_;
      leave_answer_ = std::move(answer);
      return {};
    }
  }
  if (app_.on_main_thread()) {
    answer(true);
    return {};
  }
  return app_.post([answer = std::move(answer)] { answer(true); });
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
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and called after it, so an answer runs at most once and may itself
    // call ask_to_leave() again.
    answer = std::exchange(leave_answer_, {});
  }
  if (!answer) return false;
  // Staying drops the answer: the page says nothing more.
  if (leave) answer(true);
  // Tells whether a question was pending, not what was decided: staying gives true as well.
  return true;
}

// Plays a navigation that the page starts. The policy can refuse it before the hook hears of it,
// and the hook can refuse it next; only then does the policy learn that it was allowed and the
// load begin. The result says that the navigation was let through, not that the load succeeded:
// offline, a remote URL gives allow and fails inside begin_load().
Decision FakeWebView::simulate_navigation(const std::string& url) {
  if (!policy_.allows_navigation(url)) return Decision::cancel;
  // The fake knows the frame when it asks, so the hook hears of the main frame only once.
  if (on_navigation_ && on_navigation_(Navigation{url, true}) == Decision::cancel)
    return Decision::cancel;
  apply(policy_.navigation_allowed(url));
  // Until the new page commits, the engine still reports the one on show.
  begin_load(url, current_url());
  return Decision::allow;
}

Decision FakeWebView::simulate_frame_navigation(const std::string& url) {
  // A sub-frame's load changes neither the current page nor its page-load events.
  if (on_navigation_) return on_navigation_(Navigation{url, false});
  return Decision::allow;
}

// Plays a load that the program asked for; apply() posts it here. It passes the same two checks as
// simulate_navigation(), but reports the new URL as the engine's own from the start.
void FakeWebView::engine_load(const std::string& url) {
  if (!policy_.allows_navigation(url)) return;
  // Engines ask the navigation policy for the program's loads too.
  if (on_navigation_ && on_navigation_(Navigation{url, true}) == Decision::cancel) return;
  apply(policy_.navigation_allowed(url));
  begin_load(url, url);
}

// Common start of a load. `url` is what will be shown, `engine_url` what the engine reports at
// this moment. loading_, hold_ and network_ are not guarded by mutex_, so loads must be driven
// from the event-loop thread.
void FakeWebView::begin_load(const std::string& url, const std::string& engine_url) {
  // A new load stops the one under way, which has shown nothing.
  if (loading_) (void)fail_load(LoadFailure::stopped);
  loading_ = url;
  {
    std::lock_guard lock(mutex_);
    started_loads_.push_back(url);
  }
  apply(policy_.load_started(engine_url));
  // The started hooks run inside apply() and may begin another load, which replaces loading_.
  // Going on here would then finish or fail that newer load in place of this one.
  if (loading_ != url) return;  // a hook started another one meanwhile
  // Without a network only remote addresses fail; the application's own pages still load.
  if (!network_ && is_remote_url(url)) {
    (void)fail_load(LoadFailure::error);
    return;
  }
  // While loads are held, the load stays in loading_ until finish_load() or fail_load() is called,
  // or until a new load stops it.
  if (!hold_) (void)finish_load();
}

void FakeWebView::hold_loads(bool on) { hold_ = on; }

std::optional<std::string> FakeWebView::loading() { return loading_; }

// Commits and finishes the load under way; false when there is none. The current URL and the zoom
// level are set before the policy hears of the commit, so hooks that ask the view already see the
// new page.
bool FakeWebView::finish_load() {
  if (!loading_) return false;
  const std::string url = *loading_;
  {
    std::lock_guard lock(mutex_);
    current_url_ = url;
  }
  if (zoom_for_page_) {
    // The program's function is called without the lock and the level stored under it afterwards,
    // so the function may query the view.
    const double level = zoom_for_page_(url);
    std::lock_guard lock(mutex_);
    zoom_ = level;
  }
  apply(policy_.load_committed(url));
  // Cleared before the finished step: a finished hook that begins the next load must find nothing
  // under way, or begin_load() would report this completed load as stopped.
  loading_.reset();
  apply(policy_.load_finished(url));
  return true;
}

// Ends the load under way with a failure. A failure after the commit has already replaced the
// page, so the current URL moves to the failed address and the policy hears of the commit first.
// Before the commit the old page stays, unless the policy asks for an error page.
bool FakeWebView::fail_load(LoadFailure why, bool committed) {
  if (!loading_) return false;
  const std::string url = *loading_;
  loading_.reset();
  if (committed) {
    {
      std::lock_guard lock(mutex_);
      current_url_ = url;
    }
    apply(policy_.load_committed(url));
  }
  if (apply(policy_.load_failed(url, why, committed))) {
    std::lock_guard lock(mutex_);
    current_url_ = url;
    error_pages_.push_back(url);
  }
  // Reports the page now on show, which need not be the one that failed. If page A is shown and
  // the load of B is stopped before its commit, the policy hears that A finished.
  apply(policy_.load_finished(current_url()));
  return true;
}

void FakeWebView::set_network(bool available) {
  network_ = available;
  apply(policy_.network_changed(available));
}

// Carries out the policy's actions in their order and returns whether the engine's error page was
// among them; fail_load() needs that answer. Page-load hooks run directly from here and may
// re-enter the view, while loads are posted, so a load never starts inside the step that asked for
// it.
bool FakeWebView::apply(const LoadActions& actions) {
  bool error_page = false;
  for (const auto& a : actions) {
    switch (a.kind) {
      case LoadAction::Kind::load:
        // Engines start a load asked for on a later turn of the loop.
        (void)app_.post([weak = weak_from_this(), url = a.url] {
          if (auto self = weak.lock()) self->engine_load(url);
        });
        break;
      case LoadAction::Kind::start_retry_timer:
        // There is one retry timer at most: starting another drops the pending one. A retry_timer_
        // of 0 means that none is pending.
        if (retry_timer_) app_.cancel_timer(retry_timer_);
        retry_timer_ = app_.post_after(a.delay, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            // Cleared before the policy is asked, because retry_due() may lead to a new timer
            // whose id would be overwritten if this line came after.
            self->retry_timer_ = 0;
            self->apply(self->policy_.retry_due());
          }
        });
        break;
      case LoadAction::Kind::cancel_retry_timer:
        if (retry_timer_) app_.cancel_timer(retry_timer_);
        retry_timer_ = 0;
        break;
      case LoadAction::Kind::page_load_started:
        deliver(PageLoadEvent::Kind::started, a.url);
        break;
      case LoadAction::Kind::page_load_finished:
        deliver(PageLoadEvent::Kind::finished, a.url);
        break;
      case LoadAction::Kind::main_frame_navigation:
        // The hook was told main_frame = true when it was asked.
        break;
      case LoadAction::Kind::show_first_page_later:
        (void)app_.post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->apply(self->policy_.first_page_due());
        });
        break;
      case LoadAction::Kind::show_error_page:
        error_page = true;
        break;
      case LoadAction::Kind::show_unavailable_page: {
        {
          std::lock_guard lock(mutex_);
          unavailable_pages_.push_back(a.url);
        }
        // The address that could not be reached travels in the fragment of the built-in page. The
        // page is loaded through engine_load(), so the policy and the navigation hook see it like
        // other loads.
        const std::string page =
            std::string(unavailable_page) + "#" + unavailable_fragment(a.url);
        (void)app_.post([weak = weak_from_this(), page] {
          if (auto self = weak.lock()) self->engine_load(page);
        });
        break;
      }
    }
  }
  return error_page;
}

void FakeWebView::simulate_content_process_gone() {
  loading_.reset();  // nothing more comes of it
  // The policy gets the fake clock's time, so what it decides from the spacing of these events can
  // be tested with advance() instead of real waiting.
  apply(policy_.content_process_gone(app_.elapsed()));
}

void FakeWebView::simulate_network_process_gone() {
  {
    std::lock_guard lock(mutex_);
    // Cookies without an expiry live in memory only and are lost; those with one remain. The hook
    // runs after the loss, outside the lock, and may read the jar through jar().
    std::erase_if(jar_, [](const Cookie& c) { return !c.expires; });
  }
  if (on_cookie_store_lost_) on_cookie_store_lost_(*this, current_url());
}

std::vector<std::string> FakeWebView::unavailable_pages() {
  std::lock_guard lock(mutex_);
  return unavailable_pages_;
}

void FakeWebView::deliver(PageLoadEvent::Kind kind, const std::string& url) {
  const PageLoadEvent event{kind, url};
  if (on_page_load_) on_page_load_(*this, event);
  if (app_.page_load_) app_.page_load_(*this, event);
}

void FakeWebView::simulate_new_window(const std::string& url) {
  if (on_new_window_) on_new_window_(url);
}

// Returns a shared slot that stays empty until the hook answers, which may be later than this
// call. The first answer counts and further ones are ignored. Without a hook the request is denied
// at once.
std::shared_ptr<std::optional<bool>> FakeWebView::simulate_permission_request(
    PermissionRequest request) {
  auto answer = std::make_shared<std::optional<bool>>();
  if (!on_permission_) {
    *answer = false;
    return answer;
  }
  on_permission_(*this, request, [answer](bool allow) {
    if (!answer->has_value()) *answer = allow;
  });
  return answer;
}

// Shows one prompt at a time: a second question fails until the first is answered, and its
// callback is then never called.
Status FakeWebView::ask_user(const std::string& question,
                             std::function<void(PromptAnswer)> answered) {
  if (prompt_) return base::fail("ask", "a prompt is on show");
  prompt_ = question;
  prompt_answered_ = std::move(answered);
  ++prompts_shown_;
  return {};
}

std::optional<std::string> FakeWebView::prompt() { return prompt_; }

bool FakeWebView::answer_prompt(PromptAnswer answer) {
  if (!prompt_) return false;
  // The prompt is closed and its callback taken out before the callback runs, so that the callback
  // may put up the next question.
  prompt_.reset();
  auto answered = std::exchange(prompt_answered_, {});
  if (answered) answered(answer);
  return true;
}

int FakeWebView::prompts_shown() { return prompts_shown_; }

// Plays the engine's question about a download. The hook receives the event by reference and may
// change the destination and mark it as reserved. With no hook, the proposed path and the default
// decision stand.
FakeWebView::DownloadAnswer FakeWebView::simulate_download(const std::string& url,
                                                           const std::filesystem::path& proposed) {
  DownloadEvent event{DownloadEvent::Kind::requested, url, proposed, std::nullopt, false};
  DownloadAnswer answer;
  if (on_download_) answer.decision = on_download_(*this, event);
  answer.destination = event.destination;
  answer.reserved = event.reserved;
  // An existing file may be overwritten only when the hook reserved it. Otherwise the download is
  // refused and reported as finished without success, while `decision` still says allow; callers
  // must look at `refused` too.
  if (answer.decision == Decision::allow && !event.reserved && base::exists(event.destination)) {
    answer.refused = true;
    simulate_download_finished(url, std::nullopt, false);
  }
  return answer;
}

void FakeWebView::simulate_download_finished(const std::string& url,
                                             std::optional<std::filesystem::path> path,
                                             bool success) {
  DownloadEvent event{DownloadEvent::Kind::finished, url, {}, std::move(path), success};
  if (on_download_) on_download_(*this, event);
}

Status FakeWebView::evaluate_script(const std::string& script) {
  if (auto st = injected(failures_, "evaluate_script"); !st) return st;
  std::lock_guard lock(mutex_);
  if (destroyed_) return base::fail("evaluate script", "web view destroyed");
  scripts_.push_back(script);
  return {};
}

Status FakeWebView::set_background_color(std::uint8_t, std::uint8_t, std::uint8_t,
                                         std::uint8_t) {
  return injected(failures_, "set_background_color");
}

Result<std::vector<Cookie>> FakeWebView::cookies() {
  // Engines answer cookie queries on the event loop; asking from it would deadlock.
  if (app_.on_main_thread()) return base::fail("cookies", "not allowed on the event-loop thread");
  if (auto st = injected(failures_, "cookies"); !st) return base::fail(st.error());
  auto listed = jar();
  std::function<void()> after;
  {
    std::lock_guard lock(mutex_);
    // A one-shot callback, run after the list was copied and before it is returned. It lets a test
    // change the jar at that point: the caller gets the earlier state, and the next query runs
    // without it.
    after = std::exchange(after_cookie_list_, {});
  }
  if (after) after();
  return listed;
}

Status FakeWebView::delete_cookie(const Cookie& cookie) {
  if (app_.on_main_thread())
    return base::fail("delete cookie", "not allowed on the event-loop thread");
  if (auto st = injected(failures_, "delete_cookie"); !st) return st;
  std::lock_guard lock(mutex_);
  std::erase_if(jar_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  return {};
}

Status FakeWebView::clear_browsing_data() {
  if (app_.on_main_thread())
    return base::fail("clear browsing data", "not allowed on the event-loop thread");
  if (auto st = injected(failures_, "clear_browsing_data"); !st) return st;
  std::lock_guard lock(mutex_);
  ++clears_;
  jar_.clear();
  return {};
}

// Failures reach the caller in two ways. The "with_cookie_manager" switch, or a loop that has
// ended, fails the call and `fn` never runs; the "cookie_manager" switch, or a view that is gone
// by then, is handed to `fn` on the loop. Names refused after this call do not affect the manager,
// because the set is copied here.
Status FakeWebView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  if (auto st = injected(failures_, "with_cookie_manager"); !st) return st;
  std::set<std::string> refused;
  bool confirms = false;
  {
    std::lock_guard lock(mutex_);
    refused = refused_;
    confirms = confirms_stored_;
  }
  return app_.post([weak = weak_from_this(), fn = std::move(fn), refused = std::move(refused),
                    confirms] {
    auto self = weak.lock();
    if (!self) {
      fn(base::fail("the web view is gone"));
      return;
    }
    if (auto e = self->failures_.error("cookie_manager")) {
      fn(base::fail(*e));
      return;
    }
    // The manager exists only for the duration of `fn`, so `fn` must not keep the pointer.
    FakeCookieManager manager(self->app_, *self, self->failures_, refused, confirms);
    fn(&manager);
  });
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

// ---------------------------------------------------------------------------------------------
// FakeWindow

FakeWindow::FakeWindow(FakeApp& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      webview_(std::make_shared<FakeWebView>(app, config.label, config)),
      on_command_(config.on_command) {
  state_.visible = config.visible;
  state_.decorations = config.decorations;
  state_.shadow = config.shadow;
  state_.title = config.title;
  state_.width = config.width;
  state_.height = config.height;
  state_.resizable = config.resizable;
  state_.user_agent = config.user_agent;
  state_.data_directory = config.data_directory;
}

// Every window operation passes through here. The name is recorded even when the call fails, then
// the failure switch is tested, then whether the window still exists. `change` runs with the
// window's mutex held, so it may touch the State and its own captures but must not call methods of
// the window.
Status FakeWindow::op(const std::string& name, const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  ops_.push_back(name);
  if (auto e = failures_.error(name)) return base::fail(*e);
  if (state_.destroyed) return base::fail("window destroyed");
  change(state_);
  return {};
}

Status FakeWindow::show() {
  return op("show", [](State& s) { s.visible = true; });
}
Status FakeWindow::hide() {
  return op("hide", [](State& s) { s.visible = false; });
}
Status FakeWindow::hide_native() {
  return op("hide_native", [](State& s) { s.visible = false; });
}
Status FakeWindow::minimize() {
  return op("minimize", [](State& s) { s.minimized = true; });
}
Status FakeWindow::unminimize() {
  return op("unminimize", [](State& s) { s.minimized = false; });
}
Status FakeWindow::maximize() {
  return op("maximize", [](State& s) { s.maximized = true; });
}
Status FakeWindow::unmaximize() {
  return op("unmaximize", [](State& s) { s.maximized = false; });
}
Result<bool> FakeWindow::is_maximized() {
  bool v = false;
  if (auto st = op("is_maximized", [&](State& s) { v = s.maximized; }); !st)
    return base::fail(st.error());
  return v;
}
Result<bool> FakeWindow::is_visible() {
  bool v = false;
  if (auto st = op("is_visible", [&](State& s) { v = s.visible; }); !st)
    return base::fail(st.error());
  return v;
}
Status FakeWindow::set_focus() {
  bool was_focused = false;
  auto st = op("set_focus", [&was_focused](State& s) { was_focused = s.focused; });
  // A window that already has the focus raises no events, and a failed operation moves nothing.
  if (!st || was_focused) return st;
  // The window system moves the focus: the window that had it hears of its loss first.
  std::vector<std::shared_ptr<FakeWindow>> others;
  {
    std::lock_guard lock(app_.mutex_);
    for (auto& [label, window] : app_.windows_)
      if (window.get() != this) others.push_back(window);
  }
  // Looked up through the application to get an owning pointer, so the window stays alive until a
  // posted move has run. It is null when the window is no longer registered, and then no gain of
  // focus is reported.
  auto self = app_.fake_window(label_);
  auto move = [self, others] {
    // The states are read when the move runs, not when it was asked for, since a posted move may
    // find that a window has lost the focus or been destroyed in the meantime.
    for (auto& other : others)
      if (other->state().focused) other->set_focused(false);
    if (self && !self->state().destroyed) self->set_focused(true);
  };
  if (app_.on_main_thread()) {
    move();
    return {};
  }
  return app_.post(std::move(move));
}
Status FakeWindow::set_always_on_top(bool on) {
  // The argument is part of the operation's name, so the record reads "set_always_on_top(1)" and
  // the failure switch is asked about that same text. Turning on and turning off can thus fail
  // separately.
  return op(std::string("set_always_on_top(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.always_on_top = on; });
}
Status FakeWindow::set_decorations(bool on) {
  return op(std::string("set_decorations(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.decorations = on; });
}
Status FakeWindow::set_shadow(bool on) {
  return op(std::string("set_shadow(") + (on ? "1" : "0") + ")",
            [on](State& s) { s.shadow = on; });
}
Status FakeWindow::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
  return op("set_background_color", [=](State& s) { s.background = {r, g, b, a}; });
}
Status FakeWindow::bring_to_front() {
  return op("bring_to_front", [](State& s) {
    s.minimized = false;
    s.visible = true;
    s.focused = true;
  });
}
bool FakeWindow::apply_native_alpha(std::uint8_t alpha) {
  bool supported = false;
  auto st = op("apply_native_alpha(" + std::to_string(alpha) + ")", [&](State& s) {
    // Full opacity is accepted even where native alpha is not supported. With support off, 255
    // gives true and 128 gives false, leaving the stored alpha unchanged.
    supported = native_alpha_ || alpha == 255;
    if (supported) s.alpha = alpha;
  });
  return st && supported;
}
// Takes effect in a fixed order: the state is marked, the label is freed, the web view is marked,
// then the event is delivered. A handler of the destroyed event may therefore create a window with
// the same label. A second call fails in op() and raises no second event.
Status FakeWindow::destroy() {
  auto st = op("destroy", [](State& s) { s.destroyed = true; s.visible = false; });
  if (!st) return st;
  std::shared_ptr<FakeWindow> self;
  {
    std::lock_guard lock(app_.mutex_);
    auto it = app_.windows_.find(label_);
    // The map may hold the last reference. This copy, captured by the task below, keeps the window
    // alive until its event has been delivered.
    if (it != app_.windows_.end()) self = it->second;
    app_.windows_.erase(label_);
  }
  webview_->mark_destroyed();
  // Events reach the handler on the event loop, as the window system's would.
  auto deliver = [this, self] {
    WindowEvent event{.kind = WindowEvent::Kind::destroyed};
    app_.window_event(*this, event);
  };
  if (app_.on_main_thread()) {
    deliver();
    return {};
  }
  return app_.post(std::move(deliver));
}

FakeWindow::State FakeWindow::state() {
  std::lock_guard lock(mutex_);
  return state_;
}
std::vector<std::string> FakeWindow::ops() {
  std::lock_guard lock(mutex_);
  return ops_;
}
// Plays a keyboard command. The program's hook goes first, and true means that it took the
// command. Otherwise the built-in behaviour runs and the result is false; commands without one
// here are recorded among the operations, for example as "command(name)".
bool FakeWindow::press(PageCommand command) {
  if (on_command_ && on_command_(command)) return true;
  switch (command) {
    case PageCommand::close:
      (void)request_close();
      break;
    case PageCommand::zoom_in:
    case PageCommand::zoom_out:
    case PageCommand::zoom_reset:
      webview_->zoom_by(command);
      break;
    default: {
      std::lock_guard lock(mutex_);
      ops_.push_back("command(" + std::string(command_name(command)) + ")");
    }
  }
  return false;
}

// Plays the user closing the window. The handler may set prevent_close on the event, and then the
// window stays and the result is false. Calling destroy() directly skips this question.
bool FakeWindow::request_close() {
  WindowEvent event{.kind = WindowEvent::Kind::close_requested};
  app_.window_event(*this, event);
  if (event.prevent_close) return false;
  (void)destroy();
  return true;
}
void FakeWindow::set_focused(bool focused) {
  {
    std::lock_guard lock(mutex_);
    state_.focused = focused;
  }
  WindowEvent event{.kind = WindowEvent::Kind::focus_changed, .focused = focused};
  app_.window_event(*this, event);
}
void FakeWindow::set_native_alpha_supported(bool on) {
  std::lock_guard lock(mutex_);
  native_alpha_ = on;
}

// ---------------------------------------------------------------------------------------------
// FakeTray

Status FakeTray::set_menu(const Menu& menu) {
  if (auto st = injected(failures_, "set_menu"); !st) return st;
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return {};
}
Status FakeTray::set_visible(bool visible) {
  if (auto st = injected(failures_, "set_visible"); !st) return st;
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return {};
}
void FakeTray::set_shown(bool shown) {
  // The exchange returns the previous value, so the hook hears of changes only and not of a
  // repeated value.
  if (shown_.exchange(shown) == shown) return;
  if (config_.on_shown_changed) config_.on_shown_changed(shown);
}
Menu FakeTray::menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}
bool FakeTray::visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}
void FakeTray::choose(const std::string& item_id) {
  if (config_.on_menu) config_.on_menu(item_id);
}
void FakeTray::icon_event(const TrayIconEvent& event) {
  if (config_.on_icon_event) config_.on_icon_event(event);
}

// ---------------------------------------------------------------------------------------------
// FakeApp

FakeApp::FakeApp(AppContext context, std::vector<std::string> args, std::vector<Plugin> plugins,
                 PageLoadHook page_load, WindowEventHandler window_event)
    : App(std::move(context), std::move(args)),
      plugins_(std::move(plugins)),
      page_load_(std::move(page_load)),
      window_event_(std::move(window_event)),
      main_thread_(std::this_thread::get_id()),
      app_data_dir_(std::filesystem::path("/nonexistent/fake-app-data")),
      downloads_dir_(std::filesystem::path("/nonexistent/fake-downloads")) {}

FakeApp::~FakeApp() = default;

// Once ended_ is set, tasks are refused rather than queued for a loop that will not run them. The
// change counter goes up under the lock and the notification follows, so a driver waiting in
// drive() wakes and sees the new task.
Status FakeApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return base::fail("the event loop is gone");
    tasks_.push_back(std::move(task));
    ++loop_->changes;
  }
  loop_->changed.notify_all();
  return {};
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

Result<std::shared_ptr<Window>> FakeApp::create_window(WindowConfig config) {
  if (auto st = injected(failures_, "create_window"); !st)
    return base::fail(kCreateWindowStep, st.error());
  std::shared_ptr<FakeWindow> w;
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(config.label))
      return base::fail(kCreateWindowStep, window_label_in_use(config.label));
    w = std::make_shared<FakeWindow>(*this, config);
    // web_view_created_ runs with the application's mutex held, so it must not call anything of
    // the application that takes that lock, such as post() or fake_window().
    w->fake_webview()->attach(weak_from_this());
    if (web_view_created_) web_view_created_(*w->fake_webview());
    windows_[config.label] = w;
  }
  // Done after the lock is released, because load_first_page() posts a task and post() takes the
  // same mutex.
  w->fake_webview()->load_first_page(config.url);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) {
  return fake_window(label);
}

std::vector<std::shared_ptr<Window>> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<TrayIcon>> FakeApp::create_tray(TrayConfig config) {
  if (auto st = injected(failures_, "create_tray"); !st)
    return base::fail(kTrayIconStep, st.error());
  std::lock_guard lock(mutex_);
  if (trays_.count(config.id)) return base::fail(kTrayIconStep, tray_id_in_use(config.id));
  auto t = std::make_shared<FakeTray>(std::move(config), tray_host_);
  trays_[t->id()] = t;
  return std::shared_ptr<TrayIcon>(t);
}

std::shared_ptr<TrayIcon> FakeApp::tray_by_id(const std::string& id) { return fake_tray(id); }

// The request is handled on a later turn, so the caller returns before the run handler is asked.
// restart() differs: it dispatches directly on the calling thread.
Status FakeApp::exit(int code) {
  if (auto st = injected(failures_, "exit"); !st) return st;
  return post([this, code] { dispatch_exit_request(code, false); });
}

// Asks the run handler, cleans up, ends the loop, then announces the exit. A handler can prevent
// an exit but not a restart. ended_ is set before the exit event, so tasks posted by that handler
// are refused, and a request arriving after the end is dropped without being recorded.
void FakeApp::dispatch_exit_request(int code, bool restart) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    exit_requests_.push_back(code);
  }
  RunEvent event{RunEvent::Kind::exit_requested, code, restart};
  if (run_handler_) run_handler_(shared_from_this(), event);
  if (event.prevent_exit && !restart) return;
  cleanup_before_exit();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    exit_code_ = code;
  }
  RunEvent exit_event{RunEvent::Kind::exit, code, restart};
  if (run_handler_) run_handler_(shared_from_this(), exit_event);
  {
    std::lock_guard lock(mutex_);
    ++loop_->changes;
  }
  loop_->changed.notify_all();
}

void FakeApp::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  dispatch_exit_request(0, true);
}

void FakeApp::cleanup_before_exit() {
  std::vector<std::shared_ptr<FakeTray>> trays;
  {
    std::lock_guard lock(mutex_);
    ++cleanups_;
    for (auto& [id, t] : trays_) trays.push_back(t);
  }
  // The trays are called without the application's lock, on a copied list. A tray that fails to
  // hide does not hold up the exit.
  for (auto& t : trays) (void)t->set_visible(false);
}

// Only records what would end the process, and the caller goes on running. An exit code that is
// already set is kept, while exit_codes_ lists each call.
void FakeApp::exit_process(int code) {
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
  ended_ = true;
  if (!exit_code_) exit_code_ = code;
}

Result<std::filesystem::path> FakeApp::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}
Result<std::filesystem::path> FakeApp::downloads_dir() {
  std::lock_guard lock(mutex_);
  return downloads_dir_;
}

Status FakeApp::notify(const std::string& title, const std::string& body) {
  return notify_with_action(title, body, {});
}

Status FakeApp::notify_with_action(const std::string& title, const std::string& body,
                                   std::function<void()> on_activate) {
  if (auto st = injected(failures_, "notify"); !st) return st;
  std::lock_guard lock(mutex_);
  // The visible record and the clickable state are kept in two lists. activate_notification() and
  // dismiss_notification() take an index into the second, which counts notes in the order they
  // were shown.
  notifications_.push_back({title, body, static_cast<bool>(on_activate)});
  note_states_.push_back({next_note_id_++, std::move(on_activate), {}, true});
  return {};
}

// As a service that answers later: a failure reaches on_failed on the loop, not the caller.
Result<App::NotificationId> FakeApp::show_notification(Notification note) {
  if (auto st = injected(failures_, "notify"); !st) {
    if (note.on_failed) {
      auto failed = std::move(note.on_failed);
      (void)post([failed, text = st.error()] { failed(text); });
    }
    std::lock_guard lock(mutex_);
    // A failed note still uses up an id but gets no entry in either list. If the second of three
    // notes fails, the third one has index 1.
    return next_note_id_++;
  }
  std::lock_guard lock(mutex_);
  const NotificationId id = next_note_id_++;
  notifications_.push_back({note.title, note.body, static_cast<bool>(note.on_activate)});
  note_states_.push_back({id, std::move(note.on_activate), std::move(note.on_closed), true});
  return id;
}

// The program withdraws its own note. on_closed is not called here; it runs when the user
// dismisses the note. An unknown id or a note already closed changes nothing.
void FakeApp::close_notification(NotificationId id) {
  std::lock_guard lock(mutex_);
  for (auto& n : note_states_)
    if (n.id == id && n.open) {
      n.open = false;
      closed_notes_.push_back(id);
    }
}

bool FakeApp::activate_notification(std::size_t index) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (index >= note_states_.size() || !note_states_[index].open ||
        !note_states_[index].on_activate)
      return false;
    action = note_states_[index].on_activate;
    // A download's note may be clicked again; one the program follows ends with the click.
    if (note_states_[index].on_closed) note_states_[index].open = false;
  }
  // The action runs on the loop, not inside this call. Once the loop has ended, the post fails and
  // the result is false.
  return static_cast<bool>(post(std::move(action)));
}

bool FakeApp::dismiss_notification(std::size_t index) {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex_);
    if (index >= note_states_.size() || !note_states_[index].open) return false;
    note_states_[index].open = false;
    closed = note_states_[index].on_closed;
  }
  if (closed) (void)post(std::move(closed));
  return true;
}

Status FakeApp::show_in_file_manager(const std::filesystem::path& file) {
  if (auto st = injected(failures_, "show_in_file_manager"); !st) return st;
  std::lock_guard lock(mutex_);
  // Without a file manager the enclosing folder is opened instead: for /media/a.mp4 the record
  // holds /media.
  if (file_manager_)
    reveals_.push_back({Reveal::How::file_manager, file});
  else
    reveals_.push_back({Reveal::How::folder, file.parent_path()});
  return {};
}

void FakeApp::set_file_manager_present(bool present) {
  std::lock_guard lock(mutex_);
  file_manager_ = present;
}

Status FakeApp::set_autostart(bool enabled) {
  if (auto st = injected(failures_, "set_autostart"); !st) return st;
  std::lock_guard lock(mutex_);
  autostart_ = enabled;
  return {};
}

Result<bool> FakeApp::autostart_enabled() {
  std::lock_guard lock(mutex_);
  return autostart_;
}

void FakeApp::message_box(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  message_boxes_.push_back({title, text});
}

// The launch is recorded before the failure switch is tested, so a failed attempt shows up in
// launches(). do_open_url() does the reverse and records successes only.
Status FakeApp::shell_open(const std::filesystem::path& program, const std::string& params) {
  {
    std::lock_guard lock(mutex_);
    launches_.push_back({program, params});
  }
  return injected(failures_, "shell_open");
}

Status FakeApp::do_open_url(const std::string& url) {
  if (auto st = injected(failures_, "open_url"); !st) return st;
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

Result<App::ProcessResult> FakeApp::run_process(const std::vector<std::string>& argv) {
  std::function<void(const std::vector<std::string>&)> observer;
  ProcessResult result;
  {
    std::lock_guard lock(mutex_);
    processes_.push_back(argv);
    observer = process_observer_;
    // The result is copied before the observer runs, so a result set by the observer applies to
    // the next process and not to this one. The observer is called without the lock and may use
    // the application.
    result = process_result_;
  }
  if (auto st = injected(failures_, "run_process"); !st) return base::fail(st.error());
  if (observer) observer(argv);
  return result;
}

std::vector<std::vector<std::string>> FakeApp::processes() {
  std::lock_guard lock(mutex_);
  return processes_;
}

void FakeApp::set_process_result(ProcessResult result) {
  std::lock_guard lock(mutex_);
  process_result_ = std::move(result);
}

void FakeApp::on_process(std::function<void(const std::vector<std::string>&)> observer) {
  std::lock_guard lock(mutex_);
  process_observer_ = std::move(observer);
}

// Starts a real, detached thread and counts it as live until its body has ended and been released.
// drive() does not move the clock while a live thread is neither sleeping nor waiting through this
// application. A missing name counts as "", which is also the key that makes unnamed threads fail.
Status FakeApp::spawn(std::optional<std::string> name, std::function<void()> body) {
  const std::string n = name.value_or("");
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    if (failing_spawns_.count(n)) return base::fail("failed to spawn thread");
    spawned_.push_back(n);
    // Counted from here, so that the thread is busy before it first runs.
    serial = loop_->next_serial++;
    loop_->live.emplace(serial, n);
    ++loop_->changes;
  }
  try {
    // The thread holds the loop's shared state instead of the application, because it is detached
    // and may still be finishing after the application is gone.
    std::thread([n, serial, loop = loop_, body = std::move(body)]() mutable {
      t_thread_name = n;
      t_loop = loop.get();
      t_serial = serial;
      body();
      body = nullptr;  // what the body holds goes before the thread counts as finished
      {
        std::lock_guard lock(loop->mutex);
        loop->live.erase(serial);
        ++loop->finished;
        ++loop->changes;
      }
      loop->changed.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex_);
    // The thread was counted before it existed. Left in `live`, the entry would keep quiet()
    // false, and every later drive would end in the real-time guard.
    loop_->live.erase(serial);
    return base::fail("failed to spawn thread", e.what());
  }
  return {};
}

void FakeApp::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  const auto now = loop_->elapsed;
  delays_.push_back({t_thread_name, duration, std::this_thread::get_id(), now});
  // A negative duration ends at once, but delays_ keeps the value as it was asked for.
  const auto deadline = now + std::max(duration, std::chrono::milliseconds(0));
  if (!on_main_thread()) {
    (void)block(lock, deadline, nullptr);
    return;
  }
  // The loop's own thread sleeps: its time passes while the other threads run to their next
  // blocking point; queued tasks wait, as they would behind a real sleep.
  lock.unlock();
  if (drive([] { return false; }, deadline, false) == Drive::stuck) return;
  lock.lock();
  // The drive stops at the last deadline of other threads that lies within the sleep; the rest is
  // added here. If the loop sleeps 500 ms while a worker sleeps 200, the clock goes to 200, the
  // worker runs, and then the clock goes to 500.
  move_clock(deadline);
}

// Waits on the fake clock until the signal is sent or the timeout has passed, and returns whether
// it was sent. On the loop's own thread queued tasks and timers do not run meanwhile, so a signal
// that depends on one of them ends in the timeout.
bool FakeApp::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  waits_.push_back(timeout);
  const auto deadline = loop_->elapsed + std::max(timeout, std::chrono::milliseconds(0));
  if (done.ready()) return true;
  if (!on_main_thread()) return block(lock, deadline, &done);
  lock.unlock();
  const auto how = drive([&] { return done.ready(); }, deadline, false);
  if (how == Drive::done) return true;
  if (how == Drive::horizon) {
    lock.lock();
    move_clock(deadline);
  }
  return done.ready();
}

// Parks the calling thread until the clock reaches the deadline or the signal is sent. The entry
// in blocked_ is what tells quiet() that the thread is not busy. The lock is held on entry and on
// return, and released only while waiting. A plain sleep passes no signal and gives true.
bool FakeApp::block(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                    base::OneShot<bool>* done) {
  const auto id = next_blocked_++;
  // Serial numbers are counted per loop, so the number of a thread started by another application
  // would mean nothing here. Such a thread is treated as not counted.
  const std::uint64_t serial = t_loop == loop_.get() ? t_serial : 0;
  blocked_.emplace(id, Blocked{deadline, done, serial, t_thread_name});
  ++loop_->changes;
  loop_->changed.notify_all();
  const auto over = [&] { return loop_->elapsed >= deadline || (done && done->ready()); };
  while (!over()) {
    // A sent signal does not reach this lock: the driver passes it on when it sees it, and a
    // waiter also looks by itself now and then, for when no one drives.
    if (done)
      loop_->tick.wait_for(lock, kWaiterRecheck);
    else
      loop_->tick.wait(lock);
  }
  blocked_.erase(id);
  ++loop_->changes;
  loop_->changed.notify_all();
  return !done || done->ready();
}

int FakeApp::finished_threads() {
  std::lock_guard lock(mutex_);
  return loop_->finished;
}

std::chrono::system_clock::time_point FakeApp::now() {
  std::lock_guard lock(mutex_);
  return wall_base_ + loop_->elapsed;
}

std::chrono::milliseconds FakeApp::elapsed() {
  std::lock_guard lock(mutex_);
  return loop_->elapsed;
}

// Makes the calling thread the event-loop thread before anything else, so that setup already
// passes on_main_thread(). The handler is stored before setup, which may itself lead to run
// events. When setup fails, no ready event follows. Nothing queued runs here; that is left to a
// later drive.
Status FakeApp::start(RunEventHandler handler, const SetupHook& setup) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  if (setup) {
    if (auto st = setup(std::static_pointer_cast<App>(shared_from_this())); !st) return st;
  }
  RunEvent ready{.kind = RunEvent::Kind::ready};
  if (run_handler_) run_handler_(shared_from_this(), ready);
  return {};
}

// Runs queued tasks and due timers until none is left, never moving the clock. Tasks go before
// timers, and the queue is checked again after every single one, so what a timer posts runs before
// the next timer. Timers with the same due time run in the order they were set, as the map is
// sorted by rising id.
void FakeApp::pump() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        auto due = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
          return a.second.due < b.second.due;
        });
        if (due == timers_.end() || due->second.due > loop_->elapsed) return;
        task = std::move(due->second.task);
        timers_.erase(due);
      }
    }
    // Called without the lock, since tasks post, set timers and start threads, which takes it.
    task();
    loop_->tick.notify_all();  // a waiter the task answered looks again at once
  }
}

std::uint64_t FakeApp::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  const auto id = next_timer_++;
  timers_.emplace(id, Timer{loop_->elapsed + delay, std::move(task)});
  ++loop_->changes;
  loop_->changed.notify_all();
  return id;
}

void FakeApp::cancel_timer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

// Ends the loop and drops what was queued. Queued tasks can own the application, as those of
// second_instance() do, and such a task left in the queue would keep the application alive for
// good. Because ended_ is set first, nothing released here can post again.
void FakeApp::abandon_loop() {
  std::deque<std::function<void()>> tasks;
  std::map<std::uint64_t, Timer> timers;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  // Dropped outside the lock: a task's captures may reach the application when destroyed.
}

// Tells whether nothing more can happen at the present time, so that the clock may move. With
// run_loop, queued tasks and due timers count as pending; without it they are ignored, as the
// loop's thread is itself asleep. The caller must hold the lock.
bool FakeApp::quiet(bool run_loop) {
  if (run_loop) {
    if (!tasks_.empty()) return false;
    for (const auto& [id, t] : timers_)
      if (t.due <= loop_->elapsed) return false;
  }
  std::size_t blocked_spawned = 0;
  for (const auto& [id, b] : blocked_) {
    // Woken but not yet away: still busy.
    if (b.deadline <= loop_->elapsed || (b.done && b.done->ready())) return false;
    if (b.serial && loop_->live.count(b.serial)) ++blocked_spawned;
  }
  // Compares the live threads with those parked in block(). With three live and two parked the
  // third is still computing, and moving the clock now would let time pass in the middle of its
  // work.
  return blocked_spawned == loop_->live.size();
}

// Finds the earliest deadline strictly after the present time, or none when nothing is waiting.
// Timers count only if the loop runs. The caller must hold the lock.
std::optional<std::chrono::milliseconds> FakeApp::next_deadline(bool run_loop) {
  std::optional<std::chrono::milliseconds> next;
  const auto consider = [&](std::chrono::milliseconds t) {
    if (t > loop_->elapsed && (!next || t < *next)) next = t;
  };
  for (const auto& [id, b] : blocked_) consider(b.deadline);
  if (run_loop)
    for (const auto& [id, t] : timers_) consider(t.due);
  return next;
}

// The clock never goes back: an earlier or equal time is ignored. Waiters are woken to compare
// their deadlines again. The caller must hold the lock.
void FakeApp::move_clock(std::chrono::milliseconds to) {
  if (to <= loop_->elapsed) return;
  loop_->elapsed = to;
  ++loop_->changes;
  loop_->tick.notify_all();
}

// Names the live threads that are not parked in block(), as these are what keeps the clock from
// moving. It takes the lock itself, so drive() must let go of its own before calling.
void FakeApp::report_stuck(const char* why) {
  std::string busy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& live : loop_->live) {
      const auto serial = live.first;
      const bool waiting = std::any_of(blocked_.begin(), blocked_.end(),
                                       [&](const auto& b) { return b.second.serial == serial; });
      if (!waiting) busy += (busy.empty() ? "\"" : ", \"") + live.second + "\"";
    }
    busy += busy.empty() ? "none" : "";
    busy += "; queued tasks: " + std::to_string(tasks_.size());
  }
  std::cerr << "fake clock: " << why << " (busy threads: " << busy << ")\n";
}

// The core of every run: do what is due, test `done`, wait for busy threads, then jump to the next
// deadline, over and over. It returns done, horizon when nothing is due up to `end`, or stuck when
// a limit was hit. Must be entered without the lock. `done` is called without it too, so it may
// ask the application.
FakeApp::Drive FakeApp::drive(const std::function<bool()>& done, std::chrono::milliseconds end,
                              bool run_loop) {
  const auto guard = std::chrono::steady_clock::now() + kRealTimeGuard;
  std::uint64_t moves = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= guard) {
      report_stuck("the system stayed busy for 30 s of real time");
      return Drive::stuck;
    }
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // Read before the loop is pumped and `done` is asked. A change during either makes the
      // comparison below fail, and the round starts again instead of moving the clock on old
      // information.
      seen = loop_->changes;
    }
    if (run_loop) pump();
    if (done()) return Drive::done;
    std::unique_lock lock(mutex_);
    // Whatever happened since `done` was asked may have made it hold: ask again.
    if (loop_->changes != seen) continue;
    if (!quiet(run_loop)) {
      loop_->tick.notify_all();  // passes on signals sent to blocked waiters
      // Busy threads may change what `done` reads without passing a fake call: look again
      // soon even without news.
      loop_->changed.wait_for(lock, std::chrono::milliseconds(1),
                              [&] { return loop_->changes != seen; });
      continue;
    }
    const auto next = next_deadline(run_loop);
    // The clock stays at the last deadline it reached. With timers at 3 s and 10 s and an end of 5
    // s, it stops at 3 s; a caller that needs the full 5 s must move it, as advance() and sleep()
    // do.
    if (!next || *next > end) return Drive::horizon;
    if (++moves > kMaxMoves) {
      lock.unlock();
      report_stuck("the clock moved 100000 times without the condition holding");
      return Drive::stuck;
    }
    move_clock(*next);
  }
}

// The horizon is fake time counted from now. The result is false both when it is reached and when
// the drive is stuck; the latter also writes a report to stderr.
bool FakeApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds horizon) {
  return drive(done, elapsed() + horizon, true) == Drive::done;
}

bool FakeApp::run_until_idle() {
  // The end is the present time, so due work is run and busy threads are waited for, but the clock
  // does not move. Reaching the horizon is the success here.
  return drive([] { return false; }, elapsed(), true) == Drive::horizon;
}

// Passes through every deadline on the way, so timers and sleepers wake at their own times and not
// all at the end. Timers at 2 s and 4 s run with the clock showing exactly those times, even for
// one step of 5 s.
bool FakeApp::advance(std::chrono::milliseconds d) {
  const auto target = elapsed() + d;
  if (drive([] { return false; }, target, true) == Drive::stuck) return false;
  {
    std::lock_guard lock(mutex_);
    move_clock(target);
  }
  return run_until_idle();
}

std::optional<int> FakeApp::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
bool FakeApp::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}
std::shared_ptr<FakeTray> FakeApp::fake_tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}
void FakeApp::set_app_data_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}
void FakeApp::set_downloads_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  downloads_dir_ = std::move(dir);
}
void FakeApp::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}
void FakeApp::fail_spawn(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_spawns_.insert(name);
}
void FakeApp::allow_spawn(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_spawns_.erase(name);
}
void FakeApp::set_clock(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  // Shifts the wall clock without touching the elapsed time, so timers and waiters are not
  // disturbed. After 5 s elapsed, setting 12:00:00 stores a base of 11:59:55; now() gives
  // 12:00:00, and 12:00:10 once 10 s more have passed.
  wall_base_ = t - loop_->elapsed;
}
void FakeApp::second_instance(std::vector<std::string> args, std::string cwd) {
  // Delivers the other instance's arguments as the plugin would, on the loop and not inside this
  // call. Without a single-instance plugin that has a callback, nothing happens.
  for (const auto& p : plugins_) {
    if (p.name == "single-instance" && p.on_second_instance) {
      auto cb = p.on_second_instance;
      (void)post([self = shared_from_this(), cb, args, cwd] {
        cb(std::static_pointer_cast<App>(self), args, cwd);
      });
    }
  }
}

void FakeApp::window_event(Window& window, WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

// The getters return copies made under the lock, so a test can go through a list while other
// threads add to it.
#define FAKE_GETTER(type, name, member) \
  type FakeApp::name() {                \
    std::lock_guard lock(mutex_);       \
    return member;                      \
  }
FAKE_GETTER(std::vector<std::string>, spawned, spawned_)
FAKE_GETTER(std::vector<Delay>, delays, delays_)
FAKE_GETTER(std::vector<std::chrono::milliseconds>, waits, waits_)
FAKE_GETTER(std::vector<Note>, notifications, notifications_)
FAKE_GETTER(std::vector<App::NotificationId>, closed_notifications, closed_notes_)
FAKE_GETTER(std::vector<Reveal>, reveals, reveals_)
FAKE_GETTER(std::vector<Note>, message_boxes, message_boxes_)
FAKE_GETTER(std::vector<std::string>, opened_urls, opened_)
FAKE_GETTER(std::vector<Launch>, launches, launches_)
FAKE_GETTER(std::vector<int>, exit_codes, exit_codes_)
FAKE_GETTER(int, cleanups, cleanups_)
FAKE_GETTER(int, restarts, restarts_)
FAKE_GETTER(std::vector<std::optional<int>>, exit_requests, exit_requests_)
#undef FAKE_GETTER

// ---------------------------------------------------------------------------------------------
// FakeBuilder

FakeBuilder::~FakeBuilder() {
  // Empties the loop even if others still hold the application, for tasks that own it would
  // otherwise keep it alive.
  if (app_) app_->abandon_loop();
}

Result<std::shared_ptr<App>> FakeBuilder::build(AppContext context) {
  // Plugins check the context in the order they were added, and the first refusal ends the build
  // before any application exists.
  for (const auto& p : plugins_)
    if (p.validate)
      if (auto st = p.validate(context); !st) return base::fail(st.error());
  app_ = std::make_shared<FakeApp>(std::move(context), args_, plugins_, page_load_, window_event_);
  return std::shared_ptr<App>(app_);
}

Status FakeBuilder::start(const std::shared_ptr<App>& app, RunEventHandler handler) {
  auto fake = std::static_pointer_cast<FakeApp>(app);
  return fake->start(std::move(handler), setup_);
}

// Returns 101 when setup fails, -1 when the drive ends without an exit, and otherwise the exit
// code. The limit is a year of fake time, which passes in jumps from deadline to deadline and not
// in real waiting.
int FakeBuilder::run(const std::shared_ptr<App>& app, RunEventHandler handler) {
  auto fake = std::static_pointer_cast<FakeApp>(app);
  if (auto st = fake->start(std::move(handler), setup_); !st) {
    std::cerr << "Failed to setup app: " << st.error() << '\n';
    return 101;
  }
  if (!fake->run_until([&] { return fake->ended(); }, std::chrono::hours(24 * 365))) {
    std::cerr << "fake run: nothing is left to happen and no exit was asked for\n";
    return -1;
  }
  return fake->exit_code().value_or(0);
}

std::vector<std::string> FakeBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

}  // namespace cinevo::platform::fake
