#include "tray/updater/windows_names.h"

#include <array>

namespace cinevo::updater {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// CON, PRN, AUX, NUL, and COM or LPT with one digit (superscript one to three too, which
// Windows also maps to the ports).
bool device_name(std::string_view base) {
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
    if (equal_ignoring_case(base, name)) return true;
  if (base.size() < 4) return false;
  const std::string_view head = base.substr(0, 3);
  if (!equal_ignoring_case(head, "COM") && !equal_ignoring_case(head, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  for (auto s : superscripts)
    if (digit == s) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> windows_name_fault(std::string_view component) {
  for (char c : component) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return "the characters < > : \" | ? * and control characters are not allowed in Windows "
             "names";
  }
  if (!component.empty() && (component.back() == '.' || component.back() == ' '))
    return "names ending in a dot or a space are not allowed on Windows";
  // The device is opened whatever the extension, and spaces before the extension are ignored.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (device_name(base))
    return "Windows device names (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9) are not "
           "allowed";
  return std::nullopt;
}

}  // namespace cinevo::updater
