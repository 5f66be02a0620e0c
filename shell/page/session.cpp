#include "shell/page/session.h"

#include <iostream>

namespace cinevo::shell::page {

void persist_main_window(platform::App&) {}

void restore_and_load(platform::App&, platform::WebView& view, const base::Url& home) {
  if (auto st = view.navigate(home.text()); !st)
    std::cerr << "[cookies] navigate after restore: " << st.error() << '\n';
}

}  // namespace cinevo::shell::page
