/*
 * Reads part of a file together with its identity and size, all through one descriptor, so the
 * three belong to the same file even if the path is replaced meanwhile.
 */
#include "platform/file_slice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pemrox::platform {

std::optional<FileSlice> read_file_slice(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing file is an ordinary answer; any other failure to open throws.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  // Closes the descriptor on each way out, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot stat " + path.string());
  FileSlice slice;
  slice.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  slice.size = static_cast<std::uint64_t>(st.st_size);
  // Nothing to read, yet the caller still learns identity and size.
  if (offset >= slice.size || max == 0) return slice;
  // Size 100, offset 90 and max 64 give 10 bytes. The minimum is taken in 64 bits, before the
  // narrowing.
  slice.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, slice.size - offset)));
  std::size_t done = 0;
  while (done < slice.bytes.size()) {
    const ssize_t n = ::pread(fd, slice.bytes.data() + done, slice.bytes.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (n == 0) break;  // truncated while being read
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that resize put in and no read replaced.
  slice.bytes.resize(done);
  return slice;
}

}  // namespace pemrox::platform
