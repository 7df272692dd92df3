/*
 * Shows a URL in a window of its own when Chrome or Edge is found, otherwise through the shell's
 * handler for the address.
 */
#include "platform/browser.hpp"

#include <string>

#include "platform/process.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs the types of windows.h first
#include <shellapi.h>

namespace pemrox::platform {

void open_in_default_browser(const std::string& url) {
  ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void open_console_window(const std::string& url, int width, int height) {
  std::string browser;
  for (const char* name : {"chrome", "chrome.exe", "msedge", "msedge.exe"}) {
    browser = find_executable(name);
    if (!browser.empty()) break;
  }
  const std::string size = "--window-size=" + std::to_string(width) + "," + std::to_string(height);
  // A browser that is found but does not start falls back just as when none is found.
  if (browser.empty() ||
      !spawn_detached({browser, "--app=" + url, size, "--window-position=100,100", "--new-window"}))
    open_in_default_browser(url);
}

}  // namespace pemrox::platform
