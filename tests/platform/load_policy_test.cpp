// The web view's load policy as a table: each row is a sequence of events, each with the
// actions it must produce.
#include "platform/load_policy.h"

#include <gtest/gtest.h>

#include <ostream>

namespace cinevo::platform {

std::ostream& operator<<(std::ostream& os, const LoadAction& a) {
  static constexpr const char* names[] = {"load",     "start_retry_timer",  "cancel_retry_timer",
                                          "started",  "finished",           "main_frame",
                                          "first_later", "error_page", "unavailable"};
  os << names[static_cast<int>(a.kind)];
  if (!a.url.empty()) os << " " << a.url;
  if (a.delay.count()) os << " " << a.delay.count() << "ms";
  return os;
}

namespace {

using namespace std::chrono_literals;
using K = LoadAction::Kind;

constexpr char app[] = "cinevo://localhost/index.html";
constexpr char home[] = "https://home.example/";
constexpr char other[] = "https://other.example/page";
constexpr char unavailable[] = "cinevo://localhost/unavailable.html#https%3A%2F%2Fhome.example%2F";

struct Event {
  enum Type {
    navigate, allowed, started, committed, redirected, finished, failed, network, retry_due,
    first_page_due, stop, gone
  } type;
  std::string url;
  LoadFailure why = LoadFailure::error;
  bool after_commit = false;
  bool available = true;
  std::chrono::milliseconds now{0};
};

Event Navigate(std::string u) { return {Event::navigate, std::move(u)}; }
Event Allowed(std::string u) { return {Event::allowed, std::move(u)}; }
Event Started(std::string u) { return {Event::started, std::move(u)}; }
Event Committed(std::string u) { return {Event::committed, std::move(u)}; }
Event Redirected(std::string u) { return {Event::redirected, std::move(u)}; }
Event Finished(std::string u) { return {Event::finished, std::move(u)}; }
Event Failed(std::string u, LoadFailure why = LoadFailure::error, bool after_commit = false) {
  return {Event::failed, std::move(u), why, after_commit};
}
Event Network(bool available) { return {Event::network, {}, LoadFailure::error, false, available}; }
Event RetryDue() { return {Event::retry_due, {}}; }
Event FirstPageDue() { return {Event::first_page_due, {}}; }
Event Stop() { return {Event::stop, {}}; }
// The content process ended, at `now` seconds of a monotonic clock.
Event Gone(int now) {
  return {Event::gone, {}, LoadFailure::error, false, true, std::chrono::seconds(now)};
}

LoadAction Load(std::string u) { return {K::load, std::move(u), {}}; }
LoadAction Timer(std::chrono::milliseconds d) { return {K::start_retry_timer, {}, d}; }
LoadAction CancelTimer() { return {K::cancel_retry_timer, {}, {}}; }
LoadAction PageStarted(std::string u) { return {K::page_load_started, std::move(u), {}}; }
LoadAction PageFinished(std::string u) { return {K::page_load_finished, std::move(u), {}}; }
LoadAction MainFrame(std::string u) { return {K::main_frame_navigation, std::move(u), {}}; }
LoadAction FirstPageLater() { return {K::show_first_page_later, {}, {}}; }
LoadAction ErrorPage(std::string u) { return {K::show_error_page, std::move(u), {}}; }
LoadAction Unavailable(std::string u) { return {K::show_unavailable_page, std::move(u), {}}; }

struct Step {
  Event event;
  LoadActions expected;
};

LoadActions feed(LoadPolicy& p, const Event& e) {
  switch (e.type) {
    case Event::navigate: return p.navigate(e.url);
    case Event::allowed: return p.navigation_allowed(e.url);
    case Event::started: return p.load_started(e.url);
    case Event::committed: return p.load_committed(e.url);
    case Event::redirected: return p.load_redirected(e.url);
    case Event::finished: return p.load_finished(e.url);
    case Event::failed: return p.load_failed(e.url, e.why, e.after_commit);
    case Event::network: return p.network_changed(e.available);
    case Event::retry_due: return p.retry_due();
    case Event::first_page_due: return p.first_page_due();
    case Event::stop: return p.stop();
    case Event::gone: return p.content_process_gone(e.now);
  }
  return {};
}

// The first page asked for, let through, started, committed and finished.
std::vector<Step> first_page_up() {
  return {{Navigate(app), {Load(app)}},
          {Allowed(app), {}},
          {Started(app), {MainFrame(app), PageStarted(app)}},
          {Committed(app), {}},
          {Finished(app), {PageFinished(app)}}};
}

// Then a program navigation to `url` that fails before commit for want of network.
std::vector<Step> home_fails(const std::string& url = home) {
  auto steps = first_page_up();
  steps.insert(steps.end(), {{Navigate(url), {Load(url)}},
                             {Allowed(url), {}},
                             {Started(url), {MainFrame(url), PageStarted(url)}},
                             {Failed(url), {Timer(2s)}},
                             // The engine still shows the first page.
                             {Finished(app), {}}});
  return steps;
}

// Then the home page asked for by the program, up and showing.
std::vector<Step> home_up() {
  auto steps = first_page_up();
  steps.insert(steps.end(), {{Navigate(home), {Load(home)}},
                             {Allowed(home), {}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Committed(home), {}},
                             {Finished(home), {PageFinished(home)}}});
  return steps;
}

template <class... Parts>
std::vector<Step> seq(Parts... parts) {
  std::vector<Step> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

struct Row {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Row> rows() {
  // The retry's own load, started and failing again: the next, longer pause.
  auto retry_fails = [](std::chrono::milliseconds next) {
    return std::vector<Step>{{RetryDue(), {Load(home)}},
                             {Allowed(home), {}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Failed(home), {Timer(next)}},
                             {Finished(app), {}}};
  };
  return {
      {"a navigation asked for while the first page loads follows once it has committed",
       {{Navigate(app), {Load(app)}},
        {Allowed(app), {}},
        {Started(app), {MainFrame(app), PageStarted(app)}},
        {Navigate(home), {}},
        {Committed(app), {Load(home)}},
        // The first page's finish, while the engine already reports the URL asked for.
        {Finished(home), {PageFinished(app)}},
        {Allowed(home), {}},
        {Started(home), {MainFrame(home), PageStarted(home)}},
        {Committed(home), {}},
        {Finished(home), {PageFinished(home)}}}},
      {"of several held navigations the last one follows",
       {{Navigate(app), {Load(app)}},
        {Navigate(home), {}},
        {Navigate(other), {}},
        {Started(app), {MainFrame(app), PageStarted(app)}},
        {Finished(app), {PageFinished(app), Load(other)}}}},
      {"the first page failing without showing anything still releases the held navigation",
       {{Navigate(app), {Load(app)}},
        {Navigate(home), {}},
        {Started(app), {MainFrame(app), PageStarted(app)}},
        {Failed(app, LoadFailure::stopped), {}},
        {Finished(""), {Load(home)}}}},
      {"once the first page is up navigations load at once",
       seq(first_page_up(), std::vector<Step>{{Navigate(home), {Load(home)}}})},
      {"a load the page starts is reported under the navigation let through",
       seq(first_page_up(),
           std::vector<Step>{{Allowed(other), {}},
                             // The engine still reports the committed page at the start.
                             {Started(app), {MainFrame(other), PageStarted(other)}},
                             {Committed(other), {}},
                             {Finished(other), {PageFinished(other)}}})},
      {"a program load is reported under the engine's URL, whatever a frame asked for",
       seq(first_page_up(),
           std::vector<Step>{{Navigate(home), {Load(home)}},
                             {Allowed("https://frame.example/"), {}},
                             {Started(home), {MainFrame(home), PageStarted(home)}}})},
      {"a page load with nothing let through uses the engine's URL; an empty one is not "
       "reported as a navigation",
       seq(first_page_up(), std::vector<Step>{{Started(other), {MainFrame(other), PageStarted(other)}},
                                              {Started(""), {PageStarted("")}}})},
      {"server redirects of the main frame are reported",
       seq(first_page_up(),
           std::vector<Step>{{Redirected(other), {MainFrame(other)}}, {Redirected(""), {}}})},
      {"a failed remote load keeps the page and is retried after 2, 4, 8, 16 s, then every 30 s",
       seq(home_fails(), retry_fails(4s), retry_fails(8s), retry_fails(16s), retry_fails(30s),
           retry_fails(30s), retry_fails(30s))},
      {"a retry that succeeds ends the retries",
       seq(home_fails(),
           std::vector<Step>{{RetryDue(), {Load(home)}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Committed(home), {}},
                             {Finished(home), {PageFinished(home)}},
                             {Network(true), {}},
                             {RetryDue(), {}}})},
      {"the network coming back retries at once; going away does nothing",
       seq(home_fails(),
           std::vector<Step>{{Network(false), {}},
                             {Network(true), {CancelTimer(), Load(home)}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Failed(home), {Timer(4s)}},
                             {Finished(app), {}}})},
      {"a new navigation of the page drops the pending retry",
       seq(home_fails(),
           std::vector<Step>{{Allowed(other), {}},
                             {Started(app), {CancelTimer(), MainFrame(other), PageStarted(other)}},
                             {Network(true), {}}})},
      {"a navigation the program asks for drops the pending retry",
       seq(home_fails(), std::vector<Step>{{Navigate(other), {CancelTimer(), Load(other)}}})},
      {"another URL failing starts its own schedule",
       seq(home_fails(),
           std::vector<Step>{{Navigate(other), {CancelTimer(), Load(other)}},
                             {Started(other), {MainFrame(other), PageStarted(other)}},
                             {Failed(other), {Timer(2s)}}})},
      {"stopped loads and downloads leave the page, show nothing and schedule nothing",
       seq(first_page_up(),
           std::vector<Step>{{Navigate(home), {Load(home)}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Failed(home, LoadFailure::stopped), {}},
                             {Finished(app), {}}})},
      {"a remote page refused by policy gets the engine's error page",
       seq(first_page_up(),
           std::vector<Step>{{Navigate(home), {Load(home)}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Failed(home, LoadFailure::policy), {ErrorPage(home)}},
                             {Finished(home), {PageFinished(home)}}})},
      {"a page that is not remote gets the engine's error page",
       seq(first_page_up(),
           std::vector<Step>{{Navigate("file:///missing"), {Load("file:///missing")}},
                             {Started("file:///missing"),
                              {MainFrame("file:///missing"), PageStarted("file:///missing")}},
                             {Failed("file:///missing"), {ErrorPage("file:///missing")}},
                             {Finished("file:///missing"), {PageFinished("file:///missing")}}})},
      {"a remote load failing after its commit: the finish that follows ends the retry",
       seq(first_page_up(),
           std::vector<Step>{{Navigate(home), {Load(home)}},
                             {Started(home), {MainFrame(home), PageStarted(home)}},
                             {Committed(home), {}},
                             {Failed(home, LoadFailure::error, true), {Timer(2s)}},
                             {Finished(home), {CancelTimer(), PageFinished(home)}}})},
      {"a remote load failing before anything committed brings the first page back, which "
       "keeps the retry",
       {{Navigate(app), {Load(app)}},
        {Navigate(home), {}},
        {Started(app), {MainFrame(app), PageStarted(app)}},
        {Failed(app, LoadFailure::stopped), {}},
        {Finished(""), {Load(home)}},
        {Started(home), {MainFrame(home), PageStarted(home)}},
        {Failed(home), {Timer(2s), FirstPageLater()}},
        {Finished(""), {}},
        {FirstPageDue(), {Load(app)}},
        {Started(app), {MainFrame(app), PageStarted(app)}},
        {Committed(app), {}},
        {Finished(app), {PageFinished(app)}},
        {RetryDue(), {Load(home)}},
        {Started(home), {MainFrame(home), PageStarted(home)}},
        // The first page has committed since: no second return to it.
        {Failed(home), {Timer(4s)}}}},
      {"a remote first page that fails is only retried, never reloaded at once",
       {{Navigate(home), {Load(home)}},
        {Started(home), {MainFrame(home), PageStarted(home)}},
        {Failed(home), {Timer(2s)}},
        {Finished(""), {}},
        {RetryDue(), {Load(home)}}}},
      {"nothing happens for a retry or network change without a failed load",
       seq(first_page_up(), std::vector<Step>{{RetryDue(), {}}, {Network(true), {}},
                                              {FirstPageDue(), {Load(app)}}})},
      {"a page whose content process ends is loaded again three times in a row; then the "
       "window says it could not be shown, and its Reload gives the page a fresh run",
       seq(home_up(),
           std::vector<Step>{
               {Gone(10), {Load(home)}},
               {Started(home), {MainFrame(home), PageStarted(home)}},
               {Committed(home), {}},
               {Finished(home), {PageFinished(home)}},
               {Gone(20), {Load(home)}},
               {Gone(30), {Load(home)}},
               {Gone(40), {Unavailable(home)}},
               {Started(unavailable), {MainFrame(unavailable), PageStarted(unavailable)}},
               {Committed(unavailable), {}},
               {Finished(unavailable), {PageFinished(unavailable)}},
               // Its own content process ending shows it again.
               {Gone(45), {Unavailable(home)}},
               {Started(unavailable), {MainFrame(unavailable), PageStarted(unavailable)}},
               {Finished(unavailable), {PageFinished(unavailable)}},
               {Allowed(home), {}},
               {Started(unavailable), {MainFrame(home), PageStarted(home)}},
               {Committed(home), {}},
               {Finished(home), {PageFinished(home)}},
               {Gone(50), {Load(home)}}})},
      {"ends a minute apart are not in a row",
       seq(home_up(), std::vector<Step>{{Gone(0), {Load(home)}},
                                        {Gone(1), {Load(home)}},
                                        {Gone(2), {Load(home)}},
                                        {Gone(62), {Load(home)}},
                                        {Gone(63), {Load(home)}},
                                        {Gone(64), {Load(home)}},
                                        {Gone(65), {Unavailable(home)}}})},
      {"a program navigation starts a fresh run with its own page",
       seq(home_up(), std::vector<Step>{{Gone(0), {Load(home)}},
                                        {Gone(1), {Load(home)}},
                                        {Gone(2), {Load(home)}},
                                        {Navigate(other), {Load(other)}},
                                        {Started(other), {MainFrame(other), PageStarted(other)}},
                                        {Gone(3), {Load(other)}}})},
      {"after a failed load the page still on show comes back, and the retry goes on",
       seq(home_fails(), std::vector<Step>{{Gone(0), {Load(app)}},
                                           {Started(app), {MainFrame(app), PageStarted(app)}},
                                           {Committed(app), {}},
                                           {Finished(app), {PageFinished(app)}},
                                           {RetryDue(), {Load(home)}}})},
      {"a load under way when the process ends is the page that comes back",
       seq(first_page_up(),
           std::vector<Step>{{Allowed(other), {}},
                             {Started(app), {MainFrame(other), PageStarted(other)}},
                             {Gone(0), {Load(other)}}})},
      {"with no page asked for yet there is nothing to load again", {{Gone(0), {}}}},
      {"stopping disarms the timer",
       seq(home_fails(), std::vector<Step>{{Stop(), {CancelTimer()}}, {Network(true), {}}})},
  };
}

TEST(LoadPolicy, Table) {
  for (const auto& row : rows()) {
    LoadPolicy policy;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const auto& step = row.steps[i];
      EXPECT_EQ(feed(policy, step.event), step.expected)
          << row.name << "\n  step " << i << " (event " << step.event.type << " "
          << step.event.url << ")";
    }
  }
}

// Whether the engine may go ahead with a navigation, after a sequence of events.
TEST(LoadPolicy, FileUrlsOpenOnlyWhenTheProgramAskedForThem) {
  constexpr char dropped[] = "file:///home/user/report.pdf";
  const struct {
    const char* name;
    std::vector<Event> before;
    std::string url;
    bool allowed;
  } cases[] = {
      {"a dropped file over the service's page", {Navigate(home), Started(home), Finished(home)},
       dropped, false},
      {"the scheme in capitals is still a file", {Navigate(home)}, "FILE:///etc/passwd", false},
      {"the program's own load of a file", {Navigate(home), Started(home), Finished(home),
                                            Navigate(dropped)}, dropped, true},
      {"another file while the program's own one is asked for", {Navigate(dropped)},
       "file:///etc/passwd", false},
      {"the program's file load once started: a page's later navigation to it is the page's",
       {Navigate(dropped), Started(dropped), Finished(dropped)}, dropped, false},
      {"before anything was asked for", {}, dropped, false},
      {"web pages go through", {Navigate(home), Started(home)}, other, true},
      {"the program's own pages go through", {}, app, true},
      {"about:blank goes through", {}, "about:blank", true},
  };
  for (const auto& c : cases) {
    LoadPolicy policy;
    for (const auto& e : c.before) (void)feed(policy, e);
    EXPECT_EQ(policy.allows_navigation(c.url), c.allowed) << c.name;
  }
}

TEST(LoadPolicy, RetryDelaysDoubleFromTwoSecondsThenSettleAtThirty) {
  const struct {
    int attempt;
    int seconds;
  } cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 30}, {5, 30}, {500, 30}, {-1, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay(c.attempt), std::chrono::seconds(c.seconds)) << "attempt " << c.attempt;
}

TEST(LoadPolicy, TheUnavailablePageGetsItsPageEncodedWhole) {
  const struct {
    const char* url;
    const char* fragment;
  } cases[] = {{"https://home.example/", "https%3A%2F%2Fhome.example%2F"},
               {"https://a/b?c=d&e=#f g", "https%3A%2F%2Fa%2Fb%3Fc%3Dd%26e%3D%23f%20g"},
               {"https://a/\xc3\xa9", "https%3A%2F%2Fa%2F%C3%A9"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(unavailable_fragment(c.url), c.fragment) << c.url;
}

TEST(LoadPolicy, OnlyHttpAndHttpsAreRemote) {
  EXPECT_TRUE(is_remote_url("http://a/"));
  EXPECT_TRUE(is_remote_url("https://a/"));
  EXPECT_FALSE(is_remote_url("cinevo://localhost/index.html"));
  EXPECT_FALSE(is_remote_url("file:///x"));
  EXPECT_FALSE(is_remote_url("about:blank"));
  EXPECT_FALSE(is_remote_url(""));
}

}  // namespace
}  // namespace cinevo::platform
