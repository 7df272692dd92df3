/*
 * Reads at most max bytes of a file from an offset, along with its identity and size. All come
 * through one handle, so they describe the same file even if the path is renamed meanwhile. A
 * missing file gives nullopt; other failures throw.
 */
#include "platform/file_slice.hpp"

#include <algorithm>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {

std::optional<FileSlice> read_file_slice(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t max) {
  // Shared for writing and deleting, so the writer and a rotation go on while it is open.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "cannot open " + path.string());
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info))
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot stat " + path.string());
  FileSlice slice;
  // Volume serial and file index identify the file itself, whatever its path.
  slice.identity = {info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  slice.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // At or past the end, identity and size still come back, without bytes.
  if (offset >= slice.size || max == 0) return slice;
  // Size 1000, offset 900 and max 400 give min(400, 100) = 100; the check above keeps the
  // subtraction from wrapping.
  slice.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, slice.size - offset)));
  // On this synchronous handle the structure only carries the offset, in two 32-bit halves.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(h, slice.bytes.data(), static_cast<DWORD>(slice.bytes.size()), &got, &at) &&
      ::GetLastError() != ERROR_HANDLE_EOF)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot read " + path.string());
  // The file may have shrunk since its size was taken.
  slice.bytes.resize(got);
  return slice;
}

}  // namespace pemrox::platform
