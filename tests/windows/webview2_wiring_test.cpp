// The program's own wiring over the Win32 backend and the real WebView2 driver, under Wine,
// with the runtime's test double beside this program: the shell's setup, hooks and workers as
// the product runs them. The test thread plays the user and the page through the double and
// reads what the program asked of the engine from the double's log.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "base/completion.h"
#include "cinevo/build_config.h"
#include "platform/builder.h"
#include "shell/shell.h"
#include "tests/support/watchdog.h"
#include "tests/windows/webview2_double/double_api.h"
#include "tray/tray.h"
#include "tray/window_state.h"

namespace cinevo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHome[] = "https://www.haldencloud.example";
constexpr char kSession[] = "X-HALDEN-SESSION-TOKEN";

template <class F>
F double_call(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"WebView2Loader.dll"), name)));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Index of the first line starting with `start`, -1 when none.
int find(const std::vector<std::string>& lines, const std::string& start, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[static_cast<std::size_t>(i)].rfind(start, 0) == 0) return i;
  return -1;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Webview2Wiring : public ::testing::Test {
 protected:
  // The double's state is the loop thread's: every look at it is made there.
  std::vector<std::string> log() {
    auto reply = std::make_shared<base::OneShot<std::string>>();
    if (!app_->post([reply] { reply->send(double_call<DoubleLog>("double_log")()); }))
      return {};
    auto got = reply->wait_for(10s);
    return got ? lines_of(*got) : std::vector<std::string>{};
  }
  void on_loop(std::function<void()> step) { ASSERT_TRUE(app_->post(std::move(step))); }

  // Waits (bounded) until `pred` holds of the double's log; the log at that moment.
  std::vector<std::string> wait_log(const std::function<bool(const std::vector<std::string>&)>& pred,
                                    const char* what) {
    std::vector<std::string> l;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      l = log();
      if (pred(l)) return l;
      std::this_thread::sleep_for(20ms);
    }
    std::string seen;
    for (const auto& x : l) seen += x + "\n";
    ADD_FAILURE() << "timed out waiting for " << what << "; the double's log:\n" << seen;
    return l;
  }
  std::vector<std::string> wait_line(const std::string& start) {
    return wait_log([&](const auto& l) { return find(l, start) >= 0; }, start.c_str());
  }

  // Runs the program until `drive` (on a thread of its own) has done; `before` sees the
  // application once it is built, before its setup runs.
  void run(const std::function<void(const fs::path& data)>& before,
           const std::function<void()>& drive) {
    auto builder = platform::create_builder({"cinevo"});
    shell::configure(*builder, {build::product_name, build::start_url});
    auto context = app::build_context();
    // A data folder and single-instance claim of its own, apart from the program's tests.
    context.identifier = "org.cinevo.webview2-wiring";
    auto app = builder->build(std::move(context));
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    auto data = app_->app_data_dir();
    ASSERT_TRUE(data) << data.error();
    fs::remove_all(*data);
    fs::create_directories(*data);
    if (before) before(*data);
    std::thread driver;
    const int code = builder->run(app_, [&](const std::shared_ptr<platform::App>& a,
                                            platform::RunEvent& event) {
      if (event.kind == platform::RunEvent::Kind::ready && !driver.joinable()) {
        driver = std::thread([this, drive] {
          drive();
          tray::set_quitting(*app_, true);
          (void)app_->exit(0);
        });
      }
      shell::handle_run_event(a, event);
    });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(code, 0);
  }

  static void write_session_cookie(const fs::path& data) {
    std::ofstream(data / "cookies.json")
        << R"([{"url":"https://www.haldencloud.example/","name":")" << kSession
        << R"(","value":"s3cret","domain":".haldencloud.example","path":"/","secure":true,)"
           R"("httpOnly":true,"sameSite":"lax","expirationDate":4102444800}])";
  }

  std::shared_ptr<platform::App> app_;
};

TEST_F(Webview2Wiring, RestorePutsTheCookiesThroughTheCookieManagerBeforeTheHomePageLoads) {
  run(write_session_cookie, [&] {
    const auto l = wait_line(std::string("NavigationCompleted ") + kHome);
    const int added = find(l, std::string("AddOrUpdateCookie ") + kSession + " .haldencloud.example/");
    const int home = find(l, std::string("Navigate ") + kHome);
    ASSERT_GE(added, 0);
    ASSERT_GE(home, 0);
    EXPECT_LT(added, home) << "the home page loaded before the cookie was put back";
    // The first page, the loading page, came before both.
    EXPECT_LT(find(l, "Navigate https://app.localhost/index.html"), added);
  });
}

TEST_F(Webview2Wiring, TheChromeSentinelIsCancelledAndActedOn) {
  run({}, [&] {
    (void)wait_line(std::string("NavigationCompleted ") + kHome);
    HWND main = FindWindowW(L"CinevoWindow", L"Cinevo");
    ASSERT_NE(main, nullptr);
    for (int i = 0; i < 500 && !IsWindowVisible(main); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(IsWindowVisible(main)) << "the main window was never shown";
    const std::string close = std::string(kHome) + "/__quill_win_chrome__/close";
    on_loop([close] {
      (void)double_call<DoubleSimulateNavigation>("double_simulate_navigation")(close.c_str(), 1, 1);
    });
    (void)wait_line("navigation cancelled " + close);
    // The close action hides the window to the tray.
    for (int i = 0; i < 500 && IsWindowVisible(main); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(IsWindowVisible(main));
  });
}

TEST_F(Webview2Wiring, ADownloadLandsUnderAReservedNameBesideAnExistingFile) {
  run({}, [&] {
    (void)wait_line(std::string("NavigationCompleted ") + kHome);
    auto downloads = app_->downloads_dir();
    ASSERT_TRUE(downloads) << downloads.error();
    const fs::path existing = *downloads / "wiring-report.pdf";
    std::ofstream(existing) << "older";
    on_loop([] {
      double_call<DoubleSimulateDownload>("double_simulate_download")(
          "https://www.haldencloud.example/files/wiring-report.pdf",
          "C:\\engine\\Downloads\\wiring-report.pdf", "newer");
    });
    const auto l = wait_line("download completed ");
    const std::string line = l[static_cast<std::size_t>(find(l, "download completed "))];
    const fs::path landed = line.substr(std::string("download completed ").size());
    EXPECT_EQ(landed.filename(), fs::path("wiring-report (1).pdf"));
    EXPECT_EQ(read(landed), "newer");
    EXPECT_EQ(read(existing), "older");
    std::error_code ec;
    fs::remove(landed, ec);
    fs::remove(existing, ec);
  });
}

TEST_F(Webview2Wiring, SignOutClearsTheEngineAndGoesHome) {
  // The sign-out once left the program unable to end; this fails the case instead of the run.
  Watchdog watchdog(20s);
  run(write_session_cookie, [&] {
    (void)wait_line(std::string("NavigationCompleted ") + kHome);
    HWND main = FindWindowW(L"CinevoWindow", L"Cinevo");
    ASSERT_NE(main, nullptr);
    on_loop([this] { tray::hide_now(*app_); });
    for (int i = 0; i < 500 && IsWindowVisible(main); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(IsWindowVisible(main));
    const std::size_t before = log().size();

    // As the tray menu's "Sign Out" item does: from a thread that is not the loop's.
    ASSERT_TRUE(app_->emit("tray:action", "sign-out"));
    // Showing the window is the sign-out's last step.
    for (int i = 0; i < 500 && !IsWindowVisible(main); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(IsWindowVisible(main)) << "the sign-out never showed the window";
    auto l = wait_log(
        [&](const auto& x) {
          return find(x, std::string("NavigationCompleted ") + kHome, static_cast<int>(before)) >= 0;
        },
        "the home page after the sign-out");
    const int from = static_cast<int>(before);
    const int listed = find(l, "GetCookies \"\"", from);
    const int deleted = find(l, std::string("DeleteCookiesWithDomainAndPath ") + kSession +
                                    " .haldencloud.example /", from);
    const int cleared = find(l, "ClearBrowsingDataAll", from);
    const int home = find(l, std::string("Navigate ") + kHome, from);
    ASSERT_GE(listed, 0);
    ASSERT_GE(deleted, 0);
    ASSERT_GE(cleared, 0);
    ASSERT_GE(home, 0);
    // The tracked cookie one by one, then the engine's data as a whole, then home.
    EXPECT_LT(listed, deleted);
    EXPECT_LT(deleted, cleared);
    EXPECT_LT(cleared, home);
    EXPECT_EQ(find(l, "ClearBrowsingDataAll", cleared + 1), -1);

    auto jar = std::make_shared<base::OneShot<std::string>>();
    on_loop([jar] { jar->send(double_call<DoubleCookiesJson>("double_cookies_json")()); });
    const auto cookies = jar->wait_for(10s);
    ASSERT_TRUE(cookies);
    EXPECT_EQ(*cookies, "[]");
    auto data = app_->app_data_dir();
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(read(*data / "cookies.json"), "[]");
  });
}

}  // namespace
}  // namespace cinevo::test
