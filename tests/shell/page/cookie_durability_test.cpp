// cookies.json against crashes, a full disk and a read-only folder.
//
// The kill test starts this program again as a writer that replaces cookies.json with two
// contents in turn, kills it with SIGKILL at random moments and reads the file after each
// kill: it must always be one of the two, whole. CINEVO_COOKIE_KILLS sets the number of kills
// (1000 by hand; the test command runs a short count). The disk tests mount a small tmpfs and
// need root and a private mount namespace (the test command runs this under `unshare -m`).
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/files.h"
#include "shell/page/cookies.h"
#include "tests/shell/page/cookie_fixture.h"

namespace cinevo::shell::page {
namespace {

using namespace std::chrono_literals;
using test::CookieTest;
using test::engine_cookie;

std::string self_path;

std::vector<StoredCookie> cookie_set(const std::string& tag, int count) {
  std::vector<StoredCookie> out;
  for (int i = 0; i < count; ++i)
    out.push_back(StoredCookie{.url = "https://haldencloud.example/",
                               .name = "c" + std::to_string(i),
                               .value = tag + std::string(200, 'x'),
                               .domain = ".haldencloud.example",
                               .path = "/",
                               .expiration_date = 2000000000});
  return out;
}

// The writer side: replaces the file with the two contents in turn until it is killed.
[[noreturn]] void run_writer(const std::filesystem::path& file) {
  const std::string a = cookies_to_text(cookie_set("old", 200));
  const std::string b = cookies_to_text(cookie_set("new", 3));
  for (unsigned long i = 0;; ++i) {
    if (!write_cookie_file(file, i % 2 ? b : a, ::getpid())) std::_Exit(2);
    if (i == 0) {
      // Tells the parent that a first whole file exists.
      std::ofstream(file.string() + ".ready") << "ready";
    }
  }
}

TEST(CookieDurability, AKilledWriterLeavesTheOldOrTheNewFileNeverATornOne) {
  const char* env = std::getenv("CINEVO_COOKIE_KILLS");
  const int kills = env ? std::atoi(env) : 40;
  test::TempDir tmp;
  const auto file = tmp.path() / "cookies.json";
  const std::string a = cookies_to_text(cookie_set("old", 200));
  const std::string b = cookies_to_text(cookie_set("new", 3));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_us(0, 3000);

  int old_seen = 0, new_seen = 0;
  for (int k = 0; k < kills; ++k) {
    std::filesystem::remove(file.string() + ".ready");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(self_path.c_str(), self_path.c_str(), "--cookie-writer", file.c_str(), nullptr);
      std::_Exit(127);
    }
    // Bounded wait for the writer's first whole file, then a kill at a random moment.
    for (int i = 0; i < 5000 && !std::filesystem::exists(file.string() + ".ready"); ++i)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    const auto text = base::read_file(file);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(*text == a || *text == b) << "kill " << k << ": torn file of " << text->size()
                                          << " bytes";
    ASSERT_TRUE(cookies_from_text(*text));
    (*text == a ? old_seen : new_seen)++;
  }
  std::cout << "kills: " << kills << ", old content " << old_seen << ", new content "
            << new_seen << "\n";
}

// The disk tests mount a tmpfs over the data folder.
class Disk : public CookieTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    CookieTest::SetUp();
    if (::mount("cinevo-test", dir().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      GTEST_SKIP() << "no private mount namespace (run under unshare -m): " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    CookieTest::TearDown();
    if (mounted_) ::umount2(dir().c_str(), MNT_DETACH);
  }
  // The poll has persisted at least `cycles` times since `from` sleeps were recorded.
  bool polled(std::size_t from, std::size_t cycles) {
    return app_->run_until([&] { return app_->delays().size() >= from + cycles + 1; });
  }
  std::string value_on_disk() {
    auto stored = load_cookie_file(file());
    return stored ? stored->front().value : "";
  }
  bool mounted_ = false;
};

TEST_F(Disk, AFullDiskKeepsThePreviousFileAndTheNextPollSavesOnceThereIsRoom) {
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "before", "haldencloud.example")});
  ASSERT_TRUE(persist());
  {
    // Fill the rest of the folder.
    std::ofstream filler(dir() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", std::string(20000, 'n'),
                                 "haldencloud.example")});
  auto st = persist();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "write tmp: No space left on device");
  EXPECT_EQ(value_on_disk(), "before");

  ::testing::internal::CaptureStderr();
  const auto from = app_->delays().size();
  start_cookie_poll(app_, view());
  ASSERT_TRUE(polled(from, 2));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[cookies] poll: write tmp: No space left on device\n"),
            std::string::npos);
  EXPECT_EQ(value_on_disk(), "before");

  std::filesystem::remove(dir() / "filler");
  ASSERT_TRUE(app_->run_until([&] { return value_on_disk().size() == 20000; }));
}

TEST_F(Disk, AReadOnlyFolderKeepsThePreviousFileAndTheNextPollSavesOnceWritable) {
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "before", "haldencloud.example")});
  ASSERT_TRUE(persist());
  ASSERT_EQ(::mount(nullptr, dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "after", "haldencloud.example")});

  ::testing::internal::CaptureStderr();
  const auto from = app_->delays().size();
  start_cookie_poll(app_, view());
  ASSERT_TRUE(polled(from, 2));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[cookies] poll: write tmp: Read-only file system\n"),
            std::string::npos);
  EXPECT_EQ(value_on_disk(), "before");

  ASSERT_EQ(::mount(nullptr, dir().c_str(), nullptr, MS_REMOUNT, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(app_->run_until([&] { return value_on_disk() == "after"; }));
}

}  // namespace
}  // namespace cinevo::shell::page

int main(int argc, char** argv) {
  cinevo::shell::page::self_path = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string_view(argv[1]) == "--cookie-writer")
    cinevo::shell::page::run_writer(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
