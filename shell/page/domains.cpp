/*
 * Matches host names against the build's tracked domains by whole labels, ignoring case.
 */
#include "shell/page/domains.h"

#include "base/text.h"
#include "cinevo/build_config.h"

namespace cinevo::shell::page {

bool is_same_or_below(std::string_view host, std::string_view domain) {
  // The dot check stops "notexample.com" from matching "example.com", and the size test requires a
  // non-empty label before that dot.
  return host == domain || (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool is_tracked_domain(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  const std::string d = base::ascii_lower(domain);
  for (std::string_view tracked : build::tracked_domains)
    if (is_same_or_below(d, tracked)) return true;
  return false;
}

}  // namespace cinevo::shell::page
