/*
 * Carries a hidden window through its life: creation on the calling thread, a loop that must run
 * on that same thread to receive its messages, and default handling that turns a chosen message
 * into destruction and destruction into WM_QUIT.
 */
#include "platform/windows/window.hpp"

namespace pemrox::platform::windows {

HWND make_hidden_window(const wchar_t* name, WNDPROC on_message, HWND parent) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW cls{};
  cls.lpfnWndProc = on_message;
  cls.hInstance = instance;
  cls.lpszClassName = name;
  ::RegisterClassW(&cls);  // a second registration fails harmlessly
  return ::CreateWindowExW(0, name, L"pemrox-agent", WS_OVERLAPPED, 0, 0, 0, 0, parent, nullptr,
                           instance, nullptr);
}

void serve_messages() {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error, so either ends the loop.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

LRESULT end_message(HWND window, UINT message, WPARAM w, LPARAM l, UINT destroy_with) {
  if (message == destroy_with) {
    ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

}  // namespace pemrox::platform::windows
