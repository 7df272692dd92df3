#pragma once
// The memory allocator's own settings. Threads of the worker pool each take a step of a run now and
// then; with an arena per thread, what each run frees stays spread over dozens of arenas and the
// process grows with use although little is alive. A few shared arenas, and free pages given back
// after work, keep the resident size at the level of what is in use.
#include <cstddef>

namespace pemrox::platform {

// At most `arenas` allocation arenas for all threads (before threads start).
void limit_allocator_arenas(int arenas);

// Gives the free pages of every arena back to the system when more than `above` bytes lie free
// in them (no-op where the allocator has no such call). Takes a moment for a large heap: not for
// the event loop.
void release_free_memory(std::size_t above);

}  // namespace pemrox::platform
