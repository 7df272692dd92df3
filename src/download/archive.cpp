/*
 * Reads a ZIP archive from memory and unpacks it below one root folder. The constructor opens the
 * bytes, walks the directory once, and keeps for each member its index, stored name and cleaned
 * path components, while checking the count and declared sizes against the limits. Extraction then
 * works from that list alone: it makes the parent folders one by one, refusing links, and streams
 * each file into a replacement that takes its place once complete.
 */
#include "download/archive.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/files.hpp"

namespace pemrox::download {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c, bool windows_names) { return c == '/' || (windows_names && c == '\\'); }

bool is_drive_letter(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// What Windows accepts as a name: no reserved characters, no trailing dots or blanks.
std::string windows_safe(std::string part) {
  // Replacing comes before trimming: "a?b. ." becomes "a_b. ." and then "a_b". A part of dots and
  // blanks alone ends up empty, and clean_member_path drops it.
  for (char& c : part)
    if (std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
  return part;
}

std::string libzip_error(zip_error_t* error) { return zip_error_strerror(error); }

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string relative_text(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Makes root/parts[0]/.../parts[count-1] a chain of real folders, refusing links and files.
void ensure_folders(const fs::path& root, const std::vector<std::string>& parts,
                    std::size_t count) {
  fs::path at = root;
  for (std::size_t i = 0; i < count; ++i) {
    at /= fs::path(parts[i]);
    std::error_code ec;
    // symlink_status looks at the entry itself, where status would follow a link and report its
    // target as a folder.
    const fs::file_status st = fs::symlink_status(at, ec);
    // Tested before ec, because an implementation may report a missing entry through ec as well.
    if (st.type() == fs::file_type::not_found) {
      fs::create_directory(at);
      continue;
    }
    if (ec) throw fs::filesystem_error("cannot inspect", at, ec);
    if (fs::is_symlink(st))
      throw std::runtime_error("refusing to write through the symbolic link " +
                               relative_text(parts, i + 1));
    if (!fs::is_directory(st))
      throw std::runtime_error(relative_text(parts, i + 1) + " exists and is not a folder");
  }
}

}  // namespace

std::vector<std::string> clean_member_path(std::string_view name, bool windows_names) {
  if (is_drive_letter(name)) name.remove_prefix(2);
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Parent components are dropped, not resolved: "C:/a/../b/" loses its drive and gives {"a",
  // "b"}, not {"b"}. The <= also admits the empty piece after a final separator, which is then
  // dropped like the others.
  while (i <= name.size()) {
    std::size_t j = i;
    while (j < name.size() && !is_separator(name[j], windows_names)) ++j;
    std::string part(name.substr(i, j - i));
    if (windows_names) part = windows_safe(std::move(part));
    if (!part.empty() && part != "." && part != "..") parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

PackageArchive::PackageArchive(std::string bytes, ArchiveLimits limits)
    : bytes_(std::move(bytes)), limits_(limits) {
  if (bytes_.empty()) throw NotAZipError("the file is empty");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: bytes_ keeps owning it and must stay unchanged for
  // as long as zip_ is open.
  zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  if (source == nullptr) {
    const std::string text = libzip_error(&error);
    zip_error_fini(&error);
    throw std::runtime_error("cannot read the archive: " + text);
  }
  zip_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip_ == nullptr) {
    const std::string text = libzip_error(&error);
    // A failed open leaves the source with the caller; after a successful one it belongs to zip_
    // and must not be freed here.
    zip_source_free(source);
    zip_error_fini(&error);
    throw NotAZipError(text);
  }
  zip_error_fini(&error);

  try {
    const zip_int64_t count = zip_get_num_entries(zip_, 0);
    if (count < 0) throw NotAZipError(zip_strerror(zip_));
    if (static_cast<std::uint64_t>(count) > limits_.max_members)
      throw std::runtime_error("the archive holds " + std::to_string(count) +
                               " members, more than the " + std::to_string(limits_.max_members) +
                               " accepted");
    std::uint64_t declared = 0;
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const char* raw = zip_get_name(zip_, index, ZIP_FL_ENC_GUESS);
      if (raw == nullptr) throw std::runtime_error(zip_strerror(zip_));
      Member m{index, raw, clean_member_path(raw), false};
      m.directory =
          !m.name.empty() && is_separator(m.name.back(), platform::backslash_separates_paths());
      zip_stat_t st;
      // A member without a declared size adds nothing here; write_member counts the bytes that
      // really come out.
      if (zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        declared += st.size;
        if (declared > limits_.max_bytes)
          throw std::runtime_error("the archive unpacks to more than " +
                                   std::to_string(limits_.max_bytes) + " bytes");
      }
      const bool has_separator = std::any_of(m.name.begin(), m.name.end(), [](char c) {
        return is_separator(c, platform::backslash_separates_paths());
      });
      // "pkg/main.py" yields the folder "pkg", while a bare "readme.txt" yields none. The set only
      // filters repeats; folders_ keeps the order.
      if (has_separator && !m.parts.empty() && seen.insert(m.parts.front()).second)
        folders_.push_back(m.parts.front());
      members_.push_back(std::move(m));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle is
    // released here.
    zip_discard(zip_);
    zip_ = nullptr;
    throw;
  }
}

PackageArchive::~PackageArchive() {
  if (zip_) zip_discard(zip_);
}

void PackageArchive::extract_to(const fs::path& root) {
  fs::create_directories(root);
  // One counter runs through all members, so the byte limit holds for their sum and not for each
  // file.
  std::uint64_t written = 0;
  for (const Member& m : members_) {
    if (m.parts.empty()) continue;
    try {
      write_member(root, m, written);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot extract " + m.name + ": " + e.what());
    }
  }
}

void PackageArchive::write_member(const fs::path& root, const Member& m, std::uint64_t& written) {
  if (m.directory) {
    ensure_folders(root, m.parts, m.parts.size());
    return;
  }
  // Only the parents are made here. The subtraction cannot wrap, since extract_to skips members
  // without parts.
  ensure_folders(root, m.parts, m.parts.size() - 1);
  fs::path target = root;
  for (const auto& part : m.parts) target /= fs::path(part);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(target, ec)))
    throw std::runtime_error(relative_text(m.parts, m.parts.size()) + " is a folder");

  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip_, m.index, 0));
  if (!in) throw std::runtime_error(zip_strerror(zip_));
  platform::ReplacementFile out(target);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) throw std::runtime_error(zip_file_strerror(in.get()));
    if (n == 0) break;
    // Counted before the write, so the block that passes the limit does not reach the file.
    written += static_cast<std::uint64_t>(n);
    if (written > limits_.max_bytes)
      throw std::runtime_error("the archive unpacks to more than " +
                               std::to_string(limits_.max_bytes) + " bytes");
    out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Reached only after the whole member was read; a read error or the limit throws before it.
  out.commit();
}

}  // namespace pemrox::download
