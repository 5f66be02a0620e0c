// A Win32 window over the build's engine under Wine, with the stand-in engine: its loads go
// through the shared engine view (the hooks' order, the load policy's error page for what it
// cannot show), its refusals carry the view's prefixes, and the window answers the hit-test with
// the zones of the frame it was configured with.
#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace cinevo::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kPage[] = "<!DOCTYPE html><p>Hold on</p>";
constexpr char kNoEngine[] = "no web engine in this build (the system web view is not available)";

// Page-load events as "<who>:<kind>:<url>", from any thread.
class Log {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Checks every 10 ms for at most 10 s.
  bool wait_for(const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      if (index(line) >= 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  long index(const std::string& line) {
    auto l = lines();
    auto it = std::find(l.begin(), l.end(), line);
    return it == l.end() ? -1 : static_cast<long>(it - l.begin());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

PageLoadHook recorder(Log& log, char who) {
  return [&log, who](WebView&, const PageLoadEvent& e) {
    log.add(std::string(1, who) +
            (e.kind == PageLoadEvent::Kind::started ? ":started:" : ":finished:") + e.url);
  };
}

struct Compressed {
  std::vector<unsigned char> bytes;
  std::size_t size = 0;
};

Compressed compress_page(const std::string& text) {
  Compressed out;
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  out.bytes.resize(n);
  EXPECT_EQ(compress(out.bytes.data(), &n, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size())),
            Z_OK);
  out.bytes.resize(n);
  out.size = text.size();
  return out;
}

// Builds an application with one page, "/index.html", and runs `body` on a thread of its own
// while the loop runs.
void with_app(Log& log, const std::function<void(const std::shared_ptr<App>&)>& body) {
  static const Compressed page = compress_page(kPage);
  auto builder = create_builder({"window-engine-test"});
  builder->on_page_load(recorder(log, 'a'));
  AppContext context;
  context.product_name = "Cinevo Window Engine";
  context.identifier = "org.cinevo.window-engine-test";
  context.assets["/index.html"] = {"text/html", page.bytes.data(), page.bytes.size(), page.size};
  auto built = builder->build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  auto app = *built;
  std::thread driver([&] {
    body(app);
    (void)app->exit(0);
  });
  EXPECT_EQ(builder->run(app, [](const std::shared_ptr<App>&, RunEvent&) {}), 0);
  driver.join();
}

WindowConfig page_window(Log& log) {
  WindowConfig config;
  config.label = "engine";
  config.title = "engine";
  config.url = "index.html";
  config.width = 400;
  config.height = 300;
  config.decorations = false;
  config.frame = FrameGeometry{.bar_height = 28, .bar_buttons_width = 184, .resize_margin = 6};
  config.loading = LoadingLook{.background = 0x102030, .text = 0xf0f0f0, .line = "Hold on"};
  config.on_page_load = recorder(log, 'w');
  return config;
}

TEST(Win32WindowEngine, LoadsGoThroughTheEngineViewInTheHooksOrder) {
  Log log;
  with_app(log, [&](const std::shared_ptr<App>& app) {
    auto window = app->create_window(page_window(log));
    ASSERT_TRUE(window) << window.error();
    auto view = (*window)->webview();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->app(), app);

    // The first page, an application page, is shown and reported: the window's hook first.
    const std::string first = "app://localhost/index.html";
    ASSERT_TRUE(log.wait_for("a:finished:" + first));
    EXPECT_EQ(log.index("w:started:" + first), 0);
    EXPECT_LT(log.index("w:started:" + first), log.index("a:started:" + first));
    EXPECT_LT(log.index("a:started:" + first), log.index("w:finished:" + first));
    EXPECT_LT(log.index("w:finished:" + first), log.index("a:finished:" + first));

    // A page the stand-in cannot show is asked for without a failure; its load ends on the
    // engine's error page, reported as any page's.
    const std::string remote = "https://nowhere.test/";
    ASSERT_TRUE(view->navigate(remote));
    ASSERT_TRUE(log.wait_for("a:finished:" + remote));
    EXPECT_LT(log.index("w:started:" + remote), log.index("w:finished:" + remote));
  });
}

TEST(Win32WindowEngine, WhatNeedsAnEngineFailsWithTheViewsPrefixesAndDestroyedAfterTheWindow) {
  Log log;
  with_app(log, [&](const std::shared_ptr<App>& app) {
    auto window = app->create_window(page_window(log));
    ASSERT_TRUE(window) << window.error();
    auto view = (*window)->webview();
    EXPECT_TRUE(view->evaluate_script("1"));
    EXPECT_EQ(view->cookies().error(), std::string("cookies: ") + kNoEngine);
    EXPECT_EQ(view->clear_browsing_data().error(),
              std::string("clear browsing data: ") + kNoEngine);
    std::atomic<int> managed{0};
    std::string manager_error;
    ASSERT_TRUE(view->with_cookie_manager([&](Result<CookieManager*> m) {
      manager_error = m ? "" : m.error();
      managed = 1;
    }));
    std::atomic<int> left{0};
    ASSERT_TRUE(view->ask_to_leave([&](bool leave) { left = leave ? 1 : 2; }));
    for (int i = 0; i < 1000 && (!managed || !left); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(manager_error, std::string("cookie manager: ") + kNoEngine);
    EXPECT_EQ(left, 1);  // nothing on the stand-in's page can ask to stay

    ASSERT_TRUE((*window)->destroy());
    EXPECT_EQ(view->navigate("index.html").error(), "navigate: web view destroyed");
    EXPECT_EQ(view->cookies().error(), "cookies: web view destroyed");
  });
}

TEST(Win32WindowEngine, TheHitTestAnswersTheConfiguredFrameZones) {
  Log log;
  with_app(log, [&](const std::shared_ptr<App>& app) {
    ASSERT_TRUE(app->create_window(page_window(log)));
    HWND h = FindWindowW(L"CinevoWindow", L"engine");
    ASSERT_NE(h, nullptr);
    RECT client;
    ASSERT_TRUE(GetClientRect(h, &client));
    const int w = client.right;
    const int hgt = client.bottom;
    ASSERT_GT(w, 200);
    struct Case {
      int x, y;
      LRESULT zone;
    };
    // The bar's filler moves the window, its buttons (the last 184 px) are the page's, and the
    // 6 px along each edge resize it.
    const Case cases[] = {
        {w / 2, 14, HTCAPTION}, {w - 100, 14, HTCLIENT},   {w / 2, hgt / 2, HTCLIENT},
        {2, hgt / 2, HTLEFT},   {w - 2, hgt / 2, HTRIGHT}, {w / 2, hgt - 2, HTBOTTOM},
        {w / 2, 2, HTTOP},      {2, 2, HTTOPLEFT},         {w - 2, hgt - 2, HTBOTTOMRIGHT},
    };
    for (const auto& c : cases) {
      POINT p{c.x, c.y};
      ClientToScreen(h, &p);
      EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), c.zone)
          << "at " << c.x << "," << c.y;
    }
  });
}

}  // namespace
}  // namespace cinevo::platform
