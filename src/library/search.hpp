#pragma once
// The library search: files below a folder whose names contain a text, in any case.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrox::library {

struct SearchMatch {
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

// Lower case for matching: ASCII and the one-to-one mappings of the Latin, Greek, Cyrillic and
// Armenian letters and of fullwidth Latin; anything else (and bytes that are not UTF-8) stays.
std::string fold_case(std::string_view utf8);

// Walks the tree below `folder` top-down: a folder's files come before those of its sub-folders,
// each folder's entries in the order the system lists them. Symbolically linked folders are
// neither entered nor listed, folders that cannot be read are passed over, and so are links
// that lead nowhere. Every other non-folder whose name contains `query` (case folded) matches;
// an empty query matches every file. `found` gets each match as the walk meets it.
void search_tree(const std::filesystem::path& folder, std::string_view query,
                 const std::function<void(const std::filesystem::path&, std::uintmax_t)>& found);
// The same, collected.
std::vector<SearchMatch> search_tree(const std::filesystem::path& folder, std::string_view query);

}  // namespace pemrox::library
