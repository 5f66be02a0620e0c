// The main window's keys that are the program's to carry out (Quit), the page zoom kept per
// host in settings.json's "zoomLevels", and which links the context menu opens in the browser.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace cinevo::shell::page {

void install_page_commands(platform::WindowConfig& config,
                           const std::shared_ptr<platform::App>& app);

// The zoom kept for the page at `url`'s host; 1.0 when none is (or it is no usable number).
double kept_zoom(platform::App& app, const std::string& url);
// Keeps `level` for `url`'s host and writes the settings; 1.0 forgets the host.
void keep_zoom(platform::App& app, const std::string& url, double level);

// A web link whose host is not the service's.
bool is_external_link(const std::string& url);

}  // namespace cinevo::shell::page
