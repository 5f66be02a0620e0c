// The update's files on the system the tests run on: Linux, and Windows under Wine.
#include "tray/updater/private_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/tray/updater/private_check.h"

namespace cinevo::updater::files {
namespace {

using test::expect_private;

namespace fs = std::filesystem;

class PrivateFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    root_ = fs::temp_directory_path(ec);
    ASSERT_FALSE(ec) << ec.message();
    auto dir = make_private_temp_dir(root_, "private-files-test-");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = *dir;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  fs::path root_, dir_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


TEST_F(PrivateFilesTest, TempDirsAreNewPrivateAndNamedByThePrefix) {
  EXPECT_EQ(root_ / dir_.filename(), dir_);
  const std::string name = dir_.filename().string();
  EXPECT_EQ(name.rfind("private-files-test-", 0), 0u) << name;
  EXPECT_GT(name.size(), std::string("private-files-test-").size());
  EXPECT_TRUE(fs::is_directory(dir_));
  expect_private(dir_);
  std::set<fs::path> seen = {dir_};
  for (int i = 0; i < 5; ++i) {
    auto other = make_private_temp_dir(dir_, "Cinevo-2.1.0-updater-");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(seen.insert(*other).second) << other->string();
  }
  auto missing = make_private_temp_dir(dir_ / "no such folder", "x-");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(PrivateFilesTest, NewFilesArePrivateAndNeverReplaceAName) {
  const auto path = dir_ / "package.download";
  {
    auto file = NewFile::create(path);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("MZ"));
    ASSERT_TRUE(file->write(std::string(70000, 'x')));
    auto closed = file->close();
    ASSERT_TRUE(closed) << closed.error();
  }
  EXPECT_EQ(read_all(path), "MZ" + std::string(70000, 'x'));
  expect_private(path);
  auto again = NewFile::create(path);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().empty());
  EXPECT_EQ(read_all(path).size(), 70002u);
}

TEST_F(PrivateFilesTest, DirectoriesAcceptThemselvesButNotAFile) {
  const auto sub = dir_ / "docs";
  ASSERT_TRUE(make_private_dir(sub));
  expect_private(sub);
  EXPECT_TRUE(make_private_dir(sub));  // an existing directory is fine
  ASSERT_TRUE(NewFile::create(dir_ / "file"));
  auto file = make_private_dir(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().empty());
  auto deep = make_private_dir(dir_ / "a" / "b");
  ASSERT_FALSE(deep);  // parents are made one by one by the caller
}

TEST_F(PrivateFilesTest, MappingAndHeadReadTheWholeFileAndItsStart) {
  const auto path = dir_ / "package";
  const std::string content = "PK\x03\x04" + std::string(100000, 'z');
  {
    auto file = NewFile::create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(content));
    ASSERT_TRUE(file->close());
  }
  auto head = read_head(path, 32);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, content.substr(0, 32));
  auto mapped = MappedFile::open(path);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(mapped->view(), content);
  // The name can go while the mapping is read.
  std::error_code ec;
  fs::remove(path, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(mapped->view().substr(0, 4), "PK\x03\x04");

  const auto empty = dir_ / "empty";
  ASSERT_TRUE(NewFile::create(empty));
  auto short_head = read_head(empty, 32);
  ASSERT_TRUE(short_head);
  EXPECT_EQ(*short_head, "");
  auto empty_map = MappedFile::open(empty);
  ASSERT_TRUE(empty_map) << empty_map.error();
  EXPECT_TRUE(empty_map->view().empty());

  auto missing = MappedFile::open(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_FALSE(read_head(dir_ / "missing", 4));
}

}  // namespace
}  // namespace cinevo::updater::files
