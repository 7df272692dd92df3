/*
 * Reads whole files and replaces them through a temporary that takes the target's place only on
 * commit. Both write_file_atomic overloads build a platform::ReplacementFile and hand it to
 * write_whole. The "tmp" tag they pass is what is_atomic_temp_name looks for when
 * remove_atomic_write_leftovers sweeps a folder, so tag and pattern must change together.
 */
#include "core/files.hpp"

#include <cstdint>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/rooted_dir.hpp"

namespace pemrox::core {

namespace {

// The temporaries that write_file_atomic makes: ".<name>.tmp.<12 hex digits>".
constexpr std::size_t kTempSuffix = 12;

bool is_atomic_temp_name(const std::string& name) {
  // The last ".tmp." counts, since the target's own name may contain one. In ".a.tmp.0123456789ab"
  // the tag is at 2 and the suffix starts at 7; a tag before 2 would leave no name between the
  // dots.
  const std::size_t tag = name.rfind(".tmp.");
  if (name.size() < 2 || name[0] != '.' || tag == std::string::npos || tag < 2) return false;
  const std::string_view suffix = std::string_view(name).substr(tag + 5);
  return suffix.size() == kTempSuffix &&
         suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) { return read_file(path, SIZE_MAX); }

// Opened so that it keeps no writer from replacing the file meanwhile.
std::string read_file(const std::filesystem::path& path, std::size_t limit) {
  return platform::read_all(platform::open_for_reading(path), limit, path);
}

namespace {

void write_whole(platform::ReplacementFile& file, std::string_view bytes) {
  // An exception here skips the commit, so a partly written file never replaces the target.
  file.write(bytes);
  file.commit();
}

platform::FileAccess access_of(bool owner_only) {
  return owner_only ? platform::FileAccess::kOwnerOnly : platform::FileAccess::kShared;
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       bool owner_only) {
  platform::ReplacementFile file(target, access_of(owner_only), "tmp");
  write_whole(file, bytes);
}

void write_file_atomic(platform::Place target, std::string_view bytes, bool owner_only) {
  platform::ReplacementFile file(std::move(target), access_of(owner_only), "tmp");
  write_whole(file, bytes);
}

int remove_atomic_write_leftovers(const std::filesystem::path& folder, int depth) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are not followed: a symbolic link is neither entered nor removed, which keeps the
    // sweep inside the folder.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) && depth > 0) {
      removed += remove_atomic_write_leftovers(it->path(), depth - 1);
    } else if (fs::is_regular_file(status) && is_atomic_temp_name(it->path().filename().string())) {
      // A separate error code, because a failure stored in ec would end the loop.
      std::error_code rm;
      if (fs::remove(it->path(), rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace pemrox::core
