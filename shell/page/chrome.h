// Window-bar actions: the page asks for one by navigating to the sentinel path; the host
// cancels that navigation and performs the action.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/platform.h"

namespace cinevo::shell::page {

inline constexpr std::string_view kChromePrefix = "/__quill_win_chrome__/";

// The bar the window-chrome script draws: 28 px high, its four 46-px buttons at the right end.
// The window moves by the rest of the bar and resizes within 6 px of its edges.
inline constexpr platform::FrameGeometry kWindowBarFrame{
    .bar_height = 28, .bar_buttons_width = 4 * 46, .resize_margin = 6};

// "refresh", "minimize", "maximize" or "close" when the URL's path asks for one.
std::optional<std::string> chrome_action_from_url(std::string_view url);

void perform_chrome_action(const std::shared_ptr<platform::App>& app, const std::string& action,
                           const base::Url& home);

// Navigates the main window on a new thread (a hook must not navigate from inside itself).
void navigate_main_window_later(const std::shared_ptr<platform::App>& app, std::string url,
                                std::string_view log_prefix = {});

}  // namespace cinevo::shell::page
