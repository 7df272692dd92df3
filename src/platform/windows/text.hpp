#pragma once
// The system's wide-character text and the agent's UTF-8.
#include <string>

namespace pemrox::platform::windows {

std::wstring wide(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace pemrox::platform::windows
