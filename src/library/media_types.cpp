/*
 * Maps file extensions to media types through one map with lower-case keys. The constructor fills
 * it with the built-in rows, and tables parsed from mime.types text are then laid over them, where
 * a later entry replaces an earlier one. Lookups lower-case the extension they are given, and a
 * file name without a known extension falls back to the generic binary type. The system-wide table
 * is built on first use and shared from then on.
 */
#include "library/media_types.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

#include "core/files.hpp"
#include "core/text.hpp"
#include "library/guard.hpp"

namespace pemrox::library {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";
// The system's tables are some tens of kilobytes.
constexpr std::size_t kTableFileLimit = 4u << 20;

// What a browser meets most often; the system's table, where there is one, goes over it.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"md", "text/markdown"},
    {"py", "text/x-python"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"hwp", "application/x-hwp"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
};

}  // namespace

MediaTypes::MediaTypes() {
  // Stored as written, while find() lower-cases its argument: a row with a capital in its
  // extension would never be found.
  for (const auto& [ext, type] : kBuiltIn) by_extension_[ext] = type;
}

// The line "image/jpeg jpeg JPG # photos" splits into three words and sets both "jpeg" and "jpg"
// to image/jpeg.
void MediaTypes::add_table(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    // Moved on before the line is judged, so the continue below cannot loop on the same line.
    i = end + 1;
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string> words;
    std::size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && std::isspace(static_cast<unsigned char>(line[k]))) ++k;
      std::size_t w = k;
      while (w < line.size() && !std::isspace(static_cast<unsigned char>(line[w]))) ++w;
      // Trailing blanks leave w equal to k, which adds no empty word.
      if (w > k) words.emplace_back(line.substr(k, w - k));
      k = w;
    }
    // Passes over blank lines, types listed without an extension and lines whose first word is not
    // a type.
    if (words.size() < 2 || words[0].find('/') == std::string::npos) continue;
    for (std::size_t w = 1; w < words.size(); ++w)
      by_extension_[core::to_lower_ascii(words[w])] = words[0];
  }
}

std::optional<std::string> MediaTypes::find(std::string_view extension) const {
  const auto it = by_extension_.find(core::to_lower_ascii(extension));
  if (it == by_extension_.end()) return std::nullopt;
  return it->second;
}

std::string MediaTypes::for_file(const fs::path& file) const {
  // The extension of the name only: a dot in a folder name does not count.
  const std::string ext = utf8_of(file.filename().extension());
  // The extension still has its dot here: "README" and ".profile" give an empty one and "name."
  // gives just ".", so none has anything to look up. "a.tar.gz" gives ".gz" and is found as gzip.
  if (ext.size() < 2) return kOctetStream;
  return find(std::string_view(ext).substr(1)).value_or(kOctetStream);
}

MediaTypes load_media_types(const std::vector<fs::path>& files) {
  MediaTypes table;
  // Read from last to first, because add_table overwrites: when both files name an extension, the
  // entry of files[0] is added last and stays.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    std::string text;
    try {
      text = core::read_file(*it, kTableFileLimit);
    } catch (const std::runtime_error&) {
      continue;  // missing or unreadable: the other tables and the built-in names serve
    }
    table.add_table(text);
  }
  return table;
}

const MediaTypes& system_media_types() {
  // Initialised once, even when several threads call first; later changes to the files are not
  // seen until the program restarts.
  static const MediaTypes table = load_media_types({"/etc/mime.types", "/etc/apache2/mime.types"});
  return table;
}

}  // namespace pemrox::library
