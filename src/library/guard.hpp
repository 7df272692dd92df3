#pragma once
// The library's paths: their absolute form, the storage folder and the guard that keeps an
// operation inside it unless the caller lifts it with `is_danger`.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rooted_dir.hpp"

namespace pemrox::library {

// UTF-8 text to a native path and back (on POSIX both are the same bytes).
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The path made absolute against the working directory, with "." and ".." resolved textually
// (symbolic links are not followed) and no trailing separator.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// `storage/` in the working directory, in absolute form.
std::filesystem::path storage_dir();

// True when `path` (absolute) is `root` (absolute) or lies below it, judged by whole
// components: "/data/storage2" is not inside "/data/storage".
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The library guard over an absolute path: inside the storage folder, or anything when
// `is_danger` is set.
bool passes_guard(const std::filesystem::path& path, bool is_danger);

// The absolute path of `name` inside `parent`. A name with separators or ".." can lead
// elsewhere, and an absolute name replaces the parent; the result is guarded like any path.
std::filesystem::path child_path(const std::filesystem::path& parent, std::string_view name);

// Where a guarded path is used: the area it must stay in, opened once (the storage folder; with
// `is_danger` the whole file system from its root), and its name below the area's root. Every
// use goes through the area, so a link met on the way that leads out of the storage folder is
// refused (platform::LeavesRoot) instead of followed.
struct Located {
  platform::RootedDir area;
  std::filesystem::path below;
  std::filesystem::path path;  // the absolute path, as answers name it
};
Located locate(const std::filesystem::path& absolute, bool is_danger);
// The name below that area's root of another guarded path.
std::filesystem::path below_root(const std::filesystem::path& absolute, bool is_danger);

// The folders that a folder delete or rename refuses, by identity, as they are now: the storage
// folder's cache, downloads, token and Gmail token folders (and a link in one of their places),
// the storage folder, the working directory and every folder above any of them, up to the file
// system's root. Another spelling, a link on the way or a change of case on a file system that
// ignores case reaches the same identity.
class ProtectedFolders {
 public:
  ProtectedFolders();
  // Whether the entry `place` names, itself (a link is the link), is one of them.
  bool holds(const platform::Place& place) const;

 private:
  std::vector<platform::FileIdentity> identities_;
};

}  // namespace pemrox::library
