/*
 * Fills the buffer through arc4random_buf, which needs no seeding.
 */
#include "platform/random.hpp"

#include <stdlib.h>

namespace pemrox::platform {

void random_bytes(unsigned char* buf, std::size_t n) { ::arc4random_buf(buf, n); }

}  // namespace pemrox::platform
