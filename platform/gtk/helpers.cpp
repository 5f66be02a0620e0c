// Small pure helpers of the backend, kept apart so that tests can reach them.
#include <algorithm>
#include <string>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {

std::string app_page_url(const std::string& scheme, const std::string& page) {
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return scheme + "://localhost/" + path;
}

std::string desktop_exec(const std::string& program) {
  // Desktop-entry quoting: inside double quotes, ", `, $ and \ take a backslash; a literal %
  // is always doubled because it starts a field code.
  const bool plain = std::all_of(program.begin(), program.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '-' || c == '_' || c == '+';
  });
  if (plain) return program;
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  // The desktop-entry reader unescapes \\ once more when it reads a string value.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace cinevo::platform::gtk
