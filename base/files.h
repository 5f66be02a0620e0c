// Whole-file reads and writes with the system's own error messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cinevo::base {

Result<std::string> read_file(const std::filesystem::path& path);

// Why a data file of ours gave no text.
struct DataReadError {
  enum class Kind {
    missing,  // nothing there
    refused,  // not a regular file, larger than allowed, or another user's: not ours to read
    failed,   // there, but the read itself failed
  } kind;
  std::string message;
};

// Reads one of the program's own small files whole without ever waiting for a writer: opened
// without blocking (a FIFO or a device gives no read that hangs), then refused unless it is a
// regular file of at most `max_bytes`, and on POSIX one that belongs to this user.
tl::expected<std::string, DataReadError> read_data_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);

// Takes every permission beyond `mode` away from the file or folder; nothing to do when it is
// not there, or when it is a link and `follow_link` is off (what a link names is not ours to
// change). An error when it belongs to another user or cannot be changed. On Windows the
// profile's inherited ACL keeps the user's files private: nothing is done.
Status make_private(const std::filesystem::path& path, unsigned mode, bool follow_link = false);

// Removes the files (and links) in `dir` named `prefix` followed by digits and dots only: the
// temporary files that writes killed before their rename left behind. Answers how many went.
int remove_temporaries(const std::filesystem::path& dir, std::string_view prefix);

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
