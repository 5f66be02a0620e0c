// A bare application with the tray library's state and a "main" window on the fake backend, for
// the cookie, region and session operations on their own (no start-up worker, no poll).
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "app/config.h"
#include "platform/fake/fake.h"
#include "shell/page/cookies.h"
#include "tests/support/temp_dir.h"
#include "tray/state/settings.h"

namespace cinevo::test {

inline platform::Cookie engine_cookie(std::string name, std::string value, std::string domain,
                                      std::string path = "/",
                                      std::optional<std::int64_t> expires = 2000000000) {
  platform::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = std::move(path);
  c.expires = expires;
  c.secure = true;
  c.http_only = true;
  c.same_site = platform::SameSite::lax;
  return c;
}

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_ = std::make_unique<platform::fake::FakeBuilder>();
    auto app = builder_->build(app::build_context());
    ASSERT_TRUE(app);
    app_ = std::static_pointer_cast<platform::fake::FakeApp>(*app);
    app_->set_app_data_dir(dir());
    before_start();
    ASSERT_TRUE(app_->start({}, [&](const std::shared_ptr<platform::App>& a) -> base::Status {
      if (auto st = tray::init(*a, {}); !st) return st;
      platform::WindowConfig config;
      config.label = "main";
      return a->create_window(config) ? base::Status{} : base::fail("no window");
    }));
  }
  void TearDown() override {
    if (app_) tray::set_quitting(*app_, true);
  }
  virtual void before_start() {}

  std::filesystem::path dir() const { return tmp_.path() / "data"; }
  std::filesystem::path file() const { return dir() / "cookies.json"; }
  std::shared_ptr<platform::fake::FakeWebView> view() {
    return app_->fake_window("main")->fake_webview();
  }

  // Runs `work` on a worker thread started as the program starts its own (so that the fake's
  // clock sees it), while this thread serves the loop.
  template <class F>
  auto on_worker(F work) {
    using R = decltype(work());
    struct Out {
      std::mutex lock;
      std::optional<R> value;
    };
    auto out = std::make_shared<Out>();
    EXPECT_TRUE(app_->spawn("test-worker", [out, work] {
      auto value = work();
      std::lock_guard g(out->lock);
      out->value.emplace(std::move(value));
    }));
    EXPECT_TRUE(app_->run_until([&] {
      std::lock_guard g(out->lock);
      return out->value.has_value();
    }));
    std::lock_guard g(out->lock);
    if (!out->value) {
      ADD_FAILURE() << "the worker did not finish";
      std::abort();  // nothing to hand back, and the worker still uses this frame
    }
    return std::move(*out->value);
  }
  base::Status persist() {
    return on_worker([&] { return shell::page::persist_cookies(*app_, *view()); });
  }

  TempDir tmp_;
  std::unique_ptr<platform::fake::FakeBuilder> builder_;
  std::shared_ptr<platform::fake::FakeApp> app_;
};

}  // namespace cinevo::test
