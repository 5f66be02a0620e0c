/*
 * Checks which entry names extract_zip refuses because Windows cannot create them, and that
 * similar harmless names still extract. Each case packs a good entry and the name in question into
 * a zip, extracts it into an empty directory, and looks at the error and at what was written. The
 * rules hold on the platform running the test too, whatever it allows itself.
 */
#include <gtest/gtest.h>

#include "tests/tray/updater/support.h"
#include "tray/updater/archive.h"

namespace cinevo::updater {
namespace {

using updater::test::make_zip;
using updater::test::ZipItem;

// A begin iterator equals the end iterator when there are no entries. The directory has to exist,
// or the constructor throws.
bool empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

// Fragments of the full messages, searched for inside the error.
constexpr const char* device = "Windows device names";
constexpr const char* trailing = "names ending in a dot or a space are not allowed";
constexpr const char* characters = "control characters are not allowed";

TEST(ZipWindowsNames, RefusesNamesWindowsCannotCreate) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: extracted
  };
  // The device check ignores case, looks at the part before the first dot, drops a space before
  // that dot, and applies to each path component, as in "nul/setup.exe". A superscript one counts
  // as a digit. "COM10" and "COM" pass because exactly one digit must follow.
  const Case cases[] = {
      {"CON", device},
      {"con.txt", device},
      {"Con.tar.gz", device},
      {"prn.exe", device},
      {"AUX", device},
      {"tools/nul", device},
      {"nul/setup.exe", device},
      {"COM1.exe", device},
      {"lpt9", device},
      {"LPT0.log", device},
      {"com\xC2\xB9.txt", device},
      {"CON .txt", device},
      {"setup.exe.", trailing},
      {"setup.exe ", trailing},
      {"dir./setup.exe", trailing},
      {"...", trailing},
      {"a<b.exe", characters},
      {"a>b.exe", characters},
      {"a|b.exe", characters},
      {"a?b.exe", characters},
      {"a*b.exe", characters},
      {"a\"b.exe", characters},
      {"tab\tname.exe", characters},
      {"line\nbreak.exe", characters},
      {"dir\r/setup.exe", characters},
      // Names that only look like the refused ones.
      {"CONSOLE.exe", nullptr},
      {"con_setup.exe", nullptr},
      {"COM10.txt", nullptr},
      {"LPT.txt", nullptr},
      {"COM", nullptr},
      {"NULL", nullptr},
      {"auxiliary/setup.exe", nullptr},
      {"my setup.exe", nullptr},
      {".hidden", nullptr},
      {"a.b.c.exe", nullptr},
      {"caf\xC3\xA9.exe", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    cinevo::test::TempDir tmp;
    const auto out = tmp.path() / "out";
    std::filesystem::create_directory(out);
    // A good entry first: a refused name stops the archive before anything is written.
    // libzip stores only tab, line feed and carriage return of the control characters; it
    // reads the others as code page 437 pictures, or refuses a UTF-8 name holding them.
    auto st = extract_zip(make_zip({{"setup.exe", "MZ"}, {c.name, "x"}}), out);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_TRUE(std::filesystem::exists(out / c.name));
      continue;
    }
    ASSERT_FALSE(st);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(st.error().rfind("refusing archive entry `", 0), 0u) << st.error();
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_TRUE(empty_dir(out));
  }
}

TEST(ZipWindowsNames, RefusesADeviceNameAsADirectoryEntry) {
  cinevo::test::TempDir tmp;
  // The trailing slash of a directory entry must not hide the name from the check.
  auto st = extract_zip(make_zip({{"aux/", "", ZipItem::Kind::directory}}), tmp.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "refusing archive entry `aux/`: Windows device names (CON, PRN, AUX, NUL, COM0 to "
            "COM9, LPT0 to LPT9) are not allowed");
}

}  // namespace
}  // namespace cinevo::updater
