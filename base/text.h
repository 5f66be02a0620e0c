// Small ASCII text helpers: host names, cookie names and ids compare ASCII-case-insensitively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cinevo::base {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace cinevo::base

namespace cinevo::base {
bool valid_utf8(std::string_view s);

// True when the JSON text's arrays and objects nest at most `limit` deep. Readers check this
// first: a hostile file nested hundreds of thousands deep must read as malformed, not crash.
bool json_depth_within(std::string_view text, std::size_t limit);

inline constexpr std::size_t kJsonDepthLimit = 256;
}  // namespace cinevo::base
