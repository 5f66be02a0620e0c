// The release manifest served at an update endpoint, and the choice of the entry and version
// for this machine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray/updater/semver.h"

namespace cinevo::updater {

struct ReleasePlatformEntry {
  std::string url;
  std::string signature;  // base64 text of a whole minisign signature file
};

struct ReleaseManifest {
  Version version;  // leading "v" characters removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present when the manifest has a non-null "platforms"; otherwise the flat url/signature
  // (then both set) serve every platform.
  std::optional<std::map<std::string, ReleasePlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// What the running copy is: it decides the platform keys and the "bundle_type" value.
struct BuildTarget {
  std::string target;     // "windows", "linux", ...
  std::string arch;       // "x86_64", "aarch64", ...
  std::string installer;  // "nsis", "msi", "deb", ...; empty when no kind is recorded

  // The values this program was built with.
  static BuildTarget current();
};

// "{target}-{arch}-{installer}" (when an installer kind is known), then "{target}-{arch}".
std::vector<std::string> platform_keys(const BuildTarget& build);
// The installer kind, or "unknown".
std::string bundle_type(const BuildTarget& build);

// Reads a manifest from JSON text. A member given twice (at any depth) rejects it.
base::Result<ReleaseManifest> parse_manifest(std::string_view json_text);

// The entry for the first key that has one, or the fallback-platforms error.
base::Result<ReleasePlatformEntry> select_entry(const ReleaseManifest& manifest,
                                                const std::vector<std::string>& keys);

// The entry when the manifest offers a version strictly above `current`; nothing otherwise.
// The entry is looked up first, so a manifest without one fails whatever its version.
base::Result<std::optional<ReleasePlatformEntry>> decide_update(
    const ReleaseManifest& manifest, const Version& current, const std::vector<std::string>& keys);

}  // namespace cinevo::updater
