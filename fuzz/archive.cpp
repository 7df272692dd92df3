// The package archive reader (download::PackageArchive, download::clean_member_path).
// Input: a ZIP archive as it is when it starts with "PK"; otherwise one member per line, made
// into an archive here: "name" (a folder when it ends in "/"), "name<TAB>content" (a file) or
// "name<SOH>target" (a symbolic link member).
// The root it is extracted into already holds two links that lead out of it: a folder link
// "up" (to ../outside) and a file link "file" (to ../outside/file).
// Properties:
//  - a member path once cleaned has no empty, ".", ".." or separator-holding component (with
//    and without Windows names, which also lose the characters Windows refuses);
//  - reading and extracting throw nothing but std::runtime_error (and its kinds);
//  - whatever the archive holds, nothing is written outside the root: the outside folder stays
//    empty, and nothing but the root and it is beside them;
//  - below the root there is nothing but the two links as they were (or replaced as a whole by a
//    member of that name) and the members' cleaned paths and their folders, all of them real
//    folders and plain files: no link is made, no temporary is left.
#include "download/archive.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/check.hpp"

namespace {

namespace fs = std::filesystem;
namespace download = pemrox::download;

struct Entry {
  std::string name;
  std::string content;
  enum { folder, file, link } kind;
};

// The members written as a ZIP archive by libzip, in memory.
std::string make_archive(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  FUZZ_CHECK(out != nullptr);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  FUZZ_CHECK(za != nullptr);
  for (const Entry& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == Entry::folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      FUZZ_CHECK(s != nullptr);
      index = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_GUESS);
      if (index < 0) zip_source_free(s);
    }
    if (index >= 0 && e.kind == Entry::link)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  std::string bytes;
  if (zip_close(za) != 0) {
    zip_discard(za);
  } else if (zip_source_open(out) == 0) {  // an archive without members writes nothing
    char buffer[4096];
    for (zip_int64_t n; (n = zip_source_read(out, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<std::size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// The member names as the reader sees them; nothing when libzip does not read the bytes.
std::optional<std::vector<std::string>> member_names(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!za) {
    if (source) zip_source_free(source);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    if (const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS))
      names.emplace_back(name);
  zip_discard(za);
  return names;
}

void check_clean(std::string_view name, bool windows_names) {
  for (const std::string& part : download::clean_member_path(name, windows_names)) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(part.find('/') == std::string::npos);
    if (windows_names) {
      FUZZ_CHECK(part.find_first_of("\\:<>|\"?*") == std::string::npos);
      FUZZ_CHECK(part.back() != '.' && part.back() != ' ');
    }
  }
}

// Extraction syncs every file it writes: in memory (/dev/shm) unless TMPDIR says otherwise.
const fs::path& scratch() {
  static const fs::path base = [] {
    const fs::path parent = !std::getenv("TMPDIR") && fs::is_directory("/dev/shm")
                                ? fs::path("/dev/shm")
                                : fs::temp_directory_path();
    std::string pattern = (parent / "pemrox-fuzz-archive-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  static const struct Removal {
    ~Removal() {
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  } removal;
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pemrox::fuzz::text_of(data, size);
  std::string bytes;
  if (input.substr(0, 2) == "PK") {
    bytes = std::string(input);
  } else {
    std::vector<Entry> entries;
    for (std::string_view rest = input; !rest.empty();) {
      const auto line = pemrox::fuzz::fields(rest, '\n', 2);
      rest = line.size() > 1 ? line[1] : std::string_view();
      const std::size_t cut = line[0].find_first_of("\t\x01");
      Entry e{std::string(line[0].substr(0, cut)), "", Entry::file};
      if (cut != std::string_view::npos) {
        e.content = std::string(line[0].substr(cut + 1));
        if (line[0][cut] == '\x01') e.kind = Entry::link;
      } else if (!e.name.empty() && e.name.back() == '/') {
        e.kind = Entry::folder;
      }
      if (!e.name.empty()) entries.push_back(std::move(e));
    }
    bytes = make_archive(entries);
  }
  check_clean(input.substr(0, 256), false);
  check_clean(input.substr(0, 256), true);

  const auto names = member_names(bytes);
  std::set<fs::path> expected;  // every cleaned member path, and the folders on its way
  if (names)
    for (const std::string& name : *names) {
      check_clean(name, false);
      check_clean(name, true);
      fs::path at;
      for (const std::string& part : download::clean_member_path(name, false))
        expected.insert(at /= part);
    }

  const fs::path run = scratch() / "run";
  const fs::path root = run / "root";
  const fs::path outside = run / "outside";
  fs::remove_all(run);
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink("../outside", root / "up");
  fs::create_symlink("../outside/file", root / "file");

  try {
    download::PackageArchive archive(bytes, {.max_members = 64, .max_bytes = 1 << 20});
    for (const std::string& folder : archive.package_folders()) check_clean(folder, false);
    archive.extract_to(root);
  } catch (const std::runtime_error&) {
  }

  FUZZ_CHECK(fs::is_empty(outside));
  for (const auto& entry : fs::directory_iterator(run))
    FUZZ_CHECK(entry.path() == root || entry.path() == outside);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path relative = entry.path().lexically_relative(root);
    const fs::file_status st = entry.symlink_status();
    if (relative == "up" && fs::is_symlink(st)) {
      FUZZ_CHECK(fs::read_symlink(entry.path()) == "../outside");
    } else if (relative == "file" && fs::is_symlink(st)) {
      FUZZ_CHECK(fs::read_symlink(entry.path()) == "../outside/file");
    } else {
      FUZZ_CHECK(expected.count(relative) == 1);
      FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
    }
  }
  fs::remove_all(run);
  return 0;
}
