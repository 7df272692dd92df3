#include "platform/files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/random.hpp"

namespace pemrox::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Handles are created without inheritance unless asked for; nothing to mark.
void close_on_exec_all() {}

void change_working_directory(const fs::path& folder) {
  if (!::SetCurrentDirectoryW(folder.c_str()))
    throw fs::filesystem_error("cannot change into", folder, last_error());
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name; a change of case only is
  // the same entry and goes through.
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0))
    throw fs::filesystem_error("cannot rename", from, to, last_error());
}

// Owner-only access comes from the data folder's ACL on Windows; `access` changes nothing here.
ReplacementFile::ReplacementFile(const fs::path& target, FileAccess access, std::string_view tag)
    : target_(target), access_(access) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = target.parent_path() /
            (L"." + target.filename().wstring() + L"." + fs::path(tag).wstring() + L"." +
             fs::path(random_hex(12)).wstring());
    HANDLE h = ::CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  throw fs::filesystem_error("cannot create a temporary file beside", target, last_error());
}

ReplacementFile::~ReplacementFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  if (!committed_) ::DeleteFileW(temp_.c_str());
}

void ReplacementFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr))
      throw fs::filesystem_error("cannot write", temp_, last_error());
    bytes.remove_prefix(written);
  }
}

void ReplacementFile::commit() {
  if (!::FlushFileBuffers(as_handle(handle_)))
    throw fs::filesystem_error("cannot flush", temp_, last_error());
  HANDLE h = as_handle(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) throw fs::filesystem_error("cannot close", temp_, last_error());
  if (!::MoveFileExW(temp_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw fs::filesystem_error("cannot replace", target_, last_error());
  committed_ = true;
}

}  // namespace pemrox::platform
