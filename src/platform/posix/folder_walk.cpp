/*
 * Adds up the sizes of the regular files below a folder, depth first. Open keeps the directory
 * streams as a stack: walk_until reads the innermost one, adds file sizes to total_, pushes each
 * subfolder it can open and pops a stream at its end. The stack and total_ outlast a call, so a
 * walk that returned false goes on from the next entry when called again.
 */
#include "platform/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace pemrox::platform {

struct FolderSizeWalk::Open {
  std::vector<DIR*> dirs;
  ~Open() {
    for (DIR* d : dirs) ::closedir(d);
  }
  // Takes over `fd` (an open folder, or -1).
  void push(int fd) {
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    dirs.push_back(d);
  }
};

FolderSizeWalk::FolderSizeWalk(const std::filesystem::path& folder)
    : open_(std::make_unique<Open>()) {
  open_->push(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FolderSizeWalk::~FolderSizeWalk() = default;

bool FolderSizeWalk::walk_until(std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>& abandon) {
  std::vector<DIR*>& dirs = open_->dirs;
  unsigned entries = 0;
  while (!dirs.empty()) {
    // Looked at on every 64th pass, before an entry is taken, so stopping loses none; even with a
    // past deadline a call makes 63 passes.
    if (++entries % 64 == 0 &&
        (abandon.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline))
      return false;
    DIR* d = dirs.back();
    const dirent* e = ::readdir(d);
    if (!e) {  // the end, or a folder that can no longer be read
      ::closedir(d);
      dirs.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems report no type, so DT_UNKNOWN is settled by fstatat.
    if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      if (S_ISREG(st.st_mode)) total_ += static_cast<std::uintmax_t>(st.st_size);
      folder = S_ISDIR(st.st_mode);
    }
    // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
    if (folder && dirs.size() <= static_cast<std::size_t>(kMaxDepth))
      open_->push(::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return true;
}

}  // namespace pemrox::platform
