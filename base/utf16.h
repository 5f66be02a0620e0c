// UTF-8 text to and from the UTF-16 that Windows' own calls take (Windows builds only).
#pragma once

#include <string>
#include <string_view>

namespace cinevo::base {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace cinevo::base
