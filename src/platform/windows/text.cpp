/*
 * Converts between UTF-8 and UTF-16 by calling the Windows converter twice, first to measure and
 * then to fill a string of that size.
 */
#include "platform/windows/text.hpp"

#include <algorithm>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform::windows {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  // The length is passed explicitly, so n counts no terminating null: "é", two bytes of UTF-8,
  // gives n = 1. A failed measurement gives 0 and so an empty string.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace pemrox::platform::windows
