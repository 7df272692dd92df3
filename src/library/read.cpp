/*
 * Sorts a file into a reading kind by its extension alone, and separately checks bytes as UTF-8
 * and evens out their line ends. The kind says nothing about the content, so a file of kind text
 * can still fail to decode.
 */
#include "library/read.hpp"

#include <array>

#include "core/text.hpp"
#include "library/guard.hpp"

namespace pemrox::library {

ReadKind read_kind(const std::filesystem::path& path) {
  const std::string text = utf8_of(path);
  // The folders count too: "/data/v1.2/notes" gives the extension "2/notes", which is unsupported.
  const std::size_t dot = text.rfind('.');
  const std::string ext =
      dot == std::string::npos ? "" : core::to_lower_ascii(text.substr(dot + 1));
  if (ext == "pdf") return ReadKind::pdf;
  static constexpr std::array<std::string_view, 12> kText = {
      "txt", "json", "csv", "log", "md", "py", "js", "html", "css", "xml", "yml", "yaml"};
  static constexpr std::array<std::string_view, 6> kImage = {"jpg", "jpeg", "png",
                                                             "gif", "bmp",  "webp"};
  for (std::string_view t : kText)
    if (ext == t) return ReadKind::text;
  for (std::string_view t : kImage)
    if (ext == t) return ReadKind::image;
  return ReadKind::unsupported;
}

std::optional<std::string> decode_text(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      out += bytes[i];
      continue;
    }
    out += '\n';
    // Skips the LF of a CR LF pair, so "a\r\n\rb" becomes "a\n\nb".
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace pemrox::library
