// Errors are text: a short prefix naming the failed step, ": ", then the underlying message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace cinevo::base {

// tl::expected with the error as text. A class of its own rather than an alias so that it can
// be [[nodiscard]]: a dropped Result or Status is a compiler warning (an error under
// CINEVO_WERROR). Where ignoring a failure is right, say why and cast to void.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
  using Base = tl::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  // From the library's own type, as returned by map(), and_then() and the like.
  Result(Base other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

// Two results compare as the library's values do. Without this exact candidate the library's
// templates, reached through the base class, tie with their own reversed forms.
template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const tl::expected<T, std::string>&>(a) ==
         static_cast<const tl::expected<U, std::string>&>(b);
}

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
