#include "platform/allocator.hpp"

#include <malloc/malloc.h>

namespace pemrox::platform {

// The system allocator keeps its zones by itself; nothing to limit.
void limit_allocator_arenas(int) {}

void release_free_memory(std::size_t) { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace pemrox::platform
