/*
 * Checks how the settings file is read, normalised, saved and replaced, using real files, links,
 * FIFOs and killed processes in a temporary directory. Many tests put bytes at path(), call load()
 * and read the bytes back, because loading also writes: it stores defaults over a missing or
 * malformed file and rewrites an opacity that it had to change. A file that is not valid UTF-8
 * gives an error instead and keeps its bytes. The last test goes through init, which chooses the
 * path and clears away leftover temporary files.
 */
#include "tray/state/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/fake/fake.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace cinevo::tray {
namespace {

// Compared byte for byte, so the key order, the two-space indent, the "1.0" and the missing final
// newline are all part of what is checked.
constexpr const char* kFirstStart =
    "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}";

// Only opacity is given here. The other two values in a first file come from the defaults of
// PersistedSettings.
const std::map<std::string, Json> kShellDefaults = {{"opacity", 1.0}};

class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return tmp_.path() / "settings.json"; }
  void put(const std::string& text) const { ASSERT_TRUE(base::write_file(path(), text)); }
  std::string text() const { return base::read_file(path()).value_or("<unreadable>"); }
  // A failed load is recorded as a test failure but still returns default settings, so callers
  // need no check of their own. Tests that expect an error call load_settings directly.
  PersistedSettings load() const {
    auto s = load_settings(path(), kShellDefaults);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(PersistedSettings{});
  }
  test::TempDir tmp_;
};

TEST_F(SettingsFile, FirstStartWritesTheDefaultsExactly) {
  const auto s = load();
  EXPECT_EQ(s.opacity, 1.0);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_FALSE(s.start_minimised);
  EXPECT_EQ(text(), kFirstStart);
}

TEST_F(SettingsFile, OpacityIsNormalisedAndRewrittenOnlyWhenItChanged) {
  struct Case {
    const char* stored;
    double loaded;
    const char* written;  // nullptr: the file is left as it was
  };
  // Values outside the range are pulled to its ends: -3 and 0.2 become 0.35, and 1.5 becomes 1.0.
  // 0.94 also goes up to 1.0, while 0.5 stays. The integer 1 already equals 1.0, so its file is
  // not touched.
  const Case cases[] = {
      {"0.94", 1.0, "1.0"},      {"0.94005", 1.0, "1.0"}, {"0.2", 0.35, "0.35"},
      {"1.5", 1.0, "1.0"},       {"1", 1.0, nullptr},     {"0.5", 0.5, nullptr},
      {"-3", 0.35, "0.35"},
  };
  for (const auto& c : cases) {
    // The stored text is one line without the two switches, so a rewrite shows in the layout and
    // the added keys as well as in the number. The unknown quillHost has to survive it.
    const std::string stored = std::string("{\"opacity\": ") + c.stored + ", \"quillHost\": \"h\"}";
    put(stored);
    EXPECT_DOUBLE_EQ(load().opacity, c.loaded) << c.stored;
    if (c.written)
      EXPECT_EQ(text(), std::string("{\n  \"opacity\": ") + c.written +
                            ",\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
                            "  \"quillHost\": \"h\"\n}")
          << c.stored;
    else
      EXPECT_EQ(text(), stored) << c.stored;
  }
}

TEST_F(SettingsFile, RejectedFilesAreReplacedByTheDefaults) {
  // One fault rejects the whole file: a wrong type, a known key given twice, text after the value,
  // a trailing comma, a comment, or a top level that is not an object. 1e400 is valid JSON grammar
  // but too large for a double, whose limit is about 1.8e308.
  const char* rejected[] = {
      R"({"opacity": null})",
      R"({"alwaysOnTop": "yes"})",
      R"({"startMinimised": null})",
      R"({"opacity": 0.5, "opacity": 0.6})",
      R"({"windowBounds": 1, "windowBounds": 2})",
      R"({"opacity": 0.5} x)",
      R"({"opacity": 0.5,})",
      R"([1, 2])",
      R"("just a string")",
      "",
      R"({"opacity": 0.5 /* note */})",
      R"({"opacity": 1e400})",
      "\xEF\xBB\xBF{\"opacity\": 0.5}",  // a byte-order mark is not JSON
  };
  for (const char* file : rejected) {
    put(std::string(file) + "");
    const auto s = load();
    // Many of these files hold a readable 0.5, so getting 1.0 shows that nothing is salvaged from
    // a rejected file.
    EXPECT_EQ(s.opacity, 1.0) << file;
    EXPECT_TRUE(s.extra.empty()) << file;
    EXPECT_EQ(text(), kFirstStart) << file;
  }
  // Trailing bytes after a NUL, which the parser would take for the end of the text.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after each NUL, where a plain literal would end at the first one.
  // Each text says alwaysOnTop is true before its NUL, so reading false proves that the part in
  // front was not accepted alone.
  for (const std::string& file : {"{\"opacity\":1.0,\"alwaysOnTop\":true}\0{\"more\": 1}"s,
                                  "{\"alwaysOnTop\":true}\0"s, "{\"alwaysOnTop\":true}\n\0\n"s,
                                  "{\"alwaysOnTop\":true, \"x\": \"a\0b\"}"s}) {
    put(file);
    const auto s = load();
    EXPECT_FALSE(s.always_on_top) << file.size();
    EXPECT_EQ(text(), kFirstStart) << file.size();
  }
  // Nesting far deeper than any setting reads as malformed instead of crashing every start.
  for (const std::string& deep :
       {std::string(400000, '[') + std::string(400000, ']'),
        R"({"opacity": 0.5, "x": )" + std::string(300, '[') + std::string(300, ']') + "}"}) {
    // The second text is well formed and hides its 300 levels under an unknown key, so depth alone
    // is enough to reject it.
    put(deep);
    EXPECT_EQ(load().opacity, 1.0);
    EXPECT_EQ(text(), kFirstStart);
  }
}

TEST_F(SettingsFile, AcceptedFilesKeepWhatTheyHold) {
  put("{\"alwaysOnTop\": true}\n\t \n");
  auto s = load();
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(s.opacity, 1.0);
  EXPECT_FALSE(s.start_minimised);
  // Missing keys are filled in memory only. They are no reason to rewrite the file, and neither is
  // the trailing white space.
  EXPECT_EQ(text(), "{\"alwaysOnTop\": true}\n\t \n");  // not rewritten

  // A duplicated unknown key is not one of ours to judge.
  put(R"({"zeta": {"b": 2, "a": [1, 2.5]}, "Alpha": 1, "quillHost": "www.x", "zeta": 3})");
  s = load();
  // The keys are zeta, Alpha and quillHost. The repeated zeta counts once, whereas a repeated
  // known key rejects the file.
  EXPECT_EQ(s.extra.size(), 3u);
}

TEST_F(SettingsFile, OtherKeysAndBoundsSurviveASaveInByteOrder) {
  put(R"({"zeta": {"b": 2, "a": [1, 2.5]}, "windowBounds": {"x": 1}, "Alpha": 1,
          "quillHost": "www.haldencloud.example", "opacity": 0.5, "alwaysOnTop": true})");
  auto s = load();
  s.start_minimised = true;
  ASSERT_TRUE(save_settings(path(), s));
  // The three fixed settings come first, then windowBounds, then the other keys sorted by byte
  // value, which puts the capital in "Alpha" ahead of "quillHost" and "zeta". Nested keys are
  // sorted too, so "a" precedes "b", but arrays keep their order.
  EXPECT_EQ(text(), R"({
  "opacity": 0.5,
  "alwaysOnTop": true,
  "startMinimised": true,
  "windowBounds": {
    "x": 1
  },
  "Alpha": 1,
  "quillHost": "www.haldencloud.example",
  "zeta": {
    "a": [
      1,
      2.5
    ],
    "b": 2
  }
})");

  // Null is accepted for the bounds, unlike for opacity. It reads as no bounds, and a save then
  // leaves the key out.
  put(R"({"windowBounds": null})");
  s = load();
  EXPECT_FALSE(s.window_bounds);
  ASSERT_TRUE(save_settings(path(), s));
  EXPECT_EQ(text(), kFirstStart);
}

TEST_F(SettingsFile, UnreadableFilesFailInsteadOfBeingOverwritten) {
  // The byte 0xFF never occurs in UTF-8, so this is a read error and not malformed JSON. Only the
  // latter is replaced by the defaults.
  put("{\"opacity\": \"\xFF\"}");
  EXPECT_FALSE(load_settings(path(), kShellDefaults));
  EXPECT_EQ(text(), "{\"opacity\": \"\xFF\"}");

  const auto dir_in_the_way = tmp_.path() / "dir.json";
  ASSERT_TRUE(base::create_dirs(dir_in_the_way));
  EXPECT_FALSE(load_settings(dir_in_the_way, kShellDefaults));
}

TEST_F(SettingsFile, DefaultsApplyByTypeWhenThereIsNoFile) {
  // Supplied defaults pass through the same rules as a file: 0.2 is raised to 0.35, and a key that
  // is not a known setting lands in extra.
  const std::map<std::string, Json> defaults = {{"opacity", 0.2},
                                                {"alwaysOnTop", "true"},
                                                {"startMinimised", true},
                                                {"windowBounds", {{"w", 3}}},
                                                {"quillHost", "x"}};
  auto s = load_settings(path(), defaults);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->opacity, 0.35);
  EXPECT_FALSE(s->always_on_top);  // only the literal true counts
  EXPECT_TRUE(s->start_minimised);
  EXPECT_EQ(s->window_bounds, Json({{"w", 3}}));
  EXPECT_EQ(s->extra.at("quillHost"), "x");
}

// Whatever sits at the name that is no settings file of ours: the start neither waits on it nor
// reads it whole, and the defaults take its place; a link there is replaced, never the file
// it names (a link to a real settings file is followed, as a save always does).
TEST_F(SettingsFile, WhatIsNoSettingsFileIsReplacedWithoutWaitingOnItOrWritingThroughIt) {
  test::Watchdog watchdog(std::chrono::seconds(60));  // a read that waits on a FIFO ends the run
  const auto other = tmp_.path() / "other";
  const std::string notes = "my notes\n";
  // A marker and not file contents: the check below sees it and compares the size instead of
  // reading 1 GiB into memory.
  const std::string kHuge = "<the 1 GiB file>";
  // The object is 21 characters long, so the padding brings the text to exactly kSettingsSizeLimit
  // bytes. Trailing spaces are valid JSON, which leaves size as the only difference from the next
  // case.
  const std::string at_cap = R"({"alwaysOnTop": true})" + std::string(kSettingsSizeLimit - 21, ' ');
  struct Case {
    const char* name;
    std::function<void()> make;
    bool used;                 // the file's settings are used (alwaysOnTop on)
    std::string other_after;   // what `other` holds afterwards ("" when it is not a file)
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }, false, ""},
      {"a FIFO that a writer holds open",
       [&] {
         ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
         // The descriptor stays open during the load, so a plain read would find neither data nor
         // an end of file.
         ASSERT_GE(::open(path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), 0);
       },
       false, ""},
      {"a sparse 1 GiB file",
       [&] {
         put(R"({"alwaysOnTop": true})");
         // Truncating upwards adds zero bytes without filling the disk. The file still begins with
         // valid settings, so accepting just its start would show up as alwaysOnTop being on.
         ASSERT_EQ(::truncate(path().c_str(), off_t(1) << 30), 0);
       },
       false, ""},
      {"exactly the size limit", [&] { put(at_cap); }, true, ""},
      {"one byte over the limit", [&] { put(at_cap + " "); }, false, ""},
      {"a link to notes",
       [&] {
         ASSERT_TRUE(base::write_file(other, notes));
         std::filesystem::create_symlink(other, path());
       },
       false, notes},
      {"a link to a huge file",
       [&] {
         ASSERT_TRUE(base::write_file(other, notes));
         ASSERT_EQ(::truncate(other.c_str(), off_t(1) << 30), 0);
         std::filesystem::create_symlink(other, path());
       },
       false, kHuge},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
         std::filesystem::create_symlink(other, path());
       },
       false, ""},
      {"a link to a settings file",
       [&] {
         // The opacity of 0.2 forces a rewrite to 0.35, which shows whether the write goes through
         // the link into this file.
         ASSERT_TRUE(base::write_file(other, R"({"alwaysOnTop": true, "opacity": 0.2})"));
         std::filesystem::create_symlink(other, path());
       },
       true, "{\n  \"opacity\": 0.35,\n  \"alwaysOnTop\": true,\n  \"startMinimised\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing a link takes away the link and not its target, so both names have to be cleared
    // before the next case.
    std::filesystem::remove(path(), ec);
    std::filesystem::remove(other, ec);
    c.make();
    // Noted before the load, because loading may replace the link with a regular file.
    const bool was_link = std::filesystem::is_symlink(path());
    const auto s = load();
    EXPECT_EQ(s.always_on_top, c.used);
    if (c.used) {
      EXPECT_EQ(std::filesystem::is_symlink(path()), was_link);
    } else {
      // symlink_status does not follow links, so a regular file here proves that the link or FIFO
      // itself has gone.
      EXPECT_EQ(std::filesystem::symlink_status(path()).type(), std::filesystem::file_type::regular);
      EXPECT_EQ(text(), kFirstStart);
    }
    if (!c.other_after.empty()) {
      if (c.other_after == kHuge)
        EXPECT_EQ(std::filesystem::file_size(other), std::uintmax_t(1) << 30);  // untouched
      else
        EXPECT_EQ(base::read_file(other).value_or("<unreadable>"), c.other_after);
    } else if (was_link) {
      // Only the link to a FIFO gets here, and its target must still be a FIFO after the link was
      // replaced.
      EXPECT_EQ(std::filesystem::status(other).type(), std::filesystem::file_type::fifo);
    }
  }
}

TEST_F(SettingsFile, ASaveFollowsALinkAndKeepsTheFileMode) {
  const auto real = tmp_.path() / "real.json";
  // The mode passed at creation can be narrowed by the process's umask, so it is set again
  // explicitly to make 0644 certain.
  ASSERT_TRUE(base::write_file(real, "{}", 0644));
  ::chmod(real.c_str(), 0644);
  std::filesystem::create_symlink(real, path());
  PersistedSettings s;
  s.always_on_top = true;
  ASSERT_TRUE(save_settings(path(), s));
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(load().always_on_top, true);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A process killed while it saves leaves the old or the new file, never a torn one that the
// next start would replace with the defaults.
TEST_F(SettingsFile, AKilledSaveLeavesTheOldOrTheNewFile) {
  // The two texts differ in length by about 4000 bytes, so a partly written or mixed file would
  // match neither.
  PersistedSettings a, b;
  a.opacity = 0.5;
  a.extra["quillHost"] = std::string(4000, 'a');
  b.always_on_top = true;
  const std::string text_a = settings_text(a), text_b = settings_text(b);
  // A complete file exists before the first kill, so even a child stopped before its first save
  // leaves something valid to read.
  ASSERT_TRUE(save_settings(path(), a));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_us(0, 2000);
  for (int k = 0; k < 40; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves a on even rounds and b on odd ones until it is killed. If a save fails it
      // leaves through _Exit, which skips the exit handlers inherited from the test process, and
      // the WIFSIGNALED check then reports it.
      for (unsigned long i = 0;; ++i)
        if (!save_settings(path(), i % 2 ? b : a)) std::_Exit(2);
    }
    // The pause of 500 to 2500 microseconds lets the child start and varies where in a save the
    // kill lands.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + moment_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const auto now = text();
    ASSERT_TRUE(now == text_a || now == text_b) << "kill " << k << ": " << now.size() << " bytes";
  }
}

TEST(Settings, PayloadCarriesEveryKey) {
  PersistedSettings s;
  s.extra["quillHost"] = "www.x";
  auto json = settings_to_json(s);
  ASSERT_TRUE(json);
  // An extra key sits at the top level beside the known ones, and unset window bounds are left out
  // and not sent as null.
  EXPECT_EQ(*json, Json::parse(R"({"opacity":1.0,"alwaysOnTop":false,"startMinimised":false,
                                   "quillHost":"www.x"})"));
}

TEST(Settings, InitRegistersStateInTheDataDirectoryOrTheWorkingDirectory) {
  test::TempDir tmp;
  platform::fake::FakeBuilder builder;
  auto app = std::static_pointer_cast<platform::fake::FakeApp>(*builder.build({}));
  // This directory does not exist yet, so init has to create it before the defaults can be
  // written.
  app->set_app_data_dir(tmp.path() / "org.cinevo.cinevo");
  TrayBaseConfig config;
  config.app_name = "Cinevo";
  ASSERT_TRUE(init(*app, config));
  auto state = app->state<TrayBaseState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings_path, tmp.path() / "org.cinevo.cinevo" / "settings.json");
  EXPECT_TRUE(base::exists(state->settings_path));

  // A save killed before its rename left its temporary file: the next start removes it.
  const auto dir = tmp.path() / "org.cinevo.cinevo";
  // Clean-up goes by the temporary file's name. The .bak file shares the "settings.json" prefix
  // and has to stay.
  ASSERT_TRUE(base::write_file(dir / "settings.json.tmp.4242", "{}"));
  ASSERT_TRUE(base::write_file(dir / "settings.json.bak", "{}"));
  // A second application over the same directory plays the part of the next start.
  platform::fake::FakeBuilder again;
  auto next = std::static_pointer_cast<platform::fake::FakeApp>(*again.build({}));
  next->set_app_data_dir(dir);
  ASSERT_TRUE(init(*next, config));
  EXPECT_FALSE(base::exists(dir / "settings.json.tmp.4242"));
  EXPECT_TRUE(base::exists(dir / "settings.json.bak"));
  EXPECT_TRUE(base::exists(state->settings_path));
  EXPECT_FALSE(quitting(*app));
  set_quitting(*app, true);
  EXPECT_TRUE(quitting(*app));
}

}  // namespace
}  // namespace cinevo::tray
