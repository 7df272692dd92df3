#pragma once
// Opening the web console: an application-mode browser window, or the default browser.
#include <string>

namespace pemrox::platform {

// Starts the browser and returns without waiting for the window; falls back to the default
// browser when no suitable browser can be started.
void open_console_window(const std::string& url, int width, int height);
void open_in_default_browser(const std::string& url);

}  // namespace pemrox::platform
