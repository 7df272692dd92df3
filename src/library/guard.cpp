#include "library/guard.hpp"

#include <array>

namespace pemrox::library {
namespace fs = std::filesystem;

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

fs::path below_root(const fs::path& absolute, bool is_danger) {
  return is_danger ? absolute.relative_path() : absolute.lexically_relative(storage_dir());
}

Located locate(const fs::path& absolute, bool is_danger) {
  if (is_danger)
    return Located{platform::RootedDir(absolute.root_path(), platform::Confinement::none),
                   below_root(absolute, true), absolute};
  return Located{platform::RootedDir(storage_dir()), below_root(absolute, false), absolute};
}

bool is_protected_folder(const fs::path& path) {
  const fs::path storage = storage_dir();
  const std::array<fs::path, 4> kProtected = {storage / "cache", storage / "downloads",
                                              storage / "token", storage / "token" / "gmail"};
  for (const auto& folder : kProtected)
    if (path == folder) return true;
  return false;
}

}  // namespace pemrox::library
