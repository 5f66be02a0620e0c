#include "platform/engine_view.h"

#include <iostream>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace cinevo::platform {
namespace {

// How long a worker waits for the engine's answer to a cookie or data call.
constexpr std::chrono::milliseconds engine_limit{20000};
// How long the cookie writer waits for the engine's answers to one batch of cookies.
constexpr std::chrono::milliseconds add_cookies_limit{10000};

// A timer may be replaced or dropped from inside its own fire, while the native loop still
// runs it: it is let go on a later turn instead.
void retire(TaskQueue& loop, std::unique_ptr<Timer> timer) {
  if (!timer) return;
  std::shared_ptr<Timer> spent(std::move(timer));
  (void)loop.post([spent] {});
}

// The engine's answers to one batch of cookies, replied once: when the last answer comes in,
// or when the time limit passes (the cookies still unanswered then fail).
class CookieBatch : public std::enable_shared_from_this<CookieBatch> {
 public:
  explicit CookieBatch(std::shared_ptr<TaskQueue> loop) : loop_(std::move(loop)) {}

  std::size_t add() {
    outcomes_.emplace_back();
    ++open_;
    return outcomes_.size() - 1;
  }
  // A cookie that never reached the engine.
  void add_answered(Status status) { outcomes_.emplace_back(std::move(status)); }
  void answer(std::size_t index, Status status) {
    if (replied_ || outcomes_[index]) return;
    outcomes_[index] = std::move(status);
    --open_;
    if (done_ && open_ == 0) reply();
  }
  void close(std::function<void(std::vector<Status>)> done) {
    if (done_ || replied_) return;
    done_ = std::move(done);
    // Kept until it has replied, whether or not the engine still holds its answers.
    self_ = shared_from_this();
    if (open_ == 0) {
      // Nothing to wait for: the reply still comes on a later turn, as the engine's would.
      auto reply_later = [self = self_] { self->reply(); };
      (void)loop_->post(reply_later, reply_later);
      return;
    }
    limit_ = loop_->start_timer(add_cookies_limit, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->time_out();
    });
  }

 private:
  void time_out() {
    for (auto& o : outcomes_)
      if (!o) o = base::fail("the engine did not answer in time");
    reply();
  }
  void reply() {
    if (replied_) return;
    replied_ = true;
    retire(*loop_, std::move(limit_));  // may be the timer now firing
    auto keep = std::move(self_);
    std::vector<Status> statuses;
    statuses.reserve(outcomes_.size());
    for (auto& o : outcomes_) statuses.push_back(o ? std::move(*o) : base::fail("no answer"));
    std::exchange(done_, {})(std::move(statuses));
  }

  std::shared_ptr<TaskQueue> loop_;
  std::vector<std::optional<Status>> outcomes_;
  std::size_t open_ = 0;
  std::function<void(std::vector<Status>)> done_;
  std::unique_ptr<Timer> limit_;
  std::shared_ptr<CookieBatch> self_;
  bool replied_ = false;
};

// The cookie writer handed to with_cookie_manager's closure, on the event-loop thread. It
// hands each cookie to the engine and returns; it never turns the loop itself, so no other
// handler can run in the middle of the closure.
class CookieWriter final : public CookieManager {
 public:
  CookieWriter(EngineDriver& driver, std::shared_ptr<TaskQueue> loop)
      : driver_(driver), loop_(loop), batch_(std::make_shared<CookieBatch>(std::move(loop))) {}

  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                      const std::string& value,
                                                      const std::string& domain,
                                                      const std::string& path) override {
    return driver_.create_cookie(name, value, domain, path);
  }
  void add_or_update(std::unique_ptr<EngineCookie> cookie) override {
    if (!cookie) return batch_->add_answered(base::fail("no cookie"));
    if (!loop_->on_loop_thread())
      return batch_->add_answered(base::fail("called off the event-loop thread"));
    const std::size_t index = batch_->add();
    driver_.add_cookie(std::move(cookie), [batch = batch_, index](Status status) {
      batch->answer(index, std::move(status));
    });
  }
  void when_done(std::function<void(std::vector<Status>)> done) override {
    batch_->close(std::move(done));
  }
  bool confirms_stored() const override { return driver_.confirms_stored(); }

 private:
  EngineDriver& driver_;
  std::shared_ptr<TaskQueue> loop_;
  std::shared_ptr<CookieBatch> batch_;
};

}  // namespace

std::string proposed_download_name(const std::string& suggested) {
  std::string name = suggested;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

Status EngineDriver::ask_user(const std::string&, std::function<void(PromptAnswer)>) {
  return base::fail("ask", "this backend shows no prompts");
}

struct EngineView::State {
  std::unique_ptr<Timer> retry_timer;
  bool watching_network = false;
  std::function<void(bool)> leave_answer;  // an ask_to_leave the page has not answered
  // The last navigation the driver asked about with its frame known to be the main one: the
  // hook has heard it as such, so the load's start does not tell it again.
  std::string told_main_frame;
};

EngineView::EngineView(std::shared_ptr<TaskQueue> loop, std::string label, Hooks hooks, Host host)
    : loop_(std::move(loop)),
      label_(std::move(label)),
      hooks_(std::move(hooks)),
      host_(std::move(host)),
      state_(std::make_unique<State>()) {
  bind_app(host_.app);
}

EngineView::~EngineView() = default;

// --- the seam ----------------------------------------------------------------------------------

Status EngineView::on_loop(const char* what, std::function<Status(EngineDriver&)> fn) {
  auto self = shared_from_this();
  return base::with_prefix(loop_->call<void>([self, fn = std::move(fn)]() -> Status {
    if (!self->driver_) return base::fail("web view destroyed");
    return fn(*self->driver_);
  }),
                           what);
}

template <class T>
Result<T> EngineView::engine_call(
    const char* what, std::function<void(EngineDriver&, std::function<void(Result<T>)>)> start) {
  // The engine answers on the event loop; waiting for it there would never end.
  if (loop_->on_loop_thread()) return base::fail(what, "not allowed on the event-loop thread");
  auto reply = std::make_shared<base::OneShot<Result<T>>>();
  auto self = shared_from_this();
  Status posted = loop_->post(
      [self, reply, start = std::move(start)] {
        if (!self->driver_) return reply->send(base::fail("web view destroyed"));
        self->driver_->when_up([view = std::weak_ptr<EngineView>(self), reply, start](Status up) {
          auto me = view.lock();
          if (!me || !me->driver_) return reply->send(base::fail("web view destroyed"));
          if (!up) return reply->send(base::fail(up.error()));
          start(*me->driver_, [reply](Result<T> answer) { reply->send(std::move(answer)); });
        });
      },
      [reply] { reply->send(base::fail("the event loop has ended")); });
  if (!posted) return base::fail(what, posted.error());
  auto answer = reply->wait_for(engine_limit);
  if (!answer) return base::fail(what, "the engine did not answer in time");
  return base::with_prefix(std::move(*answer), what);
}

Status EngineView::navigate(const std::string& url) {
  return on_loop("navigate", [this, url](EngineDriver&) -> Status {
    load(url);
    return {};
  });
}

Status EngineView::evaluate_script(const std::string& script) {
  return on_loop("evaluate script", [script](EngineDriver& driver) -> Status {
    driver.run_script(script);
    return {};
  });
}

Status EngineView::set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
  return on_loop("web view background",
                 [=](EngineDriver& driver) { return driver.set_background(r, g, b, a); });
}

Result<std::vector<Cookie>> EngineView::cookies() {
  using List = std::vector<Cookie>;
  return engine_call<List>("cookies",
                           [](EngineDriver& driver, std::function<void(Result<List>)> done) {
                             driver.list_cookies(std::move(done));
                           });
}

Status EngineView::delete_cookie(const Cookie& cookie) {
  return engine_call<void>("delete cookie",
                           [cookie](EngineDriver& driver, std::function<void(Status)> done) {
                             driver.delete_cookie(cookie, std::move(done));
                           });
}

Status EngineView::clear_browsing_data() {
  return engine_call<void>("clear browsing data",
                           [](EngineDriver& driver, std::function<void(Status)> done) {
                             driver.clear_data(std::move(done));
                           });
}

Status EngineView::with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) {
  auto self = shared_from_this();
  auto shared_fn = std::make_shared<std::function<void(Result<CookieManager*>)>>(std::move(fn));
  return loop_->post(
      [self, shared_fn] {
        if (!self->driver_) return (*shared_fn)(base::fail("cookie manager", "web view destroyed"));
        self->driver_->when_up([view = std::weak_ptr<EngineView>(self), shared_fn](Status up) {
          auto me = view.lock();
          if (!me || !me->driver_)
            return (*shared_fn)(base::fail("cookie manager", "web view destroyed"));
          if (up) up = me->driver_->cookie_writer_ready();
          if (!up) return (*shared_fn)(base::fail("cookie manager", up.error()));
          CookieWriter writer(*me->driver_, me->loop_);
          (*shared_fn)(&writer);
        });
      },
      [shared_fn] { (*shared_fn)(base::fail("cookie manager", "the event loop has ended")); });
}

Status EngineView::ask_user(const std::string& question,
                            std::function<void(PromptAnswer)> answered) {
  if (!driver_) return base::fail("ask", "web view destroyed");
  return driver_->ask_user(question, std::move(answered));
}

Status EngineView::ask_to_leave(std::function<void(bool leave)> answer) {
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
  return on_loop("ask to leave", [this, shared](EngineDriver& driver) -> Status {
    // A newer ask drops the answer still pending; the driver reports leave_allowed when the
    // page may go and nothing when the user stays.
    state_->leave_answer = std::move(*shared);
    if (Status tried = driver.try_close(); !tried) {
      state_->leave_answer = {};
      return tried;
    }
    return {};
  });
}

// --- the backend's side ----------------------------------------------------------------------

void EngineView::attach(std::unique_ptr<EngineDriver> driver) { driver_ = std::move(driver); }

void EngineView::detach() {
  (void)policy_.stop();  // its only action is disarming the timer, done here
  retire(*loop_, std::move(state_->retry_timer));
  if (driver_ && state_->watching_network) driver_->watch_network(false);
  state_->watching_network = false;
  state_->leave_answer = {};
  // Destroyed after the member is cleared, so reports it makes while it goes find no driver.
  auto gone = std::move(driver_);
}

void EngineView::load(const std::string& url) {
  if (!driver_) return;
  std::string target = url;
  if (target.find(':') == std::string::npos && host_.page_url) target = host_.page_url(target);
  apply(policy_.navigate(target));
}

// --- the driver's reports --------------------------------------------------------------------

void EngineView::load_started(const std::string& engine_url) {
  apply(policy_.load_started(engine_url));
}

void EngineView::load_redirected(const std::string& engine_url) {
  apply(policy_.load_redirected(engine_url));
}

void EngineView::load_committed(const std::string& engine_url) {
  apply(policy_.load_committed(engine_url));
}

void EngineView::load_finished(const std::string& engine_url) {
  apply(policy_.load_finished(engine_url));
}

bool EngineView::load_failed(const std::string& url, LoadFailure why, bool committed) {
  return apply(policy_.load_failed(url, why, committed));
}

Decision EngineView::navigation_requested(const Navigation& navigation) {
  if (!policy_.allows_navigation(navigation.url)) return Decision::cancel;
  if (hooks_.navigation) {
    auto keep = shared_from_this();  // a hook may drop the last other reference
    if (hooks_.navigation(navigation) == Decision::cancel) return Decision::cancel;
  }
  if (navigation.main_frame == true) state_->told_main_frame = navigation.url;
  // A sub-frame known as such is no target of the main frame's next load.
  if (navigation.main_frame != false) apply(policy_.navigation_allowed(navigation.url));
  return Decision::allow;
}

void EngineView::new_window_requested(const std::string& url) {
  if (!hooks_.new_window) return;
  auto keep = shared_from_this();
  hooks_.new_window(url);
}

DownloadPlan EngineView::download_requested(const std::string& url, const std::string& suggested) {
  auto keep = shared_from_this();
  const std::filesystem::path dir = host_.downloads_dir ? host_.downloads_dir() : "";
  DownloadEvent event{DownloadEvent::Kind::requested, url, dir / proposed_download_name(suggested),
                      std::nullopt, false};
  DownloadPlan plan;
  if (hooks_.download && hooks_.download(*this, event) == Decision::cancel) return plan;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(event.destination, ec);
  if (ec) target = event.destination;
  // A download that fails deletes its destination, and one told to overwrite replaces it:
  // only a file the hook reserved for it may be there. Refused before the engine knows the
  // path, it fails without touching the file.
  if (!event.reserved && base::exists(target)) {
    download_finished(url, std::nullopt, false);
    return plan;
  }
  plan.go = true;
  plan.destination = target;
  plan.replace = event.reserved;
  return plan;
}

void EngineView::download_finished(const std::string& url,
                                   std::optional<std::filesystem::path> path, bool success) {
  if (!hooks_.download) return;
  auto keep = shared_from_this();
  DownloadEvent event{DownloadEvent::Kind::finished, url, {}, std::move(path), success};
  (void)hooks_.download(*this, event);
}

void EngineView::network_changed(bool available) { apply(policy_.network_changed(available)); }

void EngineView::content_process_gone(const std::string& why) {
  std::cerr << "web view " << label_ << ": the page's content process " << why << "\n";
  // The window keeps its last picture and nothing on it answers until something loads.
  apply(policy_.content_process_gone(loop_->monotonic()));
}

void EngineView::cookie_store_lost() {
  if (!driver_ || !hooks_.cookie_store_lost) return;
  auto keep = shared_from_this();
  hooks_.cookie_store_lost(*this, driver_->current_url());
}

void EngineView::leave_allowed() {
  // Also raised by the page's own window.close(), which closes nothing here.
  auto answer = std::exchange(state_->leave_answer, {});
  if (!answer) return;
  auto keep = shared_from_this();
  answer(true);
}

// --- the load policy's actions ---------------------------------------------------------------

bool EngineView::apply(const LoadActions& actions) {
  auto keep = shared_from_this();  // a hook may drop the last other reference
  bool error_page = false;
  for (const auto& a : actions) {
    switch (a.kind) {
      case LoadAction::Kind::load:
        if (driver_) driver_->load(a.url);
        break;
      case LoadAction::Kind::start_retry_timer:
        if (!driver_) break;
        if (!state_->watching_network) {
          state_->watching_network = true;
          driver_->watch_network(true);
        }
        retire(*loop_, std::move(state_->retry_timer));
        // The view owns the timer and drops it when it goes, so the task never outlives it.
        state_->retry_timer = loop_->start_timer(a.delay, [this] {
          auto self = shared_from_this();
          // Taken off the view before the actions, which may arm it again; the network is
          // of interest again only if the retry fails.
          retire(*loop_, std::move(state_->retry_timer));
          if (driver_ && state_->watching_network) driver_->watch_network(false);
          state_->watching_network = false;
          apply(policy_.retry_due());
        });
        break;
      case LoadAction::Kind::cancel_retry_timer:
        retire(*loop_, std::move(state_->retry_timer));
        if (driver_ && state_->watching_network) driver_->watch_network(false);
        state_->watching_network = false;
        break;
      case LoadAction::Kind::page_load_started:
      case LoadAction::Kind::page_load_finished: {
        const PageLoadEvent event{a.kind == LoadAction::Kind::page_load_started
                                      ? PageLoadEvent::Kind::started
                                      : PageLoadEvent::Kind::finished,
                                  a.url};
        if (hooks_.window_page_load) hooks_.window_page_load(*this, event);
        if (hooks_.app_page_load) hooks_.app_page_load(*this, event);
        break;
      }
      case LoadAction::Kind::main_frame_navigation:
        if (std::exchange(state_->told_main_frame, {}) == a.url) break;
        // The load is under way: the hook's answer has no effect.
        if (hooks_.navigation && !a.url.empty()) (void)hooks_.navigation(Navigation{a.url, true});
        break;
      case LoadAction::Kind::show_first_page_later:
        // Not from inside the engine's failure report: on a later turn of the loop.
        (void)loop_->post([weak = weak_from_this()] {
          if (auto self = weak.lock(); self && self->driver_)
            self->apply(self->policy_.first_page_due());
        });
        break;
      case LoadAction::Kind::show_error_page:
        error_page = true;
        break;
      case LoadAction::Kind::show_unavailable_page:
        if (driver_) {
          const std::string page =
              std::string(unavailable_page) + "#" + unavailable_fragment(a.url);
          driver_->load(host_.page_url ? host_.page_url(page) : page);
        }
        break;
    }
  }
  return error_page;
}

}  // namespace cinevo::platform
