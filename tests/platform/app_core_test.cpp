// The app core's own rules, on the fake (the contract suite checks the run order on every
// backend): a builder runs only the application it made, a restart cannot be held back, and the
// clean-up runs once and takes every tray icon off the tray.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake.h"

namespace cinevo::platform::fake {
namespace {

std::string line(const RunEvent& e) {
  const char* kind = e.kind == RunEvent::Kind::ready            ? "ready"
                     : e.kind == RunEvent::Kind::exit_requested ? "exit requested"
                                                                : "exit";
  return std::string(kind) + (e.code ? ":" + std::to_string(*e.code) : "") +
         (e.restart ? " (restart)" : "");
}

TEST(AppCore, ABuilderRunsOnlyTheApplicationItMade) {
  FakeBuilder maker;
  FakeBuilder other;
  auto app = maker.build({});
  ASSERT_TRUE(app) << app.error();
  bool heard = false;
  EXPECT_EQ(other.run(*app, [&](const std::shared_ptr<App>&, RunEvent&) { heard = true; }), 101);
  EXPECT_FALSE(heard) << "the other builder's run reached the application";
}

TEST(AppCore, ARestartCannotBeHeldBackAndEndsTheRunOnce) {
  FakeBuilder builder;
  auto app = builder.build({});
  ASSERT_TRUE(app) << app.error();
  std::vector<std::string> heard;
  const int code = builder.run(*app, [&](const std::shared_ptr<App>& a, RunEvent& e) {
    heard.push_back(line(e));
    if (e.kind == RunEvent::Kind::ready) a->restart();
    if (e.kind == RunEvent::Kind::exit_requested) e.prevent_exit = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"ready", "exit requested:0 (restart)", "exit:0"}));
  EXPECT_EQ(builder.app()->restarts(), 1);
  EXPECT_EQ(builder.app()->cleanups(), 1);
}

TEST(AppCore, TheCleanUpRunsOnceAndTakesEveryTrayIconOff) {
  FakeBuilder builder;
  auto app = builder.build({});
  ASSERT_TRUE(app) << app.error();
  auto fake = builder.app();
  ASSERT_TRUE(fake->start(nullptr, nullptr));
  for (const char* id : {"first", "second"}) {
    TrayConfig config;
    config.id = id;
    ASSERT_TRUE((*app)->create_tray(std::move(config)));
  }
  (*app)->cleanup_before_exit();
  (*app)->cleanup_before_exit();
  EXPECT_EQ(fake->cleanups(), 1);
  for (const char* id : {"first", "second"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ((*app)->tray_by_id(id), nullptr);
    ASSERT_TRUE(fake->fake_tray(id));
    EXPECT_FALSE(fake->fake_tray(id)->visible());
  }
}

}  // namespace
}  // namespace cinevo::platform::fake
