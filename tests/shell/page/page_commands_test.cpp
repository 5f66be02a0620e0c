// The window's keys, Quit asking the page, and the zoom kept per host, on the fake backend.
#include <gtest/gtest.h>

#include "base/files.h"
#include "shell/page/page_commands.h"
#include "tests/shell/fixture.h"

namespace cinevo::shell {
namespace {

using platform::PageCommand;
using test::ShellTest;

constexpr char home[] = "https://www.haldencloud.example/";

// Quit from the tray menu and from the Quit key, each with the page's beforeunload prompt.
struct QuitRow {
  // Becomes the end of the test's name through the lambda given to the suite, so it must be unique
  // and hold only letters, digits or underscores.
  const char* name;
  std::function<void(platform::fake::FakeWindow&, platform::fake::FakeTray&)> ask;
};

class QuitAsksThePage : public ShellTest, public ::testing::WithParamInterface<QuitRow> {
 protected:
  void ask() { GetParam().ask(*main_window(), *tray()); }
};

TEST_P(QuitAsksThePage, StayingQuitsNothingAndLeavingQuitsAsBefore) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  auto view = main_view();
  view->set_leave_prompt(true);

  ask();
  app_->pump();
  EXPECT_EQ(view->leave_prompts(), 1);
  EXPECT_TRUE(view->answer_leave_prompt(false));  // the user stays
  // The loop is run dry before the checks, since a quit still waiting in it would otherwise slip
  // past them.
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_FALSE(tray::quitting(*app_));
  EXPECT_FALSE(app_->ended());
  EXPECT_TRUE(app_->exit_requests().empty());
  ASSERT_TRUE(app_->get_window("main"));
  EXPECT_TRUE(main_window()->state().visible);
  EXPECT_TRUE(tray()->visible());

  ask();
  app_->pump();
  EXPECT_EQ(view->leave_prompts(), 2) << "asked again";
  EXPECT_TRUE(view->answer_leave_prompt(true));  // the user leaves
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(app_->exit_requests().size(), 1u);
  EXPECT_FALSE(app_->get_window("main"));
  EXPECT_FALSE(tray()->visible());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuitAsksThePage,
    ::testing::Values(QuitRow{"TrayQuit", [](auto&, auto& tray) { tray.choose("quit"); }},
                      QuitRow{"QuitKey",
                              [](auto& window, auto&) {
                                // True means that the program handles the key itself; for keys it
                                // leaves to the backend, press returns false.
                                EXPECT_TRUE(window.press(PageCommand::quit))
                                    << "the program takes Quit";
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, QuitGoesOnWhenThePageCannotBeAsked) {
  ASSERT_TRUE(start());
  // The page cannot be asked, and the quit then goes on as if it had agreed. Were the error taken
  // as staying, the program could not be left.
  main_view()->failures().fail("ask to leave", "web view destroyed");
  tray()->choose("quit");
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(ShellTest, TheCloseKeyHidesToTheTrayAndOtherKeysStayTheBackends) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  // Close is not claimed by the program, unlike Quit, yet the window ends up hidden and not
  // destroyed.
  EXPECT_FALSE(main_window()->press(PageCommand::close));
  app_->pump();
  EXPECT_FALSE(main_window()->state().visible);
  EXPECT_FALSE(main_window()->state().destroyed);
  EXPECT_FALSE(tray::quitting(*app_));
  for (auto c : {PageCommand::reload, PageCommand::back, PageCommand::forward, PageCommand::find,
                 PageCommand::print, PageCommand::fullscreen})
    EXPECT_FALSE(main_window()->press(c)) << command_name(c);
  EXPECT_FALSE(app_->ended());
}

class KeptZoom : public ShellTest {
  void before_start() override {
    ASSERT_TRUE(base::create_dirs(data_dir()));
    // Written before the shell starts, so that the level comes from the file. The unusable level
    // "x" and the unrelated keys are there to show that a rewrite keeps them.
    ASSERT_TRUE(base::write_file(
        data_dir() / "settings.json",
        R"({"opacity": 1.0, "quillHost": "www.haldencloud.example", "custom": [1, 2],)"
        R"( "zoomLevels": {"www.haldencloud.example": 1.5, "bad.example": "x"}})"));
  }
};

TEST_F(KeptZoom, AKeptLevelIsAppliedAndZoomingRewritesItBesideTheOtherKeys) {
  ASSERT_TRUE(start());
  auto view = main_view();
  ASSERT_TRUE(app_->run_until([&] { return view->current_url() == home; }));
  EXPECT_DOUBLE_EQ(view->zoom(), 1.5);

  EXPECT_FALSE(main_window()->press(PageCommand::zoom_in));
  EXPECT_DOUBLE_EQ(view->zoom(), 1.75);
  auto saved = nlohmann::json::parse(*base::read_file(data_dir() / "settings.json"));
  EXPECT_EQ(saved["zoomLevels"], nlohmann::json::parse(
                                     R"({"www.haldencloud.example": 1.75, "bad.example": "x"})"));
  EXPECT_EQ(saved["custom"], nlohmann::json::parse("[1, 2]"));
  EXPECT_EQ(saved["quillHost"], "www.haldencloud.example");
  EXPECT_EQ(saved["opacity"], 1.0);

  // Back to 100 %: the host is forgotten.
  EXPECT_FALSE(main_window()->press(PageCommand::zoom_reset));
  EXPECT_DOUBLE_EQ(view->zoom(), 1.0);
  saved = nlohmann::json::parse(*base::read_file(data_dir() / "settings.json"));
  // Only this host's entry goes; zoomLevels stays because bad.example is still in it.
  EXPECT_EQ(saved["zoomLevels"], nlohmann::json::parse(R"({"bad.example": "x"})"));
}

TEST_F(ShellTest, ZoomIsKeptPerHostAndUnusableLevelsReadAsNone) {
  ASSERT_TRUE(start());
  page::keep_zoom(*app_, "https://a.example/x", 1.25);
  page::keep_zoom(*app_, "https://b.example/", 0.8);
  const struct {
    const char* url;
    double level;
  } cases[] = {{"https://a.example/other", 1.25}, {"http://a.example:8080/", 1.25},
               {"https://b.example/", 0.8},       {"https://c.example/", 1.0},
               {"not a url", 1.0}};
  // Only the host counts: another path, or http with port 8080, still reads 1.25 for a.example.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(page::kept_zoom(*app_, c.url), c.level) << c.url;
  // 1.0 is also what a host without an entry reads, so keeping it deletes the entry. After the
  // second call no host is left and the whole zoomLevels key is gone.
  page::keep_zoom(*app_, "https://a.example/", 1.0);
  page::keep_zoom(*app_, "https://b.example/", 1.0);
  auto saved = nlohmann::json::parse(*base::read_file(data_dir() / "settings.json"));
  EXPECT_FALSE(saved.contains("zoomLevels")) << saved.dump();
}

TEST(PageCommands, LinksOutsideTheServiceOpenInTheBrowser) {
  const struct {
    const char* url;
    bool external;
  } cases[] = {{"https://example.org/page", true},
               {"http://news.example.com/", true},
               {"https://www.haldencloud.example/doc", false},
               {"mailto:someone@example.org", false},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false}};
  // False does not mean that a link belongs to the service: the mailto, file and javascript rows
  // are false too.
  for (const auto& c : cases) EXPECT_EQ(page::is_external_link(c.url), c.external) << c.url;
}

}  // namespace
}  // namespace cinevo::shell
