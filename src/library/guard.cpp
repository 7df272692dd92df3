/*
 * Turns text into normalised absolute paths, tests them against the storage folder and splits an
 * accepted path into an open area and a name below it. The test is purely textual; links are dealt
 * with later, when the name is used through the area. The storage folder is worked out from the
 * working directory at each call, so a change of that directory moves it. A separate identity list
 * covers folders that must survive even when the textual test is lifted.
 */
#include "library/guard.hpp"

#include <algorithm>

namespace pemrox::library {
namespace fs = std::filesystem;

// The char8_t string makes the path constructor read the bytes as UTF-8, whatever the native
// encoding.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

fs::path absolute_path(const fs::path& path) {
  // An empty path means the working directory (std::filesystem::absolute refuses it).
  fs::path p = (path.empty() ? fs::current_path() : fs::absolute(path)).lexically_normal();
  // "dir/" normalises to "dir/" (an empty last component); the folder itself is meant.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

fs::path storage_dir() { return absolute_path("storage"); }

// Walks both paths in step: "/data" against the root "/data/storage" runs out at the third
// component and is outside.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool passes_guard(const fs::path& path, bool is_danger) {
  return is_danger || is_inside(path, storage_dir());
}

fs::path child_path(const fs::path& parent, std::string_view name) {
  return absolute_path(parent / path_from_utf8(name));
}

// With the working directory /srv, /srv/storage/a/b gives "a/b" and the storage folder itself ".";
// with is_danger, /srv/x gives "srv/x".
fs::path below_root(const fs::path& absolute, bool is_danger) {
  return is_danger ? absolute.relative_path() : absolute.lexically_relative(storage_dir());
}

// Expects a path that has passed passes_guard: one outside storage would get a name that starts
// with "..".
Located locate(const fs::path& absolute, bool is_danger) {
  if (is_danger)
    return Located{platform::RootedDir(absolute.root_path(), platform::Confinement::none),
                   below_root(absolute, true), absolute};
  return Located{platform::RootedDir(storage_dir()), below_root(absolute, false), absolute};
}

ProtectedFolders::ProtectedFolders() {
  // The lineages share their upper folders, so an identity already held is skipped.
  const auto add = [&](const std::vector<platform::FileIdentity>& ids) {
    for (const platform::FileIdentity& id : ids)
      if (std::find(identities_.begin(), identities_.end(), id) == identities_.end())
        identities_.push_back(id);
  };
  // Links are followed wherever they lead: the agent's own use of these folders follows them.
  const platform::RootedDir here(fs::current_path(), platform::Confinement::none);
  {
    // Outside the try below, so a failure here leaves the constructor instead of giving a list
    // without the working directory.
    const platform::Folder top = here.open_folder("");
    add(platform::lineage(top.descriptor(), top.shown()));
  }
  constexpr const char* kKept[] = {"storage", "storage/cache", "storage/downloads", "storage/token",
                                   "storage/token/gmail"};
  for (const char* name : kKept) {
    try {
      const platform::EntryStatus entry = here.status(name, platform::LastLink::keep);
      if (entry.kind == platform::EntryKind::missing) continue;
      // The entry itself, before links are followed: where storage/cache is a link, both the link
      // and its target end up in the list.
      add({entry.identity});
      if (here.status(name).kind != platform::EntryKind::folder) continue;
      const platform::Folder folder = here.open_folder(name);
      add(platform::lineage(folder.descriptor(), folder.shown()));
    } catch (const fs::filesystem_error&) {
      // Not there, or not to be looked at: nothing of it to keep.
    }
  }
}

bool ProtectedFolders::holds(const platform::Place& place) const {
  const platform::EntryStatus entry = platform::status_of(place);
  if (entry.kind == platform::EntryKind::missing) return false;
  return std::find(identities_.begin(), identities_.end(), entry.identity) != identities_.end();
}

}  // namespace pemrox::library
