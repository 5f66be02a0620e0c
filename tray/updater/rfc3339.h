// RFC 3339 date-time validation (section 5.6), with calendar checks.
#pragma once

#include <string_view>

namespace cinevo::updater {

// True for "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"; "T" and "Z" in either case.
// Seconds may be 60 (a leap second).
bool is_rfc3339_date_time(std::string_view text);

}  // namespace cinevo::updater
