#include "shell/page/chrome.h"

#include <gtest/gtest.h>

#include "shell/page/domains.h"
#include "shell/page/hooks.h"
#include "shell/page/scripts.h"
#include "tests/shell/fixture.h"

namespace cinevo::shell::page {
namespace {

using platform::Decision;
using test::ShellTest;

TEST(ChromeAction, DecodesOnlyTheExactNamesAfterThePrefix) {
  struct Case {
    const char* url;
    const char* action;  // nullptr: none
  };
  const Case cases[] = {
      {"https://www.haldencloud.example/__quill_win_chrome__/close", "close"},
      {"https://any.origin.example/__quill_win_chrome__/refresh?x=1#y", "refresh"},
      {"https://h.example/__quill_win_chrome__/maximize/extra/segments", "maximize"},
      {"https://h.example/app/deep/__quill_win_chrome__/minimize", "minimize"},
      {"https://h.example/__quill_win_chrome__//close", nullptr},
      {"https://h.example/__quill_win_chrome__/Close", nullptr},
      {"https://h.example/__quill_win_chrome__/closed", nullptr},
      {"https://h.example/__quill_win_chrome__/", nullptr},
      {"https://h.example/__quill_win_chrome__", nullptr},
      {"https://h.example/page?next=/__quill_win_chrome__/close", nullptr},
      {"https://h.example/page#/__quill_win_chrome__/close", nullptr},
      {"https://h.example/%5F_quill_win_chrome__/close", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = chrome_action_from_url(c.url);
    if (c.action) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, c.action) << c.url;
    } else {
      EXPECT_FALSE(got) << c.url << " gave " << got.value_or("");
    }
  }
}

TEST(TrackedDomain, MatchesTheFourDomainsAndTheirSubdomains) {
  struct Case {
    const char* domain;
    bool tracked;
  };
  const Case cases[] = {
      {"haldencloud.example", true},   {".haldencloud.example", true},
      {"..WWW.HaldenCloud.Example", true}, {"halden.example.cn", true},
      {"auth.halden.example", true},   {"haldencloud.example.cn", true},
      {"evilhaldencloud.example", false}, {"haldencloud.example.evil", false},
      {"example", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tracked_domain(c.domain), c.tracked) << c.domain;
}

class Hooks : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start());
    // Shown, and home loaded by the start-up worker, before each case begins.
    ASSERT_TRUE(app_->run_until(
        [&] { return main_window()->state().visible && navigations() == 1; }));
    // The load that navigation posted has run too.
    ASSERT_TRUE(app_->run_until_idle());
  }
  size_t navigations() { return main_view()->navigations().size(); }
  bool wait_for_navigations(size_t n) {
    return app_->run_until([&] { return navigations() >= n; });
  }
};

TEST_F(Hooks, CloseFromTheBarHidesTheWindowAndKeepsThePage) {
  const std::string page = main_view()->current_url();
  EXPECT_EQ(main_view()->simulate_navigation("https://elsewhere.example/__quill_win_chrome__/close"),
            Decision::cancel);
  app_->pump();
  EXPECT_FALSE(main_window()->state().visible);
  EXPECT_EQ(main_view()->current_url(), page);
  EXPECT_TRUE(tray());  // still reachable from the tray
}

TEST_F(Hooks, MaximizeTogglesAndMinimizeIconifies) {
  main_view()->simulate_navigation("https://h.example/__quill_win_chrome__/maximize");
  app_->pump();
  EXPECT_TRUE(main_window()->state().maximized);
  main_view()->simulate_navigation("https://h.example/__quill_win_chrome__/maximize");
  app_->pump();
  EXPECT_FALSE(main_window()->state().maximized);
  main_window()->failures().fail("is_maximized");
  main_view()->simulate_navigation("https://h.example/__quill_win_chrome__/maximize");
  app_->pump();
  EXPECT_TRUE(main_window()->state().maximized);  // unknown state: maximise
  main_view()->simulate_navigation("https://h.example/__quill_win_chrome__/minimize");
  app_->pump();
  EXPECT_TRUE(main_window()->state().minimized);
}

TEST_F(Hooks, RefreshLoadsHomeNotTheCurrentPage) {
  ASSERT_EQ(main_view()->simulate_navigation("https://www.haldencloud.example/deep/page?x=1"),
            Decision::allow);
  const size_t before = navigations();
  EXPECT_EQ(main_view()->simulate_navigation(
                "https://www.haldencloud.example/deep/__quill_win_chrome__/refresh"),
            Decision::cancel);
  ASSERT_TRUE(wait_for_navigations(before + 1));
  EXPECT_EQ(main_view()->navigations().back(), "https://www.haldencloud.example/");
}

TEST_F(Hooks, OrdinaryNavigationsAreAllowed) {
  for (const char* url : {"https://www.haldencloud.example/__quill_win_chrome__//close",
                          "https://www.haldencloud.example/__quill_win_chrome__/Close",
                          "https://unrelated.example/", "about:blank"})
    EXPECT_EQ(main_view()->simulate_navigation(url), Decision::allow) << url;
  app_->pump();
  EXPECT_TRUE(main_window()->state().visible);
}

TEST_F(Hooks, PopupsLoadInTheMainWindowOrTheBrowserOrNowhere) {
  const size_t before = navigations();
  main_view()->simulate_new_window("https://auth.haldencloud.example/sign-in");
  ASSERT_TRUE(wait_for_navigations(before + 1));
  EXPECT_EQ(main_view()->navigations().back(), "https://auth.haldencloud.example/sign-in");
  EXPECT_TRUE(app_->opened_urls().empty());

  for (const char* nothing : {"about:blank", "about:blank#x", "", "javascript:alert(1)",
                              "file:///etc/passwd"})
    main_view()->simulate_new_window(nothing);
  main_view()->simulate_new_window("https://unrelated.example/page");
  main_view()->simulate_new_window("mailto:someone@unrelated.example");
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_EQ(app_->opened_urls(), (std::vector<std::string>{"https://unrelated.example/page",
                                                           "mailto:someone@unrelated.example"}));
  EXPECT_EQ(navigations(), before + 1);
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(Hooks, PopupActionsArePerformedToo) {
  main_view()->simulate_new_window("https://h.example/__quill_win_chrome__/close");
  app_->pump();
  EXPECT_FALSE(main_window()->state().visible);
  EXPECT_TRUE(app_->opened_urls().empty());
}

TEST_F(Hooks, TrayRefreshAcceptsTheQuotedAndBarePayload) {
  for (const char* payload : {"\"refresh\"", "refresh"}) {
    const size_t before = navigations();
    on_tray_action(app_, HomeUrl(*base::Url::parse("https://www.haldencloud.example/home")),
                   payload);
    ASSERT_TRUE(wait_for_navigations(before + 1)) << payload;
    EXPECT_EQ(main_view()->navigations().back(), "https://www.haldencloud.example/home");
  }
  const size_t before = navigations();
  tray()->choose("extra:refresh");
  ASSERT_TRUE(wait_for_navigations(before + 1));
  EXPECT_EQ(main_view()->navigations().back(), "https://www.haldencloud.example/");
}

TEST_F(Hooks, EveryLoadEventReevaluatesTheThreeScriptsInOrder) {
  const size_t before = main_view()->scripts().size();
  main_view()->simulate_navigation("https://www.haldencloud.example/next");
  const auto scripts = main_view()->scripts();
  ASSERT_EQ(scripts.size(), before + 6);  // started and finished
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(scripts[before + i], page_scripts()[i % 3].text) << i;
}

TEST_F(Hooks, AFailedEvaluationDoesNotStopTheNext) {
  main_view()->failures().fail("evaluate_script");
  main_view()->simulate_navigation("https://www.haldencloud.example/next");
  EXPECT_EQ(main_view()->current_url(), "https://www.haldencloud.example/next");
}

}  // namespace
}  // namespace cinevo::shell::page
