// ZIP packages: recognition, the entry checks, reading every file and the installer choice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tray/updater/archive.h"
#include "tray/updater/installer.h"

using namespace cinevo::updater;

// Traps when an entry the reader accepted has a path that could leave the target directory, or
// when the installer choice indexes past its list. Input refused by open or entries just ends the
// run. Names gathered in the entry loop feed select_installer afterwards.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)detect_package_kind(bytes);
  auto reader = ZipReader::open(bytes);
  if (!reader) return 0;
  auto entries = reader->entries();
  if (!entries) return 0;
  std::vector<std::string> top_level;
  std::size_t budget = 8u << 20;  // keeps compression bombs from timing out
  for (const auto& entry : *entries) {
    // What passed the checks stays inside the extraction directory.
    if (entry.path.empty() || entry.path.front() == '/' || entry.path.find(':') != std::string::npos)
      __builtin_trap();
    // The <= lets a trailing separator yield a last empty part: "a/" gives "a", then "" at start
    // 2, which traps, directories included.
    for (std::size_t start = 0; start <= entry.path.size();) {
      std::size_t end = entry.path.find_first_of("/\\", start);
      if (end == std::string::npos) end = entry.path.size();
      const std::string_view part(entry.path.data() + start, end - start);
      if (part == ".." || part == "." || part.empty()) __builtin_trap();
      start = end + 1;
    }
    if (entry.directory) continue;
    if (entry.path.find('/') == std::string::npos) top_level.push_back(entry.path);
    // Once the budget is spent, later entries still get the path checks and the top-level listing.
    if (budget == 0) continue;
    (void)reader->read(entry, [&](std::string_view chunk) -> cinevo::base::Status {
      // Comparing before subtracting keeps the unsigned budget from wrapping.
      if (chunk.size() >= budget) {
        budget = 0;
        return cinevo::base::fail("budget");
      }
      budget -= chunk.size();
      return {};
    });
  }
  if (auto choice = select_installer(top_level)) {
    if (choice->index >= top_level.size()) __builtin_trap();
  }
  return 0;
}
