/*
 * Converts bytes to and from base64 in the standard and the URL-safe alphabet. One encoder and one
 * strict decoder serve both alphabets, chosen by the string or lookup table passed in; a separate
 * lenient decoder skips foreign characters and stops at complete padding. Both decoders collect
 * six bits per character and emit a byte whenever eight are ready, and they report bad input with
 * std::invalid_argument.
 */
#include "core/base64.hpp"

#include <array>
#include <stdexcept>

namespace pemrox::core {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // spoil the bits of their neighbours.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5 and 46, or "TWFu".
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

std::array<signed char, 256> make_table(const char* alphabet) {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k)
    t[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
  return t;
}

// Trailing bits of a final partial group need not be zero ("QR==" decodes like "QQ=="), as in
// Python's base64 module.
std::string decode(std::string_view text, const std::array<signed char, 256>& table,
                   bool padding_optional) {
  // At most two signs count as padding. A third stays in the body, where the table refuses it as
  // an invalid character.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  if (padding_optional && pad == 0) {
    // A single leftover character carries only six bits, too few for a byte.
    if (body.size() % 4 == 1) throw std::invalid_argument("invalid base64 length");
  } else if (text.size() % 4 != 0) {
    throw std::invalid_argument("invalid base64 length");
  }

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    const signed char v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw std::invalid_argument("invalid base64 character");
    // Older bits run off the top of acc harmlessly, since no more than the lowest 12 are still
    // needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }

std::string base64_decode(std::string_view text) {
  static const auto table = make_table(kStandard);
  return decode(text, table, false);
}

std::string base64_decode_lenient(std::string_view text) {
  static const auto table = make_table(kStandard);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  int quad = 0;  // data characters of the group being read
  int pads = 0;  // '=' seen since its last data character
  for (char c : text) {
    if (c == '=') {
      // Padding counts only after two or three data characters of a group; once it completes the
      // group, the rest of the text is ignored. Elsewhere the sign is skipped.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const signed char v = table[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    pads = 0;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
    quad = (quad + 1) % 4;
    if (quad == 0) bits = 0;
  }
  // The lone character has added no byte, so the count follows from the output: "QUJDR" gives 3
  // bytes, and 3 / 3 * 4 + 1 is 5.
  if (quad == 1)
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(out.size() / 3 * 4 + 1) +
                                ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

// Padding may be left out, but if present it must be complete: "QQ" and "QQ==" both give "A",
// while "QQ=" is refused.
std::string base64url_decode(std::string_view text) {
  static const auto table = make_table(kUrlSafe);
  return decode(text, table, true);
}

}  // namespace pemrox::core
