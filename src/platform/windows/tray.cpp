/*
 * Shows an icon with a menu and keeps its caller in a message loop until the window is closed.
 * Clicks on the icon come back as window messages and a menu choice as WM_COMMAND, whose number
 * leads to an action run on that same thread. The window handle and a stop flag, shared under one
 * mutex, let a stop take effect whether it comes before or after the window exists.
 */
#include "platform/tray.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs the types of windows.h first
#include <shellapi.h>

#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/windows/text.hpp"
#include "platform/windows/window.hpp"

// The notification-area icon of the Windows shell: a hidden window of the tray's thread receives
// the icon's clicks and shows the menu; stop_tray() closes that window from any thread.
namespace pemrox::platform {
namespace {

using windows::wide;

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kFirstItem = 1000;

std::mutex window_mutex;
HWND tray_window = nullptr;   // under window_mutex
bool stop_requested = false;  // under window_mutex

// Lives on run_tray's stack and is reached through the window's user data, which stays null until
// the menu is filled; hence the null checks in on_message.
struct Running {
  const TrayIcon* icon = nullptr;
  HMENU menu = nullptr;
  NOTIFYICONDATAW data{};
};

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* running = reinterpret_cast<Running*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case kIconMessage:
      if (running && (LOWORD(l) == WM_RBUTTONUP || LOWORD(l) == WM_LBUTTONUP)) {
        POINT at;
        ::GetCursorPos(&at);
        ::SetForegroundWindow(window);  // so that the menu closes when clicked beside
        ::TrackPopupMenu(running->menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
      }
      return 0;
    case WM_COMMAND:
      if (running) {
        // Command 1002 gives index 2; a number below kFirstItem wraps round to a huge unsigned
        // value and fails the size check.
        const UINT index = LOWORD(w) - kFirstItem;
        if (index < running->icon->items.size() && running->icon->items[index].action)
          running->icon->items[index].action();
      }
      return 0;
    default:
      return windows::end_message(window, message, w, l, WM_CLOSE);
  }
}

}  // namespace

bool run_tray(const TrayIcon& icon) {
  HWND window = windows::make_hidden_window(L"PemroxTray", on_message, HWND_MESSAGE);
  if (!window) throw std::runtime_error("cannot make the tray's window");
  HICON image = static_cast<HICON>(
      ::LoadImageW(nullptr, icon.icon.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
  if (!image) {
    ::DestroyWindow(window);
    throw std::runtime_error("cannot read the icon " + icon.icon.string());
  }
  Running running;
  running.icon = &icon;
  running.menu = ::CreatePopupMenu();
  for (std::size_t i = 0; i < icon.items.size(); ++i)
    ::AppendMenuW(running.menu, MF_STRING, kFirstItem + i, wide(icon.items[i].label).c_str());
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&running));
  running.data.cbSize = sizeof running.data;
  running.data.hWnd = window;
  running.data.uID = 1;
  running.data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  running.data.uCallbackMessage = kIconMessage;
  running.data.hIcon = image;
  const std::wstring tip = wide(icon.name);
  ::wcsncpy_s(running.data.szTip, std::size(running.data.szTip), tip.c_str(), _TRUNCATE);
  bool shown = false;
  {
    // Publishing the window and reading the flag under one lock leaves no gap: an earlier stop is
    // seen here, and the WM_CLOSE posted waits in the queue for the loop below; a later stop finds
    // tray_window.
    std::lock_guard lock(window_mutex);
    tray_window = window;
    if (!stop_requested)
      shown = ::Shell_NotifyIconW(NIM_ADD, &running.data) != FALSE;
    else
      ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  windows::serve_messages();
  if (shown) ::Shell_NotifyIconW(NIM_DELETE, &running.data);
  {
    // Cleared so that a later stop_tray does not post to the handle of a destroyed window.
    std::lock_guard lock(window_mutex);
    tray_window = nullptr;
  }
  ::DestroyMenu(running.menu);
  ::DestroyIcon(image);
  return true;
}

void stop_tray() {
  std::lock_guard lock(window_mutex);
  // Nothing resets the flag, so a run_tray that starts later shows no icon.
  stop_requested = true;
  if (tray_window) ::PostMessageW(tray_window, WM_CLOSE, 0, 0);
}

}  // namespace pemrox::platform
