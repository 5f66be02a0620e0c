// Semantic versions: parsing, text form and the order's laws; RFC 3339 validation.
// The input is two candidate versions separated by a newline.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/updater/rfc3339.h"
#include "tray/updater/semver.h"

using namespace cinevo::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_rfc3339_date_time(text);
  const auto nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  const std::string_view second = nl == std::string_view::npos ? first : text.substr(nl + 1);
  auto a = parse_version(first);
  auto b = parse_version(second);
  if (a && a->text() != first) __builtin_trap();  // the text form is the input
  if (a && compare(*a, *a) != 0) __builtin_trap();
  if (a && b) {
    const auto ab = compare(*a, *b);
    const auto ba = compare(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) __builtin_trap();
    // Equal only when the text is equal.
    if ((ab == 0) != (first == second)) __builtin_trap();
  }
  return 0;
}
