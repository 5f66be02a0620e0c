#include "shell/page/domains.h"

#include "base/text.h"
#include "cinevo/build_config.h"

namespace cinevo::shell::page {

bool is_tracked_domain(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  const std::string d = base::ascii_lower(domain);
  for (std::string_view tracked : build::tracked_domains) {
    if (d == tracked) return true;
    if (d.size() > tracked.size() + 1 && d.ends_with(tracked) &&
        d[d.size() - tracked.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace cinevo::shell::page
