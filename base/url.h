// A parsed absolute URL, read as browsers hand them over: lenient about characters a strict
// parser refuses (`|`, `^`, `{`, `}`), strict about hosts. Hosts are kept lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cinevo::base {

class Url {
 public:
  // Parses an absolute URL; the error says what is wrong with it.
  static Result<Url> parse(std::string_view text);

  std::string scheme() const { return scheme_; }
  // Absent for URLs without an authority (about:blank, mailto:) or with an empty host.
  std::optional<std::string> host() const;
  // Percent-encoded path without query and fragment; "/" for an empty path after a host.
  std::string path() const { return path_; }
  std::string text() const;

  // False (and the URL unchanged) when the host is not acceptable.
  bool set_host(std::string_view host);
  void set_path(std::string_view path);
  void clear_query_and_fragment();

  bool operator==(const Url& other) const { return text() == other.text(); }

 private:
  Url() = default;

  std::string scheme_;
  bool has_authority_ = false;
  std::optional<std::string> userinfo_;
  std::string host_;
  std::optional<std::string> port_;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

}  // namespace cinevo::base
