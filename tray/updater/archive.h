// Reading a ZIP archive held in memory (libzip) and extracting it into a directory, refusing
// entries that could land outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cinevo::updater {

struct ZipEntry {
  std::uint64_t index = 0;
  std::string path;  // relative, components joined by "/", no "." or ".." components
  bool directory = false;
  std::uint64_t size = 0;
};

class ZipReader {
 public:
  // The error is the archive reader's message for a damaged archive.
  static base::Result<ZipReader> open(std::string_view bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Every entry in archive order, checked: absolute paths, ".." components, drive or stream
  // names and links (or other special files) are refused with an error naming the entry.
  base::Result<std::vector<ZipEntry>> entries();
  // Streams one file's contents to `sink`; the archive's checksum is verified at the end.
  base::Status read(const ZipEntry& entry, const std::function<base::Status(std::string_view)>& sink);

 private:
  explicit ZipReader(void* archive);
  void* archive_;  // zip_t*
};

// Extracts every entry below `dir` (which exists): directories owner-only, files created new.
base::Status extract_zip(std::string_view bytes, const std::filesystem::path& dir);

enum class InstallerKind { nsis, msi };

struct InstallerChoice {
  std::size_t index;
  InstallerKind kind;
};

// The first name whose extension is exactly "exe" (NSIS) or "msi" (MSI).
std::optional<InstallerChoice> select_installer(const std::vector<std::string>& names);

}  // namespace cinevo::updater
