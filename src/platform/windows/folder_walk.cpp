/*
 * Adds up the sizes of the files under a folder in slices, so that a caller can stop at a deadline
 * and go on later. The constructor opens the top folder; walk_until then goes depth first over a
 * stack of open listings, one entry a turn. Stack and total live in the object, so the next call
 * resumes at the entry where the last one returned false.
 */
#include "platform/folder_walk.hpp"

#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace pemrox::platform {

// Each folder is listed with FindFirstFileExW under its path; reparse points (links, junctions)
// are neither counted nor entered.
struct FolderSizeWalk::Open {
  struct Level {
    HANDLE find = INVALID_HANDLE_VALUE;
    std::wstring path;
    WIN32_FIND_DATAW next{};  // the entry to handle next
  };
  std::vector<Level> dirs;
  ~Open() {
    for (Level& l : dirs) ::FindClose(l.find);
  }
  void push(std::wstring path) {
    Level l;
    l.path = std::move(path);
    l.find = ::FindFirstFileExW((l.path + L"\\*").c_str(), FindExInfoBasic, &l.next,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // A folder that cannot be listed is left out without an error.
    if (l.find != INVALID_HANDLE_VALUE) dirs.push_back(std::move(l));
  }
};

FolderSizeWalk::FolderSizeWalk(const std::filesystem::path& folder)
    : open_(std::make_unique<Open>()) {
  open_->push(folder.wstring());
}

FolderSizeWalk::~FolderSizeWalk() = default;

bool FolderSizeWalk::walk_until(std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>& abandon) {
  auto& dirs = open_->dirs;
  unsigned entries = 0;
  while (!dirs.empty()) {
    // The count starts anew in each call, so up to 63 entries are handled even when the deadline
    // has already passed.
    if (++entries % 64 == 0 &&
        (abandon.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline))
      return false;
    Open::Level& top = dirs.back();
    // Copied, because the pop or push below can invalidate top.
    const WIN32_FIND_DATAW e = top.next;
    const std::wstring parent = top.path;
    const std::size_t depth = dirs.size();
    if (!::FindNextFileW(top.find, &top.next)) {
      ::FindClose(top.find);
      top.find = INVALID_HANDLE_VALUE;
    }
    const std::wstring name = e.cFileName;
    const bool last = top.find == INVALID_HANDLE_VALUE;
    if (last) dirs.pop_back();
    if (name == L"." || name == L"..") continue;
    if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (depth <= static_cast<std::size_t>(kMaxDepth)) open_->push(parent + L"\\" + name);
    } else {
      total_ += (static_cast<std::uintmax_t>(e.nFileSizeHigh) << 32) | e.nFileSizeLow;
    }
  }
  return true;
}

}  // namespace pemrox::platform
