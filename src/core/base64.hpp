#pragma once
// Base64 over byte strings (RFC 4648).
#include <string>
#include <string_view>

namespace pemrox::core {

// Standard alphabet ("+/"), always padded with '='.
std::string base64_encode(std::string_view bytes);
// Requires the padded form; any character outside the alphabet (whitespace too) throws
// std::invalid_argument.
std::string base64_decode(std::string_view text);
// The forgiving reading of the standard alphabet: characters outside it are skipped, a complete
// padding ends the text (what follows is ignored), and a last group that the padding does not
// complete throws std::invalid_argument ("Incorrect padding", or the count of data characters
// when it is one more than a multiple of four).
std::string base64_decode_lenient(std::string_view text);

// URL-safe alphabet ("-_"), padded with '='.
std::string base64url_encode(std::string_view bytes);
// Accepts the text with or without its '=' padding; throws std::invalid_argument otherwise.
std::string base64url_decode(std::string_view text);

}  // namespace pemrox::core
