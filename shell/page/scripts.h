// The three page scripts, in the order they are installed and evaluated.
#pragma once

#include <array>
#include <string>

namespace cinevo::shell::page {

struct PageScript {
  const char* name;
  bool all_frames;  // false: the top-level frame only (the script checks this itself too)
  const std::string& text;
};

const std::array<PageScript, 3>& page_scripts();

}  // namespace cinevo::shell::page
