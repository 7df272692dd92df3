#pragma once
// An open file or folder of the system, and an entry named through the folder that holds it.
#include <cstdint>
#include <filesystem>
#include <string>

namespace pemrox::platform {

// Which file or folder an entry is: a replaced file has another identity, a truncated one the
// same.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t node = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A file descriptor (a HANDLE on Windows), closed with the object.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(std::intptr_t native) : native_(native) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : native_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool valid() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }
  // Hands the descriptor over: the object no longer closes it.
  std::intptr_t release() {
    const std::intptr_t n = native_;
    native_ = kNone;
    return n;
  }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

// An entry named by a descriptor of the folder that holds it and its name there, so that using
// it never resolves the folder's path again. An empty name stands for the folder itself.
struct Place {
  Descriptor folder;
  std::string name;
  std::filesystem::path shown;  // the entry's path, for messages only
};

}  // namespace pemrox::platform
