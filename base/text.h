// Small ASCII text helpers: host names, cookie names and ids compare ASCII-case-insensitively.
#pragma once

#include <string>
#include <string_view>

namespace cinevo::base {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace cinevo::base

namespace cinevo::base {
bool valid_utf8(std::string_view s);
}  // namespace cinevo::base
