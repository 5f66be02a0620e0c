/*
 * Checks how a host name is mapped to one of two regional web hosts, and how that choice moves
 * between settings.json, cookies.json and the page the main view loads. The first two tests call
 * plain functions; the rest run the whole shell on the fake backend. Those may seed the two files
 * through settings_ and cookies_, which before_start() writes, so they must be set before start().
 * After that a test has to drive the fake app until the awaited navigation has happened, since the
 * workers run only as far as it is driven.
 */
#include "shell/page/regional.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "shell/page/cookies.h"
#include "tests/shell/fixture.h"
#include "tests/shell/page/cookie_fixture.h"

namespace cinevo::shell::page {
namespace {

using namespace std::chrono_literals;
using platform::Decision;
using test::engine_cookie;

const std::string kGlobal = "www.haldencloud.example";
const std::string kChina = "www.haldencloud.example.cn";

TEST(RegionalHost, BothNamesOfEachRegionGiveItsWebHost) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"haldencloud.example", kGlobal},
      {"WWW.HaldenCloud.Example", kGlobal},
      {"..haldencloud.example", kGlobal},
      {"HALDENCLOUD.EXAMPLE.CN", kChina},
      {"www.haldencloud.example.cn", kChina},
      {"halden.example", std::nullopt},
      {"app.haldencloud.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(canonical_regional_host(host), want) << host;
}

TEST(RegionalHost, ALandingIsARegionalRootWhileHomeIsBelowIt) {
  struct Case {
    const char* target;
    const char* home;
    bool landing;
  };
  // Extra slashes and a query still leave the target a root, and target and home may lie in
  // different regions, as in the second case. A home of "//" counts as a root itself, so there is
  // nothing deeper to return to. Both URLs must be on a regional host.
  const Case cases[] = {
      {"https://www.haldencloud.example/", "https://www.haldencloud.example/deep/page", true},
      {"https://haldencloud.example.cn//", "https://www.haldencloud.example/deep", true},
      {"https://www.haldencloud.example/?q=1", "https://www.haldencloud.example/deep", true},
      {"https://www.haldencloud.example/x", "https://www.haldencloud.example/deep", false},
      {"https://www.haldencloud.example/", "https://www.haldencloud.example/", false},
      {"https://www.haldencloud.example/", "https://www.haldencloud.example//", false},
      {"https://app.haldencloud.example/", "https://www.haldencloud.example/deep", false},
      {"https://www.haldencloud.example/", "https://app.halden.example/deep", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_regional_landing(*base::Url::parse(c.target), *base::Url::parse(c.home)),
              c.landing)
        << c.target << " home " << c.home;
}

// The whole shell with a settings.json and cookies.json written before start-up.
class Region : public test::ShellTest {
 protected:
  // The directory has to exist before a file can be written into it. A member left unset writes no
  // file at all, which is a different start from an empty file.
  void before_start() override {
    ASSERT_TRUE(base::create_dirs(data_dir()));
    if (settings_) {
      ASSERT_TRUE(base::write_file(data_dir() / "settings.json", *settings_));
    }
    if (cookies_) {
      ASSERT_TRUE(base::write_file(data_dir() / "cookies.json", *cookies_));
    }
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A navigation that never
  // comes therefore ends as "" and not as a read past the end of an empty list.
  std::string first_navigation() {
    EXPECT_TRUE(app_->run_until([&] { return !main_view()->navigations().empty(); }));
    EXPECT_TRUE(app_->run_until_idle());  // its load and what that starts have run
    return main_view()->navigations().empty() ? "" : main_view()->navigations()[0];
  }
  // Reads the file anew at each call, so a test sees what has reached the disk. The file must
  // exist, since the result is dereferenced unchecked.
  nlohmann::json settings() {
    return nlohmann::json::parse(*base::read_file(data_dir() / "settings.json"));
  }
  // The count is taken before the menu choice, so an older navigation cannot be mistaken for the
  // one the refresh causes.
  std::string refresh_target() {
    const auto before = main_view()->navigations().size();
    tray()->choose("extra:refresh");
    EXPECT_TRUE(app_->run_until([&] { return main_view()->navigations().size() > before; }));
    return main_view()->navigations().back();
  }

  std::optional<std::string> settings_;
  std::optional<std::string> cookies_;
};

TEST_F(Region, TheStoredPreferenceChoosesTheStartHost) {
  settings_ = R"({"quillHost": "HALDENCLOUD.EXAMPLE.CN"})";
  ASSERT_TRUE(start({"cinevo"}, "https://app.halden.example/start?x=1"));
  EXPECT_EQ(first_navigation(), "https://www.haldencloud.example.cn/start?x=1");
  EXPECT_EQ(settings()["quillHost"], kChina);
}

TEST_F(Region, AChinaSignInOnDiskWinsOverThePreference) {
  settings_ = R"({"quillHost": "www.haldencloud.example"})";
  // The preference names the global host while both cookies belong to .cn domains, the sign-in
  // name here being in lower case. The start must still go to the China host.
  cookies_ = cookies_to_text(
      {StoredCookie{.name = "pref", .value = "p", .domain = ".haldencloud.example.cn", .path = "/"},
       StoredCookie{.name = "x-halden-session-token", .value = "t", .domain = "auth.halden.example.cn",
                    .path = "/"}});
  ASSERT_TRUE(start());
  EXPECT_EQ(first_navigation(), "https://www.haldencloud.example.cn/");
}

TEST_F(Region, APreferenceThatIsNotAStringIsNoPreference) {
  // The array holds a valid host name, but only a string counts. The start then behaves as if the
  // key were absent.
  settings_ = R"({"quillHost": ["www.haldencloud.example.cn"]})";
  ASSERT_TRUE(start());
  EXPECT_EQ(first_navigation(), "https://www.haldencloud.example/");
}

TEST_F(Region, VisitingARegionalHostMovesHomeAndTheNextStart) {
  ASSERT_TRUE(start({"cinevo"}, "https://app.halden.example/start"));
  EXPECT_EQ(first_navigation(), "https://app.halden.example/start");
  EXPECT_EQ(main_view()->simulate_navigation("https://www.haldencloud.example.cn/files"),
            Decision::allow);
  EXPECT_EQ(settings()["quillHost"], kChina);
  // Home takes only the host from the visited page and keeps its own path: /start, not /files.
  EXPECT_EQ(refresh_target(), "https://www.haldencloud.example.cn/start");

  // The same host again writes nothing: the marker key stays.
  ASSERT_TRUE(base::write_file(data_dir() / "settings.json",
                               R"({"quillHost": "www.haldencloud.example.cn", "marker": 1})"));
  main_view()->simulate_navigation("https://haldencloud.example.cn/other");
  EXPECT_EQ(settings()["marker"], 1);

  // A new window of the global host moves home as well.
  const auto before = main_view()->navigations().size();
  main_view()->simulate_new_window("https://haldencloud.example/popup");
  EXPECT_EQ(settings()["quillHost"], kGlobal);
  // The popup's own navigation has to arrive before refresh_target() takes its count, or it would
  // be returned as the refresh.
  ASSERT_TRUE(app_->run_until([&] { return main_view()->navigations().size() > before; }));
  EXPECT_EQ(refresh_target(), "https://www.haldencloud.example/start");
}

TEST_F(Region, AFrameNavigationChangesNothing) {
  ASSERT_TRUE(start({"cinevo"}, "https://www.haldencloud.example/deep/page"));
  first_navigation();
  // Signed in and with a deep home, a main-frame landing would be corrected. Being in a frame is
  // thus the only reason left for nothing to happen.
  main_view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example")});
  const auto spawned = app_->spawned().size();
  EXPECT_EQ(main_view()->simulate_frame_navigation("https://www.haldencloud.example.cn/"),
            Decision::allow);
  EXPECT_EQ(settings()["quillHost"], kGlobal);
  EXPECT_EQ(app_->spawned().size(), spawned);  // no landing correction
}

TEST_F(Region, ALandingWhileSignedInReturnsHomeAfter200ms) {
  ASSERT_TRUE(start({"cinevo"}, "https://www.haldencloud.example/deep/page"));
  first_navigation();
  main_view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example")});
  // simulate_navigation() adds nothing to navigations(), as the signed-out test below relies on,
  // so the next entry is the correction itself.
  const auto before = main_view()->navigations().size();
  const auto landed = app_->elapsed();
  EXPECT_EQ(main_view()->simulate_navigation("https://www.haldencloud.example/"), Decision::allow);
  ASSERT_TRUE(app_->run_until([&] { return main_view()->navigations().size() > before; }));
  EXPECT_EQ(main_view()->navigations().back(), "https://www.haldencloud.example/deep/page");
  EXPECT_EQ(app_->elapsed() - landed, kLandingDelay);
}

TEST_F(Region, ALandingWhileSignedOutStaysPut) {
  ASSERT_TRUE(start({"cinevo"}, "https://www.haldencloud.example/deep/page"));
  first_navigation();
  const auto before = main_view()->navigations().size();
  EXPECT_EQ(main_view()->simulate_navigation("https://www.haldencloud.example/"), Decision::allow);
  // Past the moment the correction would navigate: it has slept, looked and ended, as has
  // every thread but the poll.
  ASSERT_TRUE(app_->advance(kLandingDelay));
  const auto delays = app_->delays();
  // Without this check the test would also pass if no correction had been started at all.
  EXPECT_TRUE(std::any_of(delays.begin(), delays.end(),
                          [](const auto& d) { return d.duration == kLandingDelay; }));
  EXPECT_EQ(app_->finished_threads(), static_cast<int>(app_->spawned().size()) - 1);
  EXPECT_EQ(main_view()->navigations().size(), before);
}

TEST_F(Region, SignOutRemovesThePreference) {
  settings_ = R"({"quillHost": "www.haldencloud.example.cn"})";
  ASSERT_TRUE(start());
  EXPECT_EQ(first_navigation(), "https://www.haldencloud.example.cn/");
  // Loading home stores its host again; with that load failing, what sign-out left shows.
  main_view()->failures().fail("navigate");
  // The window is hidden first so that its becoming visible marks the end of the sign-out.
  tray::hide_now(*app_);
  tray()->choose("extra:sign-out");
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  EXPECT_FALSE(settings().contains("quillHost"));
  EXPECT_EQ(*base::read_file(data_dir() / "cookies.json"), "[]");
}

}  // namespace
}  // namespace cinevo::shell::page
