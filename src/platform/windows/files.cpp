#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/random.hpp"
#include "platform/windows/handles.hpp"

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

// Opened through the C runtime's wide-character call, not inherited (_O_NOINHERIT).
std::FILE* open_for_append(const fs::path& path) {
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return nullptr;
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) ::_close(fd);
  return f;
}

Descriptor open_for_reading(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(last_error(), "cannot open " + path.string());
  return Descriptor(reinterpret_cast<std::intptr_t>(h));
}

void binary_standard_output() {
  std::fflush(stdout);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

void change_working_directory(const fs::path& folder) {
  if (!::SetCurrentDirectoryW(folder.c_str()))
    throw fs::filesystem_error("cannot change into", folder, last_error());
}

namespace {

// The folder of a target named by its path, opened once.
Place place_of(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(L".");
  HANDLE h = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw fs::filesystem_error("cannot create a temporary file beside", target, last_error());
  return Place{Descriptor(reinterpret_cast<std::intptr_t>(h)), target.filename().string(), target};
}

}  // namespace

ReplacementFile::ReplacementFile(const fs::path& target, FileAccess access, std::string_view tag)
    : ReplacementFile(place_of(target), access, tag) {}

namespace {

// Who may open a file made owner-only: the user the agent runs as, alone (a protected list that
// takes nothing from the folder).
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail();
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const BOOL got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    if (!got) fail();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      fail();
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  PSECURITY_DESCRIPTOR get() { return &descriptor_; }

 private:
  [[noreturn]] static void fail() {
    throw std::system_error(last_error(), "cannot describe an owner-only file");
  }
  std::vector<unsigned char> acl_;  // holds its own copy of the user's SID
  SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace

// Owner-only files get a list of their own that grants the agent's user alone; the others take
// what the folder passes on (as the replaced file did, when it was made here). The temporary is
// made, renamed and removed through the folder's handle.
ReplacementFile::ReplacementFile(Place target, FileAccess access, std::string_view tag)
    : target_(std::move(target)), access_(access) {
  std::optional<OwnerOnly> owner_only;
  if (access == FileAccess::kOwnerOnly) owner_only.emplace();
  HANDLE folder = as_handle(target_.folder.native());
  for (int attempt = 0; attempt < 16 && !target_.name.empty(); ++attempt) {
    temp_name_ = "." + target_.name + "." + std::string(tag) + "." + random_hex(12);
    temp_ = target_.shown.parent_path() / fs::path(temp_name_);
    HANDLE h = windows::open_child(folder, fs::path(temp_name_).wstring(), GENERIC_WRITE | DELETE,
                                   FILE_NON_DIRECTORY_FILE, FILE_CREATE,
                                   owner_only ? owner_only->get() : nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  temp_name_.clear();
  throw fs::filesystem_error("cannot create a temporary file beside", target_.shown, last_error());
}

ReplacementFile::~ReplacementFile() {
  if (handle_ == -1) return;
  if (!committed_) windows::delete_on_close(as_handle(handle_));
  ::CloseHandle(as_handle(handle_));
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
  HANDLE h = as_handle(handle_);
  if (!::FlushFileBuffers(h)) throw fs::filesystem_error("cannot flush", temp_, last_error());
  // A program that has the target open without sharing its deletion (most readers: the C
  // runtime's own) keeps it from being replaced until it lets go: such readers are given two
  // seconds, the target staying whole meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!windows::rename_into(h, as_handle(target_.folder.native()),
                               fs::path(target_.name).wstring(), true)) {
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= until)
      throw fs::filesystem_error("cannot replace", target_.shown,
                                 std::error_code(static_cast<int>(error), std::system_category()));
    ::Sleep(20);
  }
  committed_ = true;
  handle_ = -1;
  if (!::CloseHandle(h)) throw fs::filesystem_error("cannot close", temp_, last_error());
}

}  // namespace pemrox::platform
