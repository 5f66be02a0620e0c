// Downloads: files the hosted pages download are saved, without asking, into the user's
// Downloads folder under a name that overwrites nothing, and a desktop notification says how
// it went.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace cinevo::shell::page {

inline constexpr std::string_view kDefaultDownloadName = "download";
// Names the file in notifications when the engine reports no usable name.
inline constexpr std::string_view kUnnamedDownload = "file";
inline constexpr int kMaxConflictCounter = 9999;

// A proposed name reduced to a plain file name: separators and control characters become
// "_", leading dots go, "." and ".." and an empty result become "download", and an overlong
// name is shortened, keeping its extension.
std::string plain_file_name(std::string_view name);

// The name before conflicts: the file name of the engine's proposed path, else the last segment
// of the URL's path as written, else "download"; always a plain file name.
std::string download_name(const std::filesystem::path& proposed, std::string_view url);

// "stem (counter).ext" beside `candidate`; "download" stands in for a missing stem.
std::filesystem::path conflict_path(const std::filesystem::path& candidate, int counter);

// The folder downloads go to: the platform's downloads folder, else "Downloads" in $HOME, else
// "Downloads" in the current directory.
std::filesystem::path downloads_folder(platform::App& app);

// Names held by downloads that the engine has not finished writing.
class DownloadReservations {
 public:
  // Creates `path` empty and exclusively and holds its name: true; false when it exists or is
  // held; an error when the file cannot be created for another reason.
  base::Result<bool> reserve(const std::filesystem::path& path);
  bool holds(const std::filesystem::path& path) const;
  void release(const std::filesystem::path& path);

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> held_;
};

// Chooses and reserves the destination in `dir` (created with its parents): the name, else the
// first free conflict name. An error when none of the 10,000 names is free; nothing is touched
// then.
base::Result<std::filesystem::path> reserve_download_path(DownloadReservations& reservations,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& proposed,
                                                          std::string_view url);

// The destination of a requested download, in the downloads folder, reserved.
base::Result<std::filesystem::path> download_destination(platform::App& app,
                                                         DownloadReservations& reservations,
                                                         const std::filesystem::path& proposed,
                                                         std::string_view url);

// The name notifications give the finished file: its file name when there is one in valid
// text, else "file".
std::string notification_name(const std::optional<std::filesystem::path>& path);

// The download hook: sets a reserved destination on requests; on finished downloads removes
// what a failed one left under its name and shows the notification (titled with `title`),
// whose default action shows a saved file in the file manager.
platform::DownloadHook download_hook(const std::shared_ptr<platform::App>& app, std::string title);

void install_download_hook(platform::WindowConfig& config,
                           const std::shared_ptr<platform::App>& app, std::string title);

}  // namespace cinevo::shell::page
