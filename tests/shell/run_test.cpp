/*
 * Drives the shell from start-up to exit on a fake platform and checks what it leaves in the
 * window, tray, settings file and exit codes. Fixture tests usually call start(), then move the
 * event loop on with pump(), run_until() or advance(), because much of the work is finished by
 * posted tasks and worker threads. Tests that need a failure inside start-up build app_ by hand
 * and arrange it between build and start. Full runs go through run_with, which returns only a
 * status, so those tests read the application from the builder afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "shell/page/cookies.h"
#include "tests/shell/fixture.h"
#include "tests/shell/page/cookie_fixture.h"

namespace cinevo::shell {
namespace {

using namespace std::chrono_literals;
using test::ShellTest;

TEST_F(ShellTest, StartUpBuildsTheHiddenFramelessMainWindowAndLoadsHome) {
  ASSERT_TRUE(start());
  auto w = main_window();
  ASSERT_TRUE(w);
  const auto s = w->state();
  EXPECT_EQ(s.title, "Cinevo");
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 800);
  EXPECT_TRUE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.shadow);
  EXPECT_EQ(s.background, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(s.user_agent.size(), 117u);
  EXPECT_EQ(s.data_directory, data_dir() / "webview");
  EXPECT_TRUE(base::exists(data_dir() / "webview"));

  // The fatal size check ends the test before the indexing below could read past the end.
  const auto& scripts = main_view()->user_scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_TRUE(scripts[0].all_frames);
  EXPECT_TRUE(scripts[1].all_frames);
  EXPECT_FALSE(scripts[2].all_frames);

  // The window shows once; the start-up worker takes it from the loading page to home.
  ASSERT_TRUE(app_->run_until(
      [&] { return w->state().visible && !main_view()->navigations().empty(); }));
  // Comparing the whole list, not just its first entry, also proves that home was loaded once and
  // nothing else was.
  EXPECT_EQ(main_view()->navigations(), (std::vector<std::string>{"https://www.haldencloud.example/"}));
  // Loading the home page remembers its regional host beside the window settings.
  EXPECT_EQ(*base::read_file(data_dir() / "settings.json"),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
            "  \"quillHost\": \"www.haldencloud.example\"\n}");
  ASSERT_TRUE(tray());
  EXPECT_EQ(tray()->config().tooltip, "Cinevo");
  EXPECT_EQ(builder_->plugin_names(),
            (std::vector<std::string>{"opener", "autostart", "updater", "notification"}));
  EXPECT_TRUE(builder_->single_instance_asked());
}

// An engine that cannot show the loading page paints this look instead: it must be the page's.
TEST(LoadingLook, IsTheLoadingPagesColoursAndLine) {
  const auto context = app::build_context();
  const auto page = platform::asset_text(context.assets.at("/index.html"));
  ASSERT_TRUE(page);
  const auto look = loading_look(build::product_name);
  const auto css = [](std::uint32_t rgb) {
    // "#", six digits and the terminating NUL fill the eight bytes exactly. The %06x keeps leading
    // zeros, so 0x00ff10 becomes "#00ff10", as a stylesheet writes it.
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(rgb));
    return std::string(text);
  };
  EXPECT_NE(page->find("background: " + css(look.background) + ";"), std::string::npos) << *page;
  // The leading space keeps a property such as background-color from matching in place of the text
  // colour.
  EXPECT_NE(page->find(" color: " + css(look.text) + ";"), std::string::npos) << *page;
  EXPECT_EQ(look.line, "Loading Cinevo…");
  EXPECT_NE(page->find("<p>" + look.line + "</p>"), std::string::npos) << *page;
}

TEST_F(ShellTest, AStartUrlThatDoesNotParseFallsBackToTheGlobalHost) {
  ASSERT_TRUE(start({"cinevo"}, "::not a url::"));
  ASSERT_TRUE(app_->run_until([&] { return !main_view()->navigations().empty(); }));
  EXPECT_EQ(main_view()->navigations()[0], "https://www.haldencloud.example/");
}

class StoredOpacity : public ShellTest {
  // The file has to be in place before start-up reads it. A failed assertion here returns from
  // this hook only, not from the test that uses it.
  void before_start() override {
    ASSERT_TRUE(base::create_dirs(data_dir()));
    ASSERT_TRUE(base::write_file(data_dir() / "settings.json", R"({"opacity": 0.5})"));
  }
};

// 0.5 is a value that loading alone keeps, so 1.0 in the file shows that start-up itself resets
// the opacity and saves it. Alpha 255 is the same full opacity on the window.
TEST_F(StoredOpacity, EveryStartIsFullyOpaqueAndSaysSo) {
  ASSERT_TRUE(start());
  EXPECT_EQ(main_window()->state().alpha, 255);
  EXPECT_EQ(nlohmann::json::parse(*base::read_file(data_dir() / "settings.json"))["opacity"], 1.0);
}

TEST_F(ShellTest, WithoutADataDirectoryTheWebViewDataGoesToTheWorkingDirectory) {
  // The application is put together by hand because the data directory has to be made to fail
  // after build and before start.
  builder_ = std::make_unique<platform::fake::FakeBuilder>();
  configure(*builder_, {"Cinevo", build::start_url});
  app_ = std::static_pointer_cast<platform::fake::FakeApp>(*builder_->build(app::build_context()));
  // A refused updater thread does not stop start-up: the start below still succeeds.
  app_->fail_spawn("updater");
  app_->set_app_data_dir(base::fail("no home"));
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // since a fatal failure returns at once and would leave later tests in a directory that is about
  // to be removed.
  std::filesystem::current_path(tmp_.path());
  const auto st = builder_->start(app_, handle_run_event);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st) << st.error();
  // The stored path stays relative, while the file below is looked up by its full path because the
  // working directory has already been restored.
  EXPECT_EQ(main_window()->state().data_directory, std::filesystem::path(".") / "webview");
  EXPECT_TRUE(base::exists(tmp_.path() / "settings.json"));
}

// The test above starts successfully with the updater thread refused, so the failure expected here
// comes from the second refused spawn.
TEST_F(ShellTest, FailingToStartTheRestoreWorkerFailsStartUp) {
  builder_ = std::make_unique<platform::fake::FakeBuilder>();
  configure(*builder_, {"Cinevo", build::start_url});
  app_ = std::static_pointer_cast<platform::fake::FakeApp>(*builder_->build(app::build_context()));
  app_->fail_spawn("updater");
  app_->set_app_data_dir(data_dir());
  app_->fail_spawn("");
  EXPECT_FALSE(builder_->start(app_, handle_run_event));
}

TEST_F(ShellTest, StartedMinimisedTheWindowStaysHiddenButHomeStillLoads) {
  ASSERT_TRUE(start({"cinevo", "--start-minimised"}));
  ASSERT_TRUE(app_->run_until([&] { return !main_view()->navigations().empty(); }));
  // Past every moment a start-up show could come (the watchdog's last try is at 1.75 s).
  ASSERT_TRUE(app_->advance(10s));
  EXPECT_FALSE(main_window()->state().visible);
  // The pump runs what the menu choice posts before the window state is read.
  tray()->choose("show");
  app_->pump();
  EXPECT_TRUE(main_window()->state().visible);
}

TEST_F(ShellTest, ClosingTheMainWindowHidesItUntilQuitting) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  // The return value says whether the close goes through. False means that it was held back, and
  // the window is then hidden but not destroyed, so it can be shown again from the tray.
  EXPECT_FALSE(main_window()->request_close());
  app_->pump();
  EXPECT_FALSE(main_window()->state().visible);
  EXPECT_FALSE(main_window()->state().destroyed);
  EXPECT_FALSE(tray::window_flags(*app_).window_visible);

  tray()->choose("show");
  app_->pump();
  EXPECT_TRUE(main_window()->state().visible);

  // The same request is let through once the quitting flag is set. Without the flag a close only
  // hides the window.
  tray::set_quitting(*app_, true);
  EXPECT_TRUE(main_window()->request_close());
}

// Holding back a close depends on the label: a window that is not "main" closes without the
// quitting flag.
TEST_F(ShellTest, OtherWindowsCloseNormally) {
  ASSERT_TRUE(start());
  platform::WindowConfig config;
  config.label = "other";
  ASSERT_TRUE(app_->create_window(config));
  EXPECT_TRUE(app_->fake_window("other")->request_close());
}

// Gaining focus sets the flag and losing it clears it, although the test neither shows nor hides
// the window. The flag therefore must not be read as a copy of state().visible.
TEST_F(ShellTest, FocusChangesOfTheMainWindowSetTheVisibilityFlag) {
  ASSERT_TRUE(start());
  main_window()->set_focused(true);
  EXPECT_TRUE(tray::window_flags(*app_).window_visible);
  main_window()->set_focused(false);
  EXPECT_FALSE(tray::window_flags(*app_).window_visible);
}

TEST_F(ShellTest, TheFirstExitIsHeldBackOnceWhileTheSessionIsSaved) {
  ASSERT_TRUE(start());
  // The handler answers by writing prevent_exit into the event, so each request needs an event of
  // its own.
  platform::RunEvent first{platform::RunEvent::Kind::exit_requested, 0};
  handle_run_event(app_, first);
  platform::RunEvent second{platform::RunEvent::Kind::exit_requested, 0};
  handle_run_event(app_, second);
  EXPECT_TRUE(first.prevent_exit);
  EXPECT_FALSE(second.prevent_exit);
  // One "exit-persist" thread for two requests shows that the second one passes without starting
  // another save.
  const auto names = app_->spawned();
  EXPECT_EQ(std::count(names.begin(), names.end(), "exit-persist"), 1);
}

TEST_F(ShellTest, ExitRequestsEndWithCodeZeroAfterTheSave) {
  // What cookies.json held when the exit went through.
  std::optional<std::string> saved_at_exit;
  // The file is read while the exit event is being delivered, which proves that the save came
  // before the exit and not merely at some point in the test.
  observe_run_event_ = [&](const platform::RunEvent& event) {
    if (event.kind != platform::RunEvent::Kind::exit) return;
    auto stored = page::load_cookie_file(data_dir() / "cookies.json");
    // Three outcomes stay distinct: no value means no exit event came, an empty string means there
    // were no stored cookies, and anything else is the saved value.
    saved_at_exit = stored && !stored->empty() ? stored->front().value : "";
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(app_->run_until([&] { return !main_view()->navigations().empty(); }));
  // Start-up work is drained before the jar is filled, so that only the exit can account for the
  // saved cookie.
  ASSERT_TRUE(app_->run_until_idle());
  main_view()->set_jar(
      {test::engine_cookie("X-HALDEN-SESSION-TOKEN", "signed-in", "haldencloud.example")});
  ASSERT_FALSE(base::exists(data_dir() / "cookies.json")) << "nothing saved before the exit";

  // The request with code 3 is held back for the save, and a second one with code 0 follows it.
  // The recorded requests are therefore 3 then 0, and the process ends with 0.
  ASSERT_TRUE(app_->exit(3));
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  EXPECT_EQ(saved_at_exit, "signed-in");
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(app_->exit_requests(), (std::vector<std::optional<int>>{3, 0}));
  EXPECT_TRUE(tray::quitting(*app_));
  EXPECT_FALSE(tray()->visible());  // clean-up removed the icon
}

TEST_F(ShellTest, AnExitThatCannotBeAskedForEndsTheProcessAfterTheSave) {
  ASSERT_TRUE(start());
  // With the exit request refused, the worker cannot end through the event loop. It reports the
  // error, cleans up once and ends the process directly with code 0, which exit_codes() records.
  app_->failures().fail("exit", "the event loop has ended");
  testing::internal::CaptureStderr();
  platform::RunEvent first{platform::RunEvent::Kind::exit_requested, 0};
  handle_run_event(app_, first);
  ASSERT_TRUE(app_->run_until([&] { return !app_->exit_codes().empty(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quill] exit: the event loop has ended\n"), std::string::npos) << err;
  EXPECT_EQ(app_->cleanups(), 1);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
}

TEST_F(ShellTest, WithoutAnExitPersistThreadTheNextExitGoesThrough) {
  ASSERT_TRUE(start());
  // The first exit is still held back although its worker cannot start. Going idle without ending
  // shows that nobody repeats the request, so the next one has to pass, and it keeps its own code
  // 7.
  app_->fail_spawn("exit-persist");
  ASSERT_TRUE(app_->exit(0));
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_FALSE(app_->ended());
  ASSERT_TRUE(app_->exit(7));
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  EXPECT_EQ(app_->exit_code(), 7);
}

TEST_F(ShellTest, QuittingLetsTheExitThrough) {
  ASSERT_TRUE(start());
  // Quitting from the tray skips the hold: there is a single exit request and no "exit-persist"
  // thread.
  tray()->choose("quit");
  ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(app_->exit_requests().size(), 1u);
  EXPECT_FALSE(app_->get_window("main"));
  const auto names = app_->spawned();
  EXPECT_EQ(std::count(names.begin(), names.end(), "exit-persist"), 0);
}

TEST_F(ShellTest, ASecondLaunchShowsTheRunningCopy) {
  ASSERT_TRUE(start({"cinevo", "--start-minimised"}));
  // Waiting past the start-up moments first means that a visible window can only come from the
  // second launch.
  ASSERT_TRUE(app_->advance(10s));
  EXPECT_FALSE(main_window()->state().visible);
  app_->second_instance({"cinevo", "whatever"}, "/elsewhere");
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
}

// A fake builder that prepares the application it builds, for runs through run_with.
class PreparedBuilder : public platform::fake::FakeBuilder {
 public:
  // The callable is kept until build() runs, so locals that it captures by reference must outlive
  // the run.
  explicit PreparedBuilder(std::function<void(platform::fake::FakeApp&)> prepare)
      : prepare_(std::move(prepare)) {}
  // prepare_ runs only after a successful build, because app() is the object that build made. It
  // runs before the result is returned, so the failures it sets are in place when set-up begins.
  base::Result<std::shared_ptr<platform::App>> build(platform::AppContext context) override {
    auto app = FakeBuilder::build(std::move(context));
    if (app) prepare_(*this->app());
    return app;
  }

 private:
  std::function<void(platform::fake::FakeApp&)> prepare_;
};

// A setup step that fails ends the setup there with that step's error, unchanged, and the run
// hands back the platform's status for it: nothing after the step runs.
TEST_F(ShellTest, ASetupStepThatFailsEndsTheRunWithItsErrorAndNothingAfterIt) {
  struct Case {
    const char* step;
    std::function<void(platform::fake::FakeApp&)> fail;
    std::string error;
    bool window;  // the step after which the main window exists
  };
  const auto data = data_dir();
  // The cases follow the order of set-up: settings, window, tray. Only a tray failure comes late
  // enough for the main window to exist.
  const Case cases[] = {
      {"settings",
       [&](platform::fake::FakeApp&) {
         ASSERT_TRUE(base::create_dirs(data));
         ASSERT_TRUE(base::write_file(data / "settings.json", "{\"opacity\": \"\xff\"}"));
       },
       "stream did not contain valid UTF-8", false},
      {"window", [](platform::fake::FakeApp& a) { a.failures().fail("create_window", "no window"); },
       "create window: no window", false},
      {"tray", [](platform::fake::FakeApp& a) { a.failures().fail("create_tray", "no tray"); },
       "tray icon: no tray", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The first case leaves an unreadable settings file behind, which would stop the later cases
    // before they reached their own step.
    std::filesystem::remove_all(data);
    PreparedBuilder builder([&](platform::fake::FakeApp& a) {
      a.set_app_data_dir(data);
      a.fail_spawn("updater");
      c.fail(a);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_with(builder, {"Cinevo", build::start_url}, app::build_context()), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: " + c.error + "\n");
    auto app = builder.app();
    ASSERT_TRUE(app);
    EXPECT_EQ(static_cast<bool>(app->fake_window("main")), c.window);
    EXPECT_FALSE(app->fake_tray(tray::kTrayId));
    // No restore worker, no update checker, no start-up watchdog.
    EXPECT_EQ(app->spawned(), std::vector<std::string>{});
    // Only the tray case gets in here: its window was created but never shown or sent to a page.
    if (auto w = app->fake_window("main")) {
      EXPECT_FALSE(w->state().visible);
      EXPECT_TRUE(w->fake_webview()->navigations().empty());
    }
  }
}

}  // namespace
}  // namespace cinevo::shell

namespace cinevo::shell {
namespace {

TEST(ShellBuild, AnUpdaterEndpointThatIsNotHttpsStopsStartUp) {
  for (const char* endpoint : {"http://releases.cinevo.example/latest.json",
                               "ftp://releases.cinevo.example/latest.json"}) {
    auto context = app::build_context();
    // The endpoint is refused while the application is built, before any set-up, yet the status is
    // the same 101. The context is moved into the run, so each round builds a new one.
    context.plugins["updater"]["endpoints"] = {endpoint};
    platform::fake::FakeBuilder builder;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_with(builder, {"Cinevo", build::start_url}, std::move(context)), 101);
    // Workers of earlier cases in this process may still be writing lines of their own.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "error while building the application: The configured updater endpoint must use a "
        "secure protocol like `https`.\n";
    // The message must start a line: either at the very beginning of the output, which rfind with
    // position 0 tests, or right after a newline.
    EXPECT_TRUE(err.rfind(line, 0) == 0 || err.find("\n" + line) != std::string::npos) << err;
  }
}

}  // namespace
}  // namespace cinevo::shell
