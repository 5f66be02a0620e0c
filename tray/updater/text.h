// Small text helpers shared inside the updater.
#pragma once

#include <string>
#include <string_view>

namespace cinevo::updater::detail {

// Keeps error texts readable when a value comes from the network and may be long.
inline std::string shorten(std::string_view text, std::size_t limit = 64) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

}  // namespace cinevo::updater::detail
