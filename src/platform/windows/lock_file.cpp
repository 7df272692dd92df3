#include "platform/lock_file.hpp"

#include <string>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          std::string(what) + " " + path.string());
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// What the file begins with (nothing when it cannot be read).
std::string first_bytes(HANDLE h, std::size_t limit) {
  std::string text(limit, '\0');
  OVERLAPPED from{};  // offset 0, the file pointer stays where it is
  DWORD n = 0;
  if (!::ReadFile(h, text.data(), static_cast<DWORD>(limit), &n, &from)) n = 0;
  text.resize(n);
  return text;
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path) : path_(path) {
  // Others may read the process id and delete the file; the byte-range lock decides who holds it.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};  // not inherited by children
  bool created = true;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, &sa,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
    created = false;
    h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, &sa,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", path);
  if (!created) content_ = first_bytes(h, kContentLimit);
  OVERLAPPED at{};
  // The lock covers a byte far past any content, so readers of the process id are not blocked.
  at.Offset = 0xFFFFFFF0u;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err != ERROR_LOCK_VIOLATION) {
      ::SetLastError(err);
      fail("cannot lock", path);
    }
    state_ = State::held;
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  state_ = created ? State::created : State::left_behind;
}

LockFile::~LockFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

void LockFile::write(std::string_view text) {
  if (handle_ == -1) return;
  HANDLE h = as_handle(handle_);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
    fail("cannot empty", path_);
  DWORD written = 0;
  if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size())
    fail("cannot write", path_);
}

void LockFile::remove() {
  if (handle_ == -1) return;
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(as_handle(handle_), FileDispositionInfo, &gone, sizeof(gone)))
    fail("cannot delete", path_);
  ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

}  // namespace pemrox::platform
