/*
 * Drives the tray's show, hide, opacity and start-up code against a fake platform whose clock and
 * event loop the test moves by hand. The fixture builds a fresh app and adds hidden windows; a
 * test then calls a tray function and reads back the window's state, its log of operations and the
 * shared window flags. The functions ending in _now act before they return. Work that goes through
 * the event loop needs pump, advance or run_until before its effect can be checked.
 */
#include "tray/window_state.h"

#include <gtest/gtest.h>

#include "platform/fake/fake.h"
#include "tests/support/temp_dir.h"
#include "tray/tray.h"

namespace cinevo::tray {
namespace {

using platform::fake::FakeApp;
using namespace std::chrono_literals;

class WindowStateTest : public ::testing::Test {
 protected:
  // Replaces the builder and app, so a test may call it more than once, but windows from an
  // earlier call belong to the earlier app. The builder is extended before it builds, and the data
  // directory is set before start and init so that both see the temporary one. It returns void
  // because the ASSERT macros need that; a failure there leaves this helper, not the test that
  // called it.
  void build(std::vector<std::string> args = {}) {
    builder_ = std::make_unique<platform::fake::FakeBuilder>(std::move(args));
    extend_builder(*builder_);
    app_ = std::static_pointer_cast<FakeApp>(*builder_->build({}));
    app_->set_app_data_dir(tmp_.path());
    ASSERT_TRUE(builder_->start(app_, nullptr));
    ASSERT_TRUE(init(*app_, {}));
  }
  // The window starts invisible, so a visible one later proves that a show took place.
  std::shared_ptr<platform::fake::FakeWindow> add_window(const std::string& label = "main") {
    platform::WindowConfig config;
    config.label = label;
    config.visible = false;
    config.url = "index.html";
    // The window's own first page stays under way: these tests deliver page loads by hand.
    app_->on_web_view_created([](platform::fake::FakeWebView& view) { view.hold_loads(true); });
    EXPECT_TRUE(app_->create_window(config));
    return app_->fake_window(label);
  }
  // Overwrites all three settings under their lock, so pass 1.0 and false for those a test doesn't
  // care about.
  void set(double opacity, bool on_top, bool minimised) {
    auto state = app_->state<TrayBaseState>();
    std::lock_guard lock(state->settings_lock);
    state->settings.opacity = opacity;
    state->settings.always_on_top = on_top;
    state->settings.start_minimised = minimised;
  }
  // Leaves out the 10 ms pauses between looks for a window, so that what remains is the watchdog's
  // own schedule.
  std::vector<std::chrono::milliseconds> delays_of(const std::string& thread) {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& d : app_->delays())
      if (d.thread == thread && d.duration != 10ms) out.push_back(d.duration);
    return out;
  }
  WindowFlags& flags() { return window_flags(*app_); }

  test::TempDir tmp_;
  std::unique_ptr<platform::fake::FakeBuilder> builder_;
  std::shared_ptr<FakeApp> app_;
};

TEST_F(WindowStateTest, ShowRestoresFocusesAndLeavesTheWindowNotTopmost) {
  build();
  auto w = add_window();
  ASSERT_TRUE(w->minimize());
  show_now(*app_);
  const auto s = w->state();
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_TRUE(s.focused);
  const auto ops = w->ops();
  // Only the last four operations matter here. Turning topmost on and off around the focus call
  // raises the window without leaving it pinned, and the opacity is applied after that.
  const std::vector<std::string> tail(ops.end() - 4, ops.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"set_always_on_top(1)", "set_focus",
                                            "set_always_on_top(0)", "apply_native_alpha(255)"}));
  EXPECT_TRUE(flags().window_visible);
  EXPECT_TRUE(flags().window_shown_once);
}

TEST_F(WindowStateTest, ShowWithAlwaysOnTopOnlyFocuses) {
  build();
  auto w = add_window();
  set(1.0, true, false);
  ASSERT_TRUE(w->set_always_on_top(true));
  show_now(*app_);
  EXPECT_TRUE(w->state().always_on_top);
  // The final state alone would miss a topmost flag dropped and set again, so the whole log is
  // searched.
  for (const auto& op : w->ops()) EXPECT_NE(op, "set_always_on_top(0)");
}

TEST_F(WindowStateTest, ShowLooksSixTimesThenGivesUp) {
  build();
  show_now(*app_);
  // No window was added. Six looks have five pauses between them, hence five delays.
  EXPECT_EQ(app_->delays().size(), 5u);
  EXPECT_FALSE(flags().window_shown_once);
}

TEST_F(WindowStateTest, ShowFindsAnotherWindowWhenNoneHasTheLabel) {
  build();
  auto other = add_window("other");
  show_now(*app_);
  EXPECT_TRUE(other->state().visible);
}

TEST_F(WindowStateTest, FailingWindowCommandsDoNotStopTheShow) {
  build();
  auto w = add_window();
  // Set before the show, so the show has to carry on past both errors and still record itself in
  // the flags.
  w->failures().fail("unminimize");
  w->failures().fail("bring_to_front");
  show_now(*app_);
  EXPECT_TRUE(w->state().visible);
  EXPECT_TRUE(flags().window_shown_once);
}

TEST_F(WindowStateTest, HideHidesNativelyFirst) {
  build();
  auto w = add_window();
  show_now(*app_);
  hide_now(*app_);
  const auto ops = w->ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()),
            (std::vector<std::string>{"hide_native", "hide"}));
  EXPECT_FALSE(w->state().visible);
  EXPECT_FALSE(flags().window_visible);
  // Hiding clears window_visible only; window_shown_once tells that a show has happened at some
  // time.
  EXPECT_TRUE(flags().window_shown_once);
}

TEST_F(WindowStateTest, OpacityUsesTheWindowAlphaOrFallsBackToThePage) {
  struct Case {
    double x;
    bool native;
    int alpha;
    const char* script;
  };
  // With native support, 0.5 gives 0.5 * 255 = 127.5, rounded to 128, and the page's own opacity
  // is cleared so the two don't add up. Without it alpha stays 255 and the page takes the value.
  // 1.7 gives the same result as 1.0.
  const Case cases[] = {
      {1.0, true, 255, "document.documentElement.style.opacity = '';"},
      {0.5, true, 128, "document.documentElement.style.opacity = '';"},
      {0.5, false, 255, "document.documentElement.style.opacity = '0.5';"},
      {1.0, false, 255, "document.documentElement.style.opacity = '';"},
      {1.7, false, 255, "document.documentElement.style.opacity = '';"},
      {0.35, false, 255, "document.documentElement.style.opacity = '0.35';"},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps alpha and scripts from carrying over.
    build();
    auto w = add_window();
    w->set_native_alpha_supported(c.native);
    apply_opacity(*app_, c.x);
    EXPECT_EQ(w->state().alpha, c.alpha) << c.x;
    // Must be an ASSERT, as back() on an empty list is undefined.
    ASSERT_FALSE(w->fake_webview()->scripts().empty());
    EXPECT_EQ(w->fake_webview()->scripts().back(), c.script) << c.x;
  }
}

TEST_F(WindowStateTest, StartUpShowsOnceAndTheWatchdogStandsDown) {
  build();
  auto w = add_window();
  apply_window_state(app_);
  ASSERT_TRUE(app_->run_until([&] { return w->state().visible; }));
  EXPECT_EQ(app_->elapsed(), 0ms) << "the posted show comes before the watchdog's first look";
  // Past the watchdog's whole schedule: it looked once, found the window shown and ended.
  ASSERT_TRUE(app_->advance(2s));
  EXPECT_EQ(delays_of(""), (std::vector<std::chrono::milliseconds>{150ms}));
  EXPECT_EQ(app_->finished_threads(), 1);
  // A second call changes nothing at start-up.
  ASSERT_TRUE(w->hide());
  // The window was hidden directly just before, so a show posted by this call would make it
  // visible again within the two seconds.
  apply_window_state(app_);
  ASSERT_TRUE(app_->advance(2s));
  EXPECT_FALSE(w->state().visible);
}

TEST_F(WindowStateTest, WatchdogKeepsTryingOnItsScheduleWhileNoWindowShows) {
  build();
  apply_window_state(app_);
  ASSERT_TRUE(app_->run_until([&] { return app_->finished_threads() == 1; }));
  // The thread may end with its last show still on the loop. Running until idle lets that show
  // finish its looks, which the count below includes.
  ASSERT_TRUE(app_->run_until_idle());
  // The waits add up to 1750 ms, which is why the other tests advance by 2 s to get past them.
  EXPECT_EQ(delays_of(""), (std::vector<std::chrono::milliseconds>{150ms, 400ms, 1200ms}));
  // Each try looks for the window six times, 10 ms apart, on the loop.
  const auto delays = app_->delays();
  // The test's own thread runs the loop, so its id picks out pauses made there.
  const auto looks = std::count_if(delays.begin(), delays.end(), [](const auto& d) {
    return d.duration == 10ms && d.id == std::this_thread::get_id();
  });
  EXPECT_EQ(looks, 4 * 5) << "the first show and one after each of the watchdog's three tries";
}

TEST_F(WindowStateTest, StartMinimisedKeepsTheWindowHidden) {
  // The command-line switch and the saved setting are tried separately; either one alone must keep
  // the window hidden.
  for (bool by_switch : {true, false}) {
    build(by_switch ? std::vector<std::string>{"cinevo", "--start-minimised"}
                    : std::vector<std::string>{"cinevo"});
    auto w = add_window();
    if (!by_switch) set(1.0, false, true);
    apply_window_state(app_);
    // A finished page load is another way to get shown, so it has to respect the minimised start
    // too.
    handle_page_load(*w->webview(), {platform::PageLoadEvent::Kind::finished, "https://x/"});
    ASSERT_TRUE(app_->advance(2s));
    EXPECT_FALSE(w->state().visible) << by_switch;
    EXPECT_TRUE(app_->spawned().empty()) << "no watchdog";
  }
}

TEST_F(WindowStateTest, SwitchMustMatchExactly) {
  build({"cinevo", "--Start-Minimised", "--start-minimised=1"});
  EXPECT_FALSE(launched_minimised(*app_));
}

TEST_F(WindowStateTest, PageLoadShowsOnlyTheFirstTimeAndOnlyWhenFinished) {
  build();
  auto w = add_window();
  auto view = w->webview();
  handle_page_load(*view, {platform::PageLoadEvent::Kind::started, "https://x/"});
  // Lets a posted show run; without this the check below would pass whatever the handler did.
  app_->pump();
  EXPECT_FALSE(w->state().visible);
  handle_page_load(*view, {platform::PageLoadEvent::Kind::finished, "https://x/"});
  app_->pump();
  EXPECT_TRUE(w->state().visible);
  hide_now(*app_);
  handle_page_load(*view, {platform::PageLoadEvent::Kind::finished, "https://x/other"});
  app_->pump();
  EXPECT_FALSE(w->state().visible);  // a hidden window stays hidden
}

TEST_F(WindowStateTest, PageLoadOfAnotherWindowShowsNothing) {
  build();
  add_window();
  auto other = add_window("other");
  handle_page_load(*other->webview(), {platform::PageLoadEvent::Kind::finished, "https://x/"});
  app_->pump();
  // The flag is checked rather than one window, since a show of either would set it.
  EXPECT_FALSE(flags().window_shown_once);
}

TEST_F(WindowStateTest, SecondLaunchShowsTheWindow) {
  build({"cinevo", "--start-minimised"});
  auto w = add_window();
  // The first launch's switch does not hold back a second launch, whose arguments lack it.
  app_->second_instance({"cinevo"}, "/");
  app_->pump();
  app_->pump();
  EXPECT_TRUE(w->state().visible);
}

TEST_F(WindowStateTest, ShowAndHideRunInPlaceOnceTheLoopIsGone) {
  build();
  auto w = add_window();
  ASSERT_TRUE(app_->exit(0));
  app_->pump();
  ASSERT_TRUE(app_->ended());
  // The loop has ended and nothing is pumped after this, so the show and the hide must do their
  // work before returning.
  show_main_window(app_);
  EXPECT_TRUE(w->state().visible);
  hide_main_window(app_);
  EXPECT_FALSE(w->state().visible);
}

}  // namespace
}  // namespace cinevo::tray
