#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/temp_dir.h"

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
