/*
 * Caps glibc's malloc arenas and returns free heap memory to the kernel; without glibc both calls
 * do nothing.
 */
#include "platform/allocator.hpp"

#include <malloc.h>

namespace pemrox::platform {

void limit_allocator_arenas(int arenas) {
#if defined(__GLIBC__)
  if (arenas > 0) ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void release_free_memory(std::size_t above) {
#if defined(__GLIBC__)
  // fordblks counts free bytes malloc still holds.
  if (::mallinfo2().fordblks > above) ::malloc_trim(0);
#else
  (void)above;
#endif
}

}  // namespace pemrox::platform
