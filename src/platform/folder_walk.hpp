#pragma once
// The size of a folder tree, counted in steps: the bytes of every regular file below a folder, at
// any depth. Each folder is opened through the descriptor of the one above it, never by a path
// again; a symbolic link is never followed and an entry that vanishes during the walk is skipped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace pemrox::platform {

class FolderSizeWalk {
 public:
  // Folders more than this many levels below the start are not entered: the walk holds one open
  // folder per level.
  static constexpr int kMaxDepth = 64;

  // A folder that cannot be opened makes a walk that is complete at once, with nothing counted.
  explicit FolderSizeWalk(const std::filesystem::path& folder);
  ~FolderSizeWalk();
  FolderSizeWalk(const FolderSizeWalk&) = delete;
  FolderSizeWalk& operator=(const FolderSizeWalk&) = delete;

  // Counts on until the whole tree has been walked (true), or `deadline` has passed or `abandon`
  // is set (false: a later call goes on from there). Some entries are counted after either.
  bool walk_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& abandon);
  // The bytes counted so far; the folder's size once walk_until has answered true.
  std::uintmax_t total() const { return total_; }

 private:
  struct Open;  // the folders being read, the deepest last
  std::unique_ptr<Open> open_;
  std::uintmax_t total_ = 0;
};

}  // namespace pemrox::platform
