/*
 * Cuts each locale name at the first dot or at sign, then keeps the first occurrence of every name
 * that can be a language.
 */
#include "platform/spelling.h"

#include <algorithm>
#include <cctype>

namespace cinevo::platform {

std::vector<std::string> spell_checking_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    // "de_AT.UTF-8@euro" -> "de_AT"
    std::string lang = name.substr(0, name.find_first_of(".@"));
    if (lang.empty() || lang == "C" || lang == "POSIX") continue;
    const bool plain = std::all_of(lang.begin(), lang.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == '-';
    });
    // One odd character drops the whole name: "de/AT" gives nothing, not "de".
    if (!plain) continue;
    if (std::find(out.begin(), out.end(), lang) == out.end()) out.push_back(lang);
  }
  return out;
}

}  // namespace cinevo::platform
