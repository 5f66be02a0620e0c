#include "tray/updater/semver.h"

#include <limits>

#include "tray/updater/text.h"

namespace cinevo::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

base::Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  if (s.empty() || !all_digits(s)) return base::fail(std::string("the ") + what + " version is not a number");
  if (s.size() > 1 && s[0] == '0')
    return base::fail(std::string("the ") + what + " version has a leading zero");
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return base::fail(std::string("the ") + what + " version is too large");
    v = v * 10 + d;
  }
  return v;
}

base::Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  const char* what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return base::fail(std::string("empty ") + what + " identifier");
    for (char c : id)
      if (!is_ident_char(c)) return base::fail(std::string("invalid character in ") + what);
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return base::fail("numeric pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digit strings of any length, compared by value; equal values by length (fewer zeros first).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const int c = sa.compare(sb); c != 0) return c <=> 0;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

base::Result<Version> parse_version(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return base::fail("invalid semantic version `" + detail::shorten(text) + "`: " + why);
  };
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  if (const auto plus = rest.find('+'); plus != rest.npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = rest.find('-'); dash != rest.npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  Version v;
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if (i < 2 && dot == rest.npos) return bad("expected MAJOR.MINOR.PATCH");
    const std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    auto n = parse_number(part, names[i]);
    if (!n) return bad(n.error());
    *fields[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return bad(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return bad(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace cinevo::updater
