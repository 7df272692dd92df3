#include "platform/rooted_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>

#include "platform/posix/rooted_dir_system.hpp"

namespace pemrox::platform {
namespace fs = std::filesystem;

namespace {

// Links followed in one name, as the system bounds them.
constexpr int kMaxLinks = 40;
// Folders between an entry and the root when a kept-out folder is looked for above it.
constexpr int kMaxDepth = 4096;

[[noreturn]] void fail(const char* what, const fs::path& shown, int err) {
  throw fs::filesystem_error(what, shown, std::error_code(err, std::generic_category()));
}

int fd_of(const Descriptor& d) { return static_cast<int>(d.native()); }

Descriptor duplicate(int fd, const fs::path& shown) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) fail("cannot duplicate", shown, errno);
  return Descriptor(copy);
}

EntryStatus status_from(const struct stat& st) {
  EntryStatus s;
  s.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (S_ISREG(st.st_mode)) {
    s.kind = EntryKind::file;
    s.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = EntryKind::folder;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = EntryKind::link;
  } else {
    s.kind = EntryKind::other;
  }
  return s;
}

FileIdentity identity_of(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot look at", shown, errno);
  return status_from(st).identity;
}

// The names of a path's components after its root, without empty ones and ".".
std::vector<std::string> components(const fs::path& path, const fs::path& shown) {
  std::vector<std::string> names;
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // The system would stop reading the name at a NUL and act on a shorter one.
    if (name.find('\0') != std::string::npos) fail("cannot resolve", shown, EINVAL);
    names.push_back(std::move(name));
  }
  return names;
}

// The components of an absolute `target` that follow `root`'s, or nothing when it does not
// start with them.
std::optional<std::vector<std::string>> after_root(const fs::path& target, const fs::path& root,
                                                   const fs::path& shown) {
  const std::vector<std::string> names = components(target, shown);
  const std::vector<std::string> prefix = components(root, shown);
  if (target.root_path() != root.root_path() || names.size() < prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), names.begin()))
    return std::nullopt;
  return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                  names.end());
}

// The link's target; nothing when the entry is no link (any more).
std::optional<std::string> read_link(int folder, const std::string& name, const fs::path& shown) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0 && errno == EINVAL) return std::nullopt;
    if (n < 0) fail("cannot read the link", shown, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) fail("cannot read the link", shown, ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

// The system's errors after which the walk decides: a name that leaves the root or passes an
// absolute link (which may still name the root's path), a system without the call, a
// concurrent rename, a name the system's own bound on links refuses.
bool walk_decides(int err) {
  return err == EXDEV || err == ENOSYS || err == EAGAIN || err == EINVAL || err == EPERM ||
         err == E2BIG || err == ELOOP;
}

// The entry of a place, links not followed; missing when it is not there.
EntryStatus entry_status(const Place& p) {
  struct stat st {};
  const int rc = p.name.empty()
                     ? ::fstat(fd_of(p.folder), &st)
                     : ::fstatat(fd_of(p.folder), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    if (errno == ENOENT) return {};
    fail("cannot look at", p.shown, errno);
  }
  return status_from(st);
}

bool is_link(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the place's entry itself (a link there fails with ELOOP, or ENOTDIR for a folder).
int open_entry(const Place& p, int flags) {
  return ::openat(fd_of(p.folder), p.name.empty() ? "." : p.name.c_str(),
                  flags | O_NOFOLLOW | O_CLOEXEC);
}

// Visits the identities of the folder and of every folder above it, the folder's own first (a
// folder's ".." is its parent now, wherever it was reached from), until `visit` answers false or
// the file system's root was visited. False when the folders go deeper than kMaxDepth.
bool climb(int folder, const fs::path& shown,
           const std::function<bool(const FileIdentity&)>& visit) {
  Descriptor up;
  int current = folder;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const FileIdentity id = identity_of(current, shown);
    if (!visit(id)) return true;
    const int parent = ::openat(current, "..", system::kFolderName);
    if (parent < 0) fail("cannot resolve", shown, errno);
    Descriptor next(parent);
    if (identity_of(parent, shown) == id) return true;  // the file system's root
    up = std::move(next);
    current = fd_of(up);
  }
  return false;
}

void remove_tree(int folder, const std::string& name, const fs::path& shown);

void empty_folder(const Folder& folder) {
  std::vector<std::string> names;
  folder.for_each([&](const FolderEntry& e) { names.push_back(e.name); });
  for (const std::string& name : names)
    remove_tree(fd_of(folder.descriptor()), name, folder.shown() / name);
}

void remove_tree(int folder, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail("cannot remove", shown, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      empty_folder(Folder(Descriptor(fd), shown));
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
      fail("cannot remove", shown, errno);
    }
    // Replaced by a link or a file since it was looked at: that is removed as it is now.
    if (errno != ELOOP && errno != ENOTDIR) fail("cannot remove", shown, errno);
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    fail("cannot remove", shown, errno);
}

// A rename that never replaces, where the file system has no exclusive one: the new name is
// claimed by an empty entry of the same kind made there (which fails with EEXIST when the name is
// taken), which the rename then replaces; a rename that fails removes the claim again, unless
// something else has taken its place. 0 or the system's error.
int rename_by_claim(const Place& a, const Place& b) {
  const int fa = fd_of(a.folder), fb = fd_of(b.folder);
  const bool folder = entry_status(a).kind == EntryKind::folder;
  FileIdentity claim;
  if (folder) {
    if (::mkdirat(fb, b.name.c_str(), 0700) != 0) return errno;
    claim = entry_status(b).identity;
  } else {
    const int fd =
        ::openat(fb, b.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const Descriptor made(fd);
    claim = identity_of(fd, b.shown);
  }
  if (::renameat(fa, a.name.c_str(), fb, b.name.c_str()) == 0) return 0;
  const int err = errno;
  struct stat st {};
  if (::fstatat(fb, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      status_from(st).identity == claim)
    ::unlinkat(fb, b.name.c_str(), folder ? AT_REMOVEDIR : 0);
  return err;
}

}  // namespace

LeavesRoot::LeavesRoot(const fs::path& shown)
    : fs::filesystem_error("the name leads out of its area", shown,
                           std::error_code(EXDEV, std::generic_category())) {}

EntryStatus status_of(const Descriptor& opened) {
  struct stat st {};
  if (::fstat(fd_of(opened), &st) != 0) fail("cannot look at", fs::path(), errno);
  return status_from(st);
}

EntryStatus status_of(const Place& place) { return entry_status(place); }

std::vector<FileIdentity> lineage(const Descriptor& folder, const fs::path& shown) {
  std::vector<FileIdentity> ids;
  const bool whole = climb(fd_of(folder), shown, [&](const FileIdentity& id) {
    ids.push_back(id);
    return true;
  });
  if (!whole) fail("cannot resolve", shown, ELOOP);
  return ids;
}

std::string read_all(const Descriptor& file, std::size_t limit, const fs::path& shown) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", shown, errno);
    }
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > limit - data.size())
      throw std::runtime_error(shown.string() + " is larger than " + std::to_string(limit) +
                               " bytes");
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// --- Folder --------------------------------------------------------------------------------------

void Folder::for_each(const std::function<void(const FolderEntry&)>& visit) const {
  // The stream takes its own descriptor: the folder's stays open and unmoved.
  Descriptor copy = duplicate(fd_of(descriptor_), shown_);
  DIR* dir = ::fdopendir(fd_of(copy));
  if (dir == nullptr) fail("cannot list", shown_, errno);
  copy.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) fail("cannot list", shown_, errno);
      return;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd_of(descriptor_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      fail("cannot look at", shown_ / name, errno);
    }
    visit(FolderEntry{name, status_from(st)});
  }
}

Folder Folder::open_folder(std::string_view name) const {
  const std::string n(name);
  const int fd =
      ::openat(fd_of(descriptor_), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("cannot open", shown_ / n, errno);
  return Folder(Descriptor(fd), shown_ / n);
}

void Folder::remove(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_of(descriptor_), n.c_str(), 0) != 0) fail("cannot remove", shown_ / n, errno);
}

void Folder::remove_all(std::string_view name) const {
  const std::string n(name);
  remove_tree(fd_of(descriptor_), n, shown_ / n);
}

// --- RootedDir -----------------------------------------------------------------------------------

RootedDir::RootedDir(const fs::path& root, Confinement confinement, Resolver resolver)
    : path_(fs::absolute(root).lexically_normal()), confinement_(confinement), resolver_(resolver) {
  if (path_.has_relative_path() && path_.filename().empty()) path_ = path_.parent_path();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path_, errno);
  root_ = Descriptor(fd);
  identity_ = identity_of(fd, path_);
  std::error_code ec;
  resolved_ = fs::canonical(path_, ec);
}

void RootedDir::exclude(const fs::path& below) {
  try {
    const Folder f = open_folder(below);
    excluded_.push_back(identity_of(fd_of(f.descriptor()), f.shown()));
  } catch (const LeavesRoot&) {
    // Outside the root: refused anyway.
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
}

fs::path RootedDir::shown(const fs::path& below) const {
  return below.empty() ? path_ : (path_ / below).lexically_normal();
}

Place RootedDir::place(const fs::path& below, LastLink last) const {
  if (resolver_ == Resolver::component_walk) return walk(below, last);
  const fs::path shown_path = shown(below);
  if (below.has_root_path() && confinement_ == Confinement::below_root)
    throw LeavesRoot(shown_path);
  std::vector<std::string> names = components(below, shown_path);
  if (names.empty() || names.back() == "..") return walk(below, last);
  std::string name = std::move(names.back());
  names.pop_back();
  std::string parent;
  for (const std::string& n : names) parent += n + "/";
  int fd;
  if (parent.empty())
    fd = ::fcntl(fd_of(root_), F_DUPFD_CLOEXEC, 0);
  else if (confinement_ == Confinement::below_root)
    fd = system::open_beneath(fd_of(root_), parent.c_str(), system::kFolderName);
  else
    fd = ::openat(fd_of(root_), parent.c_str(), system::kFolderName);
  if (fd < 0) {
    if (walk_decides(errno)) return walk(below, last);
    fail("cannot resolve", shown_path, errno);
  }
  Place p{Descriptor(fd), std::move(name), shown_path};
  // A link in the last place is resolved from where it sits, which the walk does.
  if (last == LastLink::follow && is_link(fd, p.name)) return walk(below, last);
  check_place(p, below);
  return p;
}

Place RootedDir::walk(const fs::path& below, LastLink last) const {
  const fs::path shown_path = shown(below);
  const bool confined = confinement_ == Confinement::below_root;
  if (below.has_root_path() && confined) throw LeavesRoot(shown_path);
  std::deque<std::string> todo;
  for (std::string& n : components(below, shown_path)) todo.push_back(std::move(n));
  std::vector<Descriptor> chain;  // the folders entered below the root, the innermost last
  const auto top = [&] { return chain.empty() ? fd_of(root_) : fd_of(chain.back()); };
  const auto found = [&](std::string name) {
    Place p{duplicate(top(), shown_path), std::move(name), shown_path};
    check_place(p, below);
    return p;
  };
  int links = 0;
  int looks = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (!chain.empty())
        chain.pop_back();
      else if (confined)
        throw LeavesRoot(shown_path);
      continue;  // above the file system's root is the root itself
    }
    const bool is_last = todo.empty();
    struct stat st {};
    if (::fstatat(top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && is_last) return found(std::move(name));
      fail("cannot resolve", shown_path, err);
    }
    if (S_ISLNK(st.st_mode) && (!is_last || last == LastLink::follow)) {
      const std::optional<std::string> read = read_link(top(), name, shown_path);
      if (!read) {
        // Replaced since it was looked at: look at it again.
        if (++looks > kMaxLinks) fail("cannot resolve", shown_path, ELOOP);
        todo.push_front(std::move(name));
        continue;
      }
      if (++links > kMaxLinks) fail("cannot resolve", shown_path, ELOOP);
      const std::string& target = *read;
      if (target.empty()) fail("cannot resolve", shown_path, ENOENT);
      std::vector<std::string> parts;
      if (target.front() == '/') {
        // An absolute link stays inside when it names the root's path, or its resolved form.
        auto rest = after_root(target, path_, shown_path);
        if (!rest && !resolved_.empty()) rest = after_root(target, resolved_, shown_path);
        if (!rest) {
          if (confined) throw LeavesRoot(shown_path);
          rest = components(target, shown_path);  // the root is the file system's root
        }
        chain.clear();
        parts = std::move(*rest);
      } else {
        parts = components(target, shown_path);
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (is_last) return found(std::move(name));
    if (!S_ISDIR(st.st_mode)) fail("cannot resolve", shown_path, ENOTDIR);
    const int fd = ::openat(top(), name.c_str(), system::kFolderName | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      // Replaced since it was looked at: look at it again.
      if ((err == ELOOP || err == ENOTDIR) && ++looks <= kMaxLinks) {
        todo.push_front(std::move(name));
        continue;
      }
      fail("cannot resolve", shown_path, err);
    }
    chain.emplace_back(fd);
  }
  return found("");
}

void RootedDir::keep_out_of_excluded(const Descriptor& folder, const fs::path& below) const {
  if (excluded_.empty()) return;
  const fs::path shown_path = shown(below);
  bool reached_root = false;
  climb(fd_of(folder), shown_path, [&](const FileIdentity& id) {
    if (std::find(excluded_.begin(), excluded_.end(), id) != excluded_.end())
      throw LeavesRoot(shown_path);
    reached_root = id == identity_;
    return !reached_root;
  });
  if (!reached_root) throw LeavesRoot(shown_path);  // not below ours
}

void RootedDir::check_place(const Place& p, const fs::path& below) const {
  if (excluded_.empty()) return;
  keep_out_of_excluded(p.folder, below);
  if (p.name.empty() || entry_status(p).kind != EntryKind::folder) return;
  const int fd = open_entry(p, system::kFolderName);
  if (fd < 0) fail("cannot resolve", p.shown, errno);
  keep_out_of_excluded(Descriptor(fd), below);
}

EntryStatus RootedDir::status(const fs::path& below, LastLink last) const {
  try {
    return entry_status(place(below, last));
  } catch (const LeavesRoot&) {
    throw;
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
      return {};
    throw;
  }
}

Folder RootedDir::open_folder(const fs::path& below) const {
  for (int attempt = 0; attempt <= kMaxLinks; ++attempt) {
    Place p = place(below, LastLink::follow);
    const int fd = open_entry(p, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      Descriptor opened(fd);
      keep_out_of_excluded(opened, below);
      return Folder(std::move(opened), p.shown);
    }
    const int err = errno;
    // A link took the place since it was resolved: resolve it again.
    if ((err != ELOOP && err != ENOTDIR) || !is_link(fd_of(p.folder), p.name))
      fail("cannot open", p.shown, err);
  }
  fail("cannot open", shown(below), ELOOP);
}

Descriptor RootedDir::open_file(const fs::path& below) const {
  for (int attempt = 0; attempt <= kMaxLinks; ++attempt) {
    Place p = place(below, LastLink::follow);
    if (p.name.empty()) fail("cannot open", p.shown, EISDIR);
    // Not blocking on a pipe that has no writer; reads block again once it is open.
    const int fd = open_entry(p, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return Descriptor(fd);
    }
    const int err = errno;
    if (err != ELOOP || !is_link(fd_of(p.folder), p.name)) fail("cannot open", p.shown, err);
  }
  fail("cannot open", shown(below), ELOOP);
}

bool RootedDir::make_folders(const fs::path& below) const {
  const std::vector<std::string> names = components(below, shown(below));
  fs::path prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    prefix /= names[i];
    const bool is_last = i + 1 == names.size();
    // The folders above are followed through links; the last name must be free.
    const Place p = place(prefix, is_last ? LastLink::keep : LastLink::follow);
    if (p.name.empty()) {  // ".." led back to a folder that is there
      if (is_last) return false;
      continue;
    }
    const EntryStatus s = entry_status(p);
    if (s.kind == EntryKind::missing) {
      if (::mkdirat(fd_of(p.folder), p.name.c_str(), 0777) == 0) {
        if (is_last) return true;
        continue;
      }
      if (errno != EEXIST) fail("cannot create the folder", p.shown, errno);
      if (is_last) return false;
      continue;  // made by someone else meanwhile: the next step looks at it
    }
    if (is_last) return false;
    if (s.kind != EntryKind::folder) fail("cannot create the folder", p.shown, ENOTDIR);
  }
  return false;
}

void RootedDir::remove(const fs::path& below) const {
  const Place p = place(below, LastLink::keep);
  if (p.name.empty()) fail("cannot remove", p.shown, EISDIR);
  if (::unlinkat(fd_of(p.folder), p.name.c_str(), 0) != 0) fail("cannot remove", p.shown, errno);
}

void RootedDir::remove_all(const fs::path& below) const {
  remove_all(place(below, LastLink::keep));
}

void RootedDir::remove_all(const Place& p) const {
  if (!p.name.empty()) {
    remove_tree(fd_of(p.folder), p.name, p.shown);
    return;
  }
  if (identity_of(fd_of(p.folder), p.shown) != identity_) fail("cannot remove", p.shown, EBUSY);
  const int fd = ::openat(fd_of(root_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot remove", p.shown, errno);
  empty_folder(Folder(Descriptor(fd), path_));
  if (::rmdir(path_.c_str()) != 0) fail("cannot remove", path_, errno);
}

void RootedDir::rename_no_replace(const fs::path& from, const fs::path& to) const {
  rename_no_replace(place(from, LastLink::keep), place(to, LastLink::keep));
}

void RootedDir::rename_no_replace(const Place& a, const Place& b) const {
  const auto refuse = [&](int err) {
    throw fs::filesystem_error("cannot rename", a.shown, b.shown,
                               std::error_code(err, std::generic_category()));
  };
  if (a.name.empty() || b.name.empty()) refuse(EBUSY);
  const int fa = fd_of(a.folder), fb = fd_of(b.folder);
  if (system::rename_exclusive(fa, a.name.c_str(), fb, b.name.c_str()) == 0) return;
  int err = errno;
  // A file system without an exclusive rename: the new name is claimed first.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) err = rename_by_claim(a, b);
  if (err == 0) return;
  if (err == EEXIST) {
    const EntryStatus sa = entry_status(a), sb = entry_status(b);
    if (sa.kind != EntryKind::missing && sa.identity == sb.identity) {
      if (::renameat(fa, a.name.c_str(), fb, b.name.c_str()) == 0) return;
      err = errno;
    }
  }
  refuse(err);
}

}  // namespace pemrox::platform
