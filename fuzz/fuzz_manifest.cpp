// The release manifest reader and the entry and version decision on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/updater/manifest.h"

using namespace cinevo::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_manifest(text);
  if (!manifest) {
    if (manifest.error().empty()) __builtin_trap();
    return 0;
  }
  // A flat manifest always carries both members; a platforms one carries none missing.
  if (!manifest->platforms && (!manifest->url || !manifest->signature)) __builtin_trap();
  static const Version current = *parse_version("2.0.6");
  for (const BuildTarget& build : {BuildTarget{"windows", "x86_64", "nsis"},
                                   BuildTarget{"linux", "x86_64", ""}}) {
    auto decision = decide_update(*manifest, current, platform_keys(build));
    if (decision && *decision && !(manifest->version > current)) __builtin_trap();
  }
  return 0;
}
