// Windows has no one-step resolution below a folder: every name is walked component by
// component, each opened through the handle of the folder that holds it (NtCreateFile with a
// root directory) with FILE_OPEN_REPARSE_POINT, so that a link or junction is read and resolved
// here, from where it sits, and refused when it leads out of the root.
#include "platform/rooted_dir.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// need the types of windows.h first
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/windows/handles.hpp"

// Not named by every SDK's headers: the code for an operation that a folder does not support.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace pemrox::platform {
namespace fs = std::filesystem;

namespace windows {

// Opens or creates `name` relative to the handle `folder`; an empty name opens the folder itself
// again. On failure the NT status is turned into the thread's last error, so callers read
// GetLastError as after a Win32 call. Attribute reading is added to whatever access is asked for,
// because status_of_handle needs it, and SYNCHRONIZE because the synchronous option demands it.
HANDLE open_child(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG options,
                  ULONG disposition, PSECURITY_DESCRIPTOR security) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  // The length counts bytes without the terminator: "abc" gives 6.
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, security);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

namespace {

// The extended rename (Windows 10 and later): the documented layout of its information, whose
// flags may replace a file that others have open (with deletion shared), their handles still
// reading the old file, as a rename does elsewhere.
struct RenameInformationEx {
  ULONG flags;
  HANDLE root;
  ULONG name_length;
  WCHAR name[1];
};
constexpr ULONG kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

// Status of the extended rename: 1 when the system has no such call (the plain one is used).
NTSTATUS rename_replacing(HANDLE entry, HANDLE folder, const std::wstring& name) {
  const std::size_t bytes = sizeof(RenameInformationEx) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<RenameInformationEx*>(buffer.data());
  info->flags = kReplaceIfExists | kPosixSemantics;
  info->root = folder;
  info->name_length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->name, name.c_str(), info->name_length);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtSetInformationFile(entry, &io, info, static_cast<ULONG>(bytes), kFileRenameInformationEx);
  // Success is 0 and failures are negative, so 1 is free to tell rename_into that it should try
  // the plain rename. Other failures go back unchanged and are not tried again.
  switch (static_cast<unsigned long>(status)) {
    case 0xC0000002:  // not implemented
    case 0xC0000003:  // invalid information class
    case 0xC000000D:  // invalid parameter (a file system without the flags)
    case 0xC00000BB:  // not supported
      return 1;
    default:
      return status;
  }
}

}  // namespace

// Renames the entry behind an open handle, which needs DELETE access, to `name` in `folder`. With
// `replace` the extended call goes first and the plain one is the fallback; without it the plain
// call alone runs and fails on a taken name. FALSE leaves the reason in the thread's last error.
BOOL rename_into(HANDLE entry, HANDLE folder, const std::wstring& name, bool replace) {
  if (replace) {
    const NTSTATUS status = rename_replacing(entry, folder, name);
    if (status != 1) {
      if (status < 0) {
        ::SetLastError(::RtlNtStatusToDosError(status));
        return FALSE;
      }
      return TRUE;
    }
  }
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), info->FileNameLength);
  // The system call itself (FILE_RENAME_INFO has the layout of its FILE_RENAME_INFORMATION):
  // only it takes the name relative to RootDirectory everywhere; the Win32 wrapper may read the
  // name as a path from the working directory.
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtSetInformationFile(entry, &io, info, static_cast<ULONG>(bytes), FileRenameInformation);
  if (status < 0) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}

// Only marks the entry: it goes when its handles are closed, so callers let their Descriptor run
// out of scope afterwards. The handle needs DELETE access, and a folder that still holds entries
// is refused.
BOOL delete_on_close(HANDLE entry) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(entry, FileDispositionInfo, &info, sizeof info);
}

}  // namespace windows

namespace {

// Limit on links followed in one walk: the 41st fails, which also ends a link that leads back to
// itself.
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(const char* what, const fs::path& shown, DWORD err) {
  throw fs::filesystem_error(what, shown,
                             std::error_code(static_cast<int>(err), std::system_category()));
}

HANDLE h_of(const Descriptor& d) { return reinterpret_cast<HANDLE>(d.native()); }
// Passes the handle to a Descriptor. Callers go on using the raw value beside it, which is valid
// only while that Descriptor still holds the handle.
Descriptor owned(HANDLE h) { return Descriptor(reinterpret_cast<std::intptr_t>(h)); }

bool is_missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Takes kind, size and identity from the open handle rather than from a name, so the answer
// concerns the very object that the caller goes on to use. A size is set for files only.
EntryStatus status_of_handle(HANDLE h, const fs::path& shown) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !::GetFileInformationByHandle(h, &info))
    fail("cannot look at", shown, ::GetLastError());
  EntryStatus s;
  s.identity = {info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // Symbolic links and junctions alone count as links; an entry with another reparse tag is a file
  // or folder by its attributes. This is tested before the directory attribute because a junction
  // carries that too, and taken for a folder it would be entered by remove_tree.
  const bool reparse =
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  if (reparse) {
    s.kind = EntryKind::link;
  } else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    s.kind = EntryKind::folder;
  } else {
    s.kind = EntryKind::file;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return s;
}

// The reparse data of a link or junction (the layout of the system's REPARSE_DATA_BUFFER).
struct ReparseHead {
  ULONG tag;
  USHORT length;
  USHORT reserved;
  // Both offsets count bytes from the start of the path buffer that follows the head, not from the
  // start of the data.
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

// Where a link or junction points, and whether that is relative to the folder that holds it.
std::pair<fs::path, bool> link_target(HANDLE h, const fs::path& shown) {
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr))
    fail("cannot read the link", shown, ::GetLastError());
  ReparseHead head;
  std::memcpy(&head, buffer.data(), sizeof head);
  const bool symlink = head.tag == IO_REPARSE_TAG_SYMLINK;
  // A link has a flags word before its path buffer; a junction has none.
  const std::size_t base = sizeof head + (symlink ? sizeof(ULONG) : 0);
  ULONG flags = 0;
  if (symlink) std::memcpy(&flags, buffer.data() + sizeof head, sizeof flags);
  // The head takes 16 bytes and a symbolic link's flags 4 more, so with a substitute offset of 8
  // the text starts at byte 28 for a link and at 24 for a junction. The length is in bytes too,
  // hence the division.
  const auto* text =
      reinterpret_cast<const wchar_t*>(buffer.data() + base + head.substitute_offset);
  std::wstring target(text, head.substitute_length / sizeof(wchar_t));
  if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  const bool relative = symlink && (flags & 1 /* SYMLINK_FLAG_RELATIVE */) != 0;
  return {fs::path(target), relative};
}

// The folder's own path now, as the system names it (after every link).
fs::path final_path(HANDLE h, const fs::path& shown) {
  std::wstring buffer(1024, L'\0');
  for (;;) {
    // When the buffer is too small the call returns the size needed, terminator included;
    // otherwise the length without it. A path of 2000 characters first gives 2001, the buffer
    // grows to 2002, and the second call gives 2000. It is a loop because the folder may be moved
    // to a longer path between two calls.
    const DWORD n =
        ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (n == 0) fail("cannot resolve", shown, ::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer).lexically_normal();
    }
    buffer.resize(n + 1);
  }
}

// Compares whole components without regard to case, so C:\Data\x is within C:\data but C:\database
// is not. A path equal to the root counts as within.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || _wcsicmp(p->c_str(), r->c_str()) != 0) return false;
  }
  return true;
}

// Drops the drive, the leading separator and "." but keeps "..": C:\a\.\b\..\c gives a, b, "..",
// c. Folding b\.. away here would be wrong where b is a link, since ".." then starts from the
// link's target; walk settles it.
std::vector<std::wstring> components(const fs::path& path) {
  std::vector<std::wstring> names;
  for (const fs::path& part : path.relative_path())
    if (!part.empty() && part != L".") names.push_back(part.wstring());
  return names;
}

// A place with an empty name stands for its folder itself. A link under the name is opened as the
// link, so callers that want a real file or folder check the kind afterwards.
HANDLE open_place(const Place& p, ACCESS_MASK access, ULONG options) {
  return p.name.empty() ? windows::open_child(h_of(p.folder), L"", access, options, FILE_OPEN)
                        : windows::open_child(h_of(p.folder), fs::path(p.name).wstring(), access,
                                              options, FILE_OPEN);
}

// Visits the identities of the folder and of every folder above it, the folder's own first,
// until `visit` answers false or the drive's root was visited. Windows cannot open a folder's
// parent from its handle: the folder's final path tells where it is now, and the folders above
// are those of that path (one that cannot be opened is passed over).
void climb(HANDLE folder, const fs::path& shown,
           const std::function<bool(const FileIdentity&)>& visit) {
  fs::path up = final_path(folder, shown);
  for (;;) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it each step would
    // fail and be passed over, and no identity would be visited.
    HANDLE h = ::CreateFileW(up.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      Descriptor d = owned(h);
      if (!visit(status_of_handle(h, up).identity)) return;
    }
    // A path that is its own parent has nothing above it, which ends the climb.
    if (up == up.parent_path()) return;
    up = up.parent_path();
  }
}

void remove_tree(HANDLE folder, const std::wstring& name, const fs::path& shown);

// The names are gathered before anything is removed, so that the listing is not read while its
// folder changes. Just the names are kept: remove_tree looks at each entry's kind afresh.
void empty_folder(const Folder& folder) {
  std::vector<std::string> names;
  folder.for_each([&](const FolderEntry& e) { names.push_back(e.name); });
  for (const std::string& name : names)
    remove_tree(h_of(folder.descriptor()), fs::path(name).wstring(), folder.shown() / name);
}

// Removes an entry with all it holds, contents first, since a folder that is not empty cannot be
// marked for deletion. An entry already gone at the first open counts as removed; one that
// disappears before the second open is an error.
void remove_tree(HANDLE folder, const std::wstring& name, const fs::path& shown) {
  HANDLE h = windows::open_child(folder, name, DELETE | FILE_LIST_DIRECTORY, 0, FILE_OPEN);
  if (h == INVALID_HANDLE_VALUE) {
    if (is_missing(::GetLastError())) return;
    fail("cannot remove", shown, ::GetLastError());
  }
  Descriptor entry = owned(h);
  // A link or junction is removed itself: it was opened as a reparse point, never followed.
  if (status_of_handle(h, shown).kind == EntryKind::folder)
    empty_folder(Folder(std::move(entry), shown));
  // A folder's first handle went into the temporary Folder and was used up by the listing, so the
  // entry is opened again by name. For a file or link the first handle is still open; shared
  // deletion lets this open succeed, and the entry goes once both are closed on return.
  h = windows::open_child(folder, name, DELETE, 0, FILE_OPEN);
  if (h == INVALID_HANDLE_VALUE) fail("cannot remove", shown, ::GetLastError());
  Descriptor again = owned(h);
  if (!windows::delete_on_close(h)) fail("cannot remove", shown, ::GetLastError());
}

}  // namespace

// Derives from filesystem_error, so a handler that must tell the two apart has to catch LeavesRoot
// first. Its code is not one that is_missing accepts, so it cannot pass for an absent entry.
LeavesRoot::LeavesRoot(const fs::path& shown)
    : fs::filesystem_error("the name leads out of its area", shown,
                           std::error_code(ERROR_NOT_SAME_DEVICE, std::system_category())) {}

EntryStatus status_of(const Descriptor& opened) { return status_of_handle(h_of(opened), {}); }

// An absent entry gives a default EntryStatus instead of an exception; other failures throw. No
// access is asked for, as open_child adds the attribute reading that is needed.
EntryStatus status_of(const Place& place) {
  HANDLE h = open_place(place, 0, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (is_missing(::GetLastError())) return {};
    fail("cannot look at", place.shown, ::GetLastError());
  }
  Descriptor d = owned(h);
  return status_of_handle(h, place.shown);
}

// The visitor does not stop the climb, so the list runs from the folder's own identity up to the
// topmost one that could be opened.
std::vector<FileIdentity> lineage(const Descriptor& folder, const fs::path& shown) {
  std::vector<FileIdentity> ids;
  climb(h_of(folder), shown, [&](const FileIdentity& id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

std::string read_all(const Descriptor& file, std::size_t limit, const fs::path& shown) {
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h_of(file), buf, sizeof buf, &n, nullptr))
      fail("cannot read", shown, ::GetLastError());
    if (n == 0) return data;
    // The data held does not exceed the limit, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes held, a block of 2 is taken and a block of 3 throws before it is appended.
    if (n > limit - data.size())
      throw std::runtime_error(shown.string() + " is larger than " + std::to_string(limit) +
                               " bytes");
    data.append(buf, n);
  }
}

void Folder::for_each(const std::function<void(const FolderEntry&)>& visit) const {
  std::vector<unsigned char> buffer(64 * 1024);
  // The handle remembers how far it was listed. The restart class makes the first request begin at
  // the top even when the same Folder was listed before; later requests must use the plain class,
  // or the first batch would come back without end.
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h_of(descriptor_), kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return;
      fail("cannot list", shown_, ::GetLastError());
    }
    kind = FileIdBothDirectoryInfo;
    // One request fills the buffer with several entries of varying length, chained by byte offsets
    // from one to the next; an offset of 0 marks the last.
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      const std::wstring wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        FolderEntry entry;
        entry.name = fs::path(wname).string();
        // For a reparse point the system puts the reparse tag in EaSize. Without the attribute the
        // field is a plain size, so the attribute has to be tested first.
        const bool reparse =
            (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (e->EaSize == IO_REPARSE_TAG_SYMLINK || e->EaSize == IO_REPARSE_TAG_MOUNT_POINT);
        entry.status.kind = reparse                                          ? EntryKind::link
                            : (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder
                                                                             : EntryKind::file;
        if (entry.status.kind == EntryKind::file)
          entry.status.size = static_cast<std::uint64_t>(e->EndOfFile.QuadPart);
        // The listing gives no volume serial number, so that half stays 0: such an identity can be
        // matched with one from status_of_handle by its file index alone.
        entry.status.identity = {0, static_cast<std::uint64_t>(e->FileId.QuadPart)};
        visit(entry);
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

// The directory option makes the open fail on a file, but a junction passes it as a folder of its
// own. The kind check then refuses the junction, so a Folder does not lead elsewhere through a
// link.
Folder Folder::open_folder(std::string_view name) const {
  const fs::path n(std::string{name});
  HANDLE h =
      windows::open_child(h_of(descriptor_), n.wstring(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                          FILE_DIRECTORY_FILE, FILE_OPEN);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", shown_ / n, ::GetLastError());
  Descriptor d = owned(h);
  if (status_of_handle(h, shown_ / n).kind != EntryKind::folder)
    fail("cannot open", shown_ / n, ERROR_DIRECTORY);
  return Folder(std::move(d), shown_ / n);
}

// Refuses a folder through the open option and throws when the name is absent, whereas remove_all
// takes an absent name as done.
void Folder::remove(std::string_view name) const {
  const fs::path n(std::string{name});
  HANDLE h = windows::open_child(h_of(descriptor_), n.wstring(), DELETE, FILE_NON_DIRECTORY_FILE,
                                 FILE_OPEN);
  if (h == INVALID_HANDLE_VALUE) fail("cannot remove", shown_ / n, ::GetLastError());
  Descriptor entry = owned(h);
  if (!windows::delete_on_close(h)) fail("cannot remove", shown_ / n, ::GetLastError());
}

void Folder::remove_all(std::string_view name) const {
  const fs::path n(std::string{name});
  remove_tree(h_of(descriptor_), n.wstring(), shown_ / n);
}

RootedDir::RootedDir(const fs::path& root, Confinement confinement, Resolver resolver)
    : path_(fs::absolute(root).lexically_normal()), confinement_(confinement), resolver_(resolver) {
  // Opened without the reparse-point flag, so a root that is itself a link leads to its target.
  // `path_` keeps the name as given and is used for messages and link targets; `resolved_` and
  // `identity_` describe the folder actually reached.
  HANDLE h = ::CreateFileW(path_.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", path_, ::GetLastError());
  root_ = owned(h);
  identity_ = status_of_handle(h, path_).identity;
  resolved_ = final_path(h, path_);
}

// Records the folder's identity, not its name, so it is recognised by whichever link or spelling
// it is reached. It must exist at the time of the call: an absent one, or one that leads out or is
// already excluded, is passed over silently.
void RootedDir::exclude(const fs::path& below) {
  try {
    const Folder f = open_folder(below);
    excluded_.push_back(status_of_handle(h_of(f.descriptor()), f.shown()).identity);
  } catch (const LeavesRoot&) {
  } catch (const fs::filesystem_error& e) {
    if (!is_missing(static_cast<DWORD>(e.code().value()))) throw;
  }
}

// For messages only. It folds ".." by text, so after a link it may differ from the place that walk
// really reaches.
fs::path RootedDir::shown(const fs::path& below) const {
  return below.empty() ? path_ : (path_ / below).lexically_normal();
}

Place RootedDir::place(const fs::path& below, LastLink last) const { return walk(below, last); }

Place RootedDir::walk(const fs::path& below, LastLink last) const {
  const fs::path shown_path = shown(below);
  const bool confined = confinement_ == Confinement::below_root;
  // A drive or leading separator is refused before anything is opened; components would otherwise
  // drop it and read the rest from the root.
  if (below.has_root_path() && confined) throw LeavesRoot(shown_path);
  std::deque<std::wstring> todo;
  for (std::wstring& n : components(below)) todo.push_back(std::move(n));
  std::vector<Descriptor> chain;
  const auto top = [&] { return chain.empty() ? h_of(root_) : h_of(chain.back()); };
  // The chain's handles end with the walk and `root_` has to stay with this object, so the Place
  // gets a duplicate of its own. Each result passes through here, and so through the check against
  // excluded folders.
  const auto found = [&](const std::wstring& name) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), top(), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      fail("cannot resolve", shown_path, ::GetLastError());
    Place p{owned(copy), fs::path(name).string(), shown_path};
    check_place(p, below);
    return p;
  };
  int links = 0;
  while (!todo.empty()) {
    std::wstring name = std::move(todo.front());
    todo.pop_front();
    // Going up drops the last handle instead of asking the system for a parent, so it returns to
    // the folder the walk came through even if something was moved meanwhile. At the root a
    // confined walk is refused; an unconfined one stays there.
    if (name == L"..") {
      if (!chain.empty())
        chain.pop_back();
      else if (confined)
        throw LeavesRoot(shown_path);
      continue;
    }
    const bool is_last = todo.empty();
    HANDLE h = windows::open_child(top(), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, 0, FILE_OPEN);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      // An absent last name is a valid result: make_folders and the target of a rename need a
      // place that is still free. An absent name further up is an error.
      if (is_missing(err) && is_last) return found(name);
      fail("cannot resolve", shown_path, err);
    }
    Descriptor entry = owned(h);
    const EntryStatus st = status_of_handle(h, shown_path);
    // A link on the way is followed whatever `last` says; the choice concerns the final name,
    // where removing and renaming keep the link to act on it rather than on its target.
    if (st.kind == EntryKind::link && (!is_last || last == LastLink::follow)) {
      if (++links > kMaxLinks) fail("cannot resolve", shown_path, ERROR_CANT_RESOLVE_FILENAME);
      auto [target, relative] = link_target(h, shown_path);
      std::vector<std::wstring> parts;
      // An absolute target below the root is rewritten relative to it and walked from there, under
      // the same checks as other names: with the root C:\data, C:\data\x\y becomes x, y and the
      // chain is emptied. A relative target keeps the chain, whose top is the folder that holds
      // the link.
      if (!relative) {
        if (is_within(target, path_))
          target = target.lexically_relative(path_);
        else if (is_within(target, resolved_))
          target = target.lexically_relative(resolved_);
        else if (confined)
          throw LeavesRoot(shown_path);
        chain.clear();
      }
      parts = components(target);
      // Put in front, the target's names are walked before what followed the link. If the link was
      // the last name, the target's last name now takes that role, so a link to a link is followed
      // too.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (is_last) return found(name);
    // A file in the middle of a path. RootedDir::status takes this code as an absent entry.
    if (st.kind != EntryKind::folder) fail("cannot resolve", shown_path, ERROR_DIRECTORY);
    chain.push_back(std::move(entry));
  }
  // Reached when no last name is left: an empty path, a closing ".." or a link to the root itself.
  // The empty name marks the folder at the top as the result.
  return found(L"");
}

// Checks the folder behind the handle by where it is now, not by the name that led to it. It must
// lie below the resolved root, and neither it nor a folder between it and the root may be an
// excluded one. Without exclusions nothing is checked here.
void RootedDir::keep_out_of_excluded(const Descriptor& folder, const fs::path& below) const {
  if (excluded_.empty()) return;
  const fs::path where = final_path(h_of(folder), shown(below));
  if (!is_within(where, resolved_)) throw LeavesRoot(shown(below));
  bool reached_root = false;
  climb(h_of(folder), shown(below), [&](const FileIdentity& id) {
    // Compared before the root is recognised, so an excluded root refuses as well.
    if (std::find(excluded_.begin(), excluded_.end(), id) != excluded_.end())
      throw LeavesRoot(shown(below));
    reached_root = id == identity_;
    return !reached_root;
  });
  // If the climb ends without meeting the root's identity, nothing shows that the folder lies
  // below it, so it is refused.
  if (!reached_root) throw LeavesRoot(shown(below));
}

// Checking the holding folder is not enough: with "private" excluded, the place of "private" has
// the root as its folder, which passes. The entry itself is therefore opened and checked too when
// it is a folder.
void RootedDir::check_place(const Place& p, const fs::path& below) const {
  if (excluded_.empty()) return;
  keep_out_of_excluded(p.folder, below);
  if (p.name.empty()) return;
  HANDLE h = open_place(p, FILE_LIST_DIRECTORY, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  Descriptor d = owned(h);
  if (status_of_handle(h, p.shown).kind == EntryKind::folder) keep_out_of_excluded(d, below);
}

EntryStatus RootedDir::status(const fs::path& below, LastLink last) const {
  try {
    return status_of(place(below, last));
  } catch (const LeavesRoot&) {
    throw;
  } catch (const fs::filesystem_error& e) {
    // Both an absent name and a file where a folder was needed mean that nothing is there: with a
    // file a, asking for a\b gives the default status.
    if (is_missing(static_cast<DWORD>(e.code().value())) || e.code().value() == ERROR_DIRECTORY)
      return {};
    throw;
  }
}

Folder RootedDir::open_folder(const fs::path& below) const {
  const Place p = place(below, LastLink::follow);
  HANDLE h = open_place(p, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_DIRECTORY_FILE);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", p.shown, ::GetLastError());
  Descriptor d = owned(h);
  // The walk has already followed the links, so a link found here took the name's place since. The
  // exclusions are checked again below for the same reason, on the handle that is handed out.
  if (status_of_handle(h, p.shown).kind != EntryKind::folder)
    fail("cannot open", p.shown, ERROR_DIRECTORY);
  keep_out_of_excluded(d, below);
  return Folder(std::move(d), p.shown);
}

Descriptor RootedDir::open_file(const fs::path& below) const {
  const Place p = place(below, LastLink::follow);
  if (p.name.empty()) fail("cannot open", p.shown, ERROR_DIRECTORY_NOT_SUPPORTED);
  HANDLE h = open_place(p, GENERIC_READ, FILE_NON_DIRECTORY_FILE);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", p.shown, ::GetLastError());
  Descriptor d = owned(h);
  if (status_of_handle(h, p.shown).kind == EntryKind::link)
    fail("cannot open", p.shown, ERROR_CANT_ACCESS_FILE);  // swapped for a link meanwhile
  return d;
}

// Creates the folders one prefix at a time: for a\b\c it places a, then a\b, then a\b\c. The
// result is true only when this call made the last one.
bool RootedDir::make_folders(const fs::path& below) const {
  const std::vector<std::wstring> names = components(below);
  fs::path prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    prefix /= names[i];
    const bool is_last = i + 1 == names.size();
    // Earlier links are followed so that folders can be made behind them; a link under the last
    // name is kept and counts as a taken name.
    const Place p = place(prefix, is_last ? LastLink::keep : LastLink::follow);
    if (p.name.empty()) {
      if (is_last) return false;
      continue;
    }
    // FILE_CREATE fails on an existing entry, so looking and making are one step and two callers
    // cannot both be told that they made the folder.
    HANDLE h = windows::open_child(h_of(p.folder), fs::path(p.name).wstring(), FILE_LIST_DIRECTORY,
                                   FILE_DIRECTORY_FILE, FILE_CREATE);
    if (h != INVALID_HANDLE_VALUE) {
      Descriptor made = owned(h);
      if (is_last) return true;
      continue;
    }
    const DWORD err = ::GetLastError();
    // A taken name may belong to a file as well. On the way, the next round's walk then fails with
    // ERROR_DIRECTORY; as the last name it simply gives false.
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS)
      fail("cannot create the folder", p.shown, err);
    if (is_last) return false;
  }
  return false;
}

// Removes a file, a link itself or an empty folder; a folder with contents fails when it is
// marked.
void RootedDir::remove(const fs::path& below) const {
  const Place p = place(below, LastLink::keep);
  if (p.name.empty()) fail("cannot remove", p.shown, ERROR_DIRECTORY_NOT_SUPPORTED);
  HANDLE h = open_place(p, DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) fail("cannot remove", p.shown, ::GetLastError());
  Descriptor d = owned(h);
  if (!windows::delete_on_close(h)) fail("cannot remove", p.shown, ::GetLastError());
}

void RootedDir::remove_all(const fs::path& below) const {
  remove_all(place(below, LastLink::keep));
}

void RootedDir::remove_all(const Place& p) const {
  if (!p.name.empty()) {
    remove_tree(h_of(p.folder), fs::path(p.name).wstring(), p.shown);
    return;
  }
  // A place without a name is a folder reached without its entry, such as the root, and is not
  // removed.
  fail("cannot remove", p.shown, ERROR_BUSY);
}

void RootedDir::rename_no_replace(const fs::path& from, const fs::path& to) const {
  rename_no_replace(place(from, LastLink::keep), place(to, LastLink::keep));
}

// Works on the two places as resolved, by handle on both sides, so renaming a folder above them in
// between does not redirect it. Failures carry both shown paths.
void RootedDir::rename_no_replace(const Place& a, const Place& b) const {
  const auto refuse = [&](DWORD err) {
    throw fs::filesystem_error("cannot rename", a.shown, b.shown,
                               std::error_code(static_cast<int>(err), std::system_category()));
  };
  if (a.name.empty() || b.name.empty()) refuse(ERROR_BUSY);
  HANDLE h = open_place(a, DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) refuse(::GetLastError());
  Descriptor entry = owned(h);
  // Without replacing, a taken name is refused; a change of case only is the same entry and
  // goes through.
  if (!windows::rename_into(h, h_of(b.folder), fs::path(b.name).wstring(), false))
    refuse(::GetLastError());
}

}  // namespace pemrox::platform
