#include "tray/updater/installer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/tray/updater/private_check.h"
#include "tests/tray/updater/support.h"

namespace cinevo::updater {
namespace {

using updater::test::make_zip;
using updater::test::read_text;
using updater::test::ZipItem;
using namespace std::string_literals;

// All eight bytes count: the table below also tries the first seven and expects no kind.
const std::string msi_magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s;

TEST(PackageKind, RecognisedByTheFirstBytes) {
  // A kind of nullopt means detection has to fail with the one fixed message checked in the loop.
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  };
  // The s suffix keeps zero bytes: "MZ\x90\x00"s is four bytes long, while a plain literal would
  // end at the zero. A PK00PK prefix is accepted before \x03\x04 but not before \x05\x06. For a
  // Debian package the ar header is not enough; the first member's name has to be debian-binary in
  // full, so the row cut after "debian-binar" is refused.
  const Case cases[] = {
      {"PK\x03\x04rest"s, PackageKind::zip},
      {"PK\x05\x06"s, PackageKind::zip},
      {"PK\x07\x08"s, PackageKind::zip},
      {"PK00PK\x03\x04"s, PackageKind::zip},
      {"MZ"s, PackageKind::nsis},
      {"MZ\x90\x00"s, PackageKind::nsis},
      {msi_magic, PackageKind::msi},
      {msi_magic + "more", PackageKind::msi},
      {updater::test::make_deb("cinevo", "2.1.0"), PackageKind::deb},
      {"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n"s, PackageKind::deb},
      {"!<arch>\n"s, std::nullopt},
      {"!<arch>\ncontrol.tar.gz  "s, std::nullopt},  // an ar archive, not a Debian package
      {"!<arch>\ndebian-binar"s, std::nullopt},
      {""s, std::nullopt},
      {"M"s, std::nullopt},
      {"PK"s, std::nullopt},
      {"PK\x03"s, std::nullopt},
      {"PK\x01\x02"s, std::nullopt},
      {"PK00PK\x05\x06"s, std::nullopt},
      {msi_magic.substr(0, 7), std::nullopt},
      {"#!/bin/sh\n"s, std::nullopt},
      {"mz"s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = detect_package_kind(c.bytes);
    if (c.kind) {
      // Asserted, because the next line dereferences the result. PrintToString escapes unprintable
      // bytes, which keeps a failure message readable.
      ASSERT_TRUE(kind) << testing::PrintToString(c.bytes);
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind) << testing::PrintToString(c.bytes);
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

// Backslashes are doubled only where a quote follows, either one in the text or the closing one.
// For a\"b c the single backslash becomes two and the quote gains its own, making three before it;
// C:\plain\path needs no quoting and stays as it is. An empty argument has to become a pair of
// quotes or it would vanish from the command line, and a forward slash is enough to cause quoting.
TEST(CommandLine, QuotesArgumentsForWindows) {
  const std::pair<std::string, std::string> cases[] = {
      {"--start-minimised", "--start-minimised"},
      {"", R"("")"},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},
      {"C:/Users/me", R"("C:/Users/me")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\plain\path)", R"(C:\plain\path)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share dir\\)", R"("\\server\share dir\\\\")"},
      // A quote or a line break splits an unquoted argument, so these are quoted too.
      {R"(x"y)", R"("x\"y")"},
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_arg(arg), quoted) << arg;
}

// The value sits inside the quotes of LAUNCHAPPARGS="...", where Windows Installer reads two
// quotes as one. So x"y is first quoted as "x""y" and then has each quote doubled, giving
// ""x""""y"". Unlike the plain quoting above, a forward slash alone does not cause quoting here.
TEST(CommandLine, WritesArgumentsInsideTheMsiProperty) {
  const std::pair<std::string, std::string> cases[] = {
      {"--start-minimised", "--start-minimised"},
      {"C:/Users/me", "C:/Users/me"},
      {"", R"("""")"},
      {"a b", R"(""a b"")"},
      {R"(say "hi")", R"(""say """"hi"""""")"},
      {R"(x"y)", R"(""x""""y"")"},
      {"--path=C:\\x y", R"(""--path=C:\x y"")"},
      // The launched program reads \" as a quote: backslashes before a quote or the end double.
      {R"(C:\My Files\)", R"(""C:\My Files\\"")"},
      {R"(a\"b)", R"(""a\\""""b"")"},
  };
  for (const auto& [arg, written] : cases) EXPECT_EQ(msi_property_arg(arg), written) << arg;
}

// The mode picks the leading switches, and basic_ui adds none. /ARGS is written even when no
// arguments follow, with no trailing space.
TEST(CommandLine, NsisParameters) {
  struct Case {
    InstallMode mode;
    std::vector<std::string> args;
    // Appended after the quoted arguments without any quoting, so /D=C:\x y keeps its bare space.
    std::vector<std::string> extra;
    std::string params;
  };
  const Case cases[] = {
      {InstallMode::passive, {"--start-minimised"}, {}, "/P /R /UPDATE /ARGS --start-minimised"},
      {InstallMode::quiet, {}, {}, "/S /R /UPDATE /ARGS"},
      {InstallMode::basic_ui, {}, {}, "/UPDATE /ARGS"},
      {InstallMode::passive, {R"(C:\My Files\)"}, {}, R"(/P /R /UPDATE /ARGS "C:\My Files\\")"},
      {InstallMode::passive, {"--x", "a/b", ""}, {"/D=C:\\x y", "/NCRC"},
       R"(/P /R /UPDATE /ARGS --x "a/b" "" /D=C:\x y /NCRC)"},
  };
  for (const auto& c : cases) {
    const auto cmd = nsis_command("/tmp/d/setup.exe", c.mode, c.args, c.extra);
    EXPECT_EQ(cmd.program, "/tmp/d/setup.exe");
    EXPECT_EQ(cmd.params, c.params);
  }
}

// The extra switches go between the mode's switches and the two properties, not at the end as for
// NSIS.
TEST(CommandLine, MsiParameters) {
  struct Case {
    InstallMode mode;
    std::vector<std::string> args;
    std::vector<std::string> extra;
    // Both nullopt and an empty string give the bare msiexec.exe; a real root gives the full path
    // under its System32.
    std::optional<std::string> system_root;
    std::string program;
    std::string params;
  };
  const std::string pkg = R"(C:\Temp\Cinevo Beta-2.1.0-updater-a1\Cinevo Beta-2.1.0-installer.msi)";
  // The package path contains a space, so without these quotes msiexec would see it as several
  // arguments.
  const std::string q = "\"" + pkg + "\"";
  // In the last row the value reads, after the property's opening quote: ""a b"" for the first
  // argument, """" for the empty one, --x unquoted, then ""C:\My Files\\"" with its final
  // backslash doubled. The property's own closing quote makes the run of three at the end.
  const Case cases[] = {
      {InstallMode::basic_ui, {}, {}, std::nullopt, "msiexec.exe",
       "/i " + q + R"( /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {InstallMode::passive, {"--start-minimised"}, {}, R"(C:\Windows)",
       R"(C:\Windows\System32\msiexec.exe)",
       "/i " + q + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--start-minimised")"},
      {InstallMode::quiet, {"a b", "", "--x", R"(C:\My Files\)"}, {"/l*v", "log.txt"}, "",
       "msiexec.exe",
       "/i " + q +
           R"( /quiet /promptrestart /l*v log.txt AUTOLAUNCHAPP=True LAUNCHAPPARGS="""a b"" """" --x ""C:\My Files\\""")"},
  };
  for (const auto& c : cases) {
    const auto cmd = msi_command(pkg, c.mode, c.args, c.extra, c.system_root);
    EXPECT_EQ(cmd.program, c.program);
    EXPECT_EQ(cmd.params, c.params);
  }
}

TEST(ZipSelection, FirstExeOrMsiByExactExtension) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::size_t> index;
    // Compared only when a choice is expected; rows with nullopt leave the default, which means
    // nothing there.
    InstallerKind kind = InstallerKind::nsis;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"readme.txt"}, std::nullopt},
      {{"readme.txt", "setup.exe"}, 1, InstallerKind::nsis},
      {{"a.msi", "b.exe"}, 0, InstallerKind::msi},
      {{"SETUP.EXE", "setup.Msi"}, std::nullopt},
      {{"setup.exe.txt", "exe", ".exe"}, std::nullopt},
      {{"x.tar.msi"}, 0, InstallerKind::msi},
  };
  for (const auto& c : cases) {
    const auto choice = select_installer(c.names);
    ASSERT_EQ(choice.has_value(), c.index.has_value()) << testing::PrintToString(c.names);
    if (choice) {
      EXPECT_EQ(choice->index, *c.index);
      EXPECT_EQ(choice->kind, c.kind);
    }
  }
}

// A default-constructed directory_iterator is the end iterator, so equality means there is no
// entry at all. A directory that does not exist throws instead of counting as empty.
bool empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

TEST(ZipExtraction, ExtractsFilesAndDirectoriesOwnerOnly) {
  cinevo::test::TempDir tmp;
  const auto out = tmp.path() / "out";
  std::filesystem::create_directory(out);
  const auto zip = make_zip({{"docs/", "", ZipItem::Kind::directory},
                             {"docs/sub/readme.txt", "read me"},
                             {"setup.exe", "MZ installer"},
                             {"./dotted/../x", ""}});
  // "./dotted/../x" has a ".." component: the whole archive is refused before anything
  // is written.
  auto refused = extract_zip(zip, out);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(empty_dir(out));

  const auto good = make_zip({{"docs/", "", ZipItem::Kind::directory},
                              {"docs/sub/readme.txt", "read me"},
                              {"setup.exe", "MZ installer"}});
  auto st = extract_zip(good, out);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_text(out / "setup.exe"), "MZ installer");
  EXPECT_EQ(read_text(out / "docs/sub/readme.txt"), "read me");
#ifdef _WIN32
  updater::test::expect_private(out / "docs/sub");
#else
  struct stat s {};
  ASSERT_EQ(::stat((out / "docs/sub").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
#endif
}

// Backslashes count as separators here too, although on a POSIX system they are ordinary
// characters in a file name. The last row pairs a link to the parent folder with a file to be
// written through it.
TEST(ZipExtraction, RefusesEntriesThatLeaveTheDirectory) {
  struct Case {
    std::vector<ZipItem> items;
    // Matched as a substring, so a row may give the whole message with the entry's name or only
    // the reason.
    std::string error;
  };
  const Case cases[] = {
      {{{"../evil.exe", "MZ"}}, "refusing archive entry `../evil.exe`: \"..\" components are not allowed"},
      {{{"ok.txt", "x"}, {"a/../../evil.exe", "MZ"}}, "\"..\" components are not allowed"},
      {{{"..\\evil.exe", "MZ"}}, "\"..\" components are not allowed"},
      {{{"/abs.exe", "MZ"}}, "refusing archive entry `/abs.exe`: absolute paths are not allowed"},
      {{{"\\abs.exe", "MZ"}}, "absolute paths are not allowed"},
      {{{"C:/evil.exe", "MZ"}}, "drive letters and stream names are not allowed"},
      {{{"setup.exe:stream", "MZ"}}, "drive letters and stream names are not allowed"},
      {{{"setup.exe", "/etc/passwd", ZipItem::Kind::symlink}},
       "refusing archive entry `setup.exe`: links are not allowed"},
      {{{"dir/link", "..", ZipItem::Kind::symlink}, {"dir/link/x.exe", "MZ"}}, "links are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.back().name);
    cinevo::test::TempDir tmp;
    // One level down, so that ../evil.exe would land in the temporary folder itself, where the
    // last check looks for it.
    const auto out = tmp.path() / "out";
    std::filesystem::create_directory(out);
    auto st = extract_zip(make_zip(c.items), out);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    // Holds for the row whose first entry, ok.txt, is harmless as well: entries have to be checked
    // before the first one is written, not while unpacking.
    EXPECT_TRUE(empty_dir(out));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "evil.exe"));
  }
}

TEST(ZipExtraction, DamagedArchiveGivesTheReadersMessage) {
  cinevo::test::TempDir tmp;
  std::string zip = make_zip({{"setup.exe", std::string(4096, 'A')}});
  // Cut the central directory off.
  auto cut = extract_zip(zip.substr(0, zip.size() - 30), tmp.path());
  // Only a non-empty message is required, as the wording belongs to the archive reader.
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().empty());
  // Damage the stored data: the checksum no longer matches.
  std::string flipped = zip;
  // A ZIP local header takes 30 bytes plus the name, nine for setup.exe, so with no extra field
  // the data starts at offset 39 and this byte is inside it. XOR with a non-zero value is sure to
  // change it.
  flipped[40] ^= 0x55;
  auto bad = extract_zip(flipped, tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

// Records the order of the hand-off's platform calls.
class RecordingApp : public platform::fake::FakeApp {
 public:
  using FakeApp::FakeApp;
  void cleanup_before_exit() override {
    calls.push_back("cleanup");
    FakeApp::cleanup_before_exit();
  }
  // The call is noted before it is forwarded, so a launch that the fake is told to refuse still
  // shows up in the order.
  platform::Status shell_open(const std::filesystem::path& program,
                              const std::string& params) override {
    calls.push_back("open");
    return FakeApp::shell_open(program, params);
  }
  // Returns to the caller, unlike a real exit, which lets a test look at the state afterwards.
  void exit_process(int code) override {
    calls.push_back("exit");
    FakeApp::exit_process(code);
  }
  // Holds just the three calls overridden above. A process run does not appear here, so the Debian
  // tests ask processes() or their own watcher.
  std::vector<std::string> calls;
};

class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : app_(platform::AppContext{}, std::vector<std::string>{"cinevo"}, nullptr, nullptr,
             nullptr) {
    settings_.app_name = "Cinevo";
    settings_.version = "2.1.0";
    settings_.mode = InstallMode::passive;
    settings_.current_args = {"--start-minimised"};
    settings_.temp_root = tmp_.path();
    settings_.target = "windows";
  }

  // The one directory the hand-off made.
  std::filesystem::path made_dir() {
    // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns a
    // value. With no folder the result is an empty path, so later comparisons fail instead of
    // front() being called on an empty vector.
    std::vector<std::filesystem::path> dirs;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? std::filesystem::path() : dirs.front();
  }

  cinevo::test::TempDir tmp_;
  RecordingApp app_;
  InstallSettings settings_;
};

TEST_F(InstallTest, NsisPackageIsWrittenAndLaunched) {
  const std::string bytes = "MZ\x90\x00 nsis installer"s;
  auto st = install(app_, bytes, settings_);
  ASSERT_TRUE(st) << st.error();

  const auto dir = made_dir();
  EXPECT_EQ(dir.filename().string().rfind("Cinevo-2.1.0-updater-", 0), 0u) << dir;
#ifdef _WIN32
  updater::test::expect_private(dir);
#else
  struct stat s {};
  ASSERT_EQ(::stat((dir).c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
#endif

  ASSERT_EQ(app_.launches().size(), 1u);
  const auto launch = app_.launches()[0];
  EXPECT_EQ(launch.program, dir / "Cinevo-2.1.0-installer.exe");
  EXPECT_EQ(launch.params, "/P /R /UPDATE /ARGS --start-minimised");
  EXPECT_EQ(read_text(launch.program), bytes);
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"cleanup", "open", "exit"}));
  EXPECT_EQ(app_.exit_codes(), std::vector<int>{0});
}

// Here the launched program is msiexec and the written package is only an argument, so the file is
// checked through made_dir() and not through the launch record. The space in the app name shows
// that the path is quoted.
TEST_F(InstallTest, MsiPackageGoesThroughMsiexec) {
  settings_.app_name = "Cinevo Beta";
  settings_.mode = InstallMode::basic_ui;
  settings_.current_args = {};
  settings_.system_root = R"(C:\Windows)";
  auto st = install(app_, msi_magic + "msi body", settings_);
  ASSERT_TRUE(st) << st.error();
  const auto package = made_dir() / "Cinevo Beta-2.1.0-installer.msi";
  ASSERT_EQ(app_.launches().size(), 1u);
  EXPECT_EQ(app_.launches()[0].program, R"(C:\Windows\System32\msiexec.exe)");
  EXPECT_EQ(app_.launches()[0].params,
            "/i \"" + package.string() +
                "\" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  EXPECT_EQ(read_text(package), msi_magic + "msi body");
}

// The installer keeps its name from the archive instead of getting the app-and-version name used
// for a bare package, and it runs from the folder it was unpacked into.
TEST_F(InstallTest, ZipPackageLaunchesTheInstallerInside) {
  const auto zip = make_zip({{"readme.txt", "notes"}, {"Cinevo_2.1.0_x64-setup.exe", "MZ inside"}});
  auto st = install(app_, zip, settings_);
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(app_.launches().size(), 1u);
  EXPECT_EQ(app_.launches()[0].program, made_dir() / "Cinevo_2.1.0_x64-setup.exe");
  EXPECT_EQ(read_text(app_.launches()[0].program), "MZ inside");
  EXPECT_EQ(app_.exit_codes(), std::vector<int>{0});
}

// By the time the launch is refused, cleanup has already run. The status is still success and the
// exit code 0, so the refusal cannot be seen in either.
TEST_F(InstallTest, RefusedLaunchStillEndsTheProcess) {
  app_.failures().fail("shell_open", "no such program");
  auto st = install(app_, "MZ", settings_);
  EXPECT_TRUE(st);
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"cleanup", "open", "exit"}));
  EXPECT_EQ(app_.exit_codes(), std::vector<int>{0});
}

TEST_F(InstallTest, FailuresLaunchNothingAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string target;
    // Left empty where the text comes from the archive reader; any failure is then accepted.
    std::string error;
  };
  // The ELF literal is split in two because E is a hex digit and would otherwise be read as part
  // of \x7f. The bin/setup.exe row shows that only installers at the top level of the archive are
  // considered.
  const Case cases[] = {
      {"one byte", "M", "windows", "invalid updater binary format"},
      {"unknown bytes", "\x7f" "ELF....", "windows", "invalid updater binary format"},
      {"archive without installer", make_zip({{"readme.txt", "only text"}}), "windows",
       "binary for the current target not found in the archive"},
      {"installer only in a sub-folder", make_zip({{"bin/setup.exe", "MZ"}}), "windows",
       "binary for the current target not found in the archive"},
      {"archive escaping its folder", make_zip({{"../setup.exe", "MZ"}}), "windows",
       "refusing archive entry `../setup.exe`: \"..\" components are not allowed"},
      {"damaged archive", "PK\x03\x04 not really a zip"s, "windows", ""},
      {"Debian package on Windows", updater::test::make_deb("cinevo", "2.1.0"), "windows",
       "invalid updater binary format"},
      {"other systems", "MZ", "darwin",
       "updates cannot be installed on darwin: there is no installer to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.target = c.target;
    auto st = install(app_, c.bytes, settings_);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error(), c.error);
    }
    // Not even cleanup may have run: a failed install leaves the program running, so nothing of it
    // can be torn down before the package has been accepted and written.
    EXPECT_TRUE(app_.calls.empty());
    EXPECT_TRUE(app_.launches().empty());
    EXPECT_TRUE(empty_dir(tmp_.path()));
  }
}

TEST_F(InstallTest, UnwritableTemporaryFolderIsReported) {
  settings_.temp_root = tmp_.path() / "missing";
  auto st = install(app_, "MZ", settings_);
  ASSERT_FALSE(st);
#ifdef _WIN32
  // The system's own message, which Wine words otherwise than Windows.
  EXPECT_EQ(st.error().rfind("create temporary directory: ", 0), 0u) << st.error();
#else
  EXPECT_EQ(st.error(), "create temporary directory: No such file or directory");
#endif
  EXPECT_TRUE(app_.launches().empty());
}

// A Linux copy installed by its Debian package, with dpkg's file list in a folder of the test.
class DebInstallTest : public InstallTest {
 protected:
  DebInstallTest() {
    // Kept apart from tmp_, so the checks that the temporary root is empty are not upset by the
    // pretend system files.
    program_ = system_.path() / "usr/bin/cinevo";
    std::filesystem::create_directories(program_.parent_path());
    updater::test::write_text(program_, "program");
    std::filesystem::create_directories(system_.path() / "info");
    // One path per line, as dpkg writes it. The program's line holds its real path inside the test
    // folder, which is what settings_.program is compared with.
    updater::test::write_text(system_.path() / "info/cinevo.list",
                              "/.\n/usr\n/usr/bin\n" + program_.string() + "\n/usr/share\n");
    settings_.target = "linux";
    settings_.program = program_;
    settings_.package_name = "cinevo";
    settings_.dpkg_info_dir = system_.path() / "info";
    settings_.as_root = false;
    deb_ = updater::test::make_deb("cinevo", "2.1.0");
  }

  // What the package tool found when it ran.
  struct Seen {
    std::vector<std::string> argv;
    std::string bytes;
    std::filesystem::perms file_perms{}, dir_perms{};
    std::string dir_name, file_name;
  };
  // Call before install(). The package and its folder are deleted before install() returns, so
  // content and permissions can be read only while the fake process is running. The file is taken
  // to be the last argument.
  void watch() {
    app_.on_process([this](const std::vector<std::string>& argv) {
      Seen s;
      s.argv = argv;
      const std::filesystem::path file = argv.back();
      s.bytes = updater::test::read_text(file);
      s.file_perms = std::filesystem::status(file).permissions();
      s.dir_perms = std::filesystem::status(file.parent_path()).permissions();
      s.dir_name = file.parent_path().filename().string();
      s.file_name = file.filename().string();
      seen_ = s;
    });
  }

  cinevo::test::TempDir system_;
  std::filesystem::path program_;
  std::string deb_;
  // Empty until the process has run, so testing it first tells "never started" from "started with
  // the wrong arguments".
  std::optional<Seen> seen_;
};

TEST_F(DebInstallTest, WritesThePackageOwnerOnlyAndInstallsItThroughPkexec) {
  watch();
  auto st = install(app_, deb_, settings_);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(seen_);
  // Guards the indexing below; the fourth element is the package path, whose folder name varies.
  ASSERT_EQ(seen_->argv.size(), 4u);
  EXPECT_EQ(seen_->argv[0], "pkexec");
  EXPECT_EQ(seen_->argv[1], "/usr/bin/dpkg");
  EXPECT_EQ(seen_->argv[2], "--install");
  EXPECT_EQ(seen_->bytes, deb_);
  // Read and write for the owner only, 0600, inside a folder that is 0700.
  EXPECT_EQ(seen_->file_perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(seen_->dir_perms, std::filesystem::perms::owner_all);
  EXPECT_EQ(seen_->dir_name.rfind("Cinevo-2.1.0-updater-", 0), 0u) << seen_->dir_name;
  EXPECT_EQ(seen_->file_name, "Cinevo-2.1.0.deb");
  // The package tool is done with it; the restart is the caller's.
  EXPECT_TRUE(empty_dir(tmp_.path()));
  // Unlike the Windows path there is no cleanup, launch or exit.
  EXPECT_TRUE(app_.calls.empty());
  EXPECT_TRUE(app_.exit_codes().empty());
}

TEST_F(DebInstallTest, AsRootDpkgRunsDirectly) {
  settings_.as_root = true;
  watch();
  ASSERT_TRUE(install(app_, deb_, settings_));
  ASSERT_TRUE(seen_);
  // The path varies, so the expected list borrows it from the actual one; the comparison fixes the
  // number of arguments and the first two, with no pkexec in front.
  EXPECT_EQ(seen_->argv, (std::vector<std::string>{"/usr/bin/dpkg", "--install",
                                                   seen_->argv.back()}));
}

// The tool's output is folded into one line: each line is trimmed and the lines are joined with ";
// ", which is why "(--install):" is followed by "; package". With no output the status number is
// reported instead.
TEST_F(DebInstallTest, FailuresCarryTheToolsMessageAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool as_root;
    // pkexec itself ends with 126 when the dialog is dismissed and 127 when authorisation fails,
    // so the password message appears in the rows that are not run as root.
    int status;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"dpkg refuses", true, 1,
       "dpkg: error processing archive /tmp/x.deb (--install):\n package architecture (arm64) "
       "does not match system (amd64)\nErrors were encountered while processing:\n /tmp/x.deb\n",
       "install the package: dpkg: error processing archive /tmp/x.deb (--install):; package "
       "architecture (arm64) does not match system (amd64); Errors were encountered while "
       "processing:; /tmp/x.deb"},
      {"password dialog dismissed", false, 126,
       "Error executing command as another user: Request dismissed\n",
       "install the package: the administrator's password was not given: Error executing "
       "command as another user: Request dismissed"},
      {"not authorised", false, 127, "Error executing command as another user: Not authorized\n",
       "install the package: the administrator's password was not given: Error executing "
       "command as another user: Not authorized"},
      {"silent failure", true, 2, "", "install the package: dpkg ended with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.as_root = c.as_root;
    app_.set_process_result({c.status, c.output});
    auto st = install(app_, deb_, settings_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_TRUE(empty_dir(tmp_.path()));
  }
  // Clears the last row's status 2, so the error can only come from the process failing to start.
  // as_root is still true from that row.
  app_.set_process_result({});
  app_.failures().fail("run_process", "No such file or directory");
  auto st = install(app_, deb_, settings_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "install the package: No such file or directory");
  EXPECT_TRUE(empty_dir(tmp_.path()));
  EXPECT_TRUE(app_.calls.empty());
}

TEST_F(DebInstallTest, OnlyTheCopyThePackageInstalledInstallsAndOnlyDebianPackages) {
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::string bytes;
    std::string error;
  };
  // Only the start of the message, as the full text goes on to name the program's path, which
  // differs per row.
  const std::string not_installed_prefix = "updates are installed through the cinevo Debian package";
  const Case cases[] = {
      {"a build tree's program", system_.path() / "build/cinevo", deb_, not_installed_prefix},
      {"unknown program path", "", deb_, not_installed_prefix},
      {"a Windows installer", program_, "MZ", "invalid updater binary format"},
      {"a ZIP archive", program_, make_zip({{"setup.exe", "MZ"}}), "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.program = c.program;
    auto st = install(app_, c.bytes, settings_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << st.error();
    // The refusal has to come before the package tool is started, so no password is asked for.
    EXPECT_TRUE(app_.processes().empty());
    EXPECT_TRUE(empty_dir(tmp_.path()));
  }
  // The program path is right again, but there is no dpkg list to confirm it. That counts as not
  // installed by the package, and here the whole message is compared.
  settings_.program = program_;
  settings_.dpkg_info_dir = system_.path() / "no-dpkg";
  auto st = install(app_, deb_, settings_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "updates are installed through the cinevo Debian package, and this program (" +
                            program_.string() +
                            ") was not installed by it; install the package to receive updates");
}

}  // namespace
}  // namespace cinevo::updater
