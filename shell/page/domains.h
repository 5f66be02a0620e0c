// The hosted service's domains and sign-in cookie names (build-time values).
#pragma once

#include <string_view>

namespace cinevo::shell::page {

// True when `host` is `domain` or a name below it (both lower-case, without leading dots).
bool is_same_or_below(std::string_view host, std::string_view domain);

// True for the service's four registrable domains and their subdomains, leading dots ignored.
bool is_tracked_domain(std::string_view domain);

}  // namespace cinevo::shell::page
