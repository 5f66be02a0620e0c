/*
 * Splits an absolute URL into parts, brings each into one normal form, and joins them again on
 * request. Url::parse() cuts from the outside in: scheme, then fragment, then query, and what
 * remains is divided into authority and path. The host goes through a stricter route than the
 * rest, being percent-decoded, checked and, if numeric, rewritten as dotted decimal. The setters
 * reuse the same host parser and path encoder, so a changed URL follows the same rules as a parsed
 * one.
 */
#include "base/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>  // inet_pton
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace cinevo::base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hexadecimal digit, which callers use as their test for bad input.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Schemes whose URLs always name a host.
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// Spaces and bytes outside ASCII are what the engine may hand over unencoded; everything else
// is kept as written, so an address survives parsing unchanged. `extra` are characters that
// would change the URL's structure where the text is put.
std::string encode(std::string_view part, std::string_view extra = {}) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" is not in this list, so text that is already encoded is not encoded twice: "a b%20"
    // becomes "a%20b%20". A byte pair such as C3 A9 becomes "%c3%a9".
    if (byte == ' ' || byte >= 0x80 || extra.find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Removes "." and ".." segments of a path that starts with "/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  // Starts after the leading "/", which the caller has to guarantee.
  std::size_t start = 1;
  while (true) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    const bool last = end == std::string_view::npos;
    if (segment == "." || segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" becomes "/x".
      if (segment == ".." && !kept.empty()) kept.pop_back();
      // A dot segment at the end names a folder, so the slash stays: "/a/b/.." becomes "/a/".
      trailing_slash = last;
    } else {
      // Empty segments are kept too, so "/a//b" and a closing slash survive.
      kept.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  // Without the check for kept segments, "/.." would come out as "//".
  if (trailing_slash && !kept.empty()) out.push_back('/');
  return out;
}

std::string normal_path(std::string_view raw) {
  std::string path = encode(raw);
  // Only a quick test: a name like "/.git" matches as well, and then passes through the removal
  // unchanged.
  if (path.find("/.") == std::string::npos) return path;
  return remove_dot_segments(path);
}

// One part of a numeric IPv4 host: decimal, 0x-prefixed hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  // The first character must be a digit, so a name made of hexadecimal letters, like "face", is
  // not read as a number.
  if (part.empty() || !is_digit(part[0])) return std::nullopt;
  unsigned base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    // hex_value() serves all three bases; a digit too large for the base, such as the 8 in "08",
    // makes the part no number at all.
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    // Tested after each digit, so the 64-bit value cannot overflow however long the part is.
    if (value > 0xffffffffU) return std::nullopt;
  }
  return value;
}

// Numeric hosts in any of the forms a resolver accepts (127.1, 0x7f.0.0.1, 2130706433) are
// the same address, so they are written in dotted-decimal form; anything else is a name.
std::optional<std::string> ipv4_host(std::string_view host) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    if (n == parts.size()) return std::nullopt;
    const auto dot = host.find('.', start);
    auto part = ipv4_part(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The last part fills the bytes the earlier ones leave.
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Each part before the last fills one byte, counted from the top: the first is shifted by 24
    // bits, the second by 16, the third by 8.
    if (parts[i] > 0xff) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  if (parts[n - 1] >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  address |= parts[n - 1];
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

constexpr char kBadHost[] = "invalid host name";
constexpr char kBadIpv6[] = "invalid IPv6 address";

// A host as written in a URL (a name, a numeric IPv4 address or a bracketed IPv6 address),
// lower-cased; empty stays empty.
Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return fail(kBadIpv6);
    // inet_pton() needs a null-terminated string, which a view does not promise.
    const std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return fail(kBadIpv6);
    // The address keeps its own spelling apart from case, so a long and a shortened form of one
    // address stay different text.
    return "[" + ascii_lower(inner) + "]";
  }
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      host.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the text; a "%" with fewer than two characters after it is
    // refused.
    const int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(raw[i + 2]) : -1;
    if (lo < 0) return fail(kBadHost);
    host.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Characters that end or split a host in some reader of URLs, so a host holding one would
  // mean different machines to different programs.
  static constexpr std::string_view forbidden = " /:#?!@{}[]\\$'\"^`*<>=;,+&()%";
  // Checked after decoding, so an encoded "%2f" is refused just like a plain "/". As "%" is in the
  // list, a doubly encoded host such as "%2541" is refused too.
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || forbidden.find(c) != std::string_view::npos)
      return fail(kBadHost);
  }
  // Also works on the decoded text, so digits written as percent escapes are still recognised as a
  // numeric address.
  if (auto numeric = ipv4_host(host)) return *numeric;
  return ascii_lower(host);
}

// Leading zeros disappear, "0080" becoming "80". An empty text would give "0", so the caller
// leaves empty ports out.
Result<std::string> parse_port(std::string_view raw) {
  std::uint32_t value = 0;
  for (char c : raw) {
    if (!is_digit(c)) return fail("invalid port number (0 to 65535)");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("invalid port number (0 to 65535)");
  }
  return std::to_string(value);
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail("control character in URL");
  }
  std::size_t i = 0;
  // A scheme starts with a letter; digits, "+", "-" and "." count only from the second character
  // on.
  while (i < text.size() && (is_alpha(text[i]) || (i > 0 && (is_digit(text[i]) || text[i] == '+' ||
                                                              text[i] == '-' || text[i] == '.'))))
    ++i;
  if (i == 0 || i >= text.size() || text[i] != ':') return fail("not an absolute URL (no scheme)");

  Url url;
  url.scheme_ = ascii_lower(text.substr(0, i));
  std::string_view rest = text.substr(i + 1);

  // The fragment is everything after the first "#", the query what lies between "?" and it.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // Cut off before the query is looked for, so that a "?" after the "#" belongs to the fragment:
    // "a#b?c" has no query.
    url.fragment_ = encode(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query_ = encode(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  std::size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/') ++slashes;

  if (url.scheme_ == "file") {
    if (slashes == 0) return fail("a file URL needs an absolute path");
    std::string_view path = rest;
    if (slashes >= 2) {
      const auto end = rest.find('/', 2);
      const auto authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
      // Only this machine's own files can be named.
      if (!authority.empty() && ascii_lower(authority) != "localhost")
        return fail("a file URL cannot name another machine");
      path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    }
    url.has_authority_ = true;
    url.path_ = normal_path(path);
    return url;
  }

  const bool host_required = needs_host(url.scheme_);
  if (host_required && (slashes == 0 || slashes > 3))
    return fail("a " + url.scheme_ + " URL needs \"//\" and a host after its scheme");
  if (!host_required && slashes < 2) {
    // No authority: about:blank, mailto:someone@example.com.
    url.path_ = rest.starts_with('/') ? normal_path(rest) : encode(rest);
    return url;
  }

  // Other schemes lose exactly two slashes, so a third one starts the path and leaves the host
  // empty.
  rest.remove_prefix(host_required ? slashes : 2);
  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  url.has_authority_ = true;
  url.path_ = path_start == std::string_view::npos ? "/" : normal_path(rest.substr(path_start));

  // Splits at the first "@". A second one lands in the host or port, where the checks below refuse
  // it.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    url.userinfo_ = encode(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // An IPv6 address holds colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(kBadIpv6);
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("invalid port number (0 to 65535)");
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return fail(parsed_host.error());
  url.host_ = std::move(*parsed_host);
  if (port && !port->empty()) {
    auto parsed_port = parse_port(*port);
    if (!parsed_port) return fail(parsed_port.error());
    url.port_ = std::move(*parsed_port);
  }
  // Other schemes may leave the host empty, but not when user information or a port would then
  // belong to nothing.
  if (url.host_.empty() && (host_required || url.userinfo_ || url.port_))
    return fail("no host in the URL");
  return url;
}

// Gives nothing both for a URL without an authority and for one whose host is empty, as with file
// URLs.
std::optional<std::string> Url::host() const {
  if (!has_authority_ || host_.empty()) return std::nullopt;
  return host_;
}

std::string Url::text() const {
  std::string out = scheme_ + ":";
  if (has_authority_) {
    out += "//";
    // Tests for presence, not content, so an empty user part still gets its "@". An empty query or
    // fragment, in contrast, loses its "?" or "#".
    if (userinfo_) out += *userinfo_ + "@";
    out += host_;
    if (port_) out += ":" + *port_;
  }
  out += path_;
  if (!query_.empty()) out += "?" + query_;
  if (!fragment_.empty()) out += "#" + fragment_;
  return out;
}

bool Url::set_host(std::string_view host) {
  if (!has_authority_ || scheme_ == "file") return false;
  // Parsed into a local first, so a refused host leaves the URL unchanged. User information and
  // port are kept on success.
  auto parsed = parse_host(host);
  if (!parsed || parsed->empty()) return false;
  host_ = std::move(*parsed);
  return true;
}

void Url::set_path(std::string_view path) {
  // "?" and "#" in a path are data, not the start of a query or fragment.
  std::string encoded = encode(path, "?#");
  if (has_authority_) {
    // With an authority the path must start with "/", or text() would run it into the host: "a?b"
    // is stored as "/a%3fb".
    if (!encoded.starts_with('/')) encoded.insert(encoded.begin(), '/');
    if (encoded.find("/.") != std::string::npos) encoded = remove_dot_segments(encoded);
  }
  path_ = std::move(encoded);
}

void Url::clear_query_and_fragment() {
  query_.clear();
  fragment_.clear();
}

}  // namespace cinevo::base
