/*
 * Opens the console with the macOS `open` command; Chrome's window size is left alone, and a
 * failed spawn leads to the default browser.
 */
#include "platform/browser.hpp"

#include "platform/process.hpp"

namespace pemrox::platform {

void open_in_default_browser(const std::string& url) { spawn_detached({"open", url}); }

void open_console_window(const std::string& url, int, int) {
  if (!spawn_detached({"open", "-na", "Google Chrome", "--args", "--app=" + url}))
    open_in_default_browser(url);
}

}  // namespace pemrox::platform
