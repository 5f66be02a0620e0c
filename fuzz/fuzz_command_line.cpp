// The installer command lines read back: NSIS arguments by the Windows command-line rules,
// and LAUNCHAPPARGS as msiexec reads a quoted property value and the launched program then
// reads its command line. Each must give back the arguments it was made from. The input is
// the arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tray/updater/installer.h"

using namespace cinevo::updater;

namespace {

// The Microsoft C runtime's rules (2008 and later) for the arguments after the program name.
std::vector<std::string> parse_windows_args(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      const char c = s[i];
      if ((c == ' ' || c == '\t') && !quoted) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= text.size() && args.size() < 64;) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Only space and tab separate arguments; other control bytes are ordinary characters.

  const auto nsis = nsis_command("setup.exe", InstallMode::basic_ui, args, {});
  const std::string prefix = "/UPDATE /ARGS";
  if (nsis.params.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
  if (parse_windows_args(std::string_view(nsis.params).substr(prefix.size())) != args)
    __builtin_trap();

  const auto msi = msi_command("p.msi", InstallMode::quiet, args, {}, std::nullopt);
  const std::string marker = "LAUNCHAPPARGS=\"";
  const auto at = msi.params.find(marker);
  if (at == std::string::npos || msi.params.back() != '"') __builtin_trap();
  const std::string_view value(msi.params.data() + at + marker.size(),
                               msi.params.size() - at - marker.size() - 1);
  // msiexec: "" is one quote inside the value; a lone quote would end it early.
  std::string unquoted;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      if (i + 1 >= value.size() || value[i + 1] != '"') __builtin_trap();
      ++i;
    }
    unquoted += value[i];
  }
  if (parse_windows_args(unquoted) != args) __builtin_trap();
  return 0;
}
