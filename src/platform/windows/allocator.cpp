#include "platform/allocator.hpp"

#define WIN32_LEAN_AND_MEAN
#include <malloc.h>
#include <windows.h>

namespace pemrox::platform {

// The process heap is shared by every thread already.
void limit_allocator_arenas(int) {}

void release_free_memory(std::size_t) {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace pemrox::platform
