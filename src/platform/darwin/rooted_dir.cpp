// macOS has no one-step resolution below a folder: the component walk does it.
#include <stdio.h>

#include <cerrno>

#include "platform/posix/rooted_dir_system.hpp"

namespace pemrox::platform::system {

int open_beneath(int, const char*, int) {
  errno = ENOSYS;
  return -1;
}

int rename_exclusive(int from_folder, const char* from, int to_folder, const char* to) {
  return ::renameatx_np(from_folder, from, to_folder, to, RENAME_EXCL);
}

}  // namespace pemrox::platform::system
