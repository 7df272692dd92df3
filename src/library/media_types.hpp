#pragma once
// Media types by file extension, as a download names them.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrox::library {

class MediaTypes {
 public:
  // Starts with the built-in table of common types.
  MediaTypes();
  // Adds the entries of a table in the mime.types form: "type ext ext ..." per line, '#'
  // comments. An entry replaces what the table held for its extension.
  void add_table(std::string_view text);
  // The type for an extension (without its dot, in any case).
  std::optional<std::string> find(std::string_view extension) const;
  // The type for a file by the extension of its name; "application/octet-stream" when the name
  // has none or the table does not know it.
  std::string for_file(const std::filesystem::path& file) const;

 private:
  std::map<std::string, std::string, std::less<>> by_extension_;
};

// The built-in table with the system's own tables over it (the first of `files` that exists
// wins over later ones; missing or unreadable files are passed over).
MediaTypes load_media_types(const std::vector<std::filesystem::path>& files);

// The table of this system, loaded once: /etc/mime.types (Linux) or /etc/apache2/mime.types
// (macOS) over the built-in table; the built-in table alone where neither exists.
const MediaTypes& system_media_types();

}  // namespace pemrox::library
