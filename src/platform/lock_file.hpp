#pragma once
// A file that names the process holding it, locked for as long as that process keeps it open (the
// single-instance lock). Taking the lock is one step with creating or opening the file, so of two
// processes started at the same moment exactly one holds it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pemrox::platform {

class LockFile {
 public:
  enum class State {
    created,      // there was no file: this process made it and holds its lock
    left_behind,  // a file was there and no process holds it: this process holds it now
    held,         // a live process holds the file: nothing was changed
  };

  // Creates the file (owner read and write, others read) or opens the one there, and tries to
  // take its lock without waiting. Throws std::system_error when the file cannot be made or opened.
  explicit LockFile(const std::filesystem::path& path);
  // Closes the file, which lets go of the lock; the file stays.
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  State state() const { return state_; }
  // The first bytes of the file (at most kContentLimit) as they were when it was opened: the
  // holder's process id, when it has written it yet.
  static constexpr std::size_t kContentLimit = 32;
  const std::string& content() const { return content_; }
  // Replaces the whole content with `text` (held only). Throws std::system_error.
  void write(std::string_view text);
  // Deletes the file; the lock goes with it (held only). Throws std::system_error.
  void remove();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  State state_ = State::held;
  std::string content_;
};

}  // namespace pemrox::platform
