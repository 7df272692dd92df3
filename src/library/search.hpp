#pragma once
// The library search: files below a folder whose names contain a text, in any case.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rooted_dir.hpp"

namespace pemrox::library {

struct SearchMatch {
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

// Lower case for matching: ASCII and the one-to-one mappings of the Latin, Greek, Cyrillic and
// Armenian letters and of fullwidth Latin; anything else (and bytes that are not UTF-8) stays.
std::string fold_case(std::string_view utf8);

// Walks the tree below the folder `below` of `area` top-down: a folder's files come before those
// of its sub-folders, each folder's entries in the order the system lists them. The walk goes
// through folder descriptors: symbolically linked folders are neither entered nor listed,
// folders that cannot be read are passed over, and so are links that lead nowhere or out of the
// area. Every other non-folder whose name contains `query` (case folded) matches; an empty query
// matches every file. `found` gets each match, named below `shown` (the folder's path), as the
// walk meets it. Throws when the folder itself cannot be opened.
using SearchFound = std::function<void(const std::filesystem::path&, std::uintmax_t)>;
void search_tree(const platform::RootedDir& area, const std::filesystem::path& below,
                 const std::filesystem::path& shown, std::string_view query,
                 const SearchFound& found);
// The same over the whole of `folder`, collected.
std::vector<SearchMatch> search_tree(const std::filesystem::path& folder, std::string_view query);

}  // namespace pemrox::library
