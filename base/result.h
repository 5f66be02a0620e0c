// Errors are text: a short prefix naming the failed step, ": ", then the underlying message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace cinevo::base {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

inline tl::unexpected<std::string> fail(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + 2 + message.size());
  text.append(prefix).append(": ").append(message);
  return tl::unexpected<std::string>(std::move(text));
}

// Prepends "prefix: " to the error of `r`, if any.
template <class T>
Result<T> with_prefix(Result<T> r, std::string_view prefix) {
  if (!r) return fail(prefix, r.error());
  return r;
}

}  // namespace cinevo::base
