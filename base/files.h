// Whole-file reads and writes with the system's own error messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cinevo::base {

Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` as a new empty file: true; false when something (a dangling link too) is
// already there; an error for any other failure.
Result<bool> create_new_file(const std::filesystem::path& path, unsigned mode = 0666);

// Truncates and rewrites the file in place; new files get `mode` (owner-only by default).
Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Writes, flushes to disk and closes `path`; it must not exist yet or is replaced.
Status write_file_synced(const std::filesystem::path& path, std::string_view data,
                         unsigned mode = 0600);

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Which step of a durable replacement failed, and the system's message.
struct ReplaceError {
  enum class Step { write_temp, rename } step;
  std::string message;
};

// Replaces `path` whole so that a crash or power loss leaves the old or the new content, never
// a mix: `data` goes into a new file `temp` (created exclusively, `mode`), is flushed to disk and
// renamed over `path`, then the folder is flushed. A failure removes `temp` and leaves `path`.
tl::expected<void, ReplaceError> replace_file_durably(const std::filesystem::path& path,
                                                      const std::filesystem::path& temp,
                                                      std::string_view data, unsigned mode = 0600);

// Creates the directory and its missing parents; new directories get `mode`.
Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// The running program's path. Once a package update has replaced the file, the kernel's link
// reads "<path> (deleted)"; the path itself then names the new program, which is what a
// restart and the log-in entry want. Empty when it cannot be read.
std::filesystem::path running_executable();

// True when the path's metadata can be read (a dangling link does not count).
bool exists(const std::filesystem::path& path);

}  // namespace cinevo::base
