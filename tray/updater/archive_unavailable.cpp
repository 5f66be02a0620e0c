// The archive extraction of a build without an archive reader (the Windows build today).
#include "tray/updater/archive.h"

namespace cinevo::updater {

base::Status extract_zip(std::string_view, const std::filesystem::path&) {
  return base::fail("ZIP packages cannot be read by this build (no archive reader)");
}

}  // namespace cinevo::updater
