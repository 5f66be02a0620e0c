// The update's files on disk: new folders and files that only the current user can open
// (owner-only modes on POSIX systems, a protected access list for the user on Windows), a
// read-only mapping of a whole file, and the first bytes of a file. Errors carry the
// system's own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cinevo::updater::files {

// A new directory "{root}/{prefix}{random}".
base::Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                          const std::string& prefix);

// Creates the directory; one that is already there is accepted when it is a directory and not
// a link.
base::Status make_private_dir(const std::filesystem::path& path);

// A file created new: never an existing file or a link.
class NewFile {
 public:
  static base::Result<NewFile> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();
  base::Status write(std::string_view data);
  // Closing can report a failed write-back.
  base::Status close();

 private:
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor or a Windows handle
};

// The whole file, read-only, for as long as the mapping lives; the file's name may be removed
// meanwhile.
class MappedFile {
 public:
  static base::Result<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::string_view view() const {
    return size_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  MappedFile() = default;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Up to `count` bytes from the start of the file.
base::Result<std::string> read_head(const std::filesystem::path& path, std::size_t count);

// Whether the program runs with the system administrator's rights (root on Linux).
bool running_as_administrator();

}  // namespace cinevo::updater::files
