/*
 * Drives the tray icon, its menu, the settings toggles and the quit sequence on the fake backend.
 * start() builds an app with a hidden main window and a tray; the tests then choose menu items by
 * id or send icon events, pump the loop, and compare the menu, the settings file, the emitted
 * events and the window. Two tests skip start() to create a tray with something it needs left out.
 * The quit tests run on the fake's clock, where a hook can sleep for a day while the exit comes
 * after five seconds.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/fake/fake.h"
#include "tests/support/temp_dir.h"
#include "tray/updater/flow.h"

namespace cinevo::tray {
namespace {

using platform::MenuItem;
using platform::fake::FakeApp;
using namespace std::chrono_literals;

// A tray library on the fake backend with one main window.
class TrayTest : public ::testing::Test {
 protected:
  // The order matters: create_tray needs both the default icon from the context and the state that
  // init registers, and two tests below show it failing without them. A failed ASSERT leaves this
  // helper but not the calling test.
  void start(TrayBaseConfig config = {}, std::vector<std::string> args = {}) {
    builder_ = std::make_unique<platform::fake::FakeBuilder>(std::move(args));
    extend_builder(*builder_);
    platform::AppContext context;
    // Shows up in the menu as "Version 2.0.6".
    context.package.version = "2.0.6";
    context.default_window_icon = platform::Icon{{1, 2, 3}};
    app_ = std::static_pointer_cast<FakeApp>(*builder_->build(context));
    app_->set_app_data_dir(tmp_.path());
    ASSERT_TRUE(builder_->start(app_, nullptr));
    ASSERT_TRUE(init(*app_, config));
    platform::WindowConfig window;
    window.label = "main";
    // Hidden at first, so a window found visible later was shown by the code under test.
    window.visible = false;
    ASSERT_TRUE(app_->create_window(window));
    ASSERT_TRUE(create_tray(app_, std::string("Cinevo")));
  }
  void TearDown() override {
    if (app_) set_quitting(*app_, true);
  }
  std::shared_ptr<platform::fake::FakeTray> tray() { return app_->fake_tray(kTrayId); }
  std::shared_ptr<platform::fake::FakeWindow> window() { return app_->fake_window("main"); }
  std::shared_ptr<TrayBaseState> state() { return app_->state<TrayBaseState>(); }

  // The menu as text: labels, "-" for separators, "[x]"/"[ ]" for checks, "(off)" greyed.
  std::vector<std::string> menu_text() {
    std::vector<std::string> out;
    for (const auto& item : tray()->menu()) {
      if (item.kind == MenuItem::Kind::separator) {
        out.push_back("-");
        continue;
      }
      // A ticked but greyed item would read "[x] Label (off)".
      std::string s = item.kind == MenuItem::Kind::check ? (item.checked ? "[x] " : "[ ] ") : "";
      s += item.label;
      if (!item.enabled) s += " (off)";
      out.push_back(s);
    }
    return out;
  }

  // Declared first and so destroyed last, after the fixture has let go of the app that keeps its
  // files there.
  test::TempDir tmp_;
  std::unique_ptr<platform::fake::FakeBuilder> builder_;
  std::shared_ptr<FakeApp> app_;
};

// Turns off the Hide and Always on Top items, which are offered by default, and adds two items of
// its own.
TrayBaseConfig shell_config() {
  TrayBaseConfig c;
  c.app_name = "Cinevo";
  c.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  c.offer_hide_item = false;
  c.offer_always_on_top_item = false;
  c.setting_defaults = {{"opacity", 1.0}};
  return c;
}

TEST_F(TrayTest, MenuLayouts) {
  start(shell_config());
  EXPECT_EQ(menu_text(), (std::vector<std::string>{"Show Cinevo", "-", "[ ] Start Minimised", "-",
                                                   "Refresh", "Sign Out", "-",
                                                   "Check for Updates", "Version 2.0.6 (off)",
                                                   "Quit"}));
  // The positions match the text above: 4 and 5 are "Refresh" and "Sign Out". Their ids carry an
  // "extra:" prefix that the configuration does not contain.
  std::vector<std::string> ids;
  for (const auto& item : tray()->menu()) ids.push_back(item.id);
  EXPECT_EQ(ids[4], "extra:refresh");
  EXPECT_EQ(ids[5], "extra:sign-out");
  EXPECT_EQ(tray()->config().tooltip, "Cinevo");
  EXPECT_FALSE(tray()->config().menu_on_left_click);
}

TEST_F(TrayTest, MenuWithEverySwitchOnAndNoExtras) {
  TrayBaseConfig c;
  c.app_name = "App";
  start(c);
  // With no extra items their separator goes too, leaving two instead of three.
  EXPECT_EQ(menu_text(),
            (std::vector<std::string>{"Show App", "Hide App", "-", "[ ] Always on Top",
                                      "[ ] Start Minimised", "-", "Check for Updates",
                                      "Version 2.0.6 (off)", "Quit"}));
}

TEST_F(TrayTest, CreateTrayNeedsTheDefaultIcon) {
  builder_ = std::make_unique<platform::fake::FakeBuilder>();
  // An empty context has no icon, and init still succeeds without one.
  app_ = std::static_pointer_cast<FakeApp>(*builder_->build({}));
  app_->set_app_data_dir(tmp_.path());
  ASSERT_TRUE(init(*app_, {}));
  auto st = create_tray(app_, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("default window icon"), std::string::npos);
}

TEST_F(TrayTest, ATrayWithoutTheLibrarysStateEndsTheProcessThroughThePlatform) {
  builder_ = std::make_unique<platform::fake::FakeBuilder>();
  platform::AppContext context;
  context.default_window_icon = platform::Icon{{1, 2, 3}};
  app_ = std::static_pointer_cast<FakeApp>(*builder_->build(context));
  testing::internal::CaptureStderr();
  // init was not called, so the state is missing. The fake records the exit code and returns,
  // which lets the test see that create_tray then fails and leaves no icon behind.
  EXPECT_FALSE(create_tray(app_, std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "state not managed for the field type: TrayBaseState\n");
  EXPECT_EQ(app_->cleanups(), 1);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{101});
  EXPECT_FALSE(app_->fake_tray(kTrayId));
}

TEST_F(TrayTest, TogglesAgreeInMenuFileAndEvent) {
  start(shell_config());
  std::vector<Json> payloads;
  app_->listen("settings:changed",
               [&](const std::string& p) { payloads.push_back(Json::parse(p)); });

  // The effects are checked after pump, which runs the tasks the choice has posted.
  tray()->choose("start-minimised");
  app_->pump();
  EXPECT_EQ(menu_text()[2], "[x] Start Minimised");
  // Read back from disk rather than from the state in memory, to show that the toggle was saved.
  EXPECT_TRUE(Json::parse(*base::read_file(state()->settings_path))["startMinimised"]);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["startMinimised"], true);
  // The same setting also switches starting at login on and off.
  EXPECT_TRUE(*app_->autostart_enabled());
  EXPECT_FALSE(window()->state().visible);  // turning it on leaves the window alone

  tray()->choose("start-minimised");
  app_->pump();
  EXPECT_EQ(menu_text()[2], "[ ] Start Minimised");
  EXPECT_FALSE(Json::parse(*base::read_file(state()->settings_path))["startMinimised"]);
  EXPECT_EQ(payloads.back()["startMinimised"], false);
  EXPECT_FALSE(*app_->autostart_enabled());
  EXPECT_TRUE(window()->state().visible);  // turning it off shows the window
}

TEST_F(TrayTest, AlwaysOnTopToggleAppliesToTheWindow) {
  start();
  tray()->choose("always-on-top");
  app_->pump();
  EXPECT_TRUE(window()->state().always_on_top);
  EXPECT_TRUE(state()->snapshot().always_on_top);
  // Index 3, because the default menu has Show, Hide and a separator above it.
  EXPECT_EQ(menu_text()[3], "[x] Always on Top");
}

TEST_F(TrayTest, ExtraItemsEmitTheirIdWithoutEveryPrefix) {
  start(shell_config());
  std::vector<std::string> actions;
  app_->listen("tray:action", [&](const std::string& p) { actions.push_back(p); });
  // Repeated prefixes are all removed, so "extra:extra:x" gives "x", and a bare "extra:" gives an
  // empty string. The last two ids emit no action. Payloads are JSON text, hence the quotes in the
  // expected values.
  for (const char* id : {"extra:sign-out", "extra:extra:x", "extra:", "version", "unknown"})
    tray()->choose(id);
  EXPECT_EQ(actions, (std::vector<std::string>{"\"sign-out\"", "\"x\"", "\"\""}));
}

TEST_F(TrayTest, CheckForUpdatesAnnouncesItself) {
  start();
  int seen = 0;
  app_->listen("tray:check-updates", [&](const std::string& p) {
    EXPECT_EQ(p, "null");
    ++seen;
  });
  tray()->choose("check-updates");
  EXPECT_EQ(seen, 1);
}

TEST_F(TrayTest, OnlyALeftClickReleaseOrDoubleClickShowsTheWindow) {
  using E = platform::TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // A click counts on release, so pressing alone shows nothing. The double click needs no button
  // state.
  const Case cases[] = {
      {{E::Kind::click, E::Button::left, E::State::up}, true},
      {{E::Kind::double_click, E::Button::left}, true},
      {{E::Kind::click, E::Button::left, E::State::down}, false},
      {{E::Kind::click, E::Button::right, E::State::up}, false},
      {{E::Kind::click, E::Button::middle, E::State::up}, false},
      {{E::Kind::enter}, false},
      {{E::Kind::move}, false},
  };
  start();
  for (const auto& c : cases) {
    // Undoes the show of the case before, which would otherwise make the next one look successful.
    ASSERT_TRUE(window()->hide());
    tray()->icon_event(c.event);
    app_->pump();
    EXPECT_EQ(window()->state().visible, c.shows) << static_cast<int>(c.event.kind);
  }
}

TEST_F(TrayTest, QuitWaitsFiveSecondsForAHookThatNeverReturns) {
  start();
  // The hook hangs for a day of the fake's time.
  ASSERT_TRUE(set_before_quit_hook(*app_, [weak = std::weak_ptr(app_)] {
    // The hook is kept in the app's own state, so a shared pointer here would make the app keep
    // itself alive.
    if (auto app = weak.lock()) app->sleep(24h);
  }));
  tray()->choose("quit");
  // Already set when choose returns, before the quit thread has been given time to finish.
  EXPECT_TRUE(quitting(*app_));
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  EXPECT_EQ(app_->elapsed(), 5s) << "the exit came when the wait for the hook ran out";
  EXPECT_EQ(app_->exit_code(), 0);
  auto waits = app_->waits();
  std::erase(waits, kFirstPageWait);  // the update checker's wait for the first page
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5s}));
  EXPECT_FALSE(app_->get_window("main"));  // destroyed
  EXPECT_FALSE(tray()->visible());
  // The hook has a thread of its own, which is how the quit thread can stop waiting for it.
  const auto names = app_->spawned();
  EXPECT_NE(std::find(names.begin(), names.end(), "quit"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "before-quit"), names.end());
}

TEST_F(TrayTest, QuitRunsTheHookOnceEvenWhenChosenTwice) {
  start();
  // Atomic because the hook runs on another thread than the test.
  std::atomic<int> runs{0};
  ASSERT_TRUE(set_before_quit_hook(*app_, [&] { ++runs; }));
  tray()->choose("quit");
  tray()->choose("quit");
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  // Lets whatever the second choice started finish before the runs are counted.
  ASSERT_TRUE(app_->run_until_idle());
  // Every thread has ended but the update checker, which sleeps for a day.
  EXPECT_EQ(app_->finished_threads(), static_cast<int>(app_->spawned().size()) - 1);
  EXPECT_EQ(runs, 1);
}

TEST_F(TrayTest, QuitWithoutAThreadOnlySetsTheFlag) {
  start();
  // With this thread refused, the hook is not run and the app does not end.
  app_->fail_spawn("quit");
  tray()->choose("quit");
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_TRUE(quitting(*app_));
  EXPECT_FALSE(app_->ended());
}

TEST_F(TrayTest, UpdateRunsTheHookWithoutConsumingIt) {
  start();
  std::atomic<int> runs{0};
  ASSERT_TRUE(set_before_quit_hook(*app_, [&] { ++runs; }));
  // The last argument says whether the hook is used up. Two runs keep it, the third takes it and
  // the fourth finds none: 2 + 1 + 0 = 3.
  run_before_quit_hook(*app_, false);
  run_before_quit_hook(*app_, false);
  run_before_quit_hook(*app_, true);
  run_before_quit_hook(*app_, true);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace cinevo::tray
