#pragma once
// The agent's hidden windows (the tray's, the stop requests'): each made and served by a thread of
// its own.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform::windows {

// Registers the class `name` for `on_message` (once per process) and makes a window of it that is
// never shown, on the calling thread: message-only with `parent` HWND_MESSAGE, top-level with
// nullptr. nullptr when it cannot be made.
HWND make_hidden_window(const wchar_t* name, WNDPROC on_message, HWND parent);

// Serves the calling thread's messages until its window is destroyed.
void serve_messages();

// The end of a window procedure: `destroy_with` destroys the window, whose thread's serve_messages
// then returns; anything else is the system's default.
LRESULT end_message(HWND window, UINT message, WPARAM w, LPARAM l, UINT destroy_with);

}  // namespace pemrox::platform::windows
