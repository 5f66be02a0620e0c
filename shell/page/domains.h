// The hosted service's domains and sign-in cookie names (build-time values).
#pragma once

#include <string_view>

namespace cinevo::shell::page {

// True for the service's four registrable domains and their subdomains, leading dots ignored.
bool is_tracked_domain(std::string_view domain);

}  // namespace cinevo::shell::page
