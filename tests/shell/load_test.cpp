// The shell's start-up loads on the fake backend, which runs the same load policy as the real
// one: the loading page is always shown before home, and a home page that cannot be reached
// keeps the loading page and is retried on the backend's timer, at once when the network
// returns. Time is the fake's clock, moved by the test.
#include <gtest/gtest.h>

#include "tests/shell/fixture.h"

namespace cinevo::shell {
namespace {

using namespace std::chrono_literals;
using test::ShellTest;

constexpr char kLoadingPage[] = "index.html";
constexpr char kHome[] = "https://www.haldencloud.example/";


std::size_t count(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

class HeldLoads : public ShellTest {
  void before_start() override {
    app_->on_web_view_created([](platform::fake::FakeWebView& view) { view.hold_loads(true); });
  }
};

TEST_F(HeldLoads, HomeWaitsUntilTheLoadingPageIsUp) {
  ASSERT_TRUE(start());
  auto view = main_view();
  // The start-up worker asks for home while the loading page is still under way.
  ASSERT_TRUE(app_->wait_until([&] { return !view->navigations().empty(); }));
  app_->pump();
  EXPECT_EQ(view->loading(), std::optional<std::string>(kLoadingPage));
  EXPECT_EQ(view->started_loads(), (std::vector<std::string>{kLoadingPage}));

  // Up: home follows.
  ASSERT_TRUE(view->finish_load());
  app_->pump();
  EXPECT_EQ(view->current_url(), kLoadingPage);
  EXPECT_EQ(view->loading(), std::optional<std::string>(kHome));

  ASSERT_TRUE(view->finish_load());
  app_->pump();
  EXPECT_EQ(view->current_url(), kHome);
  EXPECT_EQ(view->started_loads(), (std::vector<std::string>{kLoadingPage, kHome}));
}

class NoNetwork : public ShellTest {
  void before_start() override {
    app_->on_web_view_created([](platform::fake::FakeWebView& view) { view.set_network(false); });
  }

 protected:
  // The first load of home has just failed: the schedule counts from here.
  void first_failure() { origin_ = app_->elapsed(); }
  // Moves the fake's clock to `since` after the first failure and runs what is due.
  void at(std::chrono::milliseconds since) {
    const auto target = origin_ + since;
    if (target > app_->elapsed()) {
      ASSERT_TRUE(app_->advance(target - app_->elapsed()));
    }
    app_->pump();
  }

 private:
  std::chrono::milliseconds origin_{0};
};

TEST_F(NoNetwork, TheLoadingPageStaysAndHomeIsRetriedOnTheBackoffAndWhenTheNetworkReturns) {
  ASSERT_TRUE(start());
  auto view = main_view();
  ASSERT_TRUE(app_->wait_until([&] { return count(view->started_loads(), kHome) == 1; }));
  app_->pump();
  first_failure();
  // The failed load showed nothing: the loading page stays, shown, with no error page.
  EXPECT_EQ(view->current_url(), kLoadingPage);
  EXPECT_TRUE(view->error_pages().empty());
  EXPECT_TRUE(main_window()->state().visible);
  EXPECT_TRUE(view->retry_pending());

  // 2 s, then 4 s more.
  at(1999ms);
  EXPECT_EQ(count(view->started_loads(), kHome), 1u);
  at(2s);
  EXPECT_EQ(count(view->started_loads(), kHome), 2u);
  at(2s + 3999ms);
  EXPECT_EQ(count(view->started_loads(), kHome), 2u);
  at(6s);
  EXPECT_EQ(count(view->started_loads(), kHome), 3u);
  EXPECT_EQ(view->current_url(), kLoadingPage);

  // The network returns: home loads at once, and the retries end.
  view->set_network(true);
  app_->pump();
  EXPECT_EQ(count(view->started_loads(), kHome), 4u);
  EXPECT_EQ(view->current_url(), kHome);
  EXPECT_FALSE(view->retry_pending());
  EXPECT_EQ(view->started_loads().front(), kLoadingPage);
}

TEST_F(NoNetwork, RefreshFromTheTrayStartsTheScheduleAfresh) {
  ASSERT_TRUE(start());
  auto view = main_view();
  ASSERT_TRUE(app_->wait_until([&] { return count(view->started_loads(), kHome) == 1; }));
  app_->pump();
  first_failure();
  at(2s);
  at(6s);
  ASSERT_EQ(count(view->started_loads(), kHome), 3u);  // the next retry would be 8 s later

  // Refresh asks for home again: it fails like the others, and its retry is 2 s away.
  at(7s);
  tray()->choose("extra:refresh");
  ASSERT_TRUE(app_->wait_until([&] { return count(view->started_loads(), kHome) == 4; }));
  app_->pump();
  at(8999ms);
  EXPECT_EQ(count(view->started_loads(), kHome), 4u);
  at(9s);
  EXPECT_EQ(count(view->started_loads(), kHome), 5u);
  EXPECT_EQ(view->current_url(), kLoadingPage);
}

}  // namespace
}  // namespace cinevo::shell
