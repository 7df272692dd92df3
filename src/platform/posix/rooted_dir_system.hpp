#pragma once
// What the rooted folder needs from the particular system (linux/ or darwin/rooted_dir.cpp).
#include <fcntl.h>

namespace pemrox::platform::system {

// Flags of a descriptor that only names a folder (resolving, *at calls), never reads it.
#ifdef O_PATH
inline constexpr int kFolderName = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
inline constexpr int kFolderName = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The system's own one-step resolution of the relative name `below` from the folder `root`, in
// which no component may leave `root` (links that stay inside are followed): the new
// descriptor, or -1 with errno. ENOSYS where the system has none; EXDEV for a name that leaves
// the folder or passes an absolute link; EAGAIN when a rename elsewhere got in the way.
int open_beneath(int root, const char* below, int flags);

// renameat that refuses to replace an entry (EEXIST); EINVAL, ENOSYS or ENOTSUP where the file
// system cannot do that.
int rename_exclusive(int from_folder, const char* from, int to_folder, const char* to);

}  // namespace pemrox::platform::system
