// Failure switches: every fake object can be told to fail a named operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace cinevo::platform::fake {

// Operation names that should fail, with the error text to return.
class FailSwitches {
 public:
  void fail(const std::string& op, std::string error = "injected failure") {
    std::lock_guard lock(mutex_);
    errors_[op] = std::move(error);
  }
  void clear(const std::string& op) {
    std::lock_guard lock(mutex_);
    errors_.erase(op);
  }
  std::optional<std::string> error(const std::string& op) const {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(op);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> errors_;
};

// The injected failure for `op`, if one is set.
inline base::Status injected(const FailSwitches& f, const std::string& op) {
  if (auto e = f.error(op)) return base::fail(*e);
  return {};
}

}  // namespace cinevo::platform::fake
