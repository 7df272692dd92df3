#pragma once
// What the read endpoint makes of a file: text, a PDF or an image, by its extension.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pemrox::library {

enum class ReadKind { text, pdf, image, unsupported };

// The extension is the text after the last "." of the whole path, lower-cased, so "REPORT.TXT"
// is text and a name without a dot is unsupported.
ReadKind read_kind(const std::filesystem::path& path);

// The bytes as strict UTF-8 text (a byte-order mark stays at the start) with CR LF and lone CR
// turned into LF; nothing when the bytes are not UTF-8.
std::optional<std::string> decode_text(std::string_view bytes);

}  // namespace pemrox::library
