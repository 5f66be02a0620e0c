#include "shell/page/scripts.h"

#include "platform/context.h"

namespace cinevo::shell::page {
namespace resources {
extern const unsigned char font_fix[];
extern const std::size_t font_fix_compressed_size, font_fix_size;
extern const unsigned char toolbar_hide[];
extern const std::size_t toolbar_hide_compressed_size, toolbar_hide_size;
extern const unsigned char window_chrome[];
extern const std::size_t window_chrome_compressed_size, window_chrome_size;
}  // namespace resources

namespace {

std::string inflate(const unsigned char* data, std::size_t compressed, std::size_t size) {
  return platform::asset_text({"text/javascript", data, compressed, size}).value_or("");
}

}  // namespace

const std::array<PageScript, 3>& page_scripts() {
  using namespace resources;
  static const std::string font = inflate(font_fix, font_fix_compressed_size, font_fix_size);
  static const std::string toolbar =
      inflate(toolbar_hide, toolbar_hide_compressed_size, toolbar_hide_size);
  static const std::string chrome =
      inflate(window_chrome, window_chrome_compressed_size, window_chrome_size);
  static const std::array<PageScript, 3> scripts = {
      PageScript{"font fix", true, font},
      PageScript{"toolbar hide", true, toolbar},
      PageScript{"window chrome", false, chrome},
  };
  return scripts;
}

}  // namespace cinevo::shell::page
