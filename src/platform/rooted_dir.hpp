#pragma once
// A folder tree used through a descriptor of its root: a name below the root is resolved in one
// step that no component can leave (neither "..", an absolute name nor a link that leads out),
// and what is found is then read, written, listed, renamed and removed through descriptors,
// never through its path again. A program that swaps a folder of the tree for a link to
// somewhere else between a check and a use therefore gains nothing: there is no second lookup.
//
// Links that stay inside the root are followed, wherever they point from (relative ones from the
// folder that holds them, absolute ones when they name the root's path or its resolved form).
// Errors throw std::filesystem::filesystem_error with the system's reason and the entry's path;
// a name that leads out of the root throws LeavesRoot.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"

namespace pemrox::platform {

// A name led out of the root (or into a folder kept out of it).
struct LeavesRoot : std::filesystem::filesystem_error {
  explicit LeavesRoot(const std::filesystem::path& shown);
};

enum class EntryKind { missing, file, folder, link, other };

struct EntryStatus {
  EntryKind kind = EntryKind::missing;
  std::uint64_t size = 0;  // bytes of a file
  FileIdentity identity;
};

struct FolderEntry {
  std::string name;
  EntryStatus status;  // of the entry itself: a link is a link
};

// What an open descriptor is now.
EntryStatus status_of(const Descriptor& opened);
// The entry a place names, links not followed (missing when it is not there).
EntryStatus status_of(const Place& place);
// The identities of an open folder and of every folder above it up to the file system's root,
// the folder's own first. Each parent is the folder's parent as it is now, wherever the folder
// was reached from (through links, another spelling or a mount elsewhere).
std::vector<FileIdentity> lineage(const Descriptor& folder, const std::filesystem::path& shown);
// The whole file from its start; more than `limit` bytes throws (naming `shown`).
std::string read_all(const Descriptor& file, std::size_t limit, const std::filesystem::path& shown);

// An open folder. Its entries are reached by name inside it, links never followed.
class Folder {
 public:
  Folder(Descriptor opened, std::filesystem::path shown)
      : descriptor_(std::move(opened)), shown_(std::move(shown)) {}

  // Every entry but "." and ".." in the order the system lists them; one that vanishes while
  // it is listed is left out.
  void for_each(const std::function<void(const FolderEntry&)>& visit) const;
  // A folder directly inside (a link there is refused with the system's error).
  Folder open_folder(std::string_view name) const;
  // Removes a file or link.
  void remove(std::string_view name) const;
  // Removes a folder with everything inside it, or a file or link; links inside are removed,
  // never followed. An entry that is already gone is no error.
  void remove_all(std::string_view name) const;

  const Descriptor& descriptor() const { return descriptor_; }
  const std::filesystem::path& shown() const { return shown_; }

 private:
  Descriptor descriptor_;
  std::filesystem::path shown_;
};

// Whether names stay below the root. `none` resolves them as the system would (links anywhere,
// ".." above the root): for callers allowed to use any path, with the file system's root as the
// root, so that one code path serves both.
enum class Confinement { below_root, none };
// How a name is resolved: the system's own one-step resolution where it has one (the
// component walk where it has not), or always the walk, which follows each link itself.
enum class Resolver { system, component_walk };
// Whether a link in the last place of a name is followed or is the entry meant.
enum class LastLink { follow, keep };

class RootedDir {
 public:
  // Opens `root` (links in its own path are followed). Names given later are relative to it.
  explicit RootedDir(const std::filesystem::path& root,
                     Confinement confinement = Confinement::below_root,
                     Resolver resolver = Resolver::system);

  // Keeps the folder `below` out: whatever lies inside it (the folder included) is refused as
  // if it were outside the root, however it is reached. A missing folder keeps nothing out.
  void exclude(const std::filesystem::path& below);

  // The root's path as given, made absolute.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path shown(const std::filesystem::path& below) const;

  // The folder that holds the entry `below` names, and its name there; the entry need not exist.
  Place place(const std::filesystem::path& below, LastLink last) const;
  // The entry's status (missing when it, or a folder on the way, does not exist).
  EntryStatus status(const std::filesystem::path& below, LastLink last = LastLink::follow) const;
  Folder open_folder(const std::filesystem::path& below) const;
  // A file opened for reading.
  Descriptor open_file(const std::filesystem::path& below) const;
  // Creates the folder and any missing folders above it; false when its name was taken already
  // (by anything, a dangling link included).
  bool make_folders(const std::filesystem::path& below) const;
  // A file or link (a link in the last place is removed, not followed).
  void remove(const std::filesystem::path& below) const;
  // A folder with everything inside it, or a file or link. The root itself is emptied through
  // its descriptor, then removed by its path.
  void remove_all(const std::filesystem::path& below) const;
  // The same for a place this tree gave (place(below, LastLink::keep)), so that what was looked
  // at through it is what is removed.
  void remove_all(const Place& place) const;
  // Renames `from` to `to`, never over another entry (std::filesystem::filesystem_error "File
  // exists"); a rename onto the same entry (a change of case on a file system that ignores
  // case) is carried out. Links in the last place of either are the entries meant.
  void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // The same for places this tree gave (place(below, LastLink::keep)).
  void rename_no_replace(const Place& from, const Place& to) const;

  // The resolution the component walk gives, whatever `Resolver` says (for tests).
  Place walk(const std::filesystem::path& below, LastLink last) const;

 private:
  void keep_out_of_excluded(const Descriptor& folder, const std::filesystem::path& below) const;
  void check_place(const Place& place, const std::filesystem::path& below) const;

  Descriptor root_;
  std::filesystem::path path_;
  std::filesystem::path resolved_;  // path_ with its links resolved, when it was opened
  FileIdentity identity_;
  Confinement confinement_;
  Resolver resolver_;
  std::vector<FileIdentity> excluded_;
};

}  // namespace pemrox::platform
