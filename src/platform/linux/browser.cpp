#include "platform/browser.hpp"

#include "platform/process.hpp"

namespace pemrox::platform {

void open_in_default_browser(const std::string& url) { spawn_detached({"xdg-open", url}); }

// Other desktops have no application-mode launch of their own: the default browser serves.
void open_console_window(const std::string& url, int, int) { open_in_default_browser(url); }

}  // namespace pemrox::platform
