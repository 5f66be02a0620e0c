// Semantic Versioning 2.0.0: parsing, text form and a total order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cinevo::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build-metadata identifiers, in order

  std::string text() const;
};

// Parses MAJOR.MINOR.PATCH[-pre][+build]; no prefix, no surrounding spaces.
base::Result<Version> parse_version(std::string_view text);

// Precedence by the Semantic Versioning rules, then build metadata as the last tie-breaker,
// so that versions compare equal only when their text is equal.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}

}  // namespace cinevo::updater
