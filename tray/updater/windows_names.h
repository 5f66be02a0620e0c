// Names that Windows cannot create or that open something other than a file. Update archives
// are made for Windows, so every build refuses them.
#pragma once

#include <optional>
#include <string_view>

namespace cinevo::updater {

// Why one path component (no separators) cannot be a Windows file name, or nothing when it can.
std::optional<std::string_view> windows_name_fault(std::string_view component);

}  // namespace cinevo::updater
