// File operations of base/files.h that the standard library does alike on every system.
#include <exception>
#include <system_error>

#include "base/files.h"

namespace cinevo::base {

int remove_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name;
    try {
      name = it->path().filename().string();
    } catch (const std::exception&) {
      continue;  // a name the narrow encoding cannot hold (Windows) is none of ours
    }
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    // A folder of that name is nobody's temporary file; a link goes, not what it names.
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) continue;
    std::error_code rm_ec;
    if (std::filesystem::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

}  // namespace cinevo::base
