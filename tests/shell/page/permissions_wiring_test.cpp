// The permission hook as the shell installs it: asked once per site and kind through the web
// view's own prompt, kept in permissions.json, and forgotten by Sign Out.
#include <sys/stat.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "shell/page/permissions.h"
#include "tests/shell/fixture.h"
#include "tests/support/watchdog.h"

namespace cinevo::test {
namespace {

using platform::Permission;
using platform::PromptAnswer;

const std::string kSite = "https://www.haldencloud.example";

class PermissionWiring : public ShellTest {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
  std::filesystem::path rules_file() { return data_dir() / "permissions.json"; }
  // The file, once the write started by an answer has landed and it reads `expected`.
  bool kept(const nlohmann::json& expected) {
    return app_->run_until([&] {
      auto text = base::read_file(rules_file());
      return text && nlohmann::json::parse(*text, nullptr, false) == expected;
    });
  }
};

TEST_F(PermissionWiring, AskedOnceKeptOnDiskAndAnsweredFromItAfterwards) {
  auto view = main_view();
  auto first = view->simulate_permission_request({kSite, {Permission::notifications}});
  ASSERT_EQ(view->prompt(), "www.haldencloud.example wants to show notifications");
  // The page asks again and another site asks meanwhile: no second prompt.
  auto again = view->simulate_permission_request({kSite, {Permission::notifications}});
  auto other = view->simulate_permission_request({"https://other.example", {Permission::camera}});
  EXPECT_EQ(*other, std::optional<bool>(false));
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(view->answer_prompt(PromptAnswer::allow));
  EXPECT_EQ(*first, std::optional<bool>(true));
  EXPECT_EQ(*again, std::optional<bool>(true));

  EXPECT_TRUE(kept({{kSite, {{"notifications", "allow"}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(rules_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Answered from what was kept, without a prompt.
  EXPECT_EQ(*view->simulate_permission_request({kSite, {Permission::notifications}}),
            std::optional<bool>(true));
  EXPECT_EQ(view->prompts_shown(), 1);

  // A dismissed prompt denies this once and keeps nothing.
  auto mic = view->simulate_permission_request({kSite, {Permission::microphone}});
  ASSERT_TRUE(view->answer_prompt(PromptAnswer::dismissed));
  EXPECT_EQ(*mic, std::optional<bool>(false));
  ASSERT_TRUE(app_->run_until_idle());
  auto mic_again = view->simulate_permission_request({kSite, {Permission::microphone}});
  EXPECT_TRUE(view->prompt().has_value());
  ASSERT_TRUE(view->answer_prompt(PromptAnswer::deny));
  EXPECT_EQ(*mic_again, std::optional<bool>(false));
  EXPECT_TRUE(kept({{kSite, {{"notifications", "allow"}, {"microphone", "deny"}}}}));
}

TEST_F(PermissionWiring, DecisionsOnDiskAreAppliedAndSignOutForgetsThem) {
  ASSERT_TRUE(base::write_file(
      rules_file(), R"({")" + kSite + R"(": {"geolocation": "deny", "camera": "allow"}})"));
  auto view = main_view();
  EXPECT_EQ(*view->simulate_permission_request({kSite, {Permission::geolocation}}),
            std::optional<bool>(false));
  EXPECT_EQ(*view->simulate_permission_request({kSite, {Permission::camera}}),
            std::optional<bool>(true));
  EXPECT_EQ(view->prompts_shown(), 0);

  ASSERT_TRUE(app_->run_until([&] { return !main_view()->navigations().empty(); }));
  ASSERT_TRUE(app_->run_until_idle());
  const auto stale = data_dir() / "permissions.tmp.99.0";  // a write cut short
  ASSERT_TRUE(base::write_file(stale, "{}"));
  tray::hide_now(*app_);
  tray()->choose("extra:sign-out");
  // Showing the window is the sign-out's last step.
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  EXPECT_FALSE(base::exists(rules_file()));
  EXPECT_FALSE(base::exists(stale));
  auto asked = view->simulate_permission_request({kSite, {Permission::camera}});
  EXPECT_TRUE(view->prompt().has_value());
  EXPECT_FALSE(asked->has_value());
}

// Read on the event loop, so read only when it cannot hold the loop and is plausibly ours.
class PermissionFileRefused : public ShellTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(PermissionFileRefused, NotReadAndTheUserIsAsked) {
  const auto file = data_dir() / "permissions.json";
  const std::string allowed = R"({")" + kSite + R"(": {"camera": "allow"}})";
  ASSERT_TRUE(base::create_dirs(data_dir()));
  if (std::string_view(GetParam()) == "fifo")  // would hold the read for ever
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  else
    ASSERT_TRUE(
        base::write_file(file, allowed + std::string(shell::page::kPermissionFileCap, ' ')));
  Watchdog watchdog(std::chrono::seconds(30));
  ASSERT_TRUE(start());
  auto view = main_view();
  auto asked = view->simulate_permission_request({kSite, {Permission::camera}});
  EXPECT_TRUE(view->prompt().has_value());
  EXPECT_FALSE(asked->has_value());
}

INSTANTIATE_TEST_SUITE_P(Files, PermissionFileRefused, ::testing::Values("fifo", "oversized"));

}  // namespace
}  // namespace cinevo::test
