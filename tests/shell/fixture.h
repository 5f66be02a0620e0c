// The whole shell on the fake backend: the real configuration, setup hook and handlers.
#pragma once

#include <gtest/gtest.h>

#include "app/config.h"
#include "cinevo/build_config.h"
#include "platform/fake/fake.h"
#include "shell/shell.h"
#include "tests/support/temp_dir.h"
#include "tray/tray.h"

namespace cinevo::test {

class ShellTest : public ::testing::Test {
 protected:
  // Builds and starts the application; returns the setup hook's status.
  base::Status start(std::vector<std::string> args = {"cinevo"},
                     std::string_view start_url = build::start_url) {
    builder_ = std::make_unique<platform::fake::FakeBuilder>(std::move(args));
    shell::configure(*builder_, {"Cinevo", start_url});
    auto app = builder_->build(app::build_context());
    if (!app) return base::fail(app.error());
    app_ = std::static_pointer_cast<platform::fake::FakeApp>(*app);
    app_->set_app_data_dir(data_dir());
    app_->set_downloads_dir(tmp_.path() / "Downloads");
    // The configured release host is a real address: no background check from wiring tests.
    app_->fail_spawn("updater");
    before_start();
    return builder_->start(app_, [this](const std::shared_ptr<platform::App>& app,
                                        platform::RunEvent& event) {
      if (observe_run_event_) observe_run_event_(event);
      shell::handle_run_event(app, event);
    });
  }
  virtual void before_start() {}
  void TearDown() override {
    // Ends background workers that loop until quitting.
    if (app_) tray::set_quitting(*app_, true);
  }

  std::filesystem::path data_dir() const { return tmp_.path() / "org.cinevo.cinevo"; }
  std::shared_ptr<platform::fake::FakeWindow> main_window() { return app_->fake_window("main"); }
  std::shared_ptr<platform::fake::FakeWebView> main_view() {
    auto w = main_window();
    return w ? w->fake_webview() : nullptr;
  }
  std::shared_ptr<platform::fake::FakeTray> tray() { return app_->fake_tray(tray::kTrayId); }

  // Sees each run event before the shell's handler does.
  std::function<void(const platform::RunEvent&)> observe_run_event_;
  TempDir tmp_;
  std::unique_ptr<platform::fake::FakeBuilder> builder_;
  std::shared_ptr<platform::fake::FakeApp> app_;
};

}  // namespace cinevo::test
