// Which regional deployment of the service the user is on: the host preference in
// settings.json, the home URL that follows it, and the correction of a landing on a bare
// regional root.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/platform.h"
#include "shell/page/home_url.h"

namespace cinevo::shell::page {

inline constexpr const char* kHostPreferenceKey = "quillHost";
inline constexpr std::chrono::milliseconds kLandingDelay{200};

// The global or China web host for either form of its name; nothing for any other host.
std::optional<std::string> canonical_regional_host(std::string_view host);

// The start URL with the host the user last used: the China host when cookies.json holds a
// China sign-in cookie, else the stored preference.
base::Url initial_home_url(platform::App& app, std::string_view start_url);

void save_host_preference(platform::App& app, std::string_view host);
void clear_host_preference(platform::App& app);
void update_regional_host(platform::App& app, HomeUrl& home, std::string_view host);

bool is_regional_landing(const base::Url& target, const base::Url& home);
// Waits, then takes a signed-in user back to `home`.
void start_landing_correction(const std::shared_ptr<platform::App>& app, base::Url home);

}  // namespace cinevo::shell::page
