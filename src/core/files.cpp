#include "core/files.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pemrox::core {

namespace {

std::runtime_error file_error(std::string_view what, const std::filesystem::path& path, int err) {
  std::string msg(what);
  msg += ' ';
  msg += path.string();
  if (err != 0) {
    msg += ": ";
#ifdef _WIN32
    msg += "error " + std::to_string(err);  // GetLastError() code
#else
    msg += std::strerror(err);
#endif
  }
  return std::runtime_error(msg);
}

constexpr std::size_t kTempSuffix = 12;  // hex digits after ".tmp."

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return target.parent_path() /
         ("." + target.filename().string() + ".tmp." + core::random_hex(kTempSuffix));
}

bool is_atomic_temp_name(const std::string& name) {
  const std::size_t tag = name.rfind(".tmp.");
  if (name.size() < 2 || name[0] != '.' || tag == std::string::npos || tag < 2) return false;
  const std::string_view suffix = std::string_view(name).substr(tag + 5);
  return suffix.size() == kTempSuffix &&
         suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw file_error("cannot open", path, errno);
  std::string data;
  std::array<char, 65536> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    data.append(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw file_error("cannot read", path, errno);
  return data;
}

#ifndef _WIN32

namespace {

// Opens a fresh temporary next to target (retrying on a name clash).
int create_temp(const std::filesystem::path& target, bool owner_only, std::filesystem::path& tmp) {
  const mode_t mode = owner_only ? 0600 : 0644;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = temp_path_for(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw file_error("cannot create temporary for", target, errno);
  }
  throw file_error("cannot create temporary for", target, EEXIST);
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& target) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error("cannot write temporary for", target, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Makes the rename itself durable; best effort (some file systems refuse fsync on folders).
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       bool owner_only) {
  std::filesystem::path tmp;
  int fd = create_temp(target, owner_only, tmp);
  try {
    // The umask may have narrowed 0600; owner-only files must still be readable by the owner.
    if (owner_only && ::fchmod(fd, 0600) != 0) {
      throw file_error("cannot set mode of temporary for", target, errno);
    }
    write_all(fd, bytes, target);
    if (::fsync(fd) != 0) throw file_error("cannot flush temporary for", target, errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw file_error("cannot close temporary for", target, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      throw file_error("cannot replace", target, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  sync_folder(target.parent_path());
}

#else  // _WIN32

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       bool owner_only) {
  // Owner-only access comes from the folder's ACL on Windows; owner_only is not applied here.
  const std::filesystem::path tmp = temp_path_for(target);
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw file_error("cannot create temporary for", target, static_cast<int>(::GetLastError()));
  }
  bool ok = true;
  while (ok && !bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    ok = ::WriteFile(h, bytes.data(), chunk, &written, nullptr) != 0;
    bytes.remove_prefix(written);
  }
  ok = ok && ::FlushFileBuffers(h) != 0;
  ok = ::CloseHandle(h) != 0 && ok;
  ok = ok && ::MoveFileExW(tmp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    throw file_error("cannot replace", target, static_cast<int>(err));
  }
}

#endif

int remove_atomic_write_leftovers(const std::filesystem::path& folder, int depth) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) && depth > 0) {
      removed += remove_atomic_write_leftovers(it->path(), depth - 1);
    } else if (fs::is_regular_file(status) && is_atomic_temp_name(it->path().filename().string())) {
      std::error_code rm;
      if (fs::remove(it->path(), rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace pemrox::core
