// A parsed absolute URL (libcurl's URL API). Hosts are kept lower-cased as browsers do.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cinevo::base {

class Url {
 public:
  // Parses an absolute URL; the error is the URL parser's message.
  static Result<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;
  // Absent for URLs without an authority (about:blank, mailto:).
  std::optional<std::string> host() const;
  // Percent-encoded path without query and fragment; "/" for an empty http(s) path.
  std::string path() const;
  std::string text() const;

  // False (and the URL unchanged) when the host is not acceptable.
  bool set_host(std::string_view host);
  void set_path(std::string_view path);
  void clear_query_and_fragment();

  bool operator==(const Url& other) const { return text() == other.text(); }

 private:
  explicit Url(void* handle);
  void* handle_;  // CURLU*
};

}  // namespace cinevo::base
