#include "library/search.hpp"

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

bool name_matches(const fs::path& file, const std::string& needle) {
  if (needle.empty()) return true;
  return fold_case(utf8_of(file.filename())).find(needle) != std::string::npos;
}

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

void search_tree(const fs::path& folder, std::string_view query,
                 const std::function<void(const fs::path&, std::uintmax_t)>& found) {
  const std::string needle = fold_case(query);
  std::vector<fs::path> pending{folder};  // folders still to list, the next one last
  std::vector<fs::path> subfolders;
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    subfolders.clear();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code err;
      if (entry.is_symlink(err)) {
        const fs::file_status target = fs::status(entry.path(), err);
        if (err || !fs::exists(target) || fs::is_directory(target)) continue;
      } else if (entry.is_directory(err)) {
        subfolders.push_back(entry.path());
        continue;
      }
      if (!name_matches(entry.path(), needle)) continue;
      // Sockets, pipes and devices have no size of their own; a vanished entry is passed over.
      std::uintmax_t size = fs::file_size(entry.path(), err);
      if (err) {
        if (!fs::exists(entry.path(), err)) continue;
        size = 0;
      }
      found(entry.path(), size);
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
      pending.push_back(std::move(*it));
  }
}

std::vector<SearchMatch> search_tree(const fs::path& folder, std::string_view query) {
  std::vector<SearchMatch> matches;
  search_tree(folder, query, [&](const fs::path& path, std::uintmax_t size) {
    matches.push_back({path, size});
  });
  return matches;
}

}  // namespace pemrox::library
