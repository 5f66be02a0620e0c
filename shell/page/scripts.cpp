/*
 * Unpacks the embedded page scripts on the first call and returns the same array from then on.
 */
#include "shell/page/scripts.h"

#include "page_scripts.h"

namespace cinevo::shell::page {
namespace {

std::string inflate(const platform::EmbeddedAsset& asset) {
  return platform::asset_text(asset).value_or("");
}

}  // namespace

const std::array<PageScript, 3>& page_scripts() {
  using namespace resources;
  // PageScript refers to its text by reference, so these strings must live as long as the array.
  static const std::string font = inflate(font_fix);
  static const std::string toolbar = inflate(toolbar_hide);
  static const std::string chrome = inflate(window_chrome);
  static const std::array<PageScript, 3> scripts = {
      PageScript{"font fix", true, font},
      PageScript{"toolbar hide", true, toolbar},
      PageScript{"window chrome", false, chrome},
  };
  return scripts;
}

}  // namespace cinevo::shell::page
