// Closing and start-minimised when no tray host shows the icon, and when one comes and goes.
#include <gtest/gtest.h>

#include "platform/fake/fake.h"
#include "tests/support/temp_dir.h"
#include "tray/tray.h"

namespace cinevo::tray {
namespace {

using platform::fake::FakeApp;

constexpr const char* kNoTrayLine =
    "[tray] no tray is available: closing the window minimises it instead\n";

class NoTrayTest : public ::testing::Test {
 protected:
  // Builds the app with the main window and the tray icon; `host` says whether a tray host
  // shows the icon from the start.
  void start(bool host, bool start_minimised = false, std::vector<std::string> args = {}) {
    builder_ = std::make_unique<platform::fake::FakeBuilder>(std::move(args));
    extend_builder(*builder_);
    platform::AppContext context;
    context.default_window_icon = platform::Icon{{1, 2, 3}};
    app_ = std::static_pointer_cast<FakeApp>(*builder_->build(context));
    app_->set_app_data_dir(tmp_.path());
    app_->set_tray_host(host);
    // No update checks: this context configures no updater, which would say so on stderr.
    app_->fail_spawn("updater");
    ASSERT_TRUE(builder_->start(app_, nullptr));
    ASSERT_TRUE(init(*app_, {}));
    {
      auto state = app_->state<TrayBaseState>();
      std::lock_guard lock(state->settings_lock);
      state->settings.start_minimised = start_minimised;
    }
    platform::WindowConfig window;
    window.label = "main";
    window.visible = false;
    ASSERT_TRUE(app_->create_window(window));
    ASSERT_TRUE(create_tray(app_, std::string("Cinevo")));
  }
  void TearDown() override {
    if (app_) set_quitting(*app_, true);
  }
  // Runs `fn` and the tasks it posts; returns what went to stderr meanwhile.
  std::string stderr_of(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    app_->pump();
    return ::testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<platform::fake::FakeWindow> window() { return app_->fake_window("main"); }
  std::shared_ptr<platform::fake::FakeTray> tray() { return app_->fake_tray(kTrayId); }

  test::TempDir tmp_;
  std::unique_ptr<platform::fake::FakeBuilder> builder_;
  std::shared_ptr<FakeApp> app_;
};

TEST_F(NoTrayTest, WithATrayHostCloseHidesAndNothingIsSaid) {
  start(/*host=*/true);
  const auto err = stderr_of([&] {
    apply_window_state(app_);
    app_->pump();
    hide_now(*app_);
  });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(window()->state().visible);
  EXPECT_FALSE(window()->state().minimized);
}

TEST_F(NoTrayTest, WithoutATrayHostCloseMinimisesAndSaysSoOnce) {
  start(/*host=*/false);
  const auto err = stderr_of([&] {
    apply_window_state(app_);
    app_->pump();
    EXPECT_TRUE(window()->state().visible);
    hide_now(*app_);
    hide_main_window(app_);  // the bar's close button, later
  });
  EXPECT_EQ(err, kNoTrayLine);
  const auto s = window()->state();
  EXPECT_TRUE(s.visible) << "the window must stay on the taskbar";
  EXPECT_TRUE(s.minimized);
  EXPECT_FALSE(window_flags(*app_).window_visible);
  // Show still brings it back.
  show_now(*app_);
  EXPECT_FALSE(window()->state().minimized);
}

TEST_F(NoTrayTest, StartMinimisedWithoutATrayHostStartsMinimisedNotHidden) {
  struct Case {
    const char* name;
    bool setting;
    std::vector<std::string> args;
  };
  for (const auto& c : {Case{"setting", true, {}}, Case{"switch", false, {"--start-minimised"}}}) {
    SCOPED_TRACE(c.name);
    start(/*host=*/false, c.setting, c.args);
    const auto err = stderr_of([&] { apply_window_state(app_); });
    EXPECT_EQ(err, kNoTrayLine);
    const auto s = window()->state();
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.minimized);
    EXPECT_FALSE(window_flags(*app_).window_shown_once);
    set_quitting(*app_, true);
  }
}

TEST_F(NoTrayTest, StartMinimisedWithATrayHostStaysHidden) {
  start(/*host=*/true, /*start_minimised=*/true);
  apply_window_state(app_);
  app_->pump();
  EXPECT_FALSE(window()->state().visible);
  EXPECT_FALSE(window()->state().minimized);
}

TEST_F(NoTrayTest, AHostThatAppearsLaterBringsCloseToTrayBack) {
  start(/*host=*/false);
  (void)stderr_of([&] { apply_window_state(app_); });
  tray()->set_shown(true);
  const auto err = stderr_of([&] { hide_now(*app_); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(window()->state().visible);
  EXPECT_FALSE(window()->state().minimized);
}

TEST_F(NoTrayTest, AHostThatGoesAwayPutsAHiddenWindowOnTheTaskbar) {
  start(/*host=*/true);
  apply_window_state(app_);
  app_->pump();
  hide_now(*app_);
  ASSERT_FALSE(window()->state().visible);

  const auto err = stderr_of([&] { tray()->set_shown(false); });
  EXPECT_EQ(err, kNoTrayLine);
  EXPECT_TRUE(window()->state().visible);
  EXPECT_TRUE(window()->state().minimized);

  // Back again (a panel restart): the window stays where it is, the next close hides it.
  tray()->set_shown(true);
  EXPECT_TRUE(window()->state().minimized);
  show_now(*app_);
  hide_now(*app_);
  EXPECT_FALSE(window()->state().visible);
}

TEST_F(NoTrayTest, AHostThatGoesAwayLeavesAShownWindowAlone) {
  start(/*host=*/true);
  apply_window_state(app_);
  app_->pump();
  const auto ops_before = window()->ops().size();
  (void)stderr_of([&] { tray()->set_shown(false); });
  const auto ops = window()->ops();
  EXPECT_EQ(std::vector<std::string>(ops.begin() + ops_before, ops.end()),
            std::vector<std::string>{"is_visible"});
  EXPECT_TRUE(window()->state().visible);
  EXPECT_FALSE(window()->state().minimized);
}

}  // namespace
}  // namespace cinevo::tray
