#pragma once
// Notice of changes to one file: written to, truncated, replaced, created or deleted. Where the
// system has such notices the watch offers a descriptor that becomes readable on a change;
// elsewhere it has none and the caller polls.
#include <filesystem>

namespace pemrox::platform {

class FileWatch {
 public:
  // Watches the file's folder for entries of that name (so a replacement and a re-creation are
  // seen too). Never throws: without notices descriptor() is -1.
  explicit FileWatch(const std::filesystem::path& file);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Readable (without blocking) when notices are waiting; -1 when there are none on this system.
  int descriptor() const { return fd_; }
  // Takes the waiting notices without blocking; true when one concerns the file.
  bool consume();

 private:
  std::filesystem::path name_;
  int fd_ = -1;
};

}  // namespace pemrox::platform
