// The Windows form of the file operations, under Wine: UTF-8 paths reach the wide-character
// calls intact, new files are never replaced, replacements are whole, and errors read as the
// system's message.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "tests/support/temp_dir.h"

namespace cinevo::base {
namespace {

namespace fs = std::filesystem;

fs::path utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(FilesWin32, WritesAndReadsUnderANonAsciiName) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / utf8("Daten \xc3\xa4\xe2\x80\xa6") / "deeper";
  ASSERT_TRUE(create_dirs(dir));
  const fs::path file = dir / utf8("s\xc3\xa9ttings.json");
  ASSERT_TRUE(write_file(file, "{\"a\":1}"));
  EXPECT_TRUE(fs::exists(file));  // the name the system sees is the one meant
  EXPECT_EQ(read_file(file), Result<std::string>("{\"a\":1}"));
  ASSERT_TRUE(write_file(file, "x"));  // rewritten in place, shorter
  EXPECT_EQ(read_file(file), Result<std::string>("x"));
  EXPECT_TRUE(base::exists(file));
  EXPECT_FALSE(base::exists(dir / "missing"));
}

TEST(FilesWin32, NewFilesAreNeverReplaced) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "report.pdf";
  EXPECT_EQ(create_new_file(file), Result<bool>(true));
  ASSERT_TRUE(write_file(file, "kept"));
  EXPECT_EQ(create_new_file(file), Result<bool>(false));
  EXPECT_EQ(read_file(file), Result<std::string>("kept"));
  EXPECT_FALSE(create_new_file(tmp.path() / "no-such-folder" / "f"));
}

TEST(FilesWin32, ReplacementIsWholeAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "cookies.json";
  const fs::path temp = tmp.path() / "cookies.json.tmp";
  ASSERT_TRUE(write_file(file, "old"));
  ASSERT_TRUE(replace_file_durably(file, temp, "new"));
  EXPECT_EQ(read_file(file), Result<std::string>("new"));
  EXPECT_FALSE(fs::exists(temp));

  // A temporary file already there is not written through: the step and the file say so.
  ASSERT_TRUE(write_file(temp, "someone else's"));
  auto failed = replace_file_durably(file, temp, "newer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReplaceError::Step::write_temp);
  EXPECT_EQ(read_file(file), Result<std::string>("new"));

  // Renaming onto an existing file replaces it.
  ASSERT_TRUE(rename_file(temp, file));
  EXPECT_EQ(read_file(file), Result<std::string>("someone else's"));
}

TEST(FilesWin32, DataFilesAreReadOnlyWhenRegularAndSmall) {
  using Kind = DataReadError::Kind;
  test::TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "small", "abcd"));
  ASSERT_TRUE(write_file(tmp.path() / "large", "abcde"));
  ASSERT_TRUE(create_dirs(tmp.path() / "folder"));
  struct Case {
    const char* name;
    std::optional<Kind> error;  // nothing: read as "abcd"
  };
  const Case cases[] = {
      {"small", {}}, {"large", Kind::refused}, {"absent", Kind::missing}, {"folder", Kind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_data_file(tmp.path() / c.name, 4);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "abcd");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.error) << got.error().message;
  }
  // Our temporary files go; other names, and folders, stay.
  for (const char* name : {"cookies.tmp.42.0", "cookies.tmp.7", "cookies.tmp.x"})
    ASSERT_TRUE(write_file(tmp.path() / name, "x"));
  EXPECT_EQ(remove_temporaries(tmp.path(), "cookies.tmp."), 2);
  EXPECT_TRUE(fs::exists(tmp.path() / "cookies.tmp.x"));
  EXPECT_TRUE(make_private(tmp.path() / "small", 0600));
}

TEST(FilesWin32, ErrorsCarryTheSystemMessage) {
  test::TempDir tmp;
  auto missing = read_file(tmp.path() / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(missing.error().find("error "), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().back(), '\n');
  // A file where a folder should be.
  ASSERT_TRUE(write_file(tmp.path() / "blocker", "x"));
  EXPECT_FALSE(create_dirs(tmp.path() / "blocker" / "sub"));
  EXPECT_FALSE(create_dirs(tmp.path() / "blocker"));
}

TEST(FilesWin32, RunningExecutableIsThisProgram) {
  const fs::path exe = running_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute()) << exe;
  EXPECT_EQ(exe.filename(), "cinevo_base_win32_test.exe");
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace cinevo::base
