// The download hook on the main window, through the whole shell on the fake backend.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "shell/page/downloads.h"
#include "tests/shell/fixture.h"

namespace cinevo::shell::page {
namespace {

namespace fs = std::filesystem;
using platform::Decision;
using platform::fake::Reveal;
using test::ShellTest;

class Downloads : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start());
    ASSERT_NE(main_view(), nullptr);
  }
  fs::path folder() const { return tmp_.path() / "Downloads"; }
  // The engine proposes its own folder; only the name counts.
  platform::fake::FakeWebView::DownloadAnswer request(const std::string& url,
                                                      const std::string& suggested) {
    return main_view()->simulate_download(url, fs::path("/engine/tmp") / suggested);
  }
  // The engine writes the file and reports it saved.
  void finish_ok(const std::string& url, const fs::path& path, std::string_view body) {
    ASSERT_TRUE(base::write_file(path, body, 0644));
    main_view()->simulate_download_finished(url, path, true);
  }
};

TEST_F(Downloads, SavedFileIsReservedThenAnnouncedAndShownInTheFileManager) {
  const std::string url = "https://www.haldencloud.example/files/report.pdf";
  auto answer = request(url, "report.pdf");
  EXPECT_EQ(answer.decision, Decision::allow);
  EXPECT_EQ(answer.destination, folder() / "report.pdf");
  EXPECT_TRUE(answer.reserved);
  EXPECT_FALSE(answer.refused);
  EXPECT_TRUE(fs::exists(folder() / "report.pdf")) << "the name is held on disk";

  finish_ok(url, answer.destination, "%PDF-1.7");
  auto notes = app_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Cinevo download complete");
  EXPECT_EQ(notes[0].body, "report.pdf saved to Downloads");
  EXPECT_TRUE(notes[0].has_action);

  ASSERT_TRUE(app_->activate_notification(0));
  app_->pump();
  auto reveals = app_->reveals();
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0].how, Reveal::How::file_manager);
  EXPECT_EQ(reveals[0].path, folder() / "report.pdf");

  // Without a file manager that selects files, the folder is opened instead.
  app_->set_file_manager_present(false);
  ASSERT_TRUE(app_->activate_notification(0));
  app_->pump();
  reveals = app_->reveals();
  ASSERT_EQ(reveals.size(), 2u);
  EXPECT_EQ(reveals[1].how, Reveal::How::folder);
  EXPECT_EQ(reveals[1].path, folder());
}

TEST_F(Downloads, SameFileAgainAndTogetherGetsNewNames) {
  const std::string url = "https://www.haldencloud.example/files/report.pdf";
  auto first = request(url, "report.pdf");
  finish_ok(url, first.destination, "one");
  // Two more started before either is written.
  auto second = request(url, "report.pdf");
  auto third = request(url, "report.pdf");
  EXPECT_EQ(second.destination, folder() / "report (1).pdf");
  EXPECT_EQ(third.destination, folder() / "report (2).pdf");
  finish_ok(url, third.destination, "three");
  finish_ok(url, second.destination, "two");
  EXPECT_EQ(base::read_file(folder() / "report.pdf"), base::Result<std::string>("one"));
  auto notes = app_->notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].body, "report (2).pdf saved to Downloads");
  EXPECT_EQ(notes[2].body, "report (1).pdf saved to Downloads");
}

TEST_F(Downloads, FailedDownloadLeavesNothingUnderItsName) {
  const std::string url = "https://www.haldencloud.example/files/big.iso";
  auto answer = request(url, "big.iso");
  ASSERT_TRUE(answer.reserved);
  // The engine wrote part of it before the connection broke.
  ASSERT_TRUE(base::write_file(answer.destination, "half of it", 0644));
  main_view()->simulate_download_finished(url, answer.destination, false);
  EXPECT_FALSE(fs::exists(answer.destination));
  auto notes = app_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Cinevo download failed");
  EXPECT_EQ(notes[0].body, "Could not download big.iso");
  EXPECT_FALSE(notes[0].has_action);
  // The name is free again.
  EXPECT_EQ(request(url, "big.iso").destination, folder() / "big.iso");
}

TEST_F(Downloads, FailureWithoutPathSaysFileAndTouchesNoUserFile) {
  ASSERT_TRUE(base::create_dirs(folder()));
  ASSERT_TRUE(base::write_file(folder() / "mine.txt", "the user's", 0644));
  main_view()->simulate_download_finished("https://h.example/x", std::nullopt, false);
  // A finished event naming a file the program never reserved leaves that file alone.
  main_view()->simulate_download_finished("https://h.example/x", folder() / "mine.txt", false);
  EXPECT_EQ(base::read_file(folder() / "mine.txt"), base::Result<std::string>("the user's"));
  auto notes = app_->notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].body, "Could not download file");
  EXPECT_EQ(notes[1].body, "Could not download mine.txt");
}

TEST_F(Downloads, NoFreeNameFailsTheDownloadWithoutTouchingAnything) {
  ASSERT_TRUE(base::create_dirs(folder()));
  ASSERT_TRUE(base::write_file(folder() / "notes", "original", 0644));
  for (int i = 1; i <= kMaxConflictCounter; ++i)
    ASSERT_TRUE(base::write_file(conflict_path(folder() / "notes", i), "", 0644));
  auto answer = request("https://h.example/notes", "notes");
  EXPECT_EQ(answer.decision, Decision::cancel);
  EXPECT_EQ(base::read_file(folder() / "notes"), base::Result<std::string>("original"));
  auto notes = app_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Cinevo download failed");
  EXPECT_EQ(notes[0].body, "Could not download notes");
}

TEST_F(Downloads, NotificationFailuresAreIgnored) {
  app_->failures().fail("notify", "ServiceUnknown");
  const std::string url = "https://h.example/a.txt";
  auto answer = request(url, "a.txt");
  EXPECT_EQ(answer.decision, Decision::allow);
  finish_ok(url, answer.destination, "a");
  EXPECT_TRUE(app_->notifications().empty());
  EXPECT_EQ(request(url, "a.txt").destination, folder() / "a (1).txt");
}

TEST_F(Downloads, UnsafeProposalsStayInsideTheFolder) {
  // The engine's ".." is dropped before the hook hears of it, as on every engine: the name
  // comes from the URL.
  auto answer = request("https://h.example/x", "..");
  EXPECT_EQ(answer.destination, folder() / "x");
  answer = main_view()->simulate_download("https://h.example/files/", "");
  EXPECT_EQ(answer.destination, folder() / "download");
  answer = main_view()->simulate_download("https://h.example/files/%2E%2E%2Fpasswd", "");
  EXPECT_EQ(answer.destination, folder() / "%2E%2E%2Fpasswd");
}

// Where the platform has no downloads folder: "Downloads" in the home folder, else in the
// current directory.
class DownloadsWithoutPlatformFolder : public ShellTest {
 protected:
  void before_start() override { app_->set_downloads_dir(base::fail("no downloads folder")); }
  void TearDown() override {
    ShellTest::TearDown();
    if (home_) ::setenv("HOME", home_->c_str(), 1);
  }
  std::optional<std::string> home_ =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
};

TEST_F(DownloadsWithoutPlatformFolder, HomeThenCurrentDirectory) {
  ASSERT_TRUE(start());
  const fs::path home = tmp_.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(main_view()->simulate_download("https://h.example/a.txt", "").destination,
            home / "Downloads" / "a.txt");
  ::unsetenv("HOME");
  EXPECT_EQ(downloads_folder(*app_), fs::current_path() / "Downloads");
}

}  // namespace
}  // namespace cinevo::shell::page
