// The URL the main window treats as home, shared by hooks and workers under its own lock.
#pragma once

#include <mutex>

#include "base/url.h"

namespace cinevo::shell::page {

inline constexpr const char* kMainWindowLabel = "main";

// Holders take a copy under the lock and act on the copy.
class HomeUrl {
 public:
  explicit HomeUrl(base::Url url) : url_(std::move(url)) {}
  base::Url get() const {
    std::lock_guard lock(mutex_);
    return url_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(url_);
  }

 private:
  mutable std::mutex mutex_;
  base::Url url_;
};

}  // namespace cinevo::shell::page
