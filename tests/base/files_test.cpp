#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace cinevo::base {
namespace {

TEST(Files, WritesReadsAndCreatesOwnerOnly) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";
  ASSERT_TRUE(create_dirs(dir));
  ASSERT_TRUE(write_file(dir / "f.txt", "hello"));
  EXPECT_EQ(read_file(dir / "f.txt").value(), "hello");
  ASSERT_TRUE(write_file(dir / "f.txt", "hi"));  // truncated, not appended
  EXPECT_EQ(read_file(dir / "f.txt").value(), "hi");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, ErrorsCarryTheSystemMessage) {
  test::TempDir tmp;
  EXPECT_EQ(read_file(tmp.path() / "missing").error(), "No such file or directory");
  ASSERT_TRUE(write_file(tmp.path() / "file", "x"));
  EXPECT_FALSE(create_dirs(tmp.path() / "file" / "sub"));
  EXPECT_FALSE(base::exists(tmp.path() / "missing"));
}

// What sits at a data file's name decides whether it is read; nothing makes the read wait.
TEST(Files, DataFilesAreReadOnlyWhenRegularOursAndSmall) {
  using Kind = DataReadError::Kind;
  test::Watchdog watchdog(std::chrono::seconds(30));  // a FIFO read that waits ends the run
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<Kind> error;  // nothing: read as "abcd"
  };
  const Case cases[] = {
      {"regular at the cap", [](const auto& p) { ASSERT_TRUE(write_file(p, "abcd")); }, {}},
      {"missing", [](const auto&) {}, Kind::missing},
      {"one byte over", [](const auto& p) { ASSERT_TRUE(write_file(p, "abcde")); }, Kind::refused},
      {"sparse and huge",
       [](const auto& p) {
         ASSERT_TRUE(write_file(p, ""));
         ASSERT_EQ(::truncate(p.c_str(), off_t(1) << 30), 0);
       },
       Kind::refused},
      {"FIFO with no writer", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Kind::refused},
      {"FIFO with a writer that never writes",
       [](const auto& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         // Held open for the rest of the test: a blocking read would wait on it for ever.
         ASSERT_GE(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), 0);
       },
       Kind::refused},
      {"a folder", [](const auto& p) { ASSERT_TRUE(create_dirs(p)); }, Kind::refused},
      {"a device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       Kind::refused},
      {"a link to a regular file",
       [](const auto& p) {
         ASSERT_TRUE(write_file(p.string() + ".target", "abcd"));
         std::filesystem::create_symlink(p.string() + ".target", p);
       },
       {}},
      {"unreadable", [](const auto& p) { std::filesystem::create_symlink(p, p); }, Kind::failed},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / ("f" + std::to_string(i++));
    c.make(path);
    auto got = read_data_file(path, 4);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "abcd");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.error) << got.error().message;
  }
  if (::geteuid() == 0) {
    // Planted by another user: not read, whatever it says.
    const auto planted = tmp.path() / "planted";
    ASSERT_TRUE(write_file(planted, "abcd"));
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
    auto got = read_data_file(planted, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::refused);
    EXPECT_EQ(got.error().message, "the file belongs to another user");
  }
}

TEST(Files, MakePrivateTakesAwayWhatOthersWereGiven) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    bool folder;
    unsigned before, want, after;
  };
  const Case cases[] = {
      {"open folder", true, 0777, 0700, 0700},   {"group folder", true, 0750, 0700, 0700},
      {"readable file", false, 0644, 0600, 0600}, {"private file", false, 0600, 0600, 0600},
      {"owner read-only", false, 0400, 0600, 0400},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / ("p" + std::to_string(i++));
    if (c.folder)
      ASSERT_TRUE(create_dirs(path));
    else
      ASSERT_TRUE(write_file(path, "x"));
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    EXPECT_TRUE(make_private(path, c.want));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  EXPECT_TRUE(make_private(tmp.path() / "missing", 0600));
  // A link is left alone unless asked, and what it names is then changed.
  const auto named = tmp.path() / "named";
  ASSERT_TRUE(write_file(named, "x", 0644));
  ASSERT_EQ(::chmod(named.c_str(), 0644), 0);
  std::filesystem::create_symlink(named, tmp.path() / "link");
  EXPECT_TRUE(make_private(tmp.path() / "link", 0600));
  struct stat named_st {};
  ASSERT_EQ(::stat(named.c_str(), &named_st), 0);
  EXPECT_EQ(named_st.st_mode & 0777, 0644u);
  EXPECT_TRUE(make_private(tmp.path() / "link", 0600, /*follow_link=*/true));
  ASSERT_EQ(::stat(named.c_str(), &named_st), 0);
  EXPECT_EQ(named_st.st_mode & 0777, 0600u);
  if (::geteuid() == 0) {
    const auto foreign = tmp.path() / "foreign";
    ASSERT_TRUE(write_file(foreign, "x", 0644));
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    auto done = make_private(foreign, 0600);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "belongs to another user (uid 4242)");
    struct stat st {};
    ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // not ours to change
  }
}

TEST(Files, RemoveTemporariesTakesOnlyWhatOurWritesLeave) {
  test::TempDir tmp;
  const auto dir = tmp.path();
  for (const char* name : {"cookies.tmp.42.0", "cookies.tmp.7", "cookies.tmp.", "cookies.json",
                           "cookies.tmp.42.x", "settings.json.tmp.42", "other.tmp.1"})
    ASSERT_TRUE(write_file(dir / name, "x"));
  ASSERT_TRUE(write_file(tmp.path() / "elsewhere", "keep"));
  std::filesystem::create_symlink(tmp.path() / "elsewhere", dir / "cookies.tmp.9.9");
  ASSERT_TRUE(create_dirs(dir / "cookies.tmp.5"));
  EXPECT_EQ(remove_temporaries(dir, "cookies.tmp."), 3);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cookies.json", "cookies.tmp.", "cookies.tmp.42.x",
                                            "cookies.tmp.5", "elsewhere", "other.tmp.1",
                                            "settings.json.tmp.42"}));
  EXPECT_EQ(read_file(tmp.path() / "elsewhere").value(), "keep");  // the link went, not its file
  EXPECT_EQ(remove_temporaries(dir / "missing", "cookies.tmp."), 0);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain ascii"));
  EXPECT_TRUE(valid_utf8("Loading Cinevo\xE2\x80\xA6"));
  EXPECT_FALSE(valid_utf8("\xFF"));
  EXPECT_FALSE(valid_utf8("\xC0\x80"));        // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(valid_utf8("\xE2\x80"));        // truncated
}

}  // namespace
}  // namespace cinevo::base
