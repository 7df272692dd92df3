#include "library/search.hpp"

#include <optional>

#include "core/text.hpp"
#include "library/guard.hpp"

namespace pemrox::library {
namespace fs = std::filesystem;

namespace {

// One block of upper-case letters: either each maps to itself plus `offset`, or (alternating)
// the letters at even distance from `first` map to the code point after them.
struct CaseRange {
  char32_t first;
  char32_t last;
  int offset;  // 0: alternating
};

constexpr CaseRange kRanges[] = {
    {0x0041, 0x005A, 32},    {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32},    {0x0100, 0x012F, 0},
    {0x0132, 0x0137, 0},     {0x0139, 0x0148, 0},  {0x014A, 0x0177, 0},     {0x0178, 0x0178, -121},
    {0x0179, 0x017E, 0},     {0x01CD, 0x01DC, 0},  {0x01DE, 0x01EF, 0},     {0x01F8, 0x021F, 0},
    {0x0222, 0x0233, 0},     {0x0386, 0x0386, 38}, {0x0388, 0x038A, 37},    {0x038C, 0x038C, 64},
    {0x038E, 0x038F, 63},    {0x0391, 0x03A1, 32}, {0x03A3, 0x03AB, 32},    {0x03D8, 0x03EF, 0},
    {0x0400, 0x040F, 80},    {0x0410, 0x042F, 32}, {0x0460, 0x0481, 0},     {0x048A, 0x04BF, 0},
    {0x04C0, 0x04C0, 15},    {0x04C1, 0x04CE, 0},  {0x04D0, 0x052F, 0},     {0x0531, 0x0556, 48},
    {0x1E00, 0x1E95, 0},     {0x1EA0, 0x1EFF, 0},  {0x2126, 0x2126, -7517}, {0x212A, 0x212A, -8383},
    {0x212B, 0x212B, -8262}, {0x2160, 0x216F, 16}, {0x24B6, 0x24CF, 26},    {0xFF21, 0xFF3A, 32},
};

char32_t lower_of(char32_t cp) {
  for (const CaseRange& r : kRanges) {
    if (cp < r.first || cp > r.last) continue;
    if (r.offset != 0) return static_cast<char32_t>(static_cast<long>(cp) + r.offset);
    return (cp - r.first) % 2 == 0 ? cp + 1 : cp;
  }
  if (cp == 0x1E9E) return 0x00DF;  // capital sharp s
  return cp;
}

bool name_matches(const std::string& name, const std::string& needle) {
  return needle.empty() || fold_case(name).find(needle) != std::string::npos;
}

// A folder being walked: its sub-folders still to enter, in listing order.
struct Level {
  platform::Folder folder;
  fs::path rel;  // from the folder searched
  std::vector<std::string> subfolders;
  std::size_t next = 0;
};

}  // namespace

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    std::size_t len = 1;
    const long cp = core::decode_utf8_at(s, i, len);
    if (cp < 0) {
      out.append(s.substr(i, len));  // not UTF-8: the bytes stay as they are
    } else if (cp == 0x0130) {
      out += "i\xCC\x87";  // capital I with dot above: "i" and a combining dot above
    } else {
      core::append_utf8(out, lower_of(static_cast<char32_t>(cp)));
    }
    i += len;
  }
  return out;
}

void search_tree(const platform::RootedDir& area, const fs::path& below, const fs::path& shown,
                 std::string_view query, const SearchFound& found) {
  using platform::EntryKind;
  const std::string needle = fold_case(query);
  std::vector<Level> levels;  // the folders from the top one to the one being walked
  // Lists a folder: its matching files at once, its sub-folders for later.
  const auto join = [](fs::path base, const fs::path& rel, const std::string& name) {
    if (!rel.empty()) base /= rel;
    return base / path_from_utf8(name);
  };
  const auto enter = [&](platform::Folder folder, fs::path rel) {
    Level level{std::move(folder), std::move(rel), {}, 0};
    try {
      level.folder.for_each([&](const platform::FolderEntry& e) {
        platform::EntryStatus st = e.status;
        if (st.kind == EntryKind::folder) {
          level.subfolders.push_back(e.name);
          return;
        }
        if (!name_matches(e.name, needle)) return;
        if (st.kind == EntryKind::link) {
          try {
            st = area.status(join(below, level.rel, e.name));
          } catch (const fs::filesystem_error&) {
            return;  // out of the area, or not to be looked at
          }
          if (st.kind == EntryKind::missing || st.kind == EntryKind::folder) return;
        }
        // Sockets, pipes and devices have no size of their own.
        found(join(shown, level.rel, e.name), st.kind == EntryKind::file ? st.size : 0);
      });
    } catch (const fs::filesystem_error&) {
      // A folder that cannot be read to the end is passed over from there.
    }
    levels.push_back(std::move(level));
  };
  std::optional<platform::Folder> top;
  try {
    top.emplace(area.open_folder(below));
  } catch (const platform::LeavesRoot&) {
    throw;
  } catch (const fs::filesystem_error&) {
    return;  // cannot be read: nothing found
  }
  enter(std::move(*top), fs::path());
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.subfolders.size()) {
      levels.pop_back();
      continue;
    }
    const std::string name = level.subfolders[level.next++];
    std::optional<platform::Folder> sub;
    try {
      sub.emplace(level.folder.open_folder(name));  // a link put there since is not entered
    } catch (const fs::filesystem_error&) {
      continue;
    }
    fs::path rel = level.rel / path_from_utf8(name);
    enter(std::move(*sub), std::move(rel));
  }
}

std::vector<SearchMatch> search_tree(const fs::path& folder, std::string_view query) {
  std::vector<SearchMatch> matches;
  search_tree(platform::RootedDir(folder), "", folder, query,
              [&](const fs::path& path, std::uintmax_t size) {
                matches.push_back({path, size});
              });
  return matches;
}

}  // namespace pemrox::library
