/*
 * Closes the owned native handle on destruction and before a move assignment takes over another
 * one.
 */
#include "platform/descriptor.hpp"

#include <unistd.h>

namespace pemrox::platform {

Descriptor::~Descriptor() {
  if (valid()) ::close(static_cast<int>(native_));
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its number.
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(native_));
    native_ = other.release();
  }
  return *this;
}

}  // namespace pemrox::platform
