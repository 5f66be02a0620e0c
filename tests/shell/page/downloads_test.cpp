// Naming of downloaded files: the name, the conflict names and their reservation on disk.
#include "shell/page/downloads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "tests/support/temp_dir.h"

namespace cinevo::shell::page {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_all(const fs::path& p) {
  auto text = base::read_file(p);
  return text ? *text : "<unreadable>";
}

// Reserves one download after another in one folder, as a run of downloads would.
class Naming : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "Downloads"; }
  std::string next(const fs::path& proposed, std::string_view url = "https://h.example/x") {
    auto path = reserve_download_path(reservations_, dir(), proposed, url);
    if (!path) return "error: " + path.error();
    EXPECT_EQ(path->parent_path(), dir());
    return path->filename().string();
  }

  TempDir tmp_;
  DownloadReservations reservations_;
};

TEST_F(Naming, ConflictsCountUpBeforeTheLastExtension) {
  struct Case {
    const char* proposed;
    std::vector<std::string> names;  // the same file downloaded again and again
  };
  const Case cases[] = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"notes", {"notes", "notes (1)"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {"Überblick 2024.odt", {"Überblick 2024.odt", "Überblick 2024 (1).odt"}},
  };
  for (const auto& c : cases) {
    for (const auto& want : c.names)
      EXPECT_EQ(next(fs::path("/engine/proposal") / c.proposed), want) << c.proposed;
  }
  // Reservations are real files: the folder holds every name handed out, each still empty.
  EXPECT_TRUE(fs::exists(dir() / "report (2).pdf"));
  EXPECT_EQ(fs::file_size(dir() / "report (2).pdf"), 0u);
}

TEST_F(Naming, NameComesFromTheEngineThenTheUrlThenTheDefault) {
  struct Case {
    const char* proposed;
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"/dl/from-engine.txt", "https://h.example/other.bin", "from-engine.txt"},
      {"", "https://h.example/files/report.pdf?token=1#top", "report.pdf"},
      {"", "https://h.example/files/annual%20report%2Fq1.pdf", "annual%20report%2Fq1.pdf"},
      {"", "https://h.example/files/", "download"},
      {"", "https://h.example", "download"},
      {"", "https://h.example?x=/y.pdf", "download"},
      {"/dl/", "https://h.example/", "download"},
      {"", "https://h.example/..", "download"},
      {"", "data:text/plain,hello", "download"},
      {"", "", "download"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_name(c.proposed, c.url), c.name) << c.proposed << " " << c.url;
}

TEST(PlainFileName, ProposedNamesCannotLeaveOrHideInTheFolder) {
  struct Case {
    std::string proposed;
    std::string name;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "_.._.bashrc"},
      {"a/b\\c.txt", "a_b_c.txt"},
      {"..", "download"},
      {".", "download"},
      {"...", "download"},
      {"", "download"},
      {".hidden", "hidden"},
      {"..config.json", "config.json"},
      {std::string("line\nbreak\tand\x7f"
                   "del\x01.txt"),
       "line_break_and_del_.txt"},
      {"Tom & Jerry <1>.txt", "Tom & Jerry <1>.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.proposed), c.name) << c.proposed;
}

TEST(PlainFileName, OverlongNamesAreShortenedKeepingTheExtension) {
  const std::string long_stem(400, 'a');
  const std::string name = plain_file_name(long_stem + ".pdf");
  EXPECT_LE(name.size() + std::string(" (9999)").size(), 255u);
  EXPECT_TRUE(name.ends_with("a.pdf")) << name;
  // Never cut inside a character.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  const std::string cut = plain_file_name(wide);
  EXPECT_LE(cut.size(), 248u);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(ConflictPath, PatternBesideTheCandidate) {
  EXPECT_EQ(conflict_path("/d/report.pdf", 1), fs::path("/d/report (1).pdf"));
  EXPECT_EQ(conflict_path("/d/notes", 9999), fs::path("/d/notes (9999)"));
  EXPECT_EQ(conflict_path("report.pdf", 2), fs::path("./report (2).pdf"));
  EXPECT_EQ(conflict_path(std::string("/d/\xff\xfe.txt"), 1), fs::path("/d/download (1).txt"));
}

TEST_F(Naming, WhenAllNamesAreTakenNothingIsTouched) {
  ASSERT_TRUE(base::create_dirs(dir()));
  ASSERT_TRUE(base::write_file(dir() / "report.pdf", "the user's own report", 0644));
  for (int i = 1; i <= kMaxConflictCounter; ++i)
    ASSERT_TRUE(base::write_file(conflict_path(dir() / "report.pdf", i), "older", 0644));
  auto path = reserve_download_path(reservations_, dir(), "report.pdf", "https://h.example/r");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("every name is taken"), std::string::npos) << path.error();
  EXPECT_EQ(read_all(dir() / "report.pdf"), "the user's own report");
  EXPECT_EQ(read_all(dir() / "report (9999).pdf"), "older");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 10000);
}

TEST_F(Naming, LastFreeNameIsFound) {
  ASSERT_TRUE(base::create_dirs(dir()));
  ASSERT_TRUE(base::write_file(dir() / "notes", "x"));
  for (int i = 1; i < kMaxConflictCounter; ++i)
    ASSERT_TRUE(base::write_file(conflict_path(dir() / "notes", i), "x"));
  EXPECT_EQ(next("notes"), "notes (9999)");
}

TEST_F(Naming, ExistingFilesAndLinksAreNeverReused) {
  ASSERT_TRUE(base::create_dirs(dir()));
  ASSERT_TRUE(base::write_file(dir() / "data.csv", "kept"));
  // A dangling link counts as taken: nothing is created through it.
  fs::create_symlink(tmp_.path() / "elsewhere.csv", dir() / "data (1).csv");
  EXPECT_EQ(next("data.csv"), "data (2).csv");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.csv"));
  EXPECT_EQ(read_all(dir() / "data.csv"), "kept");
}

TEST_F(Naming, HeldNamesStayHeldWhileTheEngineReplacesThePlaceholder) {
  EXPECT_EQ(next("clip.mp4"), "clip.mp4");
  // The engine may remove the placeholder before it moves the finished file in.
  fs::remove(dir() / "clip.mp4");
  EXPECT_EQ(next("clip.mp4"), "clip (1).mp4");
  reservations_.release(dir() / "clip.mp4");
  EXPECT_EQ(next("clip.mp4"), "clip.mp4");
}

TEST_F(Naming, DownloadsStartedTogetherGetDistinctNames) {
  constexpr int kDownloads = 8;
  std::vector<std::string> names(kDownloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i)
    threads.emplace_back([&, i] {
      auto path = reserve_download_path(reservations_, dir(), "twin.bin", "https://h.example/t");
      names[i] = path ? path->filename().string() : path.error();
    });
  for (auto& t : threads) t.join();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.front(), "twin (1).bin");
  EXPECT_EQ(names.back(), "twin.bin");
}

TEST_F(Naming, FolderIsCreatedWithItsParents) {
  const fs::path deep = tmp_.path() / "a" / "b" / "Downloads";
  auto path = reserve_download_path(reservations_, deep, "f.txt", "");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, deep / "f.txt");
}

TEST_F(Naming, AFolderThatCannotHoldFilesFailsAtOnce) {
  // A file where the folder should be: no name can be created, whatever the counter.
  ASSERT_TRUE(base::write_file(tmp_.path() / "Downloads", "not a folder"));
  auto path = reserve_download_path(reservations_, dir(), "f.txt", "");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("Not a directory"), std::string::npos) << path.error();
  EXPECT_EQ(read_all(tmp_.path() / "Downloads"), "not a folder");
}

TEST(NotificationName, FileNameInValidTextElseFile) {
  EXPECT_EQ(notification_name(fs::path("/d/report.pdf")), "report.pdf");
  EXPECT_EQ(notification_name(std::nullopt), "file");
  EXPECT_EQ(notification_name(fs::path("/d/")), "file");
  EXPECT_EQ(notification_name(fs::path(std::string("/d/\xff.bin"))), "file");
}

}  // namespace
}  // namespace cinevo::shell::page
