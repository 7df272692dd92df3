/*
 * Closes the owned handle on destruction, and before a move assignment takes over another's.
 */
#include "platform/descriptor.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {

Descriptor::~Descriptor() {
  if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // A self-move would otherwise close the handle it keeps.
  if (this != &other) {
    if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = other.release();
  }
  return *this;
}

}  // namespace pemrox::platform
