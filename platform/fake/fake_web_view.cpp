/*
 * Runs a web view in memory: loads, cookies, prompts and downloads change plain state, and the
 * program's hooks hear of them. Program navigations and load events go into policy_, and apply
 * carries out the actions it returns. A load runs from engine_load or simulate_navigation through
 * begin_load to finish_load or fail_load. Work for a later turn is posted to the event loop with a
 * weak pointer to the view. State behind mutex_ is touched under short locks that are released
 * before hooks run, while load and prompt state belongs to the event-loop thread.
 */
#include "platform/fake/fake_web_view.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/files.h"
#include "platform/fake/fake_app.h"

namespace cinevo::platform::fake {

namespace {

// A cookie being built, before add_or_update puts it in the jar. The switches are held by
// reference, so a failure set after its creation still counts, and the cookie must not outlive
// them.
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
  const FailSwitches& failures;
};

// Stores each cookie as it is handed over; the answers come together on a later turn of the
// loop, as an engine's would.
class FakeCookieManager : public CookieManager {
 public:
  // The refused names and the confirm flag are fixed here, while the failure switches are read
  // afresh at each operation.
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
    // One answer is added per call, so the list handed to when_done is in the order of the calls.
    answers_.push_back(store(cookie.get()));
  }
  void when_done(std::function<void(std::vector<Status>)> done) override {
    // The answers are copied into the task because the manager is a local of with_cookie_manager
    // and is gone when the loop runs it.
    if (!app_.post([done = std::move(done), answers = answers_] { done(answers); }))
      std::cerr << "fake cookie writer: the event loop is gone\n";
  }
  bool confirms_stored() const override { return confirms_; }

 private:
  // An injected failure comes first, then the type check, which a null cookie fails too, then the
  // refused names. The jar is touched only after all three.
  Status store(EngineCookie* cookie) {
    if (auto st = injected(failures_, "add_or_update"); !st) return st;
    auto* ours = dynamic_cast<FakeEngineCookie*>(cookie);
    if (!ours) return base::fail("not a cookie of this engine");
    auto& c = ours->cookie;
    if (refused_.count(c.name)) return base::fail("the cookie was refused");
    auto jar = view_.jar();
    // Name, domain and path together identify a cookie. Storing "a" for path "/" replaces an
    // earlier "a" of the same domain and path, but leaves an "a" for path "/x" beside it.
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

// The new level and the page it belongs to are taken under one lock, so they match. The hook runs
// after the lock is released and may therefore call zoom() or current_url(); the mutex is not
// recursive.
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

// Success means that the navigation was queued, not that a page loaded: the policy is asked on the
// loop, and may answer with a load action or not.
Status FakeWebView::navigate(const std::string& url) {
  if (auto st = injected(failures_, "navigate"); !st) return st;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return base::fail("navigate", "web view destroyed");
    // Recorded before the policy or the navigation hook has a say, so a target that is cancelled
    // later is still listed. One refused by an injected failure is not.
    navigations_.push_back(url);
  }
  // Held weakly: the view may be gone by the time the loop runs the load.
  return app_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock()) self->apply(self->policy_.navigate(url));
  });
}

// Takes the same way through the policy as navigate, but is not listed in navigations() and
// ignores the "navigate" failure switch.
void FakeWebView::load_first_page(const std::string& url) {
  if (url.empty()) return;
  (void)app_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock()) self->apply(self->policy_.navigate(url));
  });
}

Status FakeWebView::ask_to_leave(std::function<void(bool leave)> answer) {
  if (auto st = injected(failures_, "ask to leave"); !st) return st;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return base::fail("ask to leave", "web view destroyed");
    if (leave_prompt_) {
      ++leave_prompts_;
      // Kept until answer_leave_prompt takes it; nothing is answered inside this call.
      leave_answer_ = std::move(answer);
      return {};
    }
  }
  // Without a prompt the answer runs on the loop thread either way: inside the call when already
  // there, otherwise as a posted task.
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
    // Emptying the slot under the lock lets one prompt be answered once. The answer is called
    // after the lock is released, since it may come back into this view.
    answer = std::exchange(leave_answer_, {});
  }
  if (!answer) return false;
  // Staying drops the answer: the page says nothing more.
  if (leave) answer(true);
  return true;
}

// The policy is asked before the hook, so a navigation it refuses is not heard of by the program.
// The result tells only whether the navigation was allowed: without network the load may already
// have failed when allow is returned.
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

// Runs on the loop for the loads apply has posted. A refusal by the policy or the hook leaves the
// page on show and any load under way untouched.
void FakeWebView::engine_load(const std::string& url) {
  if (!policy_.allows_navigation(url)) return;
  // Engines ask the navigation policy for the program's loads too.
  if (on_navigation_ && on_navigation_(Navigation{url, true}) == Decision::cancel) return;
  apply(policy_.navigation_allowed(url));
  begin_load(url, url);
}

void FakeWebView::begin_load(const std::string& url, const std::string& engine_url) {
  // A new load stops the one under way, which has shown nothing.
  if (loading_) (void)fail_load(LoadFailure::stopped);
  // Set before the policy hears of the start, so that a hook run by apply already finds this load
  // under way.
  loading_ = url;
  {
    std::lock_guard lock(mutex_);
    started_loads_.push_back(url);
  }
  apply(policy_.load_started(engine_url));
  if (loading_ != url) return;  // a hook started another one meanwhile
  // Checked after the start was recorded and reported, so an offline load still appears in
  // started_loads() and ends through fail_load, uncommitted.
  if (!network_ && is_remote_url(url)) {
    (void)fail_load(LoadFailure::error);
    return;
  }
  if (!hold_) (void)finish_load();
}

void FakeWebView::hold_loads(bool on) { hold_ = on; }

std::optional<std::string> FakeWebView::loading() { return loading_; }

// The URL is copied because loading_ is cleared halfway. The address and the zoom level are set
// before the commit is reported, so hooks run by that report already see the new page's values.
bool FakeWebView::finish_load() {
  if (!loading_) return false;
  const std::string url = *loading_;
  {
    std::lock_guard lock(mutex_);
    current_url_ = url;
  }
  if (zoom_for_page_) {
    // The program's function is called without the lock; only storing its result needs it.
    const double level = zoom_for_page_(url);
    std::lock_guard lock(mutex_);
    zoom_ = level;
  }
  apply(policy_.load_committed(url));
  // Cleared before the finish is reported: a hook that starts the next load from there must not
  // have begin_load fail this one as stopped.
  loading_.reset();
  apply(policy_.load_finished(url));
  return true;
}

bool FakeWebView::fail_load(LoadFailure why, bool committed) {
  if (!loading_) return false;
  const std::string url = *loading_;
  // Cleared before anything is reported, so a hook that starts a new load does not make begin_load
  // fail this one a second time.
  loading_.reset();
  if (committed) {
    {
      std::lock_guard lock(mutex_);
      current_url_ = url;
    }
    apply(policy_.load_committed(url));
  }
  // apply returns true when the policy asks for the error page, which then counts as the page on
  // show under the failed URL.
  if (apply(policy_.load_failed(url, why, committed))) {
    std::lock_guard lock(mutex_);
    current_url_ = url;
    error_pages_.push_back(url);
  }
  // The finish names the page now on show. If B fails while A is shown, that is A when B had not
  // committed and no error page came, and B otherwise.
  apply(policy_.load_finished(current_url()));
  return true;
}

// Loads that begin from now on see the new state. A held load is not failed here when the network
// goes; what follows from the change is up to the policy's actions.
void FakeWebView::set_network(bool available) {
  network_ = available;
  apply(policy_.network_changed(available));
}

// Carries out the policy's actions in their order and returns whether an error page was among
// them, which only fail_load uses. Loads are posted rather than run here, so they begin after the
// current caller is done reporting.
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
        // At most one retry timer is kept, and a new one replaces it. An id of 0 means that none
        // is waiting.
        if (retry_timer_) app_.cancel_timer(retry_timer_);
        retry_timer_ = app_.post_after(a.delay, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            // The timer has fired, so its id is forgotten before the policy is asked; a new retry
            // would otherwise cancel a spent timer.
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
      // Posted, so the policy is asked again only after the remaining actions of this list have
      // been carried out.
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
        // The fragment carries the failed address to the page. The load goes to engine_load
        // directly, so it is not listed in navigations(), but the policy and the navigation hook
        // are still asked.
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
  // Dropped without fail_load, so the policy gets no failure or finish for this load, only the end
  // of the process.
  loading_.reset();  // nothing more comes of it
  apply(policy_.content_process_gone(app_.elapsed()));
}

void FakeWebView::simulate_network_process_gone() {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(jar_, [](const Cookie& c) { return !c.expires; });
  }
  // Called once the cookies are removed and the lock is released, so the hook can read the reduced
  // jar or fill it again.
  if (on_cookie_store_lost_) on_cookie_store_lost_(*this, current_url());
}

std::vector<std::string> FakeWebView::unavailable_pages() {
  std::lock_guard lock(mutex_);
  return unavailable_pages_;
}

// The window's own hook hears of the event first, then the application's hook for all views.
void FakeWebView::deliver(PageLoadEvent::Kind kind, const std::string& url) {
  const PageLoadEvent event{kind, url};
  if (on_page_load_) on_page_load_(*this, event);
  if (const auto& hook = app_.page_load_hook()) hook(*this, event);
}

void FakeWebView::simulate_new_window(const std::string& url) {
  if (on_new_window_) on_new_window_(url);
}

std::shared_ptr<std::optional<bool>> FakeWebView::simulate_permission_request(
    PermissionRequest request) {
  // Shared with the callback, which may answer long after this returns; until then the optional is
  // empty. Without a permission hook the answer is false at once.
  auto answer = std::make_shared<std::optional<bool>>();
  if (!on_permission_) {
    *answer = false;
    return answer;
  }
  on_permission_(*this, request, [answer](bool allow) {
    // The first answer stands: true followed by false stays true.
    if (!answer->has_value()) *answer = allow;
  });
  return answer;
}

Status FakeWebView::ask_user(const std::string& question,
                             std::function<void(PromptAnswer)> answered) {
  // One prompt at a time: a second question is refused and its callback is not kept, while the
  // first stays on show.
  if (prompt_) return base::fail("ask", "a prompt is on show");
  prompt_ = question;
  prompt_answered_ = std::move(answered);
  ++prompts_shown_;
  return {};
}

std::optional<std::string> FakeWebView::prompt() { return prompt_; }

bool FakeWebView::answer_prompt(PromptAnswer answer) {
  if (!prompt_) return false;
  prompt_.reset();
  // The prompt is cleared and the callback moved out before the call, so the callback may ask the
  // next question without being told that one is on show.
  auto answered = std::exchange(prompt_answered_, {});
  if (answered) answered(answer);
  return true;
}

int FakeWebView::prompts_shown() { return prompts_shown_; }

FakeWebView::DownloadAnswer FakeWebView::simulate_download(const std::string& url,
                                                           const std::filesystem::path& proposed) {
  DownloadEvent event{DownloadEvent::Kind::requested, url, proposed, std::nullopt, false};
  DownloadAnswer answer;
  // The hook may change the event's destination and reservation, so both are read back from it
  // afterwards.
  if (on_download_) answer.decision = on_download_(*this, event);
  answer.destination = event.destination;
  answer.reserved = event.reserved;
  // If the hook allows a download to an existing file without reserving it, the hook hears of a
  // failed finish before this returns. A cancelled download gets no finish at all.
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
  // The hook's return value is ignored: nothing is left to decide once a download has ended.
  if (on_download_) on_download_(*this, event);
}

// The script is only recorded, not run.
Status FakeWebView::evaluate_script(const std::string& script) {
  if (auto st = injected(failures_, "evaluate_script"); !st) return st;
  std::lock_guard lock(mutex_);
  if (destroyed_) return base::fail("evaluate script", "web view destroyed");
  scripts_.push_back(script);
  return {};
}

// The colour is dropped; only the failure switch decides the result.
Status FakeWebView::set_background_color(std::uint8_t, std::uint8_t, std::uint8_t,
                                         std::uint8_t) {
  return injected(failures_, "set_background_color");
}

Result<std::vector<Cookie>> FakeWebView::cookies() {
  // Engines answer cookie queries on the event loop; asking from it would deadlock.
  if (app_.on_main_thread()) return base::fail("cookies", "not allowed on the event-loop thread");
  if (auto st = injected(failures_, "cookies"); !st) return base::fail(st.error());
  // Copied before the test's callback runs: if the jar holds A and the callback adds B, this
  // answer still lists only A.
  auto listed = jar();
  std::function<void()> after;
  {
    std::lock_guard lock(mutex_);
    // Taken out so that it runs once, and called without the lock because it may change the jar
    // itself.
    after = std::exchange(after_cookie_list_, {});
  }
  if (after) after();
  return listed;
}

// Matches by name, domain and path, as the cookie writer does. Deleting a cookie that is not there
// succeeds.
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

// Empties the jar and counts the call; the page on show, its zoom and the recorded lists stay.
Status FakeWebView::clear_browsing_data() {
  if (app_.on_main_thread())
    return base::fail("clear browsing data", "not allowed on the event-loop thread");
  if (auto st = injected(failures_, "clear_browsing_data"); !st) return st;
  std::lock_guard lock(mutex_);
  ++clears_;
  jar_.clear();
  return {};
}

// Can fail at two points. An injected "with_cookie_manager" fails the call itself and fn does not
// run, while "cookie_manager" is read later on the loop and reaches fn as its result.
Status FakeWebView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  if (auto st = injected(failures_, "with_cookie_manager"); !st) return st;
  std::set<std::string> refused;
  bool confirms = false;
  {
    std::lock_guard lock(mutex_);
    // Copied at the time of the call, so a refuse_cookie made before the task runs does not affect
    // this writer.
    refused = refused_;
    confirms = confirms_stored_;
  }
  return app_.post([weak = weak_from_this(), fn = std::move(fn), refused = std::move(refused),
                    confirms] {
    // The strong pointer keeps the view alive while fn works with the manager, which refers to it.
    auto self = weak.lock();
    if (!self) {
      fn(base::fail("the web view is gone"));
      return;
    }
    if (auto e = self->failures_.error("cookie_manager")) {
      fn(base::fail(*e));
      return;
    }
    // Lives only for this call, so fn must not keep the pointer after it returns.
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
// Counts for cookie writers asked for after this; a cookie of that name already in the jar stays.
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
